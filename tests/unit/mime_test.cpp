/*
 * Unit tests for the MIME filter section. A fixture loads the section definitions from
 * etc/section.xml into the process-wide sectionxml, builds a MimeSection and a connection with an
 * empty response header, and each test rewrites the section's allow and deny lists through load()
 * before calling check(). A verdict's rule is compared by address with an entry of the verdict's
 * own rule set: a deny-list item, the default rule, or null for a pass. The tests cover the shared
 * policy decision table, content-type pattern matching, the bypass bit and patterns that hit a
 * matching limit.
 */
#include "mime.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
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

// unique_ptr needs this deleter so the connection is released through connection_free rather than
// delete.
struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};

struct Rule {
    std::string mime, host, tpl;
};

class MimeFilter : public testing::Test {
protected:
    void SetUp() override {
        // The process-wide pointer is saved here and restored in TearDown, so later tests see the
        // document they had before.
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        // sectionxml then points at a fixture member, so TearDown must reset it before the fixture
        // is destroyed.
        sectionxml = &doc;
        section = std::make_unique<MimeSection>();
        conn.reset(connection_new());
        conn->request = header_new();
        conn->request->host = "origin.test";
        conn->request->path = "/a.png";
        conn->response = header_new();
        response = conn->response.get();
        response->type = HEADER_RESPONSE;
    }
    void TearDown() override {
        conn->response = nullptr;
        conn.reset();
        section.reset();
        sectionxml = previous;
    }
    // Replaces both rule lists, not appends, under the section's own lock. Fields are set by
    // index: field 2 holds the default rule's template, which DecisionTable expects to be chosen
    // over "blocked" when non-empty. update_locked returns an empty string on success, and
    // anything else fails the test.
    void load(int order, const std::vector<Rule> &allow, const std::vector<Rule> &deny, const std::string &option = "") {
        std::unique_lock guard(*section);
        section->fields[0].int_value = 1;
        section->fields[1].int_value = order;
        section->fields[2].value_text = option;
        const std::vector<Rule> *lists[] = {&allow, &deny};
        for (size_t i = 0; i < 2; i++) {
            Subsection &list = section->subsections.at(i);
            list.items.clear();
            for (const auto &r : *lists[i]) {
                Item item(list);
                item.fields[3].value_text = r.host;
                item.fields[5].value_text = r.mime;
                item.fields[6].value_text = r.tpl;
                list.items.push_back(item);
            }
        }
        ASSERT_EQ(section->update_locked(), "");
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<MimeSection> section;
    std::unique_ptr<CONNECTION_T, ConnDeleter> conn;
    HEADER *response = nullptr;  // owned by conn
};

}  // namespace

TEST_F(MimeFilter, DecisionTable) {
    response->content_type = "image/png";
    // Each decision-table case runs twice: once with a default template, and once with none, where
    // the fallback "blocked" is chosen.
    for (const char *option : {"option-page", ""}) {
        for (const auto &c : POLICY_CASES) {
            SCOPED_TRACE(testing::Message() << "order " << c.order << " deny " << c.deny_match << " allow "
                                            << c.allow_match << " option '" << option << "'");
            // "png" matches image/png and "^text/" never does. Deny item 0 never matches, so any
            // deny hit must be item 1, where "IMAGE" matches image/png regardless of case and
            // "origin" matches the host origin.test.
            load(c.order, {{c.allow_match ? "png" : "^text/", "", "allow-page"}},
                 {{"^text/", "", "other-page"}, {c.deny_match ? "IMAGE" : "^text/", "origin", "deny-page"}}, option);
            const MimeVerdict v = section->check(conn.get());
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
                EXPECT_EQ(chosen, *option ? option : "blocked");
                break;
            }
        }
    }
}

TEST_F(MimeFilter, ContentTypePatterns) {
    struct Case {
        const char *pattern, *content_type;
        bool blocked;
    };
    // Matching ignores case and a charset suffix, and an empty pattern blocks even an empty type.
    // "^image/" is anchored, so x-image/png passes.
    constexpr Case CASES[] = {{"text/html", "text/html; charset=utf-8", true}, {"text/html", "TEXT/HTML", true},
                              {"text/html", "text/plain", false},             {"text/html", "", false},
                              {"", "", true},                                 {"^image/", "x-image/png", false}};
    for (const auto &c : CASES) {
        SCOPED_TRACE(testing::Message() << c.pattern << " / " << c.content_type);
        load(0, {}, {{c.pattern, "", ""}});
        response->content_type = c.content_type;
        EXPECT_EQ(section->check(conn.get()).rule != nullptr, c.blocked);
    }
    response->content_type = "text/html";
    load(0, {}, {{"html", "", ""}});
    // With the bypass bit set, check returns no rule, though the "html" pattern would match.
    conn->bypass_bits = BYPASS_MIME_FILTER;
    EXPECT_EQ(section->check(conn.get()).rule, nullptr);
}

// A pattern given up on its limit refuses the response as a deny rule would, and lets nothing
// through as an allow rule.
TEST_F(MimeFilter, LimitHitFailsClosed) {
    // The trailing '!' keeps the nested quantifier of "(a+)+$" from ever matching, so matching
    // backtracks until it reaches the limit.
    conn->request->host = std::string(20, 'a') + "!";  // past the limit, short of the library's own
    response->content_type = "image/png";
    struct Case {
        const char *name;
        int order;
        std::vector<Rule> allow, deny;
        PolicyWant want;
    };
    // The pattern is a host pattern, since Rule's fields are mime, host, tpl. Deny-first with a
    // failing allow rule lands on the match-all deny item. Allow-first lands on the default rule.
    const Case cases[] = {
        {"deny rule", 0, {}, {{"", "(a+)+$", "deny-page"}}, PolicyWant::deny_rule},
        {"allow rule after a deny rule", 0, {{"", "(a+)+$", ""}}, {{"", "", "deny-page"}}, PolicyWant::deny_rule},
        {"allow rule first", 1, {{"", "(a+)+$", ""}}, {}, PolicyWant::default_rule},
    };
    LogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        load(c.order, c.allow, c.deny);
        const MimeVerdict v = section->check(conn.get());
        const Mime *want = c.want == PolicyWant::deny_rule ? &v.rules->deny_list.at(0) : &v.rules->default_rule;
        EXPECT_EQ(v.rule, want);
    }
    // Over all three cases, the limit is logged once for a deny rule and once for an allow rule.
    EXPECT_EQ(log.count("mime-filtering: deny rule pattern (a+)+$ reached its matching limit: the rule applies"), 1);
    EXPECT_EQ(log.count("mime-filtering: allow rule pattern (a+)+$ reached its matching limit"), 1);
}
