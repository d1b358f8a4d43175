#include "general.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "network.h"
#include "xml.h"
#include "test_paths.h"

namespace {

struct Rule {
    bool enabled;
    std::string profiles;
    int timeout;
    std::string cports;
    std::string encodemime;
    int compressout;
};

class GeneralRules : public ::testing::Test {
protected:
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<GeneralSection>();
        conn.reset(connection_new());
    }
    void TearDown() override {
        section.reset();
        sectionxml = previous;
    }

    void load(const std::vector<Rule> &rules) {
        std::unique_lock guard(*section);
        Subsection &list = section->subsections.at(0);
        list.items.clear();
        for (const auto &r : rules) {
            Item item(list);
            item.fields[0].int_value = r.enabled ? 1 : 0;
            item.fields[2].string_list = StringList(r.profiles, ',');
            item.fields[4].int_value = r.timeout;
            item.fields[9].port_ranges = PortRangeList(r.cports);
            item.fields[10].value_text = r.encodemime;
            item.fields[11].int_value = r.compressout;
            list.items.push_back(std::move(item));
        }
        section->update();
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<GeneralSection> section;
    std::unique_ptr<CONNECTION_T> conn;
};

}  // namespace

TEST_F(GeneralRules, DefaultsWithoutMatchingRule) {
    load({{true, "staff", 5, "443", "html", 1}});  // needs a profile the connection lacks
    EXPECT_EQ(section->ctimeout_get(conn.get()), 60);
    EXPECT_EQ(section->timeout_get(conn.get()), 60);
    EXPECT_EQ(section->keeptimeout_get(conn.get()), 60);
    EXPECT_EQ(section->maxdbuffer_get(conn.get()), 0u);
    EXPECT_EQ(section->maxubuffer_get(conn.get()), 0u);
    EXPECT_EQ(section->bufferwait_get(conn.get()), 0);
    EXPECT_EQ(section->compressout_get(conn.get()), 0);
    EXPECT_EQ(section->compressin_get(conn.get()), 0);
    EXPECT_EQ(section->xforwardedfor_get(conn.get()), 0);
    EXPECT_EQ(section->via_get(conn.get()), 0);
    EXPECT_EQ(section->cportrange_check(conn.get(), 25), 1);
    EXPECT_EQ(section->encodemime_check(conn.get(), "text/html"), 0);
    EXPECT_EQ(section->find(conn.get()), nullptr);
}

TEST_F(GeneralRules, FirstEnabledMatchingRuleDecidesEverything) {
    load({{false, "", 1, "", "", 0},       // disabled: skipped
          {true, "staff", 2, "", "", 0},   // profile not in force
          {true, "", 3, "443", "", 1},     // first match
          {true, "", 4, "", "html", 1}});  // would also match
    EXPECT_EQ(section->timeout_get(conn.get()), 3);
    EXPECT_EQ(section->compressout_get(conn.get()), 1);
    EXPECT_EQ(section->encodemime_check(conn.get(), "text/html"), 0);  // the first match has no expression
    conn->active_profiles.push_back("staff");
    EXPECT_EQ(section->timeout_get(conn.get()), 2);
}

// Once settled, a request keeps the values it started with, whatever a load does meanwhile, and
// takes another rule's values only when the road refreshes them after changing its profiles.
TEST_F(GeneralRules, SettledSettingsHoldUntilRefreshed) {
    GeneralSection *saved = general_section;
    general_section = section.get();
    load({{true, "staff", 2, "", "", 0}, {true, "", 3, "", "", 1}});
    general_settings_refresh(conn.get());
    EXPECT_TRUE(conn->general.is_set);
    EXPECT_EQ(conn->general.timeout, 3);
    EXPECT_EQ(conn->general.compressout, 1);

    load({{true, "", 9, "", "", 0}});
    EXPECT_EQ(section->timeout_get(conn.get()), 3);
    EXPECT_EQ(section->compressout_get(conn.get()), 1);

    conn->active_profiles.push_back("staff");
    load({{true, "staff", 2, "", "", 0}, {true, "", 3, "", "", 1}});
    EXPECT_EQ(section->timeout_get(conn.get()), 3);
    general_settings_refresh(conn.get());
    EXPECT_EQ(section->timeout_get(conn.get()), 2);
    EXPECT_EQ(section->compressout_get(conn.get()), 0);

    conn->general = {};  // cleared with the request: the rules are consulted again
    load({{true, "", 7, "", "", 0}});
    EXPECT_EQ(section->timeout_get(conn.get()), 7);
    general_section = saved;
}

