/*
 * Tests the URL filter: rules are loaded into a FilterSection built from the description in
 * etc/section.xml, and check() on a request connection returns a verdict naming the blocking rule,
 * or none. A fixture points the global sectionxml at that document for each test and restores it
 * afterwards. Its load helper fills the section switches and the allow and deny lists under the
 * section's lock, then runs update_locked to build the rules. The tests cover the shared policy
 * decision table, per-rule conditions, switches and bypass, field parse errors, fail-closed
 * handling of bad or runaway patterns, the entry display, and checks that race with rule rebuilds
 * on several threads.
 */
#include "filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml.h>

#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "log_capture.h"
#include "network.h"
#include "policy.h"
#include "policy_cases.h"
#include "test_paths.h"
#include "urlbl.h"
#include "urlcommand.h"
#include "xml.h"

namespace {

// Frees connections through connection_free, so each ConnPtr releases its test connection when it
// goes out of scope.
struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

// One list entry as load writes it: host and path patterns, address ranges, template name, whether
// it is on, and a comma-separated profile list.
struct Rule {
    std::string host, path, ranges, tpl;
    bool enabled = true;
    std::string profiles = "";
};

// Builds a connection whose request header is an absolute URL with the given host and path, the
// only request parts these tests set.
ConnPtr request_conn(const std::string &host, const std::string &path) {
    ConnPtr conn(connection_new());
    conn->request = header_new();
    conn->request->type = HEADER_ABSOLUTE_URL;
    conn->request->host = host;
    conn->request->path = path;
    return conn;
}

class UrlFilter : public testing::Test {
protected:
    void SetUp() override {
        // The earlier value is kept so TearDown can put the global back.
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        // sectionxml is set before the FilterSection is made, so the section is built from this
        // test's document.
        sectionxml = &doc;
        section = std::make_unique<FilterSection>();
    }
    void TearDown() override {
        // The section is destroyed first, while sectionxml still points at this test's document.
        section.reset();
        sectionxml = previous;
    }
    // Replaces the whole configuration. Enabled goes to section field 0, order to field 1 and
    // option to field 2; subsection 0 takes the allow rules and subsection 1 the deny rules.
    void load(int order, const std::vector<Rule> &allow, const std::vector<Rule> &deny, const std::string &option = "",
              bool enabled = true) {
        // The guard holds the section's lock across every field and list change and across
        // update_locked.
        std::unique_lock guard(*section);
        section->fields[0].int_value = enabled;
        section->fields[1].int_value = order;
        section->fields[2].value_text = option;
        const std::vector<Rule> *lists[] = {&allow, &deny};
        for (size_t i = 0; i < 2; i++) {
            Subsection &list = section->subsections.at(i);
            list.items.clear();
            for (const auto &r : *lists[i]) {
                // Item fields by index: 0 enabled, 2 profiles, 3 host, 4 path, 5 ranges, 6
                // template.
                Item item(list);
                item.fields[0].int_value = r.enabled;
                item.fields[2].string_list = StringList(r.profiles, ',');
                item.fields[3].value_text = r.host;
                item.fields[4].value_text = r.path;
                item.fields[5].value_text = r.ranges;
                // The range text is parsed into its list at once, while the other fields stay as
                // text.
                item.fields[5].document_parse();
                item.fields[6].value_text = r.tpl;
                list.items.push_back(item);
            }
        }
        // update_locked builds the rules from the fields and must return an empty text here.
        ASSERT_EQ(section->update_locked(), "");
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<FilterSection> section;
};

}  // namespace

TEST_F(UrlFilter, DecisionTable) {
    for (const char *option : {"option-page", ""}) {
        for (const auto &c : POLICY_CASES) {
            SCOPED_TRACE(testing::Message() << "order " << c.order << " deny " << c.deny_match << " allow "
                                            << c.allow_match << " option '" << option << "'");
            // No test host or path matches this pattern, so it switches a rule off without
            // removing it.
            const std::string miss = "^nowhere$";
            load(c.order, {{c.allow_match ? "shop" : miss, "", "", "allow-page"}},
                 {{miss, "", "", "other-page"}, {"", c.deny_match ? "^/ads" : miss, "", "deny-page"}}, option);
            auto conn = request_conn("a.shop.test", "/ads/1");
            const FilterVerdict v = section->check(conn.get());
            // policy_template_choose picks the page from the rule's own template, then the rule
            // set's, then "blocked".
            const std::string chosen =
                v.rule ? std::string(policy_template_choose(v.rule->template_name, v.rules->template_name, "blocked"))
                       : "";
            switch (c.want) {
            case PolicyWant::pass: EXPECT_EQ(v.rule, nullptr); break;
            case PolicyWant::deny_rule:
                EXPECT_EQ(v.rule, &v.rules->deny_list.at(1));
                EXPECT_EQ(chosen, "deny-page");
                break;
            case PolicyWant::default_rule:
                EXPECT_EQ(v.rule, &v.rules->default_rule);
                // The default rule takes the section's option page when one is set, and "blocked"
                // otherwise.
                EXPECT_EQ(chosen, *option ? option : "blocked");
                break;
            }
        }
    }
}

TEST_F(UrlFilter, RuleConditions) {
    struct Case {
        Rule rule;
        const char *host, *path;
        bool blocked;
    };
    const Case CASES[] = {
        {{"", "", "", ""}, "any.test", "/", true},                        // no conditions: every request
        {{"BLOCKED\\.test", "", "", ""}, "www.blocked.test", "/", true},  // found anywhere, any case
        {{"^blocked", "", "", ""}, "www.blocked.test", "/", false},
        {{"", "cgi", "", ""}, "x.test", "/bin/CGI-x", true},
        {{"x", "cgi", "", ""}, "x.test", "/index", false},                // every condition must hold
        {{"x", "", "", "", false}, "x.test", "/", false},                  // disabled
        {{"x", "", "", "", true, "kids"}, "x.test", "/", false},           // profile not in force
        {{"(", "", "", ""}, "x.test", "/", true},                          // a bad pattern sets no condition
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(testing::Message() << c.rule.host << " " << c.rule.path << " " << c.host << c.path);
        // Each case loads one deny rule, no allow rules, and order 0.
        load(0, {}, {c.rule});
        auto conn = request_conn(c.host, c.path);
        EXPECT_EQ(section->check(conn.get()).rule != nullptr, c.blocked);
    }
}

TEST_F(UrlFilter, SwitchesOffAndBypass) {
    // The last argument turns the whole section off, so even a rule with no conditions blocks
    // nothing.
    load(0, {}, {{"", "", "", ""}}, "", false);
    auto conn = request_conn("x.test", "/");
    EXPECT_EQ(section->check(conn.get()).rule, nullptr);
    load(0, {}, {{"", "", "", ""}});
    EXPECT_NE(section->check(conn.get()).rule, nullptr);
    // The bypass bit on the connection skips the filter even though the rule still matches the
    // request.
    conn->bypass_bits = BYPASS_URL_FILTER;
    EXPECT_EQ(section->check(conn.get()).rule, nullptr);
}

// A range text that does not parse is refused by its field, as the form, a load and the start-up
// read it: no rule is built from it, and the message names what the field takes.
TEST_F(UrlFilter, UnparsableRangesAreRefusedByTheirField) {
    for (const char *bad : {"10.0.0.0-10.255.255.256", "ten", "10.0.0.0/8", "10.0.0.300", "10.0.0.1,x"}) {
        SCOPED_TRACE(bad);
        // The item belongs to the deny subsection, index 1.
        Item item(section->subsections.at(1));
        Field &f = item.fields[5];
        f.value_text = bad;
        EXPECT_THROW(f.document_parse(), ConfigError);
        EXPECT_EQ(f.nature(), "an IP range list (see manual)");
        CGIMap args;
        // Builds form arguments F0 to F6, with F0 true, F5 the bad range text and the rest empty;
        // read must return exactly one error naming the field and what it takes.
        for (int n = 0; n < 7; n++) args["F" + std::to_string(n)] = n == 0 ? "true" : n == 5 ? bad : "";
        const StringList errors = item.fields.read(args);
        EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.end()),
                  std::vector<std::string>{"Address ranges must be an IP range list (see manual)"});
    }
}

