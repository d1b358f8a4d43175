/*
 * Unit tests for redirect rules: redirect_result_parse splitting and checking a rewrite result,
 * and RedirectSection applying configured rules to a request URL or a response Location. The
 * RedirectRules fixture loads the section layout from etc/section.xml into the global sectionxml,
 * fills rule items field by field under the section's lock and calls update(); each test then
 * parses a request or sets a Location and calls redirect_do. Other tests cover a rule set held
 * across a reload, reads during concurrent reloads, and a pattern that reaches its matching limit.
 */
#include "redirect.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "header.h"
#include "log_capture.h"
#include "network.h"
#include "test_paths.h"
#include "urlcommand.h"
#include "xml.h"

namespace {

// Any byte at or below 0x20, or DEL, counts as unsafe, so space, tab, CR, LF and NUL all fail.
bool has_unsafe_byte(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c == 0x7F) return true;
    }
    return false;
}

// One row: the result and coding given, whether it is accepted, and the expected parts; a port of
// -1 means none was given.
struct SplitCase {
    std::string_view result;
    int coding;
    bool ok;
    std::string_view text, protocol, host;
    int port;
    std::string_view path;
};

// Protocol and host come out lowercased while text keeps the given case; user info and an empty
// port (":/") are dropped; a missing path becomes "/", with a query "/?q=1". Coding 4 on
// "/a%41%0a" decodes %41 to 'A' and %0a to LF, which is re-encoded upper-case as %0A.
const SplitCase SPLITS[] = {
    {"http://origin.test/new/a?b=1", 0, true, "http://origin.test/new/a?b=1", "http", "origin.test", -1, "/new/a?b=1"},
    {"http://origin.test:8080/y", 0, true, "http://origin.test:8080/y", "http", "origin.test", 8080, "/y"},
    {"http://u@origin.test/z", 0, true, "http://u@origin.test/z", "http", "origin.test", -1, "/z"},
    {"http://u:p@origin.test:81/z", 0, true, "http://u:p@origin.test:81/z", "http", "origin.test", 81, "/z"},
    {"http://origin.test:/z", 0, true, "http://origin.test:/z", "http", "origin.test", -1, "/z"},
    {"http://origin.test", 0, true, "http://origin.test", "http", "origin.test", -1, "/"},
    {"http://origin.test?q=1", 0, true, "http://origin.test?q=1", "http", "origin.test", -1, "/?q=1"},
    {"HTTPS://Origin.Test/x", 0, true, "HTTPS://Origin.Test/x", "https", "origin.test", -1, "/x"},
    {"/only/path?x", 0, true, "/only/path?x", "", "", -1, "/only/path?x"},
    {"/", 0, true, "/", "", "", -1, "/"},
    {"origin.test/x", 0, true, "origin.test/x", "", "origin.test", -1, "/x"},
    {"origin.test:90", 0, true, "origin.test:90", "", "origin.test", 90, "/"},
    {"http://xx--bypass.origin.test/x", 0, true, "http://xx--bypass.origin.test/x", "http", "xx--bypass.origin.test",
     -1, "/x"},
    // Coding: 1 encodes what follows the first "/", 4 decodes it, both together encode.
    {"http://h/a b?c=d", 1, true, "http://h/a+b%3fc%3dd", "http", "h", -1, "/a+b%3fc%3dd"},
    {"http://h/a%20b%0d%0aX", 4, true, "http://h/a%20b%0D%0AX", "http", "h", -1, "/a%20b%0D%0AX"},
    {"http://h/a%20b", 5, true, "http://h/a%2520b", "http", "h", -1, "/a%2520b"},
    {"/a%41%0a", 4, true, "/aA%0A", "", "", -1, "/aA%0A"},
    {"http://h", 1, true, "http://h", "http", "h", -1, "/"},
    // Control bytes and blanks after the host are encoded, never passed on.
    {"http://h/a\r\nX-Evil: 1", 0, true, "http://h/a%0D%0AX-Evil:%201", "http", "h", -1, "/a%0D%0AX-Evil:%201"},
    {"http://h?a b", 0, true, "http://h?a%20b", "http", "h", -1, "/?a%20b"},
    {std::string_view("/a\0b\x7f", 5), 0, true, "/a%00b%7F", "", "", -1, "/a%00b%7F"},
    // Refused: such bytes in scheme or host, hosts that are no host names, no URL at all.
    {"http://ori\r\ngin.test/x", 0, false, "", "", "", 0, ""},
    {"http://origin test/x", 0, false, "", "", "", 0, ""},
    {"http://h%0d%0aX/x", 4, false, "", "", "", 0, ""},  // decoding only touches the path
    {"ht tp://h/", 0, false, "", "", "", 0, ""},
    {"ht_tp://h/", 0, false, "", "", "", 0, ""},
    {"://h/", 0, false, "", "", "", 0, ""},
    {"http://h\x7f/", 0, false, "", "", "", 0, ""},
    {"http:///x", 0, false, "", "", "", 0, ""},
    {"http://h:99999/", 0, false, "", "", "", 0, ""},
    {"http://h:0/", 0, false, "", "", "", 0, ""},
    {"http://h:8a/", 0, false, "", "", "", 0, ""},
    {"http://a<b>/", 0, false, "", "", "", 0, ""},
    {"", 0, false, "", "", "", 0, ""},
    {"?q", 0, false, "", "", "", 0, ""},
};

}  // namespace

