/*
 * Tests CookieHeader parsing, rebuilding and expiry reading, then the rule checks of
 * CookieSection. The header tests feed raw cookie text and compare the parsed pairs, version,
 * domain, path and expiry with what Build writes back. The filter tests load etc/section.xml into
 * the global sectionxml before a section is built, fill the allow and deny lists of a fresh
 * CookieSection through load, and call check on one connection; TearDown puts the global back.
 * Decisions shared with other filters come from POLICY_CASES.
 */
#include "cookies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "header.h"
#include "log_capture.h"
#include "mime.h"
#include "network.h"
#include "policy_cases.h"
#include "test_paths.h"
#include "urlcommand.h"
#include "xml.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lets a unique_ptr own a connection and release it with connection_free instead of delete.
struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};

}  // namespace

TEST(CookieHeader, ParseAndBuildTable) {
    struct Case {
        const char *in;
        Pairs pairs;
        unsigned version;
        const char *domain, *path, *built;
    };
    // $Version, $Path, Domain, Path and secure are attributes, not pairs, with names matched in
    // any case; of two domains the last one wins (.y.org); names and values keep their inner
    // spaces while empty segments are skipped; a part without '=' or with an empty value is
    // dropped, and a version that is not a number leaves 0.
    const Case CASES[] = {
        {"a=b; $Version=1; $Path=/x", {{"a", "b"}}, 1, "", "/x", "a=b; path=/x; version=1"},
        {"id=7; secure; Max-Age=60", {{"id", "7"}, {"Max-Age", "60"}}, 0, "", "", "id=7; Max-Age=60"},
        {"a=1; Domain=.x.org; domain=.y.org; PATH=/p", {{"a", "1"}}, 0, ".y.org", "/p", "a=1; domain=.y.org; path=/p"},
        {"  n = v ;;; m=a=b", {{"n ", " v "}, {"m", "a=b"}}, 0, "", "", "n = v ; m=a=b"},
        {";;; ;  ;", {}, 0, "", "", ""},
        {"a; b; c=", {}, 0, "", "", ""},
        {"version=x; domain=.d", {}, 0, ".d", "", ""},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.in);
        const CookieHeader h(c.in);
        EXPECT_EQ(h.pairs, c.pairs);
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.domain, c.domain);
        EXPECT_EQ(h.path, c.path);
        // Build writes attributes in lower case after the pairs, path before version, so
        // "$Version=1; $Path=/x" comes back as "path=/x; version=1".
        EXPECT_EQ(h.Build(), c.built);
    }
}

TEST(CookieHeader, ExpiryFormsAndTwoDigitYears) {
    struct Case {
        const char *value;
        int year;  // -1: not an expiry
        const char *built;
    };
    // Two-digit years pivot at 69: 69 to 99 read as 19xx and 00 to 68 as 20xx, so 09 gives 2009
    // and 68 gives 2068. The spaced RFC 1123 form and a full weekday name are read too, and Build
    // writes the dashed four-digit form with a short weekday.
    const Case CASES[] = {
        {"Thu, 01-Jan-2009 00:00:00 GMT", 2009, "Thu, 01-Jan-2009 00:00:00 GMT"},
        {"Thu, 01-Jan-09 00:00:00 GMT", 2009, "Thu, 01-Jan-2009 00:00:00 GMT"},
        {"Wed, 01-Jan-69 00:00:00 GMT", 1969, nullptr},
        {"Fri, 31-Dec-99 23:59:59 GMT", 1999, nullptr},
        {"Sat, 01-Jan-00 00:00:00 GMT", 2000, nullptr},
        {"Sun, 01-Jan-68 10:20:30 GMT", 2068, nullptr},
        {"Tue, 15 Nov 1994 08:12:31 GMT", 1994, "Tue, 15-Nov-1994 08:12:31 GMT"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 1994, "Sun, 06-Nov-1994 08:49:37 GMT"},
        {"tomorrow", -1, nullptr},
        {"Thu, 01-Foo-2009 00:00:00 GMT", -1, nullptr},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.value);
        const CookieHeader h(std::string("a=b; expires=") + c.value);
        // has_expires is set only for a readable date; year -1 marks the rows that must not parse.
        EXPECT_EQ(h.has_expires, c.year >= 0);
        if (c.year >= 0) {
            EXPECT_EQ(h.expires.tm_year + 1900, c.year);
            EXPECT_EQ(h.pairs, (Pairs{{"a", "b"}}));
            if (c.built) {
                EXPECT_EQ(h.Build(), std::string("a=b; expires=") + c.built);
            }
        } else {
            // An unreadable expiry stays as an ordinary pair.
            EXPECT_EQ(h.pairs, (Pairs{{"a", "b"}, {"expires", c.value}}));
        }
    }
}

