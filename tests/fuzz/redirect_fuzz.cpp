// The redirector's handling of rule results on arbitrary bytes (the first byte picks the coding
// bits). Besides memory errors it checks that an accepted result puts no CR, LF, NUL or blank into
// the request line sent for it or into a Location, and that its host is one the proxy accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filebuf.h"
#include "header.h"
#include "redirect.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

bool safe(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int coding = data[0] & 7;
    const std::string_view result(reinterpret_cast<const char *>(data) + 1, size - 1);
    const auto t = redirect_result_parse(result, coding);
    if (!t) return 0;
    check(safe(t->text) && safe(t->protocol) && safe(t->path) && safe(t->host));
    check(!t->path.empty() && t->path.front() == '/');
    check(t->host.empty() || header_host_valid(t->host));
    check(t->port == -1 || (t->port >= 1 && t->port <= 65535));

    // The request the proxy would send for it: one request line of three words.
    auto req = http_header_parse_request("GET http://old.test/ HTTP/1.1\r\nHost: old.test\r\n\r\n");
    check(req != nullptr);
    if (!t->host.empty()) {
        if (!t->protocol.empty()) req->protocol = t->protocol;
        req->host = t->host;
    }
    req->path = t->path;
    if (t->port != -1) req->port = t->port;
    header_complete(*req);
    Filebuf out;
    header_send_filebuf(out, *req, "", false, 0);
    const std::string_view text = out.view_get();
    const std::string_view line = text.substr(0, text.find("\r\n"));
    check(line.find_first_of(std::string_view("\n\0", 2)) == line.npos);
    check(line.find(' ') != line.npos && line.find(' ', line.find(' ') + 1) == line.rfind(' '));

    // The Location a client or a server's redirection would carry: present whole, on one line.
    auto resp = header_new();
    resp->type = HEADER_RESPONSE;
    resp->status = 302;
    resp->location = t->text;
    Filebuf loc;
    header_send_filebuf(loc, *resp, "", false, 2);
    check(loc.view_get().find("\r\nLocation: " + t->text + "\r\n") != std::string_view::npos);
    return 0;
}
