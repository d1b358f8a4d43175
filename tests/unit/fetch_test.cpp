#include "fetch.h"

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "misc.h"

namespace {

// A one-shot origin on 127.0.0.1: accepts one connection, reads the request header, answers
// with fixed bytes and closes. Every wait is bounded.
class OneShotServer {
public:
    explicit OneShotServer(std::string response) : response(std::move(response)) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
        port = ntohs(a.sin_port);
        EXPECT_EQ(listen(fd, 4), 0);
        worker = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        if (worker.joinable()) worker.join();
        close(fd);
    }

    // What arrived; waits for the server to finish first.
    const std::string &received() {
        if (worker.joinable()) worker.join();
        return request;
    }

    std::string url(std::string_view path = "/doc.xml", std::string_view credentials = "") const {
        return "http://" + std::string(credentials) + "127.0.0.1:" + std::to_string(port) + std::string(path);
    }

    int port = 0;

private:
    void serve() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return;
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        timeval tv{10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, size_t(n));
        }
        for (size_t at = 0; at < response.size();) {
            const ssize_t n = send(c, response.data() + at, response.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += size_t(n);
        }
        close(c);
    }

    int fd = -1;
    std::string request;
    std::string response;
    std::thread worker;
};

URL url_of(const std::string &text) {
    auto u = url_parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u.value_or(URL{});
}

struct ResponseCase {
    std::string_view name;
    std::string_view response;
    int status;  // -1: no result
    std::string_view body;
};

constexpr ResponseCase RESPONSES[] = {
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
    {"length, extra bytes ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "he"},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
     200, "abc0123456789"},
    {"to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", 200, "all of it"},
    {"empty body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, ""},
    {"no body by status", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, ""},
    {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "x"},
    {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", -1, ""},
    {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", -1, ""},
    {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", -1, ""},
    {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n", -1, ""},
    {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-3\r\nabc\r\n0\r\n\r\n", -1, ""},
    {"chunk size overflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", -1, ""},
    {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\nabc", -1, ""},
    {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nabc", -1, ""},
    {"nothing", "", -1, ""},
    {"header never ends", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", -1, ""},
};

TEST(HttpFetch, ResponseTable) {
    for (const auto &c : RESPONSES) {
        SCOPED_TRACE(c.name);
        OneShotServer server{std::string(c.response)};
        const auto r = http_fetch(url_of(server.url()));
        if (c.status < 0) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->header, nullptr);
        ASSERT_NE(r->body, nullptr);
        EXPECT_EQ(r->header->status, c.status);
        EXPECT_EQ(r->body->view_get(), c.body);
    }
}

TEST(HttpFetch, SendsTheFixedLinesOnce) {
    OneShotServer server{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    ASSERT_NE(http_fetch(url_of(server.url("/a/b.xml?x=1"))), nullptr);
    EXPECT_EQ(server.received(), "GET /a/b.xml?x=1 HTTP/1.1\r\n"
                              "User-Agent: " + std::string(FETCH_USER_AGENT) + "\r\n"
                              "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n"
                              "Connection: keep-alive\r\n\r\n");
}

TEST(HttpFetch, GivenLinesReplaceTheUserAgent) {
    OneShotServer server{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    const std::vector<HTTP_HEADER> lines{{1, "Accept", "text/xml"}, {0, "X-Dropped", "no"}};
    ASSERT_NE(http_fetch(url_of(server.url()), &lines), nullptr);
    EXPECT_EQ(server.received(), "GET /doc.xml HTTP/1.1\r\nAccept: text/xml\r\n"
                              "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n"
                              "Connection: keep-alive\r\n\r\n");
}

TEST(HttpFetch, CredentialsGoAsBasicAuthorization) {
    OneShotServer server{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    ASSERT_NE(http_fetch(url_of(server.url("/doc.xml", "Aladdin:open sesame@"))), nullptr);
    EXPECT_NE(server.received().find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"), std::string::npos)
        << server.received();
    EXPECT_EQ(server.received().find("Aladdin"), std::string::npos);  // never in the request line
}

TEST(HttpFetch, ConfigFetcherTakesOnlyA200AndSaysWhyNot) {
    std::string body = "untouched";
    std::string why;
    {
        OneShotServer server{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n<fernwatch/>"};
        EXPECT_EQ(http_fetch_config(url_of(server.url()), body, why), 1);
        EXPECT_EQ(body, "<fernwatch/>");
    }
    {
        OneShotServer server{"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"};
        body = "untouched";
        EXPECT_EQ(http_fetch_config(url_of(server.url()), body, why), 0);
        EXPECT_EQ(body, "untouched");
        EXPECT_EQ(why, "the server answered with status 404");
    }
}

TEST(HttpFetch, OnlyPlainHttpIsSpoken) {
    // The server must see no connection at all: it gives up waiting and the test ends.
    for (const char *scheme : {"https", "ftp"}) {
        SCOPED_TRACE(scheme);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
        ASSERT_EQ(listen(fd, 4), 0);
        const std::string text = std::string(scheme) + "://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
        EXPECT_EQ(http_fetch(url_of(text)), nullptr);
        std::string body, why;
        EXPECT_EQ(http_fetch_config(url_of(text), body, why), 0);
        EXPECT_EQ(why, std::string("only plain http:// URLs are fetched, never ") + scheme + "://");
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 200), 0);  // nothing connected
        close(fd);
    }
}

TEST(HttpFetch, UnreachableServerGivesNoResponse) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    close(fd);  // bound and closed: nothing listens there now
    EXPECT_EQ(http_fetch(url_of("http://127.0.0.1:" + std::to_string(port) + "/x")), nullptr);
}

}  // namespace