// The expiry is in GMT, so Expired must give the same results under every TZ for a moment two
// seconds ahead and one two seconds back.
TEST(CookieHeader, ExpiredReadsGmtInEveryZone) {
    const char *saved = getenv("TZ");
    // A later setenv may invalidate the pointer getenv returned, so the old value is copied first.
    const std::string old = saved ? saved : "";
    for (const char *zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        // tzset makes the C library reread TZ now rather than at some later time call.
        tzset();
        const time_t now = time(nullptr);
        for (const auto &[offset, want] : {std::pair{2, 1}, std::pair{-2, 0}}) {
            const time_t at = now + offset;
            struct tm g {};
            gmtime_r(&at, &g);
            CookieHeader h;
            h.has_expires = true;
            h.expires = g;
            EXPECT_EQ(h.Expired(), want);
            // Through the text form too.
            const CookieHeader parsed("a=b; expires=" + cookie_time_format(g));
            EXPECT_EQ(parsed.Expired(), want);
        }
    }
    // The zone the process had is restored, or removed if it had none, so later tests see the same
    // time.
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Month names must be read the same way whatever the process locale, so Mar still gives tm_mon 2
// (months count from 0) under German.
TEST(CookieHeader, LocaleDoesNotChangeDates) {
    const char *previous = setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    const CookieHeader h("a=b; expires=Thu, 01-Mar-2029 00:00:00 GMT");
    // The locale goes back before any assertion can end the test early.
    setlocale(LC_ALL, saved.c_str());
    ASSERT_TRUE(h.has_expires);
    EXPECT_EQ(h.expires.tm_mon, 2);
    EXPECT_EQ(h.Build(), "a=b; expires=Thu, 01-Mar-2029 00:00:00 GMT");
}

// Each of seven separator characters is inserted at every position of a full header, its end
// included; only the absence of a crash is checked.
TEST(CookieHeader, HostileValuesNeverCrash) {
    const std::string base = "a=b; domain=.x.org; expires=Thu, 01-Jan-2009 00:00:00 GMT; path=/";
    for (size_t i = 0; i <= base.size(); i++)
        for (char c : {'\0', '\r', '\n', ';', '=', '$', ' '}) {
            std::string v = base;
            v.insert(i, 1, c);
            const CookieHeader h(v);
            (void)h.Build();
        }
    // 4095 x's and "=1" make a 4097-byte header that still parses to one pair.
    const CookieHeader longest(std::string(4095, 'x') + "=1");
    EXPECT_EQ(longest.pairs.size(), 1u);
}

namespace {

class CookieFilter : public testing::Test {
protected:
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<CookieSection>();
        conn.reset(connection_new());
    }
    void TearDown() override {
        conn.reset();
        section.reset();
        sectionxml = previous;
    }
    // One rule as load writes it. RuleTable shows direction 1 acting on requests only, 0 on
    // responses only and 3 on neither; a year range is written only when years_from is not
    // negative.
    struct Rule {
        int direction = 2;
        std::string domain = "";
        int years_from = -1, years_to = -1;
        int range_mode = 0;
    };
    // Replaces both lists under the section's exclusive lock: subsection 0 takes the allow rules
    // and 1 the deny rules, field 0 enables each item, and fields 3, 9, 11 and 12 hold the year
    // range, domain pattern, direction and range mode.
    void load(int order, const std::vector<Rule> &allow, const std::vector<Rule> &deny, bool enabled = true) {
        std::unique_lock guard(*section);
        section->fields[0].int_value = enabled;
        section->fields[1].int_value = order;
        const std::vector<Rule> *lists[] = {&allow, &deny};
        for (size_t i = 0; i < 2; i++) {
            Subsection &list = section->subsections.at(i);
            list.items.clear();
            for (const auto &r : *lists[i]) {
                Item item(list);
                item.fields[0].int_value = 1;
                if (r.years_from >= 0) {
                    item.fields[3].active = true;
                    item.fields[3].int_value = r.years_from;
                    item.fields[3].int_value2 = r.years_to;
                }
                item.fields[9].value_text = r.domain;
                item.fields[11].int_value = r.direction;
                item.fields[12].int_value = r.range_mode;
                list.items.push_back(item);
            }
        }
        // Recompiles the lists while the lock is still held; the test stops if any error text
        // comes back.
        ASSERT_EQ(section->update_locked(), "");
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<CookieSection> section;
    std::unique_ptr<CONNECTION_T, ConnDeleter> conn;
};

}  // namespace

TEST_F(CookieFilter, DecisionTable) {
    const CookieHeader cookie("a=b; domain=.example.org");
    for (const auto &c : POLICY_CASES) {
        SCOPED_TRACE(testing::Message() << "order " << c.order << " deny " << c.deny_match << " allow " << c.allow_match);
        // Allow matches through "example" and deny through "ORG", which must match .example.org
        // regardless of case; "^never$" gives a rule that cannot match this domain.
        load(c.order, {{2, c.allow_match ? "example" : "^never$"}}, {{2, c.deny_match ? "ORG" : "^never$"}});
        // check returns 1 when the cookie is kept and 0 when it is dropped.
        EXPECT_EQ(section->check(0, conn.get(), &cookie), c.want == PolicyWant::pass ? 1 : 0);
    }
}

TEST_F(CookieFilter, RuleTable) {
    struct Case {
        const char *name;
        Rule rule;
        int direction;
        const char *value;  // null: a request line, never parsed
        int kept;
    };
    // The expiry year 2009 lies within 2000 to 2010 under range_mode 1, so that cookie is dropped,
    // while 2030 lies outside and is kept; a session cookie has no expiry and escapes a year rule;
    // the domain matches .Example.ORG regardless of case.
    const Case CASES[] = {
        {"direction 1 skips responses", {1}, 0, "a=b", 1},
        {"direction 0 skips requests", {0}, 1, nullptr, 1},
        {"direction 3 never", {3}, 0, "a=b", 1},
        {"requests by direction alone", {1, "^never$", 2000, 2010}, 1, nullptr, 0},
        {"years within", {0, "example.org", 2000, 2010, 1}, 0, "a=b; domain=.Example.ORG; expires=Thu, 01-Jan-2009 00:00:00 GMT", 0},
        {"years after", {0, "example.org", 2000, 2010, 1}, 0, "a=b; domain=.Example.ORG; expires=Tue, 01-Jan-2030 00:00:00 GMT", 1},
        {"another domain", {0, "example.org", 2000, 2010, 1}, 0, "a=b; domain=.other.test; expires=Thu, 01-Jan-2009 00:00:00 GMT", 1},
        {"session cookie", {0, "example.org", 2000, 2010, 1}, 0, "a=b; domain=.example.org", 1},
        {"between as one point", {0, "", 2000, 2010, 0}, 0, "a=b; expires=Thu, 01-Jan-2009 00:00:00 GMT", 0},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.name);
        load(0, {}, {c.rule});
        std::unique_ptr<CookieHeader> cookie;
        // A request row leaves the pointer null, so check is given no parsed cookie.
        if (c.value) cookie = std::make_unique<CookieHeader>(c.value);
        EXPECT_EQ(section->check(c.direction, conn.get(), cookie.get()), c.kept);
    }
    load(0, {}, {{2}});
    const CookieHeader any("a=b");
    // The bypass bit keeps the cookie even under a rule that drops everything, and so does a
    // disabled section.
    conn->bypass_bits = BYPASS_COOKIE_FILTER;
    EXPECT_EQ(section->check(0, conn.get(), &any), 1);
    conn->bypass_bits = 0;
    load(0, {}, {{2}}, false);
    EXPECT_EQ(section->check(0, conn.get(), &any), 1);
}

