/*
 * Tests the keyword scoring filter by building rule items in a KeywordSection and checking its
 * score, its buffering vote, its block decision and its logging against a connection whose
 * response is "text/html; charset=utf-8". The fixture swaps the global sectionxml for a document
 * loaded from etc/section.xml and restores it in TearDown. Each rule set must go through load,
 * which fills the section's fields under its own exclusive lock and then calls update_locked to
 * rebuild the rules in force. Several tests compute the expected score by running every compiled
 * pattern with reg_exec and compare it with what the filter gives. Others check the literal that
 * keyword_required_literal extracts, and that a held rule snapshot survives reloads.
 */
#include "keyword.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml.h>

#include "filebuf.h"
#include "header.h"
#include "log_capture.h"
#include "network.h"
#include "test_paths.h"
#include "urlcommand.h"
#include "xml.h"

namespace {

// One rule as a test writes it; fill copies each member into the item field of the same role. An
// empty mime sets no Content-Type condition, and profiles is split on commas, so "!kids" in the
// cases below counts while kids is not in force.
struct Rule {
    std::string keyword;
    int score;
    std::string mime = "";
    bool enabled = true;
    std::string profiles = "";
};

// Rules, a body, and the score the filter must give it.
struct ScoreCase {
    std::string_view name;
    std::vector<Rule> rules;
    std::string_view body;
    int want;
};

// Lets unique_ptr release a connection through connection_free instead of delete.
struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

// Every test of this fixture sees the section layout from etc/section.xml. The connection's
// response header is reachable through the raw pointer response for as long as conn->response
// holds it.
class KeywordFilter : public testing::Test {
protected:
    void SetUp() override {
        // The previous global document is saved so TearDown can put it back for later tests and
        // suites.
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<KeywordSection>();
        conn.reset(connection_new());
        conn->response = header_new();
        response = conn->response.get();
        response->type = HEADER_RESPONSE;
        // Each rule's mime pattern is matched against this text unless a test changes it.
        response->content_type = "text/html; charset=utf-8";
    }
    void TearDown() override {
        conn->response = nullptr;
        section.reset();
        // Restored last, after the section built against doc is gone.
        sectionxml = previous;
    }

    // Replaces the rules and options under the write lock, as a configuration load does.
    void load(const std::vector<Rule> &rules, int threshold = 100, bool enabled = true) {
        // KeywordSection is lockable itself; holding its exclusive lock while fields change and
        // the rules are rebuilt means a concurrent check never sees a half-filled configuration.
        std::unique_lock guard(*section);
        fill(rules, threshold, enabled);
        // update_locked returns an empty string on success and a message otherwise.
        const std::string failure = section->update_locked();
        // An ASSERT here only leaves load; the failure is still recorded for the calling test.
        ASSERT_TRUE(failure.empty()) << failure;
    }
    // Section field 0 is the on/off flag and field 1 the threshold; item fields 0, 2, 3, 4 and 5
    // take the rule's enabled flag, profiles, mime, keyword and score, and item field 1 keeps its
    // default. Callers must already hold the section's lock.
    void fill(const std::vector<Rule> &rules, int threshold, bool enabled) {
        section->fields[0].int_value = enabled ? 1 : 0;
        section->fields[1].int_value = threshold;
        // at(0) throws rather than reading past the end if the section description has no rule
        // list.
        auto &items = section->subsections.at(0).items;
        items.clear();
        for (const Rule &r : rules) {
            // Constructing the item from the subsection gives its fields the layout the
            // description defines; the filled copy is pushed into items.
            Item item(section->subsections[0]);
            auto &f = item.fields;
            f[0].int_value = r.enabled ? 1 : 0;
            f[2].string_list = StringList(r.profiles, ',');
            f[3].value_text = r.mime;
            f[4].value_text = r.keyword;
            f[5].int_value = r.score;
            items.push_back(item);
        }
    }
    // Taking a string_view keeps bodies with embedded NUL bytes whole, which a const char* would
    // cut at the first NUL.
    int score(std::string_view body) {
        Filebuf fb;
        fb.Add(body);
        return section->check(conn.get(), &fb);
    }
    void expect_score(const ScoreCase &c) {
        // Names the failing case, since each table runs all its cases in one test.
        SCOPED_TRACE(c.name);
        load(c.rules);
        EXPECT_EQ(score(c.body), c.want);
    }

