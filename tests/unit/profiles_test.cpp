/*
 * Tests profile matching, first through profile_find on a table of label and list pairs, then
 * through a fixture that builds rule items, loads them into a ProfileSection and runs passes on
 * one connection parsed from a fixed request. Each test calls load(), which replaces the first
 * subsection's items under the section's lock and calls update(); pass() then resets the
 * connection's labels and runs profiles_update at a chosen struct tm. Setters are closures that
 * each write one field of a rule's FieldVector by position. The later tests check chained rules,
 * the log field, time windows and pattern copies, and that passes racing a rule reload each see
 * one whole rule set.
 */
#include "profiles.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "header.h"
#include "log_capture.h"
#include "main.h"
#include "network.h"
#include "xml.h"
#include "test_paths.h"

namespace {

// One row of the profile_find table; want is compared exactly, so the function must return 1 or 0
// and not just any non-zero value.
struct Case {
    std::string_view labels;  // comma-separated labels in force
    std::string_view list;    // the rule's profile list
    int want;
};

constexpr Case CASES[] = {
    {"", "", 1},              // empty list matches everything
    {"a", "", 1},
    {"", "a", 0},             // no label in force, plain list
    {"b", "a", 0},
    {"a", "a", 1},
    {"b", "a,b", 1},
    {"A", "a", 0},            // case counts
    {"", "!x", 1},            // a negated entry makes a list match when nothing else decides
    {"x", "!x", 0},
    {"y", "!x", 1},
    {"x,a", "!x,a", 0},       // the first entry in force decides
    {"a", "!x,a", 1},
    {"", "!x,a", 1},
    {"a,x", "a,!x", 1},
    {"x", "a,!x", 0},
    {"z", "a,b", 0},
    {"!x", "x", 0},           // a label is never read as a negation
};

}  // namespace

// SCOPED_TRACE tags each failure with both inputs; without it a loop over the table would report
// only this test's line.
TEST(ProfileFind, Table) {
    for (const auto &c : CASES) {
        SCOPED_TRACE(std::string(c.labels) + " | " + std::string(c.list));
        const StringList labels(c.labels, ',');
        const StringList list(c.list, ',');
        EXPECT_EQ(profile_find(labels, list), c.want);
    }
}

namespace {

// Field positions of a profile rule.
enum : int {
    // Indexes into an Item's fields. They must agree with the field order of the first subsection
    // in the loaded section layout, or a setter writes the wrong field; position 1 is never set
    // here.
    F_ENABLED = 0, F_VERBOSE = 2, F_PROFILES = 3, F_SCHEME = 4, F_HOST = 5, F_PATH = 6, F_MIME = 7, F_PORTS = 8,
    F_COMMANDS = 9, F_PROXY_HOST = 10, F_REQUEST_HEADER = 11, F_RESPONSE_HEADER = 12, F_MONTHS = 13, F_DAYS = 14,
    F_WEEKDAYS = 15, F_HOURS = 16, F_MINUTES = 17, F_RANGE_MODE = 18, F_ADD = 19, F_REMOVE = 20
};

using Setter = std::function<void(FieldVector &)>;

// Text fields hold the patterns (scheme, host, path, proxy host), the mime text and the header
// texts.
Setter text(int pos, std::string v) {
    return [pos, v](FieldVector &f) { f[pos].value_text = v; };
}
// Splits v on commas, so list(F_ADD, "a,b,a") gives three entries, duplicates included.
Setter list(int pos, std::string v) {
    return [pos, v](FieldVector &f) { f[pos].string_list = StringList(v, ','); };
}
Setter number(int pos, int v) {
    return [pos, v](FieldVector &f) { f[pos].int_value = v; };
}
// Marks the field active and stores both bounds; once copied into a Profile, range(F_HOURS, 9, 17)
// gives start hour 9 and end hour 17.
Setter range(int pos, int from, int to) {
    return [pos, from, to](FieldVector &f) {
        f[pos].active = true;
        f[pos].int_value = from;
        f[pos].int_value2 = to;
    };
}
// Port text such as "8000-8100" or "80,443" is parsed into the port field's PortRangeList.
Setter ports(std::string v) {
    return [v](FieldVector &f) { f[F_PORTS].port_ranges = PortRangeList(v); };
}

// The EachConditionAlone rows are written against this request: port 8080 lies in 8000-8100 but
// not in 80,443, the host ends in example.com, the path starts with /shop/ and not /cart, and
// X-Team is red.
constexpr const char *REQUEST =
    "GET http://www.example.com:8080/shop/cart HTTP/1.1\r\nHost: www.example.com:8080\r\nX-Team: red\r\n\r\n";
// Read only when response_set(true) attaches it: image/png satisfies the mime row "image/", and
// X-Origin satisfies the response-header rows.
constexpr const char *RESPONSE = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nX-Origin: scripted\r\n\r\n";

// 2026-12-14 (a Monday) at hh:mm local time, with the weekday worked out.
struct tm local_at(int year, int mon, int mday, int hour, int min) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    // With tm_isdst at -1, mktime works out for itself whether daylight saving applies, so hour
    // and minute stay local clock time in both seasons.
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    struct tm out {};
    // localtime_r rebuilds the whole struct, filling tm_wday and tm_yday. mon is zero-based like
    // tm_mon, so mon 11 is December.
    localtime_r(&when, &out);
    return out;
}

