/*
 * Checks URL commands, which are leading "xx--" host labels with optional bracketed options.
 * url_command_parse strips them from a host and returns them in order, and url_command_create
 * encodes a list back into labels. url_command_find looks one up by name. url_command_extract
 * takes them from a connection's request: from the host, the Host header, the first path segment,
 * or the Referer. A GET that would inherit commands from the Referer is answered with a redirect.
 * url_command_add puts a connection's labels on a Location, and bypass_check turns a bypass
 * command into bypass bits. Client reads what the code writes to the client through a socket pair.
 */
#include "urlcommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "header.h"
#include "network.h"
#include "socket.h"

namespace {

using Opt = std::optional<std::string>;

// One parse case: the input host, the host expected after parsing, and the commands expected.
struct ParseCase {
    std::string in;
    std::string host;
    url_command_list want;
};

// Only leading labels whose prefix is "xx--", in any case, are commands, and parsing stops at the
// first other label. When every label is a command, the last one stays as the host. Options are
// the text between '[' and ']': with no ']' there are no options, and text after ']' is dropped. A
// label holding control bytes or non-ASCII is removed from the host but yields no command.
const std::vector<ParseCase> PARSE_CASES = {
    {"xx--headers.xx--bypass[fm].example.com", "example.com", {{"headers", {}}, {"bypass", Opt("fm")}}},
    {"XX--Fresh.example.com", "example.com", {{"Fresh", {}}}},
    {"xx--headers", "xx--headers", {}},
    {"xx--raw.xx--headers", "xx--headers", {{"raw", {}}}},
    {"example.com", "example.com", {}},
    {"www.xx--fresh.example.com", "www.xx--fresh.example.com", {}},
    {"xx-fresh.example.com", "xx-fresh.example.com", {}},
    {"xx--bypass[f.example.com", "example.com", {{"bypass", {}}}},
    {"xx--bypass[].example.com", "example.com", {{"bypass", Opt("")}}},
    {"xx--bypass[f]junk.example.com", "example.com", {{"bypass", Opt("f")}}},
    {"xx--bypass[ f-m].example.com", "example.com", {{"bypass", Opt(" f-m")}}},
    {"xx--template[blocked].a.b", "a.b", {{"template", Opt("blocked")}}},
    {"xx--.host", "host", {{"", {}}}},
    // Labels with bytes that must not reach a header or log line leave the host but give no command.
    {"xx--bad\r\nname.xx--fresh.host", "host", {{"fresh", {}}}},
    {"xx--bypass[f\x7f].host", "host", {}},
    {"xx--caf\xc3\xa9.host", "host", {}},
    {std::string("xx--bypass[f\0m].xx--raw.host", 28), "host", {{"raw", {}}}},
};

// Compares names and options pair by pair, so the order of commands matters.
bool same(const url_command_list &a, const url_command_list &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].name != b[i].name || a[i].options != b[i].options) return false;
    return true;
}

TEST(UrlCommandParse, Table) {
    for (const auto &c : PARSE_CASES) {
        SCOPED_TRACE(c.in);
        std::string host = c.in;
        // The string overload rewrites host in place, leaving only what follows the command
        // labels.
        const auto got = url_command_parse(host);
        EXPECT_EQ(host, c.host);
        EXPECT_TRUE(same(got, c.want));
    }
}

TEST(UrlCommandParse, CStringMovesTheRestForward) {
    for (const auto &c : PARSE_CASES) {
        // Inputs with an embedded NUL are skipped because a C string would end there.
        if (c.in.find('\0') != std::string::npos) continue;
        SCOPED_TRACE(c.in);
        std::vector<char> text(c.in.begin(), c.in.end());
        text.push_back('\0');
        const auto got = url_command_parse(text.data());
        EXPECT_STREQ(text.data(), c.host.c_str());
        EXPECT_TRUE(same(got, c.want));
    }
    // A null C string yields an empty list.
    EXPECT_TRUE(url_command_parse(static_cast<char *>(nullptr)).empty());
}

