/*
 * Tests the configuration section layer: the text parsers for numbers, sizes and addresses, IP and
 * port range lists, Field construction and its two input paths, document_parse for section files
 * and read for web form arguments, the layout of the shipped section file, schema parsing and its
 * fatal errors, item ids and lookups, form actions and pages, and the reader-writer lock sections
 * use. A section takes its options and lists from the global sectionxml document when constructed,
 * so most tests first install a schema with SchemaScope and then build a TestSection or
 * FormSection, whose update() only counts. Death tests build a broken schema in a child process
 * and match the fatal assertion text written to standard error.
 */
#include "section.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "filebuf.h"
#include "interface.h"
#include "main.h"
#include "regexp.h"
#include "xml.h"
#include "test_paths.h"

namespace {

// A section whose update() only counts, built from whatever sectionxml holds.
class TestSection : public Section {
public:
    // lock_mode 0 gives a read-write lock and 1 a mutex, as the lock test shows.
    TestSection(std::string_view name, int lock_mode = 0) : Section(name, lock_mode) {}
    // Counting replaces the section's own rebuild, so tests can see when and how often update()
    // runs.
    void update() override { updates++; }
    int updates = 0;
};

// Finds a file of the source tree from the build directory the tests run in.
// Makes `text` the section file for the life of the object.
class SchemaScope {
public:
    // A parse error fails the test, but the document is installed all the same, so the section
    // built next reads whatever was parsed.
    explicit SchemaScope(const std::string &text) : previous(sectionxml) {
        doc.Parse(text.c_str());
        EXPECT_FALSE(doc.Error()) << doc.ErrorDesc();
        sectionxml = &doc;
    }
    explicit SchemaScope(const std::filesystem::path &file) : previous(sectionxml) {
        EXPECT_TRUE(doc.LoadFile(file.c_str())) << file << ": " << doc.ErrorDesc();
        sectionxml = &doc;
    }
    // Restores the document that was current at construction, so nested scopes must end in reverse
    // order, as they do when they are locals.
    ~SchemaScope() { sectionxml = previous; }

private:
    TiXmlDocument doc;
    TiXmlDocument *previous;
};

template <typename T>
struct ParseCase {
    std::string_view in;
    // Compared with ==, which suits the double cases too since each expected value is exact in
    // binary.
    std::optional<T> want;  // nullopt: ConfigError
};

template <typename T, typename F>
void expect_parses(const std::vector<ParseCase<T>> &cases, F parse) {
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("input \"") + std::string(c.in) + "\"");
        if (c.want) {
            EXPECT_EQ(parse(c.in), *c.want);
        } else {
            EXPECT_THROW((void)parse(c.in), ConfigError);
        }
    }
}

}  // namespace

// --- value parsers ---

