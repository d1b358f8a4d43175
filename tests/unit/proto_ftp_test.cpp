/*
 * Tests the FTP helpers: reading control-connection replies from a socket, feeding bytes into an
 * FtpReply within its line and reply limits, formatting and comparing listing dates in GMT
 * whatever the local zone, and relaying a data connection to a client with ftp_transfer. Every
 * socket test uses AF_UNIX socket pairs whose other end is written or read by a helper thread or
 * by the test itself, so no network is needed. relay() puts a client, a control and a data pair
 * into one connection and reports the byte count, the CONN_TRANSFER_FAILED flag and what the
 * client received.
 */
#include "proto_ftp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "header.h"
#include "network.h"
#include "socket.h"

namespace {

// One reply read from a whole byte string, with the code ftp_reply_read should return.
struct ReplyCase {
    std::string bytes;
    int want;  // code, or -1
};

// A reply sent whole on one end of a socket pair and read from the other.
int read_reply(const std::string &bytes, FtpReply *out = nullptr) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket reader(fds[0]);
    std::thread writer([&] {
        size_t sent = 0;
        // write may send only part of the bytes, so the loop continues from the offset until all
        // are sent or write fails.
        while (sent < bytes.size()) {
            const ssize_t n = write(fds[1], bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) break;
            sent += size_t(n);
        }
        // The half-close gives the reader end-of-stream after the bytes, so a reply that never
        // ends yields -1 instead of waiting.
        shutdown(fds[1], SHUT_WR);
    });
    const int code = ftp_reply_read(reader, 5, out);
    // Shutting down both directions releases a writer still blocked on a full socket, as in the
    // long cases whose bytes exceed the socket buffer, so join can return.
    shutdown(fds[1], SHUT_RDWR);
    writer.join();
    close(fds[1]);
    return code;
}

TEST(FtpReplyRead, Table) {
    const std::string long_line = "250 " + std::string(FTP_LINE_MAX, 'x') + "\r\n";
    std::string many = "250-start\r\n";
    while (many.size() <= FTP_REPLY_MAX) many += "continuation line of a reply that never ends\r\n";
    many += "250 end\r\n";
    // A multi-line reply ends only at a line starting with its own code and a space. " 230
    // indented", "331 other code inside" and "230-still inside" do not end it; "230 done" does. A
    // bare "220" line is accepted, while "220x", a two-digit code, an empty stream or a reply left
    // open give -1.
    const ReplyCase cases[] = {
        {"220 ready\r\n", 220},
        {"220\r\n", 220},
        {"230-welcome\r\n230 \r\n", 230},
        {"230-first\r\nsecond\r\n 230 indented\r\n331 other code inside\r\n230-still inside\r\n230 done\r\n", 230},
        {"220-no end\r\n", -1},
        {"hello\r\n", -1},
        {"22 short\r\n", -1},
        {"220x\r\n", -1},
        {"", -1},
        {long_line, -1},
        {many, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 60));
        EXPECT_EQ(read_reply(c.bytes), c.want);
    }
}

TEST(FtpReplyRead, TakesOneReplyAndLeavesTheNext) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // All four replies are written at once, so the test shows that one read takes just one reply
    // and leaves the rest buffered.
    Socket reader(fds[0]);
    const std::string bytes = "227 Entering Passive Mode (127,0,0,1,4,1)\r\n150-opening\r\n150 ok\r\n226 done\r\n";
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    FtpReply r;
    EXPECT_EQ(ftp_reply_read(reader, 5, &r), 227);
    // The text excludes the code, the space after it and the line end.
    EXPECT_EQ(r.text, "Entering Passive Mode (127,0,0,1,4,1)");
    EXPECT_EQ(ftp_reply_read(reader, 5), 150);
    EXPECT_EQ(ftp_reply_read(reader, 5), 226);
    close(fds[1]);
    // Once the peer is closed and no reply is left, the read fails.
    EXPECT_EQ(ftp_reply_read(reader, 5), -1);
}

TEST(FtpReplyFeed, LimitsAreChecked) {
    FtpReply r;
    // r.bytes counts what the first line added, so fed starts as the total the reply already
    // holds.
    EXPECT_EQ(ftp_reply_feed(r, "211-status\r\n"), 0);
    size_t fed = r.bytes;
    const std::string line(1000, 'y');
    int rc = 0;
    while ((rc = ftp_reply_feed(r, line)) == 0) fed += line.size();
    EXPECT_EQ(rc, -1);
    EXPECT_LE(fed, FTP_REPLY_MAX);
    FtpReply big;
    // One byte over FTP_LINE_MAX in a single feed is refused at once, even on an empty reply.
    EXPECT_EQ(ftp_reply_feed(big, std::string(FTP_LINE_MAX + 1, '2')), -1);
}