// Inserts CR, LF and NUL at every position, the end included; whatever is parsed, no name or
// option may contain any of them.
TEST(UrlCommandParse, NoControlByteReachesACommand) {
    const std::string base = "xx--headers.xx--bypass[f-m].example.com";
    for (char bad : {'\r', '\n', '\0'}) {
        for (size_t i = 0; i <= base.size(); i++) {
            std::string host = base;
            host.insert(i, 1, bad);
            const auto got = url_command_parse(host);
            for (const auto &c : got) {
                EXPECT_EQ(c.name.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << i;
                if (c.options) {
                    EXPECT_EQ(c.options->find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << i;
                }
            }
        }
    }
}

// Names match without regard to case, and the first match wins, so "BYPASS" finds the entry with
// option "f". The name must match whole, and a null list pointer yields null.
TEST(UrlCommandFind, CaseInsensitiveFirstMatch) {
    const url_command_list list = {{"Bypass", Opt("f")}, {"fresh", {}}, {"bypass", Opt("m")}};
    const auto *c = url_command_find(list, "BYPASS");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->options, Opt("f"));
    EXPECT_EQ(url_command_find(&list, "fresh"), &list[1]);
    EXPECT_EQ(url_command_find(list, "fres"), nullptr);
    EXPECT_EQ(url_command_find(static_cast<const url_command_list *>(nullptr), "fresh"), nullptr);
}

// Each command becomes "xx--name." and gets "[options]" when options are present, even if empty. A
// space becomes '+', while the characters percent-encoded here, ']' among them, appear as %XX in
// both names and options.
TEST(UrlCommandCreate, LabelsAndEncoding) {
    struct Case {
        url_command_list list;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"headers", {}}}, "xx--headers."},
        {{{"headers", {}}, {"bypass", Opt("+f-m")}}, "xx--headers.xx--bypass[+f-m]."},
        {{{"bypass", Opt("")}}, "xx--bypass[]."},
        // Only what may sit in a host label stays as it is.
        {{{"template", Opt("a b/c?d#e%f:g@h")}}, "xx--template[a+b%2Fc%3Fd%23e%25f%3Ag%40h]."},
        {{{"te]st", {}}}, "xx--te%5Dst."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(url_command_create(c.list), c.want);
    }
}

// Creating the labels and parsing them again gives back the same list and leaves only the plain
// host.
TEST(UrlCommandCreate, ParsesBackToTheSameCommands) {
    const url_command_list list = {{"headers", {}}, {"bypass", Opt("-f+m")}, {"template", Opt("noaccess")}};
    std::string host = url_command_create(list) + "example.com";
    const auto got = url_command_parse(host);
    EXPECT_EQ(host, "example.com");
    EXPECT_TRUE(same(got, list));
}

TEST(UrlCommandFree, EmptiesTheList) {
    url_command_list list = {{"fresh", {}}};
    url_command_free(list);
    EXPECT_TRUE(list.empty());
}

// ---- Commands of a connection's request ----


struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

// A connection whose client socket is one end of a socket pair; the test reads the other end.
struct Client {
    // peer stays -1 if socketpair fails; tests that read from it assert that it is not.
    ConnPtr conn{connection_new()};
    int peer = -1;

    Client() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            // The connection's client socket is fds[0]; the destructor closes only peer.
            conn->client = std::make_unique<Socket>(fds[0]);
            peer = fds[1];
        }
        conn->request = header_new();
    }
    ~Client() {
        if (peer >= 0) close(peer);
    }
    // What the proxy wrote, read until nothing more comes within a short wait.
    std::string received() const {
        std::string out;
        char buf[4096];
        // The first wait is up to 1000 ms and later ones 100 ms, over at most 100 reads of 4096
        // bytes. Reading stops on a timeout, a poll error, or end of stream.
        for (int i = 0; i < 100; i++) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, out.empty() ? 1000 : 100) <= 0) break;
            const ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    HEADER &req() { return *conn->request; }
};

