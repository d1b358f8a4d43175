/*
 * Tests the shared allow/deny decision, the choice of template, and the sending of refusal pages.
 * policy_decide runs over POLICY_CASES through a matcher that records each rule it is asked about,
 * so both the result and the scan order are checked. The refusal tests swap the real section
 * templates into the globals. Each connection gets one end of a Unix socket pair; the test reads
 * the page from the other end, or closes that end first so the write fails.
 */
#include "policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tinyxml.h>

#include "log.h"
#include "log_capture.h"
#include "network.h"
#include "policy_cases.h"
#include "socket.h"
#include "templates.h"
#include "test_paths.h"
#include "xml.h"

namespace {

struct Rule {
    bool matches;
};

}  // namespace

TEST(PolicyDecide, DecisionTable) {
    for (const auto &c : POLICY_CASES) {
        SCOPED_TRACE(testing::Message() << "order " << c.order << " deny " << c.deny_match << " allow " << c.allow_match);
        // The matching rule sits last in each list, so a scan asks both rules of a list even if it
        // stops at a match. The asked count is 2 for the first list alone, or 4 with the second.
        const std::vector<Rule> allow = {{false}, {c.allow_match}};
        const std::vector<Rule> deny = {{false}, {c.deny_match}};
        const Rule default_rule{false};
        std::vector<const Rule *> asked;
        const Rule *got = policy_decide(c.order, allow, deny, default_rule, [&](const Rule &r) {
            asked.push_back(&r);
            return r.matches;
        });
        // With order 0 the deny list goes first, and a matching allow rule overrides it. With
        // order 1 the allow list goes first: a miss there gives the default rule, and a deny match
        // after an allow match wins. Results are compared by address, so the exact rule must come
        // back.
        switch (c.want) {
        case PolicyWant::pass: EXPECT_EQ(got, nullptr); break;
        case PolicyWant::deny_rule: EXPECT_EQ(got, &deny[1]); break;
        case PolicyWant::default_rule: EXPECT_EQ(got, &default_rule); break;
        }
        // The first list is always scanned, the second only after a match in the first, each
        // rule at most once.
        const std::vector<Rule> &first = c.order == 0 ? deny : allow;
        const bool first_matched = c.order == 0 ? c.deny_match : c.allow_match;
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked[0], &first[0]);
        EXPECT_EQ(asked.size(), first_matched ? 4u : 2u);
    }
}

TEST(PolicyDecide, EmptyListsFollowTheOrder) {
    const std::vector<Rule> none;
    const Rule default_rule{false};
    auto never = [](const Rule &) { return true; };
    EXPECT_EQ(policy_decide(0, none, none, default_rule, never), nullptr);
    // With empty lists, order 0 passes, and the other orders tried here, 1 and -1, give the
    // default rule. The matcher is never asked anything.
    EXPECT_EQ(policy_decide(1, none, none, default_rule, never), &default_rule);
    EXPECT_EQ(policy_decide(-1, none, none, default_rule, never), &default_rule);
}

TEST(PolicyTemplate, RuleThenOptionThenBuiltIn) {
    struct Case {
        const char *rule, *option, *want;
    };
    constexpr Case CASES[] = {{"mine", "option", "mine"}, {"", "option", "option"}, {"", "", "blocked"},
                              {"mine", "", "mine"}};
    // The rule's own template wins if set, then the option, then the built-in name.
    for (const auto &c : CASES) EXPECT_EQ(policy_template_choose(c.rule, c.option, "blocked"), c.want);
}

// ---- Refusal pages ----

namespace {

struct ConnDeleter {
    // ConnPtr hands each connection back through connection_free when it leaves scope.
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

// The three answers of a template send: sent, no such template, and a write to a client that has
// closed its end.
struct RefusalCase {
    const char *what;
    const char *template_name;
    bool client_closed;
    PolicyPage want;
    const char *title;  // of the page the client reads
};
constexpr RefusalCase REFUSAL_CASES[] = {
    {"chosen name sent", "blacklisted", false, PolicyPage::SENT, "<title>Page blacklisted</title>"},
    {"empty name sends the built-in page", "", false, PolicyPage::SENT, "<title>Page Blocked</title>"},
    {"name of no template", "no-such-template", false, PolicyPage::BUILTIN, "<title>Page Blocked</title>"},
    {"write failed", "blacklisted", true, PolicyPage::GONE, nullptr},
    {"write of the built-in page failed", "", true, PolicyPage::GONE, nullptr},
};

// The real template service, and clients on socket pairs.
class PolicyRefusalSend : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        saved_xml = sectionxml;
        sectionxml = &doc;
        section = std::make_unique<TemplateSection>();
        saved_section = template_section;
        template_section = section.get();
        saved_level = loglevel;
        // Logging is narrowed to the template and error classes, whose lines the tests count
        // through LogCapture.
        loglevel = LOG_TEMPLATE | LOG_ERROR;
    }
    void TearDown() override {
        loglevel = saved_level;
        template_section = saved_section;
        sectionxml = saved_xml;
        if (peer >= 0) close(peer);
    }

