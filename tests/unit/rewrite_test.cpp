/*
 * Exercises the rewrite section end to end: a fixture loads rule lists into a RewriteSection
 * through the same Subsection items the configuration uses, gives a connection a request and a
 * response, and runs rewrite_do on a Filebuf for one message part. The tests cover which rules
 * apply to which part and Content-Type, the section switch, bypass bits and profiles, details of
 * regex replacement, line breaks from variables in headers, match limits, the free rewrite_*
 * processors, and rule sets held by a reader while a load replaces them. SetUp installs the
 * shipped section file before building the section, and TearDown restores the previous file and
 * removes every rewrite callback from the global processors, so each test starts from the same
 * global state.
 */
#include "rewrite.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "filebuf.h"
#include "header.h"
#include "log_capture.h"
#include "network.h"
#include "registry.h"
#include "test_paths.h"
#include "urlcommand.h"
#include "xml.h"

namespace {

// One rule as a test writes it. The defaults make an enabled response-body rule with no MIME
// condition and no profile list, which applies while no profile is active, so most cases name only
// a pattern and a replacement.
struct Rule {
    std::string pattern;
    std::string replacement;
    int parts;
    std::string mime;
    bool enabled;
    std::string profiles;

    Rule(std::string pattern, std::string replacement, int parts = REWRITE_RESPONSE_BODY, std::string mime = "",
         bool enabled = true, std::string profiles = "")
        : pattern(std::move(pattern)), replacement(std::move(replacement)), parts(parts), mime(std::move(mime)),
          enabled(enabled), profiles(std::move(profiles)) {}
};

class RewriteRules : public ::testing::Test {
protected:
    // Order matters: sectionxml must hold the shipped file before RewriteSection is built, since a
    // section takes its fields and lists from that document; rewrite_section is set too, because
    // the Processors test calls the free rewrite_* functions rather than the section's methods. A
    // failed load assertion ends SetUp and the test body is skipped.
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<RewriteSection>();
        rewrite_section = section.get();
        conn.reset(connection_new());
        // Every test starts with the section on and no rules.
        load({});
    }
    // rewrite_section is cleared before the section is destroyed, so it never points at a freed
    // object; Remove's result is ignored because a callback may not be registered.
    void TearDown() override {
        rewrite_section = nullptr;
        for (processor_fn f : {rewrite_reqmod, rewrite_respmod, rewrite_buffcheck, rewrite_reqheader, rewrite_respheader})
            (void)processors.Remove(f);
        section.reset();
        sectionxml = previous;
        conn->response.reset();
    }

    // Rebuilds the first list under the section's exclusive lock and fills each item's fields by
    // position: 0 enabled, 2 profile list, 3 MIME regex, 4 pattern, 5 replacement, 6 parts,
    // leaving the comment at 1 alone. Field 0 of the section itself is its enabled switch.
    // update() then builds the rule set in force from these items while the lock is still held.
    void load(const std::vector<Rule> &rules, bool enabled = true) {
        std::unique_lock guard(*section);
        section->fields[0].int_value = enabled ? 1 : 0;
        Subsection &list = section->subsections.at(0);
        list.items.clear();
        for (const auto &r : rules) {
            Item item(list);
            item.fields[0].int_value = r.enabled ? 1 : 0;
            // A comma-separated profile text becomes the list; an empty text gives a rule not
            // limited to profiles.
            item.fields[2].string_list = StringList(r.profiles, ',');
            item.fields[3].value_text = r.mime;
            item.fields[4].value_text = r.pattern;
            item.fields[5].value_text = r.replacement;
            item.fields[6].int_value = r.parts;
            list.items.push_back(std::move(item));
        }
        section->update();
    }

