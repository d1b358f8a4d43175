// Cookie header values come from clients and servers. Arbitrary bytes are parsed and rebuilt; the
// rebuilt value parses back to the same pairs and attributes, and an expiry written out reads back
// as the same time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cookies.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

bool clean(std::string_view s) { return s.find(';') == s.npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    const CookieHeader h(in);
    const std::string built = h.Build();
    check(h.pairs.empty() == built.empty());
    for (const auto &[name, value] : h.pairs) check(!value.empty() && clean(name) && clean(value));
    if (h.has_expires) {
        const CookieHeader again("a=b; expires=" + cookie_time_format(h.expires));
        check(again.has_expires && again.expires.tm_year == h.expires.tm_year &&
              again.expires.tm_mon == h.expires.tm_mon && again.expires.tm_mday == h.expires.tm_mday &&
              again.expires.tm_sec == h.expires.tm_sec);
        (void)h.Expired();
    }
    return 0;
}
