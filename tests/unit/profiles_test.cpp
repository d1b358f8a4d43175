#include "profiles.h"

#include <string_view>

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string_view labels;  // comma-separated labels in force
    std::string_view list;    // the rule's profile list
    int want;
};

constexpr Case CASES[] = {
    {"", "", 1},              // empty list matches everything
    {"a", "", 1},
    {"", "a", 0},             // no label in force, plain list
    {"b", "a", 0},
    {"a", "a", 1},
    {"b", "a,b", 1},
    {"A", "a", 0},            // case counts
    {"", "!x", 1},            // a negated entry makes a list match when nothing else decides
    {"x", "!x", 0},
    {"y", "!x", 1},
    {"x,a", "!x,a", 0},       // the first entry in force decides
    {"a", "!x,a", 1},
    {"", "!x,a", 1},
    {"a,x", "a,!x", 1},
    {"x", "a,!x", 0},
    {"z", "a,b", 0},
    {"!x", "x", 0},           // a label is never read as a negation
};

}  // namespace

TEST(ProfileFind, Table) {
    for (const auto &c : CASES) {
        SCOPED_TRACE(std::string(c.labels) + " | " + std::string(c.list));
        const StringList labels(c.labels, ',');
        const StringList list(c.list, ',');
        EXPECT_EQ(profile_find(labels, list), c.want);
    }
}