    // Gives the connection a parsed request and a fresh 200 response carrying the given
    // Content-Type; an empty text stands for a response without one, which the Applicability cases
    // rely on.
    void exchange(std::string_view content_type) {
        conn->request = http_header_parse_request("GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n");
        ASSERT_NE(conn->request, nullptr);
        auto h = header_new();
        h->type = HEADER_RESPONSE;
        h->status = 200;
        h->content_type = content_type;
        conn->response.reset();
        conn->response = std::move(h);
    }

    // Rewrites text as the given part and returns the buffer afterwards. When ran is given it
    // receives rewrite_do's result, which the tests show as 1 after a rule was applied and 0 when
    // none was.
    std::string run(std::string_view text, int part, int *ran = nullptr) {
        Filebuf buf;
        buf.Add(text);
        const int r = section->rewrite_do(conn.get(), &buf, part);
        if (ran) *ran = r;
        return std::string(buf.view_get());
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<RewriteSection> section;
    std::unique_ptr<CONNECTION_T> conn;
};

}  // namespace

TEST_F(RewriteRules, BodyRuleReplacesEveryMatchAndLogsOnce) {
    LogCapture log;
    // The MIME condition is searched in the Content-Type, not matched whole: "text/html" accepts
    // "text/html; charset=utf-8".
    load({{"foo", "bar", REWRITE_RESPONSE_BODY, "text/html"}});
    exchange("text/html; charset=utf-8");
    int ran = 0;
    // Three matches of one rule make one rewrite: the result is 1 and a single log line carries
    // the count 3.
    EXPECT_EQ(run("foo foo foo", REWRITE_RESPONSE_BODY, &ran), "bar bar bar");
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(log.count("rewriting: foo matched 3 times in body"), 1);
}

// Which rules apply to which part, with and without a Content-Type condition.
TEST_F(RewriteRules, Applicability) {
    struct Case {
        int parts;
        std::string mime;
        std::string_view content_type;
        int part;
        bool rewritten;
    };
    // A MIME condition is tested against the response Content-Type only for response bodies.
    // Response headers and request bodies are tested against an empty text, so "text/html" never
    // matches there while "^$" matches whatever the response says; a rule with several parts
    // applies only to the parts it names.
    const Case cases[] = {
        {REWRITE_RESPONSE_BODY, "text/html", "text/html", REWRITE_RESPONSE_BODY, true},
        {REWRITE_RESPONSE_BODY, "text/html", "text/plain", REWRITE_RESPONSE_BODY, false},
        {REWRITE_RESPONSE_BODY, "text/html", "", REWRITE_RESPONSE_BODY, false},
        {REWRITE_RESPONSE_BODY, "", "", REWRITE_RESPONSE_BODY, true},
        {REWRITE_REQUEST_HEADER | REWRITE_RESPONSE_BODY, "", "", REWRITE_REQUEST_HEADER, true},
        {REWRITE_REQUEST_HEADER | REWRITE_RESPONSE_BODY, "", "", REWRITE_RESPONSE_BODY, true},
        {REWRITE_REQUEST_HEADER | REWRITE_RESPONSE_BODY, "", "", REWRITE_RESPONSE_HEADER, false},
        {REWRITE_RESPONSE_HEADER, "text/html", "text/html", REWRITE_RESPONSE_HEADER, false},  // against ""
        {REWRITE_REQUEST_BODY, "text/html", "text/html", REWRITE_REQUEST_BODY, false},
        {REWRITE_REQUEST_BODY, "^$", "text/html", REWRITE_REQUEST_BODY, true},
        {REWRITE_REQUEST_HEADER, "text/html", "", REWRITE_REQUEST_HEADER, true},  // no condition there
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.parts) + " " + c.mime + " " + std::string(c.content_type) + " part " +
                     std::to_string(c.part));
        load({{"foo", "bar", c.parts, c.mime}});
        exchange(c.content_type);
        EXPECT_EQ(run("foo", c.part), c.rewritten ? "bar" : "foo");
        // check_match is compared only for response bodies, where it reports 1 exactly when the
        // same rule would rewrite.
        if (c.part == REWRITE_RESPONSE_BODY) {
            EXPECT_EQ(section->check_match(conn.get(), c.part), c.rewritten ? 1 : 0);
        }
    }
}

