// Outgoing connections: the DNS cache, connect, the SOCKS clients against a scripted server and
// against microsocks and dante, and the relays. Names that must resolve through DNS are tested in
// NetDnsHermetic, which runs only inside the private namespace of tests/e2e/netns.py.
#include "network.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cache.h"
#include "filebuf.h"
#include "hash.h"
#include "hash_probe.h"
#include "header.h"
#include "main.h"
#include "misc.h"
#include "net_peers.h"
#include "performancelog.h"

using namespace net_peers;

namespace {

size_t cache_entries(HASH_TABLE *t) {
    size_t n = 0;
    for (int i = 0; i < t->size; i++)
        for (HASH_NODE *p = t->buckets[i].get(); p; p = p->next.get()) n++;
    return n;
}

std::string cached_address(HASH_TABLE *t, const char *key) {
    HASH_NODE *n = hash_search(t, key);
    return n ? static_cast<const char *>(n->data.get()) : "";
}

std::string addr_text(const HOSTENT &h) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, h.addr, text, sizeof text);
    return text;
}

// A connection whose server socket is connected to `port` and whose request is for host:port.
std::unique_ptr<CONNECTION_T> socks_connection(int socks_port, const std::string &host, int port) {
    std::unique_ptr<CONNECTION_T> conn(connection_new());
    const int fd = net_connect("127.0.0.1", socks_port, 5);
    EXPECT_GE(fd, 0);
    conn->server = std::make_unique<Socket>(fd);
    conn->request = std::make_unique<HEADER>();
    conn->request->host = host;
    conn->request->port = port;
    return conn;
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += char(b);
    return s;
}

std::string port_bytes(int port) { return bytes({(port >> 8) & 0xff, port & 0xff}); }

class Outgoing : public ::testing::Test {
protected:
    WorldScope world;
    GeneralScope general{2};  // connect time-out of 2 s bounds every SOCKS and relay wait
};

}  // namespace

// ---- DNS cache ----

TEST_F(Outgoing, AddressLiteralBypassesCacheAndCounters) {
    auto h = net_dns("127.0.0.9");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addr_text(*h), "127.0.0.9");
    EXPECT_EQ(cache_entries(world.g.dnscache), 0u);
    EXPECT_EQ(world.perf.get_dns_hit() + world.perf.get_dns_miss() + world.perf.get_dns_fail(), 0u);
    EXPECT_EQ(world.stat("DNS cache", "miss"), 0u);
}

TEST_F(Outgoing, NameInAnyCaseIsResolvedOnceThenServedFromCache) {
    auto first = net_dns("LocalHost");
    ASSERT_NE(first, nullptr);
    auto second = net_dns("LOCALHOST");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(addr_text(*first), addr_text(*second));
    EXPECT_EQ(world.perf.get_dns_miss(), 1u);
    EXPECT_EQ(world.perf.get_dns_hit(), 1u);
    EXPECT_EQ(world.stat("DNS cache", "miss"), 1u);
    EXPECT_EQ(world.stat("DNS cache", "hit"), 1u);
    EXPECT_EQ(cache_entries(world.g.dnscache), 1u);
    EXPECT_EQ(cached_address(world.g.dnscache, "localhost"), addr_text(*first));
}

TEST_F(Outgoing, ExpiredEntryIsResolvedAgainAndCleanedByTimer) {
    ASSERT_NE(net_dns("localhost"), nullptr);
    HASH_NODE *n = hash_search(world.g.dnscache, "localhost");
    ASSERT_NE(n, nullptr);
    n->time = uint32_t(time(nullptr) - DNSCACHE_TTL_SECS - 5);
    ASSERT_NE(net_dns("localhost"), nullptr);
    EXPECT_EQ(world.perf.get_dns_miss(), 2u);
    EXPECT_EQ(world.perf.get_dns_hit(), 0u);
    n = hash_search(world.g.dnscache, "localhost");
    ASSERT_NE(n, nullptr);
    EXPECT_GE(int64_t(n->time) + 5, int64_t(time(nullptr)));

    // The cleaning timer keeps fresh entries and drops old ones.
    ASSERT_NE(net_dns("127.1"), nullptr);  // not four parts: goes through the cache
    EXPECT_EQ(cache_entries(world.g.dnscache), 2u);
    dnscache_clean(nullptr);
    EXPECT_EQ(cache_entries(world.g.dnscache), 2u);
    hash_search(world.g.dnscache, "127.1")->time = uint32_t(time(nullptr) - DNSCACHE_TTL_SECS - 1);
    dnscache_clean(nullptr);
    EXPECT_EQ(cache_entries(world.g.dnscache), 1u);
    EXPECT_NE(hash_search(world.g.dnscache, "localhost"), nullptr);
}

TEST_F(Outgoing, OverlongNameIsRefusedBeforeCacheAndResolver) {
    const std::string name(DNS_NAME_MAX + 1, 'a');
    EXPECT_EQ(net_dns(name.c_str()), nullptr);
    EXPECT_EQ(net_dns(nullptr), nullptr);
    EXPECT_EQ(net_dns(""), nullptr);
    EXPECT_EQ(cache_entries(world.g.dnscache), 0u);
    EXPECT_EQ(world.perf.get_dns_fail(), 1u);
    EXPECT_EQ(net_connect(name.c_str(), 80), NET_NO_DNS);
    EXPECT_EQ(world.stat("network", "DNS failures"), 1u);
    EXPECT_EQ(world.stat("network", "failed connections"), 1u);
}

TEST_F(Outgoing, ConcurrentLookupsKeepOneEntry) {
    std::vector<std::thread> threads;
    std::atomic<int> resolved{0};
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            for (int k = 0; k < 20; k++)
                if (net_dns(k % 2 ? "localhost" : "LOCALHOST")) resolved++;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(resolved.load(), 160);
    EXPECT_EQ(cache_entries(world.g.dnscache), 1u);
    EXPECT_EQ(world.perf.get_dns_hit() + world.perf.get_dns_miss(), 160u);
}

namespace {

// "127.N": a name the resolver turns into 127.0.0.N (for N below 2^24) without asking any server,
// yet not an address literal, so it goes through the cache like any host name.
std::string loopback_name(int n) { return "127." + std::to_string(n); }

}  // namespace

// Host names are the client's choice: anagrams must not pile into one chain under the lock.
TEST_F(Outgoing, AnagramNamesSpreadOverTheCache) {
    std::string digits = "1234567";  // every ordering is a number below 2^24: 5040 names
    int names = 0;
    do {
        ASSERT_NE(net_dns(("127." + digits).c_str()), nullptr) << digits;
        names++;
    } while (std::next_permutation(digits.begin(), digits.end()));
    EXPECT_EQ(cache_entries(world.g.dnscache), size_t(names));
    EXPECT_EQ(world.perf.get_dns_miss(), uint64_t(names));
    // Under one per bucket on average; 12 in one chain would be a one-in-a-billion draw.
    EXPECT_LE(longest_chain(world.g.dnscache), 12);
    // Found again in any case, without a second resolution.
    ASSERT_NE(net_dns("127.7654321"), nullptr);
    EXPECT_EQ(world.perf.get_dns_hit(), 1u);
}

