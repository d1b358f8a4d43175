/*
 * Tests the regex layer over Filebuf bodies: the match-only API (reg_compile, reg_exec), the
 * substitution API (reg_sub_compile, reg_sub_exec, reg_sub_parse, reg_replace) and the literal
 * string_replace. Most tests loop over a table of rows under SCOPED_TRACE, so a failing row names
 * its pattern. The later tests fix how match limits and JIT stack limits show up: as
 * REG_POSIX_LIMIT, as the limited flag, or as REG_REPLACE_LIMIT with the buffer left unchanged.
 * The thread tests share one compiled pattern, or copies of it, across eight workers, and each
 * worker counts its failures in its own slot.
 */
#include "regexp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "filebuf.h"
#include "log.h"
#include "log_capture.h"
#include "main.h"

namespace {

// Compiles the pattern, loads body into a fresh Filebuf and runs one reg_replace pass over it,
// returning the bytes that result; the replacement count goes to *count only when a pointer is
// given. A failed compile already records a test failure, and "<no pattern>" makes the caller's
// comparison fail too instead of dereferencing null.
std::string replace_all(std::string_view body, const char *pattern, std::optional<std::string_view> with,
                        uint64_t *count = nullptr, TemplateVars vars = {}, uint32_t options = REG_SUB_DEFAULT) {
    auto re = reg_sub_compile(pattern, options);
    EXPECT_NE(re, nullptr) << pattern;
    if (!re) return "<no pattern>";
    Filebuf buf;
    buf.Add(body);
    // with is passed through unchanged: std::nullopt deletes each match, as the script row of
    // RegexReplace.Table shows.
    const uint64_t n = reg_replace(buf, *re, with, vars);
    if (count) *count = n;
    return std::string(buf.view_get());
}

}  // namespace