TEST(RedirectResult, SplitsAndChecksResults) {
    for (const auto &c : SPLITS) {
        SCOPED_TRACE(std::string(c.result) + " coding " + std::to_string(c.coding));
        const auto t = redirect_result_parse(c.result, c.coding);
        // ASSERT stops at the first row whose acceptance differs, because a missing result's
        // fields cannot be read.
        ASSERT_EQ(t.has_value(), c.ok);
        if (!t) continue;
        EXPECT_EQ(t->text, c.text);
        EXPECT_EQ(t->protocol, c.protocol);
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->path, c.path);
    }
}

// Whatever byte lands wherever in a result, what is accepted can go into a request line or a
// Location as it is.
TEST(RedirectResult, NoUnsafeByteIsEverAccepted) {
    // The bases cover user info with port and query, a bare path, a host without scheme, and a
    // host alone.
    const std::string bases[] = {"http://u@origin.test:81/new/a?b=1", "/p/q?r", "origin.test/x", "http://h"};
    const char bytes[] = {'\r', '\n', '\0', ' ', '\t', '\x7f', '%'};
    int accepted = 0;
    for (const auto &base : bases)
        for (size_t at = 0; at <= base.size(); at++)
            for (char b : bytes)
                for (int coding = 0; coding < 8; coding++) {
                    std::string r = base;
                    r.insert(at, 1, b);
                    // A '%' gets "0d%0a" after it, forming an escaped CR LF that decoding codings
                    // would turn into raw bytes.
                    if (b == '%') r.insert(at + 1, "0d%0a");
                    const auto t = redirect_result_parse(r, coding);
                    if (!t) continue;
                    accepted++;
                    SCOPED_TRACE(r);
                    EXPECT_FALSE(has_unsafe_byte(t->text));
                    EXPECT_FALSE(has_unsafe_byte(t->path));
                    EXPECT_FALSE(has_unsafe_byte(t->protocol));
                    EXPECT_TRUE(t->host.empty() || header_host_valid(t->host));
                    EXPECT_TRUE(t->path.starts_with('/'));
                }
    // At least one variant must be accepted, or the checks above would have run on nothing.
    EXPECT_GT(accepted, 0);
}

namespace {

// A rule as the tests describe it; the defaults apply it to both kinds, with no port, no coding,
// enabled and no profiles.
struct Rule {
    std::string pattern;
    std::string replacement;
    int applies_to;
    int port;
    int coding;
    bool enabled;
    std::string profiles;