TEST(SectionParsers, StringToInt) {
    // Empty text reads as 0, leading blanks and a sign are accepted, and anything after the
    // digits, even one blank, is refused. Values out of range clamp rather than fail: 2147483648
    // gives INT_MAX and -99999999999 gives INT_MIN. Hex and decimal points are refused.
    expect_parses<int>({{"", 0}, {"12", 12}, {" 12", 12}, {"\t-5", -5}, {"+7", 7}, {"0", 0},
                        {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"2147483648", INT_MAX},
                        {"99999999999999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"12 ", std::nullopt},
                        {"1x", std::nullopt}, {"x", std::nullopt}, {"-", std::nullopt}, {" ", std::nullopt},
                        {"0x10", std::nullopt}, {"1.5", std::nullopt}, {"1 2", std::nullopt}},
                       string_to_int);
}

TEST(SectionParsers, StringToUint) {
    // A negative value is taken modulo 2^32, so -1 gives 4294967295, while values past 32 bits
    // clamp to 4294967295.
    expect_parses<uint32_t>({{"", 0u}, {"7", 7u}, {" 7", 7u}, {"-1", 4294967295u}, {"4294967295", 4294967295u},
                             {"4294967296", 4294967295u}, {"7 ", std::nullopt}, {"seven", std::nullopt}},
                            string_to_uint);
}

TEST(SectionParsers, StringToDouble) {
    // Exponents are accepted, 2e3 giving 2000, but a trailing blank or a comma as decimal point is
    // refused.
    expect_parses<double>({{"", 0.0}, {"1.5", 1.5}, {" 2e3", 2000.0}, {"-0.25", -0.25}, {"1.5 ", std::nullopt},
                           {"abc", std::nullopt}, {"1,5", std::nullopt}},
                          string_to_double);
}

TEST(SectionParsers, FileSize) {
    // An optional unit k, m or g in any case, after optional blanks and optionally followed by b
    // or bit, multiplies by 1024, 1048576 or 1073741824: 10k is 10240 and 3gb is 3221225472.
    // Blanks and any text after the unit are ignored, but letters joined to it, as in "kilo", are
    // refused, as are fractions, signs and an empty number. 4g and 4194304k both reach 4294967296,
    // one past the 32-bit limit.
    expect_parses<uint32_t>({{"120", 120u}, {"10k", 10240u}, {"10 KB", 10240u}, {"10Kbit", 10240u},
                             {"1Mbit", 1048576u}, {"1m", 1048576u}, {"1G", 1073741824u}, {"3gb", 3221225472u},
                             {"10 k extra", 10240u}, {"  7", 7u}, {"7 ", 7u}, {"4294967295", 4294967295u},
                             // Sizes beyond 32 bits are refused, not wrapped.
                             {"4g", std::nullopt}, {"5g", std::nullopt}, {"4294967296", std::nullopt},
                             {"4194304k", std::nullopt}, {"1.5m", std::nullopt}, {"", std::nullopt},
                             {"k", std::nullopt}, {"5 tb", std::nullopt}, {"-1", std::nullopt},
                             {"+1", std::nullopt}, {"10 kilo", std::nullopt}},
                            string_to_filesize);
}

TEST(SectionParsers, LongFileSize) {
    // The same grammar in 64 bits: 4g fits, and 17179869184g, which is 2^34 times 2^30 = 2^64, is
    // refused as overflow, like a plain number one past UINT64_MAX.
    expect_parses<uint64_t>({{"4g", 4294967296ull}, {"4294967296", 4294967296ull}, {"8G", 8589934592ull},
                             {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
                             {"17179869184g", std::nullopt}, {"", std::nullopt}, {"1.5g", std::nullopt}},
                            string_to_longfilesize);
}

TEST(SectionParsers, AddressToInt) {
    expect_parses<uint32_t>({{"10.0.0.1", 167772161u}, {" 10.0.0.1", 167772161u}, {"10..0.1", 167772161u},
                             {"10.0.0.1.", 167772161u}, {"0.0.0.0", 0u}, {"255.255.255.255", 4294967295u},
                             {"300.0.0.1", std::nullopt}, {"10.0.0", std::nullopt}, {"1.2.3.4.5", std::nullopt},
                             {"10.0.0.0/8", std::nullopt}, {"10.0.0.1 ", std::nullopt}, {"", std::nullopt},
                             {"a.b.c.d", std::nullopt}, {"10.0.0.-1", std::nullopt}, {"::1", std::nullopt}},
                            address_to_int);
}

// --- range lists ---

struct IpCase {
    std::string_view list;
    std::string_view address;
    std::optional<bool> want;  // nullopt: the list does not parse
};

TEST(SectionRanges, IpRangeListTable) {
    // An empty list holds every address, even text that is no address. A missing bound defaults to
    // the lowest or highest address; a blank may lead the list but not sit before a dash, masks
    // are refused, and one bad entry refuses the whole list.
    const IpCase cases[] = {
        {"", "10.1.2.3", true},
        {"", "not an address", true},
        {"10.0.0.0-10.255.255.255", "10.1.2.3", true},
        {"10.0.0.0-10.255.255.255", "11.0.0.0", false},
        {"10.0.0.0-10.255.255.255", "10.255.255.255", true},
        {"-10.0.0.255", "0.0.0.0", true},
        {"-10.0.0.255", "10.0.1.0", false},
        {"192.168.1.10-", "255.255.255.255", true},
        {"192.168.1.10-", "192.168.1.9", false},
        {" 10.0.0.1", "10.0.0.1", true},
        {"10..0.1", "10.0.0.1", true},
        {"10.0.0.5-10.0.0.1", "10.0.0.3", false},  // a reversed range holds nothing
        {"127.0.0.1,10.0.0.0-10.0.0.255", "10.0.0.7", true},
        {"127.0.0.1,10.0.0.0-10.0.0.255", "10.0.1.7", false},
        {"127.0.0.1", "localhost", false},  // never throws on the request path
        {"127.0.0.1", "", false},
        {"10.0.0.1 -10.0.0.5", "10.0.0.1", std::nullopt},
        {"10.0.0.0/8", "10.0.0.1", std::nullopt},
        {"300.0.0.1", "10.0.0.1", std::nullopt},
        {"127.0.0.1,bad", "127.0.0.1", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + std::string(c.address));
        if (!c.want) {
            EXPECT_THROW(IpRangeList{c.list}, ConfigError);
            continue;
        }
        // text keeps the list exactly as given, whatever spacing it had.
        const IpRangeList list(c.list);
        EXPECT_EQ(list.text, c.list);
        EXPECT_EQ(list.has(c.address), *c.want);
    }
}

TEST(SectionRanges, IpRangeBoundTextsTakeDefaults) {
    const IpRange open_low("-10.0.0.255");
    EXPECT_EQ(open_low.low_text, "0.0.0.0");
    EXPECT_EQ(open_low.low, 0u);
    EXPECT_EQ(open_low.high_text, "10.0.0.255");
    const IpRange open_high("192.168.1.10-");
    EXPECT_EQ(open_high.high_text, "255.255.255.255");
    EXPECT_EQ(open_high.high, 4294967295u);
    const IpRange everything("");
    EXPECT_EQ(everything.low, 0u);
    EXPECT_EQ(everything.high, 4294967295u);
}

TEST(SectionRanges, ParseAppendsAndAFailedParseChangesNothing) {
    IpRangeList ips("10.0.0.1");
    ips.parse("10.0.0.2");
    EXPECT_EQ(ips.ranges.size(), 2u);
    EXPECT_THROW(ips.parse("10.0.0.3,999.0.0.1"), ConfigError);
    EXPECT_EQ(ips.ranges.size(), 2u);
    EXPECT_FALSE(ips.has("10.0.0.3"));

    // Port lists follow the same rule: "81,0" fails on 0 and leaves only 80, and a later good
    // parse adds 81.
    PortRangeList ports("80");
    EXPECT_THROW(ports.parse("81,0"), ConfigError);
    EXPECT_EQ(ports.ranges.size(), 1u);
    ports.parse("81");
    EXPECT_TRUE(ports.has(81));
}

struct PortCase {
    std::string_view list;
    int port;
    std::optional<bool> want;
};

TEST(SectionRanges, PortRangeListTable) {
    // Ports run 1 to 65535: 0, 65536, a range open at either end, a blank and a service name are
    // all refused, unlike IP lists, which accept open ranges. A reversed range such as 100-50
    // holds no port, not even its bounds, and an empty list holds every port.
    const PortCase cases[] = {
        {"", 1, true},
        {"", 65535, true},
        {"80,443,100-200", 200, true},
        {"80,443,100-200", 201, false},
        {"80,443,100-200", 80, true},
        {"80,443,100-200", 100, true},
        {"80,443,100-200", 99, false},
        {"100-50", 75, false},
        {"100-50", 100, false},
        {"1-65535", 65535, true},
        {"0", 80, std::nullopt},
        {"65536", 80, std::nullopt},
        {"80-", 80, std::nullopt},
        {"-80", 80, std::nullopt},
        {"80 ", 80, std::nullopt},
        {"http", 80, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + std::to_string(c.port));
        if (!c.want) {
            EXPECT_THROW(PortRangeList{c.list}, ConfigError);
            continue;
        }
        EXPECT_EQ(PortRangeList(c.list).has(c.port), *c.want);
    }
}

// --- fields ---

namespace {

// Each value is its own title, with no help text and nothing selected.
StringSelectVector choices_of(std::initializer_list<const char *> values) {
    StringSelectVector v;
    for (const char *value : values) v.push_back(StringSelect{value, value, "", false});
    return v;
}

// A field shown in the schema, named f with title F, no help, not optional; the constructor parses
// default_text by type.
Field plain(FieldType type, std::string default_text = "") {
    return Field(true, "f", "F", "", std::move(default_text), type, false);
}

// The same field with a choice list in place of a default text.
Field choice(FieldType type, std::initializer_list<const char *> values) {
    return Field(true, "f", "F", "", choices_of(values), type, false);
}

}  // namespace

TEST(SectionFields, NatureTexts) {
    struct Case {
        Field field;
        std::string want;
    };
    // nature() is the phrase form errors use after "<title> must be"; choice types append their
    // values joined by commas, INT_RANGE its bounds, and RESERVED has none.
    const Case cases[] = {
        {plain(FieldType::INT), "an integer"},
        {plain(FieldType::UINT), "a positive integer"},
        {plain(FieldType::BOOL), "true or false"},
        {plain(FieldType::STRING), "a string"},
        {choice(FieldType::STRING_SELECT_ONE, {"a", "b", "c"}), "a string among these values : a,b,c"},
        {choice(FieldType::STRING_SELECT_MANY, {"x"}), "a list of strings among these values : x"},
        {plain(FieldType::STRING_LIST), "a string list"},
        {plain(FieldType::IP_RANGE_LIST), "an IP range list (see manual)"},
        {plain(FieldType::PORT_RANGE_LIST), "a port range list (see manual)"},
        {plain(FieldType::RESERVED), ""},
        {choice(FieldType::STRING_RANGE, {"mon", "tue"}), "a couple of strings among these values : mon,tue"},
        {plain(FieldType::INT_RANGE, "0,23"), "a couple of integers between 0 and 23 inclusive"},
        {plain(FieldType::FILE_SIZE, "0"), "a file size (for example 120, 10K, 1M)"},
        {plain(FieldType::MULTILINE_STRING), "a multi-line string"},
        {plain(FieldType::LONG_FILE_SIZE, "0"), "a file size (for example 120, 10K, 1M)"},
        {plain(FieldType::DOUBLE), "a floating point number"},
        {plain(FieldType::LOCAL_ADDRESS_LIST), "a list of address:port pairs (* for any address)"},
        {plain(FieldType::SCORE_RANGE), "two numbers joined by - or one number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.field.type));
        EXPECT_EQ(c.field.nature(), c.want);
    }
    // An empty choice list gives an empty values text.
    EXPECT_EQ(choice(FieldType::STRING_SELECT_ONE, {}).possible_values(), "");
}

TEST(SectionFields, ConstructionParsesDefaults) {
    // For INT_RANGE the default "0,23" sets the allowed bounds, not the value, which stays 0 and
    // 0; input_size is the width of the text box, 20 here.
    const Field range = plain(FieldType::INT_RANGE, "0,23");
    EXPECT_EQ(range.range_min, 0);
    EXPECT_EQ(range.range_max, 23);
    EXPECT_EQ(range.int_value, 0);
    EXPECT_EQ(range.int_value2, 0);
    EXPECT_EQ(range.value_text, "0,23");
    EXPECT_EQ(range.input_size, 20);

    EXPECT_EQ(plain(FieldType::INT, "-4").int_value, -4);
    EXPECT_EQ(plain(FieldType::UINT, "9").uint_value, 9u);
    // A default is true for "true" in any case, so "True" gives 1, and false for any other text
    // such as "yes"; a document value is stricter.
    EXPECT_EQ(plain(FieldType::BOOL, "True").int_value, 1);
    EXPECT_EQ(plain(FieldType::BOOL, "yes").int_value, 0);
    EXPECT_EQ(plain(FieldType::FILE_SIZE, "2k").uint_value, 2048u);
    EXPECT_EQ(plain(FieldType::LONG_FILE_SIZE, "4g").long_value, 4294967296ull);
    EXPECT_EQ(plain(FieldType::DOUBLE, "1.5").double_value, 0.0);  // a DOUBLE parses only when loaded
    // A STRING_LIST default is not split at construction either.
    EXPECT_EQ(plain(FieldType::STRING_LIST, "a,b").string_list.size(), 0u);
    // Strings and range lists get boxes 80 wide; a checkbox list has no box at all and an empty
    // text.
    EXPECT_EQ(plain(FieldType::STRING, "x").input_size, 80);
    EXPECT_EQ(plain(FieldType::IP_RANGE_LIST).input_size, 80);

    const Field many = choice(FieldType::STRING_SELECT_MANY, {"a", "b"});
    EXPECT_EQ(many.input_size, 0);
    EXPECT_EQ(many.value_text, "");
    EXPECT_EQ(many.choices2.size(), 2u);

    // A default that fails its type throws from the constructor: INT_RANGE needs two numbers, and
    // FILE_SIZE refuses empty text.
    EXPECT_THROW(plain(FieldType::INT, "ten"), ConfigError);
    EXPECT_THROW(plain(FieldType::INT_RANGE, "0"), ConfigError);
    EXPECT_THROW(plain(FieldType::FILE_SIZE, ""), ConfigError);
}

namespace {

// Sets the text and parses it as a document value; true when it parsed.
bool document_value(Field &f, std::string_view text) {
    // value_text is set before parsing, so it holds the new text even when parsing fails, while
    // the typed value keeps its old content.
    f.value_text = std::string(text);
    try {
        f.document_parse();
        return true;
    } catch (const ConfigError &) {
        return false;
    }
}

}  // namespace

TEST(SectionFields, DocumentBoolAcceptsExactlyFourTexts) {
    struct Case {
        std::string_view text;
        std::optional<int> want;
    };
    // Only true, TRUE, false and FALSE parse; mixed case, a leading blank, digits and empty text
    // are refused.
    const Case cases[] = {{"true", 1},           {"TRUE", 1},           {"false", 0},          {"FALSE", 0},
                          {"True", std::nullopt}, {"False", std::nullopt}, {"", std::nullopt},  {"1", std::nullopt},
                          {"yes", std::nullopt},  {" true", std::nullopt}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text));
        Field f = plain(FieldType::BOOL, "true");
        f.int_value = 7;  // a failure must leave the previous value
        EXPECT_EQ(document_value(f, c.text), c.want.has_value());
        EXPECT_EQ(f.int_value, c.want.value_or(7));
        EXPECT_EQ(f.value_text, c.text);
    }
}

TEST(SectionFields, DocumentScalarTypes) {
    struct Case {
        FieldType type;
        std::string_view text;
        bool ok;
    };
    // Empty text is 0 for INT but refused for FILE_SIZE; 4g overflows FILE_SIZE yet fits
    // LONG_FILE_SIZE; string types accept any text, line breaks included for MULTILINE_STRING;
    // range lists refuse what their parsers refuse.
    const Case cases[] = {
        {FieldType::INT, "", true},          {FieldType::INT, "-3", true},       {FieldType::INT, "3 ", false},
        {FieldType::UINT, "4", true},        {FieldType::UINT, "x", false},      {FieldType::FILE_SIZE, "", false},
        {FieldType::FILE_SIZE, "1m", true},  {FieldType::FILE_SIZE, "4g", false}, {FieldType::LONG_FILE_SIZE, "4g", true},
        {FieldType::DOUBLE, "0.5", true},    {FieldType::DOUBLE, "half", false}, {FieldType::STRING, "any text", true},
        {FieldType::MULTILINE_STRING, "a\nb", true}, {FieldType::STRING_LIST, "a,,b", true},
        {FieldType::IP_RANGE_LIST, "10.0.0.1-10.0.0.9", true}, {FieldType::IP_RANGE_LIST, "10.0.0.1/8", false},
        {FieldType::PORT_RANGE_LIST, "80,443", true}, {FieldType::PORT_RANGE_LIST, "0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(int(c.type)) + " " + std::string(c.text));
        // Size fields need a parsable default to be constructed, so they start from "0".
        Field f = plain(c.type, c.type == FieldType::FILE_SIZE || c.type == FieldType::LONG_FILE_SIZE ? "0" : "");
        EXPECT_EQ(document_value(f, c.text), c.ok);
    }
    Field list = plain(FieldType::STRING_LIST);
    ASSERT_TRUE(document_value(list, "a,,b"));
    // The parsed list is exactly what StringList splits from the text, empty item included.
    EXPECT_EQ(list.string_list, StringList("a,,b", ','));
    ASSERT_TRUE(document_value(list, "c"));  // a reload replaces the list
    EXPECT_EQ(list.string_list.size(), 1u);
    // A refused size leaves the previous 7 in place.
    Field size = plain(FieldType::FILE_SIZE, "7");
    EXPECT_FALSE(document_value(size, ""));
    EXPECT_EQ(size.uint_value, 7u);
}

// An entry no listener can match would silently drop its rule, so the list is refused whole and
// keeps the entries it had.
TEST(SectionFields, LocalAddressListRefusesEntriesNoListenerMatches) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // Each entry is * or a dotted address without leading zeros or parts over 255, then a colon
    // and a decimal port from 1 to 65535; entries are joined by bare commas, with no blanks or
    // empty entries. An empty text is an empty list.
    constexpr Case cases[] = {
        {"", true},
        {"*:8080", true},
        {"127.0.0.2:8080,*:1,*:65535", true},
        {"*:8080 ", false},
        {" *:8080", false},
        {"*: 8080", false},
        {"* :8080", false},
        {"*:8080, *:80", false},
        {"*:8080,,*:80", false},
        {",*:8080", false},
        {"*:http", false},
        {"*:99999", false},
        {"*:0", false},
        {"*:+80", false},
        {"*:-80", false},
        {"*:", false},
        {"*", false},
        {"127.0.0.2", false},
        {":8080", false},
        {"localhost:8080", false},
        {"127.0.0.01:8080", false},
        {"127.0.0:8080", false},
        {"127.0.0.256:8080", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + std::string(c.text) + "\"");
        Field f = plain(FieldType::LOCAL_ADDRESS_LIST);
        // Each case starts from a list holding "*:1", so a refused text shows by leaving that list
        // in place.
        ASSERT_TRUE(document_value(f, "*:1"));
        EXPECT_EQ(document_value(f, c.text), c.ok);
        EXPECT_EQ(f.string_list, c.ok ? StringList(c.text, ',') : StringList("*:1", ','));
    }
    // * matches any local address at its port, while a dotted address must equal the listener's
    // address.
    const LocalAddress any("*:8080");
    EXPECT_TRUE(any.has("127.0.0.9", 8080));
    EXPECT_FALSE(any.has("127.0.0.9", 8081));
    const LocalAddress exact("127.0.0.2:8080");
    EXPECT_TRUE(exact.has("127.0.0.2", 8080));
    EXPECT_FALSE(exact.has("127.0.0.1", 8080));
}

// A range that does not parse would leave its category rule applying to no site, so the field
// refuses it. An empty one is a rule not yet finished, which the rule reports when it is met.
TEST(SectionFields, ScoreRangeIsTwoNumbersOrOne) {
    struct Case {
        std::string_view text;
        std::optional<std::pair<int, int>> want;
    };
    // The text splits at the last "-": "-1-5" gives -1 and 5, and "10--20" leaves "10-" as the low
    // side, which is no number. An empty side reads as 0. Each side is a plain decimal int with an
    // optional leading minus, no plus, blanks or hex, and a value past the int range is refused,
    // unlike string_to_int's clamping.
    const Case cases[] = {
        {"10-20", std::pair(10, 20)},
        {"15", std::pair(15, 15)},
        {"-5", std::pair(0, 5)},  // split at the last "-": an empty low bound
        {"-1-5", std::pair(-1, 5)},
        {"5-", std::pair(5, 0)},
        {"-", std::pair(0, 0)},
        {"-2147483648-2147483647", std::pair(INT_MIN, INT_MAX)},
        {"", std::nullopt},
        {"a-b", std::nullopt},
        {"50-hundred", std::nullopt},
        {"10-20x", std::nullopt},
        {"10--20", std::nullopt},
        {"1 -2", std::nullopt},
        {" 15", std::nullopt},
        {"15 ", std::nullopt},
        {"+5", std::nullopt},
        {"0x10", std::nullopt},
        {"99999999999", std::nullopt},
        {"0-2147483648", std::nullopt},
        {"10,20", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + std::string(c.text) + "\"");
        Field f = plain(FieldType::SCORE_RANGE);
        // The field accepts empty text although ScoreRange throws on it, and value_text keeps the
        // text whether or not it parsed.
        EXPECT_EQ(document_value(f, c.text), c.want || c.text.empty());
        EXPECT_EQ(f.value_text, c.text);
        if (!c.want) {
            EXPECT_THROW(ScoreRange{c.text}, ConfigError);
            continue;
        }
        const ScoreRange r(c.text);
        EXPECT_EQ(std::pair(r.min, r.max), *c.want);
    }
}

TEST(SectionFields, DocumentSelectOneIsExactAndKeepsIndexWithoutMatch) {
    // int_value is the position of the matching value, so sibling gives 2 and marks choice 2
    // selected.
    Field f = choice(FieldType::STRING_SELECT_ONE, {"none", "parent", "sibling"});
    ASSERT_TRUE(document_value(f, "sibling"));
    EXPECT_EQ(f.int_value, 2);
    EXPECT_TRUE(f.choices[2].selected);
    ASSERT_TRUE(document_value(f, "Parent"));  // case counts: no match, no selection
    // A text matching no choice still parses; the selection flags are all cleared but int_value
    // keeps the old position.
    EXPECT_EQ(f.int_value, 2);
    for (const auto &c : f.choices) EXPECT_FALSE(c.selected);
    ASSERT_TRUE(document_value(f, "parent"));
    EXPECT_EQ(f.int_value, 1);
}

TEST(SectionFields, DocumentSelectManyMasksKnownValues) {
    // Bit i stands for value i: connect is bit 2 and http bit 0, so the mask is 0x5. Matching is
    // exact, so "FTP" sets no bit, and empty text clears the mask.
    Field f = choice(FieldType::STRING_SELECT_MANY, {"http", "ftp", "connect"});
    ASSERT_TRUE(document_value(f, "connect,http,gopher"));
    EXPECT_EQ(f.int_value, 0x5);
    EXPECT_EQ(f.string_list, StringList("connect,http,gopher", ','));  // unknown value kept, no bit
    EXPECT_TRUE(f.choices[0].selected);
    EXPECT_FALSE(f.choices[1].selected);
    ASSERT_TRUE(document_value(f, ""));
    EXPECT_EQ(f.int_value, 0);
    ASSERT_TRUE(document_value(f, "FTP"));
    EXPECT_EQ(f.int_value, 0);
}

TEST(SectionFields, DocumentStringRangeIgnoresCase) {
    // Exactly two comma-separated values, matched ignoring case: "TUE,wed" gives positions 1 and
    // 2, flagged in choices and choices2 respectively. One value, an unknown value, three values
    // or empty text are refused and leave both positions.
    Field f = choice(FieldType::STRING_RANGE, {"mon", "tue", "wed"});
    ASSERT_TRUE(document_value(f, "TUE,wed"));
    EXPECT_EQ(f.int_value, 1);
    EXPECT_EQ(f.int_value2, 2);
    EXPECT_TRUE(f.choices[1].selected);
    EXPECT_TRUE(f.choices2[2].selected);
    EXPECT_FALSE(f.choices2[1].selected);
    for (std::string_view bad : {"tue", "tue,fri", "mon,tue,wed", ""}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_FALSE(document_value(f, bad));
        EXPECT_EQ(f.int_value, 1);
        EXPECT_EQ(f.int_value2, 2);
    }
}

TEST(SectionFields, DocumentIntRangeChecksBounds) {
    // Each of the two comma-separated numbers must lie within the field's own bounds, here 0 to
    // 23; a single number, three numbers or text are refused and leave the previous pair.
    Field f = plain(FieldType::INT_RANGE, "0,23");
    ASSERT_TRUE(document_value(f, "22,3"));  // a lower value above the upper one is allowed
    EXPECT_EQ(f.int_value, 22);
    EXPECT_EQ(f.int_value2, 3);
    for (std::string_view bad : {"0,24", "-1,5", "5", "a,b", "1,2,3", ""}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_FALSE(document_value(f, bad));
        EXPECT_EQ(f.int_value, 22);
        EXPECT_EQ(f.int_value2, 3);
    }
    ASSERT_TRUE(document_value(f, "0,23"));
}

TEST(SectionFields, ZeroClearsListsAndSelections) {
    // zero() clears a choice field's mask, text, list, selection flags and active flag.
    Field many = choice(FieldType::STRING_SELECT_MANY, {"a", "b"});
    ASSERT_TRUE(document_value(many, "a,b"));
    many.active = true;
    many.zero();
    EXPECT_EQ(many.int_value, 0);
    EXPECT_EQ(many.value_text, "");
    EXPECT_TRUE(many.string_list.empty());
    EXPECT_FALSE(many.choices[0].selected || many.choices[1].selected || many.active);

    Field ips = plain(FieldType::IP_RANGE_LIST);
    ASSERT_TRUE(document_value(ips, "10.0.0.1"));
    // For an IP range list zero() empties the ranges but keeps value_text.
    ips.zero();
    EXPECT_TRUE(ips.ip_ranges.empty());
    EXPECT_EQ(ips.value_text, "10.0.0.1");
}

// --- the shipped section file ---

namespace {

// Short aliases keep the shape table below readable.
constexpr FieldType I = FieldType::INT, U = FieldType::UINT, B = FieldType::BOOL, S = FieldType::STRING,
                    ONE = FieldType::STRING_SELECT_ONE, MANY = FieldType::STRING_SELECT_MANY,
                    SL = FieldType::STRING_LIST, IPS = FieldType::IP_RANGE_LIST, PORTS = FieldType::PORT_RANGE_LIST,
                    IR = FieldType::INT_RANGE, FS = FieldType::FILE_SIZE, LFS = FieldType::LONG_FILE_SIZE,
                    LA = FieldType::LOCAL_ADDRESS_LIST, SR = FieldType::SCORE_RANGE;

using Shape = std::vector<std::pair<std::string, FieldType>>;

// One rule list: its name and its fields in schema order.
struct ListShape {
    std::string name;
    Shape fields;
};

// One section: its name, its options in order, and its lists in order.
struct SectionShape {
    std::string name;
    Shape options;
    std::vector<ListShape> lists;
};

// Every section's options and rule lists by position, as the section code reads them.
const std::vector<SectionShape> &shipped_shapes() {
    // Built once, on first use, as a function-local static; names and types are given per
    // position, so a field moved, renamed or retyped in the shipped file fails here.
    static const std::vector<SectionShape> shapes = {
    {"access",
     {{"order", ONE}},
     {{"allow",
       {{"enabled", B}, {"comment", S}, {"verbose", B}, {"profile_list", SL},
        {"local_addresses", LA}, {"client_ranges", IPS}, {"use_pam", B}, {"user_name", S},
        {"user_password", S}, {"allow_mask", MANY}, {"bypass_mask", MANY}, {"interface_user", S},
        {"interface_password", S}, {"add_profiles", S}}},
      {"deny",
       {{"enabled", B}, {"comment", S}, {"verbose", B}, {"profile_list", SL},
        {"local_addresses", LA}, {"client_ranges", IPS}, {"use_pam", B}, {"user_name", S},
        {"user_password", S}, {"allow_mask", MANY}, {"bypass_mask", MANY}, {"interface_user", S},
        {"interface_password", S}, {"add_profiles", S}}}}},
    {"url-filtering",
     {{"enabled", B}, {"order", ONE}, {"template", S}},
     {{"allow",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"host_regex", S}, {"path_regex", S},
        {"address_ranges", IPS}, {"template", S}}},
      {"deny",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"host_regex", S}, {"path_regex", S},
        {"address_ranges", IPS}, {"template", S}}}}},
    {"cache",
     {{"enabled", B}, {"serve_violations", B}, {"memory_size", LFS}, {"memory_free_extra", LFS},
      {"min_object_size", FS}, {"max_object_size", FS}, {"prefetch_window", I}, {"icpport", I},
      {"icptimeout", I}, {"store_policy", ONE}, {"journal_lines", U}, {"clean_interval", U}},
     {{"store",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"store_directory", S},
        {"store_max_size", LFS}, {"store_free_extra", FS}, {"verify_md5", B}}},
      {"refresh",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"cache_allowed", B}, {"min_age", U},
        {"max_age", U}, {"default_age", U}, {"lm_factor", U}}}}},
    {"general",
     {{"hostname", S}, {"note", S}, {"linelength", I}, {"poolsize", I}, {"pooltimeout", I}},
     {{"general",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"ctimeout", I}, {"timeout", I},
        {"keeptimeout", I}, {"maxdbuffer", FS}, {"maxubuffer", FS}, {"bufferwait", I},
        {"cportrange", PORTS}, {"encodemime", S}, {"compressout", B}, {"compressin", B},
        {"xforwardedfor", B}, {"via", B}}}}},
    {"dnsbl",
     {{"enabled", B}, {"template", S}, {"zone", S}, {"listed_addresses", IPS}},
     {}},
    {"network",
     {},
     {{"listen",
       {{"enabled", B}, {"comment", S}, {"port", I}, {"address", S}}},
      {"interface",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"address", S}}}}},
    {"header-filtering",
     {{"enabled", B}, {"order", ONE}},
     {{"allow",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"name_regex", S},
        {"value_regex", S}, {"direction", MANY}}},
      {"deny",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"name_regex", S},
        {"value_regex", S}, {"direction", MANY}}},
      {"insert",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"name_regex", S},
        {"value_regex", S}, {"direction", MANY}}}}},
    {"templates",
     {{"directory", S}},
     {{"template",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"name", S}, {"file", S},
        {"mime_type", S}, {"code", I}, {"type", B}, {"parse", B}}}}},
    {"cookies-filtering",
     {{"enabled", B}, {"order", ONE}},
     {{"allow",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"year_range", IR},
        {"month_range", IR}, {"day_range", IR}, {"weekday_range", IR}, {"hour_range", IR},
        {"minute_range", IR}, {"domain_regex", S}, {"path_regex", S}, {"direction", ONE},
        {"range_mode", ONE}}},
      {"deny",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"year_range", IR},
        {"month_range", IR}, {"day_range", IR}, {"weekday_range", IR}, {"hour_range", IR},
        {"minute_range", IR}, {"domain_regex", S}, {"path_regex", S}, {"direction", ONE},
        {"range_mode", ONE}}}}},
    {"rewrite",
     {{"enabled", B}},
     {{"rewrite",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"mime_regex", S}, {"pattern", S},
        {"replacement", S}, {"parts", MANY}}}}},
    {"cProfiles",
     {{"enabled", B}, {"hints_directory", S}},
     {{"cprofile",
       {{"enabled", B}, {"comment", S}, {"verbose", B}, {"profile_list", SL}, {"categories", SL},
        {"score_range", SR}, {"add_profiles", SL}, {"remove_profiles", SL}}}}},
    {"ftp",
     {{"passive", B}, {"timeout", I}, {"default_user", S}, {"default_password", S},
      {"sortorder", ONE}, {"sortfield", ONE}},
     {}},
    {"profiles",
     {},
     {{"profile",
       {{"enabled", B}, {"comment", S}, {"verbose", B}, {"profile_list", SL},
        {"protocol_regex", S}, {"host_regex", S}, {"path_regex", S}, {"mime_regex", S},
        {"ports", PORTS}, {"url_commands", SL}, {"proxy_host_regex", S},
        {"request_header_regex", S}, {"response_header_regex", S}, {"month_range", IR},
        {"day_range", IR}, {"weekday_range", IR}, {"hour_range", IR}, {"minute_range", IR},
        {"range_mode", ONE}, {"add_profiles", SL}, {"remove_profiles", SL}}}}},
    {"mime-filtering",
     {{"enabled", B}, {"order", ONE}, {"template", S}},
     {{"allow",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"host_regex", S}, {"path_regex", S},
        {"mime_regex", S}, {"template", S}}},
      {"deny",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"host_regex", S}, {"path_regex", S},
        {"mime_regex", S}, {"template", S}}}}},
    {"redirect",
     {{"enabled", B}},
     {{"redirect",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"pattern", S}, {"replacement", S},
        {"port", I}, {"client_redirect", B}, {"coding", MANY}, {"applies_to", ONE}}}}},
    {"keywords-filtering",
     {{"enabled", B}, {"threshold", I}, {"template", S}},
     {{"keyword",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"mime_regex", S},
        {"keyword_regex", S}, {"score", I}}}}},
    {"forward",
     {{"enabled", B}, {"carp", B}, {"carp_modulus", U}},
     {{"forward",
       {{"enabled", B}, {"peer_name", S}, {"profile_list", SL}, {"proxy_host", S}, {"user", S},
        {"password", S}, {"domain", S}, {"port", I}, {"icp_type", ONE}, {"peer_icp_port", I},
        {"forward_type", ONE}, {"protocol_mask", MANY}}}}},
    {"clamav",
     {{"enabled", B}, {"address", S}, {"port", I}, {"template", S}},
     {{"clamav",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"template", S}}}}},
    {"urlblacklist",
     {{"enabled", B}, {"order", ONE}, {"directory", S}, {"template", S}},
     {{"allow",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"categories", SL}, {"template", S}}},
      {"deny",
       {{"enabled", B}, {"comment", S}, {"profile_list", SL}, {"categories", SL}, {"template", S}}}}},
    };
    return shapes;
}