// reg_compile accepts Perl syntax (\d, \w, lazy quantifiers, lookahead, lookbehind), and reg_exec
// returns 0 only on a match. REG_POSIX_ICASE folds only ASCII letters, and REG_POSIX_NEWLINE lets
// "^" match after LF.
TEST(RegexPosix, PerlSyntaxAndFlags) {
    struct Case {
        const char *pattern;
        int flags;
        std::string_view text;
        bool match;
    };
    // Worked row: "^<.+?>$" on "<a><b>" first stops the lazy ".+?" after "a", but "$" fails there,
    // so it grows to "a><b" and the row still matches.
    const Case cases[] = {
        {R"(\d+)", REG_POSIX_ICASE, "abc123", true},
        {R"(^\d+$)", REG_POSIX_ICASE, "12a", false},
        {R"(^<.+?>$)", REG_POSIX_ICASE, "<a><b>", true},  // lazy quantifier accepted
        {R"(^a.+?c)", REG_POSIX_ICASE, "abcbc", true},
        {R"(foo(?=bar))", REG_POSIX_ICASE, "xfoobar", true},
        {R"(foo(?=bar))", REG_POSIX_ICASE, "xfoobaz", false},
        {R"(^(?!www\.)\w+\.com$)", REG_POSIX_ICASE, "www.example.com", false},
        {R"((?<=/)admin)", REG_POSIX_ICASE, "http://h/admin", true},
        {"EXAMPLE\\.COM", REG_POSIX_ICASE, "www.example.com", true},
        {"EXAMPLE\\.COM", 0, "www.example.com", false},
        {"\xc9t\xc9", REG_POSIX_ICASE, "\xe9t\xe9", false},  // case folding is ASCII only
        {"^.$", REG_POSIX_ICASE, "\xc3\xa9", false},          // bytes are characters: two of them
        {"^b", REG_POSIX_ICASE | REG_POSIX_NEWLINE, "a\nb", true},
        {"^b", REG_POSIX_ICASE | REG_POSIX_NEWLINE, "a\rb", false},  // LF is the only newline
        {"b$", REG_POSIX_ICASE, std::string_view("a\0b", 3), true},  // the text's whole length counts
        {"^$", REG_POSIX_ICASE, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        RegexPtr re(reg_compile(c.pattern, c.flags));
        ASSERT_NE(re, nullptr);
        // Any nonzero return counts as a miss here; the exact miss codes are compared only in
        // CompiledAndInterpretedAgree.
        EXPECT_EQ(reg_exec(re.get(), c.text) == 0, c.match);
    }
}

// A pattern that fails to compile gives null and exactly one error-level log line naming it.
// Leading verbs such as (*UTF), (*CRLF) and (*UCP) are refused, even after an accepted
// (*LIMIT_MATCH=...), while (*LIMIT_MATCH=...) on its own compiles.
TEST(RegexPosix, CompileFailureIsLoggedAndGivesNull) {
    for (const char *bad : {"(unclosed", "a{2,1}", "(*UTF)abc", "(*CRLF)a", "(*LIMIT_MATCH=10)(*UCP)\\w"}) {
        SCOPED_TRACE(bad);
        LogCapture log;
        EXPECT_EQ(reg_compile(bad, REG_POSIX_ICASE), nullptr);
        // A count of exactly 1 also proves the failure is not logged twice.
        EXPECT_EQ(log.count(std::string("failed to compile regular expression: ") + bad), 1);
        EXPECT_EQ(log.count("error: failed to compile"), 1) << "logged at the error level";
    }
    RegexPtr ok(reg_compile("(*LIMIT_MATCH=1000)abc", REG_POSIX_ICASE));
    EXPECT_NE(ok, nullptr) << "other leading items are allowed";
}

// reg_sub_compile takes PCRE2 option bits directly, and each option row is paired with a row
// without it to show that the bit alone changes the result. The CRLF row shows that a multiline
// "^" still matches after the LF of "\r\n".
TEST(RegexSub, NativeOptions) {
    struct Case {
        const char *pattern;
        uint32_t options;
        std::string_view text, want;  // want: the whole match, "" for none
    };
    const Case cases[] = {
        {"abc", PCRE2_CASELESS, "xABCx", "ABC"},
        {"abc", 0, "xABCx", ""},
        {"^b", PCRE2_MULTILINE, "a\nb", "b"},
        {"^b", 0, "a\nb", ""},
        {"a.b", PCRE2_DOTALL, "a\nb", "a\nb"},
        {"a.b", 0, "a\nb", ""},
        {"a b  c # comment", PCRE2_EXTENDED, "abc", "abc"},
        {"a b", 0, "abc", ""},
        {"a.*b", PCRE2_UNGREEDY, "aXbYb", "aXb"},
        {"a.*b", 0, "aXbYb", "aXbYb"},
        {"^b", PCRE2_MULTILINE, "a\r\nb", "b"},
        {"\xc9", PCRE2_CASELESS, "\xe9", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        auto re = reg_sub_compile(c.pattern, c.options);
        ASSERT_NE(re, nullptr);
        const auto m = reg_sub_exec(*re, c.text);
        // list[0] is the whole match; an empty optional from reg_sub_exec maps to "" here.
        EXPECT_EQ(m ? m->list[0] : std::string(), c.want);
    }
    // pcre_options maps the letters i, m, s, x and u to option bits without regard to case, and
    // the union of all five equals REG_SUB_OPTIONS. Other characters are skipped, so "iq9" yields
    // PCRE2_CASELESS alone and "" yields 0.
    EXPECT_EQ(pcre_options("imsxu"), REG_SUB_OPTIONS);
    EXPECT_EQ(pcre_options("IMSXU"), REG_SUB_OPTIONS);
    EXPECT_EQ(pcre_options("iq9"), PCRE2_CASELESS);
    EXPECT_EQ(pcre_options(""), 0u);
}

// start and end are byte offsets of the whole match. In "mail: user@host" the match begins after
// the six bytes "mail: ", so start is 6, and it spans the nine bytes "user@host", so end is 15.
TEST(RegexSub, ExecReportsOffsetsAndGroups) {
    auto re = reg_sub_compile(R"((\w+)@(\w+)?(x)?)", REG_SUB_DEFAULT);
    ASSERT_NE(re, nullptr);
    const auto m = reg_sub_exec(*re, "mail: user@host");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, 6u);
    EXPECT_EQ(m->end, 15u);
    // count covers the whole match plus groups up to the highest one that took part. The trailing
    // unset group 3 adds nothing, so count is 3, and list holds one string for each counted entry.
    EXPECT_EQ(m->count, 3);
    EXPECT_EQ(m->list, (std::vector<std::string>{"user@host", "user", "host"}));

    // In "user@ x" the space stops both optional groups, so only group 1 is set and count is 2.
    const auto unset = reg_sub_exec(*re, "user@ x");
    ASSERT_TRUE(unset);
    EXPECT_EQ(unset->count, 2);  // the unset group 2 and 3 are not reported
    EXPECT_FALSE(reg_sub_exec(*re, "no at sign"));

    LogCapture log;
    // The substitution compiler logs a failure with the same message as reg_compile, and it
    // refuses (*UTF) as well.
    EXPECT_EQ(reg_sub_compile("(a", REG_SUB_DEFAULT), nullptr);
    EXPECT_EQ(log.count("failed to compile regular expression: (a"), 1);
    EXPECT_EQ(reg_sub_compile("(*UTF)a", REG_SUB_DEFAULT), nullptr);
}

// reg_sub_parse expands a replacement against a match. "$" followed by a character selects group
// (character - '0'), and a group the match lacks adds nothing. "$$" gives "$", and a trailing "$"
// stays. A backslash gives the control codes for a, e, f, n, r and t, keeps any other character
// literally, and is dropped at the end of the text. "@NAME@" inserts a value from vars, and "@@"
// gives a single "@".
TEST(RegexSub, ParseTable) {
    // 12 groups so that "$:" and "$<" (the characters after '9') select groups 10 and 12.
    auto re = reg_sub_compile("(a)(b)?(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", 0);
    ASSERT_NE(re, nullptr);
    // Group 2 "(b)?" is left unset by "xacdefghijklx", so "$1$2$3" gives "ac". "$:" is '9'+1 and
    // reaches group 10 "j", "$<" reaches group 12 "l", and "$=" asks for group 13, which does not
    // exist, so it adds nothing.
    const auto m = reg_sub_exec(*re, "xacdefghijklx");
    ASSERT_TRUE(m);
    auto one = reg_sub_compile("(\\w+)", 0);
    const auto m1 = reg_sub_exec(*one, "  word  ");
    ASSERT_TRUE(m1);

    struct Case {
        const regmatch_sub_t *m;
        std::string_view replacement, want;
    };
    const Case cases[] = {
        {&*m1, "$1-$2", "word-"},  // a missing group adds nothing
        {&*m1, "[$0]", "[word]"},
        {&*m1, "cost$", "cost$"},
        {&*m1, "$$1", "$1"},
        {&*m1, "a$zb", "ab"},      // "$" and a letter vanish together
        {&*m1, "$/", ""},          // below '0'
        {&*m1, "\\\\", "\\"},
        {&*m1, "\\a\\e\\f\\n\\r\\t", "\a\x1b\f\n\r\t"},
        {&*m1, "\\q\\$1", "q$1"},
        {&*m1, "end\\", "end"},
        {&*m, "$1$2$3|$9|$:|$;|$<|$=", "ac|i|j|k|l|"},
        {&*m1, "host @HOST@ $1", "host example.com word"},
        {&*m1, "@@$1@@", "@word@"},
        {&*m1, "$@@", ""},         // "$@" after the doubled at sign becomes one: dropped
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.replacement));
        // The vars are rebuilt for each row; only HOST is defined, so the "@HOST@" row gives
        // "example.com".
        TemplateVars vars{{"HOST", "example.com"}};
        EXPECT_EQ(reg_sub_parse(*c.m, c.replacement, vars), c.want);
    }
}

