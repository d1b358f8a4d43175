# Installs the Debian packages that building, running and testing need, only those missing.
# Sourced by scripts/run and scripts/test.
# What building and running need.
FW_BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libssl-dev zlib1g-dev libpcre2-dev libtinyxml-dev libntlm0-dev libpam0g-dev
  libgtest-dev
)
# What the tests add: clients, real peers, the fuzzer's compiler and runtime.
FW_TEST_PACKAGES=(
  python3 python3-pytest curl openssl nginx-light wrk
  microsocks dante-server squid python3-pyftpdlib gzip iproute2 util-linux libpam-modules
  clang libclang-rt-14-dev
  clamav-daemon
  # The browser tests: browser and driver from the one distribution, so their versions match.
  chromium chromium-driver python3-selenium python3-pil
)

fw_install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # Packaged services (clamd, freshclam, squid) must not start: the tests run their own peers and
  # no signature is ever downloaded. Without a policy of the machine's own, refuse starts while
  # installing.
  local policy=/usr/sbin/policy-rc.d made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" && made_policy=1
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  local rc=$?
  [ -n "$made_policy" ] && $sudo rm -f "$policy"
  return $rc
}
