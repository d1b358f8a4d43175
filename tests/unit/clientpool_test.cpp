#include "clientpool.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "filebuf.h"
#include "general.h"
#include "main.h"
#include "network.h"
#include "performancelog.h"
#include "test_paths.h"
#include "xml.h"

namespace {

// Runs once right after the next watch this process registers with epoll: what the pool thread
// does while the thread parking a connection has not yet taken the pool lock.
std::function<void()> after_next_watch;

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) {
    const int rc = int(syscall(SYS_epoll_ctl, epfd, op, fd, event));
    if (rc == 0 && op != EPOLL_CTL_DEL && after_next_watch) std::exchange(after_next_watch, nullptr)();
    return rc;
}

namespace {

std::mutex handed_lock;
std::vector<CONNECTION_T *> handed;  // connections the pool gave away, guarded by handed_lock
std::atomic<bool> refuse_handover{false};

int test_handover(CONNECTION_T *conn) {
    if (refuse_handover.load()) return -1;
    std::lock_guard guard(handed_lock);
    handed.push_back(conn);
    return 1;
}

// A parked connection whose client end the test holds.
int park(ClientPool &pool, int requests = 0, unsigned id = 7, const char *ip = "127.0.0.9") {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    CONNECTION_T *conn = connection_new();
    conn->client = std::make_unique<Socket>(sv[0]);
    conn->client_ip = ip;
    conn->requests = requests;
    conn->client_id = id;
    pool.Add(conn);
    return sv[1];
}

class ClientPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_timeout = CLIENT_POOL_TIMEOUT;
        CLIENT_POOL_TIMEOUT = 0;  // cycles return at once
        refuse_handover = false;
        std::lock_guard guard(handed_lock);
        handed.clear();
    }
    void TearDown() override {
        CLIENT_POOL_TIMEOUT = saved_timeout;
        std::lock_guard guard(handed_lock);
        for (auto *c : handed) net_close(c);
        handed.clear();
    }
    int saved_timeout = 1;
};

}  // namespace

TEST_F(ClientPoolTest, ReadableConnectionIsHandedOver) {
    ClientPool pool(test_handover);
    const int peer = park(pool);
    (void)pool.PollOnce();
    EXPECT_EQ(pool.size_get(), 1u);  // nothing to read yet
    ASSERT_EQ(write(peer, "GET", 3), 3);
    (void)pool.PollOnce();
    EXPECT_EQ(pool.size_get(), 0u);
    std::lock_guard guard(handed_lock);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0]->client_id, 7u);
    close(peer);
}

TEST_F(ClientPoolTest, ResetClientIsClosedWithoutWorker) {
    ClientPool pool(test_handover);
    const int peer = park(pool);
    struct linger l = {1, 0};  // close with a reset
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ASSERT_EQ(shutdown(peer, SHUT_RDWR), 0);
    close(peer);
    (void)pool.PollOnce();
    EXPECT_EQ(pool.size_get(), 0u);
    std::lock_guard guard(handed_lock);
    EXPECT_TRUE(handed.empty());
}

TEST_F(ClientPoolTest, RefusedHandoverClosesAndCounts) {
    ClientPool pool(test_handover);
    PerformanceLog counters;
    PerformanceLog *saved = performance_log;
    performance_log = &counters;
    refuse_handover = true;
    const int a = park(pool), b = park(pool);
    ASSERT_EQ(write(a, "x", 1), 1);
    ASSERT_EQ(write(b, "y", 1), 1);
    EXPECT_EQ(pool.PollOnce(), 2);
    performance_log = saved;
    EXPECT_EQ(counters.get_threading_error(), 2u);
    EXPECT_EQ(counters.get_connections_closed(), 2u);
    EXPECT_EQ(counters.get_connections_handled(), 2u);
    EXPECT_EQ(pool.size_get(), 0u);
    char c;
    EXPECT_LE(read(a, &c, 1), 0);  // closed by the pool (reset: it left a byte unread)
    close(a);
    close(b);
}

TEST_F(ClientPoolTest, IdleTimeoutsDependOnRequestsServed) {
    ClientPool pool(test_handover);
    // Without a general section both time-outs are 60 s: nothing expires now.
    const int fresh = park(pool, 0), kept = park(pool, 3);
    (void)pool.PollOnce();
    EXPECT_EQ(pool.size_get(), 2u);
    close(fresh);
    close(kept);
    (void)pool.PollOnce();  // both hung up: closed inside the pool
    EXPECT_EQ(pool.size_get(), 0u);
}

