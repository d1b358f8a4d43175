/*
 * Unit tests for the string, URL, percent-decoding, time, resolver and descriptor-waiting helpers
 * declared in misc.h and main.h. Most tests are tables of inputs and expected results, checked in
 * a loop under SCOPED_TRACE so a failure names the row that broke. Some tests insert one byte at
 * every position of a valid input to show it can never reach a result. The resolver and fd_wait
 * tests start threads: one changes per-thread resolver state, the other sends signals to the
 * waiting thread.
 */
#include "misc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include "main.h"

namespace {

using Strings = std::vector<std::string>;

// Copies a StringList into a plain vector so EXPECT_EQ can compare it with a braced list and print
// both sides on failure.
Strings as_vector(const StringList &l) { return Strings(l.begin(), l.end()); }

}  // namespace

// The rows pin down separator handling. An empty field between or before separators is kept. One
// trailing separator adds no field, so "," gives one empty string and "" gives none. Blanks around
// fields are kept.
TEST(StringList, ParseTable) {
    struct Case {
        std::string_view text;
        char sep;
        Strings want;
    };
    // Each row is parsed from scratch by a new StringList; only the block after the loop checks
    // that parse adds to an existing list.
    const Case CASES[] = {
        {"a,b,c", ',', {"a", "b", "c"}},
        {"a,,b", ',', {"a", "", "b"}},
        {"a,b,", ',', {"a", "b"}},
        {",a", ',', {"", "a"}},
        {",", ',', {""}},
        {"", ',', {}},
        {" a , b ", ',', {" a ", " b "}},
        {"a b", ' ', {"a", "b"}},
        {"abc", ',', {"abc"}},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(as_vector(StringList(c.text, c.sep)), c.want);
    }
    // parse on a list that already holds "a" appends "b" and "c" after it, giving three entries
    // rather than replacing the first.
    StringList appended("a", ',');
    appended.parse("b,c", ',');
    EXPECT_EQ(as_vector(appended), (Strings{"a", "b", "c"}));
}

// has returns 1 or 0 and needs the whole entry to match, case included. "admin" misses "Admin" and
// the prefix "staf" misses "staff".
TEST(StringList, HasComparesExactly) {
    const StringList l("Admin,staff,", ',');
    EXPECT_EQ(l.has("Admin"), 1);
    EXPECT_EQ(l.has("staff"), 1);
    EXPECT_EQ(l.has("admin"), 0);
    EXPECT_EQ(l.has("staf"), 0);
    // The trailing comma does not create an empty entry, so the empty string is not found.
    EXPECT_EQ(l.has(""), 0);
    // display appends the separator after the single entry, while get_strlist returns the text
    // without one.
    EXPECT_EQ(StringList::display("staff"), "staff,");
    EXPECT_EQ(StringList::get_strlist("staff"), "staff");
}

// A Couple needs exactly two comma-separated fields, and blanks inside a field are kept. As with
// StringList, one trailing comma is dropped, so "a,b," still gives two fields. "a," then has only
// one field and throws, while ",b" is accepted with an empty first field.
TEST(Couple, Table) {
    struct Case {
        std::string_view text;
        std::optional<std::pair<std::string, std::string>> want;
    };
    // Rows with std::nullopt must throw ConfigError; every other row gives the two expected
    // fields.
    const Case CASES[] = {
        {"1,10", std::pair<std::string, std::string>{"1", "10"}},
        {"a, b", std::pair<std::string, std::string>{"a", " b"}},
        {",b", std::pair<std::string, std::string>{"", "b"}},
        {"a,b,", std::pair<std::string, std::string>{"a", "b"}},
        {"a", std::nullopt},
        {"a,b,c", std::nullopt},
        {"", std::nullopt},
        {"a,", std::nullopt},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.text);
        if (!c.want) {
            // Braces build a temporary Couple, so the throw comes from its constructor and the
            // value is never used.
            EXPECT_THROW(Couple{c.text}, ConfigError);
            continue;
        }
        const Couple couple(c.text);
        EXPECT_EQ(couple.first(), c.want->first);
        EXPECT_EQ(couple.second(), c.want->second);
    }
}

// case_indexof ignores case and returns the first matching entry. "Deny" therefore finds index 1
// even though "DENY" at index 2 also matches.
TEST(StringSelectVector, CaseIndexofAndReset) {
    StringSelectVector v;
    v.push_back({"Allow", "allow it", "", true});
    v.push_back({"deny", "deny it", "", false});
    v.push_back({"DENY", "again", "", true});
    EXPECT_EQ(v.case_indexof("allow"), 0);
    // "DENY" at index 2 is never reached because the lower index matches first.
    EXPECT_EQ(v.case_indexof("Deny"), 1);
    // A longer text ("denyx") or an empty one matches no entry and throws ConfigError rather than
    // returning a marker index.
    EXPECT_THROW((void)v.case_indexof("denyx"), ConfigError);
    EXPECT_THROW((void)v.case_indexof(""), ConfigError);
    // reset clears the selected flag of every entry, including the two pushed with true.
    v.reset();
    for (const auto &c : v) EXPECT_FALSE(c.selected);
}

// Each call writes into the same 8-byte buffer, so each expectation depends on what the line
// before left in buf.
TEST(BoundedCopies, Table) {
    char buf[8];
    // With size 8 at most 7 bytes are copied and the eighth holds the terminator, so "abcdefghij"
    // becomes "abcdefg".
    EXPECT_STREQ(s_strncpy(buf, "abcdefghij", sizeof buf), "abcdefg");
    // A size of 1 leaves room only for the terminator, giving an empty string.
    EXPECT_STREQ(s_strncpy(buf, "abc", 1), "");
    EXPECT_STREQ(s_strncpy(buf, "abc", sizeof buf), "abc");
    // buf holds "abc" (3 bytes); size 8 allows 4 more before the terminator, so only "defg" is
    // appended.
    EXPECT_STREQ(s_strncat(buf, "defghij", sizeof buf), "abcdefg");
    // buf is already full at 7 bytes, so nothing is appended.
    EXPECT_STREQ(s_strncat(buf, "xyz", sizeof buf), "abcdefg");
    s_strncpy(buf, "ab", sizeof buf);
    // buf is reset to "ab"; with size 4 only one byte fits before the terminator, giving "abc".
    EXPECT_STREQ(s_strncat(buf, "cd", 4), "abc");
    // buf still holds "abc", longer than a size of 1 allows; the result is empty, so the existing
    // contents are cut to the size too.
    EXPECT_STREQ(s_strncat(buf, "cd", 1), "");
    // s_strnlen counts at most n bytes: 3 for the six-byte text, 2 for the shorter one.
    EXPECT_EQ(s_strnlen("abcdef", 3), 3u);
    EXPECT_EQ(s_strnlen("ab", 3), 2u);
}

