#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "misc.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;

// One URL-filter rule: profiles, a host and a path pattern (searched anywhere, ignoring case) and
// the address ranges of the request's host. Copies share the compiled patterns and the entry.
struct Filter {
    std::shared_ptr<const Item> item;  // copy of the entry for the "filter" page, with its id; none for default_rule
    int enabled = 1;
    std::string comment;
    StringList profile_list;
    std::string host_regex;
    std::string path_regex;
    IpRangeList address_ranges;
    bool ranges_invalid = false;  // the range text did not parse: the rule fails closed
    bool in_allow_list = false;
    std::string template_name;  // empty: the section's option
    RegexPtr host_re;           // null: no condition
    RegexPtr path_re;

    // The default rule: enabled, no conditions.
    Filter() = default;
    // A rule from an entry of rule list 0 (allow) or 1 (deny). A range text that does not parse
    // is logged at LOG_ERROR with section, list, position and text.
    Filter(const Item &entry, bool allow, size_t position);
};

// What update() builds: the options and the rules, never changed once built. A check holds it
// by reference and consults it without the section lock.
struct FilterRules {
    int enabled = 0;
    int order = 0;
    std::string template_name;  // option 2
    std::vector<Filter> allow_list;
    std::vector<Filter> deny_list;
    Filter default_rule;
};

// A check's result: the blocking rule (null: the request passes) and the rules it belongs to.
struct FilterVerdict {
    std::shared_ptr<const FilterRules> rules;
    const Filter *rule = nullptr;
};

// The request check by host, path and server address ("url-filtering").
class FilterSection : public Section {
public:
    // Registers filter_reqcheck at PROC_REQCHECK.
    FilterSection();
    // Builds new rules from the options and rule lists 0 (allow) and 1 (deny) and swaps them in;
    // write lock held.
    void update() override;
    // The rule that blocks the request, or null. Takes the read lock only to take the rules; may
    // resolve the request's host once (blocking on DNS, bounded) with no lock held.
    [[nodiscard]] FilterVerdict check(CONNECTION_T *conn);
    // 1 when the request is blocked and answered, 0 when it passes. Holds no lock while it resolves,
    // logs or sends.
    [[nodiscard]] int check_and_block(CONNECTION_T *conn);
    // Answers with the "filter" page: which rule would block the request, or "None".
    void check_show(CONNECTION_T *conn);
    // The rules in force.
    [[nodiscard]] std::shared_ptr<const FilterRules> rules_get();

private:
    std::shared_ptr<const FilterRules> rules;  // guarded by the section lock
};

// The processor at PROC_REQCHECK; `buf` is not read. Returns check_and_block.
int filter_reqcheck(CONNECTION_T *conn, Filebuf *buf);

// Made by start-up, never freed.
extern FilterSection *filter_section;