TEST_F(ClientPoolTest, CleanClosesEverythingAndShowsNothing) {
    ClientPool pool(test_handover);
    const int a = park(pool, 0, 11), b = park(pool, 2, 12);
    Filebuf before;
    pool.show_connections(&before);
    const std::string text(before.view_get());
    EXPECT_NE(text.find("<tr class=\"listeven\"><td>11</td><td>127.0.0.9</td><td>0</td><td>0</td></tr>\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<tr class=\"listodd\"><td>12</td><td>127.0.0.9</td><td>2</td><td>0</td></tr>\n"),
              std::string::npos);
    pool.Clean();
    EXPECT_EQ(pool.size_get(), 0u);
    Filebuf after;
    pool.show_connections(&after);
    EXPECT_EQ(after.view_get(),
              "<table class=\"list\">\n"
              "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
              "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n"
              "</table>\n");
    close(a);
    close(b);
}

TEST_F(ClientPoolTest, ShownAddressIsTextNotMarkup) {
    ClientPool pool(test_handover);
    const int a = park(pool, 1, 13, "<img src=x onerror=window.__a=1>");
    Filebuf page;
    pool.show_connections(&page);
    const std::string text(page.view_get());
    EXPECT_NE(text.find("<td>13</td><td>&lt;img src=x onerror=window.__a=1&gt;</td>"), std::string::npos) << text;
    EXPECT_EQ(text.find("<img"), std::string::npos);
    pool.Clean();
    close(a);
}

TEST_F(ClientPoolTest, ConcurrentAddsAndPolls) {
    CLIENT_POOL_TIMEOUT = 1;
    ClientPool pool(test_handover);
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop.load()) (void)pool.PollOnce();
    });
    std::vector<int> peers;
    for (int i = 0; i < 50; i++) {
        peers.push_back(park(pool, i % 2));
        if (i % 3 == 0) (void)!write(peers.back(), "z", 1);
    }
    for (int i = 0; i < 200; i++) {
        {
            std::lock_guard guard(handed_lock);
            if (handed.size() == 17) break;
        }
        usleep(10000);
    }
    stop = true;
    pool.Wakeup();
    poller.join();
    {
        std::lock_guard guard(handed_lock);
        EXPECT_EQ(handed.size(), 17u);
    }
    EXPECT_EQ(pool.size_get(), 33u);
    for (int fd : peers) close(fd);
}

namespace {

// A copy of the connections the pool handed over so far.
std::vector<CONNECTION_T *> handed_now() {
    std::lock_guard guard(handed_lock);
    return handed;
}

}  // namespace

TEST_F(ClientPoolTest, OnlyTheReadyConnectionAmongManyIsHandedOverAndOnlyOnce) {
    ClientPool pool(test_handover);
    std::vector<int> peers;
    for (unsigned i = 0; i < 100; i++) peers.push_back(park(pool, 1, 1000 + i));
    ASSERT_EQ(write(peers[57], "GET", 3), 3);
    // The byte stays unread by the (fake) worker, so the descriptor stays readable: a pool that
    // still watched it would hand it over again.
    for (int cycle = 0; cycle < 3; cycle++) (void)pool.PollOnce();
    const auto got = handed_now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->client_id, 1057u);
    EXPECT_EQ(pool.size_get(), 99u);
    for (int fd : peers) close(fd);
}

TEST_F(ClientPoolTest, ConnectionParkedAgainIsWatchedAgain) {
    ClientPool pool(test_handover);
    const int peer = park(pool, 0, 21);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(write(peer, "x", 1), 1);
        (void)pool.PollOnce();
        CONNECTION_T *conn = nullptr;
        {
            std::lock_guard guard(handed_lock);
            ASSERT_EQ(handed.size(), 1u) << "round " << round;
            conn = handed[0];
            handed.clear();
        }
        char c;
        ASSERT_EQ(read(conn->client->fd_get(), &c, 1), 1);  // the worker serves the request
        conn->requests++;
        pool.Add(conn);  // and parks the connection again
        (void)pool.PollOnce();
        EXPECT_EQ(pool.size_get(), 1u) << "round " << round;  // nothing to read: it stays
    }
    pool.Clean();
    close(peer);
}