// A full cache drops its expired entries and then the oldest, in one batch, and never holds more
// than its limit however many names come.
TEST_F(Outgoing, FullCacheDropsExpiredThenOldestAndStaysCapped) {
    HASH_TABLE *t = world.g.dnscache;
    const uint32_t now = uint32_t(time(nullptr));
    for (int n = 1; n <= DNSCACHE_ENTRIES_MAX; n++) ASSERT_NE(net_dns(loopback_name(n).c_str()), nullptr) << n;
    ASSERT_EQ(cache_entries(t), size_t(DNSCACHE_ENTRIES_MAX));
    EXPECT_EQ(world.log_count("DNS: cache: full"), 0);

    // 100 expired names, then 2000 older than the rest.
    constexpr int EXPIRED = 100, OLDER = 2000;
    for (int n = 1; n <= OLDER; n++) {
        HASH_NODE *e = hash_search(t, loopback_name(n).c_str());
        ASSERT_NE(e, nullptr);
        e->time = n > OLDER - EXPIRED ? now - DNSCACHE_TTL_SECS - 10 : now - 100;
    }
    ASSERT_NE(net_dns("127.16777000"), nullptr);
    const int64_t dropped_oldest = DNSCACHE_TRIM_ENTRIES - EXPIRED;
    EXPECT_EQ(cache_entries(t), size_t(DNSCACHE_ENTRIES_MAX - DNSCACHE_TRIM_ENTRIES + 1));
    EXPECT_EQ(world.log_count("DNS: cache: full at " + std::to_string(DNSCACHE_ENTRIES_MAX) + " entries, dropped " +
                              std::to_string(EXPIRED) + " expired and " + std::to_string(dropped_oldest) + " oldest"),
              1);
    int older_left = 0;
    for (int n = 1; n <= DNSCACHE_ENTRIES_MAX; n++) {
        const bool cached = hash_search(t, loopback_name(n).c_str()) != nullptr;
        if (n > OLDER) {
            EXPECT_TRUE(cached) << n;
        } else if (n > OLDER - EXPIRED) {
            EXPECT_FALSE(cached) << n;
        } else {
            older_left += cached;
        }
    }
    EXPECT_EQ(older_left, OLDER - EXPIRED - dropped_oldest);
    EXPECT_NE(hash_search(t, "127.16777000"), nullptr);

    // Far more new names than the cache holds: it never passes its limit and keeps serving.
    for (int n = 0; n < 2 * DNSCACHE_ENTRIES_MAX; n++) {
        ASSERT_NE(net_dns(loopback_name(100000 + n).c_str()), nullptr) << n;
        if (n % 997 == 0) {
            ASSERT_LE(cache_entries(t), size_t(DNSCACHE_ENTRIES_MAX)) << n;
        }
    }
    EXPECT_LE(cache_entries(t), size_t(DNSCACHE_ENTRIES_MAX));
    EXPECT_NE(hash_search(t, loopback_name(100000 + 2 * DNSCACHE_ENTRIES_MAX - 1).c_str()), nullptr);
}

// ---- Hermetic name resolution (inside the test namespace only) ----

namespace {

// Queries the namespace's DNS responder received for `name`, any letter case.
int dns_queries(const char *log, std::string_view name) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.size() == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) n++;
    return n;
}
int dns_queries_total(const char *log) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n++;
    return n;
}

class NetDnsHermetic : public Outgoing {
protected:
    void SetUp() override {
        log = getenv("FW_TEST_DNS_LOG");
        if (!log) GTEST_SKIP() << "needs the private namespace of tests/e2e/netns.py";
    }
    const char *log = nullptr;
};

}  // namespace

TEST_F(NetDnsHermetic, NamesDifferingInCaseCostOneQuery) {
    auto a = net_dns("Mixed.FW.test");
    auto b = net_dns("mixed.fw.TEST");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(addr_text(*a), "127.0.0.1");
    EXPECT_EQ(addr_text(*b), "127.0.0.1");
    EXPECT_EQ(dns_queries(log, "mixed.fw.test"), 1);
    EXPECT_EQ(world.perf.get_dns_hit(), 1u);
}

TEST_F(NetDnsHermetic, AddressLiteralCostsNoQuery) {
    const int before = dns_queries_total(log);
    ASSERT_NE(net_dns("127.0.0.1"), nullptr);
    ASSERT_NE(net_dns("10.20.30.40"), nullptr);
    EXPECT_EQ(dns_queries_total(log), before);
}

TEST_F(NetDnsHermetic, UnresolvableNameIsNodnsAndLoggedEveryTime) {
    EXPECT_EQ(net_connect("Nowhere.FW.invalid", 80, 2), NET_NO_DNS);
    EXPECT_EQ(world.log_count("DNS: failed: nowhere.fw.invalid"), 1);
    EXPECT_EQ(world.perf.get_dns_fail(), 1u);
    EXPECT_EQ(world.stat("network", "DNS failures"), 1u);
    EXPECT_EQ(world.stat("network", "failed connections"), 1u);
    EXPECT_EQ(cache_entries(world.g.dnscache), 0u);
    // Nothing was cached, so the next attempt asks again.
    EXPECT_EQ(net_dns("nowhere.fw.invalid"), nullptr);
    EXPECT_EQ(dns_queries(log, "nowhere.fw.invalid"), 2);
}

TEST_F(NetDnsHermetic, LongestNameResolvesOneLongerIsNeverAsked) {
    // Three labels of 61 characters, one of 59 and "fw.test": exactly DNS_NAME_MAX characters.
    std::string name;
    for (int i = 0; i < 4; i++) name += std::string(i < 3 ? 61 : 59, char('a' + i)) + ".";
    name += "fw.test";
    ASSERT_EQ(name.size(), DNS_NAME_MAX);
    EXPECT_NE(net_dns(name.c_str()), nullptr);
    EXPECT_EQ(dns_queries(log, name), 1);
    const std::string longer = "x" + name;
    EXPECT_EQ(net_dns(longer.c_str()), nullptr);
    EXPECT_EQ(dns_queries(log, longer), 0);
}

TEST_F(NetDnsHermetic, ConnectsByCachedName) {
    TestListener l;
    const int fd = net_connect("origin.fw.test", l.port, 2);
    ASSERT_GE(fd, 0);
    close(fd);
    const int again = net_connect("ORIGIN.fw.test", l.port, 2);
    ASSERT_GE(again, 0);
    close(again);
    EXPECT_EQ(dns_queries(log, "origin.fw.test"), 1);
    EXPECT_EQ(world.perf.get_new_connection(), 2u);
}

// ---- net_connect ----

TEST_F(Outgoing, ConnectRefusesBadArguments) {
    struct Case {
        const char *host;
        int port;
    };
    const Case cases[] = {{nullptr, 80}, {"127.0.0.1", 0}, {"127.0.0.1", -1}, {"127.0.0.1", 65536}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(net_connect(c.host, c.port), NET_BAD_ARGUMENT);
    }
    EXPECT_EQ(world.perf.get_connection_fail(), 4u);
    EXPECT_EQ(world.stat("network", "failed connections"), 4u);
}