// Stops at a size mismatch, since the checks by position would read past the shorter vector; every
// field must also be enabled in the schema and carry a title.
void expect_shape(const std::string &where, const FieldVector &fields, const Shape &want) {
    ASSERT_EQ(fields.size(), want.size()) << where;
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(where + " position " + std::to_string(i));
        EXPECT_EQ(fields[i].name, want[i].first);
        EXPECT_EQ(fields[i].type, want[i].second);
        EXPECT_TRUE(fields[i].schema_enabled);
        EXPECT_FALSE(fields[i].title.empty());
    }
}

}  // namespace

// Checks both ways: each expected shape matches the section built from the shipped file, every
// list records its section's name, and every name in SECTION_NAMES has a shape.
TEST(SectionSchemaFile, EverySectionHasTheShapeItsCodeReads) {
    SchemaScope scope(std::filesystem::path(source_path("etc/section.xml")));
    ASSERT_EQ(shipped_shapes().size(), SECTION_NAMES.size());
    for (const auto &want : shipped_shapes()) {
        SCOPED_TRACE(want.name);
        TestSection s(want.name);
        EXPECT_FALSE(s.comment.empty());
        EXPECT_FALSE(s.desc.empty());
        expect_shape(want.name + " options", s.fields, want.options);
        ASSERT_EQ(s.subsections.size(), want.lists.size());
        for (size_t j = 0; j < want.lists.size(); j++) {
            const Subsection &list = s.subsections[j];
            EXPECT_EQ(list.name, want.lists[j].name);
            EXPECT_EQ(list.section, want.name);
            expect_shape(want.name + "/" + list.name, list.fields, want.lists[j].fields);
        }
    }
    for (const auto name : SECTION_NAMES) {
        const bool listed = std::any_of(shipped_shapes().begin(), shipped_shapes().end(),
                                        [&](const SectionShape &s) { return s.name == name; });
        EXPECT_TRUE(listed) << name;
    }
}

