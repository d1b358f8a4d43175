/*
 * Tests the proxy's built-in status interface. The cases cover parsing of form and query
 * arguments, recognising requests meant for the interface, login cookies and throttling, confining
 * configuration file names, reading the cache search form, and the HTML of the status and
 * diagnostic pages. Most tests are tables of inputs run through one function. Page tests either
 * build a page into a Filebuf or send it over a socket pair and read the bytes back with drain.
 * Fixtures that change globals (proxyhost, logfile, loglevel, TZ, sectionxml, template_section,
 * MAXTHREADS, thread slots) save them first and put them back when done.
 */
#include "interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <tinyxml.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filebuf.h"
#include "hash.h"
#include "header.h"
#include "hstream.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "net_peers.h"
#include "network.h"
#include "serverpool.h"
#include "socket.h"
#include "templates.h"
#include "test_paths.h"
#include "xml.h"

namespace {

// The rules shown here: a piece without "=" is kept and joined by "&" to the name of the next
// piece. A name runs to the last "=" of its piece. A later duplicate name replaces the earlier
// one. A trailing piece without "=" is dropped. "+" becomes a blank and %XX escapes are decoded,
// except %00, which stays as the three literal characters.
TEST(CGIMapParse, Table) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char *text;
        // The whole expected map, so a missing pair and an extra pair both fail the case.
        Map want;
    };
    // Example: "a=1&b&c=3" splits into "a=1", "b" and "c=3". "b" has no "=", so it joins the next
    // piece and gives the name "b&c" with value "3".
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
        // The constructor parses the text at once; no separate parse call is needed for these
        // cases.
        CGIMap m(c.text);
        // Copying into a std::map gives a sorted container that compares with == against the table
        // entry.
        EXPECT_EQ(Map(m.begin(), m.end()), c.want);
    }
    // A null text is accepted and gives an empty map, and a name that was never set reads back as
    // an empty string.
    CGIMap none(nullptr);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none["absent"], "");
}

// `count` distinct pairs "a0=&a1=&...", the last with a value.
std::string pairs_of(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; i++) text += (i ? "&a" : "a") + std::to_string(i) + "=";
    return text + "v";
}

// parse either adds every pair and returns 1, or, when the text holds more than INTERFACE_ARGS_MAX
// pairs, returns 0 and adds none. The "before" pair set by the constructor must survive in both
// cases.
TEST(CGIMapParse, RefusesMorePairsThanTheLimitWhole) {
    struct Case {
        std::string text;
        int want;
        // Each case starts from a map holding one pair, so the expected size is the number of new
        // pairs plus one.
        size_t size;  // of a map that held one pair before
    };
    // With exactly INTERFACE_ARGS_MAX pairs, all are added (size INTERFACE_ARGS_MAX + 1). With one
    // more, nothing is added (size stays 1). The other cases show that length alone never counts
    // against the limit. A run of "&" with no "=" folds into one name, and a run of "=" after
    // "a=1&" becomes one name ending at the last "=". That gives 2 and 3 pairs.
    const Case cases[] = {
        {pairs_of(INTERFACE_ARGS_MAX), 1, INTERFACE_ARGS_MAX + 1},
        {pairs_of(INTERFACE_ARGS_MAX + 1), 0, 1},
        {pairs_of(200000), 0, 1},
        {"a=" + std::string(INTERFACE_BODY_MAX, 'x'), 1, 2},  // one pair of any length
        {std::string(INTERFACE_ARGS_MAX + 1, '&') + "a=1", 1, 2},  // pieces without "=" join one name
        {std::string("a=1&") + std::string(2 * INTERFACE_ARGS_MAX, '='), 1, 3},  // one name ends at the last "="
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // Seeding one pair shows that a refused parse leaves the map exactly as it was. There is
        // no partial list of the pairs before the limit.
        CGIMap m("before=1");
        EXPECT_EQ(m.parse(c.text), c.want);
        EXPECT_EQ(m.size(), c.size);
        EXPECT_EQ(m["before"], "1");
    }
}

// Checks that the debug line for parsed arguments lists the argument names only, sorted and
// comma-separated, and leaves out every value.
TEST(CGIMapParse, DebugLineNamesArgumentsWithoutValues) {
    // Debug lines reach the native log file only, never the status pages' buffer.
    char dir[] = "/tmp/fwcgiXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/native.log";
    // logfile is a fixed-size character array. The path plus its terminating NUL must fit before
    // strcpy copies into it.
    ASSERT_LT(path.size(), sizeof logfile);
    strcpy(logfile, path.c_str());
    log_close_files();
    const int saved = loglevel;
    // Debug level is on only while the constructor runs, because the constructor itself writes the
    // argument line.
    loglevel |= LOG_DEBUG;
    CGIMap m("username=adm&password=s3cr3tvalue");
    loglevel = saved;
    // An empty logfile name and a second close leave the log as it was before the test, so the
    // file can be read and removed.
    logfile[0] = '\0';
    log_close_files();
    std::ifstream in(path);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    rmdir(dir);
    // The names appear in sorted order ("password" before "username"), not in the order they were
    // given.
    EXPECT_NE(out.find("cgi arguments: password,username"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr3tvalue"), std::string::npos) << out;
    EXPECT_EQ(out.find("adm"), std::string::npos) << out;
    // Leaving values out of the log does not change parsing: the value is still stored in the map.
    EXPECT_EQ(m["password"], "s3cr3tvalue");
}

// Traced behaviour: an empty string gives -1. Text with no digits gives 0. A leading blank and a
// leading sign are accepted, and digits stop at the first other character. Values beyond int range
// are clamped to INT_MAX or INT_MIN rather than wrapping.
TEST(Xatoi, Table) {
    struct Case {
        const char *in;
        int want;
    };
    const Case cases[] = {
        {"", -1},           {"0", 0},           {"42", 42},          {"-7", -7},
        {"+9", 9},          {" 12", 12},        {"12abc", 12},       {"abc", 0},
        {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"99999999999", INT_MAX},
        {"-2147483648", INT_MIN}, {"-99999999999", INT_MIN}, {"-", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(xatoi(c.in), c.want);
    }
}

// interface_request decides whether a request is for the interface. An absolute URL qualifies when
// its host is exactly the proxy name, case-blind. An origin-form request qualifies when its path
// starts with "/" plus that name, followed by the end, "/" or "?". This only counts when the Host
// header names this proxy. A Host header that is the proxy name itself turns the request into an
// absolute-URL one.
TEST(InterfaceRequest, Table) {
    struct Case {
        int type;
        const char *host;
        const char *path;
        const char *host_header;
        bool want;
        int type_after;
    };
    const Case cases[] = {
        {HEADER_ABSOLUTE_URL, "fernwatch.proxy", "/", "", true, HEADER_ABSOLUTE_URL},
        {HEADER_ABSOLUTE_URL, "FernWatch.Proxy", "/", "", true, HEADER_ABSOLUTE_URL},
        {HEADER_ABSOLUTE_URL, "site.test", "/fernwatch.proxy", "", false, HEADER_ABSOLUTE_URL},
        {HEADER_ABSOLUTE_URL, "fernwatch.proxyx", "/", "", false, HEADER_ABSOLUTE_URL},
        {HEADER_ABSOLUTE_URL, "x.fernwatch.proxy", "/", "", false, HEADER_ABSOLUTE_URL},
        {HEADER_ORIGIN_FORM, "", "/fernwatch.proxy/status", "proxy.test", true, HEADER_ORIGIN_FORM},
        {HEADER_ORIGIN_FORM, "", "/FERNWATCH.PROXY/", "127.0.0.1:8123", true, HEADER_ORIGIN_FORM},
        {HEADER_ORIGIN_FORM, "", "/fernwatch.proxy", "proxy.test:8123", true, HEADER_ORIGIN_FORM},
        {HEADER_ORIGIN_FORM, "", "/fernwatch.proxy?x=1", "fernwatch.proxy", true, HEADER_ORIGIN_FORM},
        {HEADER_ORIGIN_FORM, "", "/fernwatch.proxyx/", "proxy.test", false, HEADER_ORIGIN_FORM},
        {HEADER_ORIGIN_FORM, "", "/fernwatch.proxy.evil/", "proxy.test", false, HEADER_ORIGIN_FORM},
        {HEADER_ORIGIN_FORM, "", "/x/fernwatch.proxy/", "proxy.test", false, HEADER_ORIGIN_FORM},
        {HEADER_ORIGIN_FORM, "", "/fernwatch.prox", "proxy.test", false, HEADER_ORIGIN_FORM},
        // The path route under another site's name is an ordinary request for that site.
        {HEADER_ORIGIN_FORM, "", "/fernwatch.proxy/log", "evil.test", false, HEADER_ORIGIN_FORM},
        {HEADER_ORIGIN_FORM, "", "/fernwatch.proxy/log", "", false, HEADER_ORIGIN_FORM},
        {HEADER_ORIGIN_FORM, "", "/fernwatch.proxy/log", "127.0.0.1", false, HEADER_ORIGIN_FORM},
        {HEADER_ORIGIN_FORM, "", "/", "FERNWATCH.proxy", true, HEADER_ABSOLUTE_URL},
        {HEADER_ORIGIN_FORM, "", "/", "fernwatch.proxyx", false, HEADER_ORIGIN_FORM},
        {HEADER_ORIGIN_FORM, "", "/", "site.test", false, HEADER_ORIGIN_FORM},
    };
    // proxyhost is a global buffer that interface_request reads. It is set to a known name for the
    // table and copied back at the end.
    const std::string saved_proxyhost = proxyhost;
    std::strcpy(proxyhost, "proxy.test");
    // The deleter frees the connection through connection_free even when an ASSERT leaves the test
    // early.
    std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T *)> conn{connection_new(), connection_free};
    conn->request = header_new();
    conn->local_ip = "127.0.0.1";
    conn->local_port = 8123;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.path + c.host_header);
        conn->request->type = c.type;
        conn->request->host = c.host;
        conn->request->path = c.path;
        conn->request->host_header = c.host_header;
        EXPECT_EQ(interface_request(conn.get()), c.want);
        // Only the case with Host equal to the proxy name changes the type. Every other case must
        // leave it untouched, including refused ones.
        EXPECT_EQ(conn->request->type, c.type_after);
    }
    std::strcpy(proxyhost, saved_proxyhost.c_str());
}