    // Owned by the fixture so it outlives every use of sectionxml during the test.
    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<KeywordSection> section;
    ConnPtr conn;
    HEADER *response = nullptr;  // owned by conn
};

using namespace std::string_view_literals;

}  // namespace

// Scores add up over distinct matching rules: "both keywords" gives 60 + (-30) = 30, and a keyword
// found many times counts once. An empty keyword counts for every body, including the empty one.
// Two rules of 2147483647 stay at 2147483647 instead of wrapping.
TEST_F(KeywordFilter, ScoringTable) {
    // The "sv" literals keep the NUL bytes, so these cases show that scanning goes past a NUL and
    // that "." in "a.b" matches one.
    const ScoreCase cases[] = {
        {"both keywords", {{"forbiddenword", 60}, {"antidote", -30}}, "forbiddenword and antidote", 30},
        {"case ignored", {{"forbiddenword", 60}}, "FORBIDDENWORD", 60},
        {"ten times count once", {{"forbiddenword", 60}}, "forbiddenword forbiddenword forbiddenword", 60},
        {"after a NUL byte", {{"forbiddenword", 60}}, "<html>\0<body>forbiddenword"sv, 60},
        {"NUL inside the pattern's reach", {{"a.b", 5}}, "a\0b"sv, 5},
        {"not found", {{"forbiddenword", 60}}, "harmless", 0},
        {"no keyword counts always", {{"", 7}, {"absent", 60}}, "harmless", 7},
        {"disabled rule", {{"forbiddenword", 60, "", false}}, "forbiddenword", 0},
        {"mime matches", {{"forbiddenword", 60, "^text/html"}}, "forbiddenword", 60},
        {"mime does not match", {{"forbiddenword", 60, "^text/plain"}}, "forbiddenword", 0},
        {"profile not in force", {{"forbiddenword", 60, "", true, "kids"}}, "forbiddenword", 0},
        {"negated profile", {{"forbiddenword", 60, "", true, "!kids"}}, "forbiddenword", 60},
        {"only negative", {{"antidote", -30}}, "antidote", -30},
        {"empty body", {{"forbiddenword", 60}, {"", 1}}, "", 1},
        {"saturates", {{"a", 2147483647}, {"b", 2147483647}}, "ab", 2147483647},
    };
    for (const auto &c : cases) expect_score(c);
}

