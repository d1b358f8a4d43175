/*
 * Tests the FTP directory-listing code. dir_list_parse turns listing text into a doubly linked
 * list of dir_t entries; dir_list_sort and dir_list_filter reorder or prune that list and return
 * its new head; dir_list_add starts or extends a list. Every parse gets the fixed "now" from
 * june_15_2026, so the year guessed for time-of-day dates does not depend on when the test runs.
 * Returned lists are wrapped in DirListPtr at once. LogCapture checks that each refused line is
 * logged the expected number of times.
 */
#include "dirlist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "log_capture.h"

namespace {

// Noon, 15 June 2026, local time: the "now" of every parse below.
time_t june_15_2026() {
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 5 mean 2026 and June; tm_isdst -1
    // lets mktime decide on daylight saving, so the result is noon local time in any zone.
    struct tm tm {};
    tm.tm_year = 126;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Follows next from the head so a test can index entries and compare prev links with their
// neighbours; a null list gives an empty vector.
std::vector<const dir_t *> entries(const dir_t *list) {
    std::vector<const dir_t *> v;
    for (const dir_t *e = list; e; e = e->next) v.push_back(e);
    return v;
}

std::vector<std::string> names(const dir_t *list) {
    std::vector<std::string> v;
    for (const dir_t *e = list; e; e = e->next) v.push_back(e->name);
    return v;
}

// The first listing has nine fields including a group; the second line lacks the group column. The
// "total" line yields no entry, since only two entries come back.
TEST(DirListParse, NineAndEightFieldFormats) {
    const DirListPtr nine(dir_list_parse("total 12\r\n"
                                         "-rw-r--r--   1 alice  staff   1234 Mar  3 10:15 notes.txt\r\n"
                                         "drwxr-xr-x   2 alice  staff   4096 Jan 20  2024 src\r\n",
                                         june_15_2026()));
    const auto v = entries(nine.get());
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->owner, "alice");
    EXPECT_EQ(v[0]->group, "staff");
    EXPECT_EQ(v[0]->size, 1234u);
    EXPECT_EQ(v[0]->name, "notes.txt");
    EXPECT_EQ(v[0]->is_dir, 0);
    EXPECT_EQ(v[0]->mode, 0644u);
    EXPECT_EQ(v[0]->tm.tm_year, 126);  // time of day: the current year
    EXPECT_EQ(v[0]->tm.tm_mon, 2);
    EXPECT_EQ(v[0]->tm.tm_hour, 10);
    EXPECT_EQ(v[0]->tm.tm_min, 15);
    // A directory's name gets a trailing slash, so "src" reads back as "src/".
    EXPECT_EQ(v[1]->name, "src/");
    EXPECT_EQ(v[1]->is_dir, 1);
    EXPECT_EQ(v[1]->tm.tm_year, 124);  // a year: midnight of that day
    EXPECT_EQ(v[1]->tm.tm_hour, 0);
    EXPECT_EQ(v[1]->tm.tm_min, 0);
    EXPECT_EQ(v[1]->prev, v[0]);

    // Without a group column the group reads as "unknown" and the size is taken from the fifth
    // field.
    const DirListPtr eight(dir_list_parse("-rw-r--r-- 1 bob 77 Feb 1 2020 a.txt\n", june_15_2026()));
    ASSERT_NE(eight, nullptr);
    EXPECT_EQ(eight->owner, "bob");
    EXPECT_EQ(eight->group, "unknown");
    EXPECT_EQ(eight->size, 77u);
    EXPECT_EQ(eight->name, "a.txt");
}

TEST(DirListParse, NamesKeepBlanksLoseLinkTargetsAndLineEnds) {
    const DirListPtr list(dir_list_parse("-rw-r--r-- 1 u g 5 Jan 2 2020 two   blanks  here.txt\n"
                                         "lrwxrwxrwx 1 u g 5 Jan 2 2020 link name -> target file\n"
                                         "lrwxrwxrwx 1 u g 5 Jan 2 2020 ->odd -> x\n"
                                         "-rw-r--r-- 1 u g 5 Jan 2 2020 cr\rhidden\n",
                                         june_15_2026()));
    // Runs of blanks inside a name shrink to one. A link name is cut at " -> ", but a leading "->"
    // with no blank before it stays. A carriage return ends the name.
    EXPECT_EQ(names(list.get()), (std::vector<std::string>{"two blanks here.txt", "link name", "->odd", "cr"}));
    const auto v = entries(list.get());
    EXPECT_EQ(v[0]->is_link, 0);
    EXPECT_EQ(v[1]->is_link, 1);
}

// 5368709120 is 5 × 2^30, above 2^32, so a 32-bit size would wrap; the full 64-bit value must
// survive.
TEST(DirListParse, SizesAboveFourGigabytes) {
    const DirListPtr list(dir_list_parse("-rw-r--r-- 1 u g 5368709120 Jan 2 2020 big\n", june_15_2026()));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size, 5368709120ull);
}