TEST_F(RewriteRules, OffBypassedDisabledOrOtherProfile) {
    exchange("text/html");
    // With the section switched off nothing is rewritten and check_match reports no rule.
    load({{"foo", "bar"}}, false);
    EXPECT_EQ(run("foo", REWRITE_RESPONSE_BODY), "foo");
    EXPECT_EQ(section->check_match(conn.get(), REWRITE_RESPONSE_BODY), 0);
    load({{"foo", "bar"}});
    // The BYPASS_REWRITE bit on the connection has the same effect as the switch.
    conn->bypass_bits = BYPASS_REWRITE;
    EXPECT_EQ(run("foo", REWRITE_RESPONSE_BODY), "foo");
    EXPECT_EQ(section->check_match(conn.get(), REWRITE_RESPONSE_BODY), 0);
    conn->bypass_bits = 0;
    // A disabled rule and a rule limited to profile "staff": with no profile active neither
    // applies, ran reports 0 and check_match agrees.
    load({{"foo", "bar", REWRITE_RESPONSE_BODY, "", false}, {"foo", "baz", REWRITE_RESPONSE_BODY, "", true, "staff"}});
    int ran = 1;
    EXPECT_EQ(run("foo", REWRITE_RESPONSE_BODY, &ran), "foo");
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(section->check_match(conn.get(), REWRITE_RESPONSE_BODY), 0);
    // Once "staff" is active its rule applies; the disabled one still does not, so the result is
    // "baz".
    conn->active_profiles.push_back("staff");
    EXPECT_EQ(run("foo", REWRITE_RESPONSE_BODY), "baz");
}

TEST_F(RewriteRules, TextCases) {
    struct Case {
        std::vector<Rule> rules;
        std::string body;
        std::string want;
    };
    // In a replacement $n inserts group n and $$ a dollar: swapping the two equal groups of "foo"
    // and appending $$ gives "foo$". A backslash before a space leaves just the space, which lets
    // a configured replacement carry a blank.
    const Case cases[] = {
        {{{"x*", "-"}}, "ab", "-a-b-"},                            // empty matches move on
        {{{R"(\Aa)", "b"}}, "aaa", "baa"},                         // anchored only at the real start
        {{{"a", "b"}, {"b", "c"}}, "ab", "cc"},                    // the second rule sees the first's output
        {{{"foo", "bar"}}, std::string("x\0foo", 5), std::string("x\0bar", 5)},  // past a NUL byte
        {{{"(o)(o)", "$2$1$$"}}, "foo", "foo$"},
        {{{"foo", R"(a\ b)"}}, "foo", "a b"},
    };
    // No Content-Type, and none of these rules has a MIME condition, so every body rule applies.
    exchange("");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        load(c.rules);
        EXPECT_EQ(run(c.body, REWRITE_RESPONSE_BODY), c.want);
    }
}