// s_strcasestr returns a pointer into the haystack, not a copy, so the expectations compare
// addresses.
TEST(StringTests, CaseSearchAndPredicates) {
    const char *text = "Content-Encoding: X-GZIP";
    // "gzip" matches "GZIP", which starts at offset 20 of the header text (after
    // "Content-Encoding: X-").
    EXPECT_EQ(s_strcasestr(text, "gzip"), text + 20);
    EXPECT_EQ(s_strcasestr(text, "content"), text);
    EXPECT_EQ(s_strcasestr(text, "deflate"), nullptr);
    // An empty needle matches at the start of a non-empty text but gives nullptr when the text is
    // also empty.
    EXPECT_EQ(s_strcasestr(text, ""), text);
    EXPECT_EQ(s_strcasestr("", ""), nullptr);
    // A needle longer than the text never matches, even when the text is a prefix of it.
    EXPECT_EQ(s_strcasestr("gzi", "gzip"), nullptr);

    // string_tolower changes the array in place and returns 0. Only ASCII capitals change, so the
    // byte above 127 is left as it is.
    char lower[] = "MiXeD \xc9";
    EXPECT_EQ(string_tolower(lower), 0);
    EXPECT_STREQ(lower, "mixed \xc9");

    struct Case {
        const char *text;
        size_t n;
        int want;
    };
    // isempty looks at no more than n bytes, so "  x" counts as empty with n 2 because the x is
    // never reached. Tab, CR and LF count as blanks, and the table also expects a lone byte above
    // 127 to count as empty.
    constexpr Case EMPTY[] = {{"", 10, 1}, {"   \t\r\n", 10, 1}, {"  x", 10, 0}, {"  x", 2, 1}, {"\xe9", 5, 1}};
    for (const auto &c : EMPTY) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isempty(c.text, c.n), c.want);
    }
    struct IpCase {
        std::string_view text;
        int want;
    };
    constexpr IpCase IPS[] = {{"10.0.0.1", 1}, {"...", 1},  {"999.1.2.3", 1},  {"1.2.3", 0},
                              {"1.2.3.4.5", 0}, {"", 0},     {"1.2.3.a", 0},    {"1.2.3.4 ", 0}};
    for (const auto &c : IPS) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isip(c.text), c.want);
    }
}

// string_break splits on the separator and drops empty pieces. When nothing is left, as with "///"
// or "", the result holds one empty string rather than none.
TEST(StringArrays, BreakMergeFindDelete) {
    struct Case {
        std::string_view text;
        Strings want;
    };
    const Case CASES[] = {
        {"///", {""}},     {"", {""}},           {"/pub/files/", {"pub", "files"}},
        {"a//b", {"a", "b"}}, {"single", {"single"}},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(string_break(c.text, '/'), c.want);
    }
    Strings a{"x", "y", "x", "z"};
    // array_merge joins the entries with the separator and keeps duplicates, in their order.
    EXPECT_EQ(array_merge(a, ','), "x,y,x,z");
    EXPECT_EQ(array_merge({}, ','), "");
    const std::string long_entry(10000, 'q');
    // 10000 bytes of 'q', one separator and "e" give 10002 bytes.
    EXPECT_EQ(array_merge({long_entry, "e"}, ' ').size(), 10002u);  // entries are not cut
    // array_find compares case-sensitively: "Y" finds nothing and gives 0.
    EXPECT_EQ(array_find(a, "y"), 1);
    EXPECT_EQ(array_find(a, "Y"), 0);
    // array_delete removes every copy of "x", not just the first, keeping the others in order.
    array_delete(a, "x");
    EXPECT_EQ(a, (Strings{"y", "z"}));
}