// Choices stand for numbers by their position: value i or bit i.
TEST(SectionSchemaFile, ChoiceListsFollowNumericOrder) {
    struct Case {
        std::string section, list, field;
        std::vector<std::string> values;
    };
    // None of the choices may come preselected from the file. The access bypass mask has 14
    // positions, the widest list pinned here.
    const Case cases[] = {
        {"access", "allow", "allow_mask",
         {"interface", "absolute", "origin", "hostrouting", "connect", "bypass", "urlcommands"}},
        {"access", "allow", "bypass_mask",
         {"urlfilter", "headerfilter", "mimefilter", "redirect", "cookiefilter", "rewrite", "e", "forward",
          "keywordfilter", "dnsbl", "unused", "antivirus", "i", "urlblacklist"}},
        {"forward", "forward", "icp_type", {"none", "parent", "sibling"}},
        {"forward", "forward", "forward_type", {"http", "socks4", "socks5", "tunnel"}},
        {"forward", "forward", "protocol_mask", {"http", "ftp", "connect"}},
        {"cookies-filtering", "allow", "direction", {"response", "request", "both"}},
        {"cookies-filtering", "deny", "range_mode", {"between", "within"}},
        {"profiles", "profile", "range_mode", {"between", "within"}},
        {"redirect", "redirect", "applies_to", {"location", "request", "both"}},
        {"redirect", "redirect", "coding", {"encode", "decode", "decodepath"}},
        {"rewrite", "rewrite", "parts", {"requestheader", "responseheader", "responsebody", "requestbody"}},
        {"header-filtering", "insert", "direction", {"request", "response"}},
        {"ftp", "", "sortorder", {"ascending", "descending"}},
        {"ftp", "", "sortfield", {"none", "name", "size", "date"}},
        {"cache", "", "store_policy", {"bytes", "percent"}},
        {"access", "", "order", {"deny", "allow"}},
        {"url-filtering", "", "order", {"deny", "allow"}},
        {"mime-filtering", "", "order", {"deny", "allow"}},
        {"cookies-filtering", "", "order", {"deny", "allow"}},
        {"urlblacklist", "", "order", {"deny", "allow"}},
        {"header-filtering", "", "order", {"deny", "allow"}},
    };
    SchemaScope scope(std::filesystem::path(source_path("etc/section.xml")));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section + "/" + c.list + "/" + c.field);
        TestSection s(c.section);
        // An empty list name means the field is one of the section's own options.
        const FieldVector *fields = &s.fields;
        if (!c.list.empty()) {
            const Subsection *list = s.subsection_get(c.list);
            ASSERT_NE(list, nullptr);
            fields = &list->fields;
        }
        const auto f = std::find_if(fields->begin(), fields->end(), [&](const Field &x) { return x.name == c.field; });
        ASSERT_NE(f, fields->end());
        std::vector<std::string> values;
        for (const auto &choice : f->choices) {
            values.push_back(choice.value);
            EXPECT_FALSE(choice.selected);
        }
        EXPECT_EQ(values, c.values);
    }
}

TEST(SectionSchemaFile, OptionalTimeRangesHaveTheirBounds) {
    SchemaScope scope(std::filesystem::path(source_path("etc/section.xml")));
    TestSection profiles("profiles");
    const FieldVector &f = profiles.subsections.at(0).fields;
    // Positions 13 to 17 of a profile entry are the month, day, weekday, hour and minute ranges,
    // all optional, with bounds 0 to 11, 1 to 31, 0 to 6, 0 to 23 and 0 to 59.
    const std::pair<int, int> bounds[] = {{0, 11}, {1, 31}, {0, 6}, {0, 23}, {0, 59}};
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(f[13 + i].name);
        EXPECT_TRUE(f[13 + i].optional);
        EXPECT_EQ(f[13 + i].range_min, bounds[i].first);
        EXPECT_EQ(f[13 + i].range_max, bounds[i].second);
    }
}

TEST(SectionSchemaFile, CheckAcceptsTheShippedFile) {
    SchemaScope scope(std::filesystem::path(source_path("etc/section.xml")));
    section_schema_check();  // would stop the process on a fault
}

// --- schema grammar ---

namespace {

// A section file holding one section "s" with the given pieces.
std::string schema_with(const std::string &global, const std::string &rest = "") {
    return "<section><s><comment>S</comment><desc>The s section</desc><global>" + global + "</global>" + rest +
           "</s></section>";
}

// A field element named after the field, with its position in attribute n, its title in comment,
// its default in value, its type and an empty desc, then any extra elements such as enabled or
// optional.
std::string field_xml(const std::string &name, int n, const std::string &type, const std::string &value,
                      const std::string &extra = "") {
    return "<" + name + " n=\"" + std::to_string(n) + "\"><comment>" + name + " title</comment><value>" + value +
           "</value><type>" + type + "</type><desc/>" + extra + "</" + name + ">";
}

}  // namespace

TEST(SectionSchema, FieldsChoicesAndListsAreRead) {
    // A choice field's value names a list under select whose elements are the choices; a choice
    // may carry a comment as title, a desc, and a value of True, which preselects it. Each list
    // under subsection names a template of fields. The enabled and optional flags accept true in
    // any case and treat anything else, such as yes or no, as false.
    const std::string text = schema_with(
        field_xml("a", 0, "INT", "5") + field_xml("b", 1, "BOOL", "true", "<enabled>yes</enabled>") +
            field_xml("c", 2, "STRING", "x", "<enabled>TRUE</enabled><optional>True</optional>") +
            field_xml("d", 3, "STRING_SELECT_ONE", "kinds") + field_xml("e", 4, "STRING_SELECT_ONE", "nolist"),
        "<select><kinds><one/><two><comment>Second</comment><value>True</value><desc>help</desc></two></kinds>"
        "<kinds2><x/></kinds2></select>"
        "<template><rule>" + field_xml("hours", 0, "INT_RANGE", "0,23", "<optional>true</optional>") + "</rule></template>"
        "<subsection><list><comment>L</comment><template>rule</template><desc>D</desc></list>"
        "<hidden><comment>H</comment><template>rule</template><desc>D</desc><enabled>no</enabled></hidden>"
        "<bare><comment>B</comment><template>missing</template><desc>D</desc></bare></subsection>");
    SchemaScope scope(text);
    TestSection s("s");
    EXPECT_EQ(s.comment, "S");
    EXPECT_EQ(s.desc, "The s section");
    ASSERT_EQ(s.fields.size(), 5u);
    EXPECT_EQ(s.fields[0].int_value, 5);
    EXPECT_EQ(s.fields[0].title, "a title");
    EXPECT_FALSE(s.fields[1].schema_enabled);  // "yes" is not "true"
    EXPECT_TRUE(s.fields[2].schema_enabled);
    EXPECT_TRUE(s.fields[2].optional);
    // An optional field starts inactive.
    EXPECT_FALSE(s.fields[2].active);
    ASSERT_EQ(s.fields[3].choices.size(), 2u);
    EXPECT_EQ(s.fields[3].choices[0].comment, "one");  // no comment: the value is the title
    EXPECT_EQ(s.fields[3].choices[1].comment, "Second");
    EXPECT_TRUE(s.fields[3].choices[1].selected);
    EXPECT_EQ(s.fields[3].choices[1].desc, "help");
    EXPECT_TRUE(s.fields[4].choices.empty());  // names no list of its section

    // The hidden list is still built, only flagged off in the schema.
    ASSERT_EQ(s.subsections.size(), 3u);
    EXPECT_TRUE(s.subsections[0].schema_enabled);
    EXPECT_FALSE(s.subsections[1].schema_enabled);
    EXPECT_EQ(s.subsections[0].fields.size(), 1u);
    EXPECT_EQ(s.subsections[0].fields[0].range_max, 23);
    EXPECT_TRUE(s.subsections[2].fields.empty());  // its template does not exist
    // subsection_get compares names exactly and returns null for a name it does not hold.
    EXPECT_EQ(s.subsection_get("bare"), &s.subsections[2]);
    EXPECT_EQ(s.subsection_get("Bare"), nullptr);
}

TEST(SectionSchema, MapKeepsByteOrderAndTheLaterSectionOfAName) {
    // A minimal schema holding every known section, so all of them can be built at once.
    std::string text = "<section>";
    for (const auto name : SECTION_NAMES)
        text += "<" + std::string(name) + "><comment>c</comment><desc>d</desc><global/></" + std::string(name) + ">";
    text += "</section>";
    SchemaScope scope(text);
    std::vector<std::unique_ptr<TestSection>> sections;
    for (const auto name : SECTION_NAMES) sections.push_back(std::make_unique<TestSection>(name));
    std::vector<std::string> order;
    // Section::map iterates in byte order, so "cProfiles", with its capital P, comes after
    // "access" and before "cache".
    for (const auto &[name, section] : Section::map) order.push_back(name);
    const std::vector<std::string> want = {"access", "cProfiles", "cache", "clamav", "cookies-filtering", "dnsbl",
                                           "forward", "ftp", "general", "header-filtering", "keywords-filtering",
                                           "mime-filtering", "network", "profiles", "redirect", "rewrite",
                                           "templates", "url-filtering", "urlblacklist"};
    EXPECT_EQ(order, want);

    // Building a second dnsbl makes the map entry point at the newer section.
    auto second = std::make_unique<TestSection>("dnsbl");
    EXPECT_EQ(Section::map.at("dnsbl"), second.get());
    sections.clear();  // the first "dnsbl" going away leaves the second registered
    EXPECT_EQ(Section::map.size(), 1u);
    EXPECT_EQ(Section::map.at("dnsbl"), second.get());
    // The map empties only when the remaining dnsbl goes, so a destructor removes the entry only
    // while it still points at that section.
    second.reset();
    EXPECT_TRUE(Section::map.empty());
}

TEST(SectionSchema, EntriesGetFreshIdsAndLookupsReportNotFound) {
    SchemaScope scope(schema_with("", "<template><rule>" + field_xml("a", 0, "INT", "1") +
                                          "</rule></template><subsection><x><comment>X</comment><template>rule"
                                          "</template><desc>D</desc></x><y><comment>Y</comment><template>rule"
                                          "</template><desc>D</desc></y></subsection>"));
    TestSection s("s");
    // Items are made and stored under the section's exclusive lock, as everywhere else in these
    // tests.
    std::unique_lock guard(s);
    // An item built from list x takes the section and list names and the fields of x's template.
    Item original(s.subsections[0]);
    EXPECT_EQ(original.section, "s");
    EXPECT_EQ(original.subsection, "x");
    ASSERT_EQ(original.fields.size(), 1u);
    // push_back stores a copy, and every copy gets a new id: the stored item differs from the
    // original, and copying it once more gives a third id.
    s.subsections[1].items.push_back(original);
    const Item &stored = s.subsections[1].items.back();
    EXPECT_NE(stored.id_get(), original.id_get());
    const Item copy = stored;
    EXPECT_NE(copy.id_get(), stored.id_get());

    // Lookup by id searches every list and returns the list and an iterator to the item; the
    // original was never stored, so its id is not found and item_get returns null.
    const ItemPosition found = s.item_iterator_get(stored.id_get());
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.list, &s.subsections[1]);
    EXPECT_EQ(&*found.it, &stored);
    EXPECT_EQ(s.item_get(stored.id_get()), &stored);
    EXPECT_FALSE(s.item_iterator_get(original.id_get()).found);
    EXPECT_EQ(s.item_get(original.id_get()), nullptr);
    EXPECT_EQ(s.subsections[1].items.find("1"), nullptr);  // no field of the reserved kind
}

TEST(SectionSchema, LocksFollowTheLockMode) {
    SchemaScope scope(schema_with(field_xml("a", 0, "INT", "42")));
    TestSection rw("s", 0);
    // atomic_read returns the value of an int field, here the default 42.
    EXPECT_EQ(rw.atomic_read(&rw.fields[0].int_value), 42);
    {
        std::shared_lock a(rw);
        std::shared_lock b(rw);  // readers share a read-write section
        EXPECT_EQ(rw.name_get(), "s");
    }
    // With lock_mode 1 mutex_lock returns a held lock, and cond_timedwait with a deadline already
    // passed returns false with the lock held again.
    TestSection mx("s", 1);
    {
        auto held = mx.mutex_lock();
        std::condition_variable cond;
        EXPECT_FALSE(mx.cond_timedwait(cond, held, std::chrono::steady_clock::now()));
        EXPECT_TRUE(held.owns_lock());
    }
    EXPECT_EQ(mx.comment_get(), "S");
    // Calling mutex_lock on a read-write section must end the process with exit code 1; the
    // threadsafe style runs the death test in a freshly started child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((void)rw.mutex_lock(), testing::ExitedWithCode(1), "");  // a programming error
}

