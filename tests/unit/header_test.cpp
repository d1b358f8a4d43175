#include "header.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "filebuf.h"
#include "log_capture.h"
#include "main.h"
#include "network.h"
#include "socket.h"
#include "templates.h"
#include "urlcommand.h"
#include "xml.h"
#include "test_paths.h"

namespace {

std::string with_headers(std::string_view first, std::string_view lines = "") {
    std::string s(first);
    s += "\r\n";
    s += lines;
    s += "\r\n";
    return s;
}

struct RequestCase {
    std::string_view line;
    int type;
    int version;
    std::string_view protocol, host, path, user, password;
    int port;
    bool default_port;
    std::string_view url;
};

const RequestCase REQUESTS[] = {
    {"GET / HTTP/1.1", HEADER_ORIGIN_FORM, 2, "http", "", "/", "", "", 80, true, ""},
    {"GET /a/b?q=1#frag HTTP/1.0", HEADER_ORIGIN_FORM, 1, "http", "", "/a/b?q=1", "", "", 80, true, ""},
    {"GET http://WWW.Example.COM:8080/x#y HTTP/1.0", HEADER_ABSOLUTE_URL, 1, "http", "www.example.com", "/x", "", "",
     8080, false, "http://www.example.com:8080/x"},
    {"GET http://example.com HTTP/1.1", HEADER_ABSOLUTE_URL, 2, "http", "example.com", "/", "", "", 80, true,
     "http://example.com:80/"},
    {"GET FTP://ftp.example.com/pub/ HTTP/1.1", HEADER_ABSOLUTE_URL, 2, "ftp", "ftp.example.com", "/pub/", "", "", 21,
     true, "ftp://ftp.example.com:21/pub/"},
    {"GET gopher://example.com/ HTTP/1.1", HEADER_ABSOLUTE_URL, 2, "gopher", "example.com", "/", "", "", 0, true,
     "gopher://example.com:0/"},
    {"GET http://us%20er:p%40ss@example.com/p HTTP/1.1", HEADER_ABSOLUTE_URL, 2, "http", "example.com", "/p",
     "us er", "p@ss", 80, true, "http://example.com:80/p"},
    {"GET http://a+b:c%2Bd@example.com/ HTTP/1.1", HEADER_ABSOLUTE_URL, 2, "http", "example.com", "/", "a b", "c+d",
     80, true, "http://example.com:80/"},
    {"GET http://onlyuser@example.com/ HTTP/1.1", HEADER_ABSOLUTE_URL, 2, "http", "example.com", "/", "", "", 80, true,
     "http://example.com:80/"},
    {"GET http://Ex%41mple.com/ HTTP/1.1", HEADER_ABSOLUTE_URL, 2, "http", "example.com", "/", "", "", 80, true,
     "http://example.com:80/"},
    {"GET http://xx--bypass[+f-h].example.com/ HTTP/1.1", HEADER_ABSOLUTE_URL, 2, "http",
     "xx--bypass[+f-h].example.com", "/", "", "", 80, true, "http://xx--bypass[+f-h].example.com:80/"},
    {"CONNECT secure.example.com HTTP/1.1", HEADER_CONNECT, 2, "connect", "secure.example.com", "/", "", "", 443,
     true, "connect://secure.example.com:443/"},
    {"connect secure.example.com:8443 HTTP/1.0", HEADER_CONNECT, 1, "connect", "secure.example.com", "/", "", "",
     8443, false, "connect://secure.example.com:8443/"},
    // The host as the resolver reads it, so rules on host names see where the request goes.
    {"GET http://Example.COM./a HTTP/1.1", HEADER_ABSOLUTE_URL, 2, "http", "example.com", "/a", "", "", 80, true,
     "http://example.com:80/a"},
    {"GET http://2130706433:8080/ HTTP/1.1", HEADER_ABSOLUTE_URL, 2, "http", "127.0.0.1", "/", "", "", 8080, false,
     "http://127.0.0.1:8080/"},
    {"CONNECT 0177.0.0.01.:443 HTTP/1.1", HEADER_CONNECT, 2, "connect", "127.0.0.1", "/", "", "", 443, false,
     "connect://127.0.0.1:443/"},
    {"GET  /spaced   HTTP/1.1", HEADER_ORIGIN_FORM, 2, "http", "", "/spaced", "", "", 80, true, ""},
    {"GET / http/1.1", HEADER_ORIGIN_FORM, 2, "http", "", "/", "", "", 80, true, ""},
};

TEST(HeaderParseRequest, Table) {
    for (const auto &c : REQUESTS) {
        SCOPED_TRACE(c.line);
        const std::string block = with_headers(c.line, "Accept: */*\r\n");
        int status = 0;
        auto h = http_header_parse_request(block, &status);
        ASSERT_TRUE(h);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(h->type, c.type);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->protocol, c.protocol);
        EXPECT_EQ(h->host, c.host);
        EXPECT_EQ(h->path, c.path);
        EXPECT_EQ(h->user, c.user);
        EXPECT_EQ(h->password, c.password);
        EXPECT_EQ(h->port, c.port);
        EXPECT_EQ((h->flags & HEADER_DEFAULT_PORT) != 0, c.default_port);
        EXPECT_EQ(h->url, c.url);
        EXPECT_EQ(h->raw, block);
        EXPECT_EQ(h->status, -1);
        ASSERT_EQ(h->headers.size(), 1u);
        EXPECT_EQ(h->headers[0].name, "Accept");
    }
}

TEST(HeaderHostCanonical, Table) {
    struct Case {
        const char *in, *want;
    };
    constexpr Case CASES[] = {
        {"example.com.", "example.com"}, {"example.com", "example.com"}, {"example.com..", "example.com.."},
        {".", "."},                      {"a.", "a"},                     {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1.", "127.0.0.1"},     {"2130706433", "127.0.0.1"},     {"127.1", "127.0.0.1"},
        {"10.1.258", "10.1.1.2"},        {"0177.0.0.1", "127.0.0.1"},     {"017700000001", "127.0.0.1"},
        {"0", "0.0.0.0"},                {"4294967296", "4294967296"},    {"1.2.3.4.5", "1.2.3.4.5"},
        {"09.1.1.1", "09.1.1.1"},        {"1.2.3.256", "1.2.3.256"},      {"0x7f.1", "0x7f.1"},
        {"1e2.com", "1e2.com"},          {"", ""},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.in);
        std::string host = c.in;
        header_host_canonical(host);
        EXPECT_EQ(host, c.want);
    }
}

// Each of these is a 400: nothing about the message may be trusted.
const std::string_view BAD_REQUEST_LINES[] = {
    "GET /",                                      // two words
    "GET / HTTP/1.1 extra",                       // four words
    "GET example.com HTTP/1.1",                   // no scheme, no slash
    "GET http:/ HTTP/1.1",                        // fewer than two characters after the colon
    "GET http:xxexample.com/ HTTP/1.1",           // two characters after the colon that are not "//"
    "GET http:/\\example.com/ HTTP/1.1",
    "GET / HTTP/1.x",                             // version shape
    "GET / FTP/1.1",
    "GET / HTTP/1.10",
    "G(T / HTTP/1.1",                             // method not a token
    "GE\rT / HTTP/1.1",                           // line break inside the method
    "GET\t/ HTTP/1.1",
    "GET /\x01 HTTP/1.1",
    "ABCDEFGHIJKLMNOPQRSTUVWX / HTTP/1.1",        // 24-character method
    "GET http://example.com:0/ HTTP/1.1",         // port range
    "GET http://example.com:65536/ HTTP/1.1",
    "GET http://example.com:80x/ HTTP/1.1",
    "GET http://example.com:/ HTTP/1.1",
    "GET http://example.com:-1/ HTTP/1.1",
    "GET http:///path HTTP/1.1",                  // empty host
    "GET http://exa%0d%0ample.com/ HTTP/1.1",     // CR LF decoded into the host
    "GET http://exa%00mple.com/ HTTP/1.1",
    "GET http://exa%zzmple.com/ HTTP/1.1",        // malformed escape
    "GET http://exa%2 HTTP/1.1",
    "GET http://exa mple.com/ HTTP/1.1",
    "GET http://ex\"ample.com/ HTTP/1.1",
    "GET http://a@b@example.com/ HTTP/1.1",       // "@" left in the host
    "GET http://u%0a:p@example.com/ HTTP/1.1",    // LF decoded into the user
    "GET http://u:p%0d@example.com/ HTTP/1.1",
    "GET http://u:p%00@example.com/ HTTP/1.1",
    "GET 1ttp://example.com/ HTTP/1.1",           // scheme shape
    "",
};

TEST(HeaderParseRequest, RefusesBadRequestLines) {
    for (const auto line : BAD_REQUEST_LINES) {
        SCOPED_TRACE(line);
        int status = 0;
        EXPECT_FALSE(http_header_parse_request(with_headers(line, "Host: a\r\n"), &status));
        EXPECT_EQ(status, 400);
    }
}

TEST(HeaderParseRequest, LimitsAreRefusedNotCut) {
    const std::string user(HEADER_CREDENTIAL_MAX, 'u'), longer(HEADER_CREDENTIAL_MAX + 1, 'u');
    EXPECT_TRUE(http_header_parse_request(with_headers("GET http://" + user + ":" + user + "@h/ HTTP/1.1")));
    EXPECT_FALSE(http_header_parse_request(with_headers("GET http://" + longer + ":p@h/ HTTP/1.1")));
    EXPECT_FALSE(http_header_parse_request(with_headers("GET http://u:" + longer + "@h/ HTTP/1.1")));
    std::string encoded;
    for (size_t i = 0; i < HEADER_CREDENTIAL_MAX; i++) encoded += "%3b";
    EXPECT_TRUE(http_header_parse_request(with_headers("GET http://" + encoded + ":p@h/ HTTP/1.1")));
    EXPECT_TRUE(http_header_parse_request(with_headers("GET http://" + longer + "@h/ HTTP/1.1")));  // no password

    const std::string path(HEADER_TARGET_MAX - 1, 'p');
    EXPECT_TRUE(http_header_parse_request(with_headers("GET /" + path + " HTTP/1.1")));
    EXPECT_FALSE(http_header_parse_request(with_headers("GET /" + path + "p HTTP/1.1")));

    const std::string value(HEADER_LINE_MAX - 3, 'v');
    EXPECT_TRUE(http_header_parse_request(with_headers("GET / HTTP/1.1", "X: " + value + "\r\n")));
    EXPECT_FALSE(http_header_parse_request(with_headers("GET / HTTP/1.1", "X: " + value + "v\r\n")));
    // Without the blank after the colon the line fits as read, but not as it would go on.
    EXPECT_FALSE(http_header_parse_request(with_headers("GET / HTTP/1.1", "X:" + value + "v\r\n")));
}

