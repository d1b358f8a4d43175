#include "interface.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "filebuf.h"
#include "header.h"
#include "network.h"
#include "socket.h"

namespace {

TEST(CGIMapParse, Table) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char *text;
        Map want;
    };
    const Case cases[] = {
        {"a=1&b&c=3", {{"a", "1"}, {"b&c", "3"}}},
        {"x=1=2", {{"x=1", "2"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"a=1&trailing", {{"a", "1"}}},
        {"q=a+b%20c&e=", {{"q", "a b c"}, {"e", ""}}},
        {"n%41me=%0d%0a", {{"nAme", "\r\n"}}},
        {"z=%00", {{"z", "%00"}}},  // never a NUL
        {"", {}},
        {"&&=v", {{"&&", "v"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        CGIMap m(c.text);
        EXPECT_EQ(Map(m.begin(), m.end()), c.want);
    }
    CGIMap none(nullptr);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none["absent"], "");
}

}  // namespace

namespace {

struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

std::string drain(int fd) {
    std::string out;
    char buf[8192];
    for (int i = 0; i < 200; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, out.empty() ? 1000 : 100) <= 0) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

}  // namespace

TEST(Interface, SendResponseWritesACompleteUncachedPage) {
    ConnPtr conn(connection_new());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn->client = std::make_unique<Socket>(fds[0]);
    auto origin = header_new();
    origin->type = HEADER_RESPONSE;
    origin->status = 404;
    HEADER *const origin_raw = origin.get();
    conn->response = std::move(origin);

    Filebuf page;
    page.Add("<html>score page</html>\n");
    interface_send_response(conn.get(), page);

    EXPECT_EQ(conn->response.get(), origin_raw);  // the server's response record is back in place
    EXPECT_EQ(conn->log_entry.status, 200);
    EXPECT_EQ(conn->log_entry.size, int64_t(page.size_get()));
    EXPECT_EQ(conn->log_entry.mime, "text/html");
    const std::string got = drain(fds[1]);
    close(fds[1]);
    conn->response = nullptr;
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    const std::string head = got.substr(0, got.find("\r\n\r\n"));
    EXPECT_NE(head.find("Content-Type: text/html"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(page.size_get())), std::string::npos) << head;
    EXPECT_TRUE(got.ends_with("\r\n\r\n<html>score page</html>\n")) << got;
}