// Both response checks on many threads while their rules are replaced.
TEST_F(CookieFilter, ChecksWhileRulesAreReplaced) {
    // The MIME section gets one image rule, so its check on image/png must always find a rule.
    MimeSection mime;
    {
        std::unique_lock guard(mime);
        mime.fields[0].int_value = 1;
        Item item(mime.subsections[1]);
        item.fields[5].value_text = "^image/";
        mime.subsections[1].items.push_back(item);
        ASSERT_EQ(mime.update_locked(), "");
    }
    load(0, {}, {{0, "example"}});
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; t++)
        workers.emplace_back([&] {
            std::unique_ptr<CONNECTION_T, ConnDeleter> c(connection_new());
            c->request = header_new();
            c->request->host = "x.test";
            auto resp = header_new();
            resp->type = HEADER_RESPONSE;
            resp->content_type = "image/png";
            c->response = std::move(resp);
            const CookieHeader listed("a=b; domain=.example.org"), other("a=b; domain=.x.test");
            while (!stop.load()) {
                // Each thread expects the listed cookie dropped and the other kept, while the main
                // thread rebuilds both rule sets 200 times; any other answer counts as wrong.
                if (section->check(0, c.get(), &listed) != 0 || section->check(0, c.get(), &other) != 1) wrong++;
                if (!mime.check(c.get()).rule) wrong++;
            }
            c->response = nullptr;
        });
    for (int i = 0; i < 200; i++) {
        section->update_now();
        mime.update_now();
    }
    stop = true;
    for (auto &w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A domain pattern given up on its limit drops the cookie as a deny rule would, and keeps nothing
// as an allow rule.
TEST_F(CookieFilter, LimitHitFailsClosed) {
    const CookieHeader cookie("a=b; domain=" + std::string(20, 'a') + "!");  // past the limit, short of the library's
    struct Case {
        const char *name;
        int order;
        std::vector<Rule> allow, deny;
    };
    // Order 0 reaches the deny list first and order 1 the allow list first, so each case meets the
    // limit through a different path of the check.
    const Case cases[] = {
        {"deny rule", 0, {}, {{2, "(a+)+$"}}},
        {"allow rule after a deny rule", 0, {{2, "(a+)+$"}}, {{2, ""}}},
        {"allow rule first", 1, {{2, "(a+)+$"}}, {}},
    };
    LogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        load(c.order, c.allow, c.deny);
        EXPECT_EQ(section->check(0, conn.get(), &cookie), 0);
    }
    // The deny-rule wording must be logged exactly once across the three cases.
    EXPECT_EQ(log.count("cookies-filtering: deny rule pattern (a+)+$ reached its matching limit: the rule applies"), 1);
}

// A domain pattern that does not compile drops every cookie as a deny rule, and keeps none as an
// allow rule: a mistyped exception does not let every cookie through.
TEST_F(CookieFilter, UncompilablePatternFailsClosed) {
    const CookieHeader cookie("a=b; domain=.example.org");
    struct Case {
        const char *name;
        int order;
        std::vector<Rule> allow, deny;
    };
    // The pattern begins with a quantifier that has nothing to repeat, so it cannot compile as a
    // regular expression.
    const Case cases[] = {
        {"deny rule", 0, {}, {{2, "*.example.org"}}},
        {"allow rule after a deny rule", 0, {{2, "*.example.org"}}, {{2, ""}}},
        {"allow rule first", 1, {{2, "*.example.org"}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        load(c.order, c.allow, c.deny);
        EXPECT_EQ(section->check(0, conn.get(), &cookie), 0);
    }
}