// header_complete finishes the header from the fields set here before extract runs.
void absolute_request(HEADER &r, const char *method, const char *host, int port, const char *path) {
    r.type = HEADER_ABSOLUTE_URL;
    r.method = method;
    r.protocol = "http";
    r.host = host;
    r.port = port;
    r.path = path;
    header_complete(r);
}

// A return of 1 lets the request go on. The labels move into commands, and url is rebuilt from the
// bare host with its port.
TEST(UrlCommandExtract, AbsoluteUrlLosesItsLabels) {
    Client c;
    ASSERT_GE(c.peer, 0);
    absolute_request(c.req(), "GET", "xx--headers.xx--bypass[f-m].example.com", 8080, "/a/b");
    EXPECT_EQ(url_command_extract(c.conn.get()), 1);
    EXPECT_TRUE(same(c.conn->commands, {{"headers", {}}, {"bypass", Opt("f-m")}}));
    EXPECT_EQ(c.req().host, "example.com");
    EXPECT_EQ(c.req().url, "http://example.com:8080/a/b");
}

// Earlier commands are replaced, even when the request carries none.
TEST(UrlCommandExtract, ReplacesThePreviousCommands) {
    Client c;
    c.conn->commands = {{"raw", {}}};
    absolute_request(c.req(), "GET", "example.com", 80, "/");
    EXPECT_EQ(url_command_extract(c.conn.get()), 1);
    EXPECT_TRUE(c.conn->commands.empty());
    EXPECT_EQ(c.req().url, "http://example.com:80/");
}