TEST(SectionSchema, UpdateRunsOnceForSectionsNeverUpdated) {
    SchemaScope scope(schema_with(""));
    TestSection s("s");
    // A new section is not marked updated until a pass has run its update().
    EXPECT_FALSE(s.updated_get());
    section_update_unbuilt();
    EXPECT_EQ(s.updates, 1);
    // The flag is set by the pass itself, since TestSection::update only counts, so the second
    // pass finds nothing to do.
    section_update_unbuilt();
    EXPECT_EQ(s.updates, 1);
}

// --- broken section files stop the process ---

namespace {

// Inside a death test: log lines go to standard error, where the test can match them.
void log_to_stderr() {
    // dup2 makes standard output another handle on standard error, so whatever is written to
    // either stream reaches the text EXPECT_EXIT matches.
    daemonize = 0;
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

}  // namespace

TEST(SectionSchemaDeath, BrokenSectionFilesStop) {
    struct Case {
        const char *what;
        std::string text;
        const char *function;  // where the fatal assertion fires
    };
    const std::string ok = field_xml("a", 0, "INT", "1");
    std::string form_full;  // form keys name positions 0 to 999 only
    // The loop includes FORM_FIELDS_MAX itself, so the schema holds one position more than form
    // keys can name.
    for (int n = 0; n <= int(FORM_FIELDS_MAX); n++) form_full += field_xml("f" + std::to_string(n), n, "INT", "1");
    // Each broken file must end the process with exit code 1 and an assertion naming the function
    // in src/section.cpp that fired: field faults in parse or type_get, layout faults in
    // schema_read. Positions must run from 0 without gaps, type names match exactly in case, and
    // comment, value and desc are required of a field, and comment, desc and global of a section.
    const Case cases[] = {
        {"n runs 0, 1, 3", schema_with(ok + field_xml("b", 1, "INT", "1") + field_xml("c", 3, "INT", "1")), "parse"},
        {"n missing", schema_with(ok + "<b><comment>B</comment><value/><type>INT</type><desc/></b>"), "parse"},
        {"n not decimal", schema_with("<a n=\"zero\"><comment>A</comment><value/><type>INT</type><desc/></a>"),
         "parse"},
        {"unknown type", schema_with(field_xml("a", 0, "INTEGER", "1")), "type_get"},
        {"type case", schema_with(field_xml("a", 0, "int", "1")), "type_get"},
        {"no comment", schema_with("<a n=\"0\"><value/><type>INT</type><desc/></a>"), "parse"},
        {"no value", schema_with("<a n=\"0\"><comment>A</comment><type>INT</type><desc/></a>"), "parse"},
        {"no desc", schema_with("<a n=\"0\"><comment>A</comment><value/><type>INT</type></a>"), "parse"},
        {"bad INT default", schema_with(field_xml("a", 0, "INT", "ten")), "parse"},
        {"bad FILE_SIZE default", schema_with(field_xml("a", 0, "FILE_SIZE", "4g")), "parse"},
        {"bad INT_RANGE bounds", schema_with(field_xml("a", 0, "INT_RANGE", "5")), "parse"},
        {"no global", "<section><s><comment>S</comment><desc>D</desc></s></section>", "schema_read"},
        {"no section comment", "<section><s><desc>D</desc><global/></s></section>", "schema_read"},
        {"section missing", "<section><t><comment>S</comment><desc>D</desc><global/></t></section>", "schema_read"},
        {"wrong root", "<sections><s><comment>S</comment><desc>D</desc><global/></s></sections>", "schema_read"},
        {"list without template",
         schema_with("", "<subsection><x><comment>X</comment><desc>D</desc></x></subsection>"), "schema_read"},
        {"1001 options", schema_with(form_full), "schema_read"},
        {"1001 entry fields", schema_with("", "<template><rule>" + form_full + "</rule></template>"), "schema_read"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT_EXIT treats this as a regex, and [0-9]+ leaves the line number open.
        const std::string want = std::string("ASSERTION: src/section.cpp:[0-9]+ in function ") + c.function;
        EXPECT_EXIT(
            {
                log_to_stderr();
                SchemaScope scope(c.text);
                TestSection s("s");
            },
            testing::ExitedWithCode(1), want);
    }
}

// The message names the section, the options block, the field, the nature text of its type and the
// default given; the parentheses are escaped because the expected text is a regex.
TEST(SectionSchemaDeath, DefaultThatDoesNotParseIsNamed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log_to_stderr();
            SchemaScope scope(schema_with(field_xml("a", 0, "INT", "1") + field_xml("size", 1, "FILE_SIZE", "4g")));
            TestSection s("s");
        },
        testing::ExitedWithCode(1),
        "section s, global: default of field size must be a file size \\(for example 120, 10K, 1M\\), but it is "
        "given value 4g");
}

// --- concurrency ---

TEST(SectionConcurrency, IdsStayUniqueAcrossTwoSections) {
    // Two sections each get 2000 items from their own thread, each thread taking only its own
    // section's lock; 4000 distinct ids show ids are unique across sections even when made at the
    // same time.
    const std::string rule = "<template><rule>" + field_xml("a", 0, "INT", "1") +
                             "</rule></template><subsection><x><comment>X</comment><template>rule</template>"
                             "<desc>D</desc></x></subsection>";
    SchemaScope scope("<section><s><comment>S</comment><desc>D</desc><global/>" + rule +
                      "</s><t><comment>T</comment><desc>D</desc><global/>" + rule + "</t></section>");
    TestSection s("s");
    TestSection t("t");
    constexpr int PER_THREAD = 2000;
    const auto add = [](Section *section) {
        for (int i = 0; i < PER_THREAD; i++) {
            std::unique_lock guard(*section);
            Subsection &list = section->subsections[0];
            list.items.push_back(Item(list));
        }
    };
    std::thread a(add, &s);
    std::thread b(add, &t);
    a.join();
    b.join();
    std::set<int> ids;
    for (Section *section : {static_cast<Section *>(&s), static_cast<Section *>(&t)})
        for (const Item &item : section->subsections[0].items) ids.insert(item.id_get());
    EXPECT_EQ(ids.size(), size_t(2 * PER_THREAD));
}

// --- configuration forms ---

namespace {

// Three choices a, b and c, titled "a title" and so on, none selected.
StringSelectVector abc_choices() {
    StringSelectVector v;
    for (const char *c : {"a", "b", "c"}) v.push_back(StringSelect{c, std::string(c) + " title", "", false});
    return v;
}

// Choice types get the three choices above; the others get the default text, with title "F title"
// and help "help".
Field form_field(FieldType type, const std::string &default_text = "") {
    if (Field::is_choice(type)) return Field(true, "f", "F title", "help", abc_choices(), type, false);
    return Field(true, "f", "F title", "help", default_text, type, false);
}

// The typed value a form sets, by type, after the text.
std::string form_summary(const Field &f) {
    // For example INT_RANGE read from "F3=1&F3_2=5" gives "1,5|1,5"; string types show only the
    // text and its bar.
    std::string v = f.value_text + "|";
    switch (f.type) {
    case FieldType::UINT:
    case FieldType::FILE_SIZE: return v + std::to_string(f.uint_value);
    case FieldType::LONG_FILE_SIZE: return v + std::to_string(f.long_value);
    case FieldType::DOUBLE: return v + std::to_string(f.double_value);
    case FieldType::STRING_RANGE:
    case FieldType::INT_RANGE: return v + std::to_string(f.int_value) + "," + std::to_string(f.int_value2);
    case FieldType::STRING_LIST:
    case FieldType::LOCAL_ADDRESS_LIST: return v + std::to_string(f.string_list.size());
    case FieldType::IP_RANGE_LIST: return v + std::to_string(f.ip_ranges.ranges.size());
    case FieldType::PORT_RANGE_LIST: return v + std::to_string(f.port_ranges.ranges.size());
    case FieldType::STRING:
    case FieldType::MULTILINE_STRING:
    case FieldType::SCORE_RANGE: return v;
    default: return v + std::to_string(f.int_value);
    }
}

std::string page_text(const Filebuf &page) { return std::string(page.view_get()); }

}  // namespace

TEST(SectionForms, ReadParsesEachTypeByTheFormRules) {
    struct Case {
        FieldType type;
        const char *default_text;
        const char *query;  // form arguments of field position 3
        const char *want;   // form_summary, or null for ConfigError
    };
    // Form keys are F plus the field position, F<n>_2 for the second value of a range, and
    // F<n>_<value> for each checkbox of a multi-select. A missing key reads as empty text, so
    // "F2=42" for position 3 leaves an INT at "|0". One-line strings refuse CR and LF, multi-line
    // strings keep them, and a checkbox counts only with the value "on" and a name matching a
    // choice exactly, giving the text "a,c" and the mask 5.
    const Case cases[] = {
        {FieldType::INT, "0", "F3=42", "42|42"},
        {FieldType::INT, "0", "F3=4x", nullptr},
        {FieldType::INT, "0", "F2=42", "|0"},  // another position's value is not this field's
        {FieldType::UINT, "0", "F3=7", "7|7"},
        {FieldType::UINT, "0", "F3=-", nullptr},
        {FieldType::BOOL, "false", "F3=true", "true|1"},
        {FieldType::BOOL, "true", "F3=TRUE", "false|0"},  // only "true" is true in a form
        {FieldType::BOOL, "true", "", "false|0"},         // no radio checked: saved as it shows
        {FieldType::STRING, "", "F3=a%3Cb%22", "a<b\"|"},
        {FieldType::STRING, "", "F3=a%0D%0AX-Injected:%201", nullptr},
        {FieldType::STRING, "", "F3=a%0Ab", nullptr},
        {FieldType::MULTILINE_STRING, "", "F3=a%0D%0Ab", "a\r\nb|"},
        {FieldType::STRING_SELECT_ONE, "", "F3=b", "b|1"},
        {FieldType::STRING_SELECT_ONE, "", "F3=B", nullptr},  // exact
        {FieldType::STRING_SELECT_ONE, "", "F3=zz", nullptr},
        {FieldType::STRING_SELECT_ONE, "", "", nullptr},
        {FieldType::STRING_SELECT_MANY, "", "F3_a=on&F3_c=on", "a,c|5"},
        {FieldType::STRING_SELECT_MANY, "", "F3_b=yes&F3_zz=on&F3_A=on", "|0"},
        {FieldType::STRING_SELECT_MANY, "", "", "|0"},
        {FieldType::STRING_LIST, "", "F3=x,y,z", "x,y,z|3"},
        {FieldType::IP_RANGE_LIST, "", "F3=10.0.0.1-10.0.0.5,192.168.0.1", "10.0.0.1-10.0.0.5,192.168.0.1|2"},
        {FieldType::IP_RANGE_LIST, "", "F3=10.0.0.0/8", nullptr},
        {FieldType::PORT_RANGE_LIST, "", "F3=80,443,100-200", "80,443,100-200|3"},
        {FieldType::PORT_RANGE_LIST, "", "F3=0", nullptr},
        {FieldType::LOCAL_ADDRESS_LIST, "", "F3=*:8080,127.0.0.2:80", "*:8080,127.0.0.2:80|2"},
        {FieldType::LOCAL_ADDRESS_LIST, "", "F3=*:8080%20", nullptr},
        {FieldType::LOCAL_ADDRESS_LIST, "", "F3=*:http", nullptr},
        {FieldType::SCORE_RANGE, "", "F3=10-20", "10-20|"},
        {FieldType::SCORE_RANGE, "", "F3=-5", "-5|"},
        {FieldType::SCORE_RANGE, "", "F3=", "|"},  // a rule not yet finished
        {FieldType::SCORE_RANGE, "", "F3=a-b", nullptr},
        {FieldType::SCORE_RANGE, "", "F3=10-20%20", nullptr},
        {FieldType::STRING_RANGE, "", "F3=a&F3_2=c", "a,c|0,2"},
        {FieldType::STRING_RANGE, "", "F3=A&F3_2=c", nullptr},  // exact, unlike the document
        {FieldType::STRING_RANGE, "", "F3=a", nullptr},
        {FieldType::INT_RANGE, "0,23", "F3=1&F3_2=5", "1,5|1,5"},
        {FieldType::INT_RANGE, "0,23", "F3=9&F3_2=2", "9,2|9,2"},  // nothing orders them
        {FieldType::INT_RANGE, "0,23", "F3=1&F3_2=24", nullptr},
        {FieldType::INT_RANGE, "0,23", "F3=-1&F3_2=5", nullptr},
        {FieldType::INT_RANGE, "0,23", "F3=1,2&F3_2=5", nullptr},
        {FieldType::FILE_SIZE, "0", "F3=10k", "10k|10240"},
        {FieldType::FILE_SIZE, "0", "F3=5g", nullptr},  // refused, never wrapped
        {FieldType::FILE_SIZE, "0", "F3=1.5m", nullptr},
        {FieldType::LONG_FILE_SIZE, "0", "F3=4g", "4g|4294967296"},
        {FieldType::DOUBLE, "", "F3=1.5", "1.5|1.500000"},
        {FieldType::DOUBLE, "", "F3=1.5x", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(Field::is_choice(c.type) ? "choice " : "") + std::to_string(int(c.type)) + " " +
                     c.query);
        Field f = form_field(c.type, c.default_text);
        // CGIMap splits the query and decodes percent escapes, so %3C reaches the field as <.
        const CGIMap args(c.query);
        if (c.want) {
            f.read(args, 3);
            EXPECT_EQ(form_summary(f), c.want);
        } else {
            EXPECT_THROW(f.read(args, 3), ConfigError);
        }
    }
}

