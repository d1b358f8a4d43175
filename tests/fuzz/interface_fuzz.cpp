// Referer lines and login cookies come from clients. The Referer rule admits an http URL without user
// information whose host is the interface host, or the proxy's host with exactly the port connected
// to; the cookie checker admits only the value the proxy itself issues for an expiry in its window.
// The form arguments of the same requests decode to names and values without NUL. A Host names the
// proxy for the path route only as the host rule says. A document loaded from the load page is
// never nested deeper, as the parser builds it, than the count that let it through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <algorithm>

#include <tinyxml.h>

#include "interface.h"
#include "misc.h"
#include "templates.h"
#include "xml.h"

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

// What the host rule admits, worked out by hand: the name part without case, any port for a name,
// exactly the listener's port (no port: 80) for its address.
void check_host(std::string_view in) {
    if (!interface_host_is_proxy(in, PROXY_HOST, "127.0.0.1", LOCAL_PORT)) return;
    const size_t colon = in.find(':');
    const std::string_view name = in.substr(0, colon);
    int64_t port = 80;
    if (colon != in.npos) {
        const std::string_view digits = in.substr(colon + 1);
        check(!digits.empty() && digits.size() <= 6);
        port = 0;
        for (char c : digits) {
            check(c >= '0' && c <= '9');
            port = port * 10 + (c - '0');
        }
        check(port >= 1 && port <= 65535);
    }
    if (equal_nocase(name, interfacehost) || equal_nocase(name, PROXY_HOST)) return;
    check(name == "127.0.0.1" && port == LOCAL_PORT);
}

bool utf8_valid(std::string_view t) {
    for (size_t i = 0; i < t.size();) {
        const auto c = static_cast<unsigned char>(t[i]);
        const size_t len = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (len == 0 || len > t.size() - i) return false;
        for (size_t k = 1; k < len; k++)
            if ((static_cast<unsigned char>(t[i + k]) & 0xc0) != 0x80) return false;
        if (c == 0xef && len == 3 && (t.substr(i, 3) == "\xef\xbb\xbf" || t.substr(i, 3) == "\xef\xbf\xbe" ||
                                       t.substr(i, 3) == "\xef\xbf\xbf"))
            return false;
        i += len;
    }
    return true;
}

// The parser may build no deeper tree than the count; a count within the limit keeps the parse on
// the stack it has.
void check_depth(std::string_view in) {
    if (in.find('\0') != in.npos || in.find('\r') != in.npos || !utf8_valid(in)) return;
    const size_t counted = xml_depth(in, XML_DEPTH_MAX);
    if (counted > XML_DEPTH_MAX) return;
    TiXmlDocument doc;
    doc.Parse(std::string(in).c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    // Down to the first child, else on to the next sibling of the nearest element that has one.
    size_t built = 0, level = 1;
    for (const TiXmlElement *e = doc.FirstChildElement(); e;) {
        built = std::max(built, level);
        if (const TiXmlElement *child = e->FirstChildElement()) {
            e = child;
            level++;
            continue;
        }
        while (e && !e->NextSiblingElement()) {
            const TiXmlNode *up = e->Parent();
            e = up ? up->ToElement() : nullptr;
            level--;
        }
        if (e) e = e->NextSiblingElement();
    }
    check(built <= counted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    check_referer(in);
    check_cookie(in);
    check_arguments(in);
    check_host(in);
    check_depth(in);
    // The same bytes after a valid prefix reach the host and port parts of the rule.
    check_referer("http://" + std::string(in));
    check_referer("http://proxy.test:" + std::string(in));
    return 0;
}
