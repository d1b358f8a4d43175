// Request and response header parsing on arbitrary bytes. Besides memory errors it checks that an
// accepted message holds no line break in any value and that what the proxy writes for it reads
// back with the same framing, so no byte sequence can make the two sides disagree on where a body
// ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <strings.h>

#include "filebuf.h"
#include "header.h"

namespace {

bool clean(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

void check(bool ok) {
    if (!ok) abort();
}

void values_check(const HEADER &h) {
    for (const std::string *s : {&h.method, &h.protocol, &h.host, &h.path, &h.user, &h.password, &h.url,
                                 &h.user_agent, &h.host_header, &h.content_type, &h.via, &h.x_cache})
        check(clean(*s));
    for (const auto &line : h.headers) check(clean(line.name) && clean(line.value) && !line.name.empty());
    if (h.chunked) check(!(h.flags & HEADER_HAS_LENGTH));
}

// True when the comma-separated list names chunked (any case, blanks around items allowed).
bool names_chunked(std::string_view list) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.size() == 7 && strncasecmp(item.data(), "chunked", 7) == 0) return true;
        list = comma == list.npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

void framing_check(const HEADER &a, const HEADER &b) {
    check(a.chunked == b.chunked);
    check((a.flags & HEADER_HAS_LENGTH) == (b.flags & HEADER_HAS_LENGTH));
    check(a.content_length == b.content_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    (void)header_length(in, size);
    (void)header_type(in);

    int status = 0;
    if (auto h = http_header_parse_request(in, &status)) {
        values_check(*h);
        for (int mode = 0; mode <= 1; mode++) {
            if (mode == 0 && h->type == HEADER_CONNECT) continue;  // a tunnel never goes to an origin as text
            if (mode == 1 && h->url.empty()) continue;              // routing completes origin-form requests first
            if (mode == 1 && h->port == 0) continue;  // a scheme without a default port, never sent this way
            Filebuf fb;
            header_send_filebuf(fb, *h, "", false, mode);
            if (fb.size_get() > HEADER_BLOCK_MAX) continue;
            auto again = http_header_parse_request(fb.view_get());
            check(again != nullptr);
            framing_check(*h, *again);
            check(again->method == h->method);
            // To an origin the host travels in the Host line, to a parent in the request line.
            check(mode == 0 ? again->host_header.compare(0, h->host.size(), h->host) == 0 : again->host == h->host);
        }
    } else {
        check(status == 400 || status == 501);
    }

    if (auto h = http_header_parse_response(in)) {
        values_check(*h);
        // The proxy adds the chunking itself: codings that already name it would go out chunked twice.
        if (h->chunked) check(!names_chunked(h->transfer_coding));
        Filebuf fb;
        header_send_filebuf(fb, *h, "", true, 2);
        if (h->version > 0 && fb.size_get() <= HEADER_BLOCK_MAX) {
            auto again = http_header_parse_response(fb.view_get());
            check(again != nullptr);
            // A 1xx or 204 answer has no body, and goes out with no line that would frame one.
            if (h->status == 204 || (h->status >= 100 && h->status < 200))
                check(!again->chunked && !(again->flags & HEADER_HAS_LENGTH) && again->transfer_coding.empty());
            else
                framing_check(*h, *again);
            check(again->status == h->status);
        }
    }
    return 0;
}