    Rule(std::string pattern, std::string replacement, int applies_to = REDIRECT_APPLIES_BOTH, int port = -1,
         int coding = 0, bool enabled = true, std::string profiles = "")
        : pattern(std::move(pattern)), replacement(std::move(replacement)), applies_to(applies_to), port(port),
          coding(coding), enabled(enabled), profiles(std::move(profiles)) {}
};

class RedirectRules : public ::testing::Test {
protected:
    // The previous sectionxml is kept for TearDown, and the section is created only after the
    // swap; load({}) starts each test enabled with no rules.
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<RedirectSection>();
        conn.reset(connection_new());
        load({});
    }
    void TearDown() override {
        // Undoes SetUp in reverse order: the section goes before sectionxml is restored.
        section.reset();
        sectionxml = previous;
        conn->response.reset();
    }

    // Field indices used here: 0 enabled, 2 profiles, 3 pattern, 4 replacement, 5 port, 6 client
    // redirection, 7 coding, 8 applies_to.
    void load(const std::vector<Rule> &rules, bool enabled = true) {
        std::unique_lock guard(*section);
        section->fields[0].int_value = enabled ? 1 : 0;
        Subsection &list = section->subsections.at(0);
        // Clearing first makes every load replace the whole list instead of adding to it.
        list.items.clear();
        for (const auto &r : rules) {
            Item item(list);
            item.fields[0].int_value = r.enabled ? 1 : 0;
            item.fields[2].string_list = StringList(r.profiles, ',');
            item.fields[3].value_text = r.pattern;
            item.fields[4].value_text = r.replacement;
            item.fields[5].int_value = r.port;
            item.fields[6].int_value = 0;  // client redirection needs a client: end to end
            item.fields[7].int_value = r.coding;
            item.fields[8].int_value = r.applies_to;
            list.items.push_back(std::move(item));
        }
        // Runs while the lock is still held; later redirect_do calls see the new rules.
        section->update();
    }

    void request(std::string_view line) {
        // Every request carries Host: old.test, including origin-form ones.
        conn->request = http_header_parse_request(std::string(line) + "\r\nHost: old.test\r\n\r\n");
        ASSERT_NE(conn->request, nullptr);
    }

    // Builds a 301 response whose Location is the given text, replacing any earlier response.
    void response_location(std::string_view location) {
        auto h = header_new();
        h->type = HEADER_RESPONSE;
        h->status = 301;
        h->location = location;
        conn->response.reset();
        conn->response = std::move(h);
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<RedirectSection> section;
    std::unique_ptr<CONNECTION_T> conn;
};

}  // namespace

// The result has no port, so the rule's 8080 is used and appears in the rebuilt url; the log shows
// both URLs without it.
TEST_F(RedirectRules, RewritesRequestInsideTheProxy) {
    LogCapture log;
    load({{R"(^http://old\.test/(.*))", "http://origin.test/new/$1", REDIRECT_APPLIES_REQUEST, 8080}});
    request("GET http://old.test/a?b=1 HTTP/1.1");
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
    const HEADER &req = *conn->request;
    EXPECT_EQ(req.host, "origin.test");
    EXPECT_EQ(req.path, "/new/a?b=1");
    EXPECT_EQ(req.port, 8080);
    EXPECT_EQ(req.type, HEADER_ABSOLUTE_URL);
    EXPECT_EQ(req.url, "http://origin.test:8080/new/a?b=1");
    EXPECT_TRUE(log.has("redirect: request for http://old.test/a?b=1 to http://origin.test/new/a?b=1"));
}