// Bodies are relayed with signed 64-bit counts: a listed size beyond them is unknown, never wrapped.
TEST(DirListParse, SizeTable) {
    struct Case {
        std::string_view size;
        bool parses;
        bool known;
        uint64_t want;
    };
    // parses says whether the line is accepted at all; known says whether the digits fit a signed
    // 64-bit count. Leading zeros are accepted, so "007" is 7. A sign, hex prefix, decimal point
    // or unit suffix refuses the whole line. A size too large to know still parses, with size 0.
    constexpr Case CASES[] = {
        {"0", true, true, 0},
        {"007", true, true, 7},
        {"9223372036854775807", true, true, 9223372036854775807ull},  // 2^63 - 1
        {"9223372036854775808", true, false, 0},                      // 2^63
        {"18446744073709551615", true, false, 0},                     // 2^64 - 1
        {"18446744073709551616", true, false, 0},                     // 2^64
        {"99999999999999999999999999", true, false, 0},
        {"-1", false, false, 0},
        {"+1", false, false, 0},
        {"0x10", false, false, 0},
        {"1.5", false, false, 0},
        {"12k", false, false, 0},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.size);
        LogCapture log;
        const std::string line = "-rw-r--r-- 1 u g " + std::string(c.size) + " Jan 2 2020 f\n";
        const DirListPtr list(dir_list_parse(line, june_15_2026()));
        if (!c.parses) {
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(log.count("FTP: unparsable ftp dir entry: "), 1);
            continue;
        }
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->name, "f");
        EXPECT_EQ(list->size_known, c.known);
        EXPECT_EQ(list->size, c.want);
    }
}

// Now is noon on 15 June 2026. "Jun 16 11:00" is 23 hours ahead and stays in 2026. "Jun 17 13:00"
// is 49 hours ahead, more than a day, so it is read as 2025.
TEST(DirListParse, TimeOfDayMoreThanADayAheadIsLastYear) {
    const DirListPtr list(dir_list_parse("-rw-r--r-- 1 u g 1 Jun 16 11:00 tomorrow\n"
                                         "-rw-r--r-- 1 u g 1 Jun 17 13:00 later\n",
                                         june_15_2026()));
    const auto v = entries(list.get());
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->tm.tm_year, 126);
    EXPECT_EQ(v[1]->tm.tm_year, 125);
}

// The first line has fewer fields than either format, and that refuses every line. The two
// well-formed lines are logged too, for three messages and no list.
TEST(DirListParse, ShortFirstLineMakesEveryLineUnparsable) {
    LogCapture log;
    const DirListPtr list(dir_list_parse("listing of /pub\n"
                                         "-rw-r--r-- 1 u g 1 Jan 2 2020 a\n"
                                         "-rw-r--r-- 1 u g 1 Jan 2 2020 b\n",
                                         june_15_2026()));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(log.count("FTP: unparsable ftp dir entry: "), 3);
}

