/*
 * Tests the logging code: the layout of a formatted line, its escaping and its cut at
 * LOG_LINE_MAX, level prefixes, LogDeferral, the in-memory log buffer, and how that buffer is
 * split from the native log file. It also tests LogEntry's access and extended records, the
 * writing and rotation of their files, and writing to a FIFO. LogCapture redirects the global log
 * buffer for one scope. Tests that change loglevel, daemonize or the file name globals set them
 * back before they end.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_capture.h"
#include "main.h"

namespace {

// The format attribute lets the compiler check each call's arguments against fmt.
std::string format(unsigned id, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
std::string format(unsigned id, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out;
    // log_format_line consumes the va_list once, appending the complete line to out.
    log_format_line(out, id, level, fmt, ap);
    va_end(ap);
    return out;
}

}  // namespace

TEST(LogLine, HasTimeClientIdAndPrefix) {
    // The line is the date as "YYYY MM DD hh:mm:ss", the client id in brackets, the level prefix
    // and the message.
    const std::string line = format(42, LOG_REQUEST, "hello %s", "world");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[42\] request: hello world)")))
        << line;
}

TEST(LogLine, CutsLongMessageAt8191Characters) {
    const std::string message(10000, 'x');
    // The whole line, header included, is cut to exactly LOG_LINE_MAX bytes.
    EXPECT_EQ(format(1, LOG_ERROR, "%s", message.c_str()).size(), LOG_LINE_MAX);
}

TEST(LogLine, EscapesControlBytesButKeepsFinalNewline) {
    const std::string line = format(0, LOG_ADVICE, "%s", "a\r\nb\x01\n");
    // CR and LF inside the message become "\r" and "\n" text, other control bytes become "\x" and
    // two hex digits, and only the final newline stays a raw byte.
    EXPECT_NE(line.find("advice: a\\r\\nb\\x01\n"), std::string::npos) << line;
}

// The message part of a line: control bytes escaped wherever they fall, a newline kept only at
// the very end, and a full line cut at LOG_LINE_MAX even inside an escape.
TEST(LogLine, MessageEscapesTable) {
    // A line with an empty message is just the header, so its length marks where the message
    // starts in every line of this id and level.
    const std::string head = format(3, LOG_ERROR, "%s", "");
    // Bytes left for the message before the line reaches LOG_LINE_MAX.
    const size_t room = LOG_LINE_MAX - head.size();
    struct Case {
        const char *name;
        std::string in, want;
    };
    // DEL (0x7f), tab and high bytes are kept raw. An escape that does not fit is cut where the
    // line ends: with one byte of room only the backslash of "\x01" remains, and with four bytes
    // "\x01" fits exactly and "z" is dropped.
    const Case CASES[] = {
        {"plain", "plain text", "plain text"},
        {"control first", "\x01" "abc", "\\x01abc"},
        {"control last", "abc\x7f\x02", "abc\x7f\\x02"},
        {"controls only", "\r\n\t\x1b", "\\r\\n\t\\x1b"},
        {"inner newline", "a\nb\n", "a\\nb\n"},
        {"lone final newline", "\n", "\n"},
        {"high bytes kept", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"cut inside a run", std::string(room + 5, 'y'), std::string(room, 'y')},
        {"escape at the last place", std::string(room - 1, 'y') + "\x01zz", std::string(room - 1, 'y') + "\\"},
        {"escape just past the end", std::string(room, 'y') + "\x01", std::string(room, 'y')},
        {"escape filling the line", std::string(room - 4, 'y') + "\x01z", std::string(room - 4, 'y') + "\\x01"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.name);
        const std::string line = format(3, LOG_ERROR, "%s", c.in.c_str());
        // " [3] error: " is 12 bytes, so this holds only if the date before it has the same width
        // on every line.
        ASSERT_EQ(line.find(" [3] error: "), head.size() - 12);  // the date is of fixed width
        EXPECT_EQ(line.substr(head.size()), c.want);
    }
}

// A message of text and "%s" directives reads as printf would write it: "%%" as one percent, a
// null argument as "(null)", an argument cut where the line is full; other directives still work.
TEST(LogLine, MessageFormatsLikePrintf) {
    const std::string head = format(9, LOG_ERROR, "%s", "");
    // One argument alone is longer than any message can be.
    const std::string long_arg(LOG_LINE_MAX, 'L');
    // Volatile, so an optimising build does not refuse the null it can see going into "%s".
    const char *volatile none = nullptr;
    struct Case {
        std::string line, want;
    };
    const Case CASES[] = {
        {format(9, LOG_ERROR, "no directive"), "no directive"},
        {format(9, LOG_ERROR, "%s %s", "GET", "http://h/"), "GET http://h/"},
        {format(9, LOG_ERROR, "%s", ""), ""},
        {format(9, LOG_ERROR, "100%% of %s%%", "it"), "100% of it%"},
        {format(9, LOG_ERROR, "[%s]", none), "[(null)]"},
        {format(9, LOG_ERROR, "a%sb%sc", long_arg.c_str(), "tail"), "a" + long_arg.substr(0, LOG_LINE_MAX - head.size() - 1)},
        {format(9, LOG_ERROR, "%d %s %5s|%.2s", -7, "x", "ab", "xyz"), "-7 x    ab|xy"},
        {format(9, LOG_ERROR, "%s=%u", "n", 42u), "n=42"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.want.substr(0, 40));
        ASSERT_EQ(c.line.find(" [9] error: "), head.size() - 12);
        EXPECT_EQ(c.line.substr(head.size()), c.want);
    }
}

TEST(LogPrefix, Table) {
    struct Case {
        int level;
        const char *prefix;
    };
    constexpr Case CASES[] = {{LOG_ADVICE, "advice: "},        {LOG_REQUEST, "request: "},
                              {LOG_URLBL, "URL blacklist: "},  {LOG_ICP, "ICP: "},
                              {LOG_DEBUG, "debug: "},          {LOG_VERIFY, "verify: "},
                              {LOG_SYNC, "sync: "},            {3, ""},
                              {0x20000000, ""}};
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.level);
        EXPECT_STREQ(log_prefix(c.level), c.prefix);
    }
}

// Code under a section's or the document's lock logs through a deferral: nothing is written
// until the outermost one ends, then every line in its order, each exactly as given.
TEST(LogDeferral, HoldsLinesUntilTheOutermostEndsThenWritesThemInOrder) {
    LogCapture log;
    {
        // Only the end of the outermost deferral writes the lines; the inner one ending writes
        // nothing.
        LogDeferral outer;
        putlog(LOG_ERROR, "first %d", 1);
        {
            LogDeferral inner;
            // The message is formatted at once ("%%s" becomes "%s") and the held text is written
            // as it is, not formatted again.
            putlog(LOG_WARNING, "second\r\n100%%s");
        }
        putlog(LOG_ERROR, "third");
        EXPECT_EQ(log.lines(), 0u);
    }
    ASSERT_EQ(log.lines(), 3u);
    EXPECT_TRUE(log.has("error: first 1"));
    EXPECT_TRUE(log.has("warning: second\\r\\n100%s"));  // still escaped, "%s" not expanded
    EXPECT_TRUE(log.has("error: third"));
    // The buffer lists lines newest first, so index 0 is the last line written.
    const auto lines = logbuffer_lines(global->logbuffer);  // newest first
    EXPECT_NE(lines[0].find("third"), std::string::npos);
    EXPECT_NE(lines[2].find("first"), std::string::npos);
    putlog(LOG_ERROR, "after");
    EXPECT_EQ(log.lines(), 4u);  // written at once again
}

// The log page keeps every line but debug ones, the same text whether or not a level the mask
// takes also sends it to the native log, which gets it with its newline only when taken.
TEST(LogBuffer, PageKeepsTheLineWhetherOrNotTheFileTakesIt) {
    char dir[] = "/tmp/fwlogpageXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/native.log";
    // The globals are saved so the end of the test can put them back.
    const int saved_level = loglevel, saved_daemonize = daemonize;
    // With daemonize set and logfile naming a path, the native log is written to that file.
    daemonize = 1;
    strcpy(logfile, path.c_str());
    // Closing the open files makes the next write open the path just set.
    log_close_files();
    struct Case {
        int mask, level;
        bool to_page, to_file;
    };
    // A request line reaches the file only when the mask takes LOG_REQUEST, and an advice line
    // does even with mask 0. Debug lines never go to the page and reach the file only when the
    // mask takes them.
    constexpr Case CASES[] = {
        {0, LOG_REQUEST, true, false},
        {LOG_REQUEST, LOG_REQUEST, true, true},
        {LOG_NETWORK, LOG_REQUEST, true, false},
        {0, LOG_ADVICE, true, true},
        {LOG_DEBUG, LOG_DEBUG, false, true},
        {0, LOG_DEBUG, false, false},
    };
    std::string want_file;
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.mask);
        SCOPED_TRACE(c.level);
        // A fresh buffer for each case, so it holds only that case's line.
        LogCapture page;
        loglevel = c.mask;
        putlog(c.level, "GET %s", "http://h/a\r\nb");
        const auto lines = logbuffer_lines(global->logbuffer);
        ASSERT_EQ(lines.size(), c.to_page ? 1u : 0u);
        const std::string tail = std::string(log_prefix(c.level)) + "GET http://h/a\\r\\nb";
        if (c.to_page) {
            // The page line ends with the tail, so it keeps no newline.
            EXPECT_EQ(lines[0].size() - lines[0].rfind(tail), tail.size()) << lines[0];
        }
        if (c.to_file) want_file += tail + "\n";
    }
    loglevel = saved_level;
    daemonize = saved_daemonize;
    // Clearing the name and closing the files flushes the native log before it is read back.
    logfile[0] = '\0';
    log_close_files();
    std::string got;  // the lines without their date and client id
    std::ifstream in(path);
    // The text after the first "] " is the prefix and the message.
    for (std::string l; std::getline(in, l);) got += l.substr(l.find("] ") + 2) + "\n";
    EXPECT_EQ(got, want_file);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(LogBuffer, KeepsNewestFirstAndResizes) {
    LOGBUFFER lb;
    lb.capacity = 3;
    // With capacity 3, the fourth line pushes out the oldest one, "a".
    for (const char *l : {"a", "b", "c", "d"}) logbuffer_add(&lb, l);
    EXPECT_EQ(logbuffer_lines(&lb), (std::vector<std::string>{"d", "c", "b"}));
    EXPECT_EQ(lb.count, 3);
    logbuffer_resize(&lb, 1);
    EXPECT_EQ(logbuffer_lines(&lb), (std::vector<std::string>{"d"}));
    // A negative size leaves the capacity as it was.
    logbuffer_resize(&lb, -1);
    EXPECT_EQ(lb.capacity, 1);
    // With capacity 0 every line is dropped, including ones added later.
    logbuffer_resize(&lb, 0);
    EXPECT_TRUE(logbuffer_lines(&lb).empty());
    logbuffer_add(&lb, "e");
    EXPECT_TRUE(logbuffer_lines(&lb).empty());
    logbuffer_resize(&lb, 2);
    logbuffer_add(&lb, "f");
    // Clearing empties the buffer but keeps its capacity.
    logbuffer_clear(&lb);
    EXPECT_EQ(lb.count, 0);
    EXPECT_EQ(lb.capacity, 2);
}

namespace {

// A record with every field set, started 42 ms after second 1700000000.
LogEntry sample_entry() {
    LogEntry e;
    // 42123 microseconds shows as ".042": milliseconds are truncated, not rounded.
    e.start = {1700000000, 42123};
    e.client = "10.0.0.7";
    e.set_cachecode(CACHE_TCP_MISS);
    e.set_peercode(PEER_DIRECT);
    e.status = 200;
    // Checks that the size is written in full as a 64-bit number.
    e.size = 5000000000;  // past 2^32
    e.method = "GET";
    e.url = "http://example.com/a";
    e.username = "alice@10.0.0.7";
    e.peer = "example.com";
    e.mime = "text/html";
    e.useragent = "Agent/1.0";
    e.http_referer = "http://ref/";
    e.filter_name = "url-filter";
    e.filtering_reason = "ads";
    e.profiles = "kids,school";
    e.interface_ip = "127.0.0.1";
    e.interface_port = "8080";
    e.client_id = 17;
    return e;
}

// 1700000001.542999 - 1700000000.042123 = 1.500876 s, which shows as 1500 ms.
constexpr struct timeval SAMPLE_END = {1700000001, 542999};  // 1500 ms after the start

// The extended log's date is in local time, so the expected text is built the same way and the
// test does not depend on the time zone.
std::string local_date(time_t t) {
    char date[64];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &tm);
    return date;
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(LogEntry, CodeTables) {
    struct Case {
        int code;
        const char *cache;
        const char *peer;
    };
    // Cache codes 1 to 14 have names and anything else reads as UNSPECIFIED; peer codes 0 to 19
    // have names and PEER_CARP and -1 read as NONE.
    constexpr Case CASES[] = {
        {0, "UNSPECIFIED", "NONE"},         {1, "TCP_HIT", "DIRECT"},
        {2, "TCP_MISS", "FIREWALL_IP_DIRECT"}, {3, "TCP_REFRESH_HIT", "FIRST_PARENT_MISS"},
        {4, "TCP_REF_FAIL_HIT", "FIRST_UP_PARENT"}, {5, "TCP_REFRESH_MISS", "LOCAL_IP_DIRECT"},
        {6, "TCP_CLIENT_REFRESH", "SIBLING_HIT"}, {7, "TCP_IMS_HIT", "NO_DIRECT_FAIL"},
        {8, "TCP_IMS_MISS", "NO_PARENT_DIRECT"}, {9, "TCP_DENIED", "PARENT_HIT"},
        {10, "UDP_HIT", "SINGLE_PARENT"},   {11, "UDP_MISS", "SOURCE_FASTEST"},
        {12, "UDP_HIT_OBJ", "PARENT_UDP_HIT_OBJ"}, {13, "UDP_DENIED", "SIBLING_UDP_HIT_OBJ"},
        {14, "UDP_INVALID", "PASSTHROUGH_PARENT"}, {15, "UNSPECIFIED", "SSL_PARENT_MISS"},
        {16, "UNSPECIFIED", "DEFAULT_PARENT"}, {17, "UNSPECIFIED", "ROUNDROBIN_PARENT"},
        {18, "UNSPECIFIED", "CLOSEST_PARENT_MISS"}, {19, "UNSPECIFIED", "CLOEST_DIRECT"},
        {PEER_CARP, "UNSPECIFIED", "NONE"}, {-1, "UNSPECIFIED", "NONE"},
    };
    // One entry serves all cases, since each setter overwrites the code.
    LogEntry e;
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.code);
        e.set_cachecode(c.code);
        e.set_peercode(c.code);
        EXPECT_STREQ(e.cachecode(), c.cache);
        EXPECT_STREQ(e.peercode(), c.peer);
    }
}

TEST(LogEntry, AccessRecordShape) {
    LogEntry e = sample_entry();
    // The record starts with a newline, then start time in seconds and milliseconds, elapsed
    // milliseconds, client, cache code and status, size, method, URL, user name, peer code and
    // peer, and MIME type.
    EXPECT_EQ(e.Build(SAMPLE_END),
              "\n1700000000.042 1500 10.0.0.7 TCP_MISS/200 5000000000 GET http://example.com/a alice@10.0.0.7 "
              "DIRECT/example.com text/html");
    // Build also records the end time it was given.
    EXPECT_EQ(e.end.tv_sec, SAMPLE_END.tv_sec);
}

TEST(LogEntry, ExtendedRecordShape) {
    LogEntry e = sample_entry();
    // The record id joins the start time, client id, interface address and port; the extended
    // record also adds referrer, user agent, filter, reason, profiles and interface.
    EXPECT_EQ(e.apache_Build(SAMPLE_END),
              "\n\"1700000000.042-17-127.0.0.1-8080\" 1500 10.0.0.7 \"alice@10.0.0.7\" \"17\" " +
                  local_date(SAMPLE_END.tv_sec) +
                  " \"GET http://example.com/a\" 200 5000000000 \"http://ref/\" \"Agent/1.0\" text/html "
                  "\"url-filter ads\" \"kids,school\" \"127.0.0.1:8080\"");
}

TEST(LogEntry, LegendsAreExact) {
    EXPECT_EQ(access_legend,
              "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url username "
              "peercode/peer mime\n");
    EXPECT_EQ(apache_legend,
              "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method proto://url\" "
              "status size \"http_referer\" \"useragent\" mime \"filter_name filtering_reason\" "
              "\"comma_separated_list_of_applied_profiles\" \"interface_ip:interface_port\n");
}

// Client text can neither end a record nor add or shift fields in either log.
TEST(LogEntry, ClientTextIsEscapedInBothLogs) {
    // Every client field gets a space, quote, CR, LF or NUL.
    LogEntry e = sample_entry();
    e.useragent = "evil\" \\agent\r\n";
    e.http_referer = std::string("a\0b", 3);
    e.username = "bob smith";
    e.client = "1.2.3.4\r\nX";
    e.url = "http://h/a b\"c";
    const std::string access = e.Build(SAMPLE_END);
    // The access log percent-encodes these bytes, so each field stays one space-free token.
    EXPECT_NE(access.find(" 1.2.3.4%0d%0aX "), std::string::npos) << access;
    EXPECT_NE(access.find(" http://h/a%20b%22c bob%20smith "), std::string::npos) << access;
    EXPECT_EQ(access.find_first_of(std::string_view("\r\0", 2)), std::string::npos);
    EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 1);
    // Nine spaces mean exactly ten fields.
    EXPECT_EQ(std::count(access.begin(), access.end(), ' '), 9);  // ten fields

    const std::string ext = e.apache_Build(SAMPLE_END);
    // The extended log writes quote, backslash, CR and LF inside its quoted fields as "\x" escapes
    // and keeps spaces there, but the unquoted client field is percent-encoded as in the access
    // log.
    EXPECT_NE(ext.find("\"evil\\x22 \\x5cagent\\x0d\\x0a\""), std::string::npos) << ext;
    EXPECT_NE(ext.find("\"a\\x00b\""), std::string::npos) << ext;
    EXPECT_NE(ext.find("\"bob smith\""), std::string::npos) << ext;
    EXPECT_NE(ext.find(" 1.2.3.4%0d%0aX "), std::string::npos) << ext;
    EXPECT_NE(ext.find("\"GET http://h/a b\\x22c\""), std::string::npos) << ext;
    EXPECT_EQ(std::count(ext.begin(), ext.end(), '\n'), 1);
    // Eighteen quotes are the nine quoted fields, each opened and closed once.
    EXPECT_EQ(std::count(ext.begin(), ext.end(), '"'), 18);  // nine quoted fields, none broken
}

TEST(LogEntry, ResetStartsATransactionAndKeepsTheConnectionFields) {
    LogEntry e = sample_entry();
    // Reset returns the per-transaction fields to 0 or "-" and keeps the client, method, user and
    // interface fields.
    e.Reset();
    EXPECT_EQ(e.cache_code, 0);
    EXPECT_EQ(e.peer_code, 0);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.size, 0);
    for (const std::string *f : {&e.url, &e.peer, &e.mime, &e.filter_name, &e.filtering_reason, &e.profiles,
                                 &e.useragent, &e.http_referer})
        EXPECT_EQ(*f, "-");
    EXPECT_EQ(e.client, "10.0.0.7");
    EXPECT_EQ(e.method, "GET");
    EXPECT_EQ(e.username, "alice@10.0.0.7");
    EXPECT_EQ(e.interface_ip, "127.0.0.1");
    EXPECT_EQ(e.interface_port, "8080");
    EXPECT_EQ(e.client_id, 17u);
    // Reset sets the start to the current time.
    EXPECT_GT(e.start.tv_sec, 1700000000);

    const LogEntry fresh;
    EXPECT_EQ(fresh.client, "-");
    EXPECT_EQ(fresh.username, "-");
    EXPECT_EQ(fresh.method, "");
    // An empty field still takes its column.
    LogEntry blank;
    blank.start = {5, 0};
    // Empty fields print "-" or 0, so the column count stays the same.
    EXPECT_EQ(blank.Build({5, 0}), "\n5.000 0 - UNSPECIFIED/0 0 - - - NONE/- -");
}

TEST(LogEntry, AccessRecordPadsMillisecondsAndEscapesFields) {
    struct Case {
        suseconds_t usec;
        std::string_view url, want;
    };
    // Microseconds become milliseconds padded to three digits: 7999 gives ".007" and 999999 gives
    // ".999".
    const Case CASES[] = {
        {0, "http://a/", "\n7.000 0 - UNSPECIFIED/0 0 - http://a/ - NONE/- -"},
        {7999, "http://a/", "\n7.007 0 - UNSPECIFIED/0 0 - http://a/ - NONE/- -"},
        {999999, "http://a/", "\n7.999 0 - UNSPECIFIED/0 0 - http://a/ - NONE/- -"},
        {0, std::string_view("h a\"\r\n\0z", 8), "\n7.000 0 - UNSPECIFIED/0 0 - h%20a%22%0d%0a%00z - NONE/- -"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.want);
        LogEntry e;
        e.start = {7, c.usec};
        e.url = std::string(c.url);
        EXPECT_EQ(e.Build({7, c.usec}), c.want);
    }
}

TEST(LogEntry, ElapsedNeverNegativeWhenTheClockGoesBack) {
    LogEntry e = sample_entry();
    // An end one second before the start writes elapsed 0, not a negative number.
    const std::string line = e.Build({1699999999, 0});
    EXPECT_EQ(line.rfind("\n1700000000.042 0 ", 0), 0u) << line;
}

// Fresh files start with their legend; records start with a newline so the file ends without
// one; after a rotation request the old file moves aside and the new one starts again.
TEST(LogEntry, WritesLegendRecordsAndRotates) {
    char dir[] = "/tmp/fwalogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string apath = std::string(dir) + "/access.log", epath = std::string(dir) + "/extended.log";
    // The access and extended log file names are global buffers that this test fills and clears.
    strcpy(slogfile, apath.c_str());
    strcpy(elogfile, epath.c_str());

    LogEntry e = sample_entry();
    e.url = "http://first/";
    e.Write();
    e.apache_Write();
    e.url = "http://second/";
    e.Write();
    const std::string access = slurp(apath);
    ASSERT_EQ(access.rfind(std::string(access_legend) + "\n", 0), 0u) << access;
    const std::string records = access.substr(access_legend.size());
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 2);
    EXPECT_NE(records.find(" http://first/ "), std::string::npos);
    // Each record starts with a newline, so the file ends without one.
    EXPECT_NE(records.back(), '\n');
    EXPECT_EQ(slurp(epath).rfind(std::string(apache_legend) + "\n\"", 0), 0u);

    // Rotation takes effect at the next write to each log.
    logrotate();
    e.url = "http://third/";
    e.Write();
    e.apache_Write();
    slogfile[0] = '\0';
    elogfile[0] = '\0';
    // With no file name, Write creates no file, so the directory still holds four.
    e.Write();  // no file named: nothing happens

    std::vector<std::string> rotated;
    DIR *d = opendir(dir);
    ASSERT_NE(d, nullptr);
    while (dirent *ent = readdir(d))
        if (ent->d_name[0] != '.') rotated.push_back(ent->d_name);
    closedir(d);
    // Digits sort before letters, so the two rotated files come first, access before extended when
    // their stamps match.
    std::sort(rotated.begin(), rotated.end());
    ASSERT_EQ(rotated.size(), 4u);
    EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(\d{14}-access\.log)"))) << rotated[0];
    EXPECT_TRUE(std::regex_match(rotated[1], std::regex(R"(\d{14}-extended\.log)"))) << rotated[1];
    // The rotated access file holds exactly what the file held before rotation.
    EXPECT_EQ(slurp(std::string(dir) + "/" + rotated[0]), access);
    const std::string fresh = slurp(apath);
    EXPECT_EQ(fresh.rfind(std::string(access_legend) + "\n", 0), 0u);
    EXPECT_NE(fresh.find(" http://third/ "), std::string::npos);
    EXPECT_EQ(fresh.find("http://first/"), std::string::npos);
    EXPECT_EQ(slurp(epath).rfind(std::string(apache_legend) + "\n\"", 0), 0u);
    for (const auto &f : rotated) unlink((std::string(dir) + "/" + f).c_str());
    rmdir(dir);
}

// A log named by a pipe (a FIFO read by a collector) has no file position to append at; its lines
// must still come through, whole and in order.
TEST(LogFile, LinesReachAFifoInOrder) {
    char dir[] = "/tmp/fwfifoXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/log.fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The read end is opened first, without waiting, so that the write end can open at once.
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    LOGFILE_T file;
    // logfile_write opens the path on first use and keeps the descriptor in file.fd for later
    // writes.
    EXPECT_TRUE(logfile_write(file, path.c_str(), "one\n"));
    EXPECT_TRUE(logfile_write(file, path.c_str(), "two\n"));
    char buf[64];
    // Both lines are already in the pipe, so one read gets them in the order they were written.
    const ssize_t n = read(reader, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "one\ntwo\n");
    // The test closes the descriptor itself, since file was opened inside logfile_write.
    close(file.fd);
    close(reader);
    unlink(path.c_str());
    rmdir(dir);
}