// A value taken from vars is copied as it stands: its "$1", its backslash and its "@HOST@" are not
// expanded a second time, and CR and LF pass through. Both reg_sub_parse and reg_replace keep to
// this.
TEST(RegexSub, TemplateValuesAreInsertedLiterally) {
    auto re = reg_sub_compile("(\\w+)", 0);
    const auto m = reg_sub_exec(*re, "word");
    ASSERT_TRUE(m);
    TemplateVars vars{{"EVIL", "\r\n$1\\n@HOST@"}, {"HOST", "h"}};
    EXPECT_EQ(reg_sub_parse(*m, "<@EVIL@>$1", vars), "<\r\n$1\\n@HOST@>word");
    EXPECT_EQ(replace_all("a word here", "word", "[@EVIL@]", nullptr, vars), "a [\r\n$1\\n@HOST@] here");
}

// Each row lists the body, the pattern, the replacement (nullopt deletes), the expected text and
// the expected count. Trace of "x*" on "axxb": an empty match at 0, then "xx" at 1, an empty match
// at 3 right after it, and an empty match at 4 give four dashes, "-a--b-". Later searches start at
// an offset into the whole text, so "^" and lookbehind still see the real start and the bytes
// before the offset.
TEST(RegexReplace, Table) {
    struct Case {
        const char *pattern;
        uint32_t options;
        std::string_view body;
        std::optional<std::string_view> with;
        std::string_view want;
        uint64_t count;
    };
    const Case cases[] = {
        {"<script.*?</script>", REG_SUB_DEFAULT, "a<script>x</script>b<SCRIPT>y</script>c", std::nullopt, "abc", 2},
        {"ad(\\d)", REG_SUB_DEFAULT, "ad1 ad2 ad", "[$1]", "[1] [2] ad", 2},
        {"x*", 0, "abc", "-", "-a-b-c-", 4},          // empty matches step on and end
        {"x*", 0, "axxb", "-", "-a--b-", 4},        // as Perl: an empty match right after "xx"
        {"", 0, "", "E", "E", 1},
        {"^a", 0, "aaa", "b", "baa", 1},              // "^" only at the real start
        {"^a", PCRE2_MULTILINE, "a\na\nba", "b", "b\nb\nba", 2},
        {"(?<=a)b", 0, "abab", "c", "acac", 2},       // lookbehind sees the text before the offset
        {"\\bcat", 0, "cat concat cat", "dog", "dog concat dog", 2},
        {"b", 0, std::string_view("ab\0ab", 5), "c", std::string_view("ac\0ac", 5), 2},  // past a NUL
        {"\\x00", 0, std::string_view("a\0b", 3), ".", "a.b", 1},
        {"(.)(.)", 0, "abcd", "$2$1", "badc", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern + std::string(" on ") + std::string(c.body));
        // n starts at 99 so that the check proves replace_all wrote the count.
        uint64_t n = 99;
        EXPECT_EQ(replace_all(c.body, c.pattern, c.with, &n, {}, c.options), c.want);
        EXPECT_EQ(n, c.count);
    }
}