// Whatever a response header is accepted with, the header the proxy writes for it must be
// accepted again by the same parser with the same framing: a next hop must never refuse it.
TEST(HeaderParseResponse, WhatIsAcceptedGoesOnInLinesThatAreAcceptedAgain) {
    const std::string coding(1500, 'g');
    const std::string value(HEADER_LINE_MAX - 3, 'v');
    const std::string cases[] = {
        "HTTP/1.1 200 OK\r\nX:" + value + "v\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX: " + value + "\r\nContent-Length: 0\r\n\r\n",
        // Three coding lines each within the limit, joined into one line that would not be.
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding + "\r\nTransfer-Encoding: " + coding +
            "\r\nTransfer-Encoding: " + coding + "\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding + "\r\nTransfer-Encoding: " + coding +
            ", chunked\r\n\r\n",
    };
    for (const auto &in : cases) {
        SCOPED_TRACE(in.substr(0, 40));
        auto h = http_header_parse_response(in);
        if (!h) continue;  // refused whole: nothing goes on
        for (bool rechunk : {false, true}) {
            if (rechunk) h->chunked = 1;  // a body read until close goes on in our chunks
            Filebuf fb;
            header_send_filebuf(fb, *h, "", true, 2);
            auto again = http_header_parse_response(fb.view_get());
            ASSERT_TRUE(again) << "refused: " << fb.view_get().substr(0, 60);
            EXPECT_EQ(again->chunked, h->chunked);
        }
    }
    EXPECT_FALSE(http_header_parse_response(cases[0]));
    EXPECT_TRUE(http_header_parse_response(cases[1]));
    EXPECT_FALSE(http_header_parse_response(cases[2]));
    EXPECT_TRUE(http_header_parse_response(cases[3]));
}

TEST(HeaderParseRequest, RequiresTheWholeBlock) {
    EXPECT_FALSE(http_header_parse_request("GET / HTTP/1.1\r\nHost: a\r\n"));
    EXPECT_FALSE(http_header_parse_request("GET / HTTP/1.1"));
    EXPECT_FALSE(http_header_parse_request("GET / HTTP/1.1\r\nHost: a\r\n\0\r\n"));
    EXPECT_TRUE(http_header_parse_request("GET / HTTP/1.1\nHost: a\n\n"));
    // What follows the blank line is not part of the header.
    auto h = http_header_parse_request("GET / HTTP/1.1\r\n\r\nbody");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->raw, "GET / HTTP/1.1\r\n\r\n");
}

struct LineCase {
    std::string_view lines;
    std::string_view name;  // of the single stored line; empty when nothing is stored
    std::string_view value;
    int pass;
};

const LineCase LINES[] = {
    {"X-Custom: a\r\n", "X-Custom", "a", 1},
    {"X-Custom:  two blanks\r\n", "X-Custom", " two blanks", 1},
    {"X-Custom:\ttab\r\n", "X-Custom", "tab", 1},
    {"X-Custom:nospace\r\n", "X-Custom", "nospace", 1},
    {"X-Custom:\r\n", "", "", 0},
    {"no colon here\r\n", "", "", 0},
    {"user-agent: UA\r\n", "user-agent", "UA", 0},
    {"TE: trailers\r\n", "TE", "trailers", 0},
    {"Upgrade: h2c\r\n", "Upgrade", "h2c", 0},
    {"Keep-Alive: 300\r\n", "Keep-Alive", "300", 0},
    {"Trailers: x\r\n", "Trailers", "x", 0},
    {"Cookie: a=b\r\n", "Cookie", "a=b", 1},
};

TEST(HeaderListParse, LineTable) {
    for (const auto &c : LINES) {
        SCOPED_TRACE(c.lines);
        auto h = http_header_parse_request(with_headers("GET / HTTP/1.1", c.lines));
        ASSERT_TRUE(h);
        if (c.name.empty()) {
            EXPECT_TRUE(h->headers.empty());
            continue;
        }
        ASSERT_EQ(h->headers.size(), 1u);
        EXPECT_EQ(h->headers[0].name, c.name);
        EXPECT_EQ(h->headers[0].value, c.value);
        EXPECT_EQ(h->headers[0].pass, c.pass);
    }
}