// The rebuilt url always carries a port: the result's own, else the rule's, else the scheme
// default, such as 80 for http or 21 after the scheme changes to ftp.
TEST_F(RedirectRules, ResultShapes) {
    struct Case {
        std::string replacement;
        int rule_port;
        std::string_view want_url;
    };
    const Case cases[] = {
        {"/elsewhere/$1", -1, "http://old.test:80/elsewhere/a"},       // scheme and host kept
        {"/elsewhere/$1", 81, "http://old.test:81/elsewhere/a"},       // the rule's port
        {"http://origin.test", -1, "http://origin.test:80/"},          // no path: "/"
        {"http://origin.test:82/y", 81, "http://origin.test:82/y"},    // the result's port wins
        {"http://u@origin.test/z", -1, "http://origin.test:80/z"},     // the user is dropped
        {"origin.test/$1", -1, "http://origin.test:80/a"},             // scheme kept
        {"ftp://origin.test/$1", -1, "ftp://origin.test:21/a"},        // a defaulted port: the new scheme's
        {"ftp://origin.test/$1", 81, "ftp://origin.test:81/a"},        // the rule's port still wins
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.replacement);
        load({{R"(^http://old\.test/(.*))", c.replacement, REDIRECT_APPLIES_BOTH, c.rule_port}});
        request("GET http://old.test/a HTTP/1.1");
        EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
        EXPECT_EQ(conn->request->url, c.want_url);
    }
}

TEST_F(RedirectRules, AppliesToKinds) {
    struct Case {
        int applies_to;
        bool request, location;
    };
    // 0 rewrites only Locations, 1 only requests, 2 both; 3 and -1 rewrite neither.
    const Case cases[] = {{0, false, true}, {1, true, false}, {2, true, true}, {3, false, false}, {-1, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.applies_to);
        load({{R"(^http://old\.test/(.*))", "http://origin.test/$1", c.applies_to}});
        request("GET http://old.test/a HTTP/1.1");
        response_location("http://old.test/x");
        EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
        EXPECT_EQ(conn->request->host, c.request ? "origin.test" : "old.test");
        EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_LOCATION), 0);
        EXPECT_EQ(conn->response->location, c.location ? "http://origin.test/x" : "http://old.test/x");
    }
}

TEST_F(RedirectRules, OnlyTheFirstMatchingRuleApplies) {
    LogCapture log;
    // In order: a non-matching rule, a disabled one, one limited to the "staff" profile, the rule
    // that applies, and one matching the first result, showing a result is not fed to later rules.
    load({{"nomatch", "http://wrong.test/"},
          {"disabled", "http://wrong.test/", REDIRECT_APPLIES_BOTH, -1, 0, false},
          {"old", "http://staff.test/", REDIRECT_APPLIES_BOTH, -1, 0, true, "staff"},
          {"old", "http://first.test/"},
          {"first", "http://second.test/"}});
    response_location("http://old.test/x");
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_LOCATION), 0);
    EXPECT_EQ(conn->response->location, "http://first.test/");
    EXPECT_TRUE(log.has("302 redirect for http://old.test/x to http://first.test/"));

    // Once the profile is active, the profile rule earlier in the list wins.
    conn->active_profiles.push_back("staff");
    response_location("http://old.test/x");
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_LOCATION), 0);
    EXPECT_EQ(conn->response->location, "http://staff.test/");
}

TEST_F(RedirectRules, DisabledOrBypassedChangesNothing) {
    const Rule rule{"old", "http://origin.test/"};
    load({rule}, false);
    request("GET http://old.test/a HTTP/1.1");
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
    // Port 80 appears in the url even though nothing was redirected.
    EXPECT_EQ(conn->request->url, "http://old.test:80/a");
    load({rule});
    conn->bypass_bits = BYPASS_REDIRECT;
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
    EXPECT_EQ(conn->request->url, "http://old.test:80/a");
    conn->bypass_bits = 0;
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
    EXPECT_EQ(conn->request->host, "origin.test");
}