// check_match is the vote on whether a response goes through the filter at all. It gives 1 only
// when the section is on, the keyword bypass bit is clear, and some enabled rule with a non-empty
// keyword has a mime pattern that applies. Rules without a keyword still add to the score but
// never vote.
TEST_F(KeywordFilter, VoteTable) {
    struct Case {
        std::string_view name;
        std::vector<Rule> rules;
        bool enabled;
        int bypass;
        int want;
    };
    const Case cases[] = {
        {"keyword rule", {{"forbiddenword", 60}}, true, 0, 1},
        {"section disabled", {{"forbiddenword", 60}}, false, 0, 0},
        {"bypass k", {{"forbiddenword", 60}}, true, BYPASS_KEYWORD_FILTER, 0},
        {"other bypass", {{"forbiddenword", 60}}, true, BYPASS_ANTIVIRUS, 1},
        {"only rules without keyword", {{"", 60}}, true, 0, 0},
        {"mime mismatch", {{"forbiddenword", 60, "image/"}}, true, 0, 0},
        {"disabled rule", {{"forbiddenword", 60, "", false}}, true, 0, 0},
        {"no rules", {}, true, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        load(c.rules, 100, c.enabled);
        // Only BYPASS_KEYWORD_FILTER turns the filter off; BYPASS_ANTIVIRUS leaves the vote at 1.
        conn->bypass_bits = c.bypass;
        EXPECT_EQ(section->check_match(conn.get()), c.want);
        // When the section is off or bypassed, check itself also scores a matching body as 0, not
        // only the vote.
        if (!c.enabled || (c.bypass & BYPASS_KEYWORD_FILTER)) {
            EXPECT_EQ(score("forbiddenword"), 0);
        }
    }
}

// Rules share Content-Type patterns or not, in any order: each rule must be judged by its own.
TEST_F(KeywordFilter, EachRuleIsJudgedByItsOwnContentTypePattern) {
    // The response is "text/html; charset=utf-8".
    std::vector<Rule> many;  // more distinct patterns than a check keeps without allocating
    // Rules 0, 3, 6, 9, 12, 15 and 18 use "html|x<i>", which matches "text/html" through its first
    // alternative. The others use "^image/x<i>", which never matches, so many_want is the sum of
    // the seven bits 1<<i.
    int many_want = 0;
    for (int i = 0; i < 20; i++) {
        const bool applies = i % 3 == 0;
        // Each rule scores its own bit, so a wrong total shows exactly which rules were wrongly
        // counted or skipped.
        many.push_back({"k", 1 << i, (applies ? "html|x" : "^image/x") + std::to_string(i)});
        if (applies) many_want += 1 << i;
    }
    many.push_back({"k", 1 << 20, ""});            // no condition
    many.push_back({"k", 1 << 21, "(unclosed"});   // a pattern that fails is no condition
    many.push_back({"k", 1 << 22, "^image/x1"});   // the same text as an earlier rule
    many.push_back({"k", 1 << 23, "html|x0"});
    // Bits 20, 21 and 23 count; bit 22 is left out because "^image/x1" does not match.
    many_want += (1 << 20) + (1 << 21) + (1 << 23);
    // "texts differing in case" gives 3, so mime patterns match regardless of case. In "profile
    // before pattern" rule a is out for its profile although its pattern matches. In "no keyword,
    // shared pattern" only 16 counts, since "x" is not in "none" and the 32 rule's pattern fails.
    const ScoreCase cases[] = {
        {"one shared pattern", {{"a", 1, "html"}, {"b", 2, "html"}, {"c", 4, "html"}}, "abc", 7},
        {"two patterns alternating",
         {{"a", 1, "html"}, {"b", 2, "plain"}, {"c", 4, "html"}, {"d", 8, "plain"}}, "abcd", 5},
        {"mismatch first, then a match",
         {{"a", 1, "plain"}, {"b", 2, "plain"}, {"c", 4, "^text/"}, {"d", 8, "plain"}}, "abcd", 4},
        {"texts differing in case", {{"a", 1, "HTML"}, {"b", 2, "html"}, {"c", 4, "PLAIN"}}, "abc", 3},
        {"disabled rule's pattern",
         {{"a", 1, "plain", false}, {"b", 2, "html", false}, {"c", 4, "html"}}, "abc", 4},
        {"profile before pattern", {{"a", 1, "html", true, "kids"}, {"b", 2, "html"}}, "ab", 2},
        {"no keyword, shared pattern", {{"", 16, "html"}, {"", 32, "plain"}, {"x", 64, "html"}}, "none", 16},
        {"many distinct patterns", many, "k", many_want},
    };
    for (const auto &c : cases) expect_score(c);
    // The buffering vote reads the same patterns.
    const std::vector<std::pair<std::vector<Rule>, int>> votes = {
        {{{"k", 1, "plain"}, {"k", 1, "html"}}, 1},
        {{{"k", 1, "plain"}, {"", 1, "html"}, {"k", 1, "plain"}}, 0},
        {{{"", 1, "html"}, {"k", 1, "html"}}, 1},
        {many, 1},
    };
    for (size_t i = 0; i < votes.size(); i++) {
        SCOPED_TRACE(i);
        load(votes[i].first);
        // The vote must follow the same per-rule patterns as the score.
        EXPECT_EQ(section->check_match(conn.get()), votes[i].second);
    }
}

// keyword_required_literal returns, in lower case, a substring that every match must contain, or
// "" when it cannot promise one. It prefers the longest piece and the first one on a tie: "money"
// over "free", "bitcoin" over "doubler". A word boundary splits a piece, so "\\bab\\bcdef\\b"
// gives "cdef".
TEST(KeywordLiteral, RequiredLiteralTable) {
    struct Case {
        std::string_view pattern;
        std::string_view want;  // "" for none
    };
    // constexpr is possible because every case holds only string_views.
    constexpr Case cases[] = {
        {"casino", "casino"},
        {"\\bCasino(es|s)?\\b", "casino"},
        {"\\bbitcoin\\s+doubler(es|s)?\\b", "bitcoin"},
        {"\\bfree\\s+money(es|s)?\\b", "money"},
        {"click\\shere\\s+now", "click"},
        {"free money", "free money"},
        {"\\bab\\bcdef\\b", "cdef"},
        {"a-b_c", "a-b_c"},
        {"pre(?:fix|fab)?", "pre"},
        {"x", ""},                          // shorter than worth a look
        {"", ""},
        {"casinos?", ""},                   // a quantified character is optional
        {"casino+", ""},
        {"casin[o0]", ""},
        {"casino|poker", ""},               // either word may be the one found
        {"(casino)", ""},                   // a group that is not the optional final one
        {"(es|s)?casino", ""},
        {"casino(es|s)", ""},
        {"casino(es|s)*", ""},
        {"casino(es||s)?", ""},
        {"casino(|s)?", ""},
        {"casino(es|s)?x", ""},             // only a word boundary may follow the group
        {"casino(es|s?)?", ""},
        {"casino(es|s", ""},
        {"casino\\s+", ""},                 // blanks must be followed by a literal character
        {"casino\\s+ money", ""},           // a blank after them could be given back
        {"casino\\s*money", ""},
        {"casino\\w", ""},
        {"casino\\", ""},
        {"c.sino", ""},
        {"^casino", ""},
        {"casino$", ""},
        {"(?i)casino", ""},
        {"(*CR)casino", ""},
        {"(?-i)casino", ""},
        {"\\Qcasino", ""},
        {"casino#x", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        // An empty result means the filter has no literal to look for and must run the pattern on
        // every body.
        EXPECT_EQ(keyword_required_literal(c.pattern), c.want);
    }
}

// The pass over the body that finds the rules' literals must pick exactly the rules whose patterns
// match: bodies mixing the literals in any case, cut short, at both ends and among hostile bytes.
TEST_F(KeywordFilter, LiteralPassAgreesWithRunningEveryPattern) {
    const std::vector<std::string> words = {"casino", "lottery", "jackpot", "betting", "poker", "roulette",
                                            "slots", "wager", "bookmaker", "blackjack", "viagra", "pharmacy"};
    std::vector<std::vector<std::string>> sets;
    std::vector<std::string> bench;
    // Each word in the shape whose literal is the word itself, as the table above expects.
    for (const auto &w : words) bench.push_back("\\b" + w + "(es|s)?\\b");
    bench.push_back("\\bbitcoin\\s+doubler(es|s)?\\b");
    bench.push_back("\\bclick\\s+here\\s+now(es|s)?\\b");
    bench.push_back("ca.ino");  // no literal: always run
    sets.push_back(bench);
    // Literals down to two bytes, and one ("bab") that contains another ("ab").
    sets.push_back({"ab", "\\bxy\\b", "abc\\s+de(f|g)?", "a-b", "q_r", "zz", "bab"});  // shortest literal 2
    // Literals of 302 and 282 bytes alongside a short one.
    sets.push_back({std::string(300, 'k') + "ey", std::string(280, 'k') + "ex\\b", "lock"});
    sets.push_back({std::string(300, 'k') + "ey", std::string(290, 'k')});  // only long literals
    std::vector<std::string> many;  // more literals than one pass looks for
    for (int i = 0; i < 70; i++) many.push_back("w" + std::to_string(i) + "z\\b");
    sets.push_back(many);

    // A fixed seed makes every body, and so any failure, repeat on each run.
    std::mt19937 rng(20261213);
    // Returns a value in [0, n); n must not be zero.
    const auto pick = [&](size_t n) { return size_t(rng() % n); };
    for (size_t si = 0; si < sets.size(); si++) {
        const auto &patterns = sets[si];
        std::vector<Rule> rules;
        std::vector<RegexPtr> compiled;
        std::vector<int> scores;
        // Separators, NUL, a high byte and the plural endings let the bodies test word boundaries
        // and the optional "(es|s)" group.
        std::vector<std::string> vocabulary = {" ", "\n", std::string(1, '\0'), "-", "_", "x", "\xe9", "es", "s"};
        for (size_t i = 0; i < patterns.size(); i++) {
            // Up to 30 rules each score a distinct bit; the 70-rule set would overflow int with
            // 1<<i, so it gets random scores from 1000 to 100999 instead.
            scores.push_back(patterns.size() <= 30 ? 1 << i : int(1000 + pick(100000)));
            rules.push_back({patterns[i], scores.back()});
            // May hold null for a pattern that fails to compile, hence the check before reg_exec
            // below.
            compiled.push_back(reg_rule_compile(patterns[i]));
            const std::string literal = keyword_required_literal(patterns[i]);
            // When no literal is found the whole pattern text is used, so the bodies still mix its
            // bytes.
            const std::string text = literal.empty() ? patterns[i] : literal;
            vocabulary.push_back(text);
            // Pieces one byte short at either end make near misses that must not count.
            vocabulary.push_back(text.substr(0, text.size() - 1));  // one byte short
            vocabulary.push_back(text.substr(1));
        }
        vocabulary.push_back("bitcoin doubler");
        vocabulary.push_back("click  here\tnow");
        load(rules);
        for (int round = 0; round < 300; round++) {
            std::string body;
            // Zero to eleven pieces, so the empty body is tried as well.
            const size_t pieces = pick(12);
            for (size_t k = 0; k < pieces; k++) {
                std::string piece = vocabulary[pick(vocabulary.size())];
                // Each ASCII lowercase letter is upcased with chance 1/3, to test case folding
                // inside literals.
                for (char &c : piece)
                    if (c >= 'a' && c <= 'z' && pick(3) == 0) c = char(c - 'a' + 'A');
                body += piece;
                // Half the pieces are followed by a random byte of any value, which can split or
                // end a word.
                if (pick(2)) body += char(rng() % 256);
            }
            int want = 0;
            for (size_t i = 0; i < compiled.size(); i++)
                if (compiled[i] && reg_exec(compiled[i].get(), body) == 0) want += scores[i];
            SCOPED_TRACE("set " + std::to_string(si) + " body " + testing::PrintToString(body));
            // ASSERT stops at the first body that disagrees, and the trace prints it.
            ASSERT_EQ(score(body), want);
        }
    }
}

// The pass folds only ASCII letters, as the matcher does: any byte in place of a literal's
// character, at its start, inside and at its end, counts exactly when the pattern matches.
TEST_F(KeywordFilter, LiteralPassAgreesOnEveryByteInPlaceOfEachCharacter) {
    // Letters in both cases, digits, underscore, hyphen and space.
    const std::string chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_- ";
    // The varying character is tried at the start, the middle and the end of a three-byte literal.
    for (const std::string_view shape : {"%zq", "z%q", "zq%"}) {
        std::vector<Rule> rules;
        std::vector<RegexPtr> compiled;
        for (size_t i = 0; i < chars.size(); i++) {
            std::string pattern(shape);
            pattern[pattern.find('%')] = chars[i];
            // Scores are i + 1, so both "azq" and "Azq" count once each on a body they match.
            rules.push_back({pattern, int(i + 1)});
            compiled.push_back(reg_rule_compile(pattern));
        }
        load(rules);
        // All 256 byte values, including NUL, DEL and high bytes, go in place of the varying
        // character.
        for (int b = 0; b < 256; b++) {
            std::string body(shape);
            body[body.find('%')] = char(b);
            int want = 0;
            for (size_t i = 0; i < compiled.size(); i++)
                if (reg_exec(compiled[i].get(), body) == 0) want += int(i + 1);
            SCOPED_TRACE(std::string(shape) + " byte " + std::to_string(b));
            ASSERT_EQ(score(body), want);
        }
    }
}

// With the Content-Type cleared, mime patterns run against the empty text, so "^$" matches and
// "html" does not. With no response record at all the filter reads the empty text too.
TEST_F(KeywordFilter, MimePatternSeesTheEmptyTextWithoutContentType) {
    response->content_type.clear();
    load({{"forbiddenword", 60, "^$"}});
    EXPECT_EQ(score("forbiddenword"), 60);
    load({{"forbiddenword", 60, "html"}});
    EXPECT_EQ(score("forbiddenword"), 0);
    conn->response = nullptr;  // no response record at all reads as no Content-Type
    load({{"forbiddenword", 60, "^$"}});
    EXPECT_EQ(score("forbiddenword"), 60);
}

// A keyword pattern that fails to compile is logged at each load and counts as found for every
// body, here giving 25. For the vote it counts as having no keyword.
TEST_F(KeywordFilter, PatternThatDoesNotCompileCountsForEveryBody) {
    LogCapture log;
    load({{"(unclosed", 25}, {"other", 1}});
    EXPECT_EQ(log.count("failed to compile regular expression: (unclosed"), 1);
    EXPECT_EQ(score("anything"), 25);
    EXPECT_EQ(section->check_match(conn.get()), 1);  // the other rule still has a pattern
    load({{"(unclosed", 25}});
    EXPECT_EQ(section->check_match(conn.get()), 0);  // a failed pattern is no pattern
    EXPECT_EQ(log.count("failed to compile regular expression: (unclosed"), 2);  // at every rebuild
}

// On one MiB of 'a' followed by 'b', "(a+)+$" reaches the match limit. The rules adding 60 and 5
// count as found, the -40 rule counts as not found, and "b$" matches for 1, giving 66. One log
// line is written per rule: two of one kind and one of the other.
TEST_F(KeywordFilter, MatchLimitCountsAgainstThePageAndIsLoggedOncePerRuleAndBody) {
    LogCapture log;
    // A page built to exhaust a pattern gets the rules that add to the score, never the ones that
    // take from it.
    load({{"(a+)+$", 60}, {"(a+)+$", 5}, {"(a+)+$", -40}, {"b$", 1}});
    EXPECT_EQ(score(std::string(1 << 20, 'a') + "b"), 66);
    EXPECT_EQ(log.count("pattern (a+)+$ reached its matching limit, counted as found"), 2);
    EXPECT_EQ(log.count("pattern (a+)+$ reached its matching limit, counted as not found"), 1);
}

// check_and_block returns 0 when the page passes. It sets SCORE and THRESHOLD only when the score
// is nonzero, and FILTER is not set on a pass.
TEST_F(KeywordFilter, CheckAndBlockSetsVariablesOnlyForNonZeroScores) {
    Filebuf fb;
    fb.Add("antidote");
    load({{"antidote", -30}}, -10);
    EXPECT_EQ(section->check_and_block(conn.get(), &fb), 0);  // -30 is below -10: passes
    EXPECT_EQ(conn->variables["SCORE"], "-30");
    EXPECT_EQ(conn->variables["THRESHOLD"], "-10");
    EXPECT_EQ(conn->variables.count("FILTER"), 0u);

    conn->variables.clear();
    load({{"absent", 60}}, -10);
    EXPECT_EQ(section->check_and_block(conn.get(), &fb), 0);  // score 0 passes whatever the threshold
    EXPECT_TRUE(conn->variables.empty());
}

// Two configurations whose score and threshold always differ by one: a check that paired one
// configuration's score with the other's threshold would show it.
TEST_F(KeywordFilter, SnapshotHoldsWhileRulesAreReplaced) {
    const std::vector<Rule> first = {{"x", 10}};
    const std::vector<Rule> second = {{"x", 20}, {"y", 5}};
    load(first, 11);
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0}, checks{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            // Each reader has its own connection, so only the section is shared between threads;
            // the response has no Content-Type and the rules have no mime condition.
            ConnPtr c(connection_new());
            auto resp = header_new();
            resp->type = HEADER_RESPONSE;
            c->response = std::move(resp);
            Filebuf fb;
            fb.Add("x and y");
            // A reader stops after 2000 checks or as soon as the writer is done.
            for (int i = 0; i < 2000 && !stop.load(); i++) {
                c->variables.clear();
                if (section->check_and_block(c.get(), &fb) != 0) mismatches++;
                const int score = std::stoi(c->variables["SCORE"]);
                const int threshold = std::stoi(c->variables["THRESHOLD"]);
                if (threshold != score + 1 || (score != 10 && score != 25)) mismatches++;
                checks++;
            }
            c->response = nullptr;
        });
    }
    for (int i = 0; i < 300; i++) {
        std::unique_lock guard(*section);
        // Odd rounds load the first configuration and even rounds the second, each under the lock
        // as load does.
        fill(i % 2 ? first : second, i % 2 ? 11 : 26, true);
        EXPECT_TRUE(section->update_locked().empty());
    }
    stop = true;
    for (auto &r : readers) r.join();
    // Guards against readers that only started after stop was set and checked nothing.
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