TEST_F(Outgoing, ConnectGivesBlockingTunedDescriptor) {
    TestListener l;
    const int fd = net_connect("127.0.0.1", l.port, 5);
    ASSERT_GE(fd, 0);
    std::string peer;
    const int accepted = l.accept_one(5000, &peer);
    EXPECT_GE(accepted, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(world.perf.get_new_connection(), 1u);
    EXPECT_EQ(world.stat("network", "successful connections"), 1u);
    close(fd);
    close(accepted);
}

TEST_F(Outgoing, ConnectBindsToInterfaceOrGoesAheadUnbound) {
    TestListener l;
    int fd = net_connect("127.0.0.1", l.port, inet_addr("127.0.0.2"), 5);
    ASSERT_GE(fd, 0);
    std::string peer;
    int accepted = l.accept_one(5000, &peer);
    EXPECT_EQ(peer, "127.0.0.2");
    close(fd);
    close(accepted);

    // An address this host does not have: logged, and the connection is made unbound.
    fd = net_connect("127.0.0.1", l.port, inet_addr("198.51.100.7"), 5);
    ASSERT_GE(fd, 0);
    accepted = l.accept_one(5000, &peer);
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_EQ(world.log_count("error: failed to bind on 198.51.100.7 for outgoing connection"), 1);
    close(fd);
    close(accepted);
}

TEST_F(Outgoing, ConnectToClosedPortFails) {
    EXPECT_EQ(net_connect("127.0.0.1", free_port(), 5), NET_CONNECT_FAILED);
    EXPECT_EQ(world.perf.get_connection_fail(), 1u);
    EXPECT_EQ(world.stat("network", "failed connections"), 1u);
}

// ---- SOCKS4 against a scripted server ----

// The user id has no length limit in the protocol; a cut one could name another account to the
// server's identity rules.
TEST_F(Outgoing, Socks4SendsTheWholeUserId) {
    const std::string saved = username;
    for (const size_t n : {size_t(0), size_t(55), size_t(56), size_t(70), sizeof username - 1}) {
        SCOPED_TRACE(n);
        const std::string id(n, 'u');
        snprintf(username, sizeof username, "%s", id.c_str());
        ScriptedPeer peer({{8 + n + 1, bytes({0, 90, 0, 0, 0, 0, 0, 0})}});
        auto conn = socks_connection(peer.port, "127.0.0.5", 8080);
        EXPECT_EQ(proxy_socks4(conn.get()), NET_OK);
        EXPECT_EQ(peer.received(), bytes({4, 1}) + port_bytes(8080) + bytes({127, 0, 0, 5}) + id + bytes({0}));
    }
    snprintf(username, sizeof username, "%s", saved.c_str());
}

TEST_F(Outgoing, Socks4ReplyTable) {
    struct Case {
        std::string reply;
        int want;
    };
    const Case cases[] = {
        {bytes({0, 90, 1, 2, 3, 4, 5, 6}), NET_OK},
        {bytes({0, 91, 0, 0, 0, 0, 0, 0}), NET_CONNECT_FAILED},
        {bytes({0, 92, 0, 0, 0, 0, 0, 0}), NET_SOCKS4_IDENT},
        {bytes({0, 93, 0, 0, 0, 0, 0, 0}), NET_SOCKS4_IDENT},
        {bytes({0, 94, 0, 0, 0, 0, 0, 0}), NET_BAD_ARGUMENT},
        {bytes({0, 0, 0, 0, 0, 0, 0, 0}), NET_BAD_ARGUMENT},
        {bytes({0, 90, 0, 0, 0, 0, 0}), NET_CONNECT_FAILED},  // 7 bytes, then end of data
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.reply[1]));
        ScriptedPeer peer({{9, c.reply}});
        username[0] = '\0';
        auto conn = socks_connection(peer.port, "127.0.0.1", 80);
        EXPECT_EQ(proxy_socks4(conn.get()), c.want);
        EXPECT_NE(conn->server, nullptr);  // the caller deletes the socket
    }
}

TEST_F(Outgoing, Socks4SilentServerTimesOutAndUnresolvedSendsNothing) {
    {
        ScriptedPeer peer({}, true);
        auto conn = socks_connection(peer.port, "127.0.0.1", 80);
        EXPECT_EQ(proxy_socks4(conn.get()), NET_CONNECT_FAILED);
    }
    ScriptedPeer peer({}, true);
    auto conn = socks_connection(peer.port, std::string(DNS_NAME_MAX + 1, 'h'), 80);
    EXPECT_EQ(proxy_socks4(conn.get()), NET_NO_DNS);
    conn.reset();
    EXPECT_EQ(peer.received(), "");
}

// ---- SOCKS5 against a scripted server ----

TEST_F(Outgoing, Socks5WireFormatWithoutAuthentication) {
    const std::string request = bytes({5, 1, 0, 3, 11}) + "example.org" + port_bytes(443);
    ScriptedPeer peer({{4, bytes({5, 0})},
                       {request.size(), bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90}) + "after"}});
    auto conn = socks_connection(peer.port, "example.org", 443);
    conn->peer_user = "ignored";  // a server that needs no authentication gets none
    conn->peer_password = "secret";
    EXPECT_EQ(proxy_socks5(conn.get()), NET_OK);
    char rest[8] = "";
    EXPECT_EQ(conn->server->Read(rest, 5, 2), 5);  // the reply was consumed exactly
    EXPECT_EQ(std::string(rest, 5), "after");
    EXPECT_EQ(peer.received(), bytes({5, 2, 0, 2}) + request);
}