// Too few fields, a size with a letter, and an unknown month are each logged once and skipped. The
// empty line is dropped without a message, since only three are counted.
TEST(DirListParse, BadLinesAreSkippedAndLogged) {
    LogCapture log;
    const DirListPtr list(dir_list_parse("-rw-r--r-- 1 u g 1 Jan 2 2020 good\n"
                                         "-rw-r--r-- 1 u g\n"
                                         "-rw-r--r-- 1 u g 12x Jan 2 2020 badsize\n"
                                         "-rw-r--r-- 1 u g 1 Foo 2 2020 baddate\n"
                                         "\n"
                                         "-rw-r--r-- 1 u g 1 Jan 2 2020 also good\n",
                                         june_15_2026()));
    EXPECT_EQ(names(list.get()), (std::vector<std::string>{"good", "also good"}));
    EXPECT_EQ(log.count("FTP: unparsable ftp dir entry: "), 3);
}

// A line is refused whole past its limit, before it is split into words; one at the limit parses.
TEST(DirListParse, OverlongLineIsUnparsable) {
    const std::string head = "-rw-r--r-- 1 u g 1 Jan 2 2020 ";
    // Builds a line of exactly `bytes` bytes, newline included. With a 30-byte head, a target of
    // 8192 needs a 8161-byte name. It is filled with "a " pairs, resized to fit, and ends in 'z'
    // so no trailing blank is trimmed.
    const auto line_of = [&](size_t bytes) {  // line end included
        std::string name;
        while (head.size() + name.size() + 2 < bytes) name += "a ";
        name.resize(bytes - head.size() - 1, 'z');
        name.back() = 'z';  // a trailing blank would be trimmed
        return head + name + "\n";
    };
    // One case sits at DIR_LINE_MAX, one is a byte past it, and one is 1 MiB. In each, the
    // following "next" line must still parse, so a refused line never swallows its neighbour.
    for (const size_t bytes : {DIR_LINE_MAX, DIR_LINE_MAX + 1, size_t(1) << 20}) {
        SCOPED_TRACE(bytes);
        LogCapture log;
        const std::string line = line_of(bytes);
        ASSERT_EQ(line.size(), bytes);
        const DirListPtr list(dir_list_parse(line + "-rw-r--r-- 1 u g 1 Jan 2 2020 next\n", june_15_2026()));
        const auto v = entries(list.get());
        if (bytes <= DIR_LINE_MAX) {
            ASSERT_EQ(v.size(), 2u);
            EXPECT_EQ(v[0]->name.size(), bytes - head.size() - 1);
        } else {
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0]->name, "next");
            EXPECT_EQ(log.count("FTP: unparsable ftp dir entry of " + std::to_string(bytes) + " bytes, limit 8192"), 1);
        }
    }
}

// Inserts a carriage return, newline, NUL or blank at every position, including the end. It checks
// only that parsing returns and that no kept name holds a line-end character.
TEST(DirListParse, MutationsNeverCrash) {
    const std::string good = "drwxr-xr-x 2 u g 4096 Jan 20 2024 src\n-rw-r--r-- 1 u g 9 Mar 3 10:15 a b\n";
    for (size_t i = 0; i <= good.size(); i++) {
        for (char c : {'\r', '\n', '\0', ' '}) {
            std::string m = good;
            m.insert(i, 1, c);
            const DirListPtr list(dir_list_parse(m, june_15_2026()));
            for (const dir_t *e = list.get(); e; e = e->next) EXPECT_EQ(e->name.find_first_of("\r\n"), std::string::npos);
        }
    }
}

// Five entries: two directories, names in mixed case, two files sharing size 300, and a distinct
// date for each. Each caller wraps the result itself.
dir_t *sample() {
    return dir_list_parse("-rw-r--r-- 1 u g 300 Jan 3 2020 b.txt\n"
                          "drwxr-xr-x 2 u g 4096 Jan 1 2020 zdir\n"
                          "-rw-r--r-- 1 u g 100 Jan 5 2020 A.TXT\n"
                          "-rw-r--r-- 1 u g 300 Jan 2 2020 c.dat\n"
                          "drwxr-xr-x 2 u g 10 Jan 4 2020 adir\n",
                          june_15_2026());
}