// A pass with no match returns 0 and keeps the content, the data pointer and the capacity, so the
// buffer was neither rebuilt nor reallocated. The body holds a NUL, so its length comes from
// sizeof and not from strlen.
TEST(RegexReplace, NoMatchLeavesBufferUntouched) {
    auto re = reg_sub_compile("zzz", REG_SUB_DEFAULT);
    Filebuf buf;
    constexpr char body[] = "some\0body";
    buf.Add(body, sizeof body - 1);
    const char *data = buf.data_get();
    const uint64_t capacity = buf.capacity_get();
    TemplateVars vars;
    EXPECT_EQ(reg_replace(buf, *re, "x", vars), 0u);
    EXPECT_EQ(buf.view_get(), std::string_view(body, sizeof body - 1));
    EXPECT_EQ(buf.data_get(), data);
    EXPECT_EQ(buf.capacity_get(), capacity);

    // An empty buffer with a deleting replacement also returns 0 and stays at size 0.
    Filebuf empty;
    EXPECT_EQ(reg_replace(empty, *re, std::nullopt, vars), 0u);
    EXPECT_EQ(empty.size_get(), 0u);
}

// A backtracking blow-up is cut off by the match limits; whatever matched before the hit is
// not kept, so the buffer is byte for byte what it was.
TEST(RegexReplace, LimitHitLeavesBufferUntouched) {
    // 100 KiB of "a" followed by "b": "$" can never match before the "b", and the nested "+"
    // backtracks until a limit stops the search.
    const std::string runaway = std::string(100 * 1024, 'a') + "b";
    struct Case {
        const char *pattern;
        std::string body;
    };
    const Case cases[] = {
        {"(a+)+$", runaway},
        {"foo|(a+)+$", "foo foo " + runaway},  // two matches, then the limit
        {"(a|aa)+$", "foo " + runaway},
    };
    TemplateVars vars;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        auto re = reg_sub_compile(c.pattern, REG_SUB_DEFAULT);
        ASSERT_NE(re, nullptr);
        Filebuf buf;
        buf.Add(c.body);
        // The second row has replaced two "foo" before the limit, yet the result is
        // REG_REPLACE_LIMIT and the bytes match the original body, so a pass that hits the limit
        // keeps none of its replacements.
        EXPECT_EQ(reg_replace(buf, *re, "X", vars), REG_REPLACE_LIMIT);
        EXPECT_TRUE(buf.view_get() == c.body);
        // On the substitution layer a limit hit on its own looks like no match: an empty optional.
        EXPECT_FALSE(reg_sub_exec(*re, runaway).has_value());
    }
    // The same patterns still work where they do not blow up.
    uint64_t n = 0;
    // On "aab" the pattern "(a+)+$" fails quickly, so only the "foo" is replaced and the count is
    // 1.
    EXPECT_EQ(replace_all("foo aab", "foo|(a+)+$", "X", &n), "X aab");
    EXPECT_EQ(n, 1u);
}

