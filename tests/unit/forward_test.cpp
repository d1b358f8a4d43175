/*
 * Tests for the forwarding walk that picks a parent proxy for each request, the CARP hash, ICP
 * peer queries and peer up/down status, ICP packet send, receive and reply building, and ICP
 * server start-up. ForwardWalk swaps the globals sectionxml and cache_section for its own loaded
 * document and sections, then restores them in TearDown. Its load() writes Rule values into the
 * section's first subsection and rebuilds the rule list. Its route() resets one reused connection,
 * parses a request line with a fixed Host header, runs forward_do and renders the choice as
 * host:port/type, or "" for direct. IcpResponder threads act as scripted ICP peers on loopback
 * addresses, while UdpPair, raw_message and query_for build the datagrams and messages that the
 * packet and reply tests feed in. IcpServer swaps only the cache section and the log level around
 * icp_thread.
 */
#include "forward.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "cache.h"
#include "failsafe.h"
#include "header.h"
#include "log.h"
#include "log_capture.h"
#include "main.h"
#include "network.h"
#include "test_paths.h"
#include "urlcommand.h"
#include "xml.h"

namespace {

// One forwarding rule as the tests state it. The defaults give an enabled HTTP parent for http,
// ftp and CONNECT, with no profile, port -1, no user and ICP type 0, which the ICP table below
// treats as a parent without ICP. RuleTable shows port -1 resolving to 3128, or to 443 for a
// tunnel.
struct Rule {
    std::string host;
    int forward_type;
    int protocol_mask;
    // Comma-separated profile names; load() splits them into a StringList, and an empty string
    // leaves the rule open to every request in RuleTable.
    std::string profiles;
    int port;
    bool enabled;
    std::string user;
    int icp_type;
    int icp_port;

    // Not explicit, so a braced list such as {"p1.test"} or {"p1.test", FORWARD_TUNNEL} in a rule
    // vector builds a Rule, filling the constructor arguments in order.
    Rule(std::string host, int forward_type = FORWARD_HTTP,
         int protocol_mask = FORWARD_MASK_HTTP | FORWARD_MASK_FTP | FORWARD_MASK_CONNECT, std::string profiles = "",
         int port = -1, bool enabled = true, std::string user = "", int icp_type = 0, int icp_port = 3130)
        : host(std::move(host)), forward_type(forward_type), protocol_mask(protocol_mask),
          profiles(std::move(profiles)), port(port), enabled(enabled), user(std::move(user)), icp_type(icp_type),
          icp_port(icp_port) {}
};

// An ICP rule for the peer at host:icp_port.
Rule icp_peer(const std::string &host, int icp_type, int icp_port) {
    // Only the two ICP fields differ from the defaults; the rule's HTTP port stays -1, so a chosen
    // ICP peer is reported on 3128.
    return Rule(host, FORWARD_HTTP, FORWARD_MASK_HTTP | FORWARD_MASK_FTP | FORWARD_MASK_CONNECT, "", -1, true, "",
                icp_type, icp_port);
}

// A scripted ICP peer on a loopback address: answers every query with `opcode` (echoing its
// number), or stays silent with -1, and counts the queries. Its thread polls with a short
// time-out so that it stops promptly.
class IcpResponder {
public:
    // The port in the bind address is zero, so the system picks one and getsockname writes it back
    // into `a` before `port` is read. A failed socket, bind or getsockname marks the test failed
    // without throwing.
    explicit IcpResponder(const char *address, int opcode) : opcode(opcode) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "no ICP responder on " << address;
        port = ntohs(a.sin_port);
        // The thread starts last, after fd and port are set, because run() reads fd from its first
        // iteration.
        thread = std::thread([this] { run(); });
    }
    // Setting stopping first lets run() leave within one 20 ms poll. The join comes before close,
    // so the thread never polls or reads a closed descriptor.
    ~IcpResponder() {
        stopping = true;
        thread.join();
        close(fd);
    }
    // The opcode is atomic, so a change takes effect from the next query that run() reads.
    void answer_with(int op) { opcode = op; }

