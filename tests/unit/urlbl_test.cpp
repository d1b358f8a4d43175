/*
 * Checks the URL blacklist. urlbl_read turns list text into a map from lowercased domain to path
 * prefixes, and urlbl_lists matches a host and path against that map. The UrlBlacklist fixture
 * builds a URLBLSection from etc/section.xml over a temporary directory of category folders. It
 * then checks loading, the allow and deny decision table, the category recorded on the connection,
 * and bypass bits. The fixture points the global sectionxml at its own document while a test runs
 * and restores the previous one afterwards.
 */
#include "urlbl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "header.h"
#include "log_capture.h"
#include "network.h"
#include "policy.h"
#include "policy_cases.h"
#include "test_paths.h"
#include "urlcommand.h"
#include "xml.h"

namespace {

// urlbl_read returns the number of lines it skipped; callers that care pass skipped to get that
// count.
URLBLDomains read_list(const std::string &text, bool is_urls, size_t *skipped = nullptr) {
    URLBLDomains d;
    std::istringstream in(text);
    const size_t n = urlbl_read(in, is_urls, d);
    if (skipped) *skipped = n;
    return d;
}

// Lets a unique_ptr release the connection with connection_free.
struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

// Builds an absolute-URL request that has only a host and a path, which is all check needs to look
// up a category.
ConnPtr request_conn(const std::string &host, const std::string &path) {
    ConnPtr conn(connection_new());
    conn->request = header_new();
    conn->request->type = HEADER_ABSOLUTE_URL;
    conn->request->host = host;
    conn->request->path = path;
    return conn;
}

}  // namespace

// The host a.shop.example.org matches a listed name only if that name equals the host or ends it
// at a label boundary. "ample.org" cuts into "example", so it does not match, and
// "x.a.shop.example.org" is longer than the host.
TEST(UrlblLists, SuffixesAreWholeLabels) {
    struct Case {
        const char *listed;
        bool want;
    };
    constexpr Case CASES[] = {{"example.org", true}, {"shop.example.org", true}, {"org", true},
                              {"a.shop.example.org", true}, {"ample.org", false}, {"hop.example.org", false},
                              {"x.a.shop.example.org", false}};
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.listed);
        const URLBLDomains d = read_list(std::string(c.listed) + "\n", false);
        EXPECT_EQ(urlbl_lists(d, "a.shop.example.org", "/"), c.want);
    }
    // Runs of dots split labels; a host of dots alone has none.
    const URLBLDomains d = read_list("example.org\n", false);
    EXPECT_TRUE(urlbl_lists(d, "a..example.org.", "/"));
    EXPECT_FALSE(urlbl_lists(d, "...", "/"));
    EXPECT_FALSE(urlbl_lists(d, "", "/"));
}

// Only the prefix's length is compared, and case is ignored, so "/ADS" and "/adsense" both match
// "/ads". "/ad" is shorter than the prefix, so it does not match, and neither does an empty path.
TEST(UrlblLists, PrefixesIgnoreCaseOverTheirLength) {
    struct Case {
        const char *path;
        bool want;
    };
    constexpr Case CASES[] = {{"/ads/x", true}, {"/ADS", true}, {"/ads", true}, {"/adsense", true},
                              {"/ad", false},    {"/index", false}, {"", false}};
    const URLBLDomains d = read_list("example.net/ads\n", true);
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(urlbl_lists(d, "example.net", c.path), c.want);
    }
    // A "urls" line without a slash lists every path; so does a domain listed whole first.
    EXPECT_TRUE(urlbl_lists(read_list("example.net\n", true), "example.net", "/anything"));
    // example.net is listed whole from the domains text first; the urls line read afterwards
    // leaves its prefix list empty, and an empty list means every path is listed.
    URLBLDomains both = read_list("example.net\n", false);
    std::istringstream urls("example.net/ads\n");
    (void)urlbl_read(urls, true, both);
    EXPECT_TRUE(both.at("example.net").empty());
    EXPECT_TRUE(urlbl_lists(both, "example.net", "/index"));
}