TEST_F(Outgoing, Socks5ReadsReplyAddressByType) {
    struct Case {
        int type;
        std::string address;  // what follows the 4-byte head
    };
    const Case cases[] = {
        {1, bytes({1, 2, 3, 4}) + port_bytes(1)},
        {3, bytes({200}) + std::string(200, 'n') + port_bytes(1)},
        {3, bytes({0}) + port_bytes(1)},
        {4, std::string(16, '\1') + port_bytes(1)},
        {7, port_bytes(1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string req = bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + port_bytes(80);
        ScriptedPeer peer({{4, bytes({5, 0})}, {req.size(), bytes({5, 0, 0, c.type}) + c.address + "X"}});
        auto conn = socks_connection(peer.port, "127.0.0.1", 80);
        EXPECT_EQ(proxy_socks5(conn.get()), NET_OK);
        char next = 0;
        EXPECT_EQ(conn->server->Read(&next, 1, 2), 1);
        EXPECT_EQ(next, 'X');
    }
}

TEST_F(Outgoing, Socks5UserPasswordStep) {
    const std::string auth = bytes({1, 5}) + "alice" + bytes({6}) + "s3cret";
    const std::string req = bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + port_bytes(80);
    {
        ScriptedPeer peer({{4, bytes({5, 2})},
                           {auth.size(), bytes({1, 0})},
                           {req.size(), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}});
        auto conn = socks_connection(peer.port, "127.0.0.1", 80);
        conn->peer_user = "alice";
        conn->peer_password = "s3cret";
        EXPECT_EQ(proxy_socks5(conn.get()), NET_OK);
        EXPECT_EQ(peer.received(), bytes({5, 2, 0, 2}) + auth + req);
    }
    ScriptedPeer peer({{4, bytes({5, 2})}, {auth.size(), bytes({1, 1})}}, true);
    auto conn = socks_connection(peer.port, "127.0.0.1", 80);
    conn->peer_user = "alice";
    conn->peer_password = "s3cret";
    EXPECT_EQ(proxy_socks5(conn.get()), NET_CONNECT_FAILED);
}

TEST_F(Outgoing, Socks5Failures) {
    const std::string req = bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + port_bytes(80);
    struct Case {
        const char *what;
        std::vector<ScriptedPeer::Step> script;
        std::string user;
    };
    const std::vector<Case> cases = {
        {"password method without a user", {{4, bytes({5, 2})}}, ""},
        {"no acceptable method", {{4, bytes({5, 0xff})}}, "u"},
        {"unknown method", {{4, bytes({5, 1})}}, "u"},
        {"short method reply", {{4, bytes({5})}}, ""},
        {"connect refused", {{4, bytes({5, 0})}, {req.size(), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}, ""},
        {"short connect reply", {{4, bytes({5, 0})}, {req.size(), bytes({5, 0, 0})}}, ""},
        {"truncated address", {{4, bytes({5, 0})}, {req.size(), bytes({5, 0, 0, 3, 10}) + "abc"}}, ""},
        {"silent server", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer(c.script, std::string_view(c.what) == "silent server");
        auto conn = socks_connection(peer.port, "127.0.0.1", 80);
        conn->peer_user = c.user;
        conn->peer_password = c.user.empty() ? "" : "p";
        EXPECT_EQ(proxy_socks5(conn.get()), NET_CONNECT_FAILED);
    }
}

TEST_F(Outgoing, Socks5RefusesFieldsOverOneOctet) {
    const std::string long_text(256, 'x');
    {
        // A long host is refused before anything is sent; 255 bytes still go out whole.
        ScriptedPeer peer({}, true);
        auto conn = socks_connection(peer.port, long_text, 80);
        EXPECT_EQ(proxy_socks5(conn.get()), NET_CONNECT_FAILED);
        conn.reset();
        EXPECT_EQ(peer.received(), "");
    }
    {
        const std::string host(255, 'h');
        const std::string req = bytes({5, 1, 0, 3, 255}) + host + port_bytes(80);
        ScriptedPeer peer({{4, bytes({5, 0})}, {req.size(), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}});
        auto conn = socks_connection(peer.port, host, 80);
        EXPECT_EQ(proxy_socks5(conn.get()), NET_OK);
    }
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which ? "password" : "user");
        ScriptedPeer peer({{4, bytes({5, 2})}}, true);
        auto conn = socks_connection(peer.port, "127.0.0.1", 80);
        conn->peer_user = which ? "u" : long_text;
        conn->peer_password = which ? long_text : "p";
        EXPECT_EQ(proxy_socks5(conn.get()), NET_CONNECT_FAILED);
        conn.reset();
        EXPECT_EQ(peer.received(), bytes({5, 2, 0, 2}));  // the cut credentials never went out
    }
}

// ---- Real SOCKS servers carrying an HTTP exchange ----

namespace {

const std::string ORIGIN_RESPONSE = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello origin";
const std::string ORIGIN_REQUEST = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Sends one request through the tunnel and reads the whole response.
std::string exchange(CONNECTION_T *conn) {
    EXPECT_EQ(conn->server->Write(ORIGIN_REQUEST.data(), int(ORIGIN_REQUEST.size())), int(ORIGIN_REQUEST.size()));
    Filebuf body;
    EXPECT_EQ(net_filebuf_read(&body, conn, NET_SERVER_SIDE, int64_t(ORIGIN_RESPONSE.size())), 1);
    return std::string(body.view_get());
}

bool is_root() { return geteuid() == 0; }

// A dante server in the foreground on 127.0.0.1 with its own configuration; `child` is null when
// it never listened.
class Dante {
public:
    explicit Dante(const std::string &dir) {
        const std::string conf = dir + "/danted.conf";
        child = child_listening(
            [&conf](int p) {
                std::ofstream(conf) << "logoutput: stderr\n"
                                    << "internal: 127.0.0.1 port = " << p << "\n"
                                    << "external: 127.0.0.1\n"
                                    << "clientmethod: none\nsocksmethod: none\n"
                                    << "user.privileged: root\nuser.unprivileged: nobody\n"
                                    << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                    << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
                return std::vector<std::string>{DANTED, "-f", conf, "-N", "1"};
            },
            port);
    }
    static constexpr const char *DANTED = "/usr/sbin/danted";
    int port = 0;
    std::unique_ptr<ChildPeer> child;
};

// A real SOCKS server listens before its helper processes are up: on a loaded machine its first
// answer has been seen to take most of the fixture's two-second connect time-out. The exchanges
// with real servers get a wait that holds under load; every refusal they test comes at once.
constexpr int REAL_PEER_TIMEOUT_SECS = 30;

std::string temp_dir() {
    char tmpl[] = "/tmp/fw-network-test-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

}  // namespace

TEST_F(Outgoing, Socks5ThroughMicrosocksWithPassword) {
    if (access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks not installed";
    GeneralScope patient(REAL_PEER_TIMEOUT_SECS);
    HttpOrigin origin(ORIGIN_RESPONSE);
    int port = 0;
    const auto socks = child_listening(
        [](int p) {
            return std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(p), "-u",
                                            "fwuser", "-P", "Right Pass"};
        },
        port);
    ASSERT_TRUE(socks) << "microsocks never listened";

    auto conn = socks_connection(port, "127.0.0.1", origin.port);
    conn->peer_user = "fwuser";
    conn->peer_password = "Right Pass";
    ASSERT_EQ(proxy_socks5(conn.get()), NET_OK);
    EXPECT_EQ(exchange(conn.get()), ORIGIN_RESPONSE);

    for (const char *wrong : {"right pass", "Right Pas"}) {
        SCOPED_TRACE(wrong);
        auto bad = socks_connection(port, "127.0.0.1", origin.port);
        bad->peer_user = "fwuser";
        bad->peer_password = wrong;
        EXPECT_EQ(proxy_socks5(bad.get()), NET_CONNECT_FAILED);
    }
    auto anonymous = socks_connection(port, "127.0.0.1", origin.port);
    EXPECT_EQ(proxy_socks5(anonymous.get()), NET_CONNECT_FAILED);
    EXPECT_EQ(origin.connections.load(), 1);
}

TEST_F(Outgoing, Socks4AndSocks5ThroughDante) {
    if (access(Dante::DANTED, X_OK) != 0 || !is_root()) GTEST_SKIP() << "needs danted and root";
    GeneralScope patient(REAL_PEER_TIMEOUT_SECS);
    HttpOrigin origin(ORIGIN_RESPONSE);
    Dante dante(temp_dir());
    ASSERT_TRUE(dante.child) << "danted never listened";

    auto v5 = socks_connection(dante.port, "127.0.0.1", origin.port);
    ASSERT_EQ(proxy_socks5(v5.get()), NET_OK);
    EXPECT_EQ(exchange(v5.get()), ORIGIN_RESPONSE);

    snprintf(username, sizeof username, "%s", "fwtest");
    auto v4 = socks_connection(dante.port, "127.0.0.1", origin.port);
    ASSERT_EQ(proxy_socks4(v4.get()), NET_OK);
    EXPECT_EQ(exchange(v4.get()), ORIGIN_RESPONSE);

    // A port nothing listens on: dante answers 91.
    auto refused = socks_connection(dante.port, "127.0.0.1", free_port());
    EXPECT_EQ(proxy_socks4(refused.get()), NET_CONNECT_FAILED);
    username[0] = '\0';
}

// ---- Relays ----

namespace {

std::thread feeder(int fd, std::string data, bool close_after) {
    return std::thread([fd, data = std::move(data), close_after] {
        (void)write_all(fd, data);
        if (close_after) close(fd);
    });
}

}  // namespace

TEST_F(Outgoing, FilebufReadStopsExactlyAtCountAndKeepsTheRest) {
    Relay r;
    ASSERT_TRUE(write_all(r.server_far, "0123456789abcdef"));
    Filebuf buf;
    EXPECT_EQ(net_filebuf_read(&buf, r.conn.get(), NET_SERVER_SIDE, 10), 1);
    EXPECT_EQ(buf.view_get(), "0123456789");
    EXPECT_EQ(r.conn->flags & CONN_TRANSFER_FAILED, 0);
    EXPECT_EQ(net_filebuf_read(nullptr, r.conn.get(), NET_SERVER_SIDE, 6), 1);  // discarded, still counted
    EXPECT_EQ(r.conn->server->in_len_get(), 0u);
}

TEST_F(Outgoing, TruncatedBodiesAreMarkedFailed) {
    struct Case {
        const char *what;
        int64_t count;  // -1: delimited by the close
        bool close_server;  // else the server falls silent
        bool reset;
        size_t size = 40;  // what the server sends first
    };
    const Case cases[] = {
        {"length-delimited, closed early", 100, true, false},
        {"length-delimited, silent", 100, false, false},
        {"close-delimited, silent", -1, false, false},
        {"close-delimited, reset", -1, true, true},
        // The last read fills its block, so the reset is met by a read on a guess.
        {"close-delimited, whole blocks, reset", -1, true, true, 2 * block_size_get()},
    };
    GeneralScope quick(1);  // the silent cases wait one connect time-out each
    for (const auto &c : cases) {
        for (int use_transfer = 0; use_transfer < 2; use_transfer++) {
            SCOPED_TRACE(std::string(c.what) + (use_transfer ? " (transfer)" : " (filebuf)"));
            Relay r;
            ASSERT_TRUE(write_all(r.server_far, pattern(c.size)));
            if (c.reset) {
                struct linger lg = {1, 0};
                setsockopt(r.server_far, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                // Unread input makes the close a reset too.
                ASSERT_TRUE(write_all(r.conn->server->fd_get(), "x"));
                struct pollfd arrived = {r.server_far, POLLIN, 0};
                ASSERT_EQ(poll(&arrived, 1, 5000), 1);
            }
            if (c.close_server) r.close_server();
            if (use_transfer) {
                EXPECT_LE(net_transfer(r.conn.get(), NET_SERVER_SIDE, c.count), int64_t(c.size));
            } else {
                Filebuf buf;
                EXPECT_EQ(net_filebuf_read(&buf, r.conn.get(), NET_SERVER_SIDE, c.count), 0);
            }
            EXPECT_NE(r.conn->flags & CONN_TRANSFER_FAILED, 0);
        }
    }
}

TEST_F(Outgoing, CloseDelimitedMegabyteArrivesWhole) {
    const std::string body = pattern(1 << 20);
    {
        Relay r;
        std::thread t = feeder(r.server_far, body, true);
        r.server_far = -1;
        Filebuf buf;
        EXPECT_EQ(net_filebuf_read(&buf, r.conn.get(), NET_SERVER_SIDE, -1), 1);
        t.join();
        EXPECT_EQ(r.conn->flags & CONN_TRANSFER_FAILED, 0);
        EXPECT_TRUE(buf.view_get() == body);
    }
    Relay r;
    std::thread t = feeder(r.server_far, body, true);
    r.server_far = -1;
    std::string received;
    std::thread reader([&] { received = read_to_end(r.client_far); });
    EXPECT_EQ(net_transfer(r.conn.get(), NET_SERVER_SIDE, -1), int64_t(body.size()));
    EXPECT_EQ(r.conn->flags & CONN_TRANSFER_FAILED, 0);
    r.conn->client.reset();  // the client sees the end of the body
    t.join();
    reader.join();
    EXPECT_TRUE(received == body);
}

// Both destinations of the relay get every byte whole and in order, whatever the block size; the
// worker's block is reused across calls and grows when the block size does.
TEST_F(Outgoing, RelayToBufferAndToSocketAcrossBlockSizes) {
    const int saved = BLOCKSIZE;
    const std::string body = pattern(100003);
    for (const int block : {1, 7, 8192, 65537, 300000}) {
        SCOPED_TRACE(block);
        BLOCKSIZE = block;
        {
            Relay r;
            std::thread t = feeder(r.server_far, body, false);
            Filebuf buf;
            EXPECT_EQ(net_filebuf_read(&buf, r.conn.get(), NET_SERVER_SIDE, int64_t(body.size())), 1);
            t.join();
            EXPECT_TRUE(buf.view_get() == body);
            EXPECT_EQ(r.conn->flags & CONN_TRANSFER_FAILED, 0);
        }
        {
            Relay r;
            std::thread t = feeder(r.server_far, body, false);
            std::string received;
            std::thread reader([&] { received = read_to_end(r.client_far); });
            EXPECT_EQ(net_transfer(r.conn.get(), NET_SERVER_SIDE, int64_t(body.size())), int64_t(body.size()));
            EXPECT_EQ(r.conn->flags & CONN_TRANSFER_FAILED, 0);
            r.conn->client.reset();
            t.join();
            reader.join();
            EXPECT_TRUE(received == body);
        }
    }
    BLOCKSIZE = saved;
}

TEST_F(Outgoing, ClientInputDuringReadIsKept) {
    Relay r;
    ASSERT_TRUE(write_all(r.client_far, "GET /next HTTP/1.1\r\n"));
    struct pollfd arrived = {r.conn->client->fd_get(), POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 5000), 1);
    std::thread t = feeder(r.server_far, pattern(5000), false);
    Filebuf buf;
    EXPECT_EQ(net_filebuf_read(&buf, r.conn.get(), NET_SERVER_SIDE, 5000), 1);
    t.join();
    EXPECT_EQ(r.conn->client->in_len_get(), 20u);
    char line[64];
    EXPECT_EQ(r.conn->client->Read(line, 20, 1), 20);
    EXPECT_EQ(std::string(line, 20), "GET /next HTTP/1.1\r\n");
}

TEST_F(Outgoing, TunnelRelaysBothWaysUntilEitherSideEnds) {
    Relay r;
    int64_t total = -1;
    std::thread tunnel([&] { total = net_proxy(r.conn.get(), -1); });
    std::string got;
    ASSERT_TRUE(write_all(r.client_far, "ping"));
    EXPECT_EQ(read_some(r.server_far, got, 4, 5000), 4u);
    ASSERT_TRUE(write_all(r.server_far, "pong!"));
    EXPECT_EQ(read_some(r.client_far, got, 5, 5000), 5u);
    EXPECT_EQ(got, "pingpong!");
    r.close_client();
    tunnel.join();
    EXPECT_EQ(total, 9);
}

// Streams of full blocks are gathered and passed on corked; whatever was gathered must still go
// out while both sides stay open and the relay waits: a stream inside one batch, one that ends on
// a batch boundary's far side, and one with a short tail.
const size_t STREAM_SIZES[] = {2 * block_size_get(), 40 * block_size_get(), 40 * block_size_get() + 100};

TEST_F(Outgoing, TunnelDeliversTheTailOfAStreamWhileBothStayOpen) {
    for (const size_t size : STREAM_SIZES) {
        Relay r;
        int64_t total = -1;
        std::thread tunnel([&] { total = net_proxy(r.conn.get(), -1); });
        const std::string stream = pattern(size);
        std::thread feed = feeder(r.server_far, stream, false);
        std::string got;
        EXPECT_EQ(read_some(r.client_far, got, stream.size(), 10000), stream.size()) << size;
        feed.join();
        EXPECT_TRUE(got == stream) << size;
        ASSERT_TRUE(write_all(r.client_far, "more"));
        std::string back;
        EXPECT_EQ(read_some(r.server_far, back, 4, 10000), 4u) << size;
        EXPECT_EQ(back, "more");
        r.close_client();
        tunnel.join();
        EXPECT_EQ(total, int64_t(stream.size()) + 4) << size;
    }
}

// The same for a body relay, which also starts with bytes the header read left buffered.
TEST_F(Outgoing, UnboundedTransferDeliversTheTailBeforeTheSourceEnds) {
    for (const size_t size : STREAM_SIZES) {
        Relay r;
        (void)r.conn->server->PushFront("head", 4);
        ASSERT_EQ(r.conn->server->in_len_get(), 4u);
        const std::string body = pattern(size);
        // A short stream is all there before the relay starts, so its last read is a full block
        // and the next finds nothing: the gathered blocks must go out before the relay waits.
        const bool whole = size <= 2 * block_size_get();
        if (whole) {
            ASSERT_TRUE(write_all(r.server_far, body));
        }
        int64_t total = -1;
        std::thread relay([&] { total = net_transfer(r.conn.get(), NET_SERVER_SIDE, -1); });
        std::thread feed = feeder(r.server_far, whole ? std::string() : body, false);
        std::string got;
        EXPECT_EQ(read_some(r.client_far, got, body.size() + 4, 10000), body.size() + 4) << size;
        feed.join();
        EXPECT_TRUE(got == "head" + body) << size;
        // The relay is still there: it did not hand the bytes on only by ending.
        ASSERT_TRUE(write_all(r.server_far, "tail"));
        std::string tail;
        EXPECT_EQ(read_some(r.client_far, tail, 4, 10000), 4u) << size;
        r.close_server();
        relay.join();
        EXPECT_EQ(total, int64_t(body.size()) + 8) << size;
    }
}

TEST_F(Outgoing, TunnelStopsAtLimit) {
    Relay r;
    ASSERT_TRUE(write_all(r.client_far, "abcdef"));
    EXPECT_EQ(net_proxy(r.conn.get(), 4), 4);
    std::string got;
    read_some(r.server_far, got, 6, 300);
    EXPECT_EQ(got, "abcd");
}

TEST_F(Outgoing, FilebufSend) {
    Relay r;
    Filebuf buf;
    buf.Add("request bytes");
    EXPECT_EQ(net_filebuf_send(&buf, r.conn.get(), NET_SERVER_SIDE), 13);
    std::string got;
    read_some(r.server_far, got, 13, 5000);
    EXPECT_EQ(got, "request bytes");

    r.conn->flags |= CONN_CLIENT_GONE;
    r.conn->client.reset();
    EXPECT_EQ(net_filebuf_send(&buf, r.conn.get(), NET_CLIENT_SIDE), 13);  // as if sent
    r.conn->flags &= ~CONN_CLIENT_GONE;
    EXPECT_EQ(net_filebuf_send(&buf, r.conn.get(), NET_CLIENT_SIDE), -1);
}

namespace {

// One member of the record: how to make it differ from a fresh record, how to tell it still does,
// and whether the per-request reset must take it back.
struct MemberCase {
    const char *name;
    bool is_reset;
    std::function<void(CONNECTION_T &)> dirty;
    std::function<bool(const CONNECTION_T &)> is_dirty;
};

int connected_fd(std::vector<int> &peers) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    peers.push_back(sv[1]);
    return sv[0];
}

}  // namespace

TEST(ConnectionRecord, RequestResetClearsRequestStateAndKeepsTheConnection) {
    static char cache_object;  // only its address is taken: without a cache section the reset lets go of it
    CacheSection *const saved_cache = std::exchange(cache_section, nullptr);
    std::vector<int> peers;
    const MemberCase members[] = {
        {"thread_slot", false, [](auto &c) { c.thread_slot = 7; }, [](const auto &c) { return c.thread_slot == 7; }},
        {"client_id", false, [](auto &c) { c.client_id = 9; }, [](const auto &c) { return c.client_id == 9u; }},
        {"flags", true, [](auto &c) { c.flags = CONN_HEAD | CONN_TRANSFER_FAILED; },
         [](const auto &c) { return c.flags != 0; }},
        {"flags2", false, [](auto &c) { c.flags2 = AUTH_REQUIRED; }, [](const auto &c) { return c.flags2 == AUTH_REQUIRED; }},
        {"client", false, [&](auto &c) { c.client = std::make_unique<Socket>(connected_fd(peers)); },
         [](const auto &c) { return c.client != nullptr; }},
        {"server", true, [&](auto &c) { c.server = std::make_unique<Socket>(connected_fd(peers)); },
         [](const auto &c) { return c.server != nullptr; }},
        {"client_ip", false, [](auto &c) { c.client_ip = "10.0.0.1"; }, [](const auto &c) { return c.client_ip == "10.0.0.1"; }},
        {"local_port", false, [](auto &c) { c.local_port = 3128; }, [](const auto &c) { return c.local_port == 3128; }},
        {"local_ip", false, [](auto &c) { c.local_ip = "10.0.0.2"; }, [](const auto &c) { return c.local_ip == "10.0.0.2"; }},
        {"requests", false, [](auto &c) { c.requests = 3; }, [](const auto &c) { return c.requests == 3; }},
        {"keepalive_client", false, [](auto &c) { c.keepalive_client = 1; },
         [](const auto &c) { return c.keepalive_client == 1; }},
        {"keepalive_server", false, [](auto &c) { c.keepalive_server = 1; },
         [](const auto &c) { return c.keepalive_server == 1; }},
        {"buffer_deadline", true, [](auto &c) { c.buffer_deadline = 1000; },
         [](const auto &c) { return c.buffer_deadline != 0; }},
        {"transferred", true, [](auto &c) { c.transferred = 5; }, [](const auto &c) { return c.transferred != 0; }},
        {"download_left", false, [](auto &c) { c.download_left = 100; },
         [](const auto &c) { return c.download_left == 100u; }},
        {"upload_size", true, [](auto &c) { c.upload_size = 6; }, [](const auto &c) { return c.upload_size != 0; }},
        {"upload_limit", false, [](auto &c) { c.upload_limit = 200; }, [](const auto &c) { return c.upload_limit == 200u; }},
        {"proxy_authorization", true, [](auto &c) { c.proxy_authorization = "Basic eA=="; },
         [](const auto &c) { return !c.proxy_authorization.empty(); }},
        {"peer_host", true, [](auto &c) { c.peer_host = "parent.test"; }, [](const auto &c) { return !c.peer_host.empty(); }},
        {"peer_port", true, [](auto &c) { c.peer_port = 8080; }, [](const auto &c) { return c.peer_port != 0; }},
        {"forward_type", true, [](auto &c) { c.forward_type = FORWARD_SOCKS5; },
         [](const auto &c) { return c.forward_type != FORWARD_DIRECT; }},
        {"identity", false, [](auto &c) { c.identity = "u@10.0.0.1"; }, [](const auto &c) { return c.identity == "u@10.0.0.1"; }},
        {"peer_user", true, [](auto &c) { c.peer_user = "pu"; }, [](const auto &c) { return !c.peer_user.empty(); }},
        {"peer_password", true, [](auto &c) { c.peer_password = "pp"; }, [](const auto &c) { return !c.peer_password.empty(); }},
        {"peer_domain", true, [](auto &c) { c.peer_domain = "pd"; }, [](const auto &c) { return !c.peer_domain.empty(); }},
        {"peer_credentials_used", false, [](auto &c) { c.peer_credentials_used = true; },
         [](const auto &c) { return c.peer_credentials_used; }},
        {"interface_user", false, [](auto &c) { c.interface_user = "admin"; },
         [](const auto &c) { return c.interface_user == "admin"; }},
        {"interface_password", false, [](auto &c) { c.interface_password = "pw"; },
         [](const auto &c) { return c.interface_password == "pw"; }},
        {"access_rights", true, [](auto &c) { c.access_rights = 0x7; }, [](const auto &c) { return c.access_rights != 0; }},
        {"bypass_bits", true, [](auto &c) { c.bypass_bits = 0x3; }, [](const auto &c) { return c.bypass_bits != 0; }},
        {"commands", true, [](auto &c) { c.commands.push_back({"bypass", std::nullopt}); },
         [](const auto &c) { return !c.commands.empty() || c.commands.capacity() != 0; }},
        {"active_profiles", true, [](auto &c) { c.active_profiles.push_back("p"); },
         [](const auto &c) { return !c.active_profiles.empty(); }},
        {"cache", true, [](auto &c) { c.cache = CacheHandle(reinterpret_cast<CACHEMAP *>(&cache_object), false); },
         [](const auto &c) { return c.cache.get() != nullptr; }},
        {"request", true, [](auto &c) { c.request = header_new(); }, [](const auto &c) { return c.request != nullptr; }},
        {"response", true, [](auto &c) { c.response = header_new(); }, [](const auto &c) { return c.response != nullptr; }},
        {"general", true, [](auto &c) { c.general.is_set = true; c.general.via = 1; },
         [](const auto &c) { return c.general.is_set || c.general.via != 0; }},
        {"request_body", true, [](auto &c) { c.request_body = std::make_unique<Filebuf>(); },
         [](const auto &c) { return c.request_body != nullptr; }},
        {"html_stream", true, [](auto &c) { c.html_stream = std::make_unique<HTMLStream>(); },
         [](const auto &c) { return c.html_stream != nullptr; }},
        {"variables", true, [](auto &c) { c.variables["URL"] = "http://origin.test/"; },
         [](const auto &c) {
             for (const auto &[name, value] : c.variables)
                 if (!value.empty()) return true;
             return false;
         }},
        {"log_entry", false, [](auto &c) { c.log_entry.url = "http://origin.test/"; },
         [](const auto &c) { return c.log_entry.url == "http://origin.test/"; }},
        {"rewrite_limit_logged", true, [](auto &c) { c.rewrite_limit_logged = true; },
         [](const auto &c) { return c.rewrite_limit_logged; }},
        {"cprofiles_mx", true,
         [](auto &c) {
             c.cprofiles_mx.is_set = true;
             c.cprofiles_mx.host = "origin.test";
             c.cprofiles_mx.records.push_back({"news", 5});
         },
         [](const auto &c) {
             return c.cprofiles_mx.is_set || !c.cprofiles_mx.host.empty() || !c.cprofiles_mx.records.empty();
         }},
        {"user_stats", false, [](auto &c) { c.user_stats = userstats_init(); },
         [](const auto &c) { return c.user_stats != nullptr; }},
    };
    std::unique_ptr<CONNECTION_T> conn(connection_new());
    for (const auto &m : members) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(m.is_dirty(*conn)) << "a fresh record already differs";
        m.dirty(*conn);
        EXPECT_TRUE(m.is_dirty(*conn));
    }
    connection_request_reset(conn.get());
    for (const auto &m : members) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.is_dirty(*conn), !m.is_reset) << (m.is_reset ? "left over" : "lost");
    }
    conn.reset();
    for (int fd : peers) close(fd);
    cache_section = saved_cache;
}