TEST(HeaderListParse, RecognisedFields) {
    auto h = http_header_parse_request(with_headers("GET / HTTP/1.1",
                                                    "Referer: first\r\n"
                                                    "Referer: second\r\n"
                                                    "Content-Type: text/html; charset=utf-8\r\n"
                                                    "X-Cache: one\r\n"
                                                    "X-Cache: two\r\n"
                                                    "Connection: Keep-Alive, Upgrade\r\n"
                                                    "Proxy-Connection: close\r\n"
                                                    "Host: Example.com:81\r\n"
                                                    "X-Forwarded-For: 10.0.0.1\r\n"
                                                    "Via: 1.1 a\r\n"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->referer, "second");
    EXPECT_EQ(h->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(h->mime, "text/html");
    EXPECT_EQ(h->x_cache, "one");
    EXPECT_EQ(h->keepalive, 1);
    EXPECT_EQ(h->proxy_keepalive, 0);
    EXPECT_EQ(h->host_header, "Example.com:81");
    EXPECT_EQ(h->x_forwarded_for, "10.0.0.1");
    EXPECT_EQ(h->via, "1.1 a");
    ASSERT_EQ(h->headers.size(), 10u);
    EXPECT_EQ(h->headers[3].pass, 0);  // first X-Cache
    EXPECT_EQ(h->headers[4].pass, 1);  // second X-Cache goes on as an ordinary line
    for (size_t i = 0; i < h->headers.size(); i++)
        if (i != 4) {
            EXPECT_EQ(h->headers[i].pass, 0) << h->headers[i].name;
        }
}

// "close" anywhere among the Connection tokens, on any of its lines, is honoured.
TEST(HeaderListParse, ConnectionTokens) {
    const struct {
        std::string_view lines;
        int keepalive;
    } cases[] = {
        {"Connection: close\r\n", 0},
        {"Connection: Keep-Alive\r\n", 1},
        {"Connection: TE, close\r\n", 0},
        {"Connection: keep-alive, close\r\n", 0},
        {"Connection: keep-alive ,Upgrade\r\n", 1},
        {"Connection: Upgrade\r\n", -1},
        {"Connection: closed\r\n", -1},
        {"Connection: close\r\nConnection: keep-alive\r\n", 0},
        {"Connection: keep-alive\r\nConnection: x, CLOSE\r\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        auto h = http_header_parse_request(with_headers("GET / HTTP/1.1", c.lines));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->keepalive, c.keepalive);
    }
}

// The fields Connection lines name are bounded: each line of the message is looked up among them,
// so a block full of names and lines would otherwise cost their product. Repeats count, as they
// cost the same; close and keep-alive are no field names.
TEST(HeaderListParse, ConnectionNamesAtMostTheFieldLimit) {
    const auto names = [](size_t n, std::string_view name) {
        std::string lines;
        for (size_t i = 0; i < n; i++) lines += "Connection: " + std::string(name) + std::to_string(i % 2) + "\r\n";
        return lines;
    };
    const std::string lines = "X-a0: 1\r\nx-A1: 2\r\nX-b: 3\r\n";
    const std::string at_limit = names(HEADER_HOP_FIELDS_MAX, "X-a") + "Connection: close, keep-alive\r\n";
    auto req = http_header_parse_request(with_headers("GET / HTTP/1.1", at_limit + lines));
    ASSERT_TRUE(req);
    std::vector<std::string> passed;
    for (const auto &line : req->headers)
        if (line.pass == 1) passed.push_back(line.name);
    EXPECT_EQ(passed, std::vector<std::string>{"X-b"});
    EXPECT_TRUE(http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + at_limit + lines + "\r\n"));

    const std::string over = names(HEADER_HOP_FIELDS_MAX + 1, "X-a");
    int status = 0;
    EXPECT_FALSE(http_header_parse_request(with_headers("GET / HTTP/1.1", over + lines), &status));
    EXPECT_EQ(status, 400);
    std::string one_line = "Connection: a";
    for (size_t i = 0; i < HEADER_HOP_FIELDS_MAX; i++) one_line += ", a";
    EXPECT_FALSE(http_header_parse_request(with_headers("GET / HTTP/1.1", one_line + "\r\n")));
    EXPECT_FALSE(http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + over + "\r\n"));
}

TEST(HeaderListParse, ContentTypeWithoutParameters) {
    auto h = http_header_parse_request(with_headers("GET / HTTP/1.1", "Content-Type: text/plain \r\n"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->mime, "text/plain ");
    EXPECT_EQ(h->keepalive, -1);
}

// A name is every byte before the first colon and must be a token; a line with no colon at all
// carries no field and is passed over, whatever bytes it holds.
TEST(HeaderListParse, NamesAreTokensUpToTheColon) {
    const struct {
        std::string_view line;
        bool accepted;
        std::string_view name, value;  // of the stored line; empty name: none stored
    } cases[] = {
        {"X A: v", false, "", ""},
        {"X-A : v", false, "", ""},
        {": v", false, "", ""},
        {"X(A): v", false, "", ""},
        {"X\x7f" "A: v", false, "", ""},
        {"X\xc3\xa4: v", false, "", ""},
        {"X A without colon", true, "", ""},
        {"X-A\x80 and no colon", true, "", ""},
        {"X-A:v:w", true, "X-A", "v:w"},
        {"X-A:: v", true, "X-A", ": v"},
        {"a:b", true, "a", "b"},
        {"x_A.b~c|d^e`f!#$%&'*+9: v", true, "x_A.b~c|d^e`f!#$%&'*+9", "v"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto h = http_header_parse_request(with_headers("GET / HTTP/1.1", std::string(c.line) + "\r\n"));
        ASSERT_EQ(h != nullptr, c.accepted);
        if (!h) continue;
        if (c.name.empty()) {
            EXPECT_TRUE(h->headers.empty());
            continue;
        }
        ASSERT_EQ(h->headers.size(), 1u);
        EXPECT_EQ(h->headers[0].name, c.name);
        EXPECT_EQ(h->headers[0].value, c.value);
    }
}

// Every name the record keeps in a member or drops as hop-by-hop, in any case, is taken out of the
// list of lines written as they came; a name one letter off, longer or shorter is an ordinary line.
TEST(HeaderListParse, KnownNamesInAnyCaseAndNearMisses) {
    constexpr std::string_view KNOWN[] = {
        "Content-Length", "Transfer-Encoding", "Content-Type", "Content-Encoding", "Accept-Encoding",
        "Location", "Host", "WWW-Authenticate", "Authorization", "Proxy-Authenticate", "Proxy-Authorization",
        "Referer", "User-Agent", "Cache-Control", "Expires", "If-Modified-Since", "Last-Modified", "Range", "Via",
        "Encapsulated", "X-Forwarded-For", "X-Cache", "Connection", "Proxy-Connection", "TE", "Trailers",
        "Upgrade", "Keep-Alive"};
    auto pass_of = [](const std::string &name) {
        // A value every field accepts: a length, a coding the response may carry, a token.
        auto h = http_header_parse_response(with_headers("HTTP/1.1 200 OK", name + ": 7\r\n"));
        EXPECT_TRUE(h) << name;
        if (!h) return -1;
        for (const auto &l : h->headers)
            if (l.name == name) return l.pass;
        return -2;  // not stored
    };
    for (const std::string_view known : KNOWN) {
        auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        std::string lower(known), upper(known), flipped(known);
        for (auto &c : lower) c = is_letter(c) ? char(c | 0x20) : c;
        for (auto &c : upper) c = is_letter(c) ? char(c & ~0x20) : c;
        for (size_t i = 0; i < flipped.size(); i += 2) flipped[i] = is_letter(flipped[i]) ? char(flipped[i] ^ 0x20) : flipped[i];
        for (const std::string &name : {std::string(known), lower, upper, flipped}) EXPECT_EQ(pass_of(name), 0) << name;

        std::string first(known), last(known);
        first[0] = 'Q';
        last.back() = 'Q';
        const std::string misses[] = {first, last, std::string(known) + "s", std::string(known.substr(1)),
                                      std::string(known.substr(0, known.size() - 1))};
        for (const std::string &name : misses) {
            if (name.empty()) continue;
            EXPECT_EQ(pass_of(name), 1) << name;
        }
    }
}

// How a message is framed decides where the next one begins; every ambiguity ends in one of
// these outcomes, and a refused message yields no record at all.
enum class Frame { LENGTH, CHUNKED, CHUNKED_CLOSE, TO_CLOSE, BAD, NOT_IMPLEMENTED };

struct FramingCase {
    std::string_view what;
    std::string_view lines;
    Frame request;
    Frame response;
    uint64_t length;
};

const FramingCase FRAMING[] = {
    {"length", "Content-Length: 42\r\n", Frame::LENGTH, Frame::LENGTH, 42},
    {"length with blanks", "Content-Length:   42  \r\n", Frame::LENGTH, Frame::LENGTH, 42},
    {"length above 2^32", "Content-Length: 4294967297\r\n", Frame::LENGTH, Frame::LENGTH, 4294967297ull},
    {"largest length", "Content-Length: 18446744073709551615\r\n", Frame::LENGTH, Frame::LENGTH, UINT64_MAX},
    {"length beyond 64 bits", "Content-Length: 18446744073709551616\r\n", Frame::BAD, Frame::BAD, 0},
    {"length -1", "Content-Length: -1\r\n", Frame::BAD, Frame::BAD, 0},
    {"length +1", "Content-Length: +1\r\n", Frame::BAD, Frame::BAD, 0},
    {"length 0x10", "Content-Length: 0x10\r\n", Frame::BAD, Frame::BAD, 0},
    {"length list", "Content-Length: 5, 5\r\n", Frame::BAD, Frame::BAD, 0},
    {"empty length", "Content-Length:\r\n", Frame::BAD, Frame::BAD, 0},
    {"blank length", "Content-Length: \r\n", Frame::BAD, Frame::BAD, 0},
    {"same length twice", "Content-Length: 7\r\ncontent-length: 7\r\n", Frame::LENGTH, Frame::LENGTH, 7},
    {"differing lengths", "Content-Length: 7\r\nContent-Length: 8\r\n", Frame::BAD, Frame::BAD, 0},
    {"chunked", "Transfer-Encoding: chunked\r\n", Frame::CHUNKED, Frame::CHUNKED, 0},
    {"Chunked in any case", "transfer-encoding: CHUNKED\r\n", Frame::CHUNKED, Frame::CHUNKED, 0},
    {"length and chunked", "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", Frame::CHUNKED_CLOSE,
     Frame::CHUNKED_CLOSE, 0},
    {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", Frame::CHUNKED_CLOSE,
     Frame::CHUNKED_CLOSE, 0},
    // A response is framed by its chunks whenever chunked is the final coding, else by the close.
    {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", Frame::NOT_IMPLEMENTED, Frame::CHUNKED, 0},
    {"gzip, chunked with length", "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n",
     Frame::NOT_IMPLEMENTED, Frame::CHUNKED_CLOSE, 0},
    {"gzip then chunked on two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
     Frame::NOT_IMPLEMENTED, Frame::CHUNKED, 0},
    {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", Frame::NOT_IMPLEMENTED, Frame::TO_CLOSE, 0},
    // Chunked applied more than once, on one line or several, frames nothing a receiver can trust.
    {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", Frame::NOT_IMPLEMENTED,
     Frame::BAD, 0},
    {"chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n", Frame::NOT_IMPLEMENTED, Frame::BAD, 0},
    {"CHUNKED ,chunked", "Transfer-Encoding: CHUNKED ,chunked\r\n", Frame::NOT_IMPLEMENTED, Frame::BAD, 0},
    {"chunked, gzip, chunked", "Transfer-Encoding: chunked, gzip, chunked\r\n", Frame::NOT_IMPLEMENTED,
     Frame::BAD, 0},
    {"chunked then gzip, chunked", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip, chunked\r\n",
     Frame::NOT_IMPLEMENTED, Frame::BAD, 0},
    {"chunked twice, then gzip", "Transfer-Encoding: chunked, chunked, gzip\r\n", Frame::NOT_IMPLEMENTED,
     Frame::BAD, 0},
    {"chunked twice with length", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
     Frame::NOT_IMPLEMENTED, Frame::BAD, 0},
    {"chunked-ext is another coding", "Transfer-Encoding: chunked-ext, chunked\r\n", Frame::NOT_IMPLEMENTED,
     Frame::CHUNKED, 0},
    {"only commas", "Transfer-Encoding: ,\r\n", Frame::NOT_IMPLEMENTED, Frame::BAD, 0},
    {"identity", "Transfer-Encoding: identity\r\n", Frame::NOT_IMPLEMENTED, Frame::TO_CLOSE, 0},
    {"empty coding", "Transfer-Encoding:\r\n", Frame::BAD, Frame::BAD, 0},
    {"blank before colon", "Transfer-Encoding : chunked\r\n", Frame::BAD, Frame::BAD, 0},
    {"blank before length colon", "Content-Length : 5\r\n", Frame::BAD, Frame::BAD, 0},
    {"folded line", "X-A: 1\r\n Transfer-Encoding: chunked\r\n", Frame::BAD, Frame::BAD, 0},
    {"tab-folded line", "X-A: 1\r\n\tx\r\n", Frame::BAD, Frame::BAD, 0},
    {"bare CR inside a line", "X-A: 1\rTransfer-Encoding: chunked\r\n", Frame::BAD, Frame::BAD, 0},
    {"control name", "X\x01: 1\r\n", Frame::BAD, Frame::BAD, 0},
};

void framing_check(const FramingCase &c, const HEADER *h, Frame want, int status) {
    switch (want) {
    case Frame::BAD:
        EXPECT_FALSE(h);
        if (status) {
            EXPECT_EQ(status, 400);
        }
        return;
    case Frame::NOT_IMPLEMENTED:
        EXPECT_FALSE(h);
        EXPECT_EQ(status, 501);
        return;
    default: break;
    }
    ASSERT_TRUE(h);
    const bool has_length = h->flags & HEADER_HAS_LENGTH, close_after = h->flags & HEADER_CLOSE_AFTER;
    EXPECT_EQ(has_length, want == Frame::LENGTH);
    if (has_length) {
        EXPECT_EQ(h->content_length, c.length);
    }
    EXPECT_EQ(h->chunked, want == Frame::CHUNKED || want == Frame::CHUNKED_CLOSE);
    EXPECT_EQ(close_after, want == Frame::CHUNKED_CLOSE || want == Frame::TO_CLOSE);
}

TEST(HeaderFraming, Table) {
    for (const auto &c : FRAMING) {
        SCOPED_TRACE(c.what);
        int status = 0;
        auto req = http_header_parse_request(with_headers("POST / HTTP/1.1", c.lines), &status);
        {
            SCOPED_TRACE("request");
            framing_check(c, req.get(), c.request, status);
        }
        auto resp = http_header_parse_response(with_headers("HTTP/1.1 200 OK", c.lines));
        {
            SCOPED_TRACE("response");
            framing_check(c, resp.get(), c.response, 0);
        }
    }
}

// HTTP/1.0 has no transfer codings: a message that uses one anyway is read as chunked but its
// framing cannot be trusted to end where the sender meant, so its connection is not reused.
TEST(HeaderFraming, ChunkedOnHttp10ClosesAfter) {
    auto req = http_header_parse_request(with_headers("POST / HTTP/1.0", "Transfer-Encoding: chunked\r\n"));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->chunked, 1);
    EXPECT_TRUE(req->flags & HEADER_CLOSE_AFTER);
    auto resp = http_header_parse_response(with_headers("HTTP/1.0 200 OK", "Transfer-Encoding: chunked\r\n"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->chunked, 1);
    EXPECT_TRUE(resp->flags & HEADER_CLOSE_AFTER);
}

// The coding lines of a response never go on as they came: the line the client gets is written
// from the codings the body still carries and the framing the proxy gives it.
TEST(HeaderFraming, ResponseCodingsAreKeptApartFromTheFraming) {
    const struct {
        std::string_view lines;
        std::string_view coding;
    } cases[] = {
        {"Transfer-Encoding: gzip, chunked\r\n", "gzip"},
        {"Transfer-Encoding: GZIP ,, chunked\r\n", "GZIP"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: br, chunked\r\n", "gzip, br"},
        {"Transfer-Encoding: chunked, gzip\r\n", "chunked, gzip"},
        {"Transfer-Encoding: chunked\r\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        auto h = http_header_parse_response(with_headers("HTTP/1.1 200 OK", c.lines));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->transfer_coding, c.coding);
        for (const auto &line : h->headers) EXPECT_EQ(line.pass, 0);
    }
}

struct ResponseCase {
    std::string_view line;
    int status;  // 0: refused
    int version;
};

const ResponseCase RESPONSES[] = {
    {"HTTP/1.1 200 OK", 200, 2},
    {"http/1.1 404 Not Found", 404, 2},
    {"HTTP/1.0 302 Found", 302, 1},
    {"HTTP/1.1 204", 204, 2},
    {"HTTP/1.1  301  Moved", 301, 2},
    {"ICY/1.0 200 OK", 200, 1},
    {"HTTP/1.1 000 Zero", 0, 0},
    {"HTTP/1.1 050 Low", 0, 0},
    {"HTTP/1.1 999 High", 999, 2},
    {"HTTP/1.1 20 Short", 0, 0},
    {"HTTP/1.1 2000 Long", 0, 0},
    {"HTTP/1.1 20x OK", 0, 0},
    {"HTTP/1.1200 OK", 0, 0},
    {"HTTP/1.10 200 OK", 0, 0},
    {"HTTP/x.1 200 OK", 0, 0},
    {"HTTP/1.1 200 O\x01K", 0, 0},
    {"HTTP/1.1 200 Tab\tok", 200, 2},
};

TEST(HeaderParseResponse, StatusLines) {
    for (const auto &c : RESPONSES) {
        SCOPED_TRACE(c.line);
        const std::string block = with_headers(c.line, "Server: x\r\n");
        auto h = http_header_parse_response(block);
        if (c.status == 0) {
            EXPECT_FALSE(h);
            continue;
        }
        ASSERT_TRUE(h);
        EXPECT_EQ(h->type, HEADER_RESPONSE);
        EXPECT_EQ(h->status, c.status);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->raw, block);
        ASSERT_EQ(h->headers.size(), 1u);
        EXPECT_EQ(h->flags & HEADER_CLOSE_AFTER, 0);
    }
}

TEST(HeaderParseResponse, Http09) {
    for (const std::string_view block : {"<html>hello\r\n\r\n", "ICY 200 OK\r\n\r\n", "HTTPX1.1 200 OK\n\n",
                                         "/1.1 200 OK\r\n\r\n", "ABCDEFGHIJK/1.1 200 OK\r\n\r\n"}) {
        SCOPED_TRACE(block);
        auto h = http_header_parse_response(block);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->version, 0);
        EXPECT_EQ(h->status, 200);
        EXPECT_EQ(h->raw, "HTTP/1.1 200 OK\r\n\r\n");
        EXPECT_TRUE(h->headers.empty());
        EXPECT_TRUE(h->flags & HEADER_CLOSE_AFTER);
    }
}

TEST(HeaderParseResponse, StatusLineLimitAndShape) {
    EXPECT_FALSE(http_header_parse_response("HTTP/1.1 200 OK"));  // no line feed
    std::string line = "HTTP/1.1 200 ";
    line.append(HEADER_STATUS_LINE_MAX - 1 - line.size(), 'x');  // 254 characters before the LF
    EXPECT_TRUE(http_header_parse_response(line + "\n\n"));
    EXPECT_FALSE(http_header_parse_response(line + "x\n\n"));
    EXPECT_FALSE(http_header_parse_response("HTTP/1.1 200 OK\r\nServer: x\r\n"));  // cut before the blank line
}

TEST(HeaderParse, BlockLimit) {
    std::string lines;
    while (lines.size() < 70 * 1024) lines += "X-Filler: " + std::string(100, 'f') + "\r\n";
    EXPECT_FALSE(http_header_parse_request(with_headers("GET / HTTP/1.1", lines)));
    EXPECT_FALSE(http_header_parse_response(with_headers("HTTP/1.1 200 OK", lines)));
}

// A CR, LF or NUL put anywhere into a valid message gives a clean refusal or a record whose
// values hold none of them.
TEST(HeaderParse, LineBreakMutations) {
    const std::string request = with_headers("GET http://u:p@example.com:8080/path HTTP/1.1",
                                             "Host: example.com\r\nUser-Agent: ua\r\nX-A: b\r\n");
    const std::string response = with_headers("HTTP/1.1 200 OK", "Content-Length: 5\r\nX-A: b\r\n");
    auto clean = [](const HEADER &h) {
        for (const auto *s : {&h.user, &h.password, &h.method, &h.protocol, &h.host, &h.path, &h.url, &h.user_agent,
                              &h.host_header})
            if (s->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
        for (const auto &l : h.headers)
            if ((l.name + l.value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
        return true;
    };
    for (const char byte : {'\r', '\n', '\0'}) {
        for (size_t i = 0; i <= request.size(); i++) {
            std::string m = request;
            m.insert(i, 1, byte);
            if (auto h = http_header_parse_request(m)) {
                EXPECT_TRUE(clean(*h)) << i;
            }
        }
        for (size_t i = 0; i <= response.size(); i++) {
            std::string m = response;
            m.insert(i, 1, byte);
            if (auto h = http_header_parse_response(m)) {
                EXPECT_TRUE(clean(*h)) << i;
            }
        }
    }
}

// The stored block ends with its blank line, however the lines end, and never takes what follows.
TEST(HeaderParse, RawIsTheBlockThroughItsBlankLine) {
    const std::string_view firsts[] = {"GET / HTTP/1.1", "HTTP/1.1 200 OK"};
    const std::string_view blocks[] = {
        "\r\n\r\n", "\n\n", "\nX-A: 1\n\r\n", "\r\nX-A: 1\r\n\n", "\r\nX-A: 1\r\nX-B: 2\r\n\r\nbody\r\n\r\n",
        "\nno colon\n\nX-Later: 1\r\n\r\n", "\r\nX-A:\r\n\r\n\r\n"};
    for (const auto first : firsts) {
        for (const auto rest : blocks) {
            const std::string block = std::string(first) + std::string(rest);
            SCOPED_TRACE(block);
            auto h = header_type(block) == HEADER_RESPONSE ? http_header_parse_response(block)
                                                           : http_header_parse_request(block);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->raw, block.substr(0, header_length(block, block.size())));
            EXPECT_EQ(h->raw.find("body"), std::string::npos);
            EXPECT_EQ(h->raw.find("X-Later"), std::string::npos);
        }
    }
}

// Control bytes are found wherever they stand in a status line, eight-byte words and the bytes
// after the last whole word alike; a tab, a blank and bytes above 0x7f are allowed in the reason.
TEST(HeaderParseResponse, ControlBytesAnywhereInTheReason) {
    const std::string reason = "Reason phrase of some length";
    for (size_t len = 0; len <= reason.size(); len++) {
        for (size_t i = 0; i <= len; i++) {
            for (const char byte : {'\x01', '\x0b', '\x1f', '\x7f', '\t', ' ', '\x80', '\xff'}) {
                std::string line = "HTTP/1.1 200 " + reason.substr(0, len);
                line.insert(13 + i, 1, byte);
                SCOPED_TRACE(testing::Message() << line.size() << " " << i << " " << int((unsigned char)byte));
                const bool control = (unsigned char)byte < 0x20 && byte != '\t';
                EXPECT_EQ(http_header_parse_response(with_headers(line)) == nullptr, control || byte == '\x7f');
            }
        }
    }
}

TEST(HeaderLength, Table) {
    struct Case {
        std::string_view text;
        uint64_t limit;
        uint64_t want;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\nbody", UINT64_MAX, 18},
        {"GET / HTTP/1.1\n\nbody", UINT64_MAX, 16},
        {"A\n\r\r\nB", UINT64_MAX, 5},
        {"A\r\nB\r\n", UINT64_MAX, 6},
        {std::string_view("AB\0CD\n\n", 7), UINT64_MAX, 2},
        {"A\n\n", 2, 2},
        {"A\n\n", 0, 0},
        {"", UINT64_MAX, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(header_length(c.text, c.limit), c.want);
    }
}

TEST(HeaderType, Prefix) {
    EXPECT_EQ(header_type("HTTP/1.1 200 OK"), HEADER_RESPONSE);
    EXPECT_EQ(header_type("http/"), HEADER_RESPONSE);
    EXPECT_EQ(header_type("HTTP"), HEADER_ORIGIN_FORM);
    EXPECT_EQ(header_type("GET / HTTP/1.1"), HEADER_ORIGIN_FORM);
}

TEST(HeaderRecord, DupIsDeep) {
    auto h = http_header_parse_request(with_headers("GET http://a.example/ HTTP/1.1", "X-A: 1\r\n"));
    ASSERT_TRUE(h);
    h->filtered.push_back({1, "X-B", "2"});
    h->flags |= HEADER_FILTERED;
    auto d = http_header_dup(*h);
    h->headers[0].value = "changed";
    h->host = "changed";
    EXPECT_EQ(d->headers[0].value, "1");
    EXPECT_EQ(d->host, "a.example");
    EXPECT_EQ(d->filtered.size(), 1u);
    EXPECT_EQ(d->flags, h->flags);
    EXPECT_EQ(d->port, 80);
    http_header_free(d.release());
    http_header_free(nullptr);
}

TEST(HeaderRecord, NewIsEmpty) {
    auto h = header_new();
    EXPECT_EQ(h->status, -1);
    EXPECT_EQ(h->keepalive, -1);
    EXPECT_EQ(h->proxy_keepalive, -1);
    EXPECT_EQ(h->chunked, 0);
    EXPECT_EQ(h->flags, 0);
    EXPECT_TRUE(h->headers.empty());
}

// A record handed back is given out again: nothing of the message it held may show in the next
// one, and a spare keeps no large buffer.
TEST(HeaderRecord, RecycledIsLikeNew) {
    const HEADER fresh;
    const std::string big(HEADER_KEPT_BYTES + 1, 'b');
    struct Case {
        const char *what;
        std::function<void(HEADER &)> fill;
    };
    const Case cases[] = {
        {"a parsed request",
         [](HEADER &h) {
             auto p = http_header_parse_request(with_headers("POST http://u:p@a.example:81/x HTTP/1.1",
                                                             "Content-Length: 3\r\nConnection: close\r\nX-A: 1\r\n"));
             ASSERT_TRUE(p);
             h = *p;
         }},
        {"every member set",
         [&big](HEADER &h) {
             for (std::string *s :
                  {&h.raw, &h.url, &h.user, &h.password, &h.method, &h.protocol, &h.host, &h.path, &h.referer,
                   &h.user_agent, &h.location, &h.content_type, &h.content_encoding, &h.accept_encoding,
                   &h.www_authenticate, &h.authorization, &h.range, &h.proxy_authenticate, &h.proxy_authorization,
                   &h.host_header, &h.mime, &h.cache_control, &h.expires, &h.if_modified_since, &h.last_modified,
                   &h.warning, &h.age, &h.x_cache, &h.x_forwarded_for, &h.via, &h.encapsulated, &h.transfer_coding})
                 *s = big;
             h.type = HEADER_RESPONSE;
             h.version = 2;
             h.port = 8080;
             h.status = 200;
             h.content_length = 5;
             h.chunked = 1;
             h.keepalive = 1;
             h.proxy_keepalive = 0;
             h.headers.assign(HEADER_KEPT_LINES + 1, HTTP_HEADER{0, big, big});
             h.filtered.assign(2, HTTP_HEADER{1, "X", "y"});
             h.flags = HEADER_FILTERED | HEADER_HAS_LENGTH | HEADER_CLOSE_AFTER;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Take every spare this thread holds, so the records given out below are the recycled ones.
        std::vector<std::unique_ptr<HEADER>> taken;
        for (size_t i = 0; i < HEADER_SPARES; i++) taken.push_back(header_new());
        auto h = header_new();
        c.fill(*h);
        ASSERT_FALSE(*h == fresh);
        const HEADER *address = h.get();
        header_recycle(std::move(h));
        EXPECT_FALSE(h);
        auto again = header_new();
        EXPECT_EQ(again.get(), address);
        EXPECT_TRUE(*again == fresh);
        EXPECT_LE(again->raw.capacity(), HEADER_KEPT_BYTES);
        EXPECT_LE(again->headers.capacity(), HEADER_KEPT_LINES);
        header_recycle(std::move(again));
        for (auto &t : taken) header_recycle(std::move(t));
    }
    header_recycle(nullptr);
}

struct ConnFree {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnFree>;

TEST(HeaderVariables, LowerCaseNamesLaterWins) {
    ConnPtr conn(connection_new());
    header_variables(conn.get(), "CLIENT", {{1, "User-Agent", "a"}, {0, "ACCEPT", "b"}, {1, "user-agent", "c"}});
    EXPECT_EQ(conn->variables["CLIENT[user-agent]"], "c");
    EXPECT_EQ(conn->variables["CLIENT[accept]"], "b");
    EXPECT_EQ(conn->variables.size(), 2u);
}

// Names of any length and bytes are lowered letter by letter: the bytes next to the letters and
// those above 0x7f stay as they are.
TEST(HeaderVariables, NamesOfEveryLengthAreLowered) {
    const std::string name = "@AZ[`az{-Content-LENGTH-\xc3\x84x-\x80Q";
    for (size_t len = 1; len <= name.size(); len++) {
        const std::string part = name.substr(0, len);
        std::string want = "SERVER[";
        for (const char c : part) want += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        want += "]";
        SCOPED_TRACE(want);
        ConnPtr conn(connection_new());
        header_variables(conn.get(), "SERVER", {{1, part, "v"}});
        ASSERT_EQ(conn->variables.size(), 1u);
        EXPECT_EQ(conn->variables.begin()->first, want);
    }
}

// A connection sets the lines' variables request after request, emptied between; what one
// request set must never come back under another name or from another side in the next.
TEST(HeaderVariables, EachRequestGetsItsOwnLines) {
    using Lines = std::vector<HTTP_HEADER>;
    struct Request {
        std::string prefix;
        Lines lines;
        std::vector<std::pair<std::string, std::string>> want;  // every variable with a value
    };
    struct Case {
        const char *what;
        std::vector<Request> requests;
        bool reset_between = true;
    };
    const std::string long_name(40, 'N');
    const std::string long_lower(40, 'n');
    // Twice as many lines as there are slots, their names shifted by `shift`.
    const auto many = [](size_t shift) {
        Request r{"SERVER", {}, {}};
        for (size_t i = 0; i < 2 * TEMPLATE_SLOTS_MAX; i++) {
            const std::string value = std::to_string(shift) + "-" + std::to_string(i);
            r.lines.push_back({1, "L" + std::to_string(i + shift), value});
            r.want.emplace_back("SERVER[l" + std::to_string(i + shift) + "]", value);
        }
        return r;
    };
    const Case cases[] = {
        {"same lines again",
         {{"SERVER", {{1, "Date", "1"}, {1, "Server", "x"}}, {{"SERVER[date]", "1"}, {"SERVER[server]", "x"}}},
          {"SERVER", {{1, "Date", "2"}, {1, "Server", "y"}}, {{"SERVER[date]", "2"}, {"SERVER[server]", "y"}}}}},
        {"lines in another order",
         {{"SERVER", {{1, "Date", "1"}, {1, "Server", "x"}}, {{"SERVER[date]", "1"}, {"SERVER[server]", "x"}}},
          {"SERVER", {{1, "Server", "y"}, {1, "Date", "2"}}, {{"SERVER[date]", "2"}, {"SERVER[server]", "y"}}}}},
        {"another name in a line's place",
         {{"SERVER", {{1, "Date", "1"}}, {{"SERVER[date]", "1"}}},
          {"SERVER", {{1, "Etag", "2"}}, {{"SERVER[etag]", "2"}}}}},
        {"the same name in another case",
         {{"SERVER", {{1, "DATE", "1"}}, {{"SERVER[date]", "1"}}}, {"SERVER", {{1, "date", "2"}}, {{"SERVER[date]", "2"}}}}},
        {"client and server lines of one name",
         {{"CLIENT", {{1, "Via", "c"}}, {{"CLIENT[via]", "c"}}},
          {"SERVER", {{1, "Via", "s"}}, {{"CLIENT[via]", "c"}, {"SERVER[via]", "s"}}}},
         false},
        {"a prefix of its own",
         {{"SERVER", {{1, "Via", "s"}}, {{"SERVER[via]", "s"}}},
          {"OTHER", {{1, "Via", "o"}}, {{"OTHER[via]", "o"}, {"SERVER[via]", "s"}}}},
         false},
        {"a repeated line, later wins",
         {{"SERVER", {{1, "Set-Cookie", "a"}, {1, "Set-Cookie", "b"}}, {{"SERVER[set-cookie]", "b"}}},
          {"SERVER", {{1, "Set-Cookie", "c"}, {1, "X", "d"}}, {{"SERVER[set-cookie]", "c"}, {"SERVER[x]", "d"}}}}},
        {"more lines than slots, then shifted by one", {many(0), many(1)}},
        {"a long name", {{"SERVER", {{1, long_name, "1"}}, {{"SERVER[" + long_lower + "]", "1"}}},
                         {"SERVER", {{1, long_name, "2"}}, {{"SERVER[" + long_lower + "]", "2"}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConnPtr conn(connection_new());
        const std::vector<Request> &requests = c.requests;
        for (size_t r = 0; r < requests.size(); r++) {
            SCOPED_TRACE(r);
            if (r > 0 && c.reset_between) variables_reset(conn->variables);
            header_variables(conn.get(), requests[r].prefix, requests[r].lines);
            std::vector<std::pair<std::string, std::string>> got;
            for (const auto &[name, value] : conn->variables)
                if (!value.empty()) got.emplace_back(name, value);
            std::sort(got.begin(), got.end());
            auto want = requests[r].want;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
        }
    }
}

TEST(HeaderProxyEntries, ViaAndXCache) {
    ConnPtr conn(connection_new());
    conn->local_ip = "127.0.0.2";
    conn->local_port = 8080;
    conn->request = http_header_parse_request("GET http://a/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(conn->request);
    via_header_update(conn.get());
    EXPECT_EQ(conn->request->via, std::string("127.0.0.2:8080 (Fernwatch ") + VERSION + ")");
    conn->request->via = "1.1 other";
    via_header_update(conn.get());
    EXPECT_EQ(conn->request->via, std::string("1.1 other, 127.0.0.2:8080 (Fernwatch ") + VERSION + ")");

    conn->response = header_new();
    const HEADER *response = conn->response.get();
    xcache_header_update(conn.get(), 1);
    EXPECT_EQ(response->x_cache, std::string("MISS from Fernwatch ") + VERSION);
    xcache_header_update(conn.get(), 0);
    EXPECT_EQ(response->x_cache,
              std::string("MISS from Fernwatch ") + VERSION + ", HIT from Fernwatch " + VERSION);
    conn->response.reset();
}

TEST(HeaderConditional, FormatsInGmt) {
    auto h = header_new();
    h->if_modified_since = "from the client";
    conditional_header(*h, 784111777);
    EXPECT_EQ(h->if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace

namespace {

std::string serialise(const HEADER &h, int mode, std::string_view parent_auth = "", bool keepalive_client = false) {
    Filebuf fb;
    header_send_filebuf(fb, h, parent_auth, keepalive_client, mode);
    return std::string(fb.view_get());
}

struct SendCase {
    std::string_view what;
    std::string_view block;
    int mode;
    std::string_view parent_auth;
    bool keepalive_client;
    std::string_view want;
};

const SendCase SENDS[] = {
    {"origin: regenerated fields in their place, hop-by-hop lines gone",
     "GET http://Example.com/p?q HTTP/1.0\r\nuser-agent: UA\r\nX-Custom: v\r\nConnection: close\r\nTE: trailers\r\n"
     "Cache-Control: no-cache\r\nHost: other.example\r\nProxy-Authorization: Basic Y2xpZW50\r\n\r\n",
     0, "", false,
     "GET /p?q HTTP/1.1\r\nX-Custom: v\r\nUser-Agent: UA\r\nHost: example.com\r\nConnection: keep-alive\r\n\r\n"},
    {"parent: absolute URL, parent credentials win, cache control kept",
     "GET http://Example.com/p?q HTTP/1.0\r\nuser-agent: UA\r\nX-Custom: v\r\nCache-Control: no-cache\r\n"
     "Proxy-Authorization: Basic Y2xpZW50\r\n\r\n",
     1, "Basic cGFyZW50", false,
     "GET http://example.com:80/p?q HTTP/1.1\r\nX-Custom: v\r\nProxy-Connection: keep-alive\r\n"
     "Proxy-Authorization: Basic cGFyZW50\r\nCache-Control: no-cache\r\nUser-Agent: UA\r\nHost: example.com\r\n"
     "Connection: keep-alive\r\n\r\n"},
    {"parent: the client's proxy credentials when there are no own ones",
     "GET http://example.com/ HTTP/1.1\r\nProxy-Authorization: Basic Y2xpZW50\r\n\r\n", 1, "", false,
     "GET http://example.com:80/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic Y2xpZW50\r\n"
     "Host: example.com\r\nConnection: keep-alive\r\n\r\n"},
    {"origin: a port other than the default goes into Host",
     "GET http://example.com:8080/ HTTP/1.1\r\nHost: example.com\r\n\r\n", 0, "", false,
     "GET / HTTP/1.1\r\nHost: example.com:8080\r\nConnection: keep-alive\r\n\r\n"},
    {"origin: port 80 given explicitly is the default",
     "GET http://example.com:80/ HTTP/1.1\r\n\r\n", 0, "", false,
     "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: keep-alive\r\n\r\n"},
    {"parent: URL credentials encoded again",
     "GET http://us%20er:p%40ss@example.com/p HTTP/1.1\r\n\r\n", 1, "", false,
     "GET http://us+er:p%40ss@example.com:80/p HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: example.com\r\n"
     "Connection: keep-alive\r\n\r\n"},
    {"parent: a slash decoded from the credentials is encoded again, or the parent would take the user for the host",
     "GET http://a%2Fb:c%2fd@example.com/p HTTP/1.1\r\n\r\n", 1, "", false,
     "GET http://a%2Fb:c%2Fd@example.com:80/p HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: example.com\r\n"
     "Connection: keep-alive\r\n\r\n"},
    {"parent: CONNECT with the default port in the line and in Host",
     "CONNECT secure.example.com HTTP/1.1\r\n\r\n", 1, "", false,
     "CONNECT secure.example.com:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: secure.example.com:443\r\n"
     "Connection: keep-alive\r\n\r\n"},
    {"origin: forwarding lines and request fields in their order",
     "POST http://example.com/f HTTP/1.1\r\nVia: 1.0 first\r\nX-Forwarded-For: 10.1.1.1\r\nRange: bytes=0-1\r\n"
     "Referer: http://r/\r\nAuthorization: Basic dTpw\r\nIf-Modified-Since: d\r\nAccept-Encoding: gzip\r\n"
     "Content-Type: text/plain\r\nContent-Length: 4\r\nEncapsulated: e\r\n\r\n",
     0, "", false,
     "POST /f HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nAuthorization: Basic dTpw\r\n"
     "If-Modified-Since: d\r\nReferer: http://r/\r\nRange: bytes=0-1\r\nAccept-Encoding: gzip\r\nHost: example.com\r\n"
     "Connection: keep-alive\r\nX-Forwarded-For: 10.1.1.1\r\nVia: 1.0 first\r\nEncapsulated: e\r\n\r\n"},
    {"origin: a request with length and chunked goes out chunked only",
     "POST http://example.com/ HTTP/1.1\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n", 0, "", false,
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: example.com\r\nConnection: keep-alive\r\n\r\n"},
    {"client: no Via, TE or Upgrade from the server; both connection lines",
     "HTTP/1.0 200 Fine\r\nVia: 1.1 upstream\r\nTE: x\r\nUpgrade: h2\r\nServer: s\r\nContent-Length: 5\r\n"
     "Connection: keep-alive\r\nX-Cache: a\r\nX-Cache: b\r\nUser-Agent: u\r\nExpires: 0\r\nLocation: /l\r\n\r\n",
     2, "", false,
     "HTTP/1.1 200 OK\r\nServer: s\r\nX-Cache: b\r\nContent-Length: 5\r\nExpires: 0\r\nLocation: /l\r\n"
     "Connection: close\r\nProxy-Connection: close\r\nX-Cache: a\r\n\r\n"},
    {"client: keep-alive",
     "HTTP/1.1 404 Nope\r\nCache-Control: private\r\nContent-Encoding: gzip\r\nWWW-Authenticate: Basic\r\n\r\n", 2,
     "", true,
     "HTTP/1.1 404 Not Found\r\nCache-Control: private\r\nWWW-Authenticate: Basic\r\nContent-Encoding: gzip\r\n"
     "Connection: keep-alive\r\nProxy-Connection: keep-alive\r\n\r\n"},
    {"client: a chunked response under another coding says both and loses its length",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 9\r\n\r\n", 2, "", true,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\n"
     "\r\n"},
    {"client: a response read until close names only its codings",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 2, "", false,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nConnection: close\r\nProxy-Connection: close\r\n"
     "\r\n"},
};

// Repeated lines of a list field form one list: the member the proxy reads holds every element in
// order, and the other side gets them all, joined in one line. A challenge is kept whole on its own
// line. A field of one value keeps its last line.
TEST(HeaderListParse, RepeatedLinesOfAListAllCount) {
    const struct {
        std::string_view lines;
        std::string HEADER::*member;
        std::string_view value;  // of the member
        std::string_view sent;   // the field's lines in the response written for a client
    } cases[] = {
        {"Cache-Control: private\r\nCache-Control: max-age=600\r\n", &HEADER::cache_control, "private, max-age=600",
         "Cache-Control: private, max-age=600\r\n"},
        {"Cache-Control: no-cache\r\ncache-control: max-age=600, must-revalidate\r\nCache-Control: no-store\r\n",
         &HEADER::cache_control, "no-cache, max-age=600, must-revalidate, no-store",
         "Cache-Control: no-cache, max-age=600, must-revalidate, no-store\r\n"},
        {"Cache-Control: max-age=600\r\nCache-Control: \r\n", &HEADER::cache_control, "max-age=600",
         "Cache-Control: max-age=600\r\n"},
        {"Content-Encoding: gzip\r\nContent-Encoding: br\r\n", &HEADER::content_encoding, "gzip, br",
         "Content-Encoding: gzip, br\r\n"},
        {"Via: 1.1 a\r\nVia: 1.0 b\r\n", &HEADER::via, "1.1 a, 1.0 b", ""},
        {"WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"a, b\"\r\n", &HEADER::www_authenticate,
         "Basic realm=\"a, b\"", "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"a, b\"\r\n"},
        {"Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Digest a=1, b=2\r\nProxy-Authenticate: Basic\r\n",
         &HEADER::proxy_authenticate, "Basic",
         "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Digest a=1, b=2\r\nProxy-Authenticate: Basic\r\n"},
        {"Expires: 0\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\n", &HEADER::expires,
         "Thu, 01 Dec 1994 16:00:00 GMT", "Expires: Thu, 01 Dec 1994 16:00:00 GMT\r\n"},
        {"Location: /a\r\nLocation: /b\r\n", &HEADER::location, "/b", "Location: /b\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        auto h = http_header_parse_response(with_headers("HTTP/1.1 200 OK", c.lines));
        ASSERT_TRUE(h);
        EXPECT_EQ((*h).*(c.member), c.value);
        const std::string out = serialise(*h, 2);
        const std::string name(c.lines.substr(0, c.lines.find(':')));
        std::string sent;
        for (size_t pos = 0; (pos = out.find("\r\n", pos)) != out.npos;) {
            pos += 2;
            const size_t end = out.find("\r\n", pos);
            if (end != out.npos && string_prefix_nocase(std::string_view(out).substr(pos, end - pos), name + ":"))
                sent += out.substr(pos, end + 2 - pos);
        }
        EXPECT_EQ(sent, c.sent) << out;
    }

    // A request's lists reach the next hop whole too.
    auto req = http_header_parse_request(with_headers("GET http://example.com/ HTTP/1.1",
                                                      "Cache-Control: no-cache\r\nCache-Control: max-stale=60\r\n"
                                                      "Accept-Encoding: gzip\r\nAccept-Encoding: br\r\n"
                                                      "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\n"));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->cache_control, "no-cache, max-stale=60");
    EXPECT_EQ(serialise(*req, 1), "GET http://example.com:80/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
                                  "Cache-Control: no-cache, max-stale=60\r\nAccept-Encoding: gzip, br\r\n"
                                  "Host: example.com\r\nConnection: keep-alive\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n"
                                  "\r\n");
}

// A list whose lines would no longer fit one line once joined is refused, not cut.
TEST(HeaderListParse, AJoinedListOverTheLineLimitIsRefused) {
    const std::string head = "Cache-Control: ";
    const std::string first(HEADER_LINE_MAX - head.size() - 2 - 1, 'a');  // room for ", b" exactly
    auto fits = http_header_parse_response(with_headers("HTTP/1.1 200 OK", head + first + "\r\n" + head + "b\r\n"));
    ASSERT_TRUE(fits);
    EXPECT_EQ(head.size() + fits->cache_control.size(), HEADER_LINE_MAX);
    EXPECT_FALSE(http_header_parse_response(with_headers("HTTP/1.1 200 OK", head + first + "\r\n" + head + "bc\r\n")));
    EXPECT_FALSE(http_header_parse_request(
        with_headers("GET / HTTP/1.1", "Via: " + std::string(3000, 'v') + "\r\nVia: " + std::string(1500, 'w') + "\r\n")));
}

TEST(HeaderSend, Table) {
    for (const auto &c : SENDS) {
        SCOPED_TRACE(c.what);
        auto h = header_type(c.block) == HEADER_RESPONSE ? http_header_parse_response(c.block)
                                                         : http_header_parse_request(c.block);
        ASSERT_TRUE(h);
        EXPECT_EQ(serialise(*h, c.mode, c.parent_auth, c.keepalive_client), c.want);
    }
}

// The framing line follows what the proxy does with the body: its own chunking, the close (an
// HTTP/1.0 client), or a length once the body was read whole; a filter's coding line never goes on.
TEST(HeaderSend, FramingLineDescribesTheBytesSent) {
    auto h = http_header_parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nX-A: 1\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(serialise(*h, 2), "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n"
                                "Proxy-Connection: close\r\n\r\n");
    h->chunked = 0;  // relayed to the close
    EXPECT_EQ(serialise(*h, 2), "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n"
                                "Proxy-Connection: close\r\n\r\n");
    h->transfer_coding.clear();
    h->flags |= HEADER_HAS_LENGTH | HEADER_FILTERED;
    h->content_length = 50;
    h->filtered = {{1, "X-A", "1"}, {1, "Transfer-Encoding", "chunked"}};
    EXPECT_EQ(serialise(*h, 2), "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 50\r\nConnection: close\r\n"
                                "Proxy-Connection: close\r\n\r\n");
}

TEST(HeaderSend, FilteredListAndMembers) {
    auto h = http_header_parse_request("GET http://example.com/ HTTP/1.1\r\nUser-Agent: UA\r\nX-A: 1\r\nX-B: 2\r\n\r\n");
    ASSERT_TRUE(h);
    h->flags |= HEADER_FILTERED;
    h->filtered.push_back({1, "X-B", "2"});
    h->filtered.push_back({1, "X-Added", "3"});
    EXPECT_EQ(serialise(*h, 0), "GET / HTTP/1.1\r\nX-B: 2\r\nX-Added: 3\r\nUser-Agent: UA\r\nHost: example.com\r\n"
                                "Connection: keep-alive\r\n\r\n");
}

TEST(HeaderSend, ValuesWithLineBreaksAreLeftOut) {
    auto h = header_new();
    h->type = HEADER_RESPONSE;
    h->status = 302;
    h->location = "http://a/\r\nSet-Cookie: evil=1";
    h->headers.push_back({1, "X-Injected", std::string("a\0b", 3)});
    h->headers.push_back({1, "X-Fine", "ok"});
    EXPECT_EQ(serialise(*h, 2), "HTTP/1.1 302 Found\r\nX-Fine: ok\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");
}

// A line break or NUL anywhere in a name or value of any length leaves that line out; the other
// lines go out byte for byte.
TEST(HeaderSend, LineBreaksAtEveryPositionAreFound) {
    const std::string value = "abcdefghijklmnopqrstuvwxyz0123";
    for (size_t len = 1; len <= value.size(); len++) {
        for (size_t i = 0; i < len; i++) {
            for (const char byte : {'\r', '\n', '\0'}) {
                std::string bad = value.substr(0, len);
                bad[i] = byte;
                SCOPED_TRACE(testing::Message() << len << " " << i << " " << int(byte));
                auto h = header_new();
                h->type = HEADER_RESPONSE;
                h->status = 200;
                h->headers.push_back({1, "X-Before", value.substr(0, len)});
                h->headers.push_back({1, "X-Bad", bad});
                h->headers.push_back({1, bad, "v"});
                EXPECT_EQ(serialise(*h, 2), "HTTP/1.1 200 OK\r\nX-Before: " + value.substr(0, len) +
                                                "\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");
            }
        }
    }
}

// A header larger than any buffer the writer gathers it in, with lines both shorter and longer
// than such a buffer, goes out whole and in order.
TEST(HeaderSend, LargeHeadersGoOutWholeAndInOrder) {
    auto h = header_new();
    h->type = HEADER_RESPONSE;
    h->status = 200;
    std::string want = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < 300; i++) {
        const std::string name = "X-" + std::to_string(i);
        const std::string value(i * 37 % 101, char('a' + i % 26));
        h->headers.push_back({1, name, value});
        want += name + ": " + value + "\r\n";
    }
    const std::string long_value(20000, 'L');
    h->headers.push_back({1, "X-Long", long_value});
    want += "X-Long: " + long_value + "\r\n";
    h->location = std::string(9000, 'l');
    want += "Location: " + h->location + "\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\n\r\n";
    EXPECT_EQ(serialise(*h, 2, "", true), want);
}

// What the proxy writes must read back as the same message.
TEST(HeaderSend, RequestsReadBack) {
    for (const auto &c : SENDS) {
        if (c.mode == 2) continue;
        SCOPED_TRACE(c.what);
        auto h = http_header_parse_request(c.block);
        ASSERT_TRUE(h);
        auto again = http_header_parse_request(serialise(*h, c.mode, c.parent_auth));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->method, h->method);
        EXPECT_EQ(again->chunked, h->chunked);
        EXPECT_EQ(again->content_length, h->content_length);
        EXPECT_EQ(again->host_header.empty() ? again->host : again->host_header.substr(0, h->host.size()), h->host);
    }
}

}  // namespace

namespace {

// A client socket of a connection, with the peer's end for the test to write to.
struct SocketPair {
    ConnPtr conn{connection_new()};
    int client_peer = -1;
    int server_peer = -1;

    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn->client = std::make_unique<Socket>(fds[0]);
        client_peer = fds[1];
    }
    void server_add() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn->server = std::make_unique<Socket>(fds[0]);
        server_peer = fds[1];
    }
    ~SocketPair() {
        if (client_peer >= 0) close(client_peer);
        if (server_peer >= 0) close(server_peer);
    }
    static void send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = write(fd, data.data(), data.size());
            ASSERT_GT(n, 0);
            data.remove_prefix(size_t(n));
        }
    }
};

TEST(HeaderGet, ReadsOneBlockAndLeavesTheRest) {
    SocketPair p;
    SocketPair::send_all(p.client_peer, "\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\nbody");
    std::string block;
    ASSERT_EQ(header_get(p.conn.get(), 0, 5, block), 1);
    EXPECT_EQ(block, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    char rest[8] = {};
    EXPECT_EQ(p.conn->client->Read(rest, 4, 5), 4);
    EXPECT_EQ(std::string_view(rest, 4), "body");
}

TEST(HeaderGet, CutBlocksAreNeverReturned) {
    {
        SCOPED_TRACE("peer closes mid-block");
        SocketPair p;
        SocketPair::send_all(p.client_peer, "GET / HTTP/1.1\r\nHost: a\r\n");
        close(p.client_peer);
        p.client_peer = -1;
        std::string block;
        EXPECT_EQ(header_get(p.conn.get(), 0, 5, block), HEADER_NONE);
    }
    {
        SCOPED_TRACE("time-out mid-line");
        SocketPair p;
        SocketPair::send_all(p.client_peer, "GET / HTTP/1.1\r\nHo");
        std::string block;
        EXPECT_EQ(header_get(p.conn.get(), 0, 1, block), HEADER_NONE);
    }
    {
        SCOPED_TRACE("nothing at all");
        SocketPair p;
        std::string block;
        EXPECT_EQ(header_get(p.conn.get(), 1, 1, block), HEADER_NONE);  // no server socket
    }
}

// A client that keeps a line half sent while it trickles in more never gets past the time-out.
TEST(HeaderGet, TricklingClientIsBoundByTheTimeOut) {
    SocketPair p;
    std::thread writer([fd = p.client_peer] {
        SocketPair::send_all(fd, "GET / HTTP/1.1\r\nX");
        for (int i = 0; i < 16; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (write(fd, ": 1\r\nX", 7) != 7) return;
        }
        (void)!write(fd, ": 1\r\n\r\n", 7);
    });
    std::string block;
    EXPECT_EQ(header_get(p.conn.get(), 0, 1, block), HEADER_NONE);
    writer.join();
}

TEST(HeaderGet, RefusesBlocksOverTheLimit) {
    std::string lines;
    while (lines.size() < 70 * 1024) lines += "X-Filler: " + std::string(100, 'f') + "\r\n";
    for (const std::string &data : {"GET / HTTP/1.1\r\n" + lines + "\r\n", "GET /" + std::string(70 * 1024, 'a')}) {
        SocketPair p;
        std::thread writer([&] { SocketPair::send_all(p.client_peer, data); });
        std::string block;
        EXPECT_EQ(header_get(p.conn.get(), 0, 5, block), HEADER_REFUSED);
        p.conn->client.reset();  // lets a writer blocked on a full socket finish
        writer.join();
    }
}

TEST(HeaderGet, AcceptsABlockOfExactlyTheLimit) {
    std::string data = "GET / HTTP/1.1\r\n";
    const std::string tail = "\r\n";
    const std::string filler_head = "X-F: ";
    while (data.size() + 4000 + tail.size() < HEADER_BLOCK_MAX) data += filler_head + std::string(3993, 'f') + "\r\n";
    data += filler_head + std::string(HEADER_BLOCK_MAX - data.size() - tail.size() - filler_head.size() - 2, 'g') +
            "\r\n" + tail;
    ASSERT_EQ(data.size(), HEADER_BLOCK_MAX);
    SocketPair p;
    std::thread writer([&] { SocketPair::send_all(p.client_peer, data); });
    std::string block;
    EXPECT_EQ(header_get(p.conn.get(), 0, 5, block), 1);
    writer.join();
    EXPECT_EQ(block, data);
    EXPECT_TRUE(http_header_parse_request(block));
}

TEST(HeaderGet, ServerThatGoesAwayIsDroppedWhileTheClientIsRead) {
    SocketPair p;
    p.server_add();
    close(p.server_peer);
    p.server_peer = -1;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SocketPair::send_all(p.client_peer, "GET / HTTP/1.1\r\n\r\n");
    });
    std::string block;
    EXPECT_EQ(header_get(p.conn.get(), 0, 5, block), 1);
    writer.join();
    EXPECT_FALSE(p.conn->server);
    EXPECT_EQ(block, "GET / HTTP/1.1\r\n\r\n");
}

TEST(HeaderGet, ClientThatGoesAwayEndsTheWaitForTheServer) {
    SocketPair p;
    p.server_add();
    close(p.client_peer);
    p.client_peer = -1;
    std::string block;
    EXPECT_EQ(header_get(p.conn.get(), 1, 5, block), HEADER_NONE);
    EXPECT_TRUE(p.conn->client);
}

TEST(HeaderSend, WritesToTheClientUnlessGone) {
    SocketPair p;
    auto h = header_new();
    h->type = HEADER_RESPONSE;
    h->status = 200;
    p.conn->keepalive_client = 1;
    header_send(*h, p.conn.get(), 0, 2);
    p.conn->flags |= CONN_CLIENT_GONE;
    header_send(*h, p.conn.get(), 0, 2);
    p.conn->client.reset();
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(p.client_peer, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\n\r\n");
}

}  // namespace

namespace {

struct Rule {
    std::string name, value;
    int direction = HEADER_FILTER_REQUEST;
    std::string profiles = "";
    bool enabled = true;
};

class HeaderFiltering : public ::testing::Test {
protected:
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<HeaderSection>();
        conn.reset(connection_new());
        conn->request = http_header_parse_request(
            "GET http://example.com/ HTTP/1.1\r\nX-One: 1\r\nx-two: 2\r\nAccept-Language: en\r\n"
            "User-Agent: UA\r\nAccept: */*\r\n\r\n");
        conn->response = http_header_parse_response("HTTP/1.1 200 OK\r\nX-Server: s\r\nServer: t\r\n\r\n");
        response = conn->response.get();
    }
    void TearDown() override {
        conn->response.reset();
        conn.reset();
        section.reset();
        sectionxml = previous;
    }

    void load(int order, const std::vector<Rule> &allow, const std::vector<Rule> &deny,
              const std::vector<Rule> &insert, bool enabled = true) {
        std::unique_lock guard(*section);
        section->fields[0].int_value = enabled;
        section->fields[1].int_value = order;
        const std::vector<Rule> *lists[] = {&allow, &deny, &insert};
        for (size_t i = 0; i < 3; i++) {
            Subsection &list = section->subsections.at(i);
            list.items.clear();
            for (const auto &r : *lists[i]) {
                Item item(list);
                item.fields[0].int_value = r.enabled;
                item.fields[2].string_list = StringList(r.profiles, ',');
                item.fields[3].value_text = r.name;
                item.fields[4].value_text = r.value;
                item.fields[5].int_value = r.direction;
                list.items.push_back(std::move(item));
            }
        }
        section->update();
    }

    static std::vector<std::string> names(const std::vector<HTTP_HEADER> &lines) {
        std::vector<std::string> out;
        for (const auto &l : lines) out.push_back(l.name + ": " + l.value);
        return out;
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<HeaderSection> section;
    ConnPtr conn;
    HEADER *response = nullptr;  // owned by conn
};

using Lines = std::vector<std::string>;

TEST_F(HeaderFiltering, DenyByNamePatternPerDirection) {
    load(0, {}, {{"^x-", ""}}, {});
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    section->filter(conn.get(), HEADER_FILTER_RESPONSE);
    EXPECT_TRUE(conn->request->flags & HEADER_FILTERED);
    EXPECT_EQ(names(conn->request->filtered), (Lines{"Accept-Language: en", "User-Agent: UA", "Accept: */*"}));
    EXPECT_EQ(names(response->filtered), (Lines{"X-Server: s", "Server: t"}));
    Filebuf fb;
    header_send_filebuf(fb, *conn->request, conn.get(), 0);
    EXPECT_EQ(fb.view_get(), "GET / HTTP/1.1\r\nAccept-Language: en\r\nAccept: */*\r\nUser-Agent: UA\r\n"
                             "Host: example.com\r\nConnection: keep-alive\r\n\r\n");
}

// A pass keeps the rules it took: a load replaces the set in force and leaves a held one whole.
TEST_F(HeaderFiltering, LoadLeavesAHeldRuleSetWhole) {
    load(0, {}, {{"^x-", ""}}, {{"X-Added", "yes"}});
    const auto held = section->rules_get();
    load(1, {}, {}, {}, false);
    EXPECT_EQ(held->enabled, 1);
    EXPECT_EQ(held->order, 0);
    ASSERT_EQ(held->deny_list.size(), 1u);
    EXPECT_EQ(held->deny_list[0].name_regex, "^x-");
    ASSERT_EQ(held->insert_list.size(), 1u);
    const auto now = section->rules_get();
    EXPECT_EQ(now->enabled, 0);
    EXPECT_EQ(now->order, 1);
    EXPECT_TRUE(now->deny_list.empty() && now->insert_list.empty());
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_FALSE(conn->request->flags & HEADER_FILTERED);
}

TEST_F(HeaderFiltering, ValuePatternAndBothDirections) {
    load(0, {}, {{"", "^[st]$", HEADER_FILTER_REQUEST | HEADER_FILTER_RESPONSE}}, {});
    section->filter(conn.get(), HEADER_FILTER_RESPONSE);
    EXPECT_TRUE(response->filtered.empty());
}

TEST_F(HeaderFiltering, AllowFirstWithoutAllowRulesKeepsOnlyMembersAndInsertions) {
    load(1, {}, {}, {{"X-Added", "yes"}});
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_EQ(names(conn->request->filtered), (Lines{"X-Added: yes"}));
    Filebuf fb;
    header_send_filebuf(fb, *conn->request, conn.get(), 0);
    EXPECT_EQ(fb.view_get(), "GET / HTTP/1.1\r\nX-Added: yes\r\nUser-Agent: UA\r\nHost: example.com\r\n"
                             "Connection: keep-alive\r\n\r\n");
}

TEST_F(HeaderFiltering, AllowOverridesDenyInDenyFirstOrder) {
    load(0, {{"^accept-language$", ""}}, {{"", ""}}, {});
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_EQ(names(conn->request->filtered), (Lines{"Accept-Language: en"}));
}

// An allow rule whose pattern does not compile keeps no line, in either order; a deny rule's holds.
TEST_F(HeaderFiltering, UncompilablePatternFailsClosed) {
    load(0, {{"(", ""}, {"", "*en"}}, {{"", ""}}, {});
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_TRUE(conn->request->filtered.empty());
    load(1, {{"", ""}}, {{"(", ""}}, {});
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_TRUE(conn->request->filtered.empty());
    load(1, {{"*accept", ""}}, {}, {});
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_TRUE(conn->request->filtered.empty());
}

TEST_F(HeaderFiltering, DenyOverridesAllowInAllowFirstOrder) {
    load(1, {{"^x-", ""}}, {{"two", ""}}, {});
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_EQ(names(conn->request->filtered), (Lines{"X-One: 1"}));
}

TEST_F(HeaderFiltering, RulesOutsideTheirProfileOrDisabledDoNotApply) {
    load(0, {}, {{"", "", HEADER_FILTER_REQUEST, "staff"}, {"", "", HEADER_FILTER_REQUEST, "", false}}, {});
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_EQ(conn->request->filtered.size(), 5u);
}

TEST_F(HeaderFiltering, InsertRules) {
    load(0, {}, {}, {{"X-First", "1"},
                     {"X-Empty", ""},
                     {"X-Both", "b", HEADER_FILTER_REQUEST | HEADER_FILTER_RESPONSE},
                     {"X-Staff", "s", HEADER_FILTER_REQUEST, "staff"},
                     {"X-Response", "r", HEADER_FILTER_RESPONSE},
                     {"X-Split", "a\r\nEvil: 1"},
                     {"X Bad", "v"}});
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    section->filter(conn.get(), HEADER_FILTER_RESPONSE);
    EXPECT_EQ(names(conn->request->filtered), (Lines{"X-One: 1", "x-two: 2", "Accept-Language: en", "User-Agent: UA",
                                                     "Accept: */*", "X-First: 1", "X-Both: b"}));
    EXPECT_EQ(names(response->filtered), (Lines{"X-Server: s", "Server: t", "X-Both: b", "X-Response: r"}));
}

TEST_F(HeaderFiltering, BypassAndDisabledLeaveTheRecordAlone) {
    load(1, {}, {}, {{"X-Added", "yes"}});
    conn->bypass_bits = BYPASS_HEADER_FILTER;
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_FALSE(conn->request->flags & HEADER_FILTERED);
    EXPECT_TRUE(conn->request->filtered.empty());

    conn->bypass_bits = 0;
    load(1, {}, {}, {{"X-Added", "yes"}}, false);
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_FALSE(conn->request->flags & HEADER_FILTERED);
    EXPECT_TRUE(conn->request->filtered.empty());
}

}  // namespace

// A line whose match gives up on the limit is removed by a deny rule and kept by no allow rule.
TEST_F(HeaderFiltering, LimitHitFailsClosed) {
    conn->request = http_header_parse_request("GET http://example.com/ HTTP/1.1\r\nX-Runaway: " +
                                              std::string(20, 'a') + "!\r\nAccept: */*\r\n\r\n");
    ASSERT_NE(conn->request, nullptr);
    LogCapture log;
    load(0, {}, {{"", "(a+)+$"}}, {});
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_EQ(names(conn->request->filtered), (Lines{"Accept: */*"}));
    conn->request->filtered.clear();
    load(1, {{"", "(a+)+$"}, {"^accept$", ""}}, {}, {});
    section->filter(conn.get(), HEADER_FILTER_REQUEST);
    EXPECT_EQ(names(conn->request->filtered), (Lines{"Accept: */*"}));
    EXPECT_EQ(log.count("header-filtering: deny rule pattern (a+)+$ reached its matching limit: the rule applies"), 1);
    EXPECT_EQ(log.count("header-filtering: allow rule pattern (a+)+$ reached its matching limit"), 1);
}
