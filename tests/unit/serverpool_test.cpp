/*
 * Tests for ServerPool, which stores idle server sockets under a ServerPoolKey together with the
 * serial of the client that returned them. Find hands a socket back only for a matching key, and
 * only to its returner or, once it has idled for SERVERPOOL_REUSE_GRACE, to another client. Add
 * and Clean close overflowing, surplus, idle and stale entries. Each case stores the near end of a
 * socketpair, so it can tell a handed-out socket by its descriptor and see through the far end
 * whether the pool closed it. Hit and miss counters, warnings and debug lines are checked through
 * the fixture's world and DebugLog.
 */
#include "serverpool.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "failsafe.h"
#include "filebuf.h"
#include "main.h"
#include "net_peers.h"
#include "network.h"
#include "socket.h"

using namespace net_peers;

namespace {

// A pooled-looking socket whose far end the test keeps.
struct Pair {
    // The near end becomes the Socket the test moves into the pool; near_fd is kept because the
    // Socket object is gone once moved, and the descriptor is what identifies the socket Find
    // returns.
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        socket = std::make_unique<Socket>(sv[0]);
        near_fd = sv[0];
        far = sv[1];
    }
    ~Pair() {
        if (far >= 0) close(far);
    }
    // The server end goes away.
    void hang_up() {
        // Closing the far end gives the near end an end of stream while it idles in the pool, as a
        // server that dropped the connection would.
        close(far);
        far = -1;
    }
    // True when the pool closed the near end.
    bool closed() const {
        // A far end not reported readable means the near end is still open. A readable far end
        // whose non-blocking recv returns 0 means end of stream, so the pool closed the near end.
        // One byte of data counts as still open.
        if (!wait_fd(far, POLLIN, 0)) return false;
        char c;
        return recv(far, &c, 1, MSG_DONTWAIT) == 0;
    }
    // Moved out by the test into the pool; empty afterwards.
    std::unique_ptr<Socket> socket;
    int near_fd = -1;
    int far = -1;
};

// The client connection every case returns and takes its entries through, unless it says otherwise.
constexpr uint64_t CLIENT = 1;

// Base key for every case: plain http to port 80 of origin.example with optional user and
// password; cases vary single fields from here.
ServerPoolKey key(std::string host = "origin.example", std::string user = "", std::string password = "") {
    ServerPoolKey k;
    k.protocol = "http";
    k.host = std::move(host);
    k.port = 80;
    k.user = std::move(user);
    k.password = std::move(password);
    return k;
}

// Debug lines go to a log file of this process; lines() gives those written since construction.
class DebugLog {
public:
    // Redirects debug logging to a file named by this process id, saving the previous path and
    // level for the destructor. The path is switched before log_close_files here and restored
    // before it in the destructor, so the two calls bracket the test's logging.
    DebugLog() {
        memcpy(saved_logfile, logfile, sizeof logfile);
        snprintf(logfile, sizeof logfile, "/tmp/fw-serverpool-test-%d.log", int(getpid()));
        log_close_files();
        saved_level = loglevel;
        loglevel |= LOG_DEBUG;
        // Opening at the end makes tellg the current size, so text() skips lines an earlier run
        // with the same pid left behind; a missing file starts at offset 0.
        std::ifstream in(logfile, std::ios::ate);
        offset = in ? std::streamoff(in.tellg()) : 0;
    }
    ~DebugLog() {
        loglevel = saved_level;
        memcpy(logfile, saved_logfile, sizeof logfile);
        log_close_files();
    }
    std::string text() const {
        std::ifstream in(logfile);
        in.seekg(offset);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    int saved_level = 0;
    char saved_logfile[sizeof logfile];
    std::streamoff offset = 0;
};

class ServerPoolTest : public ::testing::Test {
protected:
    // Every test starts from a pool size of 8; the size warning elsewhere shows the first argument
    // is the size. Tests needing another size call pool_set again.
    void SetUp() override { general.pool_set(8, 100); }
    WorldScope world;
    GeneralScope general{2};
    // Declared after world and general, so it is destroyed before them.
    ServerPool pool;
};

}  // namespace

