#include "socket.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filebuf.h"
#include "main.h"
#include "stats.h"

extern char **environ;

namespace {

struct Pair {
    int peer = -1;
    std::unique_ptr<Socket> sock;
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        sock = std::make_unique<Socket>(sv[0]);
        peer = sv[1];
        struct timeval tv = {5, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Pair() {
        sock.reset();
        if (peer >= 0) close(peer);
    }
    void send_text(std::string_view s) const { ASSERT_EQ(write(peer, s.data(), s.size()), ssize_t(s.size())); }
    std::string recv_all(size_t n) const {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            const ssize_t r = read(peer, buf, sizeof buf);
            if (r <= 0) break;
            out.append(buf, size_t(r));
        }
        return out;
    }
};

int count_cb(void *user, int len, const char *) {
    auto *v = static_cast<std::vector<int> *>(user);
    v->push_back(len);
    return 0;
}

int refuse_cb(void *, int, const char *) { return -1; }

}  // namespace

TEST(Socket, GetLineCutsLongLinesAndDropsTheirRest) {
    Pair p;
    p.send_text("abcdefghij\nxy\n");
    char line[8];
    EXPECT_EQ(p.sock->GetLine(line, 5, 2), 5);
    EXPECT_STREQ(line, "abcd");
    EXPECT_EQ(p.sock->GetLine(line, sizeof line, 2), 3);
    EXPECT_STREQ(line, "xy\n");
}

TEST(Socket, GetLineKeepsPartialLineAtEndOfData) {
    Pair p;
    p.send_text("partial");
    shutdown(p.peer, SHUT_WR);
    char line[32];
    EXPECT_EQ(p.sock->GetLine(line, sizeof line, 2), 0);
    EXPECT_EQ(p.sock->in_len_get(), 7u);
    char buf[16] = {};
    EXPECT_EQ(p.sock->Read(buf, 7, 2), 7);
    EXPECT_EQ(std::string(buf, 7), "partial");
}

TEST(Socket, GetLineTimesOutAndSkipsWithMinusOne) {
    Pair p;
    char line[32];
    EXPECT_EQ(p.sock->GetLine(line, sizeof line, 0), -1);
    p.send_text("skip me\nkeep\n");
    EXPECT_GT(p.sock->GetLine(nullptr, -1, 2), 0);
    EXPECT_EQ(p.sock->GetLine(line, sizeof line, 2), 5);
    EXPECT_STREQ(line, "keep\n");
}