TEST(SectionForms, ReadSelectsChoicesAndClearsRangeLists) {
    Field one = form_field(FieldType::STRING_SELECT_ONE);
    // Reading selects the chosen value and clears the others.
    one.read(CGIMap("F0=c"), 0);
    EXPECT_EQ(one.choices[2].selected, true);
    EXPECT_EQ(one.choices[0].selected || one.choices[1].selected, false);

    Field many = form_field(FieldType::STRING_SELECT_MANY);
    many.read(CGIMap("F0_b=on"), 0);
    EXPECT_EQ(std::vector<std::string>(many.string_list.begin(), many.string_list.end()),
              std::vector<std::string>{"b"});
    EXPECT_TRUE(many.choices[1].selected);
    // An empty form clears both the list and the checks, since unchecked boxes send nothing.
    many.read(CGIMap(""), 0);
    EXPECT_TRUE(many.string_list.empty());
    EXPECT_FALSE(many.choices[1].selected);

    Field range = form_field(FieldType::STRING_RANGE);
    range.read(CGIMap("F0=b&F0_2=a"), 0);
    EXPECT_TRUE(range.choices[1].selected && range.choices2[0].selected);
    EXPECT_FALSE(range.choices[0].selected || range.choices2[1].selected);

    Field ips = form_field(FieldType::IP_RANGE_LIST);
    ips.read(CGIMap("F0=10.0.0.1,10.0.0.2"), 0);
    ips.read(CGIMap("F0=10.0.0.9"), 0);
    ASSERT_EQ(ips.ip_ranges.ranges.size(), 1u);
    EXPECT_TRUE(ips.ip_ranges.has("10.0.0.9"));
    EXPECT_FALSE(ips.ip_ranges.has("10.0.0.1"));

    Field ports = form_field(FieldType::PORT_RANGE_LIST);
    ports.read(CGIMap("F0=80,81"), 0);
    ports.read(CGIMap("F0=90"), 0);
    EXPECT_FALSE(ports.port_ranges.has(80));
}

TEST(SectionForms, ReadRefusesLongValuesWhole) {
    for (const FieldType type : {FieldType::STRING, FieldType::MULTILINE_STRING, FieldType::STRING_LIST}) {
        SCOPED_TRACE(int(type));
        Field f = form_field(type, "old");
        CGIMap args;
        // FORM_VALUE_MAX bytes are accepted; one byte more refuses the whole value rather than
        // cutting it.
        args["F0"] = std::string(FORM_VALUE_MAX, 'x');
        f.read(args, 0);
        EXPECT_EQ(f.value_text.size(), FORM_VALUE_MAX);
        args["F0"] += 'x';
        Field g = form_field(type, "old");
        EXPECT_THROW(g.read(args, 0), ConfigError);
    }
}

// A NUL would be lost on the way to the file, and a page shows a value only up to it.
TEST(SectionForms, ReadRefusesNulInMultiLineValues) {
    for (const std::string &value : {std::string("a\0b", 3), std::string("\0", 1), std::string("a\r\n\0", 4)}) {
        Field f = form_field(FieldType::MULTILINE_STRING, "old");
        CGIMap args;
        args["F0"] = value;
        EXPECT_THROW(f.read(args, 0), ConfigError);
        // The refused read leaves the old text.
        EXPECT_EQ(f.value_text, "old");
    }
}

TEST(SectionForms, ReadRefusesLineEndsAndNulAnywhereInOneLineValues) {
    const std::pair<FieldType, std::string> valid[] = {
        {FieldType::INT, "42"},          {FieldType::STRING, "blocked"},         {FieldType::STRING_LIST, "a,b"},
        {FieldType::IP_RANGE_LIST, "10.0.0.1-10.0.0.9"}, {FieldType::PORT_RANGE_LIST, "80,443"},
        {FieldType::FILE_SIZE, "10 k"},  {FieldType::DOUBLE, "1.5"},             {FieldType::BOOL, "true"},
    };
    for (const auto &[type, value] : valid) {
        // The bad byte goes at every position, from before the first character to after the last,
        // into a value that is otherwise valid for its type.
        for (size_t i = 0; i <= value.size(); i++) {
            for (const char bad : {'\r', '\n', '\0'}) {
                SCOPED_TRACE(std::to_string(int(type)) + " at " + std::to_string(i) + " byte " +
                             std::to_string(int(bad)));
                // BOOL needs a true/false default and the others a parsable "0".
                Field f = form_field(type, type == FieldType::BOOL ? "false" : "0");
                CGIMap args;
                args["F0"] = value.substr(0, i) + bad + value.substr(i);
                EXPECT_THROW(f.read(args, 0), ConfigError);
            }
        }
    }
}

TEST(SectionForms, OptionalAndHiddenFields) {
    Field opt(true, "o", "O", "", "kept", FieldType::STRING, true);
    opt.active = true;
    opt.read(CGIMap("F1=new"), 1);  // no F1_active: inactive, value kept
    EXPECT_FALSE(opt.active);
    EXPECT_EQ(opt.value_text, "kept");
    opt.read(CGIMap("F1=new&F1_active=on"), 1);
    EXPECT_TRUE(opt.active);
    EXPECT_EQ(opt.value_text, "new");
    Field bad(true, "o", "O", "", "0", FieldType::INT, true);
    bad.read(CGIMap("F0=x"), 0);  // inactive: the bad value is not even read
    EXPECT_FALSE(bad.active);

    // A field off in the schema ignores the form and keeps its default in both the text and the
    // typed value.
    Field hidden(false, "h", "H", "", "5", FieldType::INT, false);
    hidden.read(CGIMap("F0=7"), 0);
    EXPECT_EQ(hidden.int_value, 5);
    EXPECT_EQ(hidden.value_text, "5");
}

TEST(SectionForms, VectorReadListsOneErrorPerBadField) {
    FieldVector v;
    v.push_back(Field(true, "a", "Hours", "", "0,23", FieldType::INT_RANGE, false));
    v.push_back(Field(true, "b", "Name", "", "", FieldType::STRING, false));
    v.push_back(Field(true, "c", "Clients", "", "", FieldType::IP_RANGE_LIST, false));
    v.push_back(Field(true, "d", "Count", "", "0", FieldType::INT, false));
    // FieldVector::read reads every field and returns one message per failure, "<title> must be
    // <nature>", in field order: F0_2=30 breaks the hour range and 1.2.3 the IP list.
    const StringList errors = v.read(CGIMap("F0=1&F0_2=30&F1=x&F2=1.2.3&F3=4"));
    EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.end()),
              (std::vector<std::string>{"Hours must be a couple of integers between 0 and 23 inclusive",
                                        "Clients must be an IP range list (see manual)"}));
    EXPECT_EQ(v[1].value_text, "x");  // the good fields were read all the same
    EXPECT_EQ(v[3].int_value, 4);
}

TEST(SectionForms, DialogDisplayShowsEachTypeEscaped) {
    struct Case {
        FieldType type;
        const char *default_text;
        const char *query;  // read first, to set the value shown
        std::vector<std::string> want;
    };
    // Each type's input element, checked by fragments: text is escaped for attributes and textarea
    // content, the checked radio or box follows the value read, and a STRING_RANGE shows two
    // selects joined by "to".
    const Case cases[] = {
        {FieldType::INT, "12", "", {"<input type=\"text\" name=\"F4\" value=\"12\" size=\"20\">"}},
        {FieldType::UINT, "7", "", {"name=\"F4\" value=\"7\""}},
        {FieldType::BOOL, "true", "F4=true",
         {"name=\"F4\" value=\"true\" checked>", "name=\"F4\" value=\"false\">"}},
        {FieldType::BOOL, "true", "F4=", {"name=\"F4\" value=\"true\">", "name=\"F4\" value=\"false\" checked>"}},
        {FieldType::STRING, "", "F4=%22%3E%3Cscript%3Ex%3C/script%3E",
         {"value=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\""}},
        {FieldType::STRING_SELECT_ONE, "", "F4=b",
         {"name=\"F4\" value=\"a\">", "name=\"F4\" value=\"b\" checked>", "b title: </font>"}},
        {FieldType::STRING_SELECT_MANY, "", "F4_a=on&F4_c=on",
         {"name=\"F4_a\" checked>", "name=\"F4_b\">", "name=\"F4_c\" checked>", "<table class=\"checklist\""}},
        {FieldType::STRING_LIST, "x,y", "", {"name=\"F4\" value=\"x,y\" size=\"80\""}},
        {FieldType::IP_RANGE_LIST, "", "F4=10.0.0.1", {"name=\"F4\" value=\"10.0.0.1\""}},
        {FieldType::PORT_RANGE_LIST, "", "F4=80", {"name=\"F4\" value=\"80\""}},
        {FieldType::STRING_RANGE, "", "F4=b&F4_2=c",
         {"<select name=\"F4\">", "<option value=\"b\" selected>b title", "<option value=\"c\">c title",
          "<select name=\"F4_2\">", "&nbsp;to "}},
        {FieldType::INT_RANGE, "0,23", "F4=3&F4_2=21",
         {"name=\"F4\" size=\"20\" value=\"3\"> to <input type=\"text\" name=\"F4_2\" size=\"20\" value=\"21\">"}},
        {FieldType::FILE_SIZE, "10k", "", {"name=\"F4\" value=\"10k\""}},
        {FieldType::MULTILINE_STRING, "", "F4=%3C/textarea%3E%3Cscript%3Ewindow.__x%3D1%3C/script%3E",
         {"<textarea name=\"F4\" cols=\"80\" rows=\"8\" wrap=\"virtual\">&lt;/textarea&gt;&lt;script&gt;window.__x=1"
          "&lt;/script&gt;</textarea></td></tr>\n"}},
        {FieldType::LONG_FILE_SIZE, "4g", "", {"name=\"F4\" value=\"4g\""}},
        {FieldType::DOUBLE, "0.5", "", {"name=\"F4\" value=\"0.5\""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.type));
        Field f = form_field(c.type, c.default_text);
        // An empty query keeps the default as the value shown.
        if (*c.query) f.read(CGIMap(c.query), 4);
        Filebuf page;
        // odd flips once per row written: starting false, the row is even and odd ends true.
        bool odd = false;
        f.dialog_display(page, CGIMap(), 4, odd);
        const std::string text = page_text(page);
        EXPECT_TRUE(odd);
        // rfind from position 0 is a starts-with test: each row opens as an even row whose label
        // cell carries the tooltip call with title and help.
        EXPECT_EQ(text.rfind("<tr class=\"entryfieldeven\"><td width=\"20%\" onMouseOver=\"EnterContent('F title', "
                             "'help'); Activate();\"",
                             0),
                  0u)
            << text;
        for (const auto &w : c.want) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
        // No raw <script may reach the page, whatever the value.
        EXPECT_EQ(text.find("<script"), std::string::npos) << text;
        // The row is closed exactly once.
        EXPECT_TRUE(text.ends_with("</td></tr>\n")) << text;
        EXPECT_FALSE(text.ends_with("</td></tr>\n</td></tr>\n")) << text;
    }
}

TEST(SectionForms, DialogDisplayTooltipsAndFlags) {
    // Title and help go into a JavaScript call in single quotes: quotes and backslashes get a
    // backslash, a newline becomes <br>, and HTML characters are escaped, so the title shows as
    // It\'s &lt;b&gt;.
    Field f(true, "f", "It's <b>", "a 'quoted' \\ help\nline", "", FieldType::STRING, true);
    f.active = true;
    Filebuf page;
    bool odd = true;
    f.dialog_display(page, CGIMap(), 0, odd);
    const std::string text = page_text(page);
    EXPECT_FALSE(odd);
    EXPECT_NE(text.find("<tr class=\"entryfieldodd\">"), std::string::npos);
    EXPECT_NE(text.find("EnterContent('It\\'s &lt;b&gt;', 'a \\'quoted\\' \\\\ help<br>line')"), std::string::npos)
        << text;
    EXPECT_NE(text.find(">It's &lt;b&gt;</td>"), std::string::npos) << text;
    // An active optional field adds an F0_active checkbox, checked.
    EXPECT_NE(text.find("<input type=\"checkbox\" name=\"F0_active\" checked>active"), std::string::npos) << text;

    Field hidden(false, "h", "H", "", "1", FieldType::INT, false);
    Filebuf none;
    // A field off in the schema writes nothing and leaves odd as it was.
    hidden.dialog_display(none, CGIMap(), 1, odd);
    EXPECT_EQ(none.size_get(), 0u);
    EXPECT_FALSE(odd);
}