// A variable holding a line break may go into a body, never into a header.
TEST_F(RewriteRules, VariableLineBreaksStayOutOfHeaders) {
    LogCapture log;
    // The replacement takes the connection variable UA between @ signs; [^\r]* stops at the line
    // end so only the value of that header line is replaced. The rule names both a header part and
    // a body part so one rule shows both behaviours.
    load({{"^User-Agent:[^\\r]*", "User-Agent:\\ @UA@", REWRITE_REQUEST_HEADER | REWRITE_RESPONSE_BODY}});
    exchange("");
    // A value holding CR LF would add a header line if put into the request header, so there the
    // rule is left undone and a log line says so; in a body the same text goes in as it is.
    conn->variables["UA"] = "x\r\nX-Evil: 1";
    const std::string header = "GET / HTTP/1.1\r\nUser-Agent: curl\r\n\r\n";
    EXPECT_EQ(run(header, REWRITE_REQUEST_HEADER), header);
    EXPECT_TRUE(log.has("not applied to the client header"));
    EXPECT_EQ(run(header, REWRITE_RESPONSE_BODY), "GET / HTTP/1.1\r\nUser-Agent: x\r\nX-Evil: 1\r\n\r\n");

    // A value without a line break is substituted into the header as usual.
    conn->variables["UA"] = "FernTest";
    EXPECT_EQ(run(header, REWRITE_REQUEST_HEADER), "GET / HTTP/1.1\r\nUser-Agent: FernTest\r\n\r\n");
    // Configured line breaks are the administrator's.
    load({{R"((Host:[^\r]*))", R"($1\r\nX-Added:\ 1)", REWRITE_REQUEST_HEADER}});
    // $1 keeps the matched Host line, and the \r\n written in the replacement itself produces the
    // added header line, unlike one brought in through a variable.
    EXPECT_EQ(run("GET / HTTP/1.1\r\nHost: h\r\n\r\n", REWRITE_REQUEST_HEADER),
              "GET / HTTP/1.1\r\nHost: h\r\nX-Added: 1\r\n\r\n");
}

TEST_F(RewriteRules, LimitHitLeavesThatRuleUndoneAndLogsOncePerRequest) {
    LogCapture log;
    // The nested quantifier in (a+)+$ backtracks on a long run of a followed by b until the match
    // limits stop it. b$ runs first and turns the final b into B; that change survives the later
    // failures.
    load({{"b$", "B"}, {"(a+)+$", "X"}, {"(a+)+$", "Y"}});
    exchange("");
    // 100 * 1024 = 102400 bytes of a and one b.
    const std::string body = std::string(100 * 1024, 'a') + "b";
    std::string want = body;
    want.back() = 'B';
    EXPECT_EQ(run(body, REWRITE_RESPONSE_BODY), want);  // the first rule's work is kept
    // Two rules hit the limits in this pass, yet one line is logged.
    EXPECT_EQ(log.count("hit the match limits in body"), 1);
    (void)run(body, REWRITE_RESPONSE_BODY);
    // A second pass over the same request hits the limits again but logs nothing more.
    EXPECT_EQ(log.count("hit the match limits in body"), 1);
    // connection_request_reset starts a new request on the same connection, and its first limit
    // hit is logged again.
    connection_request_reset(conn.get());  // the next request on the connection
    exchange("");
    (void)run(body, REWRITE_RESPONSE_BODY);
    EXPECT_EQ(log.count("hit the match limits in body"), 2);
}

TEST_F(RewriteRules, Processors) {
    load({{"1", "111", REWRITE_REQUEST_BODY}, {"foo", "bar", REWRITE_RESPONSE_BODY}});
    exchange("");
    Filebuf body;
    body.Add("a=1&b=2");
    // rewrite_reqmod applies the request-body rule to a complete body and returns 0.
    EXPECT_EQ(rewrite_reqmod(conn.get(), &body), 0);
    EXPECT_EQ(body.view_get(), "a=111&b=2");
    Filebuf empty;
    // An empty body stays empty.
    EXPECT_EQ(rewrite_reqmod(conn.get(), &empty), 0);
    EXPECT_EQ(empty.size_get(), 0u);
    Filebuf part;  // the start of a streamed body
    part.Add("a=1");
    conn->flags |= CONN_BODY_STREAMED;
    // With CONN_BODY_STREAMED set the buffer holds only part of the body, and rewrite_reqmod
    // leaves it unchanged.
    EXPECT_EQ(rewrite_reqmod(conn.get(), &part), 0);
    EXPECT_EQ(part.view_get(), "a=1");
    conn->flags &= ~CONN_BODY_STREAMED;

    Filebuf page;
    page.Add("foo");
    conn->response->content_encoding = "gzip";  // still coded: left alone
    // rewrite_respmod returns 1 whether or not it rewrote; while the response still declares a
    // content encoding the body is not touched.
    EXPECT_EQ(rewrite_respmod(conn.get(), &page), 1);
    EXPECT_EQ(page.view_get(), "foo");
    conn->response->content_encoding.clear();
    EXPECT_EQ(rewrite_respmod(conn.get(), &page), 1);
    EXPECT_EQ(page.view_get(), "bar");
    // With a body rule in force rewrite_buffcheck returns 1, and it needs no buffer to decide.
    EXPECT_EQ(rewrite_buffcheck(conn.get(), nullptr), 1);
}