// cmdline_parse splits a line into words the way a shell would. Runs of blanks separate words, and
// leading or trailing blanks give no empty word. Double or single quotes group blanks into one
// word, and quoted text joins to the unquoted text around it. A backslash escapes the next byte
// outside single quotes but stays literal inside them. "" gives an empty word, while an empty line
// gives no words.
TEST(CmdlineParse, Table) {
    struct Case {
        std::string_view line;
        Strings want;
    };
    const Case CASES[] = {
        {"prog -a  b", {"prog", "-a", "b"}},
        {"  lead and trail  ", {"lead", "and", "trail"}},
        {R"(prog "two words" 'single "inner"')", {"prog", "two words", "single \"inner\""}},
        {R"("it's")", {"it's"}},
        {R"(a\ b c\"d)", {"a b", "c\"d"}},
        {R"('no\escape')", {"no\\escape"}},
        {R"(x "" y)", {"x", "", "y"}},
        {R"(ab"cd ef"gh)", {"abcd efgh"}},
        {"", {}},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(cmdline_parse(c.line), c.want);
    }
    const std::string long_arg(1000, 'a');
    // A 1000-byte argument comes back whole, so the words are not cut to a fixed buffer.
    EXPECT_EQ(cmdline_parse("prog " + long_arg), (Strings{"prog", long_arg}));
}

// url_encode turns a space into '+' and escapes other bytes as '%' with two lowercase hex digits.
// The rows show '_', ':' and '~' escaped. Letters, digits and ",-./" pass through, as do bytes
// above 127. Input ends at the first NUL even when the view is longer.
TEST(UrlEscapers, EncodeTable) {
    struct Case {
        std::string_view in, want;
    };
    // The last row's view is 5 bytes with a NUL in the middle; only "ab" comes out.
    constexpr Case CASES[] = {
        {"a b~\xc8", "a+b%7e\xc8"},
        {"_:", "%5f%3a"},
        {"a+b", "a%2bb"},
        {",-./09AZaz", ",-./09AZaz"},
        {"\r\n&=?", "%0d%0a%26%3d%3f"},
        {std::string_view("ab\0cd", 5), "ab"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(url_encode(c.in), c.want);
    }
}

// url_decode turns '+' into a space and decodes an escape only when two hex digits follow the '%'.
// Otherwise the '%' and what follows are copied as they stand. "%00" is kept as text rather than
// decoded to a NUL. A sign or blank after '%' is not taken as a digit. Input ends at a raw NUL.
TEST(UrlEscapers, DecodeTable) {
    struct Case {
        std::string_view in, want;
    };
    // "%%41" shows that a failed escape consumes only the '%': the second '%' then starts a valid
    // escape, giving "%A".
    constexpr Case CASES[] = {
        {"a+b%41%7e", "a bA~"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"%", "%"},
        {"%%41", "%A"},
        {"%00x", "%00x"},
        {"%0D%0a", "\r\n"},
        {"%2b", "+"},
        {"% 1", "% 1"},
        {"%-1", "%-1"},
        {std::string_view("a\0%41", 5), "a"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(url_decode(c.in), c.want);
    }
}

// Encoding every byte from 1 to 255 and decoding it again must give back the same bytes. NUL is
// left out because it ends the input of both functions.
TEST(UrlEscapers, EveryByteRoundTrips) {
    std::string all;
    for (int c = 1; c < 256; c++) all += char(c);
    const std::string encoded = url_encode(all);
    // The encoded text holds none of the bytes that would break a header line or HTML attribute,
    // such as blanks, CR, LF, quotes, angle brackets and '&'.
    EXPECT_EQ(encoded.find_first_of(" \r\n\"<>&"), std::string::npos);
    EXPECT_EQ(url_decode(encoded), all);
}

namespace {

// One input row per edge, decoded under one variant; nullopt where the variant refuses.
struct PercentCase {
    // The raw text decoded by one row.
    std::string_view in;
    // The decoded bytes, or std::nullopt when the variant must refuse the whole input.
    std::optional<std::string_view> want;
};

// Decodes each case under one rule set. It first asserts that result and expectation agree on
// refusal, then compares the bytes. The ASSERT stops the rest of the cases at the first mismatch
// in refusal.
void percent_table_check(const PercentRules &rules, const std::vector<PercentCase> &cases) {
    for (const auto &c : cases) {
        // Printed through PrintToString so NUL, CR and LF in the input show up readably in the
        // failure trace.
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        const auto got = percent_decode(c.in, rules);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        }
    }
}

}  // namespace

// The form rules turn '+' into a space and copy malformed escapes as text. They leave "%00"
// undecoded but decode CR and LF. "%+1" gives "% 1" because the failed escape copies '%' and the
// '+' is still turned into a space. A raw NUL ends the input.
TEST(PercentDecode, FormTable) {
    percent_table_check(PERCENT_FORM, {
        {"a+b%41%7e", "a bA~"},
        {"%4a%4A", "JJ"},
        {"%", "%"},
        {"%4", "%4"},
        {"a%4", "a%4"},
        {"%zz", "%zz"},
        {"%4z", "%4z"},
        {"%%41", "%A"},
        {"%00", "%00"},
        {"%000", "%000"},
        {"%0d%0a", "\r\n"},
        {"%0D%0A", "\r\n"},
        {"%2b", "+"},
        {"+", " "},
        {"% 1", "% 1"},
        {"%-1", "%-1"},
        {"%+1", "% 1"},
        {std::string_view("a\0%41", 5), "a"},
        {std::string_view("\0", 1), ""},
        {"", ""},
    });
}

// The path rules keep '+' as itself and decode "%00" to a real NUL byte. Raw NUL, CR and LF pass
// through: "a\0%41" keeps its NUL and still decodes the escape after it.
TEST(PercentDecode, PathTable) {
    percent_table_check(PERCENT_PATH, {
        {"/a+b%41%7e", "/a+bA~"},
        {"%4a%4A", "JJ"},
        {"%", "%"},
        {"%4", "%4"},
        {"a%4", "a%4"},
        {"%zz", "%zz"},
        {"%4z", "%4z"},
        {"%%41", "%A"},
        {"%00", std::string_view("\0", 1)},
        {"%0d%0a", "\r\n"},
        {"%0D%0A", "\r\n"},
        {"%2b", "+"},
        {"+", "+"},
        {"% 1", "% 1"},
        {"%+1", "%+1"},
        {std::string_view("a\0%41", 5), std::string_view("a\0A", 3)},
        {"a\r\nb", "a\r\nb"},
        {"", ""},
    });
}

// The path-command rules refuse the whole input when a NUL, CR or LF appears, raw or decoded,
// while other control bytes such as tab, escape and DEL are allowed. Decoding is a single pass:
// "%250d" becomes the text "%0d" and is not decoded again into CR, so it is not refused.
TEST(PercentDecode, PathCommandTable) {
    percent_table_check(PERCENT_PATH_COMMAND, {
        {"/a+b%41%7e", "/a+bA~"},
        {"%4a%4A", "JJ"},
        {"%", "%"},
        {"%4", "%4"},
        {"a%4", "a%4"},
        {"%zz", "%zz"},
        {"%4z", "%4z"},
        {"%%41", "%A"},
        {"%00", std::nullopt},
        {"%0d%0a", std::nullopt},
        {"%0D", std::nullopt},
        {"%0a", std::nullopt},
        {"%09%1b%7f", "\t\x1b\x7f"},
        {"%2b", "+"},
        {"+", "+"},
        {"% 1", "% 1"},
        {std::string_view("a\0b", 3), std::nullopt},
        {"a\rb", std::nullopt},
        {"a\nb", std::nullopt},
        {"%250d", "%0d"},
        {"", ""},
    });
}

// The host rules refuse any malformed escape instead of copying it, including a lone '%', one
// digit, non-hex digits, "%%41" and "% 1". NUL, CR and LF are decoded and allowed, and '+' stays
// '+'.
TEST(PercentDecode, UrlHostTable) {
    percent_table_check(PERCENT_URL_HOST, {
        {"ex%41mple.com", "exAmple.com"},
        {"%4a%4A", "JJ"},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"a%4", std::nullopt},
        {"%zz", std::nullopt},
        {"%4z", std::nullopt},
        {"%%41", std::nullopt},
        {"% 1", std::nullopt},
        {"%00", std::string_view("\0", 1)},
        {"%0d%0a", "\r\n"},
        {"%2b", "+"},
        {"a+b", "a+b"},
        {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
        {"", ""},
    });
}

// The credential rules combine the strict escape checks of the host rules with refusal of NUL, CR
// and LF, raw or decoded. They also turn '+' into a space, while an escaped plus ("%2B") still
// gives '+'.
TEST(PercentDecode, UrlCredentialTable) {
    percent_table_check(PERCENT_URL_CREDENTIAL, {
        {"us%20er", "us er"},
        {"a+b", "a b"},
        {"c%2Bd", "c+d"},
        {"%2f%2F", "//"},
        {"%4a%4A", "JJ"},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"a%4", std::nullopt},
        {"%zz", std::nullopt},
        {"%4z", std::nullopt},
        {"%%41", std::nullopt},
        {"%00", std::nullopt},
        {"%0d", std::nullopt},
        {"%0A", std::nullopt},
        {"%09%1b%7f", "\t\x1b\x7f"},
        {std::string_view("a\0b", 3), std::nullopt},
        {"a\rb", std::nullopt},
        {"", ""},
    });
}

// Every byte, escaped in either case of hexadecimal, comes back as itself unless the variant
// keeps it out of its result.
TEST(PercentDecode, EveryEscapedByte) {
    // Holds a reference to one of the global rule sets, so each row tests the real object and not
    // a copy.
    struct Variant {
        const char *name;
        const PercentRules &rules;
    };
    const Variant variants[] = {{"form", PERCENT_FORM}, {"path", PERCENT_PATH}, {"path command", PERCENT_PATH_COMMAND},
                                {"url host", PERCENT_URL_HOST}, {"url credential", PERCENT_URL_CREDENTIAL}};
    for (const auto &v : variants) {
        SCOPED_TRACE(v.name);
        for (int b = 0; b < 256; b++) {
            // Both lowercase and uppercase hex digits are tried for every byte value.
            for (const char *fmt : {"%%%02x", "%%%02X"}) {
                char escaped[4];
                // "%%%02x" prints a literal '%' followed by two hex digits, so the escape is
                // always 3 characters plus the terminator, exactly the 4-byte buffer.
                snprintf(escaped, sizeof escaped, fmt, b);
                SCOPED_TRACE(escaped);
                const auto got = percent_decode(escaped, v.rules);
                // NUL, CR and LF are the bytes that variants with refuse_line_bytes must keep out
                // of their result.
                const bool is_line_byte = b == 0 || b == '\r' || b == '\n';
                // never_nul is checked before refuse_line_bytes, so a variant with never_nul set
                // returns an escaped NUL as the unchanged three-character text.
                if (v.rules.never_nul && b == 0) {
                    EXPECT_EQ(got, std::optional<std::string>(escaped));
                } else if (v.rules.refuse_line_bytes && is_line_byte) {
                    EXPECT_FALSE(got.has_value());
                } else {
                    EXPECT_EQ(got, std::optional<std::string>(std::string(1, char(b))));
                }
            }
        }
    }
}

// A line byte, raw or escaped, anywhere in a text never reaches the result of a variant that
// refuses them.
TEST(PercentDecode, LineBytesAtEveryPositionRefused) {
    // The base text mixes a '+', a valid escape and an escaped slash, so refusal is tested next to
    // every other kind of byte the decoder handles.
    const std::string base = "/a+b%41c%2Fd";
    for (const PercentRules *rules : {&PERCENT_PATH_COMMAND, &PERCENT_URL_CREDENTIAL}) {
        for (std::string_view bad : {std::string_view("\r"), std::string_view("\n"), std::string_view("\0", 1),
                                     std::string_view("%0d"), std::string_view("%0A"), std::string_view("%00")}) {
            // pos runs up to base.size() inclusive, so the bad text is also put after the last
            // byte. That gives 13 positions for each of the 6 bad texts under both variants.
            for (size_t pos = 0; pos <= base.size(); pos++) {
                std::string text = base;
                text.insert(pos, bad);
                SCOPED_TRACE(testing::PrintToString(text));
                EXPECT_FALSE(percent_decode(text, *rules).has_value());
            }
        }
    }
}

// string_to_html always escapes '<', '>', '&' and '"'. The flags add further changes, and
// line_length sets where HTML_NEWLINES breaks long runs.
TEST(StringToHtml, Table) {
    struct Case {
        std::string_view in;
        int flags;
        int line_length;
        std::string_view want;
    };
    // Under HTML_NEWLINES with length 10, a 25-letter run gets "<br>" after every 10 letters. A
    // line length of 0 or below turns the breaking off, and so does adding HTML_SPACES. Newline
    // bytes still become "<br>" at length 0, and HTML_REGEX backslash-escapes regex
    // metacharacters, quotes and ';'.
    constexpr Case CASES[] = {
        {"<a href=\"x\">&</a>", 0, 80, "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {"abcdefghijklmnopqrstuvwxy", HTML_NEWLINES, 10, "abcdefghij<br>klmnopqrst<br>uvwxy"},
        {"abcdefgh ijklmnopq", HTML_NEWLINES, 10, "abcdefgh ijklmnopq<br>"},
        {"abcdefghijklmnopqrstuvwxy", HTML_NEWLINES, 0, "abcdefghijklmnopqrstuvwxy"},
        {"abcdefghijklmnopqrstuvwxy", HTML_NEWLINES, -3, "abcdefghijklmnopqrstuvwxy"},
        {"abcdefghijklmnopqrstuvwxy", HTML_NEWLINES | HTML_SPACES, 10, "abcdefghijklmnopqrstuvwxy"},
        {"a\nb", HTML_NEWLINES, 0, "a<br>b"},
        {"a\nb c", HTML_SPACES, 0, "a\nb&nbsp;c"},
        {"a.b*(c)$", HTML_REGEX, 0, "a\\.b\\*\\(c\\)\\$"},
        {"'<;>'", HTML_REGEX, 0, "\\'&lt;\\;&gt;\\'"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(string_to_html(c.in, c.flags, c.line_length), c.want);
    }
}

// path_to_url makes one link per directory prefix, always starting with a link to "/". Every link
// text and href ends in a slash, and empty segments are dropped, so "" and "///" both give only
// the root link.
TEST(PathToUrl, EscapesLinksAndText) {
    EXPECT_EQ(path_to_url(""), "<a href=\"/\">/</a>");
    EXPECT_EQ(path_to_url("///"), "<a href=\"/\">/</a>");
    EXPECT_EQ(path_to_url("/pub/a b/"),
              "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a><a href=\"/pub/a%20b/\">a b/</a>");
    // The href is percent-encoded (lowercase hex, '+' as %2b) while the link text is HTML-escaped.
    // The same segment therefore appears in two escaped forms, and neither lets the quote or angle
    // brackets end the attribute or tag.
    EXPECT_EQ(path_to_url("/\"><script>/x+y"),
              "<a href=\"/\">/</a><a href=\"/%22%3e%3cscript%3e/\">&quot;&gt;&lt;script&gt;/</a>"
              "<a href=\"/%22%3e%3cscript%3e/x%2by/\">x+y/</a>");
    // Two 3000-byte segments must come back whole, so the output is not cut at a fixed length.
    const std::string deep = "/" + std::string(3000, 'd') + "/" + std::string(3000, 'e');
    EXPECT_NE(path_to_url(deep).find(std::string(3000, 'e') + "/</a>"), std::string::npos);
}

// code_to_error gives one text per status code: 401 and 407 share a text, and any code not in its
// list, such as 418 or 999, gives "Unknown".
TEST(CodeTables, Table) {
    struct Case {
        int code;
        const char *want;
    };
    constexpr Case ERRORS[] = {{200, "OK"},
                               {301, "Document Moved"},
                               {302, "Found"},
                               {304, "Not Modified"},
                               {400, "Bad Request"},
                               {401, "Authentication required"},
                               {407, "Authentication required"},
                               {403, "Forbidden"},
                               {404, "Not Found"},
                               {500, "Internal Error"},
                               {501, "Not Implemented"},
                               {502, "Service Temporarily Unavailable"},
                               {503, "Connection Failed"},
                               {206, "Partial Content"},
                               {307, "Temporary Redirect"},
                               {408, "Request Timeout"},
                               {413, "Content Too Large"},
                               {416, "Range Not Satisfiable"},
                               {504, "Gateway Timeout"},
                               {418, "Unknown"},
                               {999, "Unknown"}};
    for (const auto &c : ERRORS) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(code_to_error(c.code), c.want);
    }
    // error_to_template maps the negative internal error codes to template names; -1, 0 and any
    // other unlisted code give "unknown".
    constexpr Case TEMPLATES[] = {{-2, "noconnect"}, {-3, "nodns"}, {-4, "badauth"}, {-1, "unknown"}, {0, "unknown"}};
    for (const auto &c : TEMPLATES) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(error_to_template(c.code), c.want);
    }
}

// filesize prints one decimal place and stops at GB: 5 << 40 bytes is 5120 GB rather than a larger
// unit. 1536 bytes is 1536 / 1024 = 1.5 KB.
TEST(Numbers, FilesizeAndXpow) {
    struct Case {
        uint64_t bytes;
        const char *want;
    };
    constexpr Case CASES[] = {{0, "0.0 B"},          {1023, "1023.0 B"},         {1024, "1.0 KB"},
                              {1536, "1.5 KB"},      {1048576, "1.0 MB"},        {1073741824, "1.0 GB"},
                              {5ull << 40, "5120.0 GB"}};
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(filesize(c.bytes), c.want);
    }
    EXPECT_EQ(xpow(0), 1u);
    // xpow(n) is 2 to the n; zero or a negative exponent gives 1.
    EXPECT_EQ(xpow(-4), 1u);
    EXPECT_EQ(xpow(10), 1024u);
    EXPECT_EQ(xpow(40), 1ull << 40);
}