// Only what a read already brought in is handed out, whole lines appended as they came; a line
// still open stays buffered, a longer one than asked for is dropped, and nothing more is read.
TEST(Socket, GetBufferedLineTakesOnlyWholeLinesReadAhead) {
    struct Case {
        std::string sent;
        size_t max;
        std::vector<int> want;  // results in order, then 0
        std::string out;        // what was appended
        size_t left;            // bytes still buffered
    };
    const Case cases[] = {
        {"one\ntwo\r\n", 32, {4, 5}, "one\ntwo\r\n", 0},
        {"whole\nhalf", 32, {6}, "whole\n", 4},
        {"no line at all", 32, {}, "", 14},
        {"\n\nx", 32, {1, 1}, "\n\n", 1},
        {"abcdefghij\nxy\n", 5, {-1, 3}, "xy\n", 0},  // one byte too long: dropped whole
        {"abcd\n", 5, {5}, "abcd\n", 0},              // exactly max
        {std::string("a\0b\nc", 5), 32, {4}, std::string("a\0b\n", 4), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        Pair p;
        std::string out = "kept:";
        EXPECT_EQ(p.sock->GetBufferedLine(out, c.max), 0);  // nothing read yet
        p.send_text(c.sent);
        while (p.sock->in_len_get() < c.sent.size()) ASSERT_GT(p.sock->Read(nullptr, -1, 5), 0);
        p.send_text("\nlater\n");  // on the wire only: never read by GetBufferedLine
        for (const int n : c.want) ASSERT_EQ(p.sock->GetBufferedLine(out, c.max), n);
        EXPECT_EQ(p.sock->GetBufferedLine(out, c.max), 0);
        EXPECT_EQ(p.sock->GetBufferedLine(out, c.max), 0);  // asked again, still nothing read
        EXPECT_EQ(out, "kept:" + c.out);
        EXPECT_EQ(p.sock->in_len_get(), c.left);
    }
}

TEST(Socket, GetLineRefusesEndlessLine) {
    Pair p;
    std::thread writer([fd = p.peer] {
        std::string chunk(8192, 'a');
        for (size_t sent = 0; sent < SOCKET_LINE_MAX + 16384;) {
            const ssize_t r = write(fd, chunk.data(), chunk.size());
            if (r <= 0) break;
            sent += size_t(r);
        }
    });
    char line[64];
    EXPECT_EQ(p.sock->GetLine(line, sizeof line, 5), -1);
    writer.join();
}

// A peer that dribbles a line byte by byte must not stretch the wait: the time-out is for the
// whole line, not for each read inside it.
TEST(Socket, GetLineTimeOutCoversTheWholeLine) {
    Pair p;
    std::thread writer([fd = p.peer] {
        for (int i = 0; i < 12; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (write(fd, "a", 1) != 1) return;
        }
        (void)!write(fd, "\n", 1);
    });
    char line[64];
    EXPECT_EQ(p.sock->GetLine(line, sizeof line, 1), -1);
    writer.join();
}

TEST(Socket, ReadServesBufferedBytesFirstAndFiresReadEvents) {
    Pair p;
    std::vector<int> seen;
    p.sock->CallBackAdd(count_cb, &seen, SOCKET_READ);
    p.send_text("line\n0123456789");
    char line[16];
    ASSERT_EQ(p.sock->GetLine(line, sizeof line, 2), 5);
    char buf[16];
    EXPECT_EQ(p.sock->Read(buf, 4, 2), 4);  // from the buffer, no system call needed
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(p.sock->Read(buf, 6, 2), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(seen, (std::vector<int>{4, 6}));  // GetLine fires nothing
}

TEST(Socket, ReadCallbackRefusalFailsTheRead) {
    Pair p;
    p.sock->CallBackAdd(refuse_cb, nullptr, SOCKET_READ);
    p.send_text("abc");
    char buf[8];
    EXPECT_EQ(p.sock->Read(buf, 3, 2), -1);
}

TEST(Socket, PushFrontPutsBytesBack) {
    Pair p;
    p.send_text("world\n");
    char line[32];
    EXPECT_EQ(p.sock->PushFront("hello ", 6), 0);
    EXPECT_EQ(p.sock->GetLine(line, sizeof line, 2), 12);
    EXPECT_STREQ(line, "hello world\n");
}

namespace {

bool fd_nonblocking_now(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

}  // namespace

// A read that may wait sleeps in the read itself: it gets bytes that come later, and one that
// nothing answers ends at its deadline, not at a time-out the descriptor kept from before.
TEST(Socket, WaitingReadGetsLateBytesAndEndsAtItsDeadline) {
    Pair p;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p.send_text("late");
    });
    char buf[16];
    EXPECT_EQ(p.sock->Read(buf, sizeof buf, 5), 4);
    writer.join();
    EXPECT_EQ(std::string_view(buf, 4), "late");
    EXPECT_FALSE(fd_nonblocking_now(p.sock->fd_get()));

    using clock = std::chrono::steady_clock;
    for (const int secs : {1, 2}) {
        const auto start = clock::now();
        EXPECT_EQ(p.sock->Read(nullptr, -1, secs), -1);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
        EXPECT_GE(took, secs * 1000 - 20) << secs;
        EXPECT_LT(took, secs * 1000 + 1000) << secs;
    }
    // A zero wait is one look, whatever mode the descriptor was left in.
    const auto start = clock::now();
    EXPECT_EQ(p.sock->Read(nullptr, -1, 0), -1);
    EXPECT_LT(clock::now() - start, std::chrono::milliseconds(500));
}

// After a waiting read left the descriptor in blocking mode, nothing else may block in it: a
// write the peer cannot take yet is queued, and the descriptor handed out for splice is
// non-blocking until the next waiting read.
TEST(Socket, AfterAWaitingReadWritesAndSpliceStillNeverWait) {
    Pair p;
    int sz = 4096;
    setsockopt(p.sock->fd_get(), SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    p.send_text("x");
    char c;
    ASSERT_EQ(p.sock->Read(&c, 1, 5), 1);
    ASSERT_FALSE(fd_nonblocking_now(p.sock->fd_get()));

    const std::string big(200 * 1024, 'z');
    std::string got;
    // The peer starts reading only later, so a write that blocked would come back whole.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        got = p.recv_all(big.size());
    });
    p.sock->Blocking(false);
    const int first = p.sock->Write(big.data(), int(big.size()));
    EXPECT_GE(first, 0);
    EXPECT_LT(size_t(first), big.size());
    p.sock->Blocking(true);
    p.sock->Flush(10000);
    reader.join();
    EXPECT_EQ(got, big);

    const int fd = p.sock->fd_nonblocking();
    EXPECT_EQ(fd, p.sock->fd_get());
    EXPECT_TRUE(fd_nonblocking_now(fd));
    p.send_text("y");
    ASSERT_EQ(p.sock->Read(&c, 1, 5), 1);
    EXPECT_EQ(c, 'y');
}