// An idle worker takes a readable connection itself: the pool thread then never hands it over,
// nothing else is taken, and once parked again it is watched again.
TEST_F(ClientPoolTest, WorkerTakesAReadyConnectionOnceAndItIsWatchedWhenParkedAgain) {
    ClientPool pool(test_handover);
    std::vector<int> peers;
    for (unsigned i = 0; i < 5; i++) peers.push_back(park(pool, 1, 500 + i));
    EXPECT_EQ(pool.Take(), nullptr);  // nothing readable yet (the wake bytes are not ours)
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(write(peers[3], "GET", 3), 3);
        CONNECTION_T *conn = pool.Take();
        ASSERT_NE(conn, nullptr) << "round " << round;
        EXPECT_EQ(conn->client_id, 503u);
        EXPECT_EQ(pool.Take(), nullptr);
        (void)pool.PollOnce();
        EXPECT_TRUE(handed_now().empty()) << "round " << round;
        EXPECT_EQ(pool.size_get(), 4u);
        char buf[3];
        ASSERT_EQ(read(conn->client->fd_get(), buf, 3), 3);
        pool.Add(conn);
    }
    // Two ready at once: one goes to the taker, the other stays armed for the pool thread.
    ASSERT_EQ(write(peers[0], "A", 1), 1);
    ASSERT_EQ(write(peers[4], "B", 1), 1);
    CONNECTION_T *taken = pool.Take();
    ASSERT_NE(taken, nullptr);
    for (int cycle = 0; cycle < 3 && handed_now().empty(); cycle++) (void)pool.PollOnce();
    const auto got = handed_now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0]->client_id, taken->client_id);
    EXPECT_TRUE(got[0]->client_id == 500u || got[0]->client_id == 504u);
    net_close(taken);
    EXPECT_EQ(pool.size_get(), 3u);
    for (int fd : peers) close(fd);
}

// A connection is registered before its entry is visible, so a worker that looks at that moment
// sees an event for an entry not there yet. Such a connection must still be served, once.
TEST_F(ClientPoolTest, ConnectionReadableAsItIsParkedIsTakenOnceEvenWhileWorkersLook) {
    ClientPool pool(test_handover);
    constexpr int ROUNDS = 2000;
    std::atomic<bool> stop{false};
    std::mutex taken_lock;
    std::vector<CONNECTION_T *> taken;
    std::vector<std::thread> takers;
    for (int t = 0; t < 3; t++)
        takers.emplace_back([&] {
            while (!stop.load())
                if (CONNECTION_T *conn = pool.Take()) {
                    std::lock_guard guard(taken_lock);
                    taken.push_back(conn);
                }
        });
    std::vector<int> peers;
    for (int i = 0; i < ROUNDS; i++) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(write(sv[1], "G", 1), 1);
        CONNECTION_T *conn = connection_new();
        conn->client = std::make_unique<Socket>(sv[0]);
        conn->requests = 1;
        conn->client_id = unsigned(i);
        pool.Add(conn);
        peers.push_back(sv[1]);
    }
    auto served = [&] {
        std::lock_guard guard(taken_lock);
        return taken.size() + handed_now().size();
    };
    for (int wait = 0; wait < 500 && served() < size_t(ROUNDS); wait++) usleep(10000);
    stop = true;
    for (auto &t : takers) t.join();
    // What the takers missed goes through the pool thread's own cycle.
    for (int cycle = 0; cycle < 5 && served() < size_t(ROUNDS); cycle++) (void)pool.PollOnce();
    std::vector<bool> seen(ROUNDS, false);
    auto all = handed_now();
    all.insert(all.end(), taken.begin(), taken.end());
    for (CONNECTION_T *conn : all) {
        ASSERT_LT(conn->client_id, unsigned(ROUNDS));
        EXPECT_FALSE(seen[conn->client_id]) << "served twice: " << conn->client_id;
        seen[conn->client_id] = true;
    }
    EXPECT_EQ(all.size(), size_t(ROUNDS));
    EXPECT_EQ(pool.size_get(), 0u);
    for (CONNECTION_T *conn : taken) net_close(conn);
    for (int fd : peers) close(fd);
}

TEST_F(ClientPoolTest, WorkerClosesABrokenConnectionInsteadOfTakingIt) {
    ClientPool pool(test_handover);
    const int gone = park(pool, 2, 61), stays = park(pool, 2, 62);
    close(gone);
    CONNECTION_T *conn = pool.Take();
    if (conn == nullptr) conn = pool.Take();  // the first look may meet the wake byte only
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(pool.size_get(), 1u);
    (void)pool.PollOnce();
    EXPECT_TRUE(handed_now().empty());
    close(stays);
}

TEST_F(ClientPoolTest, DescriptorReusedAfterLoadSheddingIsWatched) {
    ClientPool pool(test_handover);
    const int first = park(pool, 0, 31);
    pool.Clean();
    close(first);
    const int second = park(pool, 0, 32);  // most likely on the descriptor number just freed
    ASSERT_EQ(write(second, "GET", 3), 3);
    (void)pool.PollOnce();
    const auto got = handed_now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->client_id, 32u);
    close(second);
}