// mode_parse reads a 10-character listing string into permission bits, including setuid, setgid
// and sticky. mode_create turns the bits back into text. Both letters are checked in the round
// trip, so the table fixes the exact letters mode_create writes.
TEST(FileModes, ParseAndCreateTable) {
    struct Case {
        std::string_view text;
        unsigned bits;
    };
    constexpr Case CASES[] = {
        {"-rw-r--r--", 0644}, {"drwxr-xr-x", 0755}, {"-rwsr-xr-x", 04755},
        {"-rwxr-Sr-x", 02755}, {"drwxrwxrwt", 01777}, {"----------", 0},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mode_parse(c.text), c.bits);
        // mode_create always writes '-' as the type character, so the 'd' of a directory row is
        // replaced before comparing.
        std::string want(c.text);
        want[0] = '-';
        EXPECT_EQ(mode_create(c.bits), want);
    }
    EXPECT_EQ(mode_parse("-rwxrwxrw"), 0u);  // too short
    // The setuid bit alone, with no execute bit, is written as 's' in the owner execute slot.
    EXPECT_EQ(mode_create(04000), "---s------");
}

// resolve_path collapses ".", ".." and repeated slashes, and a ".." above the root is dropped. A
// relative path gains a leading slash, and a trailing slash stays only when the input ended with
// one after a name or ".". "/a/b/.." gives "/a" but "/a/.." gives "/". Names that merely start
// with dots are kept.
TEST(ResolvePath, Table) {
    struct Case {
        std::string_view in, want;
    };
    constexpr Case CASES[] = {
        {"/a/b/../c", "/a/c"},    {"/a/./b/", "/a/b/"},   {"/../../x", "/x"},  {"/", "/"},
        {"/a/..", "/"},           {"/a/../", "/"},        {"a//b/", "/a/b/"},  {"/a/b/..", "/a"},
        {"/.hidden/x", "/.hidden/x"}, {"/.../x", "/.../x"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(resolve_path(c.in), c.want);
    }
}

// ftpport_create writes the address and port as six decimal bytes. Port 50001 is 195 * 256 + 81,
// so the last two fields are 195 and 81.
TEST(FtpPort, CreateAndParse) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, "192.168.1.20", &sa.sin_addr), 1);
    sa.sin_port = htons(50001);
    EXPECT_EQ(ftpport_create(sa), "192,168,1,20,195,81");

    const auto back = ftpport_parse("192,168,1,20,195,81");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sin_family, AF_INET);
    EXPECT_EQ(back->sin_addr.s_addr, sa.sin_addr.s_addr);
    EXPECT_EQ(back->sin_port, sa.sin_port);
    // Blanks around each number are accepted.
    EXPECT_TRUE(ftpport_parse(" 127, 0,0,1,0,21 "));

    // Refused: a wrong field count, a value over 255, a sign, hex, an empty field, trailing
    // letters and an empty string.
    constexpr std::string_view BAD[] = {"1,2,3,4,5",       "1,2,3,4,5,6,7", "256,0,0,1,0,21", "1,2,3,4,5,-1",
                                        "1,2,3,4,5,x",     "1,2,3,4,,6",    "",               "1,2,3,4,5,6a",
                                        "1,2,3,4,5,+6",    "1,2,3,4,5,0x6"};
    for (auto b : BAD) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(ftpport_parse(b));
    }
}