// ---- The relay on its own ----

namespace {

// Where a relay puts the bytes in RelayTable: a buffer, or a socket through user space or a pipe.
enum class SinkPath { buffer, socket, spliced };

const char *path_name(SinkPath p) {
    return p == SinkPath::buffer ? "buffer" : p == SinkPath::socket ? "socket" : "spliced";
}

struct RelayCase {
    const char *name;
    std::string buffered;  // already held by the source Socket
    std::string sent;      // then sent by the peer
    bool source_ends;      // the peer then shuts its side; else it falls silent
    int64_t count;
    bool is_exact;
    bool sink_fails;  // the sink takes nothing: a buffer without room, a socket whose peer closed
    RelayStop stop;
    int64_t got;
    std::string out;  // what the sink holds afterwards
};

struct RelayRun {
    RelayResult result;
    std::string out;
    std::string seen;  // the bytes the block callback saw
    size_t blocks = 0;
    size_t spliced_blocks = 0;  // blocks the callback saw without their bytes
    size_t largest = 0;
};

int unix_pair(int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }

constexpr size_t RELAY_FED_AHEAD_MAX = 64 * 1024;  // well within a local socket's buffer

// Runs one relay from a socketpair to the chosen sink; a source meant to fall silent is given one
// second. `release` hands on what hold_back kept before the sink is read out.
RelayRun run_relay(const RelayCase &c, SinkPath path, size_t hold_back = 0, bool release = true) {
    int src[2], dst[2];
    EXPECT_EQ(unix_pair(src), 0);
    EXPECT_EQ(unix_pair(dst), 0);
    auto source = std::make_unique<Socket>(src[0]);
    if (!c.buffered.empty()) (void)source->PushFront(c.buffered.data(), int(c.buffered.size()));
    auto to = std::make_unique<Socket>(dst[0]);
    if (c.sink_fails) {
        signal(SIGPIPE, SIG_IGN);  // the proxy catches it too; a splice to a closed peer raises it
        close(dst[1]);
    }
    RelayRun run;
    std::thread reader;
    if (path != SinkPath::buffer && !c.sink_fails) {
        reader = std::thread([&] { run.out = read_to_end(dst[1], 60000); });
    }
    // What fits the socket buffer is there before the relay starts, so a silent source is silent
    // only after it however late a thread would run; a larger stream is fed meanwhile.
    auto feed_all = [&c, fd = src[1]] {
        (void)write_all(fd, c.sent);
        if (c.source_ends) shutdown(fd, SHUT_WR);
    };
    std::thread feed;
    if (c.sent.size() <= RELAY_FED_AHEAD_MAX)
        feed_all();
    else
        feed = std::thread(feed_all);

    Filebuf buf;
    FilebufSink to_buffer(&buf, c.sink_fails ? 0 : UINT64_MAX);
    SocketSink to_socket(to.get());
    RelaySink &sink = path == SinkPath::buffer ? static_cast<RelaySink &>(to_buffer) : to_socket;
    RelayOptions opt;
    opt.count = c.count;
    opt.is_exact = c.is_exact;
    // Only a case that ends at the time-out waits for it; the others end on their own.
    opt.timeout_secs = c.stop == RelayStop::timed_out ? 1 : 60;
    opt.may_splice = path == SinkPath::spliced;
    opt.hold_back = hold_back;
    opt.on_block = [&run](const char *data, size_t n) {
        run.blocks++;
        run.largest = std::max(run.largest, n);
        if (data)
            run.seen.append(data, n);
        else
            run.spliced_blocks++;
        return true;
    };
    RelayHeld held;
    run.result = relay(*source, sink, opt, &held);
    if (release) {
        EXPECT_TRUE(relay_release(held, sink));
    }
    source.reset();  // a feeder still writing fails instead of waiting for a reader
    to.reset();      // the reader sees the end
    if (feed.joinable()) feed.join();
    if (reader.joinable()) reader.join();
    if (path == SinkPath::buffer) run.out = std::string(buf.view_get());
    close(src[1]);
    if (!c.sink_fails) close(dst[1]);
    return run;
}

}  // namespace

