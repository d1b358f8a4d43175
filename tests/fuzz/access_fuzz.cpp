// Credential parsing of a Proxy-Authorization or Authorization value on arbitrary bytes: decoding,
// splitting and the checks on the pieces. Besides memory errors it checks that an accepted pair is
// whole (two non-empty pieces within the length limit, no NUL, CR, LF or ":" in the user name) and
// that a refusal leaves the outputs untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

bool clean(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view value(reinterpret_cast<const char *>(data), size);
    std::string user = "unset", password = "unset";
    if (access_credentials_parse(value, user, password)) {
        check(!user.empty() && !password.empty());
        check(user.size() <= ACCESS_CREDENTIAL_MAX && password.size() <= ACCESS_CREDENTIAL_MAX);
        check(clean(user) && clean(password));
        check(user.find(':') == user.npos && password.find(':') == password.npos);
    } else {
        check(user == "unset" && password == "unset");
    }
    return 0;
}