// A pattern with 16 capturing groups still compiles, but a warning is logged and it never matches,
// so replace_all leaves "abab" unchanged.
TEST(RegexReplace, MoreThanFifteenGroupsNeverMatch) {
    std::string sixteen;
    for (int i = 0; i < 16; i++) sixteen += "(a)?";
    sixteen += "b";
    LogCapture log;
    auto re = reg_sub_compile(sixteen.c_str(), 0);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(log.count("has 16 groups, more than 15: it can never apply"), 1);
    EXPECT_FALSE(reg_sub_exec(*re, "b"));
    EXPECT_EQ(replace_all("abab", sixteen.c_str(), "x", nullptr, {}, 0), "abab");

    std::string fifteen;
    for (int i = 0; i < 15; i++) fifteen += "(a)?";
    fifteen += "b";
    // With 15 groups the pattern works: "ab" gives group 1 "a", and "$?" is '0'+15, the unset
    // group 15, which adds nothing, so the result is "[a]".
    EXPECT_EQ(replace_all("ab", fifteen.c_str(), "[$1$?]", nullptr, {}, 0), "[a]");
}

// (*LIMIT_MATCH=50) lowers the limit inside the pattern, and 30 "a" plus "b" goes past it.
// reg_sub_exec reports that as no match, while reg_exec returns the distinct REG_POSIX_LIMIT.
TEST(RegexReplace, MatchLimitCountsAsNoMatch) {
    auto re = reg_sub_compile("(*LIMIT_MATCH=50)(a+)+$", 0);
    ASSERT_NE(re, nullptr);
    EXPECT_FALSE(reg_sub_exec(*re, std::string(30, 'a') + "b"));
    RegexPtr posix(reg_compile("(*LIMIT_MATCH=50)(a+)+$", REG_POSIX_ICASE));
    ASSERT_NE(posix, nullptr);
    EXPECT_EQ(reg_exec(posix.get(), std::string(30, 'a') + "b"), REG_POSIX_LIMIT);
    // A plain miss is told apart from a match given up.
    EXPECT_NE(reg_exec(posix.get(), "b"), 0);
    EXPECT_NE(reg_exec(posix.get(), "b"), REG_POSIX_LIMIT);
}

// With no limit in the pattern, 1 MiB of "a" plus "b" reaches the default limit. Without the "b"
// the first greedy attempt already succeeds, so the same text matches.
TEST(RegexPosix, DefaultLimitsEndCatastrophicBacktracking) {
    RegexPtr posix(reg_compile("(a+)+$", REG_POSIX_ICASE));
    ASSERT_NE(posix, nullptr);
    EXPECT_EQ(reg_exec(posix.get(), std::string(1 << 20, 'a') + "b"), REG_POSIX_LIMIT);
    EXPECT_EQ(reg_exec(posix.get(), std::string(1 << 20, 'a')), 0);
}

// A body buffered past 2 GiB is searched whole, not passed over as if nothing matched. The pages
// before the last are never written, so they cost no memory.
TEST(RegexPosix, SubjectPastTwoGibibytesIsSearchedToItsEnd) {
    // The size is 2^31 plus one page. The anonymous mapping reads as zeros, and "needle" is
    // written so that it ends one byte before the last byte, inside the final page.
    const size_t size = (size_t(1) << 31) + 4096;
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *text = static_cast<char *>(map);
    memcpy(text + size - 7, "needle", 6);
    RegexPtr re(reg_compile("needle", REG_POSIX_ICASE));
    ASSERT_NE(re, nullptr);
    // A 0 here shows that reg_exec takes the full size_t length and searches bytes past offset
    // 2^31.
    EXPECT_EQ(reg_exec(re.get(), std::string_view(text, size)), 0);
    munmap(map, size);
}

// string_replace searches for literal bytes, and nullopt deletes each hit. The search resumes
// after the inserted text, so "aaa" with "a" to "aa" makes 3 replacements and ends. An empty find
// string changes nothing and returns 0.
TEST(StringReplace, Table) {
    struct Case {
        std::string_view body, find;
        std::optional<std::string_view> with;
        std::string_view want;
        uint64_t count;
    };
    const Case cases[] = {
        {"aXbXc", "X", "YY", "aYYbYYc", 2},
        {"aXbXc", "X", std::nullopt, "abc", 2},
        {"aaa", "a", "aa", "aaaaaa", 3},  // the search goes on after the inserted text
        {"abc", "z", "y", "abc", 0},
        {"abc", "", "y", "abc", 0},
    };
    for (const auto &c : cases) {
        Filebuf buf;
        buf.Add(c.body);
        EXPECT_EQ(string_replace(buf, c.find, c.with), c.count);
        EXPECT_EQ(buf.view_get(), c.want);
    }
}