// Puts commas only between entries, so an empty list gives "" and a single label gives just that
// label, which is what pass() results are compared to.
std::string joined(const StringList &l) {
    std::string s;
    for (const auto &n : l) s += (s.empty() ? "" : ",") + n;
    return s;
}

class ProfileRules : public ::testing::Test {
protected:
    void SetUp() override {
        // sectionxml is a global pointer. It is saved here and restored in TearDown so that code
        // run after this test sees the document it had before.
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        // Created after sectionxml points at doc; make_item and load use subsections.at(0), which
        // throws if the section has no first subsection.
        section = std::make_unique<ProfileSection>();
        conn.reset(connection_new());
        conn->request = http_header_parse_request(REQUEST);
        ASSERT_TRUE(conn->request);
        // proxyhost is a global character buffer. It is copied out and restored in TearDown; the
        // proxy-host rows match its value against "^gate\\.".
        saved_proxyhost = proxyhost;
        std::strcpy(proxyhost, "gate.example.net");
    }
    void TearDown() override {
        // Drops the parsed response before the connection goes, so the next test starts without
        // one.
        response_set(false);
        std::strcpy(proxyhost, saved_proxyhost.c_str());
        section.reset();
        sectionxml = previous;
    }

    // Passing false models a pass made before any response arrives; then the mime and
    // response-header conditions fail even when their text would match.
    void response_set(bool present) {
        conn->response = present ? http_header_parse_response(RESPONSE) : nullptr;
    }

    // Starts from the first subsection and applies the setters in order, so a later setter on the
    // same position overwrites an earlier one.
    Item make_item(const std::vector<Setter> &setters) {
        Item item(section->subsections.at(0));
        for (const auto &s : setters) s(item.fields);
        return item;
    }

    void load(const std::vector<std::vector<Setter>> &rules) {
        // The section is locked while its items change and while update() rebuilds the rules that
        // later passes take from them.
        std::unique_lock guard(*section);
        Subsection &l = section->subsections.at(0);
        l.items.clear();
        for (const auto &r : rules) l.items.push_back(make_item(r));
        section->update();
    }

    // The labels after one pass that starts from `start`.
    std::string pass(const struct tm &now, std::string_view start = "") {
        // Each pass starts from start and not from the previous pass's labels, so calls are
        // independent; an empty start means no label in force.
        conn->active_profiles = StringList(start, ',');
        section->profiles_update(conn.get(), now);
        return joined(conn->active_profiles);
    }

    // Hour 12 lies inside the 11-13 window and outside 13-14, which the hour rows rely on.
    const struct tm monday_noon = local_at(2026, 11, 14, 12, 0);
    // doc owns the layout while sectionxml points at it, so it must outlive section; previous
    // holds the pointer to put back.
    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<ProfileSection> section;
    std::unique_ptr<CONNECTION_T> conn;
    std::string saved_proxyhost;
};

// One condition tried alone: response and commands set the connection's state before the pass, and
// want says whether the rule should fire.
struct Condition {
    const char *what;
    Setter set;
    bool response;  // the connection has the response header
    bool commands;  // the request carries the "fresh" URL command
    bool want;
};

}  // namespace

