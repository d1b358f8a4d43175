#include "policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy_cases.h"

namespace {

struct Rule {
    bool matches;
};

}  // namespace

TEST(PolicyDecide, DecisionTable) {
    for (const auto &c : POLICY_CASES) {
        SCOPED_TRACE(testing::Message() << "order " << c.order << " deny " << c.deny_match << " allow " << c.allow_match);
        const std::vector<Rule> allow = {{false}, {c.allow_match}};
        const std::vector<Rule> deny = {{false}, {c.deny_match}};
        const Rule default_rule{false};
        std::vector<const Rule *> asked;
        const Rule *got = policy_decide(c.order, allow, deny, default_rule, [&](const Rule &r) {
            asked.push_back(&r);
            return r.matches;
        });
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
    EXPECT_EQ(policy_decide(1, none, none, default_rule, never), &default_rule);
    EXPECT_EQ(policy_decide(-1, none, none, default_rule, never), &default_rule);
}

TEST(PolicyTemplate, RuleThenOptionThenBuiltIn) {
    struct Case {
        const char *rule, *option, *want;
    };
    constexpr Case CASES[] = {{"mine", "option", "mine"}, {"", "option", "option"}, {"", "", "blocked"},
                              {"mine", "", "mine"}};
    for (const auto &c : CASES) EXPECT_EQ(policy_template_choose(c.rule, c.option, "blocked"), c.want);
}