// Eight threads share one compiled pattern of each kind. For "a=N b=T", "$2@T@" yields N followed
// by T for the first pair and T followed by T for the second, which gives the expected "NT TT" and
// a count of 2.
TEST(Regex, SharedPatternsMatchOnEightThreads) {
    RegexPtr posix(reg_compile(R"(^http://([^/]+\.)?ads\d*\.example\.com/)", REG_POSIX_ICASE));
    auto sub = reg_sub_compile(R"((\w+)=(\d+))", REG_SUB_DEFAULT);
    ASSERT_NE(posix, nullptr);
    ASSERT_NE(sub, nullptr);
    std::vector<int> failures(8, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; t++)
        workers.emplace_back([&, t] {
            TemplateVars vars{{"T", std::to_string(t)}};
            for (int i = 0; i < 300; i++) {
                const std::string n = std::to_string(i);
                if (reg_exec(posix.get(), "http://www.ads" + n + ".example.com/x") != 0) failures[size_t(t)]++;
                // Here "ads" sits in the path, not in the host, so a match counts as a failure.
                if (reg_exec(posix.get(), "http://example.com/ads" + n) == 0) failures[size_t(t)]++;
                Filebuf buf;
                buf.Add("a=" + n + " b=" + std::to_string(t));
                if (reg_replace(buf, *sub, "$2@T@", vars) != 2) failures[size_t(t)]++;
                if (buf.view_get() != n + std::to_string(t) + " " + std::to_string(t) + std::to_string(t))
                    failures[size_t(t)]++;
            }
        });
    for (auto &w : workers) w.join();
    for (int t = 0; t < 8; t++) EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
}

namespace {

// (a+)+$ on twenty "a" and a "!" takes between one and ten million steps in either mode: past the
// proxy's limit, within the library's default one.
const std::string RUNAWAY_NAME = std::string(20, 'a') + "!";

// Asks the PCRE2 library whether it was built with JIT support; a negative return from
// pcre2_config counts as no JIT.
bool library_has_jit() {
    uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit == 1;
}

}  // namespace

// A JIT-compiled match-only pattern runs its code directly: it must give the interpreter's answer,
// for a text without bytes (no pointer at all too), with NULs, and past the first kilobyte.
TEST(RegexPosix, CompiledAndInterpretedAgree) {
    // The texts cover a default string_view (null data, size 0), an empty text, a lone NUL, a NUL
    // before the word, case changes, long_text, and a 5003-byte prefix of long_text that cuts
    // "Needle" short at "Nee".
    const std::string long_text = std::string(5000, 'x') + "Needle" + std::string(100, '\0');
    const std::string_view texts[] = {std::string_view(), "", std::string_view("\0", 1), "needle",
                                      std::string_view("a\0needle", 8), "NEEDLES", "need le", long_text,
                                      std::string_view(long_text).substr(0, 5003)};
    const char *patterns[] = {"needle", "^$", "\\bneedle\\b", "e{2}", "^x+$", "le\\0$", "(?<=x)n"};
    for (const char *pattern : patterns) {
        RegexPtr jit(reg_compile(pattern, REG_POSIX_ICASE));
        // The "(*NO_JIT)" prefix gives an interpreted twin. reg_jit_get reports JIT for the plain
        // pattern exactly when the library supports it, and never for the twin.
        RegexPtr interpreted(reg_compile(("(*NO_JIT)" + std::string(pattern)).c_str(), REG_POSIX_ICASE));
        ASSERT_NE(jit, nullptr);
        ASSERT_NE(interpreted, nullptr);
        EXPECT_EQ(reg_jit_get(jit.get()), library_has_jit());
        EXPECT_FALSE(reg_jit_get(interpreted.get()));
        for (const auto text : texts) {
            SCOPED_TRACE(std::string(pattern) + " on " + std::to_string(text.size()) + " bytes");
            // The raw return codes are compared, so the two modes must agree on the code of a miss
            // as well, not just on match or no match.
            EXPECT_EQ(reg_exec(jit.get(), text), reg_exec(interpreted.get(), text));
        }
    }
}