TEST(DirListSort, EachFieldAndOrder) {
    struct Case {
        int order, field;
        std::vector<std::string> want;
    };
    // Order 0 is ascending and 1 descending. Descending by size puts directories last but still
    // keeps b.txt before c.dat, so equal sizes hold their listed order in both directions. Fields
    // 0 and 7 name no sort field and leave the listed order unchanged.
    const Case cases[] = {
        {0, DIR_SORT_NAME, {"A.TXT", "adir/", "b.txt", "c.dat", "zdir/"}},
        {1, DIR_SORT_NAME, {"zdir/", "c.dat", "b.txt", "adir/", "A.TXT"}},
        // Directories first, then by size; equal sizes keep their listed order.
        {0, DIR_SORT_SIZE, {"adir/", "zdir/", "A.TXT", "b.txt", "c.dat"}},
        {1, DIR_SORT_SIZE, {"b.txt", "c.dat", "A.TXT", "zdir/", "adir/"}},
        {0, DIR_SORT_DATE, {"zdir/", "c.dat", "b.txt", "adir/", "A.TXT"}},
        {1, DIR_SORT_DATE, {"A.TXT", "adir/", "b.txt", "c.dat", "zdir/"}},
        {0, 0, {"b.txt", "zdir/", "A.TXT", "c.dat", "adir/"}},
        {1, 7, {"b.txt", "zdir/", "A.TXT", "c.dat", "adir/"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.order << "/" << c.field);
        // The sort returns the new head. The checks after it confirm the head has no prev and
        // every prev link mirrors the next link before it.
        DirListPtr list(dir_list_sort(sample(), c.order, c.field));
        EXPECT_EQ(names(list.get()), c.want);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->prev, nullptr);
        const dir_t *last = list.get();
        while (last->next) {
            EXPECT_EQ(last->next->prev, last);
            last = last->next;
        }
    }
}

// Matching ignores case, so "\\.txt$" keeps A.TXT. A pattern matching nothing yields a null list.
// A pattern that fails to compile is logged and keeps all five entries.
TEST(DirListFilter, CaseInsensitiveAndBadPatternKeepsAll) {
    DirListPtr list(dir_list_filter(sample(), "\\.txt$"));
    EXPECT_EQ(names(list.get()), (std::vector<std::string>{"b.txt", "A.TXT"}));
    EXPECT_EQ(list->prev, nullptr);
    DirListPtr none(dir_list_filter(sample(), "^nothing"));
    EXPECT_EQ(none, nullptr);
    LogCapture log;
    DirListPtr all(dir_list_filter(sample(), "(unclosed"));
    EXPECT_EQ(names(all.get()).size(), 5u);
    EXPECT_TRUE(log.has("failed to compile regular expression"));
}

TEST(DirListAdd, DirectoryGetsOneSlash) {
    struct tm tm {};
    tm.tm_year = 120;
    tm.tm_mday = 1;
    // A null list starts a new one, and the returned head is kept. The directory entry (second
    // argument 1) gets one slash, "e/" gets no second one, and the entry passed 2 keeps its bare
    // name.
    dir_t *first = dir_list_add(nullptr, 1, 0755, "u", "g", 0, tm, "d");
    (void)dir_list_add(first, 1, 0755, "u", "g", 0, tm, "e/");
    (void)dir_list_add(first, 2, 0644, "u", "g", 0, tm, "f");
    const DirListPtr list(first);
    EXPECT_EQ(names(list.get()), (std::vector<std::string>{"d/", "e/", "f"}));
}