// Domains are lowercased while path prefixes keep their case, trailing whitespace and CR are
// dropped, and repeated prefixes are kept. A 511-character domain is read but one of 512 is
// skipped. A path of 1023 characters is read but one of 1024 is skipped. Every skipped line counts
// once.
TEST(UrlblRead, NormalisesLines) {
    struct Case {
        const char *name;
        std::string text;
        bool is_urls;
        std::vector<std::pair<std::string, std::vector<std::string>>> want;
        size_t skipped;
    };
    const std::string long_domain(512, 'd');
    const std::string long_path = "/" + std::string(1023, 'p');
    const Case CASES[] = {
        {"crlf and case", "Example.ORG\r\nwww.Test.\t \r\n", false, {{"example.org", {}}, {"www.test.", {}}}, 0},
        {"blank lines", "\n\r\n  \n\t\nb.test", false, {{"b.test", {}}}, 0},
        {"path keeps its case", "Example.NET/Ads/\r\n", true, {{"example.net", {"/Ads/"}}}, 0},
        {"repeated prefixes", "e.net/a\ne.net/b\ne.net/a\n", true, {{"e.net", {"/a", "/b", "/a"}}}, 0},
        {"longest domain", std::string(511, 'd') + "\n", false, {{std::string(511, 'd'), {}}}, 0},
        {"domain too long", long_domain + "\nok.test\n", false, {{"ok.test", {}}}, 1},
        {"path too long", "e.net" + long_path + "\ne.net/ok\n", true, {{"e.net", {"/ok"}}}, 1},
        {"longest path", "e.net" + long_path.substr(0, 1023) + "\n", true, {{"e.net", {long_path.substr(0, 1023)}}},
         0},
        // Read in pieces, this line would list evil.test on its own.
        {"never split", std::string(2046, 'x') + "evil.test\n", false, {}, 1},
        {"no domain", "/ads\n", true, {}, 0},
    };
    // substr keeps failure messages short for the 511-character domain name.
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.name);
        size_t skipped = 0;
        const URLBLDomains d = read_list(c.text, c.is_urls, &skipped);
        EXPECT_EQ(skipped, c.skipped);
        ASSERT_EQ(d.size(), c.want.size());
        for (const auto &[domain, prefixes] : c.want) {
            ASSERT_TRUE(d.count(domain)) << domain.substr(0, 40);
            EXPECT_EQ(d.at(domain), prefixes);
        }
    }
}