// Well-known MD5 test vectors; md5_string returns the digest as 32 lowercase hex digits.
TEST(Md5String, Vectors) {
    struct Case {
        std::string_view in, want;
    };
    constexpr Case CASES[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(md5_string(c.in), c.want);
    }
}

namespace {

// One url_parse row: the input, whether it must parse, and the expected fields. The field pointers
// are null only in rows that must fail.
struct UrlCase {
    std::string_view text;
    bool ok;
    const char *protocol, *user, *password, *host, *path;
    // The expected port: the default of the protocol when none is given. gopher's row gives 0.
    int port;
};

// The accepted rows show that scheme and host are lowercased while the path keeps its case. The
// userinfo ends at the last '@' before the path, and the password starts at the first ':'. An '@'
// in the query is not userinfo, and tab and space are dropped from the host. An empty port falls
// back to the default, a query without a path gets "/", and a fragment is dropped. Refused: port
// 0, ports over 65535, a non-numeric port, an empty user, an empty password after ':' and a
// missing "//".
constexpr UrlCase URL_CASES[] = {
    {"http://example.com", true, "http", "", "", "example.com", "/", 80},
    {"ftp://ftp.example.com/pub/", true, "ftp", "", "", "ftp.example.com", "/pub/", 21},
    {"gopher://h", true, "gopher", "", "", "h", "/", 0},
    {"HTTP://WWW.Example.COM/Path", true, "http", "", "", "www.example.com", "/Path", 80},
    {"http://h/wiki/Special:Search", true, "http", "", "", "h", "/wiki/Special:Search", 80},
    {"http://user@host:8080/", true, "http", "user", "", "host", "/", 8080},
    {"http://user:pw@host/x", true, "http", "user", "pw", "host", "/x", 80},
    {"http://us:p:w@h/", true, "http", "us", "p:w", "h", "/", 80},
    {"http://a@b@host/", true, "http", "a@b", "", "host", "/", 80},
    {"http://h/p?u=x@y", true, "http", "", "", "h", "/p?u=x@y", 80},
    {"http://ex\tam ple.com/", true, "http", "", "", "example.com", "/", 80},
    {"http://h:81", true, "http", "", "", "h", "/", 81},
    {"http://h:/", true, "http", "", "", "h", "/", 80},
    {"http://h:65535/", true, "http", "", "", "h", "/", 65535},
    {"http://h?q=1", true, "http", "", "", "h", "/?q=1", 80},
    {"http://h#frag", true, "http", "", "", "h", "/", 80},
    {"http://h/a b\xc3\xa9/c#frag", true, "http", "", "", "h", "/ab/c", 80},
    {"http://h:0/", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {"http://h:65536/", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {"http://h:-1/", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {"http://h:80x/", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {"http://h: 80/", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {"http://h:99999999999999999999/", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {"http://@h/", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {"http://:pw@h/", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {"http://user:@h/", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {"example.com", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {"http:/", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

}  // namespace

// Rows that must fail only check that nothing is returned; the field checks run only for rows
// expected to parse.
TEST(UrlParse, Table) {
    for (const auto &c : URL_CASES) {
        SCOPED_TRACE(c.text);
        const auto url = url_parse(c.text);
        ASSERT_EQ(url.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(url->protocol, c.protocol);
        EXPECT_EQ(url->user, c.user);
        EXPECT_EQ(url->password, c.password);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->port, c.port);
    }
}

// A 5000-byte path is kept whole in both url_parse and url_create.
TEST(UrlParse, LongUrlsAreNotCut) {
    const std::string path = "/" + std::string(5000, 'p');
    const auto url = url_parse("http://h" + path);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, path);
    // url_create always writes the port, even the default one.
    EXPECT_EQ(url_create(*url), "http://h:80" + path);
}

// CR, LF and NUL are each inserted at every position of a full URL. url_parse may refuse the text,
// but when it accepts it, none of those bytes may appear in any field.
TEST(UrlParse, LineBytesNeverReachAField) {
    const std::string valid = "http://user:pw@www.example.com:8080/a/b?c=d";
    for (const char bad : {'\r', '\n', '\0'}) {
        for (size_t i = 0; i <= valid.size(); i++) {
            std::string text = valid;
            text.insert(i, 1, bad);
            SCOPED_TRACE(testing::Message() << "byte " << int(bad) << " at " << i);
            const auto url = url_parse(text);
            if (!url) continue;
            for (const std::string *f : {&url->protocol, &url->user, &url->password, &url->host, &url->path})
                EXPECT_EQ(f->find_first_of(std::string_view("\r\n\0", 3)), std::string::npos);
        }
    }
}

// url_create lowercases the host and always writes the port, so "Host" comes back as "host:80".
TEST(UrlHelpers, CreateCompareFixStripPort) {
    const auto a = url_parse("http://Host/x");
    ASSERT_TRUE(a);
    EXPECT_EQ(url_create(*a), "http://host:80/x");

    struct Case {
        std::string_view a, b;
        int want;
    };
    // urlcmp returns 1 for a match: protocol and host ignore case and the default port equals an
    // explicit 80. A user present on only one side still matches, but two different users or
    // passwords do not. A different path case, port or protocol also fails.
    constexpr Case CMP[] = {
        {"http://h/x", "HTTP://H:80/x", 1},    {"http://u@h/x", "http://h/x", 1},
        {"http://u@h/x", "http://v@h/x", 0},   {"http://u:p@h/x", "http://u:q@h/x", 0},
        {"http://h/x", "http://h/X", 0},       {"http://h/x", "http://h:81/x", 0},
        {"http://h/x", "ftp://h:80/x", 0},
    };
    for (const auto &c : CMP) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        const auto ua = url_parse(c.a), ub = url_parse(c.b);
        ASSERT_TRUE(ua && ub);
        EXPECT_EQ(urlcmp(*ua, *ub), c.want);
    }

    // url_path_fix drops space, tab and the byte above 127, and cuts the path at '#'. url_strip
    // then works in place on the array: it trims the outer blanks and drops 0x01 and 0x80 but
    // keeps 0x7f, returning 0.
    EXPECT_EQ(url_path_fix("/a b\t/\xff#c d"), "/ab/");    char text[] = " a\x01\x7f\x80z ";
    EXPECT_EQ(url_strip(text), 0);
    EXPECT_STREQ(text, "a\x7fz");

    // protocol_port ignores case and gives 0 for a protocol it has no default for, including https
    // and the empty string.
    EXPECT_EQ(protocol_port("HTTP"), 80);
    EXPECT_EQ(protocol_port("ftp"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
    EXPECT_EQ(protocol_port(""), 0);
}

// url_path_normal decodes only escapes of unreserved bytes (letters, digits, '~', '-', '_', '.').
// Other escapes are kept with their original hex case. It resolves dot segments, counting escaped
// dots and backslashes as dots and separators, and collapses repeated slashes. Dot segments after
// '?' are left alone, though unreserved escapes there are still decoded. "*", paths not starting
// with '/' and malformed escapes are returned unchanged.
TEST(UrlHelpers, PathNormalFormIsWhatServersRead) {
    struct Case {
        std::string_view in, want;
    };
    constexpr Case NORMAL[] = {
        {"/", "/"},
        {"/ads/x", "/ads/x"},
        {"/%61%44s/%7e%2D%5F%2e", "/aDs/~-_."},
        {"/a%2Fb%20c%25d%3F", "/a%2Fb%20c%25d%3F"},
        {"/a/../b", "/b"},
        {"/a/./b/.", "/a/b/"},
        {"/a/b/..", "/a/"},
        {"/../../etc", "/etc"},
        {"/%2e%2E/x/%2e/", "/x/"},
        {"//a///b//", "/a/b/"},
        {"/a\\..\\b", "/b"},
        {"/a..b/.c/..d", "/a..b/.c/..d"},
        {"/a/..?x=/../%61", "/?x=/../a"},
        {"/p?q=%2e%2e%2F", "/p?q=..%2F"},
        {"*", "*"},
        {"%2Fa", "%2Fa"},
        {"/a%", "/a%"},
        {"/a%6", "/a%6"},
        {"/a%zz", "/a%zz"},
    };
    for (const auto &c : NORMAL) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(url_path_normal(c.in), c.want);
    }
}

// Both a numeric address and "localhost" must resolve to an IPv4 address starting with 127. For
// the numeric address, len is 4 and the bytes are in network order.
TEST(Resolver, NumericAndLocalNames) {
    const auto h = p_gethostbyname("127.0.0.1");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->len, 4);
    EXPECT_EQ(h->addr[0], 127);
    EXPECT_EQ(h->addr[3], 1);
    const auto l = p_gethostbyname("localhost");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->addr[0], 127);
}

// 86400 + 3600 + 60 + 1 seconds is one day, one hour, one minute and one second, printed as 25
// hours. 500000 microseconds prints as ".50", and 9999 microseconds truncates to ".00".
TEST(TimeHelpers, SpansAndNames) {
    const timeval day_and_more{86400 + 3600 + 60 + 1, 500000};
    EXPECT_EQ(timeval_to_string(day_and_more), "25:01:01.50");
    EXPECT_EQ(timeval_to_string(timeval{0, 9999}), "00:00:00.00");

    const timeval a{10, 999999}, b{12, 1000};
    // timeval_diff_ms gives b minus a in whole milliseconds: 2000 ms from the seconds minus
    // 998.999 ms from the microseconds is 1001.001, truncated to 1001.
    EXPECT_EQ(timeval_diff_ms(a, b), 1001);
    EXPECT_EQ(timeval_diff_ms(b, a), -1001);
    EXPECT_EQ(timeval_diff_ms(timeval{5, 0}, timeval{4, 999500}), 0);  // -0.5 ms truncates to 0
    EXPECT_GT(timeval_cmp(b, a), 0);
    EXPECT_LT(timeval_cmp(a, b), 0);
    EXPECT_EQ(timeval_cmp(a, a), 0);
    EXPECT_LT(timeval_cmp(timeval{3, 1}, timeval{3, 2}), 0);

    // month_name and weekday_name count from 1, with 1 as January and 1 as Sunday. Out-of-range
    // values give "Invalid".
    EXPECT_STREQ(month_name(1), "January");
    EXPECT_STREQ(month_name(12), "December");
    EXPECT_STREQ(month_name(0), "Invalid");
    EXPECT_STREQ(month_name(13), "Invalid");
    EXPECT_STREQ(weekday_name(1), "Sunday");
    EXPECT_STREQ(weekday_name(7), "Saturday");
    EXPECT_STREQ(weekday_name(8), "Invalid");

    time_t stored = 0;
    const time_t before = time(nullptr);
    // utc_time returns its value and also stores it through the pointer; that value minus
    // gmtoffset must not be earlier than the time read just before.
    const time_t t = utc_time(&stored);
    EXPECT_EQ(t, stored);
    EXPECT_GE(t - gmtoffset, before);
}

namespace {

// Builds a tm_partial with each listed member set to tm_field{1, value}, taking the member as a
// pointer-to-member. Members not listed keep their default.
tm_partial pattern(std::initializer_list<std::pair<tm_field tm_partial::*, int>> fields) {
    tm_partial p;
    for (const auto &[member, value] : fields) p.*member = tm_field{1, value};
    return p;
}

// Builds a struct tm with a fixed year and month, so only day of month, weekday, hour and minute
// change between rows.
struct tm at(int mday, int wday, int hour, int min) {
    struct tm t {};
    t.tm_year = 124;
    t.tm_mon = 4;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

}  // namespace

// in_absolutetimerange compares the time as one value, in the order of the fields set, with both
// ends inclusive down to the minute: 17:00 is inside and 17:01 outside. With only hours set, 22 to
// 6 is never true, at 23:00 or at 05:00. Adding days makes the range cross midnight. Empty
// patterns match everything.
TEST(TimeRanges, AbsoluteTable) {
    const tm_partial none;
    const tm_partial h22 = pattern({{&tm_partial::hour, 22}});
    const tm_partial h6 = pattern({{&tm_partial::hour, 6}});
    const tm_partial d1h22 = pattern({{&tm_partial::mday, 1}, {&tm_partial::hour, 22}});
    const tm_partial d2h6 = pattern({{&tm_partial::mday, 2}, {&tm_partial::hour, 6}});
    const tm_partial h8m30 = pattern({{&tm_partial::hour, 8}, {&tm_partial::min, 30}});
    const tm_partial h17 = pattern({{&tm_partial::hour, 17}, {&tm_partial::min, 0}});
    struct Case {
        const char *what;
        struct tm now;
        const tm_partial *from, *to;
        int want;
    };
    const Case CASES[] = {
        {"22 to 6 at 23:00", at(1, 3, 23, 0), &h22, &h6, 0},
        {"22 to 6 at 05:00", at(2, 4, 5, 0), &h22, &h6, 0},
        {"day 1 22h to day 2 6h at day 1 23:00", at(1, 3, 23, 0), &d1h22, &d2h6, 1},
        {"day 1 22h to day 2 6h at day 2 05:00", at(2, 4, 5, 0), &d1h22, &d2h6, 1},
        {"day 1 22h to day 2 6h at day 2 07:00", at(2, 4, 7, 0), &d1h22, &d2h6, 0},
        {"day 1 22h to day 2 6h at day 1 21:59", at(1, 3, 21, 59), &d1h22, &d2h6, 0},
        {"8:30 to 17:00 at 8:30", at(5, 1, 8, 30), &h8m30, &h17, 1},
        {"8:30 to 17:00 at 8:29", at(5, 1, 8, 29), &h8m30, &h17, 0},
        {"8:30 to 17:00 at 12:05", at(5, 1, 12, 5), &h8m30, &h17, 1},
        {"8:30 to 17:00 at 17:00", at(5, 1, 17, 0), &h8m30, &h17, 1},
        {"8:30 to 17:00 at 17:01", at(5, 1, 17, 1), &h8m30, &h17, 0},
        {"empty patterns", at(9, 2, 3, 4), &none, &none, 1},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(in_absolutetimerange(c.now, *c.from, *c.to), c.want);
    }
}

// in_alltimerange checks each set field on its own against both bounds. Friday 17:59 is inside
// because the minute is not part of those patterns. 12:15 fails the minute bound of 30, and 8:30
// fails the upper minute bound of 0. An empty upper pattern sets no upper bound.
TEST(TimeRanges, AllFieldsTable) {
    const tm_partial none;
    const tm_partial from = pattern({{&tm_partial::wday, 1}, {&tm_partial::hour, 8}});
    const tm_partial to = pattern({{&tm_partial::wday, 5}, {&tm_partial::hour, 17}});
    const tm_partial from_min = pattern({{&tm_partial::hour, 8}, {&tm_partial::min, 30}});
    const tm_partial to_min = pattern({{&tm_partial::hour, 17}, {&tm_partial::min, 0}});
    struct Case {
        const char *what;
        struct tm now;
        const tm_partial *from, *to;
        int want;
    };
    const Case CASES[] = {
        {"Monday 08:00", at(6, 1, 8, 0), &from, &to, 1},
        {"Friday 17:59", at(10, 5, 17, 59), &from, &to, 1},
        {"Wednesday 12:00", at(8, 3, 12, 0), &from, &to, 1},
        {"Saturday 12:00", at(11, 6, 12, 0), &from, &to, 0},
        {"Sunday 12:00", at(12, 0, 12, 0), &from, &to, 0},
        {"Tuesday 18:00", at(7, 2, 18, 0), &from, &to, 0},
        {"Tuesday 07:59", at(7, 2, 7, 59), &from, &to, 0},
        {"field by field: 12:15 fails minute 30", at(7, 2, 12, 15), &from_min, &to_min, 0},
        {"field by field: 8:30 fails minute 0", at(7, 2, 8, 30), &from_min, &to_min, 0},
        {"only a lower bound", at(7, 2, 23, 59), &from, &none, 1},
        {"empty patterns", at(9, 2, 3, 4), &none, &none, 1},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(in_alltimerange(c.now, *c.from, *c.to), c.want);
    }
}

// Only ASCII letters fold: "@" and "`", "[" and "{" differ by the case bit but are not letters.
TEST(MiscNocase, FoldsLettersOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    constexpr Case CASES[] = {{"Content-Length", "content-length", true}, {"@", "`", false}, {"[", "{", false},
                              {"GZIP", "gzip", true},  {"abc", "abcd", false}, {"", "", true},
                              {"\xc4", "\xe4", false}};
    for (const auto &c : CASES) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(string_equal_nocase(c.a, c.b), c.equal);
    }
    EXPECT_TRUE(string_prefix_nocase("Chunked, gzip", "CHUNKED"));
    EXPECT_FALSE(string_prefix_nocase("chunk", "chunked"));
    EXPECT_TRUE(string_contains_nocase("text/HTML; charset=utf-8", "html"));
    EXPECT_FALSE(string_contains_nocase("text/plain", "html"));
    EXPECT_FALSE(string_contains_nocase("[x]", "{X}"));
}

// chunk_size_parse reads hex digits at the start of a chunk-size line and returns 1 or -1. After
// the digits it accepts blanks, an extension after ';' and a line end. Refused: leading blanks,
// signs, "0x", other trailing text, an empty number and values over 64 bits.
TEST(ChunkSizeParse, Table) {
    struct Case {
        std::string_view line;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {"1f", 31},
        {"1F\r\n", 31},
        {"0\r\n", 0},
        {"a\n", 10},
        {"ffffffffffffffff", UINT64_MAX},
        {"000000000000000000001", 1},  // leading zeros are no overflow
        {"1f;name=value\r\n", 31},     // extensions are ignored
        {"1f ;name\r\n", 31},          // blanks before an extension
        {"1f \t\r\n", 31},             // blanks before the line end
        {"", std::nullopt},
        {"\r\n", std::nullopt},
        {";ext", std::nullopt},
        {" 1f", std::nullopt},  // no blanks before the digits
        {"g", std::nullopt},
        {"1g", std::nullopt},
        {"1f x", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"0x1", std::nullopt},
        {"10000000000000000", std::nullopt},      // 17 digits: 2^64
        {"fffffffffffffffff0", std::nullopt},     // overflows 64 bits
        {"1\xb2", std::nullopt},                  // a digit only in some locales' tables
        {"\xef\xbc\xa1", std::nullopt},           // full-width "A"
        {std::string_view("1\0", 2), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.line));
        // The sentinel shows that the output is written only when the line is accepted.
        uint64_t size = 12345;
        const int rc = chunk_size_parse(c.line, size);
        if (c.want) {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(size, *c.want);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(size, 12345u);  // untouched on refusal
        }
    }
}

// Checks every byte value: hex_digit_value is non-negative only for ASCII hex digits. ascii_lower
// changes only 'A' to 'Z', adding 32, and leaves every other byte as it is.
TEST(AsciiHelpers, HexDigitsAndNumbers) {
    for (int c = 0; c < 256; c++) {
        const char ch = char(c);
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(hex_digit_value(ch) >= 0, hex) << c;
        EXPECT_EQ(ascii_lower(ch), (c >= 'A' && c <= 'Z') ? char(c + 32) : ch) << c;
    }
    // parse_u64 accepts UINT64_MAX and refuses one more, and takes an optional base. It refuses
    // empty text, a leading blank and a sign. trim_blanks removes spaces and tabs at both ends
    // only.
    EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_u64("ff", 16), 255u);
    EXPECT_EQ(parse_u64(""), std::nullopt);
    EXPECT_EQ(parse_u64(" 1"), std::nullopt);
    EXPECT_EQ(parse_u64("+1"), std::nullopt);
    EXPECT_EQ(trim_blanks(" \t a b\t "), "a b");
}

// A silent name server must not hold a worker longer than the bounds, whatever resolv.conf says.
TEST(Resolver, BoundsEveryThreadsState) {
    // Runs in a fresh thread so that only that thread's resolver state is changed. resolver_bound
    // must succeed there, and the values left after a lookup are returned.
    auto clamp = [](int retrans, int retry) {
        std::pair<int, int> got;
        std::thread t([&] {
            // An ASSERT inside the lambda only ends the lambda, leaving got at its zero default,
            // and the outer EXPECT then fails.
            ASSERT_TRUE(resolver_bound());
            _res.retrans = retrans;
            _res.retry = retry;
            (void)p_gethostbyname("localhost");
            got = {_res.retrans, _res.retry};
        });
        t.join();
        return got;
    };
    // Values above the bounds are lowered to them, values already within them are kept, and zero
    // is replaced by the bounds.
    EXPECT_EQ(clamp(30, 5), std::make_pair(RESOLVER_TRY_SECS, RESOLVER_TRIES));
    EXPECT_EQ(clamp(1, 1), std::make_pair(1, 1));
    EXPECT_EQ(clamp(0, 0), std::make_pair(RESOLVER_TRY_SECS, RESOLVER_TRIES));
}

namespace {

// Does nothing, so SIGUSR2 only interrupts the blocked call instead of ending the process.
void signal_ignore(int) {}

// How the far end of the socket pair behaves during one fd_wait row.
enum class Peer { SILENT, WRITES_FIRST, CLOSES, WRITES_AFTER_SIGNALS, SIGNALS_ONLY };

}  // namespace

// fd_wait takes an absolute deadline in clock_ms time and returns 1 when the descriptor is ready,
// with the events in revents. It returns 0 when the deadline passes. Even a passed deadline gets
// one check, so bytes already waiting are reported. A closed peer reads as readable, and a signal
// restarts the wait instead of ending it.
TEST(FdWait, Table) {
    struct Case {
        const char *name;
        Peer peer;
        int64_t wait_ms;  // deadline from now; negative: already passed
        int want;
        bool want_readable;
    };
    const Case cases[] = {
        {"readable before the deadline", Peer::WRITES_FIRST, 10000, 1, true},
        {"bytes waiting get one look at a passed deadline", Peer::WRITES_FIRST, -1000, 1, true},
        {"deadline passes", Peer::SILENT, 50, 0, false},
        {"passed deadline with nothing waiting", Peer::SILENT, -1000, 0, false},
        {"peer closed reads as readable", Peer::CLOSES, 10000, 1, true},
        {"signals restart the wait until the bytes come", Peer::WRITES_AFTER_SIGNALS, 10000, 1, true},
        {"signals restart the wait until the deadline", Peer::SIGNALS_ONLY, 200, 0, false},
    };
    struct sigaction quiet {}, old {};
    quiet.sa_handler = signal_ignore;  // no SA_RESTART: poll returns EINTR on every signal
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &quiet, &old), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        if (c.peer == Peer::WRITES_FIRST) {
            ASSERT_EQ(write(fds[1], "x", 1), 1);
        }
        if (c.peer == Peer::CLOSES) {
            close(fds[1]);
            fds[1] = -1;
        }
        std::atomic<bool> waited{false};
        std::thread signaller;
        // Only the two signal rows start a second thread; the others run in this thread alone.
        const bool signals = c.peer == Peer::WRITES_AFTER_SIGNALS || c.peer == Peer::SIGNALS_ONLY;
        if (signals) {
            const pthread_t waiter = pthread_self();
            signaller = std::thread([&, waiter] {
                constexpr int SIGNALS_BEFORE_WRITE = 200;
                // Sends SIGUSR2 to the waiting thread until fd_wait returns. In
                // WRITES_AFTER_SIGNALS it stops after 200 signals and writes a byte, which must
                // end the wait with data. In SIGNALS_ONLY it keeps sending until the deadline ends
                // the wait.
                for (int i = 0; !waited.load() && (c.peer == Peer::SIGNALS_ONLY || i < SIGNALS_BEFORE_WRITE); i++)
                    pthread_kill(waiter, SIGUSR2);
                if (c.peer == Peer::WRITES_AFTER_SIGNALS) {
                    EXPECT_EQ(write(fds[1], "x", 1), 1);
                }
            });
        }
        short revents = 0;
        // The deadline is computed here, just before the call, so wait_ms is measured from the
        // start of the wait.
        const int r = fd_wait(fds[0], POLLIN, clock_ms() + c.wait_ms, &revents);
        // Tells the signaller to stop, and is set before the join so the join does not wait on a
        // thread that is still sending.
        waited = true;
        if (signaller.joinable()) signaller.join();
        EXPECT_EQ(r, c.want);
        EXPECT_EQ((revents & POLLIN) != 0, c.want_readable);
        close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    // Puts back the SIGUSR2 handler that was in place before the test.
    sigaction(SIGUSR2, &old, nullptr);
}

// clock_ms must never return a value smaller than the one before, across 1000 calls in a row.
TEST(ClockMs, NeverGoesBack) {
    int64_t last = clock_ms();
    for (int i = 0; i < 1000; i++) {
        const int64_t now = clock_ms();
        EXPECT_GE(now, last);
        last = now;
    }
}