TEST(SectionForms, DisplayRowsSkipHiddenEmptyAndInactiveFields) {
    // display() writes one read-only row per field shown. Fields off in the schema are skipped, an
    // optional field shows only while active, even when empty, and any other field only when its
    // text is not empty. Rows alternate even and odd among those written, and titles and values
    // are escaped.
    FieldVector v;
    v.push_back(Field(false, "hidden", "Hidden", "", "x", FieldType::STRING, false));
    v.push_back(Field(true, "one", "One <i>", "", "1 & 2", FieldType::STRING, false));
    v.push_back(Field(true, "empty", "Empty", "", "", FieldType::STRING, false));
    v.push_back(Field(true, "inactive", "Inactive", "", "y", FieldType::STRING, true));
    v.push_back(Field(true, "active", "Active", "", "", FieldType::STRING, true));
    v.back().active = true;  // shown although empty
    v.push_back(Field(true, "three", "Three", "", "3", FieldType::STRING, false));
    Filebuf page;
    v.display(page);
    EXPECT_EQ(page_text(page),
              "<tr class=\"entryfieldeven\"><td width=\"20%\">One &lt;i&gt;</td><td>1 &amp; 2</td></tr>\n"
              "<tr class=\"entryfieldodd\"><td width=\"20%\">Active</td><td></td></tr>\n"
              "<tr class=\"entryfieldeven\"><td width=\"20%\">Three</td><td>3</td></tr>\n");
}

TEST(SectionForms, ItemMatchTable) {
    // match takes optional case-insensitive regexes for a field name and a value, and returns 1
    // when one field matches both, whether or not the schema shows that field. A null regex
    // matches anything, so with neither given an item with fields matches; "host" with "hidden"
    // fails because no single field has both.
    SchemaScope scope(schema_with("", "<template><rule>" + field_xml("host_regex", 0, "STRING", "Example.com") +
                                          field_xml("secret", 1, "STRING", "Hidden", "<enabled>no</enabled>") +
                                          "</rule><bare/></template><subsection><x><comment>X</comment><template>rule"
                                          "</template><desc>D</desc></x><y><comment>Y</comment><template>bare"
                                          "</template><desc>D</desc></y></subsection>"));
    TestSection s("s");
    const Item entry(s.subsections[0]);
    const Item empty(s.subsections[1]);
    struct Case {
        const char *name;   // "" for none
        const char *value;  // "" for none
        int want;
    };
    const Case cases[] = {
        {"", "", 1},           {"host", "", 1},         {"HOST", "example", 1}, {"^host_regex$", "^example.com$", 1},
        {"host", "hidden", 0}, {"secret", "hidden", 1}, {"nomatch", "", 0},     {"", "nomatch", 0},
        {"", "hidden", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.value);
        const RegexPtr name_re = *c.name ? reg_compile(c.name, REG_POSIX_ICASE) : nullptr;
        const RegexPtr value_re = *c.value ? reg_compile(c.value, REG_POSIX_ICASE) : nullptr;
        EXPECT_EQ(entry.match(name_re.get(), value_re.get()), c.want);
        EXPECT_EQ(empty.match(name_re.get(), value_re.get()), 0);  // no fields never matches
    }
}

namespace {

// A section with two options, a shown list "x", a hidden list "h" and a list "y" of the same
// template; update() counts and can be told to refuse.
const std::string FORM_SCHEMA = schema_with(
    field_xml("enabled", 0, "BOOL", "false") + field_xml("hours", 1, "INT_RANGE", "0,23") +
        field_xml("tpl", 2, "STRING", "blocked"),
    "<template><rule>" + field_xml("path", 0, "STRING", "") + field_xml("port", 1, "PORT_RANGE_LIST", "") +
        "</rule></template><subsection>"
        "<x><comment>X list</comment><template>rule</template><desc>D</desc></x>"
        "<h><comment>H</comment><template>rule</template><desc>D</desc><enabled>false</enabled></h>"
        "<y><comment>Y</comment><template>rule</template><desc>D</desc></y></subsection>");

class FormSection : public Section {
public:
    FormSection() : Section("s", 0) {}
    void update() override {
        updates++;
        // interface_action reports this throw as a form error and restores the old values, as
        // ActionOnOptions checks.
        if (refuse) throw ConfigError("refused by the test");
    }
    void update_io() override { io_runs++; }
    int updates = 0;
    int io_runs = 0;
    bool refuse = false;
};

// Each item's first field, the path, read under the shared lock.
std::vector<std::string> paths(Section &s, const char *list) {
    std::shared_lock guard(s);
    std::vector<std::string> out;
    for (const Item &e : s.subsection_get(list)->items) out.push_back(e.fields[0].value_text);
    return out;
}

// Ids of a list's items in order, read under the shared lock.
std::vector<int> ids(Section &s, const char *list) {
    std::shared_lock guard(s);
    std::vector<int> out;
    for (const Item &e : s.subsection_get(list)->items) out.push_back(e.id);
    return out;
}

// Runs one form submission and returns its error messages; the page written is discarded.
std::vector<std::string> act(Section &s, const std::string &query) {
    CGIMap args(query.c_str());
    Filebuf page;
    const StringList errors = s.interface_action(page, args, nullptr);
    return std::vector<std::string>(errors.begin(), errors.end());
}

// Adds items straight under the exclusive lock, bypassing the form and update().
void add_entries(Section &s, const char *list, std::initializer_list<const char *> values) {
    std::unique_lock guard(s);
    Subsection *l = s.subsection_get(list);
    for (const char *v : values) {
        Item e(*l);
        e.fields[0].value_text = v;
        l->items.push_back(e);
    }
}

const std::vector<std::string> NO_ERRORS;
// The single error of an action that names no entry it may act on.
const std::vector<std::string> NO_ENTRY{std::string(FORM_NO_ENTRY)};

}  // namespace

TEST(SectionForms, ActionOnOptions) {
    SchemaScope scope(FORM_SCHEMA);
    FormSection s;
    const int *enabled = &s.fields[0].int_value;  // derived sections keep such pointers
    // action=global reads every option from the form; on success update() and update_io() run once
    // each.
    EXPECT_EQ(act(s, "action=global&F0=true&F1=2&F1_2=5&F2=noaccess"), NO_ERRORS);
    EXPECT_EQ(*enabled, 1);
    EXPECT_EQ(s.fields[1].int_value2, 5);
    EXPECT_EQ(s.fields[2].value_text, "noaccess");
    EXPECT_EQ(s.updates, 1);
    EXPECT_EQ(s.io_runs, 1);

    // One bad field: nothing changes, every bad field is named, update() still runs.
    EXPECT_EQ(act(s, "action=global&F0=false&F1=2&F1_2=99&F2=other"),
              (std::vector<std::string>{"hours title must be a couple of integers between 0 and 23 inclusive"}));
    EXPECT_EQ(*enabled, 1);
    EXPECT_EQ(s.fields[2].value_text, "noaccess");
    EXPECT_EQ(s.updates, 2);

    // Without an id only "global" and "add" act; the others change nothing and skip update().
    for (const char *q : {"action=edit&F0=false&F2=", "action=clone", "action=delete", "action=shift&direction=up",
                          "action=bogus&F0=false", "action=edit&subsection=x&F0=false"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(act(s, q), NO_ENTRY);
        EXPECT_EQ(*enabled, 1);
        EXPECT_EQ(s.fields[2].value_text, "noaccess");
    }
    EXPECT_EQ(s.updates, 2);
    EXPECT_EQ(act(s, ""), NO_ERRORS);  // no action at all
    EXPECT_EQ(s.updates, 2);

    // A refused rebuild is reported and the old values come back.
    s.refuse = true;
    // The sync time is checked only not to go backwards.
    const time_t before = documentsynctime.load();
    const auto errors = act(s, "action=global&F0=false&F1=0&F1_2=0&F2=x");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("refused by the test"), std::string::npos);
    // After the refused rebuild the earlier values are back.
    EXPECT_EQ(*enabled, 1);
    EXPECT_EQ(s.fields[2].value_text, "noaccess");
    EXPECT_GE(documentsynctime.load(), before);
}

TEST(SectionForms, ActionOnEntries) {
    SchemaScope scope(FORM_SCHEMA);
    FormSection s;
    // action=add builds an item from the list's template and appends it only when every field
    // reads; the bad port adds nothing, but update() runs for all three adds.
    EXPECT_EQ(act(s, "action=add&subsection=x&F0=%5E/secret&F1=80"), NO_ERRORS);
    EXPECT_EQ(act(s, "action=add&subsection=x&F0=two&F1=0"), (std::vector<std::string>{
                                                                 "port title must be a port range list (see manual)"}));
    EXPECT_EQ(act(s, "action=add&subsection=x&F0=two&F1="), NO_ERRORS);
    EXPECT_EQ(paths(s, "x"), (std::vector<std::string>{"^/secret", "two"}));
    EXPECT_EQ(s.updates, 3);

    // Lists that are hidden or missing are not changed, and say nothing without an id.
    EXPECT_EQ(act(s, "action=add&subsection=h&F0=z"), NO_ERRORS);
    EXPECT_EQ(act(s, "action=add&subsection=nope&F0=z"), NO_ERRORS);
    EXPECT_EQ(act(s, "action=add&F0=z"), NO_ERRORS);
    EXPECT_TRUE(paths(s, "h").empty());
    EXPECT_EQ(s.updates, 3);

    // Edit: a copy replaces the fields only when all parse; the id stays.
    int first = ids(s, "x")[0];
    EXPECT_EQ(act(s, "action=edit&subsection=x&id=" + std::to_string(first) + "&F0=edited&F1=1-2"), NO_ERRORS);
    // A bad port leaves both the path and the port of the entry as they were.
    EXPECT_EQ(act(s, "action=edit&subsection=x&id=" + std::to_string(first) + "&F0=bad&F1=x"),
              (std::vector<std::string>{"port title must be a port range list (see manual)"}));
    EXPECT_EQ(paths(s, "x"), (std::vector<std::string>{"edited", "two"}));
    EXPECT_EQ(ids(s, "x")[0], first);

    // Clone: the copy directly above the original, with an id of its own.
    EXPECT_EQ(act(s, "action=clone&subsection=x&id=" + std::to_string(ids(s, "x")[1])), NO_ERRORS);
    EXPECT_EQ(paths(s, "x"), (std::vector<std::string>{"edited", "two", "two"}));
    const auto after_clone = ids(s, "x");
    EXPECT_EQ(after_clone[0], first);
    EXPECT_NE(after_clone[1], after_clone[2]);

    // Ids of a hidden list, of another list than the one named, or of no entry.
    add_entries(s, "h", {"hidden"});
    add_entries(s, "y", {"other"});
    const int updates = s.updates;
    // A hidden list answers with no error and any other case with NO_ENTRY; an id from another
    // list or no list at all is refused, and none of these runs update().
    for (const std::string &q : {"action=delete&subsection=h&id=" + std::to_string(ids(s, "h")[0]),
                                 "action=delete&id=" + std::to_string(ids(s, "h")[0]),
                                 "action=shift&direction=top&subsection=x&id=" + std::to_string(ids(s, "y")[0]),
                                 "action=delete&subsection=nope&id=" + std::to_string(first),
                                 std::string("action=delete&subsection=x&id=999999")}) {
        SCOPED_TRACE(q);
        const auto errors = act(s, q);
        EXPECT_TRUE(errors == NO_ENTRY || (q.find("subsection=h&") != q.npos && errors.empty()));
    }
    EXPECT_EQ(s.updates, updates);
    EXPECT_EQ(paths(s, "h"), std::vector<std::string>{"hidden"});
    EXPECT_EQ(paths(s, "y"), std::vector<std::string>{"other"});
    EXPECT_EQ(paths(s, "x").size(), 3u);

    // Delete, found through the id alone.
    EXPECT_EQ(act(s, "action=delete&id=" + std::to_string(ids(s, "y")[0])), NO_ERRORS);
    EXPECT_TRUE(paths(s, "y").empty());
}