TEST_F(ProfileRules, EachConditionAlone) {
    // The matching rows show how the conditions compare: "EXAMPLE\\.com$" matches the lower-case
    // host, the response-header text "x-origin: SCRIPTED" matches whatever its case, "image/"
    // matches image/png, and a command list matches when any listed command was given. A host
    // pattern that fails to compile sets no condition, so that rule still fires.
    const Condition conditions[] = {
        {"enabled", number(F_ENABLED, 1), false, false, true},
        {"disabled", number(F_ENABLED, 0), false, false, false},
        {"profile list in force", list(F_PROFILES, "base"), false, false, true},
        {"profile list not in force", list(F_PROFILES, "other"), false, false, false},
        {"port", ports("8000-8100"), false, false, true},
        {"other port", ports("80,443"), false, false, false},
        {"mime", text(F_MIME, "image/"), true, false, true},
        {"other mime", text(F_MIME, "text/"), true, false, false},
        {"mime before the response", text(F_MIME, "image/"), false, false, false},
        {"request header", text(F_REQUEST_HEADER, "X-Team: red"), false, false, true},
        {"request header absent", text(F_REQUEST_HEADER, "X-Team: blue"), false, false, false},
        {"response header", text(F_RESPONSE_HEADER, "x-origin: SCRIPTED"), true, false, true},
        {"response header absent", text(F_RESPONSE_HEADER, "X-Other"), true, false, false},
        {"response header before the response", text(F_RESPONSE_HEADER, "X-Origin"), false, false, false},
        {"scheme", text(F_SCHEME, "^http$"), false, false, true},
        {"other scheme", text(F_SCHEME, "^ftp$"), false, false, false},
        {"host", text(F_HOST, "EXAMPLE\\.com$"), false, false, true},
        {"other host", text(F_HOST, "example\\.org"), false, false, false},
        {"path", text(F_PATH, "^/shop/"), false, false, true},
        {"other path", text(F_PATH, "^/cart"), false, false, false},
        {"url command", list(F_COMMANDS, "nocache,fresh"), false, true, true},
        {"url command not given", list(F_COMMANDS, "fresh"), false, false, false},
        {"other url command", list(F_COMMANDS, "nocache"), false, true, false},
        {"proxy host", text(F_PROXY_HOST, "^gate\\."), false, false, true},
        {"other proxy host", text(F_PROXY_HOST, "^other\\."), false, false, false},
        {"hour window", range(F_HOURS, 11, 13), false, false, true},
        {"hour window missed", range(F_HOURS, 13, 14), false, false, false},
        {"pattern that does not compile", text(F_HOST, "(["), false, false, true},
    };
    for (const auto &c : conditions) {
        SCOPED_TRACE(c.what);
        // Each rule also carries range mode 1 and adds "hit"; the pass starts from "base", so a
        // match gives "base,hit" and a miss leaves "base", which also checks the profile-list rows
        // against "base".
        load({{c.set, number(F_RANGE_MODE, 1), list(F_ADD, "hit")}});
        response_set(c.response);
        // The connection is shared by all rows, so commands are cleared each time; the fresh
        // command is sent with no value.
        conn->commands.clear();
        if (c.commands) conn->commands.push_back({"fresh", std::nullopt});
        EXPECT_EQ(pass(monday_noon, "base"), c.want ? "base,hit" : "base");
    }
}