// Every way a relay ends, for each sink: bytes already buffered come first and in order, a count
// stops the relay where it says, an exact count wants the end of data right after it, a silent
// source ends it at the time-out, and a sink that takes nothing ends it. The spliced path gives
// the same bytes as the others; a source holding buffered bytes takes it through user space.
TEST_F(Outgoing, RelayTable) {
    const std::string body = pattern(3 * block_size_get() + 5);
    const std::string large = pattern(1 << 20);
    const auto size = int64_t(body.size());
    const RelayCase cases[] = {
        {"close-delimited megabyte", "", large, true, -1, false, false, RelayStop::whole, int64_t(large.size()), large},
        {"buffered, then more", "head", body, true, -1, false, false, RelayStop::whole, size + 4, "head" + body},
        {"count within the buffered bytes", "0123456789", "", false, 4, false, false, RelayStop::whole, 4, "0123"},
        {"count stops early, silent after", "", body, false, 1000, false, false, RelayStop::whole, 1000,
         body.substr(0, 1000)},
        {"exact count, then the end", "", body, true, size, true, false, RelayStop::whole, size, body},
        {"exact count, buffered start", body.substr(0, 2), body.substr(2), true, size, true, false, RelayStop::whole, size, body},
        {"exact count of nothing", "", "", true, 0, true, false, RelayStop::whole, 0, ""},
        {"exact count, more sent", "", body + "xy", true, size, true, false, RelayStop::overrun, size, body},
        {"exact count, fewer sent", "", body.substr(0, 100), true, size, true, false, RelayStop::short_end, 100,
         body.substr(0, 100)},
        {"count, source ends early", "", "abc", true, 10, false, false, RelayStop::short_end, 3, "abc"},
        {"silent source", "", "abc", false, -1, false, false, RelayStop::timed_out, 3, "abc"},
        {"silent before the count", "", "abc", false, 10, false, false, RelayStop::timed_out, 3, "abc"},
        {"sink takes nothing", "", body, true, -1, false, true, RelayStop::sink_failed, -1, ""},
    };
    for (const SinkPath path : {SinkPath::buffer, SinkPath::socket, SinkPath::spliced}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + path_name(path));
            const RelayRun run = run_relay(c, path);
            EXPECT_EQ(run.result.stop, c.stop);
            if (c.got >= 0) {
                EXPECT_EQ(run.result.got, c.got);
            }
            if (!c.sink_fails) {
                EXPECT_TRUE(run.out == c.out) << run.out.size() << " bytes of " << c.out.size();
            }
            if (path == SinkPath::spliced && c.buffered.empty() && !c.sent.empty()) {
                // Spliced blocks never enter user space; the callback still counts every byte.
                EXPECT_EQ(run.spliced_blocks, run.blocks);
                EXPECT_GT(run.blocks, 0u);
            } else {
                // Through user space every read is one block at most, and the callback sees its bytes.
                EXPECT_EQ(run.spliced_blocks, 0u);
                EXPECT_LE(run.largest, block_size_get());
                const std::string all = c.buffered + c.sent;
                EXPECT_TRUE(run.seen == all.substr(0, run.seen.size()));
                if (c.stop != RelayStop::sink_failed) {
                    EXPECT_EQ(int64_t(run.seen.size()), run.result.got);
                }
            }
        }
    }
}

