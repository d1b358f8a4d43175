// Referer lines and login cookies come from clients. The Referer rule admits an http URL without user
// information whose host is the interface host, or the proxy's host with exactly the port connected
// to; the cookie checker admits only the value the proxy itself issues for an expiry in its window.
// The form arguments of the same requests decode to names and values without NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "interface.h"
#include "misc.h"
#include "templates.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

constexpr std::string_view PROXY_HOST = "proxy.test";
constexpr int LOCAL_PORT = 8123;
constexpr time_t NOW = 1800000000;

bool equal_nocase(std::string_view a, std::string_view b) { return string_equal_nocase(a, b); }

// What the rule admits, worked out without the URL parser.
void check_referer(std::string_view in) {
    if (!interface_referer_valid(in, PROXY_HOST, LOCAL_PORT)) return;
    check(in.size() >= 7 && equal_nocase(in.substr(0, 7), "http://"));
    const std::string_view rest = in.substr(7);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    check(authority.find('@') == authority.npos);
    const size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (equal_nocase(host, interfacehost)) return;
    check(equal_nocase(host, PROXY_HOST));
    check(colon != authority.npos);
    const std::string_view port = authority.substr(colon + 1);
    int64_t n = 0;
    for (char c : port) {
        check(c >= '0' && c <= '9');
        n = n * 10 + (c - '0');
        check(n <= 65535);
    }
    check(n == LOCAL_PORT);
}

void check_cookie(std::string_view in) {
    if (!interface_login_cookie_valid(in, "adm", "pw12", NOW)) return;
    const size_t first = in.find('-');
    const size_t second = in.find('-', first + 1);
    const std::string expiry(in.substr(first + 1, second - first - 1));
    check(std::string(in) == interface_login_cookie("adm", "pw12", time_t(std::strtoll(expiry.c_str(), nullptr, 10))));
}

void check_arguments(std::string_view in) {
    const CGIMap args{std::string(in).c_str()};
    for (const auto &[name, value] : args)
        check(name.find('\0') == name.npos && value.find('\0') == value.npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    check_referer(in);
    check_cookie(in);
    check_arguments(in);
    // The same bytes after a valid prefix reach the host and port parts of the rule.
    check_referer("http://" + std::string(in));
    check_referer("http://proxy.test:" + std::string(in));
    return 0;
}
