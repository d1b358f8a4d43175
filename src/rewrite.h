#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "misc.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;
class Item;

// Parts of the traffic a rule rewrites (bits of its `parts`).
constexpr int REWRITE_REQUEST_HEADER = 0x1;
constexpr int REWRITE_RESPONSE_HEADER = 0x2;
constexpr int REWRITE_RESPONSE_BODY = 0x4;
constexpr int REWRITE_REQUEST_BODY = 0x8;

// One rule.
struct Rewrite {
    int enabled = 0;
    std::string comment;
    StringList profile_list;
    std::string mime_regex;
    std::string pattern;
    std::string replacement;
    int parts = 0;  // REWRITE_* bits
    RegexPtr mime_re;          // case-insensitive; null when empty or not compiled: no condition
    RegexSubPtr re;            // null when the pattern is empty or does not compile
    bool has_markers = false;  // the replacement may name template variables

    Rewrite() = default;
    // Reads the item's fields by position and compiles both patterns.
    explicit Rewrite(const Item &item);
};

// What update() builds from the option and the rule list, never changed once built: a pass keeps
// the set it started with alive and rewrites without the section lock, so a configuration commit
// never waits behind a body being rewritten.
struct RewriteRuleSet {
    int enabled = 0;
    std::vector<Rewrite> rules;
};

// The "rewrite" section: search and replace over request and response headers and bodies. Its
// constructor registers the five processors below.
class RewriteSection : public Section {
public:
    RewriteSection();
    // Rebuilds the rule list from the items in item order (disabled ones too); write lock held.
    void update() override;
    // 1 when some rule applies to `part` for this connection and has a pattern (the buffering
    // vote for response bodies); 0 when the section is off or bypassed. Takes the read lock only
    // to take the rules.
    [[nodiscard]] int check_match(CONNECTION_T *conn, int part);
    // Replaces every match of every applicable rule in `text`, in rule order, each rule seeing
    // what the earlier ones left. Returns 1 when at least one rule was run, else 0. A rule that
    // hits the match limits leaves the text as it was before it (logged once per request). On
    // the header parts a rule whose replacement would insert a variable value holding CR, LF or
    // NUL is not run. Takes the read lock only to take the rules; rewrites and logs with no lock
    // held.
    int rewrite_do(CONNECTION_T *conn, Filebuf *text, int part);
    // The rules in force; takes the read lock only to copy the pointer.
    [[nodiscard]] std::shared_ptr<const RewriteRuleSet> rules_get() { return rules.get(); }

private:
    Field *enabled = nullptr;  // option 0
    RuleSnapshot<RewriteRuleSet> rules{*this};
    // Whether the published set has a rule that could ever apply: set by update() with the write
    // lock held and read without it, so a request that meets no such rule skips the lock. A
    // request racing a load sees the old or the new state, as it would through the lock.
    std::atomic<bool> in_use{false};
};

extern RewriteSection *rewrite_section;

// The processors, each (connection, buffer); they do nothing before the section exists.
// Point 1: rewrites a non-empty buffered request body; returns 0 so later processors still run.
int rewrite_reqmod(CONNECTION_T *conn, Filebuf *buf);
// Point 3: rewrites a buffered response body that is not content-coded; returns 1.
int rewrite_respmod(CONNECTION_T *conn, Filebuf *buf);
// Point 4: check_match for response bodies.
int rewrite_buffcheck(CONNECTION_T *conn, Filebuf *buf);
// Point 5: rewrites the raw request header text; returns 1.
int rewrite_reqheader(CONNECTION_T *conn, Filebuf *buf);
// Point 6: rewrites the raw response header text; returns 1.
int rewrite_respheader(CONNECTION_T *conn, Filebuf *buf);