// The held-back bytes reach the sink only when released, on either path; unreleased they never do.
TEST_F(Outgoing, RelayHoldsTheLastBytesUntilReleased) {
    const std::string body = pattern(3 * block_size_get() + 5);
    const RelayCase c = {"", "", body, true, -1, false, false, RelayStop::whole, int64_t(body.size()), body};
    for (const SinkPath path : {SinkPath::socket, SinkPath::spliced}) {
        for (const bool release : {true, false}) {
            SCOPED_TRACE(std::string(path_name(path)) + (release ? ", released" : ", kept"));
            const RelayRun run = run_relay(c, path, 1, release);
            EXPECT_EQ(run.result.stop, RelayStop::whole);
            EXPECT_TRUE(run.out == (release ? body : body.substr(0, body.size() - 1))) << run.out.size();
        }
    }
}

// The block callback stops a relay at the block it refuses, which the sink never gets.
TEST_F(Outgoing, RelayStopsWhereTheBlockCallbackRefuses) {
    const std::string body = pattern(4 * block_size_get());
    for (const SinkPath path : {SinkPath::buffer, SinkPath::socket, SinkPath::spliced}) {
        SCOPED_TRACE(path_name(path));
        int src[2], dst[2];
        ASSERT_EQ(unix_pair(src), 0);
        ASSERT_EQ(unix_pair(dst), 0);
        ASSERT_TRUE(write_all(src[1], body));
        shutdown(src[1], SHUT_WR);
        auto source = std::make_unique<Socket>(src[0]);
        auto to = std::make_unique<Socket>(dst[0]);
        Filebuf buf;
        FilebufSink to_buffer(&buf);
        SocketSink to_socket(to.get());
        RelaySink &sink = path == SinkPath::buffer ? static_cast<RelaySink &>(to_buffer) : to_socket;
        RelayOptions opt;
        opt.timeout_secs = 1;
        opt.may_splice = path == SinkPath::spliced;
        const uint64_t start = 2 * block_size_get() + 100;
        uint64_t allowance = start;  // like a download allowance spent block by block
        opt.on_block = [&allowance](const char *, size_t n) {
            if (n > allowance) return false;
            allowance -= n;
            return true;
        };
        const RelayResult r = relay(*source, sink, opt);
        EXPECT_EQ(r.stop, RelayStop::refused);
        to.reset();
        const std::string out = path == SinkPath::buffer ? std::string(buf.view_get()) : read_to_end(dst[1]);
        EXPECT_LE(out.size(), start);
        EXPECT_EQ(out, body.substr(0, out.size()));
        EXPECT_EQ(out.size(), start - allowance);
        close(src[1]);
        close(dst[1]);
    }
}
