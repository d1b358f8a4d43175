#include "log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <regex>
#include <string>

namespace {

std::string format(unsigned id, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
std::string format(unsigned id, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out;
    log_format_line(out, id, level, fmt, ap);
    va_end(ap);
    return out;
}

}  // namespace

TEST(LogLine, HasTimeClientIdAndPrefix) {
    const std::string line = format(42, LOG_REQUEST, "hello %s", "world");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[42\] request: hello world)")))
        << line;
}

TEST(LogLine, CutsLongMessageAt8191Characters) {
    const std::string message(10000, 'x');
    EXPECT_EQ(format(1, LOG_ERROR, "%s", message.c_str()).size(), LOG_LINE_MAX);
}

TEST(LogLine, EscapesControlBytesButKeepsFinalNewline) {
    const std::string line = format(0, LOG_ADVICE, "%s", "a\r\nb\x01\n");
    EXPECT_NE(line.find("advice: a\\r\\nb\\x01\n"), std::string::npos) << line;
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

TEST(LogBuffer, KeepsNewestFirstAndResizes) {
    LOGBUFFER lb;
    lb.capacity = 3;
    for (const char *l : {"a", "b", "c", "d"}) logbuffer_add(&lb, l);
    EXPECT_EQ(logbuffer_lines(&lb), (std::vector<std::string>{"d", "c", "b"}));
    EXPECT_EQ(lb.count, 3);
    logbuffer_resize(&lb, 1);
    EXPECT_EQ(logbuffer_lines(&lb), (std::vector<std::string>{"d"}));
    logbuffer_resize(&lb, -1);
    EXPECT_EQ(lb.capacity, 1);
    logbuffer_resize(&lb, 0);
    EXPECT_TRUE(logbuffer_lines(&lb).empty());
    logbuffer_add(&lb, "e");
    EXPECT_TRUE(logbuffer_lines(&lb).empty());
    logbuffer_resize(&lb, 2);
    logbuffer_add(&lb, "f");
    logbuffer_clear(&lb);
    EXPECT_EQ(lb.count, 0);
    EXPECT_EQ(lb.capacity, 2);
}