// A pass keeps the rules it took: a load replaces the set in force and leaves a held one whole.
TEST_F(RewriteRules, LoadLeavesAHeldRuleSetWhole) {
    load({{"foo", "bar"}, {"^X-A:", "X-B:", REWRITE_REQUEST_HEADER}});
    // rules_get returns a shared handle on the rule set in force; the next load installs a new set
    // and leaves this one as it was, patterns still compiled.
    const auto held = section->rules_get();
    load({}, false);
    // The held set keeps the enabled flag and both rules of the first load, in order.
    EXPECT_EQ(held->enabled, 1);
    ASSERT_EQ(held->rules.size(), 2u);
    EXPECT_EQ(held->rules[0].pattern, "foo");
    EXPECT_EQ(held->rules[0].replacement, "bar");
    ASSERT_TRUE(held->rules[0].re);
    EXPECT_EQ(held->rules[1].parts, REWRITE_REQUEST_HEADER);
    Filebuf buf;
    buf.Add("foo foo");
    // reg_replace runs a held rule directly on a buffer and returns the number of replacements,
    // here 2.
    EXPECT_EQ(reg_replace(buf, *held->rules[0].re, held->rules[0].replacement, conn->variables), 2u);
    EXPECT_EQ(buf.view_get(), "bar bar");
    // A handle taken after the load sees the section off and no rules, and run uses that set.
    const auto now = section->rules_get();
    EXPECT_EQ(now->enabled, 0);
    EXPECT_TRUE(now->rules.empty());
    EXPECT_EQ(run("foo", REWRITE_RESPONSE_BODY), "foo");
}

// Workers rewrite while the configuration replaces the rules.
TEST_F(RewriteRules, ConcurrentUseWhileRulesChange) {
    std::atomic<bool> stop{false};
    std::atomic<int> rewritten{0};
    std::vector<std::thread> workers;
    // Six workers, each with its own connection, rewrite and check a body until told to stop or
    // after 100000 rounds, while the main thread loads 50 rule sets.
    for (int t = 0; t < 6; t++)
        workers.emplace_back([&] {
            std::unique_ptr<CONNECTION_T> c(connection_new());
            for (int i = 0; i < 100000 && !stop; i++) {
                Filebuf buf;
                buf.Add("foo foo");
                (void)section->rewrite_do(c.get(), &buf, REWRITE_RESPONSE_BODY);
                (void)section->check_match(c.get(), REWRITE_RESPONSE_BODY);
                if (buf.view_get() != "foo foo") rewritten++;
            }
        });
    for (int i = 0; i < 50; i++) {
        std::vector<Rule> rules;
        // Set i has i % 5 + 1 rules, each "fo<k>|foo"; "fo<k>" never matches the body but "foo"
        // does, so whichever set a worker takes, the first rule rewrites.
        for (int k = 0; k <= i % 5; k++) rules.push_back({"fo" + std::to_string(k) + "|foo", "bar"});
        load(rules);
        section->update_now();
    }
    stop = true;
    for (auto &w : workers) w.join();
    // Only asks that some rewrite happened; the swaps themselves are checked by every worker
    // finishing.
    EXPECT_GT(rewritten.load(), 0);
}
