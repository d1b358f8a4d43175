#pragma once

// The allow/deny decision every filter shares, as one table: the order option, whether the deny
// list and the allow list have a matching rule, and what the check must give.

enum class PolicyWant { pass, deny_rule, default_rule };

struct PolicyCase {
    int order;
    bool deny_match;
    bool allow_match;
    PolicyWant want;
};

constexpr PolicyCase POLICY_CASES[] = {
    {0, false, false, PolicyWant::pass},          {0, false, true, PolicyWant::pass},
    {0, true, false, PolicyWant::deny_rule},      {0, true, true, PolicyWant::pass},
    {1, false, false, PolicyWant::default_rule},  {1, false, true, PolicyWant::pass},
    {1, true, false, PolicyWant::default_rule},   {1, true, true, PolicyWant::deny_rule},
};
