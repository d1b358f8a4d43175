#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mem.h"
#include "misc.h"
#include "policy.h"
#include "regexp.h"
#include "section.h"

// The shape the allow/deny policy sections share (URL filter, MIME filter, URL blacklist, cookie
// filter): options 0 (enabled) and 1 (order), rule lists 0 (allow) and 1 (deny), and a rule set
// that update() builds and a check consults without the section lock.

// What update() builds, never changed once built; a check holds it by reference.
template <class Rule>
struct PolicyRules {
    int enabled = 0;
    int order = 0;              // policy_decide's order
    std::string template_name;  // the section's template option; empty for a section without one
    std::vector<Rule> allow_list;
    std::vector<Rule> deny_list;
    Rule default_rule;
};

// A check's result: the blocking rule (null: it passes) and the rules it belongs to, kept alive.
template <class Rule, class Rules = PolicyRules<Rule>>
struct PolicyVerdict {
    std::shared_ptr<const Rules> rules;
    const Rule *rule = nullptr;

    // Sets `rule` by policy_decide over the held rules when the section is on and `applies`;
    // `matches(rule)` is called as policy_decide says.
    template <class Matches>
    void decide(bool applies, Matches &&matches) {
        const Rules &r = *rules;
        if (r.enabled && applies)
            rule = policy_decide(r.order, r.allow_list, r.deny_list, r.default_rule, std::forward<Matches>(matches));
    }
};

// A rule-list entry as its rule's constructor gets it.
struct PolicyEntry {
    const Item &item;
    bool allow;       // from the allow list
    size_t position;  // in its list, from 0
};

// The part of a rule that the URL and MIME filters share: fields 0 enabled, 1 comment, 2 profiles,
// 3 host pattern, 4 path pattern and 6 template, and a copy of the entry for the explanation page.
struct PolicyUrlRule {
    std::shared_ptr<const Item> item;  // with the entry's id (policy_item_copy); none for a default rule
    int enabled = 1;
    std::string comment;
    StringList profile_list;
    std::string host_regex;
    std::string path_regex;
    std::string template_name;  // empty: the section's option
    bool in_allow_list = false;
    RegexPtr host_re;  // case-insensitive, found anywhere; null: no condition, or a text that did not compile
    RegexPtr path_re;

    // A default rule: enabled, no conditions.
    PolicyUrlRule() = default;
    // Reads the shared fields of an entry of `field_count` fields (7 or more) and compiles the
    // patterns; a pattern that does not compile is logged and left null, which PolicyConditions
    // reads as failing closed.
    PolicyUrlRule(const PolicyEntry &entry, size_t field_count);
};

// The pattern conditions of the rules a decision consults. A pattern given up on a limit holds
// for a deny rule and fails for an allow rule, so input built to exhaust a pattern gets no further
// than input that plainly matches it; each such hit is logged once the decision is made.
template <class Rule>
class PolicyConditions {
public:
    // Whether `re` (null: no condition) matches `subject` for the rule; `pattern` is its text,
    // which must outlive log(). A text that did not compile holds for a deny rule and fails for an
    // allow rule, as a limit hit does: an allow rule whose pattern was mistyped would otherwise
    // let every request past the deny rules.
    [[nodiscard]] bool holds(const Rule &r, const RegexPtr &re, std::string_view subject, const std::string &pattern) {
        if (!re && !pattern.empty()) return !r.in_allow_list;
        bool limited = false;
        const bool held = reg_condition(re.get(), subject, !r.in_allow_list, limited);
        if (limited) hits.push_back({&r, &pattern});
        return held;
    }
    // Whether `re` (null: no condition) matches the request path for the rule. A server resolves
    // escapes and dot segments itself, so a deny rule holds when the pattern is found in the path
    // as sent or in its normal form (url_path_normal), and an allow rule only when found in both:
    // no spelling of a path gets past a deny rule or into an allow rule meant for another path.
    [[nodiscard]] bool holds_path(const Rule &r, const RegexPtr &re, std::string_view path, UrlPathNormal &normal,
                                  const std::string &pattern) {
        const bool raw = holds(r, re, path, pattern);
        if (!re || raw != r.in_allow_list) return raw;
        const std::string_view n = normal.get();
        return n == path ? raw : holds(r, re, n, pattern);
    }
    // Logs the limit hits, rate-limited per rule and pattern; the caller holds no lock.
    void log(std::string_view section) const {
        for (const auto &h : hits)
            reg_limit_log(section, h.rule->in_allow_list ? "allow rule" : "deny rule", *h.pattern,
                          h.rule->in_allow_list ? "the rule does not apply" : "the rule applies");
    }

private:
    struct Hit {
        const Rule *rule;
        const std::string *pattern;
    };
    std::vector<Hit> hits;
};

// A policy section: builds its rules from options and lists in update() and publishes them.
// `Rule` is constructed from a PolicyEntry; `Rules` is PolicyRules<Rule> or derives from it.
template <class Rule, class Rules = PolicyRules<Rule>>
class PolicySection : public Section {
public:
    using Verdict = PolicyVerdict<Rule, Rules>;

    // Builds new rules from the options and both lists and publishes them; write lock held.
    void update() override { rules.publish(rules_build()); }
    // The rules in force. Takes the read lock only to take them.
    [[nodiscard]] std::shared_ptr<const Rules> rules_get() { return rules.get(); }

protected:
    // `options`: how many options the section has at least; `template_option`: the one naming
    // the section's template, if any. A schema without them or without both lists is broken.
    PolicySection(std::string_view name, size_t options, std::optional<size_t> template_option,
                  std::shared_ptr<const Rules> first = std::make_shared<const Rules>())
        : Section(name, 0), rules(*this, std::move(first)), template_option(template_option) {
        FW_ASSERT(fields.size() >= options && subsections.size() >= 2);
        FW_ASSERT(!template_option || *template_option < options);
    }

    // A new rule set from the options and both lists; write lock held.
    [[nodiscard]] std::shared_ptr<Rules> rules_build() const {
        auto fresh = std::make_shared<Rules>();
        fresh->enabled = fields[0].int_value;
        fresh->order = fields[1].int_value;
        if (template_option) fresh->template_name = fields[*template_option].value_text;
        for (const bool allow : {true, false}) {
            auto &out = allow ? fresh->allow_list : fresh->deny_list;
            size_t position = 0;
            for (const Item &entry : subsections[allow ? 0 : 1].items) out.emplace_back(PolicyEntry{entry, allow, position++});
        }
        return fresh;
    }

    RuleSnapshot<Rules> rules;

private:
    const std::optional<size_t> template_option;
};