TEST(SectionForms, ShiftMovesWithinItsListAndRenumbersTheMovedEntry) {
    SchemaScope scope(FORM_SCHEMA);
    FormSection s;
    add_entries(s, "x", {"a", "b", "c", "d"});
    // Finds the entry by its path and shifts it by id, returning the old id along with the errors.
    const auto shift = [&](const char *path, const char *direction) {
        const auto p = paths(s, "x");
        const auto i = size_t(std::find(p.begin(), p.end(), path) - p.begin());
        const int id = ids(s, "x")[i];
        return std::make_pair(id, act(s, "action=shift&subsection=x&id=" + std::to_string(id) +
                                             "&direction=" + direction));
    };
    struct Case {
        const char *path;
        const char *direction;
        std::vector<std::string> want;
        bool moves;
    };
    // A move past either end, or an unknown direction, changes nothing and keeps the id; a real
    // move also gives the moved entry a new id.
    const Case cases[] = {
        {"a", "up", {"a", "b", "c", "d"}, false},     {"d", "down", {"a", "b", "c", "d"}, false},
        {"a", "top", {"a", "b", "c", "d"}, false},    {"d", "bottom", {"a", "b", "c", "d"}, false},
        {"b", "sideways", {"a", "b", "c", "d"}, false}, {"b", "up", {"b", "a", "c", "d"}, true},
        {"b", "down", {"a", "b", "c", "d"}, true},    {"c", "down", {"a", "b", "d", "c"}, true},
        {"c", "top", {"c", "a", "b", "d"}, true},     {"a", "bottom", {"c", "b", "d", "a"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.direction);
        const auto [old_id, errors] = shift(c.path, c.direction);
        EXPECT_EQ(errors, NO_ERRORS);
        EXPECT_EQ(paths(s, "x"), c.want);
        const auto now = ids(s, "x");
        EXPECT_EQ(std::find(now.begin(), now.end(), old_id) == now.end(), c.moves);
        if (c.moves) {  // the page built before the move names an id that is gone
            EXPECT_EQ(act(s, "action=delete&subsection=x&id=" + std::to_string(old_id)), NO_ENTRY);
            EXPECT_EQ(paths(s, "x"), c.want);
        }
    }
}

TEST(SectionForms, PagesShowCopiesEscaped) {
    SchemaScope scope(FORM_SCHEMA);
    FormSection s;
    add_entries(s, "x", {"^/secret\"><b>", "open"});
    add_entries(s, "h", {"hidden-entry"});
    {
        Filebuf page;
        CGIMap args;
        StringList errors;
        errors.push_back("A <must> be");
        // The page lists the escaped errors, the options form and the shown lists with their
        // entries, escaped; the hidden list is left out.
        s.interface(page, args, nullptr, errors);
        const std::string text = page_text(page);
        EXPECT_NE(text.find("<li>A &lt;must&gt; be</li>"), std::string::npos);
        EXPECT_NE(text.find("<input type=\"hidden\" name=\"action\" value=\"global\">"), std::string::npos);
        EXPECT_NE(text.find("name=\"F0\" value=\"false\" checked>"), std::string::npos);
        EXPECT_NE(text.find("^/secret&quot;&gt;&lt;b&gt;"), std::string::npos);
        // The first <b> on the page is the list title, so the entry's own <b> was escaped.
        EXPECT_EQ(text.find("<b>"), text.find("<b>X list</b>"));
        EXPECT_EQ(text.find("hidden-entry"), std::string::npos);
        // Links escape & as &amp;, and each entry gets shift links carrying its id.
        EXPECT_NE(text.find("config?section=s&amp;subsection=x&amp;dialog=show\">Add</a>"), std::string::npos);
        EXPECT_NE(text.find("&amp;action=shift&amp;id=" + std::to_string(ids(s, "x")[1]) + "&amp;direction=bottom"),
                  std::string::npos);
    }
    {
        Filebuf page;
        // matchname and matchvalue filter the entries as Item::match does, and a search hides the
        // options form.
        CGIMap args("matchname=path&matchvalue=secret");
        s.interface(page, args, nullptr, {});
        const std::string text = page_text(page);
        EXPECT_EQ(text.find("action\" value=\"global"), std::string::npos);  // a search hides the options
        EXPECT_NE(text.find("secret"), std::string::npos);
        EXPECT_EQ(text.find("open"), std::string::npos);
    }
    {
        Filebuf page;
        CGIMap args("matchvalue=(");  // does not compile: no filter
        s.interface(page, args, nullptr, {});
        EXPECT_NE(page_text(page).find("open"), std::string::npos);
    }
    // interface_dialog shows an add form for a shown list and an edit form for an id in it, an
    // error for an id absent from it or held in a hidden list, and nothing at all for a hidden or
    // unknown list.
    const struct {
        std::string query;
        std::vector<std::string> want;  // empty: nothing at all
    } dialogs[] = {
        {"subsection=x",
         {"name=\"action\" value=\"add\"", "name=\"subsection\" value=\"x\"", "name=\"F0\" value=\"\""}},
        {"subsection=x&id=" + std::to_string(ids(s, "x")[0]),
         {"name=\"action\" value=\"edit\"", "name=\"id\" value=\"" + std::to_string(ids(s, "x")[0]) + "\"",
          "value=\"^/secret&quot;&gt;&lt;b&gt;\""}},
        {"subsection=x&id=999999", {"<li>Entry ID doesn't exist</li>"}},
        {"subsection=x&id=" + std::to_string(ids(s, "h")[0]), {"<li>Entry ID doesn't exist</li>"}},
        {"subsection=h", {}},
        {"subsection=h&id=" + std::to_string(ids(s, "h")[0]), {}},
        {"subsection=nope", {}},
    };
    for (const auto &d : dialogs) {
        SCOPED_TRACE(d.query);
        Filebuf page;
        CGIMap args(d.query.c_str());
        s.interface_dialog(page, args, nullptr, {});
        const std::string text = page_text(page);
        if (d.want.empty()) {
            EXPECT_EQ(text, "");
        }
        for (const auto &w : d.want) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
        EXPECT_EQ(text.find("hidden-entry"), std::string::npos);
    }
}

TEST(SectionForms, EnabledRadiosFollowTheFirstOption) {
    SchemaScope scope(FORM_SCHEMA);
    FormSection s;
    Filebuf off;
    // When the first option is named enabled, radios named after the section, titled with its
    // comment, show on or off from that option's value.
    s.display_enabled(off);
    EXPECT_EQ(page_text(off), "<tr><td>S</td><td><input type=\"radio\" name=\"s\" value=\"on\"></td><td><input "
                              "type=\"radio\" name=\"s\" value=\"off\" checked></td></tr>\n");
    EXPECT_EQ(act(s, "action=global&F0=true&F1=0&F1_2=0&F2="), NO_ERRORS);
    Filebuf on;
    s.display_enabled(on);
    EXPECT_NE(page_text(on).find("value=\"on\" checked>"), std::string::npos);

    // A first option named otherwise makes display_enabled write nothing, even when its value is
    // true.
    SchemaScope other(schema_with(field_xml("active", 0, "BOOL", "true")));
    TestSection t("s");
    Filebuf none;
    t.display_enabled(none);
    EXPECT_EQ(none.size_get(), 0u);
}

TEST(SectionConcurrency, FormActionsAndReadersShareASection) {
    SchemaScope scope(FORM_SCHEMA);
    FormSection s;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    // Readers walk the items under the shared lock and also render the page while the main thread
    // runs actions.
    const auto reader = [&] {
        while (!done.load()) {
            {
                std::shared_lock guard(s);
                for (const Item &e : s.subsection_get("x")->items) (void)e.fields[0].value_text.size();
                (void)s.fields[0].int_value;
            }
            Filebuf page;
            CGIMap args;
            s.interface(page, args, nullptr, {});
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::thread r1(reader);
    std::thread r2(reader);
    // Each round adds an item, sets the options and shifts the new item to the top, each with one
    // update(). Rounds 0, 3, ..., 99, 34 in all, also delete the top item, so 100 - 34 = 66 items
    // remain and update() ran 3 * 100 + 34 = 334 times.
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(act(s, "action=add&subsection=x&F0=p" + std::to_string(i) + "&F1="), NO_ERRORS);
        EXPECT_EQ(act(s, std::string("action=global&F0=") + (i % 2 ? "true" : "false") + "&F1=0&F1_2=1&F2=t"),
                  NO_ERRORS);
        const int id = ids(s, "x").back();
        EXPECT_EQ(act(s, "action=shift&direction=top&subsection=x&id=" + std::to_string(id)), NO_ERRORS);
        if (i % 3 == 0) {
            EXPECT_EQ(act(s, "action=delete&subsection=x&id=" + std::to_string(ids(s, "x")[0])), NO_ERRORS);
        }
    }
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(paths(s, "x").size(), size_t(100 - 34));
    EXPECT_EQ(s.updates, 100 * 3 + 34);
}

namespace {

// Waits for `done` to hold, yielding, for at most a deadline generous enough for a loaded machine.
template <class Pred>
bool eventually(Pred done) {
    // Spins with yield rather than sleeping, giving up after 120 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Claims every reader record with threads that stay parked while it lives, so a thread started
// meanwhile has none and reads through the shared fallback.
class SlotsClaimed {
public:
    SlotsClaimed() {
        // SLOTS threads each read once and then stay parked until release, so the reader records
        // they took stay taken.
        for (size_t i = 0; i < SectionRwLock::SLOTS; i++)
            parked.emplace_back([this] {
                claim.lock_shared();  // the first read gives the thread its record, if one is free
                claim.unlock_shared();
                claimed.fetch_add(1);
                (void)eventually([this] { return release.load(); });
            });
        // The constructor returns only once every parked thread has read, so a thread started
        // afterwards finds no record free.
        EXPECT_TRUE(eventually([this] { return claimed.load() == SectionRwLock::SLOTS; }));
    }
    // Release lets the parked threads end; joining them gives their records back.
    ~SlotsClaimed() {
        release = true;
        for (auto &t : parked) t.join();
    }

private:
    SectionRwLock claim;
    std::atomic<size_t> claimed{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> parked;
};

// Runs `body` on a new thread, with or without a reader record of its own, and waits for it.
template <class Body>
void run_reader(bool has_slot, Body body) {
    std::optional<SlotsClaimed> full;
    // Claiming the records before the thread starts is what sends it to the fallback.
    if (!has_slot) full.emplace();
    std::thread t(body);
    t.join();
}

}  // namespace

// A writer gets in only once a reader that held the lock before it has left, whether that reader
// counts in a record of its own or in the shared fallback; the reader meanwhile takes the read side
// again, which must not wait for the writer that waits for it.
TEST(SectionRwLock, WriterWaitsForReadersThatMayReadAgain) {
    struct Case {
        const char *what;
        bool has_slot;
        bool lock_has_count;
    };
    for (const Case &c : {Case{"reader with a record", true, true}, Case{"reader without a record", false, true},
                          Case{"lock without a count", true, false}}) {
        SCOPED_TRACE(c.what);
        const bool has_slot = c.has_slot;
        // Locks made first take every count a record has, so the one made after them has none.
        std::vector<std::unique_ptr<SectionRwLock>> others;
        if (!c.lock_has_count)
            for (size_t i = 0; i < SectionRwLock::LOCKS; i++) others.push_back(std::make_unique<SectionRwLock>());
        SectionRwLock l;
        std::atomic<bool> writer_started{false}, released{false};
        bool saw_released = false;
        // The writer is started by the reader thread but joined here, after run_reader returns.
        std::thread writer;
        // The reader holds the read side, starts the writer, waits until it has started, then
        // takes and drops the read side 2000 more times while the writer waits. The writer notes
        // released once it gets in, so true shows it waited for the reader's last unlock.
        run_reader(has_slot, [&] {
            l.lock_shared();
            writer = std::thread([&] {
                writer_started = true;
                l.lock();
                saw_released = released.load();
                l.unlock();
            });
            EXPECT_TRUE(eventually([&] { return writer_started.load(); }));
            for (int i = 0; i < 2000; i++) {
                l.lock_shared();  // a nested read while the writer drains
                l.unlock_shared();
                std::this_thread::yield();
            }
            released = true;
            l.unlock_shared();
        });
        writer.join();
        EXPECT_TRUE(saw_released);
    }
}

// Readers with a record and readers in the fallback see a pair that writers change together only
// whole, and two readers hold the lock at once.
TEST(SectionRwLock, ReadersSeeOnlyWholeWrites) {
    SectionRwLock l;
    int first = 0, second = 0;  // guarded by l
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, inside{0}, shared_seen{0}, started{0};
    const auto reader = [&] {
        // Each reader checks the pair twice, the second time under a nested shared lock. inside
        // counts readers between lock and unlock, and finding it above 0 on entry proves two
        // readers held the lock at once.
        for (bool first_read = true; !done.load(); first_read = false) {
            std::shared_lock guard(l);
            if (inside.fetch_add(1) > 0) shared_seen.fetch_add(1);
            if (first != second) torn.fetch_add(1);
            std::shared_lock again(l);
            if (first != second) torn.fetch_add(1);
            inside.fetch_sub(1);
            if (first_read) started.fetch_add(1);
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++) readers.emplace_back(reader);
    {
        SlotsClaimed full;  // the next readers have no record
        for (int i = 0; i < 4; i++) readers.emplace_back(reader);
        // Every reader has read, so has or lacks its record, before the records are given back.
        EXPECT_TRUE(eventually([&] { return started.load() == 8; }));
    }
    // The writer bumps the two values with a yield between them, so a reader getting in meanwhile
    // would see them differ.
    for (int i = 0; i < 100; i++) {
        std::unique_lock guard(l);
        first++;
        std::this_thread::yield();
        second++;
    }
    // The readers keep going until two of them have been seen inside together.
    EXPECT_TRUE(eventually([&] { return shared_seen.load() > 0; }));
    done = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, 100);
}