// Each table case adds a fresh entry stored with alice/secret and looks it up with one field
// changed. Only an identical key, or scheme and host differing in letter case alone, may reuse it;
// credentials compare case-sensitively.
TEST_F(ServerPoolTest, ReusesOnlyForTheSameDestinationRouteAndCredentials) {
    struct Case {
        const char *what;
        void (*change)(ServerPoolKey &);
        bool reused;
    };
    const Case cases[] = {
        {"same key", [](ServerPoolKey &) {}, true},
        {"scheme and host in other case",
         [](ServerPoolKey &k) {
             k.protocol = "HTTP";
             k.host = "Origin.Example";
         },
         true},
        {"other host", [](ServerPoolKey &k) { k.host = "other.example"; }, false},
        {"other port", [](ServerPoolKey &k) { k.port = 8080; }, false},
        {"other scheme", [](ServerPoolKey &k) { k.protocol = "ftp"; }, false},
        {"TLS instead of plain", [](ServerPoolKey &k) { k.tls = 1; }, false},
        {"through a parent",
         [](ServerPoolKey &k) {
             k.forward_type = FORWARD_HTTP;
             k.route_host = "parent";
             k.route_port = 3128;
         },
         false},
        {"the route's own user", [](ServerPoolKey &k) { k.route_user = "bob"; }, false},
        {"the route's own domain", [](ServerPoolKey &k) { k.route_domain = "LAB"; }, false},
        {"user in other case", [](ServerPoolKey &k) { k.user = "Alice"; }, false},
        {"password in other case", [](ServerPoolKey &k) { k.password = "Secret"; }, false},
        {"without credentials",
         [](ServerPoolKey &k) {
             k.user.clear();
             k.password.clear();
         },
         false},
        {"user without password", [](ServerPoolKey &k) { k.password.clear(); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        // The stored key carries a password because an entry with a user and no password is never
        // reused (checked at the end), so without one the baseline case could not hit.
        ServerPoolKey stored = key("origin.example", "alice", "secret");
        pool.Add(std::move(p.socket), stored, CLIENT);
        ServerPoolKey wanted = stored;
        c.change(wanted);
        auto got = pool.Find(wanted, CLIENT);
        EXPECT_EQ(got != nullptr, c.reused);
        if (got) {
            // Reuse must hand back the very socket that was added, not merely some socket.
            EXPECT_EQ(got->fd_get(), p.near_fd);
        }
        pool.Clean(1);
    }

    // The route is part of the key on both sides: a SOCKS route never serves a direct request.
    Pair socks;
    // An entry stored through a SOCKS5 route must miss for a direct key and for another route
    // port, and hit only for the same route.
    ServerPoolKey via = key();
    via.forward_type = FORWARD_SOCKS5;
    via.route_host = "socks.example";
    via.route_port = 1080;
    pool.Add(std::move(socks.socket), via, CLIENT);
    EXPECT_EQ(pool.Find(key(), CLIENT), nullptr);
    ServerPoolKey other_port = via;
    other_port.route_port = 1081;
    EXPECT_EQ(pool.Find(other_port, CLIENT), nullptr);
    EXPECT_NE(pool.Find(via, CLIENT), nullptr);

    // A connection a parent authenticated for one rule's user never serves another rule's.
    struct RouteCase {
        const char *what;
        void (*change)(ServerPoolKey &);
        bool reused;
    };
    // Through an HTTP parent, the route's user, password, domain, the client's own
    // route_authorization and the source address bind_addr all belong to the key; any difference
    // is a miss.
    const RouteCase route_cases[] = {
        {"same route credentials", [](ServerPoolKey &) {}, true},
        {"other route user", [](ServerPoolKey &k) { k.route_user = "bob"; }, false},
        {"other route password", [](ServerPoolKey &k) { k.route_password = "other"; }, false},
        {"other route domain", [](ServerPoolKey &k) { k.route_domain = "OTHER"; }, false},
        {"the client's own parent credentials", [](ServerPoolKey &k) { k.route_authorization = "Negotiate a"; },
         false},
        {"another source address", [](ServerPoolKey &k) { k.bind_addr = htonl(0x7f000006); }, false},
        {"no route credentials",
         [](ServerPoolKey &k) {
             k.route_user.clear();
             k.route_password.clear();
             k.route_domain.clear();
         },
         false},
    };
    for (const auto &c : route_cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ServerPoolKey stored = key();
        stored.forward_type = FORWARD_HTTP;
        stored.route_host = "parent";
        stored.route_port = 3128;
        stored.route_user = "alice";
        stored.route_password = "secret";
        stored.route_domain = "LAB";
        pool.Add(std::move(p.socket), stored, CLIENT);
        ServerPoolKey wanted = stored;
        c.change(wanted);
        EXPECT_EQ(pool.Find(wanted, CLIENT) != nullptr, c.reused);
        pool.Clean(1);
    }

    // Even an entry stored with a user and no password is never reused.
    Pair nopass;
    // Key with user bob and an empty password, looked up with the identical key.
    pool.Add(std::move(nopass.socket), key("origin.example", "bob"), CLIENT);
    EXPECT_EQ(pool.Find(key("origin.example", "bob"), CLIENT), nullptr);
}

// Plain and TLS entries to one host and port are both kept and each Find gets its own. Two finds
// count two hits in perf and stats; the third finds nothing and counts the only miss, so hits are
// not also counted as misses.
TEST_F(ServerPoolTest, PlainAndTlsToOneHostAndPortNeverShare) {
    Pair plain, tls;
    ServerPoolKey tls_key = key();
    tls_key.tls = 1;
    pool.Add(std::move(plain.socket), key(), CLIENT);
    pool.Add(std::move(tls.socket), tls_key, CLIENT);
    auto a = pool.Find(tls_key, CLIENT);
    auto b = pool.Find(key(), CLIENT);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->fd_get(), tls.near_fd);
    EXPECT_EQ(b->fd_get(), plain.near_fd);
    EXPECT_EQ(world.perf.get_connection_pool_hit(), 2u);
    EXPECT_EQ(world.stat("connection pool", "hit"), 2u);
    EXPECT_EQ(pool.Find(key(), CLIENT), nullptr);
    EXPECT_EQ(world.stat("connection pool", "miss"), 1u);
}

// Eight threads race for four entries: exactly four succeed, the four descriptors are distinct and
// the pool ends empty, so no entry is handed out twice.
TEST_F(ServerPoolTest, ConcurrentFindsNeverShareASocket) {
    std::vector<Pair> pairs(4);
    for (auto &p : pairs) pool.Add(std::move(p.socket), key(), CLIENT);
    std::mutex got_lock;
    std::vector<std::unique_ptr<Socket>> got;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            auto s = pool.Find(key(), CLIENT);
            std::lock_guard guard(got_lock);
            if (s) got.push_back(std::move(s));
        });
    for (auto &t : threads) t.join();
    std::set<int> fds;
    for (const auto &s : got) fds.insert(s->fd_get());
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(fds.size(), 4u);
    EXPECT_EQ(pool.size_get(), 0u);
}