    // A connection whose client has closed its end when `closed`, so the first write fails.
    ConnPtr connect(bool closed) {
        if (peer >= 0) close(peer);
        peer = -1;
        ConnPtr conn(connection_new());
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The connection's Socket takes fds[0]. The test keeps fds[1] as the reading end, or
        // closes it at once.
        conn->client = std::make_unique<Socket>(fds[0]);
        // Keepalive starts at 1 so a failed send can be seen clearing it.
        conn->keepalive_client = 1;
        if (closed)
            close(fds[1]);
        else
            peer = fds[1];
        return conn;
    }
    // What the client got, up to the end of a page.
    std::string received() const {
        std::string out;
        char buf[8192];
        // Reading stops at "</html>", at end of file, after a 2-second poll with no data, or after
        // 200 reads, so a page that never comes ends the loop instead of hanging.
        for (int i = 0; i < 200 && out.find("</html>") == std::string::npos; i++) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }

    TiXmlDocument doc;
    TiXmlDocument *saved_xml = nullptr;
    std::unique_ptr<TemplateSection> section;
    TemplateSection *saved_section = nullptr;
    int saved_level = 0;
    int peer = -1;
};

}  // namespace

TEST_F(PolicyRefusalSend, AnswersOfSend) {
    for (const auto &c : REFUSAL_CASES) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ConnPtr conn = connect(c.client_closed);
        const PolicyVariable variables[] = {{"FILTER", "Test Filter"}, {"REASON", "score"}};
        const PolicyPage got =
            policy_refusal_send(conn.get(), {c.template_name, "blocked", 200, variables, "test-filter", "why"});
        EXPECT_EQ(got, c.want);
        // The variables and the log entry's filter and reason are set whatever the send returns.
        EXPECT_EQ(conn->variables["FILTER"], "Test Filter");
        EXPECT_EQ(conn->variables["REASON"], "score");
        EXPECT_EQ(conn->log_entry.filter_name, "test-filter");
        EXPECT_EQ(conn->log_entry.filtering_reason, "why");
        if (c.want == PolicyPage::GONE) {
            // No second page goes after a failed one, and the connection is not kept.
            EXPECT_EQ(log.count(" failed"), 1);
            EXPECT_TRUE(conn->flags & CONN_CLIENT_GONE);
            EXPECT_EQ(conn->keepalive_client, 0);
            EXPECT_EQ(conn->log_entry.size, 0);
            continue;
        }
        const std::string page = received();
        EXPECT_NE(page.find(c.title), std::string::npos) << page;
        EXPECT_FALSE(conn->flags & CONN_CLIENT_GONE);
        EXPECT_EQ(conn->keepalive_client, 1);
        EXPECT_EQ(conn->log_entry.status, 200);
        // The logged size counts only the body. For a 1100-byte page whose "\r\n\r\n" starts at
        // offset 96, it is 1100 − 96 − 4 = 1000.
        EXPECT_EQ(uint64_t(conn->log_entry.size), page.size() - page.find("\r\n\r\n") - 4);
    }
}

// The shared block logs a missing template, and only that: a client that is gone is no missing page.
TEST_F(PolicyRefusalSend, BlockLogsOnlyAMissingTemplate) {
    for (const auto &c : REFUSAL_CASES) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ConnPtr conn = connect(c.client_closed);
        policy_block(conn.get(), c.template_name, "", {"Test Filter", "blocked", "test-filter", "why"});
        // Only the unknown-name case logs "not found". A closed client gives a failed write
        // instead, and only the built-in page's failure reads "sending blocked failed".
        EXPECT_EQ(log.count("not found"), c.want == PolicyPage::BUILTIN ? 1 : 0);
        EXPECT_EQ(log.count("sending blocked failed"), c.client_closed && !*c.template_name ? 1 : 0);
        // The gone flag follows the closed client, whichever page was tried.
        EXPECT_EQ(bool(conn->flags & CONN_CLIENT_GONE), c.client_closed);
        if (c.title) {
            EXPECT_NE(received().find(c.title), std::string::npos);
        }
    }
}