// Every match, whichever layer and whether JIT-compiled or interpreted, runs under the proxy's
// limits and reports a limit hit as such.
TEST(RegexLimits, ReportedByBothLayersInBothModes) {
    struct Case {
        const char *pattern;
        bool jit;
    };
    // Each case runs the same pattern with JIT and interpreted; the expected jit value is false
    // wherever the library has no JIT.
    const Case cases[] = {{"(a+)+$", true}, {"(*NO_JIT)(a+)+$", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        RegexPtr posix(reg_compile(c.pattern, REG_POSIX_ICASE));
        ASSERT_NE(posix, nullptr);
        EXPECT_EQ(reg_jit_get(posix.get()), c.jit && library_has_jit());
        EXPECT_EQ(reg_exec(posix.get(), RUNAWAY_NAME), REG_POSIX_LIMIT);
        EXPECT_EQ(reg_exec(posix.get(), std::string(20, 'a')), 0);
        EXPECT_NE(reg_exec(posix.get(), "!"), 0);
        EXPECT_NE(reg_exec(posix.get(), "!"), REG_POSIX_LIMIT);

        auto sub = reg_sub_compile(c.pattern, REG_SUB_DEFAULT);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->jit, c.jit && library_has_jit());
        bool limited = false;
        // The fourth argument receives whether a limit was hit. It is set back to false after a
        // match and after a plain miss, as the later checks show by reusing a flag that was
        // already true.
        EXPECT_FALSE(reg_sub_exec(*sub, RUNAWAY_NAME, 0, &limited));
        EXPECT_TRUE(limited);
        EXPECT_TRUE(reg_sub_exec(*sub, "xaa", 0, &limited));
        EXPECT_FALSE(limited);
        EXPECT_FALSE(reg_sub_exec(*sub, "!", 0, &limited));
        EXPECT_FALSE(limited);
        TemplateVars vars;
        Filebuf buf;
        buf.Add(RUNAWAY_NAME);
        // A limit hit during a replacement gives REG_REPLACE_LIMIT and leaves RUNAWAY_NAME as it
        // was.
        EXPECT_EQ(reg_replace(buf, *sub, "X", vars), REG_REPLACE_LIMIT);
        EXPECT_EQ(buf.view_get(), RUNAWAY_NAME);
    }
}

// The JIT stack is bounded: a match that would need more gives up as a limit hit, not a crash.
TEST(RegexLimits, DeepJitMatchIsALimitHit) {
    // Each "b" nests one more recursion through (?1), so 4 Mi "b" need more JIT stack than the
    // bound allows. "abba" is short enough to match.
    RegexPtr posix(reg_compile("^(a|b(?1))+$", REG_POSIX_ICASE));
    ASSERT_NE(posix, nullptr);
    EXPECT_EQ(reg_exec(posix.get(), std::string(4 << 20, 'b') + "a"), REG_POSIX_LIMIT);
    EXPECT_EQ(reg_exec(posix.get(), "abba"), 0);
}

// reg_condition gives the rule's answer. With no pattern it is true. A match gives true and a
// plain miss gives false. Only when a limit is hit does it return limit_holds, and in that case
// limited is set.
TEST(RegexLimits, ConditionTable) {
    RegexPtr re(reg_compile("(a+)+$", REG_POSIX_ICASE));
    ASSERT_NE(re, nullptr);
    struct Case {
        const regex_posix_t *re;
        std::string text;
        bool limit_holds;
        bool want, want_limited;
    };
    const Case cases[] = {
        {nullptr, RUNAWAY_NAME, false, true, false},  // no pattern: no condition
        {re.get(), "xaa", false, true, false},
        {re.get(), "!", true, false, false},
        {re.get(), RUNAWAY_NAME, true, true, true},    // a rule that refuses still refuses
        {re.get(), RUNAWAY_NAME, false, false, true},  // a rule that lets through does not
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + (c.limit_holds ? " holds" : " fails"));
        bool limited = false;
        EXPECT_EQ(reg_condition(c.re, c.text, c.limit_holds, limited), c.want);
        EXPECT_EQ(limited, c.want_limited);
    }
}

TEST(RegexLimits, LoggedOncePerRuleAndInterval) {
    LogCapture log;
    // Three identical calls log one line. Changing the section, the rule kind with its outcome, or
    // the pattern each logs a line of its own, so four lines in total.
    for (int i = 0; i < 3; i++) reg_limit_log("unit-section", "deny rule", "(x+)+y", "the rule applies");
    EXPECT_EQ(log.count("unit-section: deny rule pattern (x+)+y reached its matching limit: the rule applies"), 1);
    reg_limit_log("unit-section", "allow rule", "(x+)+y", "the rule does not apply");
    reg_limit_log("other-section", "deny rule", "(x+)+y", "the rule applies");
    reg_limit_log("unit-section", "deny rule", "(x+)+z", "the rule applies");
    EXPECT_EQ(log.count("reached its matching limit"), 4);
}