TEST_F(ClientPoolTest, PeerThatClosesIsDroppedWithoutWorker) {
    ClientPool pool(test_handover);
    PerformanceLog counters;
    PerformanceLog *saved = performance_log;
    performance_log = &counters;
    const int gone = park(pool, 2, 41), stays = park(pool, 2, 42);
    close(gone);
    (void)pool.PollOnce();
    (void)pool.PollOnce();
    performance_log = saved;
    EXPECT_TRUE(handed_now().empty());
    EXPECT_EQ(pool.size_get(), 1u);
    EXPECT_EQ(counters.get_connections_closed(), 1u);
    close(stays);
}

// Idle time-outs from a General rule: the first-request time-out for a connection that served no
// request, the keep-alive time-out for one that did.
class ClientPoolTimeouts : public ClientPoolTest {
protected:
    void SetUp() override {
        ClientPoolTest::SetUp();
        previous_xml = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<GeneralSection>();
        previous_section = general_section;
        general_section = section.get();
    }
    void TearDown() override {
        general_section = previous_section;
        section.reset();
        sectionxml = previous_xml;
        ClientPoolTest::TearDown();
    }
    void limits(int timeout, int keeptimeout) {
        std::unique_lock guard(*section);
        Subsection &list = section->subsections.at(0);
        list.items.clear();
        Item item(list);
        item.fields[0].int_value = 1;
        item.fields[4].int_value = timeout;
        item.fields[5].int_value = keeptimeout;
        list.items.push_back(std::move(item));
        section->update();
    }

    TiXmlDocument doc;
    TiXmlDocument *previous_xml = nullptr;
    GeneralSection *previous_section = nullptr;
    std::unique_ptr<GeneralSection> section;
};

TEST_F(ClientPoolTimeouts, EachConnectionGetsTheLimitForWhatItServed) {
    struct Case {
        int timeout, keeptimeout;
        size_t fresh_left, kept_left;
    };
    const Case cases[] = {
        {0, 60, 0, 1},   // first-request time-out passed
        {60, 0, 1, 0},   // keep-alive time-out passed
        {0, 0, 0, 0},
        {60, 60, 1, 1},
    };
    for (const Case &c : cases) {
        limits(c.timeout, c.keeptimeout);
        ClientPool pool(test_handover);
        const int fresh = park(pool, 0, 51), kept = park(pool, 4, 52);
        (void)pool.PollOnce();
        Filebuf page;
        pool.show_connections(&page);
        const std::string text(page.view_get());
        const size_t fresh_left = text.find("<td>51</td>") != std::string::npos;
        const size_t kept_left = text.find("<td>52</td>") != std::string::npos;
        EXPECT_EQ(fresh_left, c.fresh_left) << c.timeout << "/" << c.keeptimeout;
        EXPECT_EQ(kept_left, c.kept_left) << c.timeout << "/" << c.keeptimeout;
        char b;
        if (!c.fresh_left) {
            EXPECT_EQ(recv(fresh, &b, 1, MSG_DONTWAIT), 0);  // closed by the pool
        }
        if (!c.kept_left) {
            EXPECT_EQ(recv(kept, &b, 1, MSG_DONTWAIT), 0);
        }
        EXPECT_TRUE(handed_now().empty());
        pool.Clean();
        close(fresh);
        close(kept);
    }
}

TEST_F(ClientPoolTimeouts, ReadyConnectionIsHandedOverEvenPastItsTimeout) {
    limits(0, 0);
    ClientPool pool(test_handover);
    const int peer = park(pool, 0, 61);
    ASSERT_EQ(write(peer, "GET", 3), 3);
    (void)pool.PollOnce();
    EXPECT_EQ(handed_now().size(), 1u);
    EXPECT_EQ(pool.size_get(), 0u);
    close(peer);
}

// A request that arrives as the connection is parked is reported before the entry is in the pool;
// the note of it must not be lost when the parking thread is held up past the pool's one-second
// sweep, or the request is never served.
TEST_F(ClientPoolTest, RequestArrivingWhileAParkingStallsPastTheSweepIsServed) {
    ClientPool pool(test_handover);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "GET", 3), 3);
    CONNECTION_T *conn = connection_new();
    conn->client = std::make_unique<Socket>(sv[0]);
    conn->requests = 1;
    conn->client_id = 42;
    after_next_watch = [&] {
        (void)pool.PollOnce();  // the event, before the entry is there
        // The stall itself: the next cycle's sweep comes more than a second after the note.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        (void)pool.PollOnce();
    };
    pool.Add(conn);
    EXPECT_FALSE(after_next_watch);
    for (int cycle = 0; cycle < 3 && handed_now().empty(); cycle++) (void)pool.PollOnce();
    const auto got = handed_now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->client_id, 42u);
    EXPECT_EQ(pool.size_get(), 0u);
    close(sv[1]);
}