// Add and Find take an explicit time here, so idleness is exact. Returner A gets its entry at any
// idle time. Client B is refused at 0 and at grace minus 1 ms, and served at exactly the grace, so
// the bound is inclusive. The two refusals are the only misses.
TEST_F(ServerPoolTest, AnotherClientTakesAConnectionOnlyOnceItHasIdledForTheGrace) {
    using std::chrono::milliseconds;
    constexpr uint64_t A = 7, B = 8;
    const auto t0 = std::chrono::steady_clock::now();
    struct Case {
        const char *what;
        uint64_t taker;
        milliseconds idle;
        bool handed;
    };
    const Case cases[] = {
        {"the returner at once", A, milliseconds(0), true},
        {"the returner much later", A, SERVERPOOL_REUSE_GRACE * 50, true},
        {"another client at once", B, milliseconds(0), false},
        {"another client just before the grace", B, SERVERPOOL_REUSE_GRACE - milliseconds(1), false},
        {"another client at the grace", B, SERVERPOOL_REUSE_GRACE, true},
        {"another client after the grace", B, SERVERPOOL_REUSE_GRACE * 50, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        pool.Add(std::move(p.socket), key(), A, t0);
        auto got = pool.Find(key(), c.taker, t0 + c.idle);
        EXPECT_EQ(got != nullptr, c.handed);
        if (got) {
            EXPECT_EQ(got->fd_get(), p.near_fd);
        }
        // Refused, the entry stays for its returner, and the other client was sent to connect.
        EXPECT_EQ(pool.size_get(), c.handed ? 0u : 1u);
        pool.Clean(1);
    }
    EXPECT_EQ(world.stat("connection pool", "miss"), 2u);
}

// C's entry is added at t0 and A's at t0+grace. At grace+1 ms, B sees C's idle for grace+1 ms (old
// enough) and A's for 1 ms (too young), so it gets C's and then nothing; A still gets its own.
TEST_F(ServerPoolTest, AClientPassesOverTooYoungEntriesOfOthersToAnOlderOne) {
    constexpr uint64_t A = 7, B = 8, C = 9;
    const auto t0 = std::chrono::steady_clock::now();
    Pair old_of_c, young_of_a;
    pool.Add(std::move(old_of_c.socket), key(), C, t0);
    pool.Add(std::move(young_of_a.socket), key(), A, t0 + SERVERPOOL_REUSE_GRACE);
    auto got = pool.Find(key(), B, t0 + SERVERPOOL_REUSE_GRACE + std::chrono::milliseconds(1));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->fd_get(), old_of_c.near_fd);
    EXPECT_EQ(pool.Find(key(), B, t0 + SERVERPOOL_REUSE_GRACE + std::chrono::milliseconds(1)), nullptr);
    got = pool.Find(key(), A, t0 + SERVERPOOL_REUSE_GRACE + std::chrono::milliseconds(1));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->fd_get(), young_of_a.near_fd);
}

