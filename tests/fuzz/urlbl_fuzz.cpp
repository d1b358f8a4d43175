// Blacklist files come from third parties. Arbitrary bytes go through the line loader as a "domains"
// and as a "urls" file; every entry must respect the size limits and hold no line break, and host
// checks against the result must stay within the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "urlbl.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

bool has_line_end(std::string_view s) { return s.find('\n') != s.npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (const bool is_urls : {false, true}) {
        URLBLDomains domains;
        std::istringstream in(text);
        (void)urlbl_read(in, is_urls, domains);
        for (const auto &[domain, prefixes] : domains) {
            check(!domain.empty() && domain.size() <= URLBL_DOMAIN_MAX && !has_line_end(domain));
            for (const auto &p : prefixes) check(p.size() <= URLBL_PATH_MAX && !has_line_end(p));
            // Every listed domain lists itself and its sub-domains.
            if (domain.find('.') == domain.npos && domain.find_first_of("\r\t ") == domain.npos) {
                const std::string_view path = prefixes.empty() ? std::string_view("/") : std::string_view(prefixes[0]);
                check(urlbl_lists(domains, domain, path));
                check(urlbl_lists(domains, "www." + domain, path));
            }
        }
        // Hosts cut from the input itself.
        for (size_t i = 0; i + 1 < text.size() && i < 64; i += 7)
            (void)urlbl_lists(domains, std::string_view(text).substr(i, 40), std::string_view(text).substr(i / 2, 20));
    }
    return 0;
}