class ZoneGuard {
public:
    // tzset is needed after setenv so that the C library reads the new TZ before the next time
    // conversion.
    explicit ZoneGuard(const char *tz) {
        if (const char *old = getenv("TZ")) saved = old, had = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Puts back the old TZ, or removes TZ if none was set, so later tests run in the zone they
    // started with.
    ~ZoneGuard() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved;
    bool had = false;
};

TEST(FtpDate, ComparisonIgnoresTheLocalZone) {
    const ZoneGuard berlin("Europe/Berlin");
    // tm_year counts from 1900 and tm_mon from 0. The fields are read as UTC: with Berlin two
    // hours ahead in July, the text still says 09:30 GMT, and times one hour either side do not
    // match.
    struct tm listed {};
    listed.tm_year = 126;
    listed.tm_mon = 6;  // July: daylight saving time in Berlin
    listed.tm_mday = 14;
    listed.tm_hour = 9;
    listed.tm_min = 30;
    const std::string text = ftp_last_modified(listed);
    EXPECT_EQ(text, "Tue, 14 Jul 2026 09:30:00 GMT");
    EXPECT_TRUE(ftp_date_matches(listed, text));
    EXPECT_FALSE(ftp_date_matches(listed, "Tue, 14 Jul 2026 08:30:00 GMT"));
    EXPECT_FALSE(ftp_date_matches(listed, "Tue, 14 Jul 2026 10:30:00 GMT"));
    EXPECT_FALSE(ftp_date_matches(listed, "garbage"));
    listed.tm_mon = 0;  // and in winter time
    // In January Berlin is one hour ahead, and the same fields still match 09:30 GMT.
    EXPECT_TRUE(ftp_date_matches(listed, "Wed, 14 Jan 2026 09:30:00 GMT"));
}

struct ConnDeleter {
    // Connections made here are released through connection_free.
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

// Loops because write may send part of the bytes; it returns quietly on an error or a zero write.
void write_all(int fd, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return;
        sent += size_t(n);
    }
}

struct Relayed {
    int64_t got = 0;
    bool failed = false;
    std::string delivered;  // what the client received
};

// Relays `body`, sent on a data connection that then ends, to a client with ftp_transfer; the
// control connection answers `completion` (empty: it closes). With `copied` the first bytes are
// already buffered in the data socket, which takes the relay through user space instead of a pipe.
Relayed relay(const std::string &body, int64_t length, const std::string &completion, bool copied) {
    int client[2], control[2], data[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, control), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, data), 0);
    ConnPtr conn(connection_new());
    conn->request = header_new();
    conn->request->url = "ftp://127.0.0.1/f";
    conn->client = std::make_unique<Socket>(client[0]);
    conn->server = std::make_unique<Socket>(control[0]);
    Socket source(data[0]);
    // The completion reply is waiting on the control socket before the transfer starts; with no
    // completion text the peer is closed, so the transfer sees end-of-stream on its control
    // connection.
    if (completion.empty())
        close(control[1]);
    else
        write_all(control[1], completion + "\r\n");
    Relayed out;
    // Drains the client side until the proxy's socket closes, so data the transfer writes never
    // blocks on a full socket.
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(client[1], buf, sizeof buf);
            if (n <= 0) break;
            out.delivered.append(buf, size_t(n));
        }
    });
    // The half-close after the body is what ends the data connection for ftp_transfer.
    std::thread writer([&] {
        write_all(data[1], body);
        shutdown(data[1], SHUT_WR);
    });
    if (copied) {
        // Waits up to 5 s for data and then reads into the Socket's own buffer, so the transfer
        // starts with bytes already buffered.
        pollfd p{data[0], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_GT(source.Read(nullptr, -1, 5), 0);
    }
    out.got = ftp_transfer(conn.get(), source, length);
    out.failed = (conn->flags & CONN_TRANSFER_FAILED) != 0;
    // Closing the proxy's client socket ends the reader thread's read loop.
    conn->client.reset();  // the reader sees the end
    writer.join();
    reader.join();
    close(client[1]);
    close(data[1]);
    // When completion was empty, control[1] was closed before the transfer.
    if (!completion.empty()) close(control[1]);
    return out;
}

TEST(FtpTransfer, OnlyAConfirmedTransferDeliversTheWholeBody) {
    // A fixed seed makes the random body the same on every run; at 3 MiB plus 123 bytes it is
    // larger than the socket buffers, so the relay runs through many reads.
    std::mt19937 rng(7);
    std::string body(3 * 1024 * 1024 + 123, '\0');
    for (char &c : body) c = char(rng());
    const int64_t size = int64_t(body.size());
    struct Case {
        const char *name;
        std::string sent;
        int64_t length;
        const char *completion;
        bool whole;
    };
    // Only a byte count that fits the length (or length -1) together with a 226 reply is whole.
    // Ten bytes more or fewer, a 426 reply or a closed control connection each fail.
    const Case cases[] = {
        {"whole", body, size, "226 done", true},
        {"whole, no length", body, -1, "226 done", true},
        {"more than listed", body + "0123456789", size, "226 done", false},
        {"less than listed", body.substr(0, body.size() - 10), size, "226 done", false},
        {"failing completion", body, size, "426 aborted", false},
        {"no completion", body, size, "", false},
        {"one byte", "x", 1, "226 done", true},
        {"empty", "", 0, "226 done", true},
    };
    for (const bool copied : {false, true}) {
        for (const auto &c : cases) {
            // With no body the poll sees only end-of-stream and Read returns 0, so the copied path
            // cannot be set up.
            if (copied && c.sent.empty()) continue;  // nothing to buffer ahead
            SCOPED_TRACE(std::string(c.name) + (copied ? ", copied" : ", spliced"));
            const Relayed r = relay(c.sent, c.length, c.completion, copied);
            EXPECT_EQ(r.failed, !c.whole);
            if (c.whole) {
                EXPECT_EQ(r.got, int64_t(c.sent.size()));
                EXPECT_TRUE(r.delivered == c.sent) << r.delivered.size() << " of " << c.sent.size();
            } else {
                // Never every byte a client was promised, and never a byte that was not sent.
                EXPECT_LT(int64_t(r.delivered.size()), size);
                // Whatever reached the client must be an exact prefix of what was sent.
                EXPECT_EQ(r.delivered, c.sent.substr(0, r.delivered.size()));
            }
        }
    }
}

}  // namespace