// Every client of a busy pool gets back the connection it returned, whatever was evicted,
// cleaned or taken around it; a lost or stale owner record would hand out another's or a
// closed one.
TEST_F(ServerPoolTest, ManyClientsEachGetTheirOwnYoungEntryBack) {
    // With size 8, twelve adds at t0 evict the oldest 12-8=4 (clients 100..103). Lowering to 6 and
    // cleaning drops the newest 8-6=2 (110, 111), leaving clients 104..109.
    constexpr int CLIENTS = 12;
    general.pool_set(8, 100);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Pair> pairs(CLIENTS);
    for (int c = 0; c < CLIENTS; c++) pool.Add(std::move(pairs[c].socket), key(), 100 + c, t0);
    // The four oldest were evicted; the rest wait for their owners.
    general.pool_set(6, 100);
    pool.Clean(0);  // and the two newest beyond the lowered size
    for (int c = 0; c < CLIENTS; c++) {
        SCOPED_TRACE(c);
        // c is the index, so clients 100+c for c in 4..9 keep their entries; all others must miss
        // rather than get another client's socket.
        const bool kept = c >= 4 && c < 10;
        auto got = pool.Find(key(), 100 + c, t0 + std::chrono::milliseconds(1));
        ASSERT_EQ(got != nullptr, kept);
        if (got) {
            EXPECT_EQ(got->fd_get(), pairs[c].near_fd);
        }
        // With its own taken, a second look finds nothing: the others' entries are too young.
        EXPECT_EQ(pool.Find(key(), 100 + c, t0 + std::chrono::milliseconds(1)), nullptr);
    }
    EXPECT_EQ(pool.size_get(), 0u);
}

// A client connection that ended and another accepted in its place, perhaps in the same memory,
// is another client to the pool.
TEST_F(ServerPoolTest, AClientInTheRecordOfAnEndedOneIsAnotherClient) {
    // The entry is keyed by the first connection's serial. A connection made after it ends gets
    // another serial, so it is refused at t0 and served only after the grace.
    const auto t0 = std::chrono::steady_clock::now();
    Pair p;
    std::unique_ptr<CONNECTION_T> first(connection_new());
    pool.Add(std::move(p.socket), key(), first->serial, t0);
    const uint64_t first_serial = first->serial;
    first.reset();
    std::unique_ptr<CONNECTION_T> next(connection_new());
    EXPECT_NE(next->serial, first_serial);
    EXPECT_EQ(pool.Find(key(), next->serial, t0), nullptr);
    EXPECT_NE(pool.Find(key(), next->serial, t0 + SERVERPOOL_REUSE_GRACE), nullptr);
}