// Each thread matches with its own match data, context and JIT stack, limit hits included.
TEST(RegexLimits, HitsOnEightThreadsAtOnce) {
    // Each iteration checks a limit hit, a short match of i+1 "a", and the limited flag of the
    // substitution layer, all at once across eight threads.
    RegexPtr posix(reg_compile("(a+)+$", REG_POSIX_ICASE));
    auto sub = reg_sub_compile("(a+)+$", REG_SUB_DEFAULT);
    ASSERT_NE(posix, nullptr);
    ASSERT_NE(sub, nullptr);
    std::vector<int> failures(8, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 20; i++) {
                if (reg_exec(posix.get(), RUNAWAY_NAME) != REG_POSIX_LIMIT) failures[size_t(t)]++;
                if (reg_exec(posix.get(), std::string(size_t(i + 1), 'a')) != 0) failures[size_t(t)]++;
                bool limited = false;
                if (reg_sub_exec(*sub, RUNAWAY_NAME, 0, &limited) || !limited) failures[size_t(t)]++;
            }
        });
    for (auto &w : workers) w.join();
    for (int t = 0; t < 8; t++) EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
}

// A copy is a matcher of its own: it works on once the original is gone, still JIT-compiled when
// the original was, and still gives up on the same limits.
TEST(RegexCopy, OutlivesTheOriginal) {
    struct Case {
        const char *pattern;
        std::string text;
        int want;  // 0 match, REG_POSIX_LIMIT, or 1 for a plain miss
    };
    const Case cases[] = {
        {"^ads\\d*\\.example\\.", "ADS7.example.com", 0},
        {"^ads\\d*\\.example\\.", "www.example.com", 1},
        {"(*LIMIT_MATCH=50)(a+)+$", std::string(30, 'a') + "b", REG_POSIX_LIMIT},  // the pattern's own limit
        {"(a+)+$", std::string(1 << 20, 'a') + "b", REG_POSIX_LIMIT},              // the default limits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        RegexPtr original = reg_compile(c.pattern, REG_POSIX_ICASE);
        ASSERT_NE(original, nullptr);
        const bool jit = reg_jit_get(original.get());
        // RegexPtr is copyable. After the original handle is reset, only the copy keeps the
        // compiled pattern alive.
        const RegexPtr copy = original;
        original.reset();
        EXPECT_EQ(reg_jit_get(copy.get()), jit);
        const int rc = reg_exec(copy.get(), c.text);
        // Any nonzero code other than REG_POSIX_LIMIT folds to 1, so the rows do not depend on the
        // exact code of a plain miss.
        EXPECT_EQ(rc == 0 || rc == REG_POSIX_LIMIT ? rc : 1, c.want) << rc;
    }
    RegexSubPtr sub = reg_sub_compile("(\\w+)=(\\d+)", REG_SUB_DEFAULT);
    ASSERT_NE(sub, nullptr);
    const bool jit = sub->jit;
    const RegexSubPtr sub_copy = sub;
    sub.reset();
    EXPECT_EQ(sub_copy->jit, jit);
    // groups counts the capturing groups in the pattern, here 2.
    EXPECT_EQ(sub_copy->groups, 2u);
    TemplateVars vars;
    Filebuf buf;
    buf.Add("a=1 b=x c=22");
    // "b=x" fails "\d+", so only two pairs are swapped: "1:a" and "22:c".
    EXPECT_EQ(reg_replace(buf, *sub_copy, "$2:$1", vars), 2u);
    EXPECT_EQ(buf.view_get(), "1:a b=x 22:c");
    const auto limited = reg_sub_compile("(a+)+$", REG_SUB_DEFAULT);
    ASSERT_NE(limited, nullptr);
    const RegexSubPtr limited_copy = limited;
    bool hit = false;
    EXPECT_FALSE(reg_sub_exec(*limited_copy, std::string(1 << 20, 'a') + "b", 0, &hit));
    EXPECT_TRUE(hit);
}

// Rules holding a pattern copy whole: the copies share the compiled code, which threads match at
// once while the rule that compiled it is gone.
TEST(RegexCopy, SharedCopiesMatchOnManyThreads) {
    RegexPtr original = reg_compile("(a+)+$", REG_POSIX_ICASE);
    ASSERT_NE(original, nullptr);
    // Eight copies are made from one handle before the original is dropped, and each thread
    // matches through its own copy of the shared compiled code.
    std::vector<RegexPtr> copies(8, original);
    original.reset();
    std::vector<int> failures(copies.size(), 0);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < copies.size(); t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 10; i++) {
                if (reg_exec(copies[t].get(), RUNAWAY_NAME) != REG_POSIX_LIMIT) failures[t]++;
                if (reg_exec(copies[t].get(), std::string(size_t(i + 1), 'a')) != 0) failures[t]++;
            }
        });
    for (auto &w : workers) w.join();
    for (size_t t = 0; t < copies.size(); t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}