// A host or path pattern that does not compile fails closed: its deny rule
// still holds for every request, its allow rule never matches, so a mistyped exception lets
// nothing past the deny rules and a mistyped allow rule admits nothing.
TEST_F(UrlFilter, UncompilablePatternsFailClosedPerList) {
    struct Case {
        int order;
        Rule allow;
        PolicyWant want;
    };
    const Case CASES[] = {
        {0, {"*.shop.test", "", "", ""}, PolicyWant::deny_rule},
        {0, {"", "(/ads", "", ""}, PolicyWant::deny_rule},
        {1, {"*.shop.test", "", "", ""}, PolicyWant::default_rule},
        {1, {"", "(/ads", "", ""}, PolicyWant::default_rule},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(testing::Message() << "order " << c.order << " host '" << c.allow.host << "' path '"
                                        << c.allow.path << "'");
        // The first deny rule blocks /ads; the second has a host pattern that does not compile.
        const std::vector<Rule> deny = {{"", "^/ads", "", ""}, {"(", "", "", ""}};
        load(c.order, {c.allow}, c.order == 0 ? deny : std::vector<Rule>{});
        auto conn = request_conn("a.shop.test", "/ads/1");
        const FilterVerdict v = section->check(conn.get());
        // With order 0 the first deny rule decides. With order 1 and no deny rules, the
        // uncompilable allow rule fails to match and the default rule applies.
        EXPECT_EQ(v.rule, c.want == PolicyWant::deny_rule ? &v.rules->deny_list[0] : &v.rules->default_rule);
    }
}