TEST(Socket, WriteQueuesWhatThePeerCannotTakeAndKeepsOrder) {
    Pair p;
    int sz = 4096;
    setsockopt(p.sock->fd_get(), SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    p.sock->Blocking(false);
    std::string big(200 * 1024, 'x');  // below the queue's cap
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    const int first = p.sock->Write(big.data(), int(big.size()));
    ASSERT_GE(first, 0);
    ASSERT_LT(size_t(first), big.size());
    EXPECT_EQ(p.sock->out_len_get(), big.size() - size_t(first));
    EXPECT_EQ(p.sock->Write("TAIL", 4), 0);  // behind the queue
    p.sock->Blocking(true);
    std::string got;
    std::thread reader([&] { got = p.recv_all(big.size() + 4); });
    p.sock->Flush(10000);
    reader.join();
    EXPECT_EQ(p.sock->out_len_get(), 0u);
    EXPECT_EQ(got, big + "TAIL");
    EXPECT_EQ(p.sock->bytes_out_get(), big.size() + 4);
}

TEST(Socket, FailedWriteQueuesNothingAndFiresError) {
    Pair p;
    std::vector<int> seen;
    p.sock->CallBackAdd(count_cb, &seen, SOCKET_ERROR | SOCKET_WRITE);
    close(p.peer);
    p.peer = -1;
    EXPECT_EQ(p.sock->Write("abc", 3), -1);
    EXPECT_EQ(p.sock->out_len_get(), 0u);
    EXPECT_EQ(seen, (std::vector<int>{-1}));
}

// A peer that went away while bytes wait in the queue: every later write fails, however often
// it is tried, and nothing more piles up behind the queue.
TEST(Socket, WriteFailsWhenTheQueueCannotBeFlushed) {
    Pair p;
    int sz = 4096;
    setsockopt(p.sock->fd_get(), SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    p.sock->Blocking(false);
    const std::string big(200 * 1024, 'y');
    ASSERT_GE(p.sock->Write(big.data(), int(big.size())), 0);
    const size_t queued = p.sock->out_len_get();
    ASSERT_GT(queued, 0u);
    p.sock->Blocking(true);
    const struct linger lg = {1, 0};
    setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(p.peer);  // a reset
    p.peer = -1;
    for (int i = 0; i < 100; i++) EXPECT_EQ(p.sock->Write("more", 4), -1);
    EXPECT_LE(p.sock->out_len_get(), queued);
}

// A queue past its cap fails a write that must not wait instead of growing.
TEST(Socket, QueueIsCapped) {
    Pair p;
    int sz = 4096;
    setsockopt(p.sock->fd_get(), SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    p.sock->Blocking(false);
    const std::string block(64 * 1024, 'z');
    int result = 0;
    for (int i = 0; i < 64 && result >= 0; i++) result = p.sock->Write(block.data(), int(block.size()));
    EXPECT_EQ(result, -1);
    EXPECT_LE(p.sock->out_len_get(), SOCKET_QUEUE_MAX + block.size());
}

TEST(Socket, PutSockSendsNoTerminatorAndLongTextWhole) {
    Pair p;
    const std::string long_text(20000, 'q');
    EXPECT_EQ(p.sock->PutSock("%s %d\r\n", "HTTP/1.1", 200), 14);
    EXPECT_EQ(p.sock->PutSock("%s", long_text.c_str()), int(long_text.size()));
    EXPECT_EQ(p.recv_all(14 + long_text.size()), "HTTP/1.1 200\r\n" + long_text);
}

TEST(Socket, WriteFilebufSendsAll) {
    Pair p;
    Filebuf fb;
    fb.Add("body bytes");
    EXPECT_EQ(p.sock->WriteFilebuf(&fb), 10);
    EXPECT_EQ(p.recv_all(10), "body bytes");
}

// Two pieces go out as the one run of bytes they make, whether the kernel takes all, a part that
// ends inside either piece, or nothing behind an earlier queue; the rest is queued in order.
TEST(Socket, WritePairSendsThePiecesAsOneRun) {
    struct Case {
        const char *name;
        size_t first, second;
        bool queue_before;  // a write the peer cannot take yet comes first
    };
    constexpr Case CASES[] = {
        {"both fit", 300, 1024, false},
        {"empty first", 0, 1000, false},
        {"empty second", 1000, 0, false},
        {"cut inside the first", 150 * 1024, 20 * 1024, false},
        {"cut inside the second", 100, 180 * 1024, false},
        {"behind a queue", 2000, 3000, true},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.name);
        Pair p;
        int sz = 4096;
        setsockopt(p.sock->fd_get(), SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
        setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
        std::vector<int> writes;
        p.sock->CallBackAdd(count_cb, &writes, SOCKET_WRITE);
        p.sock->Blocking(false);
        std::string before;
        if (c.queue_before) {
            before.assign(150 * 1024, 'q');
            ASSERT_GE(p.sock->Write(before.data(), int(before.size())), 0);
            ASSERT_GT(p.sock->out_len_get(), 0u);
            writes.clear();
        }
        std::string first(c.first, 'a'), second(c.second, 'b');
        for (size_t i = 0; i < first.size(); i++) first[i] = char('a' + i % 23);
        for (size_t i = 0; i < second.size(); i++) second[i] = char('A' + i % 19);
        const int r = p.sock->Write(first, second);
        ASSERT_GE(r, 0);
        if (c.queue_before) {
            EXPECT_EQ(r, 0);
        }
        const std::string want = before + first + second;
        std::string got;
        std::thread reader([&] { got = p.recv_all(want.size()); });
        p.sock->Blocking(true);
        p.sock->Flush(10000);
        reader.join();
        EXPECT_EQ(p.sock->out_len_get(), 0u);
        EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
        EXPECT_EQ(p.sock->bytes_out_get(), want.size());
        std::vector<int> pieces;
        if (c.first) pieces.push_back(int(c.first));
        if (c.second) pieces.push_back(int(c.second));
        writes.erase(std::remove(writes.begin(), writes.end(), -1), writes.end());  // queue drains
        EXPECT_EQ(writes, pieces);
    }
}

TEST(Socket, WritePairToAGonePeerFailsAndQueuesNothing) {
    Pair p;
    std::vector<int> seen;
    p.sock->CallBackAdd(count_cb, &seen, SOCKET_ERROR);
    close(p.peer);
    p.peer = -1;
    EXPECT_EQ(p.sock->Write("head", "body"), -1);
    EXPECT_EQ(p.sock->out_len_get(), 0u);
    EXPECT_EQ(seen, (std::vector<int>{-1}));
}

namespace {

struct Seen {
    std::string bytes;
    int calls = 0;
};

int record_cb(void *user, int len, const char *data) {
    auto *s = static_cast<Seen *>(user);
    s->calls++;
    if (len > 0) s->bytes.append(data, size_t(len));
    return 0;
}

}  // namespace

// Bytes read ahead can be shown to the observers and passed on from where they lie: they stay
// until dropped, a refusal or a count beyond what is held fails, and what follows reads on.
TEST(Socket, ReadObserveShowsBufferedBytesAndDiscardDropsThem) {
    Pair p;
    Seen seen;
    p.sock->CallBackAdd(record_cb, &seen, SOCKET_READ);
    p.send_text("head\nbody-bytes|rest");
    char line[16];
    ASSERT_EQ(p.sock->GetLine(line, sizeof line, 2), 5);
    ASSERT_EQ(p.sock->in_view_get(), "body-bytes|rest");
    EXPECT_EQ(p.sock->ReadObserve(0), 0);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(p.sock->ReadObserve(16), -1);  // more than is held
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(p.sock->ReadObserve(10), 10);
    EXPECT_EQ(seen.bytes, "body-bytes");
    EXPECT_EQ(p.sock->in_view_get(), "body-bytes|rest");  // still there to be sent from
    p.sock->Discard(11);
    EXPECT_EQ(p.sock->in_view_get(), "rest");
    p.send_text("\n");
    ASSERT_EQ(p.sock->GetLine(line, sizeof line, 2), 5);
    EXPECT_STREQ(line, "rest\n");
    EXPECT_TRUE(p.sock->in_view_get().empty());

    Pair q;
    q.sock->CallBackAdd(refuse_cb, nullptr, SOCKET_READ);
    q.send_text("x\nabc");
    ASSERT_EQ(q.sock->GetLine(line, sizeof line, 2), 2);
    EXPECT_EQ(q.sock->ReadObserve(3), -1);
}

// Sockets of one thread hand their emptied large buffers on to the next read: every socket still
// reads exactly its own bytes, before and after another one emptied its buffer.
TEST(Socket, EmptiedBuffersServeOtherSocketsReads) {
    Pair a, b;
    const std::string big(60 * 1024, 'x');  // with a block read after it, past one buffer step
    a.send_text(big + "\n");
    b.send_text("first\n");
    std::vector<char> line(big.size() + 2);
    ASSERT_EQ(a.sock->GetLine(line.data(), int(line.size()), 2), int(big.size() + 1));
    EXPECT_EQ(std::string(line.data(), big.size()), big);
    char small[32];
    ASSERT_EQ(b.sock->GetLine(small, sizeof small, 2), 6);
    EXPECT_STREQ(small, "first\n");
    std::string text;
    for (int i = 0; i < 3000; i++) text += "line " + std::to_string(i) + "\n";
    a.send_text(text);
    b.send_text("partial");
    char got[32];
    EXPECT_EQ(b.sock->Read(got, 4, 2), 4);
    for (int i = 0; i < 3000; i++) {
        ASSERT_GT(a.sock->GetLine(small, sizeof small, 2), 0);
        ASSERT_EQ(std::string(small), "line " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(b.sock->Read(got, 3, 2), 3);
    EXPECT_EQ(std::string(got, 3), "ial");
}

TEST(Socket, CallbackMasksAndRemoval) {
    Pair p;
    std::vector<int> seen;
    const int id = p.sock->CallBackAdd(count_cb, &seen, SOCKET_WRITE);
    EXPECT_EQ(p.sock->CallBackMaskGet(id), SOCKET_WRITE);
    ASSERT_EQ(p.sock->Write("ab", 2), 2);
    EXPECT_EQ(p.sock->CallBackMaskSet(id, 0), 0);
    ASSERT_EQ(p.sock->Write("cd", 2), 2);
    EXPECT_EQ(p.sock->CallBackRemove(id), 1);
    EXPECT_EQ(seen, (std::vector<int>{2}));
    EXPECT_DEATH((void)p.sock->CallBackMaskGet(id), "");
}

TEST(Socket, EncryptOtherModesFailAndStayPlain) {
    Pair p;
    EXPECT_EQ(p.sock->Encrypt(0, "example.test"), 0);
    EXPECT_EQ(p.sock->tls_get(), 0);
    ASSERT_EQ(p.sock->Write("plain", 5), 5);
    EXPECT_EQ(p.recv_all(5), "plain");
}

// TLS against the openssl command-line server, with certificates made by a test CA.
class SocketTls : public ::testing::Test {
protected:
    static std::string dir;

    static int sh(const std::string &cmd) { return system(("cd " + dir + " && " + cmd + " >/dev/null 2>&1").c_str()); }

    static void make_cert(const std::string &name, const std::string &ca) {
        ASSERT_EQ(sh("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -subj /CN=" + name + " -out " +
                     name + ".csr"),
                  0);
        std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=DNS:" << name << "\n";
        ASSERT_EQ(sh("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                     ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem"),
                  0);
    }

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/fwtlsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char *ca : {"ca", "rogue"})
            ASSERT_EQ(sh(std::string("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=") + ca +
                         "-root -keyout " + ca + ".key -out " + ca + ".pem"),
                      0);
        make_cert("good.test", "ca");
        make_cert("other.test", "ca");
        make_cert("forged.test", "rogue");
        signal(SIGPIPE, SIG_IGN);  // the proxy ignores it too; a TLS write to a closed peer raises it
        // The process-wide client context reads the trust store once, on first use.
        setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", dir.c_str(), 1);
    }

    static void TearDownTestSuite() { (void)!system(("rm -rf " + dir).c_str()); }

    struct Server {
        pid_t pid = -1;
        int port = 0;
        int stdin_fd = -1;  // held open: the server stops when its input ends
        std::string out;
        ~Server() {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
            if (stdin_fd >= 0) close(stdin_fd);
        }
        std::string output() const {
            std::ifstream f(out);
            std::stringstream ss;
            ss << f.rdbuf();
            return ss.str();
        }
    };

    static int free_port() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        close(fd);
        return ntohs(a.sin_port);
    }

    static int connect_to(int port) {
        for (int attempt = 0; attempt < 100; attempt++) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
            close(fd);
            usleep(50000);
        }
        return -1;
    }

    // Starts `openssl s_server` serving `cert`, and with `sni_cert` for the name "good.test".
    static void start(Server &s, const std::string &cert, const std::string &sni_cert = "") {
        s.port = free_port();
        s.out = dir + "/server-" + std::to_string(s.port) + ".out";
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(s.port),
                                         "-cert", dir + "/" + cert + ".pem", "-key", dir + "/" + cert + ".key",
                                         "-naccept", "1", "-ign_eof"};
        if (!sni_cert.empty()) {
            for (const auto &a : {std::string("-servername"), std::string("good.test"), std::string("-cert2"),
                                  dir + "/" + sni_cert + ".pem", std::string("-key2"), dir + "/" + sni_cert + ".key"})
                args.push_back(a);
        }
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        s.stdin_fd = in[1];
        ASSERT_EQ(posix_spawnp(&s.pid, "openssl", &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
    }
};
std::string SocketTls::dir;

TEST_F(SocketTls, HandshakeSendsServerNameAndCarriesData) {
    Server s;
    // The default certificate names another host, so only a client that sent the name
    // "good.test" gets a certificate it accepts.
    start(s, "other.test", "good.test");
    const int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    Socket sock(fd);
    // A waiting read first leaves the descriptor in blocking mode; the TLS library must get it
    // back non-blocking, or its reads could wait without end.
    EXPECT_EQ(sock.Read(nullptr, -1, 1), -1);
    ASSERT_EQ(sock.Encrypt(1, "good.test", 10), 1);
    EXPECT_EQ(sock.tls_get(), 1);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(sock.PutSock("hello over tls\n"), 15);
    for (int i = 0; i < 100 && s.output().find("hello over tls") == std::string::npos; i++) usleep(50000);
    EXPECT_NE(s.output().find("Switching server context"), std::string::npos) << s.output();
    EXPECT_NE(s.output().find("hello over tls"), std::string::npos) << s.output();
}

TEST_F(SocketTls, WrongHostNameIsRefused) {
    Server s;
    start(s, "good.test");
    const int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    Socket sock(fd);
    EXPECT_EQ(sock.Encrypt(1, "wrong.test", 10), 0);
    EXPECT_EQ(sock.tls_get(), 0);
}

TEST_F(SocketTls, UntrustedIssuerIsRefused) {
    Server s;
    start(s, "forged.test");
    const int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    Socket sock(fd);
    EXPECT_EQ(sock.Encrypt(1, "forged.test", 10), 0);
    EXPECT_EQ(sock.tls_get(), 0);
}

TEST_F(SocketTls, EmptyHostIsRefused) {
    Server s;
    start(s, "good.test");
    const int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    Socket sock(fd);
    EXPECT_EQ(sock.Encrypt(1, "", 10), 0);
}

// A socket reports its traffic to the "network" statistics when it goes away, and only what moved.
TEST(Socket, DestructionAddsItsBytesToTheNetworkStatistics) {
    GLOBAL_T *saved = global;
    auto g = std::make_unique<GLOBAL_T>();
    globalstats_init(g->stats);
    global = g.get();
    auto value = [&](const char *counter) { return g->stats.Increment("network", counter, 0); };
    {
        Pair idle;  // neither reads nor writes
    }
    EXPECT_EQ(value("bytes in"), 0u);
    EXPECT_EQ(value("bytes out"), 0u);
    {
        Pair p;
        p.send_text("hello\n");
        char line[64];
        ASSERT_EQ(p.sock->GetLine(line, sizeof line, 5), 6);
        ASSERT_EQ(p.sock->PutSock("answer of 17 bytes"), 18);
        EXPECT_EQ(p.recv_all(18), "answer of 17 bytes");
    }
    EXPECT_EQ(value("bytes in"), 6u);
    EXPECT_EQ(value("bytes out"), 18u);
    {
        Pair only_in;
        only_in.send_text("xyz");
        char buf[8];
        ASSERT_EQ(only_in.sock->Read(buf, sizeof buf, 5), 3);
    }
    EXPECT_EQ(value("bytes in"), 9u);
    EXPECT_EQ(value("bytes out"), 18u);
    global = saved;
}

// ---- rate-limit groups ----
// Windows follow the real clock, so a slow run may start a new one between two calls: the checks
// hold either way (what is granted plus what is used is the quota; sleeps are lower bounds).

TEST(LimitGroup, GrantsATenthOfTheRatePerWindow) {
    LimitGroup g(10000);
    EXPECT_EQ(g.quota_get(), 1000u);
    EXPECT_EQ(g.Throttle(), 1000);  // nothing used yet
    EXPECT_EQ(g.Incr(300), 300u);
    const int rest = g.Throttle();
    EXPECT_EQ(uint64_t(rest) + g.Incr(0), 1000u);  // the rest of the window
    LimitGroup tiny(5);  // below ten bytes a second it still moves a byte per window
    EXPECT_EQ(tiny.quota_get(), 1u);
    std::lock_guard guard(atomlock);
    EXPECT_TRUE(g.Delete());
    EXPECT_TRUE(tiny.Delete());
}

TEST(LimitGroup, SleepsUntilTheWindowEndsWhenItsQuotaIsUsed) {
    const auto before = std::chrono::steady_clock::now();
    auto *g = new LimitGroup(10000);
    for (int spent = 0; spent < 1000;) {
        const int q = g->Throttle();
        (void)g->Incr(q);
        spent += q;
    }
    EXPECT_EQ(g->Throttle(), 1000);  // a fresh window, after sleeping out the used one
    EXPECT_GE(std::chrono::steady_clock::now() - before, LimitGroup::WINDOW);
    EXPECT_EQ(g->Incr(0), 0u);  // the new window starts empty
    std::lock_guard guard(atomlock);
    if (g->Delete()) delete g;
}

TEST(LimitGroup, SocketWithoutGroupIsUnthrottledAndGroupsAreShared) {
    Pair p;
    EXPECT_EQ(p.sock->Throttle(0), 0);
    EXPECT_EQ(p.sock->Throttle(1), 0);

    auto *shared = new LimitGroup(1000000);  // 100000 bytes per window
    p.sock->SetRate(shared, shared);
    {
        std::lock_guard guard(atomlock);
        EXPECT_EQ(shared->count_get(), 3);  // the creator and both directions of the socket
    }
    ASSERT_EQ(p.sock->Write("12345", 5), 5);
    EXPECT_EQ(shared->Incr(0), 5u);  // written bytes count against the group
    p.send_text("abc");
    char buf[4];
    ASSERT_EQ(p.sock->Read(buf, 3, 2), 3);
    const uint64_t used = shared->Incr(0);
    EXPECT_TRUE(used == 8 || used == 3) << used;  // read bytes too (3 alone in a new window)
    const int granted = p.sock->Throttle(0);
    EXPECT_EQ(uint64_t(granted) + shared->Incr(0), 100000u);

    p.sock->SetRate(nullptr, nullptr);
    EXPECT_EQ(p.sock->Throttle(0), 0);
    std::lock_guard guard(atomlock);
    EXPECT_EQ(shared->count_get(), 1);
    if (shared->Delete()) delete shared;
}

TEST(LimitGroup, DestroyedSocketDropsItsReferences) {
    auto *g = new LimitGroup(8000);
    {
        Pair p;
        p.sock->SetRate(g, nullptr);
        std::lock_guard guard(atomlock);
        EXPECT_EQ(g->count_get(), 2);
    }
    std::lock_guard guard(atomlock);
    EXPECT_EQ(g->count_get(), 1);
    if (g->Delete()) delete g;
}

// A write group's quota cuts one write into window-sized system calls, waiting for the next
// window once the quota is used: 3000 bytes at 2000 per window take more than one window.
TEST(LimitGroup, WriteMovesAtMostTheQuotaPerWindow) {
    Pair p;
    const auto before = std::chrono::steady_clock::now();
    auto *g = new LimitGroup(20000);
    p.sock->SetRate(nullptr, g);
    const std::string text(3000, 'w');
    std::string got;
    std::thread reader([&] { got = p.recv_all(text.size()); });
    EXPECT_EQ(p.sock->Write(text.data(), int(text.size())), int(text.size()));
    reader.join();
    EXPECT_EQ(got, text);
    EXPECT_GE(std::chrono::steady_clock::now() - before, LimitGroup::WINDOW);
    p.sock->SetRate(nullptr, nullptr);
    std::lock_guard guard(atomlock);
    if (g->Delete()) delete g;
}
