#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "misc.h"
#include "regexp.h"
#include "section.h"

class Filebuf;
class Item;
struct CONNECTION_T;

// One scoring rule of the "keywords-filtering" section.
struct Keyword {
    int enabled = 0;  // a disabled rule never counts
    std::string comment;
    StringList profile_list;
    std::string mime_regex;     // pattern searched in the response's Content-Type; empty: every response
    std::string keyword_regex;  // pattern searched in the body; empty: the rule counts without looking
    int score = 0;              // signed: a negative score lowers the total
    RegexPtr mime_pattern;      // null when the text is empty or did not compile
    RegexPtr keyword_pattern;   // null when the text is empty or did not compile
    // Index of the rule's Content-Type pattern among its set's distinct ones (mime_patterns),
    // set when the set is built; -1 without a pattern.
    int mime_slot = -1;
    // Index of the keyword pattern's required literal among its set's (literals), set when the set
    // is built; -1 when the pattern's form shows none.
    int literal_slot = -1;

    // Reads the six fields by position and compiles both patterns (case-insensitive); a pattern
    // that does not compile is logged by the compiler and left out.
    explicit Keyword(const Item &item);
};

// Literals one rule set looks for in a single pass; patterns beyond them are run as they are.
constexpr size_t KEYWORD_LITERALS_MAX = 64;
// Shortest required literal worth looking for before running a pattern.
constexpr size_t KEYWORD_LITERAL_MIN = 2;
// Entries of the table of byte pairs that steers the pass over a body.
constexpr size_t KEYWORD_PAIR_HASHES = 4096;

// What update() builds from the options and the rule list, never changed once built: a check keeps
// the set it started with alive and scans the body without the section lock, so a configuration
// commit never waits behind a scan, and the score, threshold and template agree.
struct KeywordRuleSet {
    int enabled = 0;
    int threshold = 0;          // signed
    std::string template_name;  // empty: the built-in "blocked"
    std::vector<Keyword> rules;
    // One per distinct Content-Type pattern text of the rules, so a check matches the type once
    // per pattern however many rules share it.
    std::vector<RegexPtr> mime_patterns;
    // Distinct required literals of the keyword patterns (lower case, at most KEYWORD_LITERALS_MAX):
    // one pass over the body tells which occur, and a pattern whose literal does not occur cannot
    // match, so it is not run.
    std::vector<std::string> literals;
    std::array<uint64_t, 256> literal_starts{};  // byte -> literals starting with it in either case
    size_t literal_min = 0;                       // bytes of the shortest literal
    // How far the pass may move on from a window of literal_min bytes, by a hash of its last two
    // bytes: 0 when a literal could start in the window, so the pass reads a fraction of the body.
    std::array<uint8_t, KEYWORD_PAIR_HASHES> literal_shifts{};
};

// The longest literal (lower case) that every match of a case-insensitive keyword pattern
// contains, for patterns of the plain form "word", with "\b" anywhere, "\s" or "\s+" followed by
// a literal character between words, and at the end one optional group of literal alternatives
// ("(es|s)?") with "\b" after it. Such a pattern cannot reach a matching limit, so not running it
// on a body without the literal changes neither its verdict nor any log line. Empty for every
// other pattern, and when the literal is shorter than KEYWORD_LITERAL_MIN.
[[nodiscard]] std::string keyword_required_literal(std::string_view pattern);

// Scores buffered response bodies by keyword rules and blocks a body whose score reaches the
// threshold. Readers take the rule set in force under a brief read lock; scans, pages, template
// variables and log lines come after it is released.
class KeywordSection : public Section {
public:
    // Registers keyword_respcheck (response checks), keyword_buffcheck (buffering vote) and the
    // hook keyword_prerespmod (before response processing), in that order.
    KeywordSection();
    // Rebuilds the rule list from rule list 0, disabled rules too, and swaps it in; write lock held.
    void update() override;

    // 1 when the body must be buffered: the section is enabled, the bypass letter "k" is not set,
    // and an applicable rule has a keyword pattern. Takes the read lock only to take the rules.
    [[nodiscard]] int check_match(CONNECTION_T *conn);
    // The body's score: every applicable rule counts once when its keyword pattern is found in
    // the whole body (NULs included) or it has none. 0 when disabled or bypassed. Takes the read
    // lock only to take the rules; scans and logs a pattern that gave up on its matching limit
    // with no lock held.
    [[nodiscard]] int check(CONNECTION_T *conn, const Filebuf *body);
    // Scores the body; a non-zero score sets SCORE and THRESHOLD, and one at or above the
    // threshold sends the block page (status 200) and fills the log record. 1 when blocked and
    // answered, 0 when the body passes. Blocks on the client socket when it answers.
    [[nodiscard]] int check_and_block(CONNECTION_T *conn, const Filebuf *body);
    // The rules in force; takes the read lock only to copy the pointer.
    [[nodiscard]] std::shared_ptr<const KeywordRuleSet> rules_get() { return rules.get(); }

private:
    int *enabled = nullptr;                // option 0
    int *threshold = nullptr;              // option 1
    std::string *template_name = nullptr;  // option 2
    RuleSnapshot<KeywordRuleSet> rules{*this};
};

// Made by start-up, never freed.
extern KeywordSection *keyword_section;

// The buffering vote (its buffer argument is not read): check_match.
int keyword_buffcheck(CONNECTION_T *conn, Filebuf *body);
// The response check over the decoded body: check_and_block.
int keyword_respcheck(CONNECTION_T *conn, Filebuf *body);
// Before response processing: answers the "score" URL command with the body's score page and
// returns 1 (the response itself is not sent); 0 otherwise. Arguments: connection, body.
int keyword_prerespmod(void *conn, void *body);