    int port = 0;
    // Counts every datagram of at least 24 bytes, including those a silent responder leaves
    // unanswered; tests compare it after routing to tell which peers were asked.
    std::atomic<int> queries{0};

private:
    void run() {
        unsigned char buf[2048];
        while (!stopping) {
            pollfd p = {fd, POLLIN, 0};
            // The short time-out re-checks stopping at least every 20 ms; a time-out or poll error
            // simply loops.
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            // 24 bytes is the 20-byte header plus the 4-byte requester address. Anything shorter
            // is neither counted nor answered.
            if (n < 24) continue;
            queries++;
            // Read once, so a concurrent answer_with cannot change the opcode halfway through
            // building one reply.
            const int op = opcode;
            if (op < 0) continue;
            // The reply: the query's header with the new opcode, then its URL.
            const size_t url_len = strnlen(reinterpret_cast<char *>(buf) + 24, size_t(n) - 24);
            unsigned char out[2048];
            // Copying the query's first 20 bytes keeps its request number, options and sender
            // address in the reply. The query's 4-byte requester address at offsets 20 to 23 is
            // left out.
            std::memcpy(out, buf, 20);
            out[0] = static_cast<unsigned char>(op);
            const size_t total = 20 + url_len + 1;
            // The length field is big-endian in bytes 2 and 3. For 41 these are 0 and 41.
            out[2] = static_cast<unsigned char>(total >> 8);
            out[3] = static_cast<unsigned char>(total);
            std::memcpy(out + 20, buf + 24, url_len);
            // The NUL is always written, because strnlen stops at the datagram's end even when the
            // query's URL had no terminator.
            out[20 + url_len] = 0;
            (void)sendto(fd, out, total, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    // Bound to the loopback address given to the constructor; only run() reads from it until the
    // destructor closes it.
    int fd = -1;
    // An ICP opcode to answer with, or -1 to stay silent while still counting queries.
    std::atomic<int> opcode;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Each test gets a fresh ForwardSection and CacheSection built from etc/section.xml, and one
// connection reused by every route() call.
class ForwardWalk : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous document is saved before the load is asserted, so TearDown restores
        // sectionxml even when loading fails and the body is skipped.
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        // The sections are built only after sectionxml points at the test's own document.
        section = std::make_unique<ForwardSection>();
        cache = std::make_unique<CacheSection>();
        previous_cache = cache_section;
        // The forwarding code reaches the cache settings through the global cache_section, so the
        // ICP time-out set below through `cache` is the one it sees.
        cache_section = cache.get();
        // A default wait for ICP exchanges. Tests that need every answering peer heard raise it to
        // ANSWER_WAIT_MS, and StatusesStayWithTheirRuleList lowers it.
        icp_timeout(500);
        conn.reset(connection_new());
        // The proxy's own name. The RuleTable case "own name never used" and the CARP self score
        // both depend on it.
        std::strcpy(proxyhost, "self.test");
    }
    void TearDown() override {
        // Undoes SetUp in reverse order: the proxy name, the section, the cache global, and
        // finally the document pointer.
        proxyhost[0] = 0;
        section.reset();
        cache_section = previous_cache;
        cache.reset();
        sectionxml = previous;
    }

    // Writes the ICP wait in milliseconds while holding the cache's mutex; the lock returned as
    // `held` is released on return.
    void icp_timeout(int ms) {
        auto held = cache->mutex_lock();
        cache->icptimeout->int_value = ms;
    }

    // Replaces the whole rule list under the section's lock. Section field 0 switches forwarding
    // on or off, and each Rule maps onto item fields 0, 2, 3, 4, 5, 7, 8, 9, 10 and 11. Fields 1
    // and 6 keep whatever Item sets.
    void load(const std::vector<Rule> &rules, bool enabled = true) {
        std::unique_lock guard(*section);
        section->fields[0].int_value = enabled ? 1 : 0;
        Subsection &list = section->subsections.at(0);
        // Clearing first makes every call a full replacement rather than an append to an earlier
        // test's rules.
        list.items.clear();
        for (const auto &r : rules) {
            Item item(list);
            item.fields[0].int_value = r.enabled ? 1 : 0;
            item.fields[2].string_list = StringList(r.profiles, ',');
            item.fields[3].value_text = r.host;
            item.fields[4].value_text = r.user;
            // A password "pw" is set only alongside a user;
            // ChosenPeerCarriesCredentialsLogAndPeerCode checks it is handed to the connection.
            item.fields[5].value_text = r.user.empty() ? "" : "pw";
            item.fields[7].int_value = r.port;
            item.fields[8].int_value = r.icp_type;
            item.fields[9].int_value = r.icp_port;
            item.fields[10].int_value = r.forward_type;
            item.fields[11].int_value = r.protocol_mask;
            list.items.push_back(std::move(item));
        }
        // update() runs while `guard` still holds the lock.
        // DownPeerIsSkippedForThirtySecondsThenAskedAgain shows that the rebuilt list starts with
        // every peer up.
        section->update();
    }

    // The route chosen for a request line, "" when direct.
    std::string route(const std::string &line, int flags = 0, const std::string &profile = "") {
        // The connection is reused across calls, so the previous request's choice, flags and peer
        // fields are reset before this one.
        connection_request_reset(conn.get());
        conn->flags = flags;
        if (!profile.empty()) conn->active_profiles.push_back(profile);
        // Every request carries Host origin.test. The request line alone decides the scheme,
        // method and path that the rules test.
        conn->request = http_header_parse_request(line + "\r\nHost: origin.test\r\n\r\n");
        EXPECT_NE(conn->request, nullptr);
        // "?" matches no expected route, so a parse failure also fails the caller's comparison.
        if (!conn->request) return "?";
        EXPECT_EQ(section->forward_do(conn.get()), 0);
        if (conn->forward_type == FORWARD_DIRECT) return "";
        // For example, a tunnel rule with port -1 renders as "p1.test:443/3", where the final
        // number is the connection's forward_type.
        return conn->peer_host + ":" + std::to_string(conn->peer_port) + "/" + std::to_string(conn->forward_type);
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<ForwardSection> section;
    std::unique_ptr<CacheSection> cache;
    CacheSection *previous_cache = nullptr;
    std::unique_ptr<CONNECTION_T> conn;
};

}  // namespace

// The ICP wait of tests whose answering peers must all be heard: an exchange ends as soon as every
// peer has answered, so only a silent peer waits it out, and a responder thread on a busy machine
// gets the time it may need.
constexpr int ANSWER_WAIT_MS = 3000;

// Each case loads its own rules and routes one request. SCOPED_TRACE names the failing case,
// because all cases share one loop.
TEST_F(ForwardWalk, RuleTable) {
    const int http = FORWARD_MASK_HTTP, ftp = FORWARD_MASK_FTP, connect = FORWARD_MASK_CONNECT;
    struct Case {
        const char *what;
        std::vector<Rule> rules;
        std::string line;
        int flags;
        std::string profile;
        std::string want;
    };
    // The cases cover rule order, default ports, the proxy's own name, disabled rules, an empty
    // host (which, when its mask passes, ends the walk as direct), protocol masks, scheme letter
    // case, profiles, HTTPS connections that need a non-HTTP parent, and ICP rules that are never
    // picked without a query.
    const Case cases[] = {
        {"first passing rule", {{"p1.test", FORWARD_HTTP, http, "", 8080}}, "GET http://origin.test/ HTTP/1.1", 0, "",
         "p1.test:8080/0"},
        {"port -1 is 3128", {{"p1.test"}}, "GET http://origin.test/ HTTP/1.1", 0, "", "p1.test:3128/0"},
        {"port -1 is 443 for a tunnel", {{"p1.test", FORWARD_TUNNEL}}, "GET http://origin.test/ HTTP/1.1", 0, "",
         "p1.test:443/3"},
        {"own name never used", {{"self.test"}, {"p2.test"}}, "GET http://origin.test/ HTTP/1.1", 0, "",
         "p2.test:3128/0"},
        {"disabled rule skipped", {{"p1.test", FORWARD_HTTP, http, "", -1, false}, {"p2.test"}},
         "GET http://origin.test/ HTTP/1.1", 0, "", "p2.test:3128/0"},
        {"empty host first ends the walk", {{""}, {"p1.test"}}, "GET http://origin.test/ HTTP/1.1", 0, "", ""},
        {"empty host skipped by its mask", {{"", FORWARD_HTTP, ftp}, {"p1.test"}}, "GET http://origin.test/ HTTP/1.1",
         0, "", "p1.test:3128/0"},
        {"ftp mask does not take http", {{"p1.test", FORWARD_HTTP, ftp}}, "GET http://origin.test/ HTTP/1.1", 0, "",
         ""},
        {"ftp mask takes ftp", {{"p1.test", FORWARD_HTTP, ftp}}, "GET ftp://origin.test/f HTTP/1.1", 0, "",
         "p1.test:3128/0"},
        {"scheme letter case ignored", {{"p1.test", FORWARD_HTTP, http}}, "GET HTTP://origin.test/ HTTP/1.1", 0, "",
         "p1.test:3128/0"},
        {"other schemes pass any mask", {{"p1.test", FORWARD_HTTP, http}}, "GET gopher://origin.test/ HTTP/1.1", 0,
         "", "p1.test:3128/0"},
        {"CONNECT needs 4", {{"p1.test", FORWARD_HTTP, http | ftp}}, "CONNECT origin.test:443 HTTP/1.1", 0, "", ""},
        {"CONNECT with 4", {{"p1.test", FORWARD_HTTP, connect}}, "CONNECT origin.test:443 HTTP/1.1", 0, "",
         "p1.test:3128/0"},
        {"profile selects the rule", {{"p1.test", FORWARD_HTTP, http, "staff"}, {"p2.test"}},
         "GET http://origin.test/ HTTP/1.1", 0, "staff", "p1.test:3128/0"},
        {"profile missing skips the rule", {{"p1.test", FORWARD_HTTP, http, "staff"}, {"p2.test"}},
         "GET http://origin.test/ HTTP/1.1", 0, "", "p2.test:3128/0"},
        {"https skips HTTP parents", {{"p1.test"}, {"s5.test", FORWARD_SOCKS5}}, "GET http://origin.test/ HTTP/1.1",
         CONN_HTTPS, "", "s5.test:3128/2"},
        {"https with only an HTTP parent goes direct", {{"p1.test"}}, "GET http://origin.test/ HTTP/1.1", CONN_HTTPS,
         "", ""},
        {"ICP peers are not chosen without a query", {{"p1.test", FORWARD_HTTP, http, "", -1, true, "", 1}},
         "GET http://origin.test/ HTTP/1.1", 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Reloading per case gives every case its own rule list, starting with every peer up.
        load(c.rules);
        EXPECT_EQ(route(c.line, c.flags, c.profile), c.want);
    }
}

// Forwarding switched off sends the request direct. With forwarding on, BYPASS_FORWARD on the
// connection does the same even though p1.test would match.
TEST_F(ForwardWalk, NothingWhenOffOrBypassed) {
    load({{"p1.test"}}, false);
    EXPECT_EQ(route("GET http://origin.test/ HTTP/1.1"), "");
    load({{"p1.test"}});
    // The request is built by hand rather than through route(), because route() resets the
    // connection and the bypass bit must be set after that reset.
    connection_request_reset(conn.get());
    conn->bypass_bits = BYPASS_FORWARD;
    conn->request = http_header_parse_request("GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n");
    ASSERT_NE(conn->request, nullptr);
    (void)section->forward_do(conn.get());
    EXPECT_EQ(conn->forward_type, FORWARD_DIRECT);
}

// The rule has user "alice", so load() also gives it the password "pw". These travel with the
// request, together with the default-parent peer code and a forwarding log line.
TEST_F(ForwardWalk, ChosenPeerCarriesCredentialsLogAndPeerCode) {
    load({{"p1.test", FORWARD_HTTP, FORWARD_MASK_HTTP, "", 3129, true, "alice"}});
    LogCapture log;
    const int saved_level = loglevel;
    // Only with LOG_FORWARD enabled is the "forwarding to" line written for the capture; the
    // previous level is restored straight after.
    loglevel = LOG_FORWARD;
    EXPECT_EQ(route("GET http://origin.test/ HTTP/1.1"), "p1.test:3129/0");
    loglevel = saved_level;
    EXPECT_EQ(conn->peer_user, "alice");
    EXPECT_EQ(conn->peer_password, "pw");
    EXPECT_TRUE(conn->peer_credentials_used);
    EXPECT_EQ(conn->log_entry.peer_code, PEER_DEFAULT_PARENT);
    EXPECT_TRUE(log.has("forwarding: forwarding to p1.test:3129"));

    // The credentials go with the request; the connection remembers that a parent wanted them.
    load({{"p2.test"}});
    EXPECT_EQ(route("GET http://origin.test/ HTTP/1.1"), "p2.test:3128/0");
    // The new parent has no user, so none is copied, yet peer_credentials_used stays true from the
    // earlier request on the same connection.
    EXPECT_TRUE(conn->peer_user.empty());
    EXPECT_TRUE(conn->peer_credentials_used);
}

// The walk stops at the empty host, so p3.test is never a candidate. Only p1.test and p2.test may
// come back, and both must appear within 200 tries.
TEST_F(ForwardWalk, PicksAmongEqualCandidatesOnly) {
    load({{"p1.test"}, {"p2.test"}, {""}, {"p3.test"}});
    bool seen1 = false, seen2 = false;
    for (int i = 0; i < 200 && !(seen1 && seen2); i++) {
        const std::string r = route("GET http://origin.test/ HTTP/1.1");
        ASSERT_TRUE(r == "p1.test:3128/0" || r == "p2.test:3128/0") << r;
        seen1 |= r == "p1.test:3128/0";
        seen2 |= r == "p2.test:3128/0";
    }
    EXPECT_TRUE(seen1 && seen2);
}

// With modulus 0 the raw 32-bit score is returned; a non-zero modulus keeps results below it, as
// the last loop checks. The case with modulus 10 gives 2, which is also 2726777292 mod 10.
TEST(CarpHash, Vectors) {
    struct Case {
        std::string_view url, member;
        uint32_t modulus;
        uint32_t want;
    };
    const Case cases[] = {
        {"", "", 0, 0},
        {"", "127.0.0.2", 0, 3569423286u},
        {"http://origin.test/b.html", "127.0.0.2", 0, 2726777292u},
        {"http://origin.test/b.html", "127.0.0.2", 10, 2},
        {"http://origin.test/b.html", "127.0.0.3", 0, 1415323766u},
        // Bytes above 127 count as negative; taken unsigned the score would be 1313546191.
        {"http://origin.test/\xC3\xA9", "127.0.0.2", 0, 3460687400u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " / " + std::string(c.member));
        EXPECT_EQ(carp_hash(c.url, c.member, c.modulus), c.want);
    }
    // 200 different URLs with modulus 10 all land in the range 0 to 9.
    for (int i = 0; i < 200; i++) EXPECT_LT(carp_hash("http://h/" + std::to_string(i), "m", 10), 10u);
}

// With CARP switched on, each rule's host is scored against the request URL. The highest score
// wins unless the proxy's own name scores at least as high, in which case the request goes direct.
// The ICP-typed third rule is scored like the others.
TEST_F(ForwardWalk, CarpPicksTheHighestScoreOrServesItself) {
    load({{"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.4", FORWARD_HTTP, FORWARD_MASK_HTTP, "", -1, true, "", 1}});
    {
        std::unique_lock guard(*section);
        // Section field 1 switches CARP on; it is set under the section's lock, as load() does.
        section->fields[1].int_value = 1;  // carp
    }
    int direct = 0, peers = 0;
    for (int i = 0; i < 60; i++) {
        const std::string path = "/obj" + std::to_string(i);
        // The scored URL carries the port :80, which the request line leaves out, and the expected
        // winners are computed from this form.
        const std::string url = "http://origin.test:80" + path;
        // Starting from 0 with a strict greater-than, the first of equal top scores wins, and a
        // peer scoring 0 can never be chosen.
        uint32_t best = 0;
        std::string want;
        for (const char *m : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            const uint32_t h = carp_hash(url, m);
            if (h > best) best = h, want = std::string(m) + ":3128/0";
        }
        // ">=" makes a tie with the proxy's own score go direct.
        if (carp_hash(url, "self.test") >= best) want = "";
        SCOPED_TRACE(url);
        EXPECT_EQ(route("GET http://origin.test" + path + " HTTP/1.1"), want);
        if (want.empty()) {
            direct++;
            // CONN_PEER_SELECTED is set only when a peer is chosen, and the CARP peer code only
            // then.
            EXPECT_FALSE(conn->flags & CONN_PEER_SELECTED);
        } else {
            peers++;
            EXPECT_TRUE(conn->flags & CONN_PEER_SELECTED);
            EXPECT_EQ(conn->log_entry.peer_code, PEER_CARP);
        }
    }
    // Across 60 paths both outcomes occur, so neither branch above goes untested.
    EXPECT_GT(direct, 0);
    EXPECT_GT(peers, 0);
    // CONNECT is never scored: every peer keeps 0 and the proxy's own score wins.
    EXPECT_EQ(route("CONNECT origin.test:443 HTTP/1.1"), "");
}

// A peer marked down is not askable until ICP_PEER_DOWN_SECS after the time that marking stored.
// At that point it is set back up, and the check with a clock at or after that time reports it
// askable.
TEST_F(ForwardWalk, DownPeerIsSkippedForThirtySecondsThenAskedAgain) {
    load({{"127.0.0.2", FORWARD_HTTP, FORWARD_MASK_HTTP, "", -1, true, "", 1}});
    // The held list keeps `rule` valid after the reload below replaces the section's list.
    const ForwardRules rules = section->rules_get();
    const Forward *rule = &rules->at(0);
    EXPECT_TRUE(section->peer_icp_askable(rule, time(nullptr)));
    // get_status then returns the time the peer went down, which the cases offset from.
    section->set_status(rule, 1);
    const time_t down = section->get_status(rule);
    ASSERT_NE(down, 0);
    struct Case {
        time_t after;
        bool askable;
    };
    // A clock 5 seconds before the down time does not make the peer askable either, and none of
    // these checks clears the status.
    for (const Case c : {Case{0, false}, Case{29, false}, Case{-5, false}}) {
        SCOPED_TRACE(c.after);
        EXPECT_EQ(section->peer_icp_askable(rule, down + c.after), c.askable);
        EXPECT_EQ(section->get_status(rule), down);
    }
    EXPECT_TRUE(section->peer_icp_askable(rule, down + ICP_PEER_DOWN_SECS));
    EXPECT_EQ(section->get_status(rule), 0);  // set back up before it is asked

    // A rebuilt list starts with every peer up; the old list keeps its own statuses.
    section->set_status(rule, 1);
    load({{"127.0.0.2", FORWARD_HTTP, FORWARD_MASK_HTTP, "", -1, true, "", 1}});
    EXPECT_EQ(section->get_status(&section->rules_get()->at(0)), 0);
    // The old list still reports its peer down after the rebuild.
    EXPECT_NE(section->get_status(rule), 0);
}

TEST_F(ForwardWalk, IcpScoresAndPeerCodes) {
    constexpr int SILENT = -1;
    struct Peer {
        int icp_type;
        int opcode;
    };
    struct Case {
        const char *what;
        std::vector<Peer> peers;  // on 127.0.0.2, .3, ...; icp_type 0 is a parent without ICP
        std::string want;         // the peer's host, "" for direct
        int want_code;
    };
    // Short names keep the case rows readable; icp_type 0 in a row means a parent without ICP.
    const int P = ICP_TYPE_PARENT, S = ICP_TYPE_SIBLING;
    const Case cases[] = {
        {"parent HIT over parent MISS", {{P, ICP_OP_MISS}, {P, ICP_OP_HIT}}, "127.0.0.3", PEER_PARENT_HIT},
        {"parent MISS alone", {{P, ICP_OP_MISS}}, "127.0.0.2", PEER_FIRST_PARENT_MISS},
        {"parent MISS over a parent without ICP", {{0, 0}, {P, ICP_OP_MISS}}, "127.0.0.3", PEER_FIRST_PARENT_MISS},
        {"sibling HIT over parent HIT", {{P, ICP_OP_HIT}, {S, ICP_OP_HIT}}, "127.0.0.3", PEER_SIBLING_HIT},
        {"sibling MISS goes direct", {{S, ICP_OP_MISS}}, "", 0},
        {"sibling MISS leaves the parent without ICP", {{S, ICP_OP_MISS}, {0, 0}}, "127.0.0.3",
         PEER_DEFAULT_PARENT},
        {"other answers score 0", {{P, ICP_OP_ERR}, {P, ICP_OP_DENIED}}, "", 0},
        {"silent parent", {{P, SILENT}}, "", 0},
    };
    // All answering peers must be heard, so the wait is long. An exchange ends early once every
    // peer has answered, and only a silent peer waits it out.
    icp_timeout(ANSWER_WAIT_MS);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<IcpResponder>> peers;
        std::vector<Rule> rules;
        for (size_t i = 0; i < c.peers.size(); i++) {
            const std::string host = "127.0.0." + std::to_string(2 + i);
            // Each responder binds the same loopback address its rule names, and its system-picked
            // port becomes the rule's ICP port.
            peers.push_back(std::make_unique<IcpResponder>(host.c_str(), c.peers[i].opcode));
            rules.push_back(icp_peer(host, c.peers[i].icp_type, peers.back()->port));
        }
        load(rules);
        LogCapture log;
        connection_request_reset(conn.get());
        // The peer code is cleared so a code left from the previous case cannot satisfy this
        // case's check.
        conn->log_entry.set_peercode(0);
        const std::string r = route("GET http://origin.test/x HTTP/1.1");
        EXPECT_EQ(r, c.want.empty() ? "" : c.want + ":3128/0");
        if (!c.want.empty()) {
            EXPECT_EQ(conn->log_entry.peer_code, c.want_code);
        }
        for (size_t i = 0; i < c.peers.size(); i++) {
            const Forward &rule = section->rules_get()->at(i);
            // ICP peers get exactly one query per request; a parent without ICP gets none.
            EXPECT_EQ(peers[i]->queries, c.peers[i].icp_type ? 1 : 0);
            const bool silent = c.peers[i].icp_type && c.peers[i].opcode == SILENT;
            // Only an ICP peer that stayed silent is marked down, and each silent peer logs one
            // no-response error naming its host.
            EXPECT_EQ(section->get_status(&rule) != 0, silent);
            EXPECT_EQ(log.count("forwarding: error: no ICP response received from " + rule.proxy_host), silent ? 1 : 0);
        }
    }
}

TEST_F(ForwardWalk, DownPeerGetsNoQueryAndConnectNone) {
    IcpResponder silent("127.0.0.2", -1);
    IcpResponder miss("127.0.0.3", ICP_OP_MISS);
    load({icp_peer("127.0.0.2", ICP_TYPE_PARENT, silent.port), icp_peer("127.0.0.3", ICP_TYPE_PARENT, miss.port),
          {"127.0.0.4"}});
    icp_timeout(ANSWER_WAIT_MS);
    // Only the first request waits out the full ICP time-out for the silent peer; after that it is
    // down and not asked.
    for (int i = 0; i < 3; i++) EXPECT_EQ(route("GET http://origin.test/x HTTP/1.1"), "127.0.0.3:3128/0");
    EXPECT_EQ(silent.queries, 1);
    EXPECT_EQ(miss.queries, 3);
    // CONNECT asks nobody; only the rule without ICP can take it.
    EXPECT_EQ(route("CONNECT origin.test:443 HTTP/1.1"), "127.0.0.4:3128/0");
    // The MISS parent's count is unchanged by the CONNECT request.
    EXPECT_EQ(miss.queries, 3);
}

TEST_F(ForwardWalk, UrlTooLongForAQueryAsksNobody) {
    IcpResponder hit("127.0.0.2", ICP_OP_HIT);
    load({icp_peer("127.0.0.2", ICP_TYPE_PARENT, hit.port)});
    LogCapture log;
    EXPECT_EQ(route("GET http://origin.test/" + std::string(1024 - 19, 'a') + " HTTP/1.1"), "");
    EXPECT_EQ(hit.queries, 0);
    EXPECT_FALSE(log.has("no ICP response"));
    EXPECT_EQ(section->get_status(&section->rules_get()->at(0)), 0);
    // 1023 characters still fit.
    EXPECT_EQ(route("GET http://origin.test/" + std::string(1023 - 19, 'a') + " HTTP/1.1"), "127.0.0.2:3128/0");
    EXPECT_EQ(hit.queries, 1);
}

// 65536 past the responder's port would reach it, cut to 16 bits.
TEST_F(ForwardWalk, IcpPortThatIsNoPortAsksNobody) {
    IcpResponder hit("127.0.0.2", ICP_OP_HIT);
    // hit.port + 65536 is out of range, -hit.port is negative and 0 is no port. None of them sends
    // a query, and the request goes direct.
    for (const int port : {hit.port + 65536, -hit.port, 0}) {
        SCOPED_TRACE(port);
        load({icp_peer("127.0.0.2", ICP_TYPE_PARENT, port)});
        EXPECT_EQ(route("GET http://origin.test/x HTTP/1.1"), "");
        EXPECT_EQ(hit.queries, 0);
    }
}

// Requests run ICP exchanges while the rules are replaced again and again, alternating between a
// list whose only peer never answers and one whose only peer always does. A status written by an
// exchange that began on an old list stays in that list: a peer of the answering lists is never
// marked down.
TEST_F(ForwardWalk, StatusesStayWithTheirRuleList) {
    IcpResponder silent("127.0.0.2", -1);
    IcpResponder hit("127.0.0.3", ICP_OP_HIT);
    // A short wait keeps the silent lists' exchanges brief, so many rebuilds overlap the workers'
    // requests.
    icp_timeout(300);
    load({icp_peer("127.0.0.2", ICP_TYPE_PARENT, silent.port)});
    std::atomic<int> running{0};
    std::vector<std::thread> workers;
    // Eight workers, each with its own connection, run six requests apiece against whatever list
    // the section holds at that moment.
    for (int t = 0; t < 8; t++) {
        running++;
        workers.emplace_back([&] {
            std::unique_ptr<CONNECTION_T> c(connection_new());
            for (int i = 0; i < 6; i++) {
                connection_request_reset(c.get());
                c->request = http_header_parse_request("GET http://origin.test/t HTTP/1.1\r\nHost: origin.test\r\n\r\n");
                if (c->request) (void)section->forward_do(c.get());
            }
            running--;
        });
    }
    // The list loaded above names the silent peer, so it starts the silent group.
    std::vector<ForwardRules> silent_lists = {section->rules_get()}, answering_lists;
    // Generation 0 is an answering list and lists then alternate. The loop ends when every worker
    // has finished, with 100000 generations as a bound.
    for (int gen = 0; running > 0 && gen < 100000; gen++) {
        const bool silent_list = gen % 2 == 1;
        {
            std::unique_lock guard(*section);
            // The first item is edited in place, switching host and ICP port between the two
            // responders, before update_now() rebuilds the list outside the lock.
            Item &item = section->subsections.at(0).items.front();
            item.fields[3].value_text = silent_list ? "127.0.0.2" : "127.0.0.3";
            item.fields[9].int_value = silent_list ? silent.port : hit.port;
        }
        section->update_now();
        (silent_list ? silent_lists : answering_lists).push_back(section->rules_get());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto &w : workers) w.join();
    ASSERT_FALSE(answering_lists.empty());
    // No answering list's peer was marked down, even though exchanges that began on silent lists
    // finished while those lists were current.
    for (const auto &l : answering_lists) EXPECT_EQ(section->get_status(&l->at(0)), 0);
    // The exchanges did run on both kinds of list.
    EXPECT_TRUE(std::any_of(silent_lists.begin(), silent_lists.end(),
                            [&](const ForwardRules &l) { return section->get_status(&l->at(0)) != 0; }));
    // The answering peer was queried at least once.
    EXPECT_GT(hit.queries, 0);
}

namespace {

// Two UDP sockets bound to loopback ports the system picks, each with a receive time-out.
struct UdpPair {
    // Each FileDescriptor owns its socket for the pair's lifetime.
    FileDescriptor a{socket(AF_INET, SOCK_DGRAM, 0)};
    FileDescriptor b{socket(AF_INET, SOCK_DGRAM, 0)};
    sockaddr_in a_addr{};
    sockaddr_in b_addr{};

    // Both sockets are bound, so a datagram sent from a to b_addr has a known source port.
    UdpPair() {
        bind_loopback(a.get(), a_addr);
        bind_loopback(b.get(), b_addr);
    }
    static void bind_loopback(int fd, sockaddr_in &addr) {
        ASSERT_GE(fd, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        const timeval tv{5, 0};
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    }
    // Sends raw bytes from a to b.
    void send_raw(const std::string &bytes) {
        ASSERT_EQ(sendto(a.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&b_addr),
                         sizeof b_addr),
                  ssize_t(bytes.size()));
    }
    // Waits (bounded) until b has a datagram, then receives it as a message.
    int receive(icp_packet &p, sockaddr_in *from = nullptr) {
        // Waits up to 5 seconds for b to become readable. -2 marks a time-out, which stays apart
        // from icp_packet_receive's -1 for a dropped datagram.
        pollfd pfd{b.get(), POLLIN, 0};
        if (poll(&pfd, 1, 5000) != 1) return -2;
        return icp_packet_receive(b.get(), from, &p);
    }
};

// A header of `length` (the field) with opcode QUERY, then `extra` bytes of payload.
std::string raw_message(unsigned length, const std::string &extra, int opcode = ICP_OP_QUERY) {
    // The header is opcode, version 3, a big-endian length field, request number 0x12345678,
    // options 1, option data 2 and sender 127.0.0.1. The length field is taken as given, so it may
    // disagree with the bytes actually sent.
    std::string m = {char(opcode), 3, char(length >> 8), char(length & 0xff), 0x12, 0x34, 0x56, 0x78,
                     0, 0, 0, 1, 0, 0, 0, 2, 127, 0, 0, 1};
    return m + extra;
}

}  // namespace

// Every defined opcode maps to its own name; gaps and values outside the range, including -1 and
// 255, give ICP_OP_UNKNOWN.
TEST(IcpPacket, OpcodeNames) {
    const std::pair<int, const char *> cases[] = {
        {0, "ICP_OP_INVALID"}, {1, "ICP_OP_QUERY"}, {2, "ICP_OP_HIT"}, {3, "ICP_OP_MISS"},
        {4, "ICP_OP_ERR"}, {10, "ICP_OP_SECHO"}, {11, "ICP_OP_DECHO"}, {21, "ICP_OP_MISS_NOFETCH"},
        {22, "ICP_OP_DENIED"}, {23, "ICP_OP_HIT_OBJ"}, {5, "ICP_OP_UNKNOWN"}, {20, "ICP_OP_UNKNOWN"},
        {24, "ICP_OP_UNKNOWN"}, {255, "ICP_OP_UNKNOWN"}, {-1, "ICP_OP_UNKNOWN"}};
    for (const auto &[op, name] : cases) EXPECT_STREQ(icp_opcode_name(op), name) << op;
}

TEST(IcpPacket, SendWritesNetworkOrderAndReceiveReadsItBack) {
    UdpPair u;
    // The buffer starts uninitialised, so every field sent is set explicitly.
    auto q = std::make_unique_for_overwrite<icp_packet>();
    const std::string url = "http://origin.test/x";
    q->opcode = ICP_OP_QUERY;
    q->version = ICP_VERSION;
    q->request_number = 0x12345678;
    q->options = 0x01020304;
    q->option_data = 0x0a0b0c0d;
    q->sender_address = 0x7f000002;
    std::memcpy(q->payload, "\x7f\x00\x00\x03", 4);
    std::memcpy(q->payload + 4, url.c_str(), url.size() + 1);
    // The header, 4 address bytes, and 20 URL characters plus a NUL make 20 + 4 + 21 = 45 bytes,
    // which is 0x2d in the expected bytes below.
    q->length = uint16_t(ICP_HEADER_SIZE + 4 + url.size() + 1);
    ASSERT_EQ(icp_packet_send(u.a.get(), &u.b_addr, q.get()), q->length);

    // The bytes on the wire, read as a plain datagram.
    char raw[256];
    // A plain recv shows the bytes exactly as sent: every multi-byte field is big-endian.
    const ssize_t n = recv(u.b.get(), raw, sizeof raw, 0);
    ASSERT_EQ(n, q->length);
    const std::string want = std::string("\x01\x03\x00\x2d\x12\x34\x56\x78\x01\x02\x03\x04\x0a\x0b\x0c\x0d"
                                         "\x7f\x00\x00\x02\x7f\x00\x00\x03", 24) + url + std::string(1, '\0');
    EXPECT_EQ(std::string(raw, size_t(n)), want);

    // A second copy is sent so that icp_packet_receive can decode it back into host order.
    ASSERT_EQ(icp_packet_send(u.a.get(), &u.b_addr, q.get()), q->length);
    auto r = std::make_unique_for_overwrite<icp_packet>();
    sockaddr_in from{};
    ASSERT_EQ(u.receive(*r, &from), q->length);
    EXPECT_EQ(r->opcode, ICP_OP_QUERY);
    EXPECT_EQ(r->version, ICP_VERSION);
    EXPECT_EQ(r->length, q->length);
    EXPECT_EQ(r->request_number, 0x12345678u);
    EXPECT_EQ(r->options, 0x01020304u);
    EXPECT_EQ(r->option_data, 0x0a0b0c0du);
    EXPECT_EQ(r->sender_address, 0x7f000002u);
    EXPECT_EQ(std::string(r->payload + 4), url);
    // The source filled in by the receive is a's bound port on loopback.
    EXPECT_EQ(from.sin_port, u.a_addr.sin_port);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// A length below the header size returns -1 with EINVAL.
TEST(IcpPacket, SendRefusesAHeaderlessLength) {
    UdpPair u;
    auto q = std::make_unique_for_overwrite<icp_packet>();
    q->length = ICP_HEADER_SIZE - 1;
    errno = 0;
    EXPECT_EQ(icp_packet_send(u.a.get(), &u.b_addr, q.get()), -1);
    EXPECT_EQ(errno, EINVAL);
}

// One receive is one message: every datagram is judged on its own size and length field.
TEST(IcpPacket, ReceiveTable) {
    struct Case {
        const char *what;
        std::string datagram;
        int want;
        const char *log;  // a line the drop writes, or null
    };
    const Case cases[] = {
        {"header only", raw_message(20, ""), 20, nullptr},
        {"query with URL", raw_message(29, std::string("\0\0\0\0http\0", 9)), 29, nullptr},
        {"length field 19", raw_message(19, ""), -1, "ICP: error: ICP packet too short"},
        {"length field 0", raw_message(0, "abcd"), -1, "ICP: error: ICP packet too short"},
        {"datagram of 19 bytes", raw_message(19, "").substr(0, 19), -1, "ICP: error: ICP packet too short"},
        {"empty datagram", "", -1, "ICP: error: ICP packet too short"},
        {"length field beyond the datagram", raw_message(40, "abcd"), -1, "differs from its datagram of 24 bytes"},
        {"length field short of the datagram", raw_message(21, "abcd"), -1, "differs from its datagram of 24 bytes"},
        {"length field 65535 on 20 bytes", raw_message(65535, ""), -1, "differs from its datagram of 20 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new pair per case means no datagram from an earlier case can be read here.
        UdpPair u;
        LogCapture log;
        const int saved = loglevel;
        loglevel = LOG_ICP;
        u.send_raw(c.datagram);
        auto p = std::make_unique_for_overwrite<icp_packet>();
        const int got = u.receive(*p);
        loglevel = saved;
        EXPECT_EQ(got, c.want);
        if (c.log) {
            EXPECT_TRUE(log.has(c.log));
        }
        if (c.want > 0) {
            // Accepted messages report their length and the header fields that raw_message wrote.
            EXPECT_EQ(p->length, c.want);
            EXPECT_EQ(p->request_number, 0x12345678u);
            EXPECT_EQ(p->options, 1u);
            EXPECT_EQ(p->option_data, 2u);
            EXPECT_EQ(p->sender_address, 0x7f000001u);
        }
        // The socket holds nothing else: a dropped datagram takes nothing of a later one.
        EXPECT_EQ(icp_packet_receive(u.b.get(), nullptr, p.get()), -1);
    }
}

TEST(IcpPacket, BackToBackDatagramsAreNeverJoined) {
    UdpPair u;
    LogCapture log;
    // The first claims 30 bytes and carries 24; the second's 6 bytes would complete it if joined.
    u.send_raw(raw_message(30, "abcd"));
    u.send_raw(raw_message(26, "efghij", ICP_OP_MISS));
    auto p = std::make_unique_for_overwrite<icp_packet>();
    // The first datagram claims 30 bytes but carries 24, so it is dropped. The next receive
    // returns the second datagram whole.
    EXPECT_EQ(u.receive(*p), -1);
    ASSERT_EQ(u.receive(*p), 26);
    EXPECT_EQ(p->opcode, ICP_OP_MISS);
    EXPECT_EQ(std::string(p->payload, 6), "efghij");

    // Two well-formed datagrams are two messages.
    u.send_raw(raw_message(20, ""));
    u.send_raw(raw_message(22, "xy", ICP_OP_HIT));
    // Back-to-back well-formed datagrams come back one message per receive, in order.
    ASSERT_EQ(u.receive(*p), 20);
    EXPECT_EQ(p->opcode, ICP_OP_QUERY);
    ASSERT_EQ(u.receive(*p), 22);
    EXPECT_EQ(p->opcode, ICP_OP_HIT);
}

// With nothing queued, icp_packet_receive returns -1 with EAGAIN or EWOULDBLOCK at once, despite
// the 5-second receive time-out on the socket.
TEST(IcpPacket, NothingWaitingReturnsAtOnce) {
    UdpPair u;
    auto p = std::make_unique_for_overwrite<icp_packet>();
    errno = 0;
    EXPECT_EQ(icp_packet_receive(u.b.get(), nullptr, p.get()), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

// UDP over IPv4 cannot carry more than the buffer; a local datagram socket can.
TEST(IcpPacket, DatagramLargerThanTheBufferIsDropped) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    FileDescriptor a(sv[0]), b(sv[1]);
    // The send buffer is raised so that the oversized datagram fits in a single send on the local
    // socket.
    const int sndbuf = 1 << 20;
    ASSERT_EQ(setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    LogCapture log;
    const int saved = loglevel;
    loglevel = LOG_ICP;
    // Header plus payload make ICP_PACKET_MAX + 100 bytes, 100 past the largest message.
    std::string big = raw_message(0xffff, std::string(ICP_PACKET_MAX + 100 - ICP_HEADER_SIZE, 'u'));
    ASSERT_EQ(send(a.get(), big.data(), big.size(), 0), ssize_t(big.size()));
    big = raw_message(24, "next");
    ASSERT_EQ(send(a.get(), big.data(), big.size(), 0), ssize_t(big.size()));
    auto p = std::make_unique_for_overwrite<icp_packet>();
    EXPECT_EQ(icp_packet_receive(b.get(), nullptr, p.get()), -1);
    loglevel = saved;
    EXPECT_TRUE(log.has("exceeds the 65546-byte message buffer"));
    // The oversized datagram is dropped on its own, and the next one is read intact.
    ASSERT_EQ(icp_packet_receive(b.get(), nullptr, p.get()), 24);
    EXPECT_EQ(std::string(p->payload, 4), "next");
}

namespace {

// A received QUERY for `url` (its bytes as sent, NUL added unless `terminate` is false), with the
// requester address in front and `trailer` after the URL inside the message.
std::unique_ptr<icp_packet> query_for(const std::string &url, bool terminate = true, const std::string &trailer = "",
                                      int opcode = ICP_OP_QUERY) {
    auto q = std::make_unique_for_overwrite<icp_packet>();
    // Bytes behind the message must never be read: fill the buffer with non-NUL garbage.
    std::memset(q->payload, 'z', sizeof q->payload);
    // The opcode is an unchecked byte, so tests can pass values such as 200 that no ICP opcode
    // uses.
    q->opcode = uint8_t(opcode);
    q->version = 2;
    q->request_number = 0x12345678;
    // These distinctive header values let IcpReply.Table check that every reply copies them
    // unchanged.
    q->options = 0x80000000;
    q->option_data = 0x00000ff0;
    q->sender_address = 0x7f000009;
    std::memcpy(q->payload, "\x7f\x00\x00\x07", 4);
    std::string body = url + (terminate ? std::string(1, '\0') : "") + trailer;
    std::memcpy(q->payload + 4, body.data(), body.size());
    // The length covers the header, the requester address, the URL, the optional NUL and the
    // trailer. With no NUL, the 'z' fill means no terminator lies within the message.
    q->length = uint16_t(ICP_HEADER_SIZE + 4 + body.size());
    return q;
}

}  // namespace

// The look-up callback records its key and answers `cached`. For every outcome the reply copies
// the query's header fields. A reply with no answer has opcode INVALID and only a header's length,
// and both the look-up key and url_out stay empty.
TEST(IcpReply, Table) {
    struct Case {
        const char *what;
        std::unique_ptr<icp_packet> query;
        int cached;  // what the look-up answers
        IcpQueryOutcome want;
        int opcode;
        std::string payload;  // of the reply, NUL included
        std::string key;      // the look-up's key, "" when none is made
    };
    // Overriding the length hides the payload: 20 leaves nothing after the header, and 24 leaves
    // only the requester address.
    auto header_only = [](uint16_t length) {
        auto q = query_for("");
        q->length = length;
        return q;
    };
    const std::string url = "http://origin.test/x";
    Case cases[] = {
        {"miss", query_for(url), 0, IcpQueryOutcome::MISS, ICP_OP_MISS, url + '\0', "http://origin.test:80/x"},
        {"hit", query_for(url), 1, IcpQueryOutcome::HIT, ICP_OP_HIT, url + '\0', "http://origin.test:80/x"},
        {"URL as sent, key normalised", query_for("HTTP://Origin.TEST:8080/a"), 0, IcpQueryOutcome::MISS,
         ICP_OP_MISS, std::string("HTTP://Origin.TEST:8080/a") + '\0', "http://origin.test:8080/a"},
        {"bytes after the NUL dropped", query_for(url, true, "tail"), 0, IcpQueryOutcome::MISS, ICP_OP_MISS,
         url + '\0', "http://origin.test:80/x"},
        {"opcode SECHO", query_for(url, true, "", ICP_OP_SECHO), 1, IcpQueryOutcome::UNHANDLED_OPCODE,
         ICP_OP_INVALID, "", ""},
        {"opcode DECHO", query_for(url, true, "", ICP_OP_DECHO), 1, IcpQueryOutcome::UNHANDLED_OPCODE,
         ICP_OP_INVALID, "", ""},
        {"unknown opcode", query_for(url, true, "", 200), 1, IcpQueryOutcome::UNHANDLED_OPCODE, ICP_OP_INVALID, "",
         ""},
        {"header only", header_only(20), 1, IcpQueryOutcome::NO_PAYLOAD, ICP_OP_INVALID, "", ""},
        {"requester only", header_only(24), 1, IcpQueryOutcome::NO_PAYLOAD, ICP_OP_INVALID, "", ""},
        {"URL without NUL", query_for(url, false), 1, IcpQueryOutcome::NO_PAYLOAD, ICP_OP_INVALID, "", ""},
        {"empty URL", query_for(""), 1, IcpQueryOutcome::INVALID_URL, ICP_OP_INVALID, "", ""},
        {"not a URL", query_for("not a url"), 1, IcpQueryOutcome::INVALID_URL, ICP_OP_INVALID, "", ""},
        {"bad port", query_for("http://origin.test:99999/"), 1, IcpQueryOutcome::INVALID_URL, ICP_OP_INVALID, "",
         ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = std::make_unique_for_overwrite<icp_packet>();
        std::string looked_up, url_out;
        const IcpQueryOutcome got = icp_reply_build(
            *c.query,
            [&](std::string_view key) {
                looked_up = key;
                return c.cached;
            },
            *reply, url_out);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(reply->opcode, c.opcode);
        EXPECT_EQ(reply->version, 2);
        EXPECT_EQ(reply->request_number, 0x12345678u);
        EXPECT_EQ(reply->options, 0x80000000u);
        EXPECT_EQ(reply->option_data, 0x00000ff0u);
        EXPECT_EQ(reply->sender_address, 0x7f000009u);
        // For the miss case, 20 + 21 = 41: the header plus the URL as sent with its NUL, without
        // the requester address.
        EXPECT_EQ(reply->length, ICP_HEADER_SIZE + c.payload.size());
        EXPECT_EQ(std::string(reply->payload, reply->length - ICP_HEADER_SIZE), c.payload);
        EXPECT_EQ(looked_up, c.key);
        // url_out receives the normalised look-up key, not the URL as sent.
        EXPECT_EQ(url_out, c.key);
    }
}

// An answer to an answer would be answered again: a reply or INVALID gets nothing back, so two
// servers, or one that receives a datagram forged with its own address, cannot bounce messages.
TEST(IcpReply, RepliesAndInvalidAreNeverAnswered) {
    const std::string url = "http://origin.test/x";
    for (const int opcode : {ICP_OP_INVALID, ICP_OP_HIT, ICP_OP_MISS, ICP_OP_ERR, ICP_OP_MISS_NOFETCH,
                             ICP_OP_DENIED, ICP_OP_HIT_OBJ}) {
        SCOPED_TRACE(icp_opcode_name(opcode));
        // A full query and one with no URL terminator both return REPLY_OPCODE, so the opcode is
        // judged before the payload.
        for (auto &q : {query_for(url, true, "", opcode), query_for("", false, "", opcode)}) {
            auto reply = std::make_unique_for_overwrite<icp_packet>();
            // The 0xa5 fill shows that nothing is written to the reply for these opcodes.
            std::memset(reply.get(), 0xa5, sizeof *reply);
            std::string url_out = "untouched";
            bool looked_up = false;
            EXPECT_EQ(icp_reply_build(
                          *q,
                          [&](std::string_view) {
                              looked_up = true;
                              return 1;
                          },
                          *reply, url_out),
                      IcpQueryOutcome::REPLY_OPCODE);
            EXPECT_FALSE(looked_up);
            EXPECT_EQ(url_out, "untouched");
            EXPECT_EQ(reply->opcode, 0xa5);
            EXPECT_EQ(reply->length, 0xa5a5);
        }
    }
}

// The largest message the wire can carry makes a reply that still fits its length field.
TEST(IcpReply, LongestUrlFits) {
    // 19 + 65491 = 65510 characters. With the header, the requester address and a NUL, the query's
    // length is 20 + 4 + 65510 + 1 = 65535.
    const std::string url = "http://origin.test/" + std::string(65535 - ICP_HEADER_SIZE - 4 - 1 - 19, 'a');
    auto q = query_for(url);
    ASSERT_EQ(q->length, 65535);
    auto reply = std::make_unique_for_overwrite<icp_packet>();
    std::string key;
    ASSERT_EQ(icp_reply_build(*q, [](std::string_view) { return 0; }, *reply, key), IcpQueryOutcome::MISS);
    // Dropping the 4-byte requester address makes the reply 65531 bytes, which fits the 16-bit
    // length field.
    EXPECT_EQ(reply->length, 65535 - 4);
    EXPECT_EQ(std::string(reply->payload), url);
}

namespace {

// Like ForwardWalk but with only a CacheSection, whose ICP port the tests set. LOG_ICP and
// LOG_ERROR are enabled so start-up failures reach the capture, and the previous level is restored
// in TearDown.
class IcpServer : public ::testing::Test {
protected:
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<CacheSection>();
        saved_cache = cache_section;
        cache_section = section.get();
        saved_level = loglevel;
        loglevel = LOG_ICP | LOG_ERROR;
    }
    void TearDown() override {
        loglevel = saved_level;
        cache_section = saved_cache;
        section.reset();
        sectionxml = previous;
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<CacheSection> section;
    CacheSection *saved_cache = nullptr;
    int saved_level = 0;
};

}  // namespace

// With the section's ICP port left as built, icp_thread returns nullptr at once and writes no log
// line.
TEST_F(IcpServer, PortZeroEndsAtOnceWithoutASocket) {
    LogCapture log;
    EXPECT_EQ(icp_thread(nullptr), nullptr);
    EXPECT_EQ(log.lines(), 0u);
}

TEST_F(IcpServer, PortInUseLogsAndEnds) {
    UdpPair u;  // holds a port on 127.0.0.1; the server binds every address, so it cannot have it
    // The port is stored in host order, so the bound address's port is converted with ntohs.
    section->icpport->int_value = ntohs(u.b_addr.sin_port);
    LogCapture log;
    EXPECT_EQ(icp_thread(nullptr), nullptr);
    EXPECT_TRUE(log.has("error: ICP: failed to start ICP thread"));
    EXPECT_FALSE(log.has("listening"));
}

TEST_F(IcpServer, PortOutOfRangeLogsAndEnds) {
    // Each value lies outside the 16-bit port range, so the thread logs a start failure and
    // returns nullptr.
    for (const int port : {-1, 65536, 70000}) {
        SCOPED_TRACE(port);
        section->icpport->int_value = port;
        LogCapture log;
        EXPECT_EQ(icp_thread(nullptr), nullptr);
        EXPECT_TRUE(log.has("error: ICP: failed to start ICP thread"));
    }
}
