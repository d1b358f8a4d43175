// FTP server answers and form arguments on arbitrary bytes: the first input byte picks the target
// (listing parser, reply reader, argument map). Besides memory errors it checks that no listed
// name holds a line break, that a list links both ways, and that a reply never passes its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dirlist.h"
#include "interface.h"
#include "proto_ftp.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void listing(std::string_view in) {
    DirListPtr list(dir_list_parse(in, 1781000000));
    size_t n = 0;
    for (const dir_t *e = list.get(); e; e = e->next, n++) {
        check(e->name.find_first_of("\r\n") == std::string::npos);
        if (e->next) check(e->next->prev == e);
    }
    list.reset(dir_list_sort(list.release(), int(in.size() % 2), int(in.size() % 4)));
    size_t m = 0;
    for (const dir_t *e = list.get(); e; e = e->next) m++;
    check(m == n);
}

void reply(std::string_view in) {
    FtpReply r;
    size_t fed = 0;
    while (!in.empty()) {
        const size_t lf = in.find('\n');
        const std::string_view line = in.substr(0, lf == in.npos ? in.size() : lf + 1);
        in.remove_prefix(line.size());
        const int rc = ftp_reply_feed(r, line);
        if (rc < 0) return;
        fed += line.size();
        check(fed <= FTP_REPLY_MAX && r.code >= 100 && r.code <= 599);
        if (rc == 1) {
            r = FtpReply();
            fed = 0;
        }
    }
}

void arguments(std::string_view in) {
    CGIMap m;
    m.parse(in);
    for (const auto &[name, value] : m) check(name.find('\0') == std::string::npos && value.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: listing(in); break;
    case 1: reply(in); break;
    default: arguments(in); break;
    }
    return 0;
}