// An entry's time is its listed date read as local time, exactly as mktime reads it, in zones with
// and without daylight saving, on the days of a change of offset (a missing and a doubled hour)
// and away from them.
TEST(DirListAdd, WhenIsTheDateReadAsLocalTime) {
    // TZ is saved because setenv and tzset change local time for the whole process; the end of the
    // test restores or unsets it so later tests see the old zone.
    const char *saved = getenv("TZ");
    const std::string old = saved ? saved : "";
    for (const char *zone : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        struct Day {
            int year, mon, mday;
        };
        for (const Day d : {Day{126, 2, 29}, Day{126, 9, 25}, Day{126, 2, 8}, Day{126, 10, 1}, Day{126, 3, 5},
                            Day{126, 9, 4}, Day{70, 0, 1}, Day{124, 1, 29}}) {
            // Stepping every quarter hour covers the half-hour offsets of Lord Howe and Kolkata,
            // and both the skipped and the repeated hour.
            for (int minutes = 0; minutes < 24 * 60; minutes += 15) {
                struct tm tm {};
                tm.tm_year = d.year;
                tm.tm_mon = d.mon;
                tm.tm_mday = d.mday;
                tm.tm_hour = minutes / 60;
                tm.tm_min = minutes % 60;
                struct tm copy = tm;
                // The expected time comes from mktime choosing daylight saving itself. The tm
                // given to dir_list_add keeps tm_isdst 0, so the entry's time must match mktime's
                // choice despite that zero.
                copy.tm_isdst = -1;
                const time_t want = mktime(&copy);
                const DirListPtr list(dir_list_add(nullptr, 0, 0644, "u", "g", 0, tm, "f"));
                ASSERT_EQ(list->when, want) << d.year + 1900 << "-" << d.mon + 1 << "-" << d.mday << " " << minutes;
            }
        }
    }
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace

namespace {

// A listing of `n` names that (a+)+$ gives up on, and one it matches.
dir_t *runaway_listing(int n) {
    // Twenty 'a's followed by "!", a digit and "x" match neither "(a+)+$" nor "(a+)+x$", yet push
    // the nested quantifier to backtrack over the whole run. The closing "aaa" matches both
    // "(a+)+$" and "a$".
    std::string text;
    for (int i = 0; i < n; i++)
        text += "-rw-r--r-- 1 u g 1 Jan  1  2020 " + std::string(20, 'a') + "!" + std::to_string(i % 10) + "x\r\n";
    text += "-rw-r--r-- 1 u g 1 Jan  1  2020 aaa\r\n";
    return dir_list_parse(text, june_15_2026());
}

}  // namespace

// The pattern is the client's: a name it gives up on is dropped and counted, and the request's
// budget or the client's hang-up ends the filter with nothing left that could pass for its result.
TEST(DirListFilter, ClientPatternIsBounded) {
    // Under the default budget the three runaway names are dropped and counted in limited. Four
    // names are examined in all, and only "aaa" is kept.
    DirFilterResult result;
    DirListPtr done(dir_list_filter(runaway_listing(3), "(a+)+$", DirFilterBudget(), result));
    EXPECT_EQ(result.end, DirFilterEnd::DONE);
    EXPECT_EQ(result.names, 4u);
    EXPECT_EQ(result.limited, 3u);
    EXPECT_EQ(names(done.get()), (std::vector<std::string>{"aaa"}));

    // A deadline of now is already spent, so the filter ends TIMED_OUT before examining any name
    // and returns null rather than a partial list.
    DirFilterBudget spent;
    spent.deadline = std::chrono::steady_clock::now();
    EXPECT_EQ(dir_list_filter(runaway_listing(40), "(a+)+x$", spent, result), nullptr);
    EXPECT_EQ(result.end, DirFilterEnd::TIMED_OUT);
    EXPECT_EQ(result.names, 0u);

    // While fds[1] is open the client counts as present, and a quick pattern completes. Once
    // fds[1] is closed the filter sees the hang-up, stops before all 40 names (CLIENT_GONE) and
    // returns null.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    DirFilterBudget waiting;
    waiting.client_fd = fds[0];
    DirListPtr served(dir_list_filter(runaway_listing(40), "a$", waiting, result));
    EXPECT_EQ(result.end, DirFilterEnd::DONE);
    EXPECT_EQ(names(served.get()), (std::vector<std::string>{"aaa"}));
    close(fds[1]);
    EXPECT_EQ(dir_list_filter(runaway_listing(40), "(a+)+x$", waiting, result), nullptr);
    EXPECT_EQ(result.end, DirFilterEnd::CLIENT_GONE);
    EXPECT_LT(result.names, 40u);
    close(fds[0]);
}