// Each load decides afresh whether any rule can apply: a good rule behind ones that never apply
// still redirects, and a load that leaves none stops it.
TEST_F(RedirectRules, EveryLoadDecidesWhetherAnyRuleApplies) {
    const Rule off{"old", "http://off.test/", REDIRECT_APPLIES_BOTH, -1, 0, false};
    // The unbalanced parenthesis keeps this pattern from compiling.
    const Rule broken{"(old", "http://broken.test/"};
    const Rule good{"old", "http://origin.test/"};
    struct Case {
        const char *what;
        std::vector<Rule> rules;
        bool enabled;
        const char *host;
    };
    const Case cases[] = {
        {"none", {}, true, "old.test"},
        {"good behind others", {off, broken, good}, true, "origin.test"},
        {"only others", {off, broken}, true, "old.test"},
        {"good alone", {good}, true, "origin.test"},
        {"section off", {good}, false, "old.test"},
        {"good again", {good}, true, "origin.test"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(c.rules, c.enabled);
        request("GET http://old.test/a HTTP/1.1");
        EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
        EXPECT_EQ(conn->request->host, c.host);
    }
}

TEST_F(RedirectRules, DecodedSubjectIsMatchedAndLoggedUndecoded) {
    LogCapture log;
    // With REDIRECT_DECODE the subject is matched as "/a/b", its %2F decoded, while the log keeps
    // the URL as received.
    load({{R"(^http://old\.test/a/b$)", "http://origin.test/decoded", REDIRECT_APPLIES_BOTH, -1, REDIRECT_DECODE}});
    request("GET http://old.test/a%2Fb HTTP/1.1");
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
    EXPECT_EQ(conn->request->path, "/decoded");
    EXPECT_TRUE(log.has("request for http://old.test/a%2Fb to http://origin.test/decoded"));
}

TEST_F(RedirectRules, UnsafeResultIsNotApplied) {
    LogCapture log;
    // A decoded CR LF captured into the host makes the rule unusable; into the path it is encoded.
    load({{R"(^http://old\.test/h/(.*))", "http://$1.test/", REDIRECT_APPLIES_BOTH, -1, REDIRECT_DECODE},
          {R"(^http://old\.test/p/(.*))", "http://origin.test/$1", REDIRECT_APPLIES_BOTH, -1, REDIRECT_DECODE}});
    request("GET http://old.test/h/x%0d%0aX-Evil:%201 HTTP/1.1");
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
    // The request stays exactly as received, its lower-case escapes included.
    EXPECT_EQ(conn->request->url, "http://old.test:80/h/x%0d%0aX-Evil:%201");
    EXPECT_TRUE(log.has("not a safe URL"));

    request("GET http://old.test/p/x%0d%0aX-Evil:%201 HTTP/1.1");
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
    // The capture drops "p/", and the re-encoded escapes come out upper-case.
    EXPECT_EQ(conn->request->path, "/x%0D%0AX-Evil:%201");
}

TEST_F(RedirectRules, LongSubjectIsNotCut) {
    // A 2000-character query goes through whole.
    const std::string query(2000, 'q');
    load({{R"(^http://old\.test/(.*))", "http://origin.test/new/$1"}});
    request("GET http://old.test/a?" + query + " HTTP/1.1");
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
    EXPECT_EQ(conn->request->path, "/new/a?" + query);
}

// An origin-form request has no host; a path-only replacement keeps it origin-form.
TEST_F(RedirectRules, OriginFormPathOnly) {
    load({{"^/old/(.*)", "/new/$1", REDIRECT_APPLIES_REQUEST}});
    conn->request = http_header_parse_request("GET /old/x HTTP/1.1\r\nHost: old.test\r\n\r\n");
    ASSERT_NE(conn->request, nullptr);
    ASSERT_TRUE(conn->request->host.empty());
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
    EXPECT_EQ(conn->request->path, "/new/x");
    EXPECT_EQ(conn->request->type, HEADER_ORIGIN_FORM);
}

// A request keeps the rules it took: a load replaces the set in force and leaves a held one whole.
TEST_F(RedirectRules, LoadLeavesAHeldRuleSetWhole) {
    load({{R"(^http://old\.test/(.*))", "http://origin.test/new/$1", REDIRECT_APPLIES_REQUEST, 8080}});
    // held keeps this rule set alive after load replaces the one in force; its compiled pattern
    // still matches.
    const auto held = section->rules_get();
    load({}, false);
    EXPECT_EQ(held->enabled, 1);
    ASSERT_EQ(held->rules.size(), 1u);
    EXPECT_EQ(held->rules[0].replacement, "http://origin.test/new/$1");
    EXPECT_EQ(held->rules[0].port, 8080);
    EXPECT_EQ(held->rules[0].applies_to, REDIRECT_APPLIES_REQUEST);
    ASSERT_TRUE(held->rules[0].re);
    EXPECT_TRUE(reg_sub_exec(*held->rules[0].re, "http://old.test/a"));
    const auto now = section->rules_get();
    EXPECT_EQ(now->enabled, 0);
    EXPECT_TRUE(now->rules.empty());
    request("GET http://old.test/a HTTP/1.1");
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
    EXPECT_EQ(conn->request->host, "old.test");
    EXPECT_EQ(conn->request->path, "/a");
}

// Workers read the rules while the configuration replaces them.
TEST_F(RedirectRules, ConcurrentUseWhileRulesChange) {
    // Six workers issue up to 100000 requests each while the main thread reloads 50 times with 1
    // to 5 rules, each matching through its "old" alternative.
    std::atomic<bool> stop{false};
    std::atomic<int> applied{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; t++)
        workers.emplace_back([&] {
            std::unique_ptr<CONNECTION_T> c(connection_new());
            for (int i = 0; i < 100000 && !stop; i++) {
                c->request = http_header_parse_request("GET http://old.test/a HTTP/1.1\r\nHost: old.test\r\n\r\n");
                (void)section->redirect_do(c.get(), REDIRECT_KIND_REQUEST);
                // Counts requests some rule set redirected; the test needs at least one.
                if (c->request->host != "old.test") applied++;
            }
        });
    for (int i = 0; i < 50; i++) {
        std::vector<Rule> rules;
        for (int k = 0; k <= i % 5; k++) rules.push_back({"zz" + std::to_string(k) + "|old", "http://origin.test/"});
        load(rules);
        // update_now follows each load, so reloads keep happening while the workers read.
        section->update_now();
    }
    stop = true;
    for (auto &w : workers) w.join();
    EXPECT_GT(applied.load(), 0);
}

// Whether a rule that gave up on its limit applies is unknown, so the URL stays as it is (a later
// rule does not take over) and the rule is logged once.
TEST_F(RedirectRules, LimitHitLeavesTheUrlAndIsLogged) {
    LogCapture log;
    // Nested repetition over twenty 'a's ending in '!' makes the first pattern backtrack until its
    // limit; the second rule would match but must not take over.
    load({{"(a+)+$", "http://wrong.test/"}, {"old", "http://later.test/"}});
    const std::string line = "GET http://old.test/" + std::string(20, 'a') + "! HTTP/1.1";
    // Two identical requests show the limit is logged only once.
    for (int i = 0; i < 2; i++) {
        request(line);
        EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
        EXPECT_EQ(conn->request->host, "old.test");
        EXPECT_EQ(conn->request->path, "/" + std::string(20, 'a') + "!");
    }
    EXPECT_EQ(log.count("redirect: rule pattern (a+)+$ reached its matching limit: not redirected"), 1);
    // This URL holds no 'a' run, so the first pattern fails quickly and the later rule applies.
    request("GET http://old.test/x HTTP/1.1");
    EXPECT_EQ(section->redirect_do(conn.get(), REDIRECT_KIND_REQUEST), 0);
    EXPECT_EQ(conn->request->host, "later.test");
}