TEST_F(UrlFilter, OfflineMatchesRangesWithoutLookupAndRulesKeepTheirEntry) {
    load(0, {}, {{"", "", "10.1.2.3", "page"}});
    auto conn = request_conn("name.that.never.resolves.invalid", "/");
    // The offline flag must let the range rule match without resolving the name, which ends in
    // .invalid and so never resolves.
    conn->flags |= CONN_OFFLINE;
    const FilterVerdict v = section->check(conn.get());
    ASSERT_NE(v.rule, nullptr);
    ASSERT_TRUE(v.rule->item);
    // The page's links name the configured entry, not a copy.
    EXPECT_EQ(v.rule->item->id, section->subsections[1].items.front().id);
    // The default rule has no configured entry behind it.
    EXPECT_FALSE(v.rules->default_rule.item);
}

TEST_F(UrlFilter, EntryBoxShowsFilledFieldsWithAlternatingRows) {
    // The host pattern holds a '<' so that the display can be checked for escaping.
    load(0, {}, {{"a<b", "", "", "page"}});
    const Item &item = section->subsections[1].items.front();
    Filebuf page;
    item.display(page, false);
    const std::string html(page.view_get());
    const std::string id = std::to_string(item.id);
    // The table must start with the head row.
    EXPECT_EQ(html.rfind("<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n", 0), 0u);
    // Enabled, the host pattern and the template are shown; the empty fields are not and keep the rhythm.
    EXPECT_NE(html.find("<tr class=\"entryfieldeven\"><td width=\"20%\">Enabled</td><td>true</td></tr>\n"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<tr class=\"entryfieldodd\"><td width=\"20%\">Host pattern</td><td>a&lt;b</td></tr>\n"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<tr class=\"entryfieldeven\"><td width=\"20%\">Template</td><td>page</td></tr>\n"),
              std::string::npos)
        << html;
    // Fields left empty get no row at all.
    EXPECT_EQ(html.find("Path pattern"), std::string::npos);
    // The edit link names the section, the deny subsection and the entry id, with each '&'
    // escaped.
    EXPECT_NE(html.find("<a href=\"config?section=url-filtering&amp;subsection=deny&amp;dialog=show&amp;id=" + id +
                        "\">Edit</a>"),
              std::string::npos);
    // Without the move flag no direction links appear; with it, the next loop expects up, down,
    // top and bottom links for the same id.
    EXPECT_EQ(html.find("direction=up"), std::string::npos);
    EXPECT_TRUE(html.ends_with("</table></td></tr>\n"));
    Filebuf shifted;
    item.display(shifted, true);
    for (const char *d : {"up", "down", "top", "bottom"})
        EXPECT_NE(std::string(shifted.view_get()).find(std::string("&amp;id=") + id + "&amp;direction=" + d),
                  std::string::npos);
}

