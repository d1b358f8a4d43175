#include "proto_ftp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "socket.h"

namespace {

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
        while (sent < bytes.size()) {
            const ssize_t n = write(fds[1], bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) break;
            sent += size_t(n);
        }
        shutdown(fds[1], SHUT_WR);
    });
    const int code = ftp_reply_read(reader, 5, out);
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
    Socket reader(fds[0]);
    const std::string bytes = "227 Entering Passive Mode (127,0,0,1,4,1)\r\n150-opening\r\n150 ok\r\n226 done\r\n";
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    FtpReply r;
    EXPECT_EQ(ftp_reply_read(reader, 5, &r), 227);
    EXPECT_EQ(r.text, "Entering Passive Mode (127,0,0,1,4,1)");
    EXPECT_EQ(ftp_reply_read(reader, 5), 150);
    EXPECT_EQ(ftp_reply_read(reader, 5), 226);
    close(fds[1]);
    EXPECT_EQ(ftp_reply_read(reader, 5), -1);
}

TEST(FtpReplyFeed, LimitsAreChecked) {
    FtpReply r;
    EXPECT_EQ(ftp_reply_feed(r, "211-status\r\n"), 0);
    size_t fed = r.bytes;
    const std::string line(1000, 'y');
    int rc = 0;
    while ((rc = ftp_reply_feed(r, line)) == 0) fed += line.size();
    EXPECT_EQ(rc, -1);
    EXPECT_LE(fed, FTP_REPLY_MAX);
    FtpReply big;
    EXPECT_EQ(ftp_reply_feed(big, std::string(FTP_LINE_MAX + 1, '2')), -1);
}

class ZoneGuard {
public:
    explicit ZoneGuard(const char *tz) {
        if (const char *old = getenv("TZ")) saved = old, had = true;
        setenv("TZ", tz, 1);
        tzset();
    }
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
    EXPECT_TRUE(ftp_date_matches(listed, "Wed, 14 Jan 2026 09:30:00 GMT"));
}

}  // namespace