// The first case shows that commands in the Host header are used while the path is left as it is.
// Without them, a first path segment holding commands is removed whole, so "/xx--fresh.rest/page"
// becomes "/page". Brackets encoded as %5B and %5D are decoded. "/xx--fresh" and a segment
// encoding CR LF are left as they are and yield no command.
TEST(UrlCommandExtract, OriginFormHostHeaderAndPathSegment) {
    struct Case {
        std::string host_header, path;
        std::string want_host_header, want_path;
        url_command_list want;
    };
    const std::vector<Case> cases = {
        {"xx--fresh.example.com", "/xx--raw.x/page", "example.com", "/xx--raw.x/page", {{"fresh", {}}}},
        {"", "/xx--fresh.rest/page", "", "/page", {{"fresh", {}}}},
        {"", "/xx--fresh./", "", "/", {{"fresh", {}}}},
        {"", "/xx--bypass%5Bf%5D.x/p?q=1", "", "/p?q=1", {{"bypass", Opt("f")}}},
        {"", "/plain/page", "", "/plain/page", {}},
        {"", "/xx--fresh", "", "/xx--fresh", {}},
        {"", "/xx--a%0d%0ab.x/page", "", "/xx--a%0d%0ab.x/page", {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.host_header + " " + k.path);
        Client c;
        c.req().type = HEADER_ORIGIN_FORM;
        c.req().method = "GET";
        c.req().protocol = "http";
        c.req().port = 80;
        c.req().host_header = k.host_header;
        c.req().path = k.path;
        EXPECT_EQ(url_command_extract(c.conn.get()), 1);
        EXPECT_EQ(c.req().host_header, k.want_host_header);
        EXPECT_EQ(c.req().path, k.want_path);
        EXPECT_TRUE(same(c.conn->commands, k.want));
    }
}

// The request has no commands of its own but its Referer does, so extract returns 0. It writes a
// 302 back to the same URL with the Referer's labels and the port, and the connection gets no
// commands.
TEST(UrlCommandExtract, GetFromACommandPageIsRedirected) {
    Client c;
    ASSERT_GE(c.peer, 0);
    absolute_request(c.req(), "GET", "example.com", 80, "/next?x=1");
    c.req().referer = "http://xx--bypass[f].example.com/prev";
    EXPECT_EQ(url_command_extract(c.conn.get()), 0);
    EXPECT_TRUE(c.conn->commands.empty());
    const std::string got = c.received();
    EXPECT_EQ(got.rfind("HTTP/1.1 302 ", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nContent-Length: 0\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nLocation: http://xx--bypass[f].example.com:80/next?x=1\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");  // an empty body
}

// The redirect is answered before a body the GET announced is read; that body ends the connection,
// so the answer must not promise to keep it.
TEST(UrlCommandExtract, RedirectBeforeAnUnreadBodySaysClose) {
    for (const bool body_unread : {false, true}) {
        SCOPED_TRACE(body_unread);
        Client c;
        ASSERT_GE(c.peer, 0);
        absolute_request(c.req(), "GET", "example.com", 80, "/next");
        c.req().referer = "http://xx--fresh.example.com/prev";
        c.conn->keepalive_client = 1;
        if (body_unread) c.conn->flags |= CONN_BODY_UNREAD;
        EXPECT_EQ(url_command_extract(c.conn.get()), 0);
        const std::string got = c.received();
        const std::string want = body_unread ? "close" : "keep-alive";
        EXPECT_NE(got.find("\r\nConnection: " + want + "\r\n"), std::string::npos) << got;
        // keepalive_client is cleared only when a body is left unread.
        EXPECT_EQ(c.conn->keepalive_client, body_unread ? 0 : 1);
    }
}

TEST(UrlCommandExtract, RedirectThroughAHostHeaderKeepsItsPort) {
    Client c;
    ASSERT_GE(c.peer, 0);
    c.req().type = HEADER_ORIGIN_FORM;
    // A lowercase method is still treated as a GET and redirected; the port 8080 from the Host
    // header stays in the Location.
    c.req().method = "get";
    c.req().protocol = "http";
    c.req().port = 80;
    c.req().host_header = "example.com:8080";
    c.req().path = "/next";
    c.req().referer = "http://xx--fresh.example.com:8080/prev";
    EXPECT_EQ(url_command_extract(c.conn.get()), 0);
    const std::string got = c.received();
    EXPECT_NE(got.find("\r\nLocation: http://xx--fresh.example.com:8080/next\r\n"), std::string::npos) << got;
}

// A POST is not redirected: it inherits the Referer's commands, with brackets decoded, the Referer
// loses its labels, and nothing is written to the client.
TEST(UrlCommandExtract, PostInheritsWithoutRedirect) {
    Client c;
    ASSERT_GE(c.peer, 0);
    absolute_request(c.req(), "POST", "example.com", 80, "/form");
    c.req().referer = "http://xx--bypass%5Bf%5D.example.com/prev";
    EXPECT_EQ(url_command_extract(c.conn.get()), 1);
    EXPECT_TRUE(same(c.conn->commands, {{"bypass", Opt("f")}}));
    EXPECT_EQ(c.req().referer, "http://example.com/prev");
    c.conn->client.reset();  // closes: the peer sees the end without any byte
    EXPECT_EQ(c.received(), "");
}

TEST(UrlCommandExtract, RefererCases) {
    struct Case {
        const char *host;
        const char *referer;
        const char *want_referer;
        url_command_list want;
    };
    const std::vector<Case> cases = {
        // The request's own commands win; the Referer still loses its labels.
        {"xx--raw.example.com", "http://xx--fresh.example.com/", "http://example.com/", {{"raw", {}}}},
        {"example.com", "http://example.com/page", "http://example.com/page", {}},
        {"example.com", "", "", {}},
        // Labels that would smuggle line breaks are not inherited.
        {"example.com", "http://xx--a%0d%0aSet-Cookie:x.example.com/", "http://xx--a%0d%0aSet-Cookie:x.example.com/", {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.referer);
        Client c;
        absolute_request(c.req(), "GET", k.host, 80, "/");
        c.req().referer = k.referer;
        EXPECT_EQ(url_command_extract(c.conn.get()), 1);
        EXPECT_EQ(c.req().referer, k.want_referer);
        EXPECT_TRUE(same(c.conn->commands, k.want));
    }
}

// An absolute Location gets the labels before its host and the scheme http, with no port added. A
// rooted one uses the request's host and port. A relative one, or an empty one, is resolved
// against the directory of the request path.
TEST(UrlCommandAdd, AbsoluteRootedAndRelativeLocations) {
    Client c;
    absolute_request(c.req(), "GET", "example.com", 8080, "/dir/page.html");
    c.conn->commands = {{"headers", {}}, {"bypass", Opt("f")}};
    struct Case {
        const char *location, *want;
    };
    const Case cases[] = {
        {"https://other.org/x?y", "http://xx--headers.xx--bypass[f].other.org/x?y"},
        {"/root/a", "http://xx--headers.xx--bypass[f].example.com:8080/root/a"},
        {"rel.html", "http://xx--headers.xx--bypass[f].example.com:8080/dir/rel.html"},
        {"", "http://xx--headers.xx--bypass[f].example.com:8080/dir/"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.location);
        EXPECT_EQ(url_command_add(c.conn.get(), k.location), k.want);
    }
}

// Bypass bits change only with ACCESS_BYPASS; ACCESS_URL_COMMANDS alone changes nothing. A bypass
// command without options sets BYPASS_ALL. With options, the letters change the starting bits: '-'
// clears the letters after it and '+' sets them. Letters with no meaning, such as "z" or an
// uppercase "F", are ignored, and empty options leave the bits as they were.
TEST(BypassCheck, Table) {
    struct Case {
        int access;
        url_command_list commands;
        int start, want;
    };
    const std::vector<Case> cases = {
        {ACCESS_BYPASS, {{"bypass", {}}}, 0, BYPASS_ALL},
        {ACCESS_BYPASS | ACCESS_URL_COMMANDS, {{"fresh", {}}, {"BYPASS", {}}}, 0, BYPASS_ALL},
        {ACCESS_BYPASS, {{"bypass", Opt("-f")}}, BYPASS_URL_FILTER | BYPASS_HEADER_FILTER, BYPASS_HEADER_FILTER},
        {ACCESS_BYPASS, {{"bypass", Opt("fz")}}, 0, BYPASS_URL_FILTER},
        {ACCESS_BYPASS, {{"bypass", Opt("")}}, BYPASS_MIME_FILTER, BYPASS_MIME_FILTER},
        {ACCESS_BYPASS, {{"bypass", Opt("+f-m+k")}}, BYPASS_MIME_FILTER, BYPASS_URL_FILTER | BYPASS_KEYWORD_FILTER},
        {ACCESS_BYPASS, {{"bypass", Opt("fhmrcwepkdai")}}, 0, 0x1bff},
        {ACCESS_BYPASS, {{"bypass", Opt("F")}}, 0, 0},
        {ACCESS_URL_COMMANDS, {{"bypass", {}}}, 0, 0},
        {ACCESS_URL_COMMANDS, {{"bypass", Opt("f")}}, BYPASS_DNSBL, BYPASS_DNSBL},
        {ACCESS_BYPASS, {{"fresh", {}}}, BYPASS_REWRITE, BYPASS_REWRITE},
        {ACCESS_BYPASS, {}, 0, 0},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        ConnPtr conn(connection_new());
        conn->access_rights = cases[i].access;
        conn->commands = cases[i].commands;
        conn->bypass_bits = cases[i].start;
        bypass_check(conn.get());
        EXPECT_EQ(conn->bypass_bits, cases[i].want);
    }
    // The URL blacklist tests rely on BYPASS_ALL including BYPASS_URLBL.
    EXPECT_TRUE(BYPASS_ALL & BYPASS_URLBL);
}

}  // namespace
