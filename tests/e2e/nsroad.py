"""The proxy, its origin and its clients inside a private namespace (netns.Namespace), for sections
that consult the DNS: the test's responder answers every name the proxy asks for."""
import os
import socket
import subprocess
import sys

import fwproc
import netns
import origins

LISTEN_PROBE = "sport = :%d"

RAW_CLIENT = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(bytes.fromhex(sys.argv[2]))
data = b""
while b"\r\n\r\n" not in data and len(data) < 1 << 20:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode("latin-1"))
"""


def listening(ns, port):
    """True when something inside the namespace listens on TCP port `port`."""
    r = ns.run(["ss", "-Hltn", LISTEN_PROBE % port], timeout=20)
    return r.returncode == 0 and r.stdout.strip() != ""


def listening_at(ns, address, port):
    """True when `address`:`port` is in LISTEN state in the namespace's own TCP table (read through
    the namespace's helper: a process just started through nsenter may still show the host's).
    Peers on other loopback addresses may share the port."""
    want = "%s:%04X" % (socket.inet_aton(address)[::-1].hex().upper(), port)
    try:
        with open("/proc/%d/net/tcp" % ns.proc.pid) as f:
            return any(l.split()[1] == want and l.split()[3] == "0A" for l in f.readlines()[1:])
    except OSError:
        return False


class NsProxy(fwproc.Proxy):
    """A road proxy (origins.road_config, General options in `general`) run inside the namespace,
    with extra configuration sections and access and extended logs in its directory."""

    def __init__(self, ns, directory, sections="", args=(), port=3128, **general):
        self.ns = ns
        self.port = port
        self.access_log = os.path.join(str(directory), "access.log")
        self.extended_log = os.path.join(str(directory), "extended.log")
        config = origins.road_config(port, **general).replace("</fernwatch>", sections + "\n</fernwatch>")
        super().__init__(directory, config, args=["-a", self.access_log, "-e", self.extended_log] + list(args))

    def start(self, ready="proxy hostname:", timeout=fwproc.START_SECS):
        self._out = open(self.stdout_path, "w")
        self.proc = self.ns.popen([fwproc.BIN] + self.args, stdout=self._out, stderr=subprocess.STDOUT,
                                  env=fwproc.ENV)
        up = fwproc.wait_for(lambda: self.proc.poll() is not None or listening_at(self.ns, "127.0.0.1", self.port),
                             timeout)
        if not up or self.proc.poll() is not None:
            raise AssertionError("proxy did not start: " + fwproc.read(self.stdout_path))
        return self

    def curl(self, url, *args, timeout=30):
        """(status, body, header text) of curl through the proxy; status 0 when curl failed."""
        cmd = ["curl", "-sS", "--max-time", str(timeout - 5), "-x", "127.0.0.1:%d" % self.port, "-D", "-",
               "-H", "Expect:"] + list(args) + [url]
        p = subprocess.run(self.ns.command(cmd), capture_output=True, timeout=timeout)
        out = p.stdout
        heads = []
        while out.startswith(b"HTTP/"):
            head, _, out = out.partition(b"\r\n\r\n")
            heads.append(head.decode("latin-1"))
        status = int(heads[-1].split()[1]) if heads and p.returncode in (0, 56) else 0
        return status, out, "\r\n\r\n".join(heads)

    def raw(self, request, timeout=30):
        """The response header text the proxy gives a raw request (bytes)."""
        r = self.ns.run([sys.executable, "-c", RAW_CLIENT, str(self.port), request.hex()], timeout=timeout)
        return r.stdout

    def access_text(self):
        return fwproc.read(self.access_log)

    def extended_text(self):
        return fwproc.read(self.extended_log)


class NsNginx(origins.Nginx):
    """nginx inside the namespace on 127.0.0.1:80, so test host names need no port."""

    def __init__(self, ns, directory):
        super().__init__(directory)
        self.ns = ns
        with open(self.conf) as f:
            text = f.read()
        with open(self.conf, "w") as f:
            f.write(text.replace("listen 127.0.0.1:%d;" % self.port, "listen 127.0.0.1:80;"))
        self.port = 80

    def start(self):
        self.proc = self.ns.popen([origins.NGINX, "-p", self.dir, "-c", self.conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        if not fwproc.wait_for(lambda: self.proc.poll() is not None or listening(self.ns, 80), fwproc.START_SECS) or \
                self.proc.poll() is not None:
            raise AssertionError("nginx did not start: " + fwproc.read(os.path.join(self.dir, "nginx-error.log")))
        return self


def hosts_text(names):
    return "".join("127.0.0.1 %s\n" % n for n in names)


def skip_unless_available(pytest):
    if not netns.available():
        pytest.skip("private namespaces are not available here")