// A request chooses from the rules it settled on: a load in the middle of it reaches neither a
// refresh after a change of profiles nor the CONNECT port and MIME checks.
TEST_F(GeneralRules, SettledRequestChoosesFromItsOwnRules) {
    GeneralSection *saved = general_section;
    general_section = section.get();
    load({{true, "staff", 2, "443", "", 0}, {true, "", 3, "80", "^text/", 1}});
    general_settings_refresh(conn.get());
    EXPECT_EQ(conn->general.timeout, 3);

    load({{true, "", 9, "", "", 0}});
    EXPECT_EQ(section->cportrange_check(conn.get(), 80), 1);
    EXPECT_EQ(section->cportrange_check(conn.get(), 443), 0);
    EXPECT_EQ(section->encodemime_check(conn.get(), "text/html"), 1);
    conn->active_profiles.push_back("staff");
    general_settings_refresh(conn.get());
    EXPECT_EQ(section->timeout_get(conn.get()), 2);
    EXPECT_EQ(section->cportrange_check(conn.get(), 443), 1);
    EXPECT_EQ(section->cportrange_check(conn.get(), 80), 0);
    EXPECT_EQ(section->encodemime_check(conn.get(), "text/html"), 0);

    conn->general = {};  // the next request settles on the rules in force
    general_settings_refresh(conn.get());
    EXPECT_EQ(section->timeout_get(conn.get()), 9);
    EXPECT_EQ(section->cportrange_check(conn.get(), 443), 1);
    general_section = saved;
}

// A refresh follows the labels into and out of having a rule at all, and one that changes
// nothing of the labels leaves the values as they are.
TEST_F(GeneralRules, RefreshFollowsLabelsToAndFromNoRule) {
    GeneralSection *saved = general_section;
    general_section = section.get();
    load({{true, "staff", 5, "", "", 1}});
    struct Step {
        const char *labels;
        bool has_rule;
        int timeout;
    };
    constexpr int NONE = GENERAL_TIMEOUT_DEFAULT;
    constexpr Step STEPS[] = {{"", false, NONE}, {"", false, NONE}, {"staff", true, 5}, {"staff", true, 5},
                              {"", false, NONE},  {"staff", true, 5}};
    for (const auto &s : STEPS) {
        SCOPED_TRACE(s.labels);
        conn->active_profiles = StringList(s.labels, ',');
        general_settings_refresh(conn.get());
        EXPECT_EQ(conn->general.rule != nullptr, s.has_rule);
        EXPECT_EQ(conn->general.timeout, s.timeout);
        EXPECT_EQ(conn->general.compressout, s.has_rule ? 1 : 0);
    }
    general_section = saved;
}

TEST_F(GeneralRules, CportrangeCheck) {
    struct Case {
        std::string cports;
        int port;
        int want;
    };
    const Case cases[] = {{"", 1, 1}, {"", 65535, 1}, {"443", 443, 1}, {"443", 444, 0}, {"443", 80, 0},
                          {"8000-8100,443", 8050, 1}, {"8000-8100,443", 8101, 0}, {"8000-8100,443", 443, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cports + " " + std::to_string(c.port));
        load({{true, "", 60, c.cports, "", 0}});
        EXPECT_EQ(section->cportrange_check(conn.get(), c.port), c.want);
    }
}

TEST_F(GeneralRules, EncodemimeMatchesIgnoringCase) {
    load({{true, "", 60, "", "^text/(html|plain)", 1}});
    EXPECT_EQ(section->encodemime_check(conn.get(), "TEXT/HTML; charset=utf-8"), 1);
    EXPECT_EQ(section->encodemime_check(conn.get(), "image/png"), 0);
}

TEST_F(GeneralRules, CopiedRuleHasItsOwnExpression) {
    General g;
    g.encodemime = "html";
    g.compile();
    const General copy(g);
    g.encodemime_re.reset();
    ASSERT_TRUE(copy.encodemime_re);
    EXPECT_EQ(reg_exec(copy.encodemime_re.get(), "text/html"), 0);
}