// A host names the proxy in two ways. One is the configured name, case-blind, with no port or any
// port of 1 to 5 digits that is at most 65535. The other is the listener address with the listener
// port, where a missing port means 80. IPv6 addresses must be bracketed, with the port directly
// after "]". A trailing dot, an empty port, a sign in the port or a second colon refuses the host.
TEST(InterfaceHostIsProxy, Table) {
    struct Case {
        const char *host;
        const char *local_ip;
        bool want;
    };
    const Case cases[] = {
        {"proxy.test", "127.0.0.1", true},
        {"PROXY.Test:1", "127.0.0.1", true},  // the name with any port
        {"fernwatch.proxy:80", "127.0.0.1", true},
        {"127.0.0.1:8123", "127.0.0.1", true},
        {"127.0.0.1:08123", "127.0.0.1", true},
        {"[::1]:8123", "::1", true},
        {"127.0.0.1", "127.0.0.1", false},  // port 80, not the listener's
        {"127.0.0.1:8124", "127.0.0.1", false},
        {"127.0.0.2:8123", "127.0.0.1", false},
        {"[::1]", "::1", false},
        {"[proxy.test]", "127.0.0.1", false},
        {"[::1]x:8123", "::1", false},
        {"[::1:8123", "::1", false},
        {"proxy.test:", "127.0.0.1", false},
        {"proxy.test:+1", "127.0.0.1", false},
        {"proxy.test:65536", "127.0.0.1", false},
        {"proxy.test:1:2", "127.0.0.1", false},
        {"proxy.test.", "127.0.0.1", false},
        {"proxy.test.evil.test", "127.0.0.1", false},
        {"evil.test", "127.0.0.1", false},
        {":8123", "", false},
        {"", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        // The name and port are fixed for all cases; only the Host text and listener address vary.
        EXPECT_EQ(interface_host_is_proxy(c.host, "proxy.test", c.local_ip, 8123), c.want);
    }
    // Without a host name only the listener's address names the proxy.
    EXPECT_FALSE(interface_host_is_proxy("", "", "", 80));
    // With no configured name, a bare address still matches when it is the listener address and
    // the listener port is 80.
    EXPECT_TRUE(interface_host_is_proxy("10.1.2.3", "", "10.1.2.3", 80));
}

TEST(InterfaceReferer, Table) {
    struct Case {
        const char *referer;
        bool want;
    };
    const Case cases[] = {
        {"http://fernwatch.proxy/connections", true},
        {"HTTP://FERNWATCH.PROXY/", true},
        {"http://fernwatch.proxy:8080/x", true},
        {"http://fernwatch.proxy", true},
        {"http://proxy.test:8123/fernwatch.proxy/", true},
        {"http://PROXY.TEST:8123/", true},
        {"", false},
        {"http://evil.test/", false},
        {"http://fernwatch.proxy.evil.test/", false},
        {"http://fernwatch.proxyx/", false},
        {"http://evil.test/fernwatch.proxy/", false},
        {"http://proxy.test:9/", false},
        {"http://proxy.test/", false},  // port 80, not the one connected to
        {"http://u@fernwatch.proxy/", false},
        {"http://u:p@fernwatch.proxy/", false},
        {"https://fernwatch.proxy/", false},
        {"ftp://fernwatch.proxy/", false},
        {"fernwatch.proxy/", false},
        {"http://fern watch.proxy/", false},  // bytes the URL parser drops from a host
        {"http://fernwatch.proxy\t/", false},
        {"http://\xff\xff" "fernwatch.proxy/", false},
        {"http://proxy.test\x01:8123/", false},
        {"http:xxfernwatch.proxy/", false},
        {"http:C/proxy.test:8123/", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.referer);
        // Port 8123 stands for the port the client connected to. Against it, "proxy.test" without
        // a port means 80 and fails.
        EXPECT_EQ(interface_referer_valid(c.referer, "proxy.test", 8123), c.want);
    }
    // With a connected port of 80, the configured host needs no port in the Referer.
    EXPECT_TRUE(interface_referer_valid("http://proxy.test/", "proxy.test", 80));
    // An empty configured name never matches, so only the built-in name can pass the check.
    EXPECT_FALSE(interface_referer_valid("http://proxy.test:8123/", "", 8123));
}

// Computes HMAC-SHA256 of `text` under `key` with OpenSSL and returns it as lowercase hex. That is
// 32 bytes, so 64 characters.
std::string hmac_hex(std::string_view key, std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(text.data()), text.size(),
         md, &len);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < len; i++) {
        // Two hex digits plus the terminating NUL fill the three-byte buffer exactly.
        snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

// Recomputes the cookie independently. It is the login token, "-", the expiry in decimal, "-",
// then the hex HMAC-SHA256 of "token-expiry", keyed with "user:password". Any change to the layout
// breaks this test before the validity table.
TEST(InterfaceLoginCookie, Construction) {
    const time_t expiry = 1800000000;
    const std::string v = interface_login_cookie("adm", "pw12", expiry);
    const std::string token = interface_login_token("adm", "pw12");
    ASSERT_FALSE(token.empty());
    // The token depends on the password, so changing one character gives another token.
    EXPECT_NE(token, interface_login_token("adm", "pw13"));
    const std::string signed_text = token + "-1800000000";
    EXPECT_EQ(v, signed_text + "-" + hmac_hex("adm:pw12", signed_text));
}

// A cookie is valid only when its expiry is after now and at most 3660 seconds ahead. For example,
// now + 1 and now + 3660 pass, while now and now + 3661 fail. The expiry must also be plain digits
// under an HMAC that matches it and this user and password.
TEST(InterfaceLoginCookie, Table) {
    const time_t now = 1800000000;
    const std::string good = interface_login_cookie("adm", "pw12", now + 3600);
    const std::string token = interface_login_token("adm", "pw12");
    // The HMAC is everything after the last "-". It is reused below to build a cookie whose expiry
    // no longer matches its signature.
    const std::string mac = good.substr(good.rfind('-') + 1);
    struct Case {
        std::string value;
        bool want;
    };
    const Case cases[] = {
        {good, true},
        {interface_login_cookie("adm", "pw12", now + 3660), true},
        {interface_login_cookie("adm", "pw12", now + 1), true},
        {interface_login_cookie("adm", "pw12", now), false},          // expired
        {interface_login_cookie("adm", "pw12", now - 10), false},
        {interface_login_cookie("adm", "pw12", now + 3661), false},   // beyond the life
        {token + "-" + std::to_string(now + 3000) + "-" + mac, false},  // changed expiry, old HMAC
        {token, false},
        {"", false},
        {good + "-x", false},
        {interface_login_cookie("adm", "other", now + 3600), false},
        {interface_login_cookie("adx", "pw12", now + 3600), false},
        {token + "-+" + std::to_string(now + 3600) + "-" + mac, false},
        {good.substr(0, good.size() - 1), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(interface_login_cookie_valid(c.value, "adm", "pw12", now), c.want);
    }
}

// After LOGIN_FAILURES_MAX failures close together, the address is locked. The first check after
// locking returns Locked, and later checks return LockedLogged. The lock lasts LOGIN_LOCKOUT_SECS
// counted from the last failure at t0 + 10: one second before that it still holds, and at that
// time it is lifted. Other addresses are never affected.
TEST(LoginThrottleClock, LocksAfterFiveFailuresWithinTheWindow) {
    LoginThrottle t;
    const time_t t0 = 1000;
    for (int i = 0; i < LOGIN_FAILURES_MAX - 1; i++) {
        EXPECT_EQ(t.check("127.0.0.1", t0 + i), LoginThrottle::Verdict::Allowed);
        t.failed("127.0.0.1", t0 + i);
    }
    // The last failure comes ten seconds after the first, which is still close enough to count
    // toward the lock.
    EXPECT_EQ(t.check("127.0.0.1", t0 + 10), LoginThrottle::Verdict::Allowed);
    t.failed("127.0.0.1", t0 + 10);
    EXPECT_EQ(t.check("127.0.0.1", t0 + 11), LoginThrottle::Verdict::Locked);
    EXPECT_EQ(t.check("127.0.0.1", t0 + 12), LoginThrottle::Verdict::LockedLogged);
    EXPECT_EQ(t.check("127.0.0.2", t0 + 12), LoginThrottle::Verdict::Allowed);
    EXPECT_EQ(t.check("127.0.0.1", t0 + 10 + LOGIN_LOCKOUT_SECS - 1), LoginThrottle::Verdict::LockedLogged);
    EXPECT_EQ(t.check("127.0.0.1", t0 + 10 + LOGIN_LOCKOUT_SECS), LoginThrottle::Verdict::Allowed);
}

// One failure every 15 seconds never reaches the limit within the window, so every check right
// after a failure is still Allowed.
TEST(LoginThrottleClock, FailuresSpreadBeyondTheWindowDoNotLock) {
    LoginThrottle t;
    for (int i = 0; i < 20; i++) {
        t.failed("127.0.0.1", 1000 + time_t(i) * 15);  // four per window at most
        EXPECT_EQ(t.check("127.0.0.1", 1000 + time_t(i) * 15), LoginThrottle::Verdict::Allowed) << i;
    }
}

// The failure table holds at most LOGIN_TABLE_MAX addresses. Filling it with new addresses drops
// the oldest entry, together with its lock.
TEST(LoginThrottleClock, TableIsBoundedAndDropsTheOldest) {
    LoginThrottle t;
    for (int i = 0; i < LOGIN_FAILURES_MAX; i++) t.failed("10.0.0.1", 1000);
    for (size_t i = 0; i < LOGIN_TABLE_MAX; i++) t.failed("10.1." + std::to_string(i), 1001);
    // The locked address was the oldest entry: dropped, so it is no longer locked.
    EXPECT_EQ(t.check("10.0.0.1", 1002), LoginThrottle::Verdict::Allowed);
    // An address still in the table counts its failures as usual. "10.1.7" had one failure from
    // the loop above and now gets LOGIN_FAILURES_MAX more.
    for (int i = 0; i < LOGIN_FAILURES_MAX; i++) t.failed("10.1.7", 1001);
    EXPECT_EQ(t.check("10.1.7", 1002), LoginThrottle::Verdict::Locked);
}

// The pages table ends at the entry whose path is null, and its order is fixed.
// interface_page_find ignores case and anything from "?" on, but it needs the whole path: "/c" and
// "/cachex" do not find "/cache".
TEST(InterfacePages, TableOrderAndSelection) {
    const char *want[] = {"/connections", "/dnscache", "/headers", "/config", "/save",  "/load",
                          "/log",         "/cache",    "/pool",    "/prefetch", "/stats", "/urlbl"};
    size_t n = 0;
    for (const InterfacePage *p = pages; p->path; p++, n++) {
        ASSERT_LT(n, std::size(want));
        EXPECT_STREQ(p->path, want[n]);
    }
    EXPECT_EQ(n, std::size(want));
    ASSERT_NE(interface_page_find("/cache?pattern=x"), nullptr);
    EXPECT_STREQ(interface_page_find("/cache?pattern=x")->path, "/cache");
    EXPECT_STREQ(interface_page_find("/CACHE")->path, "/cache");
    EXPECT_EQ(interface_page_find("/c?x=1"), nullptr);
    EXPECT_EQ(interface_page_find("/cachex"), nullptr);
    EXPECT_EQ(interface_page_find(""), nullptr);
}

}  // namespace

namespace {

// Lets a unique_ptr free a connection through connection_free.
struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

// Reads whatever the peer has sent. It waits up to one second for the first bytes and 100 ms for
// each later batch. It stops on timeout, end of stream or error. The 200 reads of 8192 bytes cap a
// page at about 1.6 MB.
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

// An interface page goes out as "200" text/html with no-cache and an exact Content-Length,
// whatever response the connection held before. That response record, here a 404, is put back
// afterward, and the log entry describes the page that was sent.
TEST(Interface, SendResponseWritesACompleteUncachedPage) {
    ConnPtr conn(connection_new());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn->client = std::make_unique<Socket>(fds[0]);
    auto origin = header_new();
    origin->type = HEADER_RESPONSE;
    origin->status = 404;
    // The raw pointer identifies the original response object, to check that the same object, not
    // a copy, is back in place.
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
    // The body follows the blank line unchanged, so the page is sent whole after the header.
    EXPECT_TRUE(got.ends_with("\r\n\r\n<html>score page</html>\n")) << got;
}

// A configuration directory as an installation has it: the -c file, the section file and the pid
// name inside, a sub-directory, a link to a directory outside, and a file outside it.
class ConfigPlaces : public ::testing::Test {
protected:
    // Builds a temporary configuration tree: conf/ with the -c file, the section file and
    // plain.conf; conf/sub; and outside/x.xml. It also adds three links: "link" to the outside
    // directory, "away.xml" to the outside file, and "near" to conf/sub.
    void SetUp() override {
        char tmpl[] = "/tmp/fw-places-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root + "/conf";
        outside = root + "/outside";
        for (const std::string &d : {dir, outside, dir + "/sub"}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        for (const std::string &f : {dir + "/fernwatch.xml", dir + "/section.xml", outside + "/x.xml",
                                     dir + "/plain.conf"})
            std::ofstream(f) << "<fernwatch/>\n";
        ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/x.xml").c_str(), (dir + "/away.xml").c_str()), 0);
        ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/near").c_str()), 0);
        // The list holds the files that must never be saved or loaded by name: the section file,
        // the pid file and the native log. The trailing empty entry has to be ignored rather than
        // match anything.
        config_places_init(dir + "/fernwatch.xml",
                           {dir + "/section.xml", dir + "/fw.pid", root + "/native.log", ""});
    }
    void TearDown() override {
        // Resetting with an empty name keeps the places of one test from reaching the next.
        config_places_init("", {});
        (void)!system(("rm -rf " + root).c_str());
    }
    std::string root, dir, outside;
};

// Rules shown by the table. A relative name resolves in the configuration directory. The final
// name must end in ".xml" with something before it. Hidden parts, blanks, "..", doubled slashes
// and missing directories are refused. Links are followed, and the result must stay inside.
// Reserved files are refused. An http URL is allowed for loading only, and https is refused for
// both uses.
TEST_F(ConfigPlaces, ConfinedToTheConfigurationDirectory) {
    struct Case {
        std::string name;
        std::string save;  // expected path, "" for refused
        std::string load;
    };
    const std::vector<Case> cases = {
        {"fernwatch.xml", dir + "/fernwatch.xml", dir + "/fernwatch.xml"},
        {dir + "/fernwatch.xml", dir + "/fernwatch.xml", dir + "/fernwatch.xml"},
        {"pre.xml", dir + "/pre.xml", dir + "/pre.xml"},  // missing for a load: the load says so
        {dir + "/pre.xml", dir + "/pre.xml", dir + "/pre.xml"},
        {"sub/x.xml", dir + "/sub/x.xml", dir + "/sub/x.xml"},
        {"near/x.xml", dir + "/sub/x.xml", dir + "/sub/x.xml"},  // a link that stays inside
        {"missing/x.xml", "", ""},
        {"../x.xml", "", ""},
        {"sub/../../x.xml", "", ""},
        {"sub//x.xml", "", ""},
        {outside + "/x.xml", "", ""},
        {root + "/conf/../outside/x.xml", "", ""},
        {"section.xml", "", ""},
        {dir + "/section.xml", "", ""},
        {"fw.pid", "", ""},
        {root + "/native.log", "", ""},
        {".x.xml", "", ""},
        {"sub/.hidden/x.xml", "", ""},
        {"x.txt", "", ""},
        {".xml", "", ""},
        {"x y.xml", "", ""},
        {"plain.conf", "", ""},
        {"away.xml", "", ""},  // a link to a file outside
        {"link/x.xml", "", ""},
        {"https://127.0.0.1:1/c.xml", "", ""},
        {"http://127.0.0.1:1/c.xml", "", "http://127.0.0.1:1/c.xml"},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(config_place_check(c.name, ConfigUse::SAVE, why), c.save) << "save " << c.name;
        // A refusal always comes with a reason, and an accepted path never has one.
        EXPECT_EQ(why.empty(), !c.save.empty()) << "save " << c.name << ": " << why;
        why.clear();
        EXPECT_EQ(config_place_check(c.name, ConfigUse::LOAD, why), c.load) << "load " << c.name;
        EXPECT_EQ(why.empty(), !c.load.empty()) << "load " << c.name << ": " << why;
    }
    // With no name chosen, the -c file is the default place.
    EXPECT_EQ(config_place_default(), dir + "/fernwatch.xml");
}

// The -c file is accepted even without ".xml". A relative -c name is resolved against the
// directory current at init time, so changing back afterward must not move it.
TEST_F(ConfigPlaces, ConfigurationFileUnderAnyNameAndRelativeStart) {
    // The -c file itself is accepted whatever its name; a relative -c of a foreground start is
    // read against the start-up directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    config_places_init("plain.conf", {"section.xml"});
    ASSERT_EQ(chdir(cwd), 0);
    std::string why;
    EXPECT_EQ(config_place_check("plain.conf", ConfigUse::SAVE, why), dir + "/plain.conf") << why;
    EXPECT_EQ(config_place_check(dir + "/plain.conf", ConfigUse::LOAD, why), dir + "/plain.conf") << why;
    EXPECT_EQ(config_place_check("other.xml", ConfigUse::SAVE, why), dir + "/other.xml") << why;
    // A reserved file given relatively is still refused after the directory has been resolved this
    // way.
    EXPECT_EQ(config_place_check("section.xml", ConfigUse::LOAD, why), "");
    EXPECT_EQ(config_place_default(), dir + "/plain.conf");
}

// When the configuration came from a URL, there is no directory, so every file name is refused.
// Saving to the URL is refused too, while loading from another http URL is allowed.
TEST_F(ConfigPlaces, ConfigurationFromAUrlHasNoDirectory) {
    config_places_init("http://127.0.0.1:1/c.xml", {});
    std::string why;
    EXPECT_EQ(config_place_check("x.xml", ConfigUse::SAVE, why), "");
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(config_place_check("x.xml", ConfigUse::LOAD, why), "");
    EXPECT_EQ(config_place_check("http://127.0.0.1:1/c.xml", ConfigUse::SAVE, why), "");
    EXPECT_EQ(config_place_check("http://127.0.0.1:1/d.xml", ConfigUse::LOAD, why), "http://127.0.0.1:1/d.xml");
    EXPECT_EQ(config_place_default(), "http://127.0.0.1:1/c.xml");
}

// Each bound is a local time built from month, day, year, hour and minute. A missing day means 1
// and a missing hour or minute means 0. Before-bounds end at second 59 of their minute. By default
// the after-bounds are 0 and the before-bounds end with the current minute. The epoch and
// current-time boxes replace their whole bound. Sizes take k and g as powers of 1024.
TEST(CacheSearchForm, BoundsFromTheArguments) {
    // Noon UTC on 13 December 2026, in a zone without daylight saving.
    const char *zone = getenv("TZ");
    const std::string saved_zone = zone ? zone : "";
    // With TZ set to UTC, local time equals UTC, so the expected seconds do not depend on the
    // machine. The old zone is restored at the end.
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t now = 1797163200 + 1234;  // 2026-12-13 12:20:34
    // `now` rounded down to its minute: 1234 seconds past the base becomes 1200. Adding 59 gives
    // the default end of the before-bounds.
    const time_t minute = 1797163200 + 1200;
    struct Case {
        const char *what;
        const char *args;
        time_t ma, mb, aa, ab;
        uint64_t min, max;
        size_t errors;
    };
    const Case cases[] = {
        {"defaults", "", 0, minute + 59, 0, minute + 59, 0, 4294967295u, 0},
        {"a whole date", "mamonth=March&maday=2&mayear=2020&mahour=7&maminute=5", 1583132700, minute + 59, 0,
         minute + 59, 0, 4294967295u, 0},
        {"the epoch box replaces its whole bound", "mamonth=March&mayear=2020&maepoch=on", 0, minute + 59, 0,
         minute + 59, 0, 4294967295u, 0},
        {"the current-time box replaces its whole bound", "abmonth=January&abyear=2000&abcurtime=on", 0,
         minute + 59, 0, now, 0, 4294967295u, 0},
        {"a past before-bound ends with its minute", "abmonth=January&abday=1&abyear=2000&abhour=0&abminute=0", 0,
         minute + 59, 0, 946684800 + 59, 0, 4294967295u, 0},
        {"any case of a month", "mamonth=mARCH&mayear=2020", 1583020800, minute + 59, 0, minute + 59, 0, 4294967295u,
         0},
        {"29 February of a leap year", "mamonth=February&maday=29&mayear=2024", 1709164800, minute + 59, 0,
         minute + 59, 0, 4294967295u, 0},
        {"blanks around a number", "mayear=%202020%20&mamonth=March", 1583020800, minute + 59, 0, minute + 59, 0,
         4294967295u, 0},
        {"empty fields are absent", "maday=&mayear=&mamonth=", 0, minute + 59, 0, minute + 59, 0, 4294967295u, 0},
        {"a box replaces a flawed bound", "mamonth=Smarch&maepoch=on&abhour=99&abcurtime=on", 0, minute + 59, 0, now,
         0, 4294967295u, 0},
        {"sizes", "minsize=2k&maxsize=10k", 0, minute + 59, 0, minute + 59, 2048, 10240, 0},
        {"5 GiB", "maxsize=5g", 0, minute + 59, 0, minute + 59, 0, uint64_t(5) << 30, 0},
        {"all sizes", "minsize=2k&maxsize=abc&allsizes=on", 0, minute + 59, 0, minute + 59, 0, 4294967295u, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const CacheSearchForm f = cache_search_form_read(CGIMap(c.args), now);
        EXPECT_EQ(f.modified_after.value, c.ma);
        EXPECT_EQ(f.modified_before.value, c.mb);
        EXPECT_EQ(f.accessed_after.value, c.aa);
        EXPECT_EQ(f.accessed_before.value, c.ab);
        EXPECT_EQ(f.min_size, c.min);
        EXPECT_EQ(f.max_size, c.max);
        EXPECT_EQ(f.errors.size(), c.errors);
    }
    // The defaults that every flawed case below must keep.
    const CacheSearchForm d = cache_search_form_read(CGIMap(""), now);
    // A bound that names no date keeps its defaults and adds a message, which keeps the page from
    // searching; so does a size that does not parse.
    const struct {
        const char *args;
        size_t errors;
    } flawed[] = {
        {"mamonth=Smarch&mayear=2020", 1},  // an unknown month
        {"mayear=99999&mamonth=March", 1},  // a year the calendar cannot hold
        {"aayear=1899", 1},
        {"mbhour=25", 1},
        {"abminute=60", 1},
        {"mbmonth=February&mbday=30&mbyear=2020", 1},
        {"mamonth=February&maday=29&mayear=2023", 1},  // not a leap year
        {"aamonth=April&aaday=31", 1},
        {"maday=0", 1},
        {"mayear=2020x", 1},
        {"mahour=1.5", 1},
        {"maminute=-1", 1},
        {"mahour=x&abhour=y", 2},
        {"minsize=1.5m&maxsize=abc", 2},
    };
    // Each flaw adds one message and leaves every bound and size at its default, so one bad field
    // cannot narrow the search.
    for (const auto &c : flawed) {
        SCOPED_TRACE(c.args);
        const CacheSearchForm f = cache_search_form_read(CGIMap(c.args), now);
        EXPECT_EQ(f.modified_after.value, d.modified_after.value);
        EXPECT_EQ(f.modified_before.value, d.modified_before.value);
        EXPECT_EQ(f.accessed_after.value, d.accessed_after.value);
        EXPECT_EQ(f.accessed_before.value, d.accessed_before.value);
        EXPECT_EQ(f.min_size, d.min_size);
        EXPECT_EQ(f.max_size, d.max_size);
        EXPECT_EQ(f.errors.size(), c.errors);
    }
    // Months are counted from 0. The default after-bound shows January 1970, and the default
    // before-bound shows the current date, with December as 11.
    EXPECT_EQ(d.modified_after.month, 0);
    EXPECT_EQ(d.modified_after.year, 1970);
    EXPECT_EQ(d.modified_before.month, 11);
    EXPECT_EQ(d.modified_before.day, 13);
    EXPECT_EQ(d.modified_before.year, 2026);
    EXPECT_EQ(d.modified_before.hour, 12);
    EXPECT_EQ(d.modified_before.minute, 20);
    // Messages follow the form's own field order: the date message comes before the size message,
    // although minsize comes first in the arguments.
    const CacheSearchForm bad = cache_search_form_read(CGIMap("minsize=1.5m&mbday=32"), now);
    ASSERT_EQ(bad.errors.size(), 2u);
    EXPECT_EQ(bad.errors[0], "Modified before must be a date (a month, a day of that month, a year from 1900 to 9999, "
                             "hour 0 to 23, minute 0 to 59)");
    EXPECT_EQ(bad.errors[1], "Minimum file size must be a file size (for example 120, 10K, 1M)");
    if (zone) {
        setenv("TZ", saved_zone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Twelve months plus an end entry with a null name at index 12. calendar_month_index ignores case
// and returns 12 for an unknown or empty name, so 12 acts as "no month".
TEST(CacheSearchForm, CalendarMonths) {
    ASSERT_EQ(calendar_months.size(), 13u);
    EXPECT_STREQ(calendar_months[0].name, "January");
    EXPECT_EQ(calendar_months[11].option, "<option value=\"December\" %s>December\n");
    EXPECT_EQ(calendar_months[12].name, nullptr);
    EXPECT_EQ(calendar_month_index("december"), 11);
    EXPECT_EQ(calendar_month_index("Smarch"), 12);
    EXPECT_EQ(calendar_month_index(""), 12);
}

namespace {

using net_peers::GeneralScope;
using net_peers::WorldScope;

// Runs one status page builder into a fresh Filebuf and returns its text. The arguments default to
// an empty map and no connection.
std::string page_of(void (*show)(Filebuf &, CGIMap &, CONNECTION_T *), CGIMap args = {},
                    CONNECTION_T *conn = nullptr) {
    Filebuf page;
    show(page, args, conn);
    return std::string(page.view_get());
}

// The number in the cell that follows `prefix` in `page`, or -1.
long long number_after(const std::string &page, const std::string &prefix) {
    const size_t at = page.find(prefix);
    if (at == std::string::npos) return -1;
    // atoll reads the leading digits of the cell. A missing prefix gives -1, so a check such as
    // "at least 5" fails instead of reading elsewhere.
    return std::atoll(page.c_str() + at + prefix.size());
}

// Only plain decimal digits from 1 to 100000 give a size. An absent (empty) value gives -1. Every
// refused value gives 0, including "0" itself, blanks, a sign, a hex prefix and numbers too large
// to hold.
TEST(InterfaceLogSize, Table) {
    struct Case {
        const char *in;
        int want;
    };
    const Case cases[] = {
        {"", -1},     {"50", 50}, {"1", 1},        {"100000", 100000}, {"0", 0},   {"-5", 0},
        {"abc", 0},   {"50x", 0}, {"1000000", 0},  {"100001", 0},      {"+5", 0},  {" 5", 0},
        {"5 ", 0},    {"0x10", 0}, {"99999999999999999999", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(interface_log_size(c.in), c.want);
    }
}

class StatusPages : public ::testing::Test {
protected:
    void SetUp() override {
        // Seven request lines go into the log buffer, the last one holding markup. The log page
        // tests look for these lines.
        for (int i = 0; i < 6; i++) putlog(LOG_REQUEST, "line %d of origin.test", i);
        putlog(LOG_REQUEST, "hostile <script>window.x=1</script> line");
    }
    WorldScope world;
    GeneralScope general{2};

    std::string log_page(const char *body) { return page_of(interface_page_log, CGIMap(body)); }
    // Number of lines the shared log buffer holds now.
    size_t lines_held() { return logbuffer_lines(&world.lb).size(); }
};

// The page starts at size 1000 and lists lines newest first, with markup escaped. The pattern
// filter ignores case. A pattern that does not compile logs a failure and shows every line. The
// pattern is echoed back escaped into its input. "size=50&clear=on" empties the buffer and sets
// its capacity to 50.
TEST_F(StatusPages, LogClearsResizesAndFilters) {
    std::string page = log_page("");
    EXPECT_NE(page.find("name=\"size\" value=\"1000\""), std::string::npos) << page;
    EXPECT_NE(page.find("<tr class=\"listeven\"><td>"), std::string::npos) << page;
    // Newest first, and a log line is text, never markup.
    const size_t hostile = page.find("hostile &lt;script&gt;window.x=1&lt;/script&gt; line");
    ASSERT_NE(hostile, std::string::npos) << page;
    EXPECT_LT(hostile, page.find("line 5 of origin.test"));
    EXPECT_EQ(page.find("<script>window.x"), std::string::npos);

    page = log_page("pattern=ORIGIN");  // case-insensitive
    EXPECT_NE(page.find("line 0 of origin.test"), std::string::npos);
    EXPECT_EQ(page.find("hostile"), std::string::npos);
    page = log_page("pattern=nothing-matches-this");
    EXPECT_EQ(page.find("<tr class=\"listeven\">"), std::string::npos);

    page = log_page("pattern=(");
    EXPECT_NE(page.find("hostile"), std::string::npos);
    EXPECT_NE(page.find("line 0 of origin.test"), std::string::npos);
    // The bad pattern falls back to the whole log rather than an empty page.
    EXPECT_GE(world.log_count("failed to compile regular expression"), 1);

    page = log_page("pattern=%22%3E%3Cscript%3Ewindow.__l%3D1%3C%2Fscript%3E");
    EXPECT_NE(page.find("name=\"pattern\" value=\"&quot;&gt;&lt;script&gt;window.__l=1&lt;/script&gt;\""),
              std::string::npos)
        << page;

    // Clearing leaves no row at all, and a valid size produces no error message.
    page = log_page("size=50&clear=on");
    EXPECT_NE(page.find("name=\"size\" value=\"50\""), std::string::npos);
    EXPECT_EQ(page.find("<tr class=\"listeven\">"), std::string::npos) << page;
    EXPECT_EQ(page.find("Log buffer size must be"), std::string::npos);
    int capacity = 0;
    (void)logbuffer_lines(&world.lb, capacity);
    EXPECT_EQ(capacity, 50);
}

// A size outside 1..100000, including "+5" sent as %2B5, shows the error and keeps size 1000. It
// also skips the clear, so no line is lost.
TEST_F(StatusPages, LogRefusesASizeOutOfRangeAndChangesNothing) {
    const size_t held = lines_held();
    ASSERT_GE(held, 7u);
    for (const char *size : {"abc", "0", "-5", "1000000", "50x", "%2B5", "+"}) {
        SCOPED_TRACE(size);
        const std::string page = log_page((std::string("clear=on&size=") + size).c_str());
        EXPECT_NE(page.find("Log buffer size must be between 1 and 100000"), std::string::npos) << page;
        EXPECT_NE(page.find("name=\"size\" value=\"1000\""), std::string::npos);
        EXPECT_NE(page.find("line 0 of origin.test"), std::string::npos);
        // The buffer may have gained lines (the page can log), but it must not have lost any.
        EXPECT_GE(lines_held(), held);
    }
}

// Each pooled connection is one row: protocol, host, port, user, then the seconds it has been
// idle. An empty user shows as "(none)", and a user name with markup is escaped. Both sockets were
// added five seconds in the past, so the idle cell must read at least 5.
TEST_F(StatusPages, PoolRowsEscapeAndNameNoUser) {
    ServerPool pool;
    // The page reads the pool through the shared world. The pointer is cleared at the end, before
    // the local pool goes away.
    world.g.serverpool = &pool;
    general.pool_set(8, 100);
    const auto five_ago = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    int sv[2][2];
    const char *users[] = {"", "<img src=x onerror=window.__p=1>"};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv[i]), 0);
        ServerPoolKey k;
        k.protocol = "http";
        k.host = "origin.test";
        k.port = 8080;
        k.user = users[i];
        k.password = "p";
        pool.Add(std::make_unique<Socket>(sv[i][0]), k, 1, five_ago);
    }
    const std::string page = page_of(interface_page_pool);
    const std::string first =
        "<tr class=\"listeven\"><td>http</td><td>origin.test</td><td>8080</td><td>(none)</td><td>";
    const std::string second = "<tr class=\"listodd\"><td>http</td><td>origin.test</td><td>8080</td><td>"
                               "&lt;img src=x onerror=window.__p=1&gt;</td><td>";
    EXPECT_GE(number_after(page, first), 5) << page;
    EXPECT_GE(number_after(page, second), 5) << page;
    EXPECT_EQ(page.find("<img"), std::string::npos);
    pool.Clean(1);
    world.g.serverpool = nullptr;
    close(sv[0][1]);
    close(sv[1][1]);
}

// Five hosts get times 0, 10, 20, 30 and 40 seconds ago. The snapshot must walk the hash buckets
// in increasing order, giving each row the age now minus its stored time. The page must escape
// host names and alternate its row classes.
TEST_F(StatusPages, DnsCacheSnapshotWalksBucketsWithAges) {
    const time_t now = time(nullptr);
    HASH_TABLE *table = world.g.dnscache;
    const char *hosts[] = {"origin.test", "<b>x</b>.test", "a.test", "b.test", "c.test"};
    for (int i = 0; i < 5; i++) {
        HASH_NODE *n = hash_insert(table, hosts[i], xstrdup("127.0.0.1"));
        ASSERT_NE(n, nullptr);
        n->time = uint32_t(now - 10 * i);
    }
    const std::vector<DnsCacheRow> rows = dnscache_snapshot(now);
    ASSERT_EQ(rows.size(), 5u);
    int last_bucket = -1;
    for (const DnsCacheRow &r : rows) {
        SCOPED_TRACE(r.host);
        const int b = hash_bucket(table, r.host);
        // Bucket numbers never go down from one row to the next, so rows come out in bucket order.
        EXPECT_GE(b, last_bucket);
        last_bucket = b;
        const auto i = std::find(std::begin(hosts), std::end(hosts), r.host) - std::begin(hosts);
        ASSERT_LT(i, 5);
        EXPECT_EQ(r.age_secs, 10 * i);
        EXPECT_EQ(r.address, "127.0.0.1");
    }
    const std::string page = page_of(interface_page_dnscache);
    EXPECT_NE(page.find("<tr class=\"listhead\"><td>Hostname</td><td>IP address</td><td>Age</td></tr>"),
              std::string::npos);
    EXPECT_GE(number_after(page, "<td>&lt;b&gt;x&lt;/b&gt;.test</td><td>127.0.0.1</td><td>"), 10) << page;
    EXPECT_EQ(page.find("<b>x"), std::string::npos);
    EXPECT_NE(page.find("<tr class=\"listodd\">"), std::string::npos);
}

// Unfiltered and filtered headers are two tables, and the even/odd row classes continue from one
// table into the next. Cookie is even, X-T odd, Host even. Header values are escaped, and the
// exact text pins the whole layout.
TEST_F(StatusPages, HeadersShowBothListsWithClassesAlternatingAcrossThem) {
    std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T *)> conn{connection_new(), connection_free};
    conn->request = header_new();
    conn->request->headers = {{1, "Cookie", "login=abc"}};
    conn->request->filtered = {{1, "X-T", "<b onmouseover=window.__h=1>x</b>"}, {1, "Host", "a.test"}};
    const std::string page = page_of(interface_page_headers, {}, conn.get());
    EXPECT_EQ(page,
              "<tr><td><table class=\"list\">\n"
              "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">Unfiltered</td></tr>\n"
              "<tr class=\"listhead\"><td>Type</td><td>Value</td></tr>\n"
              "<tr class=\"listeven\"><td>Cookie</td><td>login=abc</td></tr>\n"
              "</table></td></tr>\n"
              "<tr><td><br></td></tr>\n"
              "<tr><td><table class=\"list\">\n"
              "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">Filtered</td></tr>\n"
              "<tr class=\"listhead\"><td>Type</td><td>Value</td></tr>\n"
              "<tr class=\"listodd\"><td>X-T</td><td>&lt;b onmouseover=window.__h=1&gt;x&lt;/b&gt;</td></tr>\n"
              "<tr class=\"listeven\"><td>Host</td><td>a.test</td></tr>\n"
              "</table></td></tr>\n");
}

TEST_F(StatusPages, StatsShowTheGroupsAndPrefetchNothing) {
    const std::string page = page_of(interface_page_stats);
    EXPECT_NE(page.find("DNS cache"), std::string::npos) << page;
    EXPECT_NE(page.find("requests"), std::string::npos);
    // The prefetch page writes nothing.
    EXPECT_EQ(page_of(interface_page_prefetch), "");
}

// Slots far above any a unit test's threads claim (they take the lowest spare ones), set for one
// test and freed afterwards.
class ThreadTableSnapshot : public ::testing::Test {
protected:
    // Slot index of the first thread entry the fixture writes.
    static constexpr int FIRST = 9000;
    struct Slot {
        int state;
        unsigned id;
        const char *ip, *method, *url;
        int requests;
    };
    // Writes the slots directly into the global thread table under its lock, so a snapshot never
    // sees a half-written slot. It records how many slots TearDown must reset.
    void set(const std::vector<Slot> &slots) {
        std::lock_guard guard(threadlistlock);
        for (size_t i = 0; i < slots.size(); i++) {
            THREAD_T &t = threads[FIRST + i];
            t.state = slots[i].state;
            t.client_id = slots[i].id;
            t.client_ip = slots[i].ip;
            t.method = slots[i].method;
            t.url = slots[i].url;
            t.requests = slots[i].requests;
        }
        used = slots.size();
    }
    // Restores MAXTHREADS and sets every used slot back to spare and empty, so later tests see no
    // leftover rows.
    void TearDown() override {
        MAXTHREADS = saved_max;
        std::lock_guard guard(threadlistlock);
        for (size_t i = 0; i < used; i++) {
            THREAD_T &t = threads[FIRST + i];
            t.state = THREAD_SPARE;
            t.client_id = 0;
            t.client_ip.clear();
            t.method.clear();
            t.url.clear();
            t.requests = 0;
        }
    }
    // Rows of the slots this test set.
    static std::vector<ThreadRow> ours() {
        std::vector<ThreadRow> out;
        for (auto &r : thread_table_snapshot())
            if (r.client_id >= 70000 && r.client_id < 80000) out.push_back(r);
        return out;
    }
    // Read when the fixture is built, before any test changes MAXTHREADS.
    int saved_max = MAXTHREADS;
    size_t used = 0;
};

// Only in-use and prefetch slots below MAXTHREADS become rows, in table order. Spare, waiting and
// starting slots are left out, and so is the slot at index MAXTHREADS itself.
TEST_F(ThreadTableSnapshot, SnapshotKeepsServingSlotsBelowTheLimitInTableOrder) {
    MAXTHREADS = FIRST + 6;
    set({
        {THREAD_IN_USE, 70001, "127.0.0.1", "GET", "http://origin.test/a", 3},
        {THREAD_SPARE, 70002, "127.0.0.2", "GET", "http://spare/", 1},
        {THREAD_WAITING, 70003, "127.0.0.3", "", "", 0},
        {THREAD_PREFETCH, 70004, "127.0.0.4", "GET", "http://prefetch/", 0},
        {THREAD_STARTING, 70005, "127.0.0.5", "", "", 0},
        {THREAD_IN_USE, 70006, "127.0.0.6", "", "", 1},
        {THREAD_IN_USE, 70007, "127.0.0.7", "GET", "http://beyond-the-limit/", 1},  // slot == MAXTHREADS
    });
    const std::vector<ThreadRow> rows = ours();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].client_id, 70001u);
    EXPECT_EQ(rows[0].client_ip, "127.0.0.1");
    EXPECT_EQ(rows[0].requests, 3);
    EXPECT_EQ(rows[0].method, "GET");
    EXPECT_EQ(rows[0].url, "http://origin.test/a");
    EXPECT_EQ(rows[1].client_id, 70004u);
    EXPECT_EQ(rows[2].client_id, 70006u);
}

// A slot with no method or URL yet shows NONE in both cells. A method and URL holding markup are
// escaped in their cells.
TEST_F(ThreadTableSnapshot, ConnectionsPageEscapesAndShowsNoneForARequestNotYetRecorded) {
    set({
        {THREAD_IN_USE, 70011, "127.0.0.1", "", "", 1},
        {THREAD_IN_USE, 70012, "127.0.0.1", "G<E>T", "http://127.0.0.1/\"><svg/onload=window.__c=1>", 2},
    });
    WorldScope world;
    const std::string page = page_of(interface_page_connections);
    EXPECT_NE(page.find("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Method</td>"
                        "<td>URL</td></tr>\n"),
              std::string::npos);
    EXPECT_NE(page.find("<td>70011</td><td>127.0.0.1</td><td>1</td><td>NONE</td><td>NONE</td></tr>\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<td>70012</td><td>127.0.0.1</td><td>2</td><td>G&lt;E&gt;T</td>"
                        "<td>http://127.0.0.1/&quot;&gt;&lt;svg/onload=window.__c=1&gt;</td></tr>\n"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<svg"), std::string::npos);
}

// Pages are built while a load updates the general section, whose rule compile reports a pattern
// that does not compile: the section lock, the log buffer lock and the thread table never wait on
// one another, so every page completes.
TEST(StatusPagesConcurrency, PagesCompleteWhileTheGeneralSectionUpdates) {
    WorldScope world;
    GeneralScope general{2};
    constexpr int ROUNDS = 200;
    std::atomic<int> built{0};
    std::atomic<bool> stop{false};
    std::thread updater([&] {
        // The updater stops once both builders are done, even if its own count is not reached.
        for (int i = 0; i < 10 * ROUNDS && !stop.load(); i++) {
            // Holds log lines written during the update inside this scope.
            LogDeferral deferral;
            std::unique_lock guard(*general.section);
            general.section->subsections.at(0).items.front().fields[10].value_text = i % 2 ? "(" : "text/.*";
            general.section->update();
        }
    });
    auto builder = [&](void (*show)(Filebuf &, CGIMap &, CONNECTION_T *), const char *args) {
        for (int i = 0; i < ROUNDS; i++) {
            Filebuf page;
            CGIMap a(args);
            show(page, a, nullptr);
            if (page.size_get() > 0) built++;
        }
    };
    std::thread connections(builder, interface_page_connections, "");
    std::thread log(builder, interface_page_log, "pattern=compile");
    connections.join();
    log.join();
    stop = true;
    updater.join();
    EXPECT_EQ(built.load(), 2 * ROUNDS);
    EXPECT_GE(world.log_count("failed to compile regular expression"), 1);
}

}  // namespace

namespace {

// One row of the HTML tree page at `depth`, holding `cell`.
std::string tree_row(int depth, std::string_view cell) {
    // Row for one node: a spacer 36 pixels wide per depth level, then the cell.
    return "<tr><td><table border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td width=\"" +
           std::to_string(depth * 36) + "\"></td><td>" + std::string(cell) + "</td></tr></table></td></tr>\n";
}

// Parses the whole document, closes the stream, and renders the tree from the root at depth 0.
std::string tree_rows(std::string_view doc) {
    HTMLStream s;
    (void)s.Add(doc);
    (void)s.Add(nullptr, 0);
    Filebuf rows;
    show_htmltree_node(rows, s.root_get(), 0);
    return std::string(rows.view_get());
}

size_t count_of(std::string_view text, std::string_view what) {
    size_t n = 0;
    // Counts occurrences that do not overlap: each search resumes after the previous match.
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

}  // namespace

// A tag's row is its name followed by name="value" pairs, each with a trailing blank. A text row
// is the text in quotes, with markup escaped, blanks as &nbsp; and line breaks as <br>. Children
// are one depth level deeper than their parent.
TEST(ShowHtmltreeNode, RowsForTagsAttributesTextsAndComments) {
    struct Case {
        std::string_view doc;
        std::string rows;
    };
    const Case cases[] = {
        {"<html><body>t</body></html>", tree_row(0, "html ") + tree_row(1, "body ") + tree_row(1, "\"t\"")},
        // Markup inside an attribute of the page is cut into nodes by the stream; none of it may
        // turn into markup here.
        {"<p title=\"<img src=x onerror=alert(1)>\">x</p>",
         tree_row(0, "\"p&nbsp;title=&quot;\"") + tree_row(0, "img src=\"x\" onerror=\"alert(1)\" ") +
             tree_row(0, "\"&quot;&gt;x\"")},
        // Names and values of tags and attributes are escaped.
        {"<a&b c&d=\"e\" f=&lt;g&gt;>z",
         tree_row(0, "a&amp;b c&amp;d=\"e\" f=\"&amp;lt;g&amp;gt;\" ") + tree_row(0, "\"z\"")},
        // Text keeps its breaks and blanks visible; a comment is text of its own.
        {"a<!-- <b> -->b\nc  d", tree_row(0, "\"a&lt;!--&nbsp;&lt;b&gt;&nbsp;--&gt;b<br>c&nbsp;&nbsp;d\"")},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(tree_rows(c.doc), c.rows);
    }
}

TEST(ShowHtmltreeNode, DeepAndWideTreesStayOffTheStack) {
    constexpr int LEVELS = int(HTMLSTREAM_NODES_MAX);
    std::string deep;
    for (int i = 0; i < LEVELS; i++) deep += "<div>";
    for (int i = 0; i < LEVELS; i++) deep += "</div>";
    // The nested divs must each produce exactly one row, however the stream folded them.
    const std::string deep_rows = tree_rows(deep);
    EXPECT_EQ(count_of(deep_rows, "<td>div </td>"), size_t(LEVELS));

    // Body plus the siblings make HTMLSTREAM_NODES_MAX nodes, the most the stream keeps.
    constexpr int SIBLINGS = int(HTMLSTREAM_NODES_MAX) - 1;
    std::string wide = "<body>";
    for (int i = 0; i < SIBLINGS; i++) wide += "<i>";
    const std::string wide_rows = tree_rows(wide);
    EXPECT_EQ(count_of(wide_rows, "<td>i </td>"), size_t(SIBLINGS));
}

namespace {

// Runs the line diff into a string for direct comparison.
std::string diff_rows(std::string_view old_text, std::string_view new_text) {
    std::string rows;
    show_filebuf_diff_rows(rows, old_text, new_text);
    return rows;
}

// One difference block: "Line n" for the first differing line, then the removed lines and the
// added lines, each escaped inside its own pre.
std::string diff_change(int line, std::string_view removed, std::string_view added) {
    return "<tr class=\"diffline\"><td>Line " + std::to_string(line) + "</td></tr>\n" +
           "<tr class=\"diffremoved\"><td><pre>" + std::string(removed) + "</pre></td></tr>\n" +
           "<tr class=\"diffadded\"><td><pre>" + std::string(added) + "</pre></td></tr>\n";
}

}  // namespace

// A block ends once the texts agree again, either on a run of equal lines or on equal tails. In
// "no resynchronisation point", no such run follows, so everything after "a" is one block. In
// "changes resynchronise twice", three equal lines separate the two blocks. Line numbers count
// from 1.
TEST(ShowFilebufDiff, Table) {
    struct Case {
        const char *what;
        std::string_view old_text, new_text;
        std::string rows;
    };
    const Case cases[] = {
        {"equal bodies", "a\nb\nc\n", "a\nb\nc\n", ""},
        {"one changed line", "a\nb\nc\nd\ne\n", "a\nB\nc\nd\ne\n", diff_change(2, "b\n", "B\n")},
        {"an insertion", "a\nb\nc\nd\n", "a\nnew\nb\nc\nd\n", diff_change(2, "", "new\n")},
        {"a deletion", "a\nold\nb\nc\nd\n", "a\nb\nc\nd\n", diff_change(2, "old\n", "")},
        {"changes resynchronise twice", "1\nx\n2\n3\n4\ny\n5\n6\n7\n", "1\nX\n2\n3\n4\nY\n5\n6\n7\n",
         diff_change(2, "x\n", "X\n") + diff_change(6, "y\n", "Y\n")},
        {"a change before equal tails", "a\nb\nx\nc\n", "a\nb\ny\nc\n", diff_change(3, "x\n", "y\n")},
        {"no resynchronisation point", "a\nb\nc\nd\n", "a\nw\nb\nx\nc\n",
         diff_change(2, "b\nc\nd\n", "w\nb\nx\nc\n")},
        {"markup in lines is escaped", "<b>\n", "<i>&\n", diff_change(1, "&lt;b&gt;\n", "&lt;i&gt;&amp;\n")},
        {"one body empty", "", "a\n", diff_change(1, "", "a\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(diff_rows(c.old_text, c.new_text), c.rows);
    }
}

// With 100000 lines on each side, the diff must still finish. When every line differs, there is
// one block: its 3 row endings plus 2 × LINES lines inside the pres give 2 × LINES + 3 line
// breaks. When every fourth line changes, the three equal lines after each change close the block,
// giving LINES / 4 blocks.
TEST(ShowFilebufDiff, LargeBodiesThatDifferEverywhereOrOftenFinish) {
    constexpr int LINES = 100000;
    std::string old_text, new_text, often;
    for (int i = 0; i < LINES; i++) {
        old_text += "old " + std::to_string(i) + "\n";
        new_text += "new " + std::to_string(i) + "\n";
        often += (i % 4 == 0 ? "new " : "old ") + std::to_string(i) + "\n";
    }
    const std::string all = diff_rows(old_text, new_text);
    EXPECT_EQ(count_of(all, "diffline"), 1u);
    EXPECT_EQ(count_of(all, "\n"), size_t(2 * LINES + 3));
    // Every fourth line changed: each difference ends three lines later.
    const std::string some = diff_rows(old_text, often);
    EXPECT_EQ(count_of(some, "diffline"), size_t(LINES / 4));
}

TEST(ShowFilebufDiff, PageFrameWithEscapedTitle) {
    TiXmlDocument doc;
    // The page frame comes from the real section template, so the globals are swapped to a loaded
    // copy and restored after the page is sent.
    ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
    TiXmlDocument *const saved_xml = sectionxml;
    sectionxml = &doc;
    auto section = std::make_unique<TemplateSection>();
    TemplateSection *const saved_section = template_section;
    template_section = section.get();

    ConnPtr conn(connection_new());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn->client = std::make_unique<Socket>(fds[0]);
    conn->request = header_new();
    conn->request->host = "a<b>";
    conn->request->path = "/\"<x>";
    Filebuf old_body, new_body;
    old_body.Add("same\n<old>\n");
    new_body.Add("same\n<new>\n");
    show_filebuf_diff(conn.get(), old_body, new_body);
    const std::string got = drain(fds[1]);
    close(fds[1]);
    template_section = saved_section;
    sectionxml = saved_xml;

    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_TRUE(body.starts_with("<!DOCTYPE HTML PUBLIC")) << body;
    // Host and path go into the title escaped, quotes included.
    EXPECT_NE(body.find("<title>Rewrite diff for a&lt;b&gt;/&quot;&lt;x&gt;</title>"), std::string::npos) << body;
    EXPECT_NE(body.find("<table class=\"list\">\n" + diff_change(2, "&lt;old&gt;\n", "&lt;new&gt;\n") +
                        "</table></body></html>\n"),
              std::string::npos)
        << body;
    EXPECT_TRUE(body.ends_with("</table></body></html>\n")) << body;
}

// The real template service for a page's style sheet, and a client on a socket pair.
class DiagnosticPage : public testing::Test {
protected:
    // Loads the section template into the globals, gives the connection a client socket whose
    // other end the test reads, and sets a host with markup to check that it is escaped.
    void SetUp() override {
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        saved_xml = sectionxml;
        sectionxml = &doc;
        section = std::make_unique<TemplateSection>();
        saved_section = template_section;
        template_section = section.get();
        conn.reset(connection_new());
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn->client = std::make_unique<Socket>(fds[0]);
        peer = fds[1];
        conn->request = header_new();
        conn->request->host = "h<1>";
        conn->request->path = "/p";
    }
    void TearDown() override {
        template_section = saved_section;
        sectionxml = saved_xml;
        if (peer >= 0) close(peer);
    }
    // The body of the page the client got.
    std::string page() {
        // Everything after the first blank line, or the whole text if no header ended.
        const std::string got = drain(peer);
        const size_t end = got.find("\r\n\r\n");
        return end == std::string::npos ? got : got.substr(end + 4);
    }

    TiXmlDocument doc;
    TiXmlDocument *saved_xml = nullptr;
    std::unique_ptr<TemplateSection> section;
    TemplateSection *saved_section = nullptr;
    ConnPtr conn;
    int peer = -1;
};

// The raw page shows a body with zero bytes whole, each zero as the replacement character.
TEST_F(DiagnosticPage, RawBodyWithNulIsShownWhole) {
    Filebuf body;
    static constexpr char BYTES[] = "a\0<b>\0\0end\n";
    // The size without the final NUL of the literal keeps the embedded zeros in the body.
    body.Add(std::string_view(BYTES, sizeof BYTES - 1));
    show_filebuf(conn.get(), body);
    const std::string got = page();
    EXPECT_NE(got.find("<pre>\na&#xFFFD;&lt;b&gt;&#xFFFD;&#xFFFD;end\n</pre>\n</body></html>\n"), std::string::npos)
        << got;
}

// Variables are listed in byte order of their names: "C" sorts before "a<x>" and "b". Names are
// escaped, and values show blanks as &nbsp; and breaks as <br>. Row classes alternate from even.
TEST_F(DiagnosticPage, VariablesInNameOrderWithBreaksVisible) {
    conn->variables["b"] = "two\nlines";
    conn->variables["a<x>"] = "v & w";
    conn->variables["C"] = "";
    show_variables(conn.get());
    const std::string got = page();
    EXPECT_NE(got.find("<title>Variables for h&lt;1&gt;/p</title>"), std::string::npos) << got;
    EXPECT_NE(got.find("<tr class=\"listhead\"><td><b>Name</b></td><td><b>Value</b></td></tr>\n"
                       "<tr class=\"listeven\"><td>C</td><td></td></tr>\n"
                       "<tr class=\"listodd\"><td>a&lt;x&gt;</td><td>v&nbsp;&amp;&nbsp;w</td></tr>\n"
                       "<tr class=\"listeven\"><td>b</td><td>two<br>lines</td></tr>\n"
                       "</table> </td></tr></table> </body></html>\n"),
              std::string::npos)
        << got;
}

// TRANSFER_UNLIMITED is shown as "4.0 GB". Sizes use one decimal and 1024-based units, so 6 << 30
// shows as "6.0 GB" and 1536 bytes as "1.5 KB".
TEST_F(DiagnosticPage, LimitsShowUnlimitedAs4GBAndLargeAllowancesInFull) {
    struct Case {
        uint64_t download, upload;
        std::string_view download_text, upload_text;
    };
    constexpr Case CASES[] = {
        {TRANSFER_UNLIMITED, TRANSFER_UNLIMITED, "4.0 GB", "4.0 GB"},
        {uint64_t(6) << 30, 1536, "6.0 GB", "1.5 KB"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.download_text);
        conn->download_left = c.download;
        conn->upload_limit = c.upload;
        limits_show(conn.get());
        const std::string got = page();
        EXPECT_NE(got.find("<tr><td>Download limit</td><td>" + std::string(c.download_text) + "</td></tr>\n"
                           "<tr><td>Upload limit</td><td>" + std::string(c.upload_text) + "</td></tr>\n"),
                  std::string::npos)
            << got;
    }
}

// The raw client header is shown escaped in a pre. Without a response, the server header section
// is still drawn, with an empty pre.
TEST_F(DiagnosticPage, HeadersEscapedAndWithoutAResponse) {
    conn->request->raw = "GET http://h/ HTTP/1.1\r\nX-A: <b>&\r\n\r\n";
    show_headers(conn.get());
    const std::string got = page();
    EXPECT_NE(got.find("<title>HTTP headers to/from h&lt;1&gt;/p</title>"), std::string::npos) << got;
    EXPECT_NE(got.find("<tr class=\"dialoghead\"><td align=\"center\">Client header</td></tr>\n<tr><td><pre>"
                       "GET http://h/ HTTP/1.1\r\nX-A: &lt;b&gt;&amp;\r\n\r\n</pre></td></tr>\n"
                       "<tr class=\"dialoghead\"><td align=\"center\">Server header</td></tr>\n<tr><td><pre></pre>"),
              std::string::npos)
        << got;
    EXPECT_TRUE(got.ends_with("</table></td></tr></table></body></html>\n")) << got;
}