namespace {

// For each test, SetUp creates a fresh section and a temporary tree with the folders ads, porn and
// news. ads and news both list example.org, and a plain file sits beside them to show that only
// directories become categories.
class UrlBlacklist : public testing::Test {
protected:
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        char pattern[] = "/tmp/fw-urlbl-XXXXXX";
        // mkdtemp replaces the X characters in pattern, so dir gets the created directory's name.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        for (const char *c : {"ads", "porn", "news"}) ASSERT_EQ(system(("mkdir -p " + dir + "/" + c).c_str()), 0);
        std::ofstream(dir + "/ads/domains") << "example.org\n";
        std::ofstream(dir + "/ads/urls") << "example.net/ads\n";
        std::ofstream(dir + "/porn/domains") << "ample.test\n";
        std::ofstream(dir + "/news/domains") << "example.org\n";
        std::ofstream(dir + "/not-a-category") << "x\n";
        section = std::make_unique<URLBLSection>();
    }
    void TearDown() override {
        // Destroys the section first, then gives back the previous sectionxml and removes the
        // temporary tree.
        section.reset();
        sectionxml = previous;
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    // Holding the section's lock, sets fields 0 to 3: field 0 to 1, field 1 to the order, field 2
    // to the directory and field 3 to the option text. Each allow or deny entry becomes an Item
    // whose field 3 holds the comma-separated categories and whose field 4 holds a template name.
    // update_locked must return an empty string. section->load runs only on the first call; later
    // calls only update, and LoadsCategoryDirectoriesOnly shows that an update keeps the database.
    void load(int order, const std::vector<std::string> &allow, const std::vector<std::string> &deny,
              const std::string &option = "") {
        {
            std::unique_lock guard(*section);
            section->fields[0].int_value = 1;
            section->fields[1].int_value = order;
            section->fields[2].value_text = dir;
            section->fields[3].value_text = option;
            // Index 0 fills the first subsection with allow entries and index 1 fills the second
            // with deny entries.
            const std::vector<std::string> *lists[] = {&allow, &deny};
            for (size_t i = 0; i < 2; i++) {
                Subsection &list = section->subsections.at(i);
                list.items.clear();
                for (const auto &cats : *lists[i]) {
                    Item item(list);
                    item.fields[3].string_list = StringList(cats, ',');
                    item.fields[4].value_text = i == 0 ? "allow-page" : "deny-page";
                    list.items.push_back(item);
                }
            }
            ASSERT_EQ(section->update_locked(), "");
        }
        if (!loaded) section->load();
        loaded = true;
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<URLBLSection> section;
    std::string dir;
    bool loaded = false;
};

}  // namespace

// There are three category folders, so three categories; the plain file is ignored. example.org is
// listed whole, while example.net has only "/ads". After update_now the rules point to the same
// database object.
TEST_F(UrlBlacklist, LoadsCategoryDirectoriesOnly) {
    load(0, {}, {});
    const auto rules = section->rules_get();
    ASSERT_EQ(rules->database->size(), 3u);
    EXPECT_TRUE(rules->database->at("ads").at("example.org").empty());
    EXPECT_EQ(rules->database->at("ads").at("example.net"), std::vector<std::string>{"/ads"});
    // A later update keeps the database.
    section->update_now();
    EXPECT_EQ(section->rules_get()->database, rules->database);
}

// The request a.example.net/ads/1 is listed only by the ads category, through its
// "example.net/ads" line. The deny list's first entry names "news2", which no folder provides, so
// a deny match always comes from entry 1. policy_template_choose takes the rule's template, then
// the rules' option, then "blacklisted", so the default rule yields the option or "blacklisted".
TEST_F(UrlBlacklist, DecisionTable) {
    for (const char *option : {"option-page", ""}) {
        for (const auto &c : POLICY_CASES) {
            SCOPED_TRACE(testing::Message() << "order " << c.order << " deny " << c.deny_match << " allow "
                                            << c.allow_match << " option '" << option << "'");
            load(c.order, {c.allow_match ? "porn,ads" : "porn"}, {"news2", c.deny_match ? "ads" : "porn"}, option);
            auto conn = request_conn("a.example.net", "/ads/1");
            const URLBLVerdict v = section->check(conn.get());
            const std::string chosen = v.rule ? std::string(policy_template_choose(
                                                    v.rule->template_name, v.rules->template_name, "blacklisted"))
                                              : "";
            switch (c.want) {
            case PolicyWant::pass: EXPECT_EQ(v.rule, nullptr); break;
            case PolicyWant::deny_rule:
                EXPECT_EQ(v.rule, &v.rules->deny_list.at(1));
                EXPECT_EQ(chosen, "deny-page");
                break;
            case PolicyWant::default_rule:
                EXPECT_EQ(v.rule, &v.rules->default_rule);
                EXPECT_EQ(chosen, *option ? option : "blacklisted");
                break;
            }
            // Every match records its category, in either list.
            const bool matched = c.order == 0 ? c.deny_match : c.allow_match;
            EXPECT_EQ(conn->log_entry.filter_name, matched ? "urlbl" : "-");
            EXPECT_EQ(conn->log_entry.filtering_reason, matched ? "ads" : "-");
            EXPECT_EQ(conn->variables.count("CATEGORY"), matched ? 1u : 0u);
        }
    }
}

// The host is listed by both ads and news, and porn's ample.test does not match at a label
// boundary. Bypass bits without BYPASS_URLBL still get a rule; BYPASS_URLBL alone yields none.
TEST_F(UrlBlacklist, CategoriesInNameOrderAndBypass) {
    load(0, {}, {"porn,news,ads"});
    auto conn = request_conn("www.example.org", "/");
    ASSERT_NE(section->check(conn.get()).rule, nullptr);
    // Both "ads" and "news" list the host: the first in name order is the one recorded.
    EXPECT_EQ(conn->variables["CATEGORY"], "ads");
    EXPECT_EQ(conn->variables["FILTER"], "URL BlackList");
    auto bypassed = request_conn("www.example.org", "/");
    bypassed->bypass_bits = BYPASS_ALL & ~BYPASS_URLBL;
    EXPECT_NE(section->check(bypassed.get()).rule, nullptr);
    bypassed->bypass_bits = BYPASS_URLBL;
    EXPECT_EQ(section->check(bypassed.get()).rule, nullptr);
}

TEST_F(UrlBlacklist, ListFileThatCannotBeReadIsLogged) {
    // A directory opens but gives a read error; a missing file is no error.
    ASSERT_EQ(system(("mkdir -p " + dir + "/broken/domains").c_str()), 0);
    LogCapture log;
    load(0, {}, {});
    // The broken folder still counts as a category, which gives four in all. Only one read error
    // is logged, and no "cannot read" line appears because the directory itself can be read.
    EXPECT_EQ(log.count("URL blacklist: reading " + dir + "/broken/domains failed"), 1);
    EXPECT_EQ(log.count("URL blacklist: reading"), 1);
    EXPECT_EQ(log.count("cannot read"), 0);
    EXPECT_EQ(log.count("loaded 4 categories"), 1);
}

// With order 1 and "ads" allowed, nothing can match an empty database, so the default rule applies
// and no category is recorded.
TEST_F(UrlBlacklist, UnreadableDirectoryLeavesTheDatabaseEmpty) {
    dir += "/missing";
    load(1, {"ads"}, {});
    auto conn = request_conn("www.example.org", "/");
    const URLBLVerdict v = section->check(conn.get());
    EXPECT_TRUE(v.rules->database->empty());
    EXPECT_EQ(v.rule, &v.rules->default_rule);
    EXPECT_EQ(conn->log_entry.filter_name, "-");
    EXPECT_EQ(conn->variables.count("CATEGORY"), 0u);
    // Removes the 8 characters of "/missing" so TearDown deletes the real temporary tree.
    dir.resize(dir.size() - 8);
}