// A check keeps the rules it took: a load replaces the set in force and leaves a held one whole.
TEST_F(KeywordFilter, LoadLeavesAHeldRuleSetWhole) {
    load({{"forbiddenword", 60}, {"antidote", -30}}, 50);
    // rules_get returns a handle that keeps the set in force at that moment alive after later
    // loads replace it.
    const auto held = section->rules_get();
    load({}, 7, false);
    EXPECT_EQ(held->enabled, 1);
    EXPECT_EQ(held->threshold, 50);
    ASSERT_EQ(held->rules.size(), 2u);
    EXPECT_EQ(held->rules[0].keyword_regex, "forbiddenword");
    ASSERT_TRUE(held->rules[0].keyword_pattern);
    // The held set's compiled pattern still works and matches regardless of case.
    EXPECT_EQ(reg_exec(held->rules[0].keyword_pattern.get(), "a FORBIDDENWORD here"), 0);
    EXPECT_EQ(held->rules[1].score, -30);
    const auto now = section->rules_get();
    EXPECT_EQ(now->enabled, 0);
    EXPECT_EQ(now->threshold, 7);
    EXPECT_TRUE(now->rules.empty());
    EXPECT_EQ(score("forbiddenword"), 0);
}

// A copied Keyword compiles patterns of its own instead of sharing the original's, and the copy
// matches the same way. The inner block makes the section and items go away before sectionxml is
// restored.
TEST(Keyword, CopyCompilesItsOwnPatterns) {
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str()));
    TiXmlDocument *previous = sectionxml;
    sectionxml = &doc;
    {
        KeywordSection section;
        Item item(section.subsections.at(0));
        item.fields[3].value_text = "text/";
        item.fields[4].value_text = "needle";
        const Keyword original(item);
        const Keyword copy(original);
        ASSERT_TRUE(copy.keyword_pattern && copy.mime_pattern);
        EXPECT_NE(copy.keyword_pattern.get(), original.keyword_pattern.get());
        EXPECT_EQ(reg_exec(copy.keyword_pattern.get(), "a NEEDLE here"), 0);
        EXPECT_EQ(copy.keyword_regex, "needle");
    }
    sectionxml = previous;
}