// A rule with nothing but an add label fires for a GET at noon, for a CONNECT at midnight in
// another year and month, and with no request at all.
TEST_F(ProfileRules, EmptyRuleMatchesEveryRequest) {
    load({{list(F_ADD, "all")}});
    EXPECT_EQ(pass(monday_noon), "all");
    conn->request = http_header_parse_request("CONNECT host.example:443 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(conn->request);
    EXPECT_EQ(pass(local_at(2027, 0, 1, 0, 0)), "all");
    conn->request.reset();  // even without a request record
    EXPECT_EQ(pass(monday_noon), "all");
}

// Rules run in order, and each sees the labels left by the ones before it: a is added, which lets
// the second rule add b; the third removes a; the fourth fails because b is now in force. The log
// field gets the same text as the labels.
TEST_F(ProfileRules, RulesChainWithinOnePass) {
    load({{list(F_ADD, "a")},
          {list(F_PROFILES, "a"), list(F_ADD, "b")},
          {list(F_REMOVE, "a")},
          {list(F_PROFILES, "!b"), list(F_ADD, "never")}});
    EXPECT_EQ(pass(monday_noon), "b");
    EXPECT_EQ(conn->log_entry.profiles, "b");
}

TEST_F(ProfileRules, AddsOnceRemovesAllAndJoins) {
    // The first rule adds a only once; the second removes zz, which is not in force.
    load({{list(F_ADD, "a,b,a")}, {list(F_REMOVE, "zz")}});
    EXPECT_EQ(pass(monday_noon), "a,b");
    EXPECT_EQ(conn->log_entry.profiles, "a,b");
    // b stays first because it was in force, and a is appended after it.
    EXPECT_EQ(pass(monday_noon, "b"), "b,a");  // labels already in force are not added again

    load({{list(F_REMOVE, "x")}});
    // Removal drops both copies of x from "x,y,x" and keeps y.
    EXPECT_EQ(pass(monday_noon, "x,y,x"), "y");  // every equal label goes
    EXPECT_EQ(conn->log_entry.profiles, "y");
    EXPECT_EQ(pass(monday_noon, "y"), "y");  // removing a label not in force changes nothing
}

// A pass that ends with no labels writes "-" to the log field instead of an empty string.
TEST_F(ProfileRules, LogFieldIsDashWithoutLabels) {
    load({{list(F_PROFILES, "x"), list(F_ADD, "never")}});
    EXPECT_EQ(pass(monday_noon), "");
    EXPECT_EQ(conn->log_entry.profiles, "-");

    load({{list(F_ADD, "a")}});
    EXPECT_EQ(pass(monday_noon), "a");
    load({{list(F_REMOVE, "a")}});
    EXPECT_EQ(pass(monday_noon, "a"), "");
    EXPECT_EQ(conn->log_entry.profiles, "-");  // not the text of the earlier pass
}

// Each load decides afresh whether a pass reads any rule, on either road (its own clock or a
// given time); a pass that reads none still logs the labels already in force.
TEST_F(ProfileRules, EveryLoadDecidesWhetherAPassReadsRules) {
    struct Case {
        const char *what;
        std::vector<std::vector<Setter>> rules;
        const char *want;
    };
    // The fourth case follows the third on the same fixture, so a rule set that could fire on the
    // last load must not make this load's disabled-only set fire.
    const Case cases[] = {
        {"none", {}, "x"},
        {"only disabled", {{number(F_ENABLED, 0), list(F_ADD, "off")}}, "x"},
        {"enabled behind disabled", {{number(F_ENABLED, 0), list(F_ADD, "off")}, {list(F_ADD, "on")}}, "x,on"},
        {"disabled again", {{number(F_ENABLED, 0), list(F_ADD, "on")}}, "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(c.rules);
        EXPECT_EQ(pass(monday_noon, "x"), c.want);
        EXPECT_EQ(conn->log_entry.profiles, c.want);
        // The second road calls profiles_update without a time, so the pass uses its own clock;
        // these rules have no time window, so the result must match the first road.
        conn->active_profiles = StringList("x", ',');
        section->profiles_update(conn.get());
        EXPECT_EQ(joined(conn->active_profiles), c.want);
        EXPECT_EQ(conn->log_entry.profiles, c.want);
    }
}

// Two labels of 300 and 2100 characters join to 2401 characters, which both the labels and the log
// field must hold in full.
TEST_F(ProfileRules, LongLabelsAreKeptWhole) {
    const std::string label(300, 'q');
    const std::string many = label + "," + std::string(2100, 'r');
    load({{list(F_ADD, many)}});
    EXPECT_EQ(pass(monday_noon), many);
    EXPECT_EQ(conn->log_entry.profiles, many);
}

TEST_F(ProfileRules, VerboseRulesLogAfterThePass) {
    const int saved = loglevel;
    // loglevel is global; the LOG_PROFILES bit turns on profile logging and is reset to the saved
    // value before the counts are checked.
    loglevel |= LOG_PROFILES;
    LogCapture log;
    // Only the first rule is verbose: it adds b and removes x. The second adds quiet silently.
    load({{number(F_VERBOSE, 1), list(F_ADD, "b"), list(F_REMOVE, "x")}, {list(F_ADD, "quiet")}});
    EXPECT_EQ(pass(monday_noon), "b,quiet");
    EXPECT_EQ(pass(monday_noon, "b"), "b,quiet");  // b already in force: not added, not logged
    loglevel = saved;
    // The first pass logs adding b; the second starts with b in force, so it logs no addition.
    EXPECT_EQ(log.count("Added Profile: b"), 1);
    EXPECT_EQ(log.count("Removed Profile: x"), 2);  // logged though x was never in force
    EXPECT_EQ(log.count("Profile: quiet"), 0);
}

namespace {

// One time-window case: the range setters, the range mode, the time of the pass and whether the
// rule should fire.
struct Window {
    const char *what;
    std::vector<Setter> ranges;
    int mode;
    struct tm at;
    bool want;
};

}  // namespace

// Hours 9-17 take in 17:59 and leave out 18:00, so the end hour counts through its last minute;
// the 17:59 row falls on a Saturday, so an hours-only rule ignores the weekday. Weekdays 1-5 miss
// a Saturday (tm_wday 6). In mode 0, with days 1-2 and hours 22-6, 23:00 on day 1 and 05:00 on day
// 2 match but 12:00 on day 2 and 21:00 on day 1 do not, so a start hour past the end hour reaches
// across midnight. Months use tm_mon, so 5-7 takes 6 and misses 8.
TEST_F(ProfileRules, TimeWindows) {
    // 2026-12-12 is a Saturday, 2026-12-14 a Monday.
    const Window windows[] = {
        {"08:59", {range(F_HOURS, 9, 17)}, 1, local_at(2026, 11, 14, 8, 59), false},
        {"09:00", {range(F_HOURS, 9, 17)}, 1, local_at(2026, 11, 14, 9, 0), true},
        {"17:59", {range(F_HOURS, 9, 17)}, 1, local_at(2026, 11, 12, 17, 59), true},
        {"18:00", {range(F_HOURS, 9, 17)}, 1, local_at(2026, 11, 14, 18, 0), false},
        {"saturday 10:00", {range(F_WEEKDAYS, 1, 5), range(F_HOURS, 8, 17)}, 1, local_at(2026, 11, 12, 10, 0), false},
        {"monday 10:00", {range(F_WEEKDAYS, 1, 5), range(F_HOURS, 8, 17)}, 1, local_at(2026, 11, 14, 10, 0), true},
        {"day 1 23:00", {range(F_DAYS, 1, 2), range(F_HOURS, 22, 6)}, 0, local_at(2027, 1, 1, 23, 0), true},
        {"day 2 05:00", {range(F_DAYS, 1, 2), range(F_HOURS, 22, 6)}, 0, local_at(2027, 1, 2, 5, 0), true},
        {"day 2 12:00", {range(F_DAYS, 1, 2), range(F_HOURS, 22, 6)}, 0, local_at(2027, 1, 2, 12, 0), false},
        {"day 1 21:00", {range(F_DAYS, 1, 2), range(F_HOURS, 22, 6)}, 0, local_at(2027, 1, 1, 21, 0), false},
        {"no range, mode 0", {}, 0, local_at(2026, 5, 30, 3, 17), true},
        {"no range, mode 1", {}, 1, local_at(2026, 0, 1, 0, 0), true},
        {"months", {range(F_MONTHS, 5, 7)}, 1, local_at(2026, 6, 15, 12, 0), true},
        {"months missed", {range(F_MONTHS, 5, 7)}, 1, local_at(2026, 8, 15, 12, 0), false},
        {"minutes", {range(F_MINUTES, 0, 29)}, 1, local_at(2026, 8, 15, 12, 30), false},
    };
    for (const auto &w : windows) {
        SCOPED_TRACE(w.what);
        // Each case becomes one rule of its ranges, its mode and an add of "t", so a match gives
        // "t" and a miss "".
        std::vector<Setter> rule = w.ranges;
        rule.push_back(number(F_RANGE_MODE, w.mode));
        rule.push_back(list(F_ADD, "t"));
        load({rule});
        EXPECT_EQ(pass(w.at), w.want ? "t" : "");
    }
}

TEST_F(ProfileRules, CopiesCompileTheirOwnPatterns) {
    // The Profile is built straight from an item, without loading a section, so only its own
    // fields are checked.
    const Profile p(make_item({text(F_HOST, "example"), text(F_PATH, "(["), range(F_HOURS, 9, 17)}));
    const Profile copy(p);
    ASSERT_TRUE(copy.host_re);
    // A copy compiles its patterns again instead of sharing the compiled objects, so the two
    // pointers differ.
    EXPECT_NE(copy.host_re.get(), p.host_re.get());
    EXPECT_FALSE(copy.path_re);  // did not compile: no condition
    EXPECT_FALSE(copy.protocol_re);  // empty: no condition
    EXPECT_EQ(copy.time_start.hour.present, 1);
    EXPECT_EQ(copy.time_start.hour.value, 9);
    EXPECT_EQ(copy.time_end.hour.value, 17);
    // Only the hour range was set, so the year and month parts of the window are not present.
    EXPECT_EQ(copy.time_start.year.present, 0);
    EXPECT_EQ(copy.time_start.mon.present, 0);
}

// A pass keeps the rules it took: a load replaces the set in force and leaves a held one whole.
TEST_F(ProfileRules, LoadLeavesAHeldRuleSetWhole) {
    load({{list(F_ADD, "first")}});
    // rules_get hands out a handle to the rule set now in force; the next load must replace that
    // set and leave the one held here unchanged.
    const auto held = section->rules_get();
    load({{list(F_ADD, "second")}, {list(F_ADD, "third")}});
    ASSERT_EQ(held->rules.size(), 1u);
    EXPECT_EQ(joined(held->rules[0].add_profiles), "first");
    ASSERT_EQ(section->rules_get()->rules.size(), 2u);
    // The pass uses the new set of two rules, and their labels appear in rule order.
    EXPECT_EQ(pass(monday_noon), "second,third");
}

// Passes on their own connections while the rules are replaced: every pass sees one rule set
// whole, and labels never cross connections.
TEST_F(ProfileRules, PassesRaceRuleReplacement) {
    constexpr int THREADS = 8;
    std::vector<Item> set_a, set_b;
    for (int i = 0; i < THREADS; i++) {
        const std::string c = "c" + std::to_string(i), n = std::to_string(i);
        // Thread i starts each pass with label c_i, so only its own two rules fire. A result such
        // as "c0,a0,b2_0" would show a pass that saw parts of two rule sets.
        set_a.push_back(make_item({list(F_PROFILES, c), list(F_ADD, "a" + n)}));
        set_a.push_back(make_item({list(F_PROFILES, c), list(F_ADD, "a2_" + n)}));
        set_b.push_back(make_item({list(F_PROFILES, c), list(F_ADD, "b" + n)}));
        set_b.push_back(make_item({list(F_PROFILES, c), list(F_ADD, "b2_" + n)}));
    }
    {
        // The workers start against set_a, loaded like load() does it.
        std::unique_lock guard(*section);
        section->subsections.at(0).items.assign(set_a.begin(), set_a.end());
        section->update();
    }
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    const struct tm now = monday_noon;
    for (int i = 0; i < THREADS; i++) {
        // Each worker has its own connection and runs passes on the shared section while the main
        // thread swaps the items.
        workers.emplace_back([&, i] {
            std::unique_ptr<CONNECTION_T> c(connection_new());
            c->request = http_header_parse_request(REQUEST);
            const std::string n = std::to_string(i), start = "c" + n;
            // The only results accepted: both a-labels or both b-labels after the start label.
            const std::string whole_a = start + ",a" + n + ",a2_" + n, whole_b = start + ",b" + n + ",b2_" + n;
            for (int k = 0; k < 2000 && !done.load(); k++) {
                c->active_profiles = StringList(start, ',');
                section->profiles_update(c.get(), now);
                const std::string got = joined(c->active_profiles);
                if (got != whole_a && got != whole_b) bad.fetch_add(1);
                // The log field must hold exactly the labels of the same pass, not text from
                // another pass or thread.
                if (c->log_entry.profiles != got) bad.fetch_add(1);
            }
        });
    }
    // 200 swaps, from set_b to set_a and back. The items change under the section's lock, and
    // update_now runs after that lock is released.
    for (int k = 0; k < 200; k++) {
        {
            std::unique_lock guard(*section);
            const auto &from = k % 2 ? set_a : set_b;
            section->subsections.at(0).items.assign(from.begin(), from.end());
        }
        section->update_now();
    }
    // Ends the workers' loops early once the swaps are done; join waits for their last passes
    // before bad is read.
    done = true;
    for (auto &t : workers) t.join();
    EXPECT_EQ(bad.load(), 0);
}