// Checks of both request filters run on many threads while their rules are replaced.
TEST_F(UrlFilter, ChecksWhileRulesAreReplaced) {
    // A blocklist directory whose ads list names example.org feeds the URLBLSection.
    char pattern[] = "/tmp/fw-urlbl-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_EQ(system(("mkdir -p " + dir + "/ads").c_str()), 0);
    std::ofstream(dir + "/ads/domains") << "example.org\n";
    URLBLSection bl;
    {
        std::unique_lock guard(bl);
        // Blocklist field 0 turns it on and field 2 names the directory; the item's field 3
        // selects the ads list.
        bl.fields[0].int_value = 1;
        bl.fields[2].value_text = dir;
        Item item(bl.subsections[1]);
        item.fields[3].string_list = StringList("ads", ',');
        bl.subsections[1].items.push_back(item);
        ASSERT_EQ(bl.update_locked(), "");
    }
    // load reads the list files after update_locked has set the directory.
    bl.load();
    load(0, {}, {{"example", "", "", ""}});

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    // Six workers each check one request that both filters must block and one that neither may
    // block, counting every wrong verdict until told to stop.
    for (int t = 0; t < 6; t++)
        workers.emplace_back([&] {
            auto conn = request_conn("www.example.org", "/x");
            auto other = request_conn("www.other.test", "/x");
            while (!stop.load()) {
                if (!section->check(conn.get()).rule || section->check(other.get()).rule) wrong++;
                if (!bl.check(conn.get()).rule || bl.check(other.get()).rule) wrong++;
            }
        });
    // Meanwhile the main thread rebuilds both filters' rules 200 times; every verdict taken during
    // a rebuild must still be right.
    for (int i = 0; i < 200; i++) {
        section->update_now();
        bl.update_now();
    }
    // Workers stop only after all the rebuilds, and are joined before the count is read.
    stop = true;
    for (auto &w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
    // Nothing else owns the blocklist directory, so it is removed by hand.
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// A pattern that gives up on its matching limit must not let a request through: it holds for a
// deny rule and fails for an allow rule, and is logged once however often it is hit.
TEST_F(UrlFilter, LimitHitFailsClosed) {
    const std::string runaway = std::string(20, 'a') + "!";  // past the limit, short of the library's own
    struct Case {
        const char *name;
        int order;
        std::vector<Rule> allow, deny;
        const char *host, *path;
        PolicyWant want;
    };
    // (a+)+$ on twenty 'a' followed by '!' cannot match and backtracks until the limit. A deny
    // rule that gives up still blocks, an allow rule that gives up admits nothing, and a deny rule
    // whose other condition fails does not block.
    const Case cases[] = {
        {"deny host", 0, {}, {{"(a+)+$", "", "", ""}}, runaway.c_str(), "/", PolicyWant::deny_rule},
        {"deny path", 0, {}, {{"", "(a+)+$", "", ""}}, "x.test", runaway.c_str(), PolicyWant::deny_rule},
        {"deny, then an allow rule that gives up", 0, {{"(a+)+$", "", "", ""}}, {{"", "", "", ""}}, runaway.c_str(),
         "/", PolicyWant::deny_rule},
        {"allow rule that gives up", 1, {{"(a+)+$", "", "", ""}}, {}, runaway.c_str(), "/",
         PolicyWant::default_rule},
        {"allow, then a deny rule that gives up", 1, {{"", "", "", ""}}, {{"", "(a+)+$", "", ""}}, "x.test",
         runaway.c_str(), PolicyWant::deny_rule},
        {"deny rule whose other condition fails", 0, {}, {{"(a+)+$", "^/only", "", ""}}, runaway.c_str(), "/",
         PolicyWant::pass},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        load(c.order, c.allow, c.deny);
        auto conn = request_conn(c.host, c.path);
        const FilterVerdict v = section->check(conn.get());
        switch (c.want) {
        case PolicyWant::pass: EXPECT_EQ(v.rule, nullptr); break;
        case PolicyWant::deny_rule: EXPECT_EQ(v.rule, &v.rules->deny_list.at(0)); break;
        case PolicyWant::default_rule: EXPECT_EQ(v.rule, &v.rules->default_rule); break;
        }
    }

    LogCapture log;
    // A fresh pattern is used so that its single log line is counted from this capture alone.
    load(0, {}, {{"(b+)+$", "", "", ""}});
    for (int i = 0; i < 2; i++) {
        auto conn = request_conn(std::string(20, 'b') + "!", "/");
        EXPECT_NE(section->check(conn.get()).rule, nullptr);
    }
    // Two hits on the limit must produce exactly one log line.
    EXPECT_EQ(log.count("url-filtering: deny rule pattern (b+)+$ reached its matching limit: the rule applies"), 1);
}
