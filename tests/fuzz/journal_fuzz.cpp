// Store journal lines and store files on arbitrary bytes. Each line goes to the line parser: an
// accepted line holds a key without control bytes, and the line the formatter writes for it is one
// line that parses to the same fields. The whole input also goes to the store-file check, which
// must accept only bytes of the recorded size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cache.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void line_check(std::string_view line) {
    const auto r = journal_line_parse(line);
    if (!r) return;
    check(r->fields >= 5 && r->fields <= JOURNAL_FIELDS && !r->key.empty());
    std::string again;
    journal_line_format(again, *r);
    check(!again.empty() && again.back() == '\n');
    again.pop_back();
    check(again.find('\n') == std::string::npos && again.find('\r') == std::string::npos);
    auto back = journal_line_parse(again);
    check(back.has_value());
    check(back->fields == JOURNAL_FIELDS);
    back->fields = r->fields;
    check(*back == *r);
    check(journal_key_unescape(journal_key_escape(r->key)) == r->key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    std::string_view rest = in;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        line_check(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    uint64_t header_length = 0;
    CacheStored stored;
    if (cache_file_check(in, size, header_length, &stored) == CACHE_FILE_OK)
        check(header_length > 0 && header_length <= size && stored.content_length == size - header_length);
    check(cache_file_check(in, uint64_t(size) + 1, header_length) == CACHE_FILE_SIZE);
    return 0;
}