// Three sequential requests to a local origin. The first Find misses and connects; each later one
// reuses the socket returned after the full response was read, so the origin sees three requests
// on one connection.
TEST_F(ServerPoolTest, ReuseAcrossSequentialRequestsKeepsOneOriginConnection) {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    HttpOrigin origin(response);
    ServerPoolKey k = key("127.0.0.1");
    k.port = origin.port;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        std::unique_ptr<CONNECTION_T> conn(connection_new());
        conn->server = pool.Find(k, CLIENT);
        if (!conn->server) conn->server = std::make_unique<Socket>(net_connect("127.0.0.1", origin.port, 5));
        // 35 is the request's length: 16 bytes of request line, 17 of Host line, 2 of blank line.
        ASSERT_EQ(conn->server->PutSock("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 35);
        Filebuf body;
        // Reads exactly response.size() bytes from the server side; 1 is the success result the
        // test requires.
        ASSERT_EQ(net_filebuf_read(&body, conn.get(), NET_SERVER_SIDE, int64_t(response.size())), 1);
        EXPECT_EQ(body.view_get(), response);
        pool.Add(std::move(conn->server), k, CLIENT);  // read exactly to its end: may be kept
    }
    EXPECT_EQ(origin.requests.load(), 3);
    EXPECT_EQ(origin.connections.load(), 1);
}

// At size 2 the third add closes the oldest entry (pairs[0]) and logs the size warning once. The
// fourth add evicts pairs[1] without another warning. After a cleaning pass the fifth add warns
// again, making two.
TEST_F(ServerPoolTest, FullPoolEvictsOldestAndWarnsOncePerSize) {
    general.pool_set(2, 100);
    std::vector<Pair> pairs(5);
    for (int i = 0; i < 3; i++) pool.Add(std::move(pairs[i].socket), key(), CLIENT);
    EXPECT_TRUE(pairs[0].closed());
    EXPECT_FALSE(pairs[1].closed());
    EXPECT_EQ(pool.size_get(), 2u);
    const char *warning =
        "Connection Pool: size:2 is inadequate, consider increasing this, else reduce Connection Pool Timeout";
    EXPECT_EQ(world.log_count(warning), 1);
    pool.Add(std::move(pairs[3].socket), key(), CLIENT);
    EXPECT_TRUE(pairs[1].closed());
    EXPECT_EQ(world.log_count(warning), 1);  // same size: not again
    pool.Clean(0);                           // a cleaning pass resets the warning
    pool.Add(std::move(pairs[4].socket), key(), CLIENT);
    EXPECT_EQ(world.log_count(warning), 2);
    EXPECT_EQ(pool.size_get(), 2u);
}

// Cleaning at the default settings keeps all four and perf reports size 4. Lowering the size to 2
// closes the newest two, unlike overflow eviction, which drops the oldest.
TEST_F(ServerPoolTest, CleaningClosesIdleAndSurplusEntries) {
    std::vector<Pair> pairs(4);
    for (auto &p : pairs) pool.Add(std::move(p.socket), key(), CLIENT);
    pool.Clean(0);
    EXPECT_EQ(pool.size_get(), 4u);
    EXPECT_EQ(world.perf.get_connection_pool_size(), 4u);

    general.pool_set(2, 100);  // lowered: the newest beyond the size go
    pool.Clean(0);
    EXPECT_FALSE(pairs[0].closed());
    EXPECT_FALSE(pairs[1].closed());
    EXPECT_TRUE(pairs[2].closed());
    EXPECT_TRUE(pairs[3].closed());

    // After the second setting is lowered to 1 and 1100 ms pass, the test expects cleaning to
    // close every remaining entry.
    general.pool_set(2, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    pool.Clean(0);
    EXPECT_EQ(pool.size_get(), 0u);
    EXPECT_TRUE(pairs[0].closed());
}

// Data from p's server while idle makes p's entry stale: Find must skip it and return q, and leave
// the pool empty, so p's entry is removed rather than kept.
TEST_F(ServerPoolTest, StaleEntryIsClosedNotHandedOut) {
    Pair p, q;
    pool.Add(std::move(p.socket), key(), CLIENT);
    pool.Add(std::move(q.socket), key(), CLIENT);
    ASSERT_TRUE(write_all(p.far, "HTTP/1.1 408 Request Timeout\r\n\r\n"));  // an idle server spoke
    auto got = pool.Find(key(), CLIENT);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->fd_get(), q.near_fd);
    EXPECT_EQ(pool.size_get(), 0u);
    Pair r;
    pool.Add(std::move(r.socket), key(), CLIENT);
    // After hang_up the only entry reads end of stream, so Find must return nothing rather than a
    // dead socket.
    r.hang_up();  // while idle
    EXPECT_EQ(pool.Find(key(), CLIENT), nullptr);
}

// A descriptor shortage reported by fd_failure must empty the pool and close each pooled socket.
TEST_F(ServerPoolTest, DescriptorShortageFlushesThePool) {
    Pair p;
    pool.Add(std::move(p.socket), key(), CLIENT);
    fd_failure();
    EXPECT_EQ(pool.size_get(), 0u);
    EXPECT_TRUE(p.closed());
}

// The added, miss and hit debug lines show the user with the password replaced by '*'. Neither the
// stored password nor the wrong one tried may appear anywhere in the log.
TEST_F(ServerPoolTest, LogLinesNeverShowThePassword) {
    DebugLog log;
    Pair p;
    pool.Add(std::move(p.socket), key("origin.example", "alice", "TopSecret"), CLIENT);
    (void)pool.Find(key("origin.example", "alice", "wrong"), CLIENT);
    auto got = pool.Find(key("origin.example", "alice", "TopSecret"), CLIENT);
    ASSERT_NE(got, nullptr);
    const std::string text = log.text();
    // The whole log text is streamed on failure to show what was written instead.
    EXPECT_NE(text.find("Connection Pool: added: http://alice:*@origin.example:80 \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection Pool: miss: http://alice:*@origin.example:80 \n"), std::string::npos);
    EXPECT_NE(text.find("Connection Pool: hit: http://alice:*@origin.example:80 \n"), std::string::npos);
    EXPECT_EQ(text.find("TopSecret"), std::string::npos);
    EXPECT_EQ(text.find("wrong"), std::string::npos);
}
