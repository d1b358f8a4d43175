#include "interface.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(CGIMapParse, Table) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char *text;
        Map want;
    };
    const Case cases[] = {
        {"a=1&b&c=3", {{"a", "1"}, {"b&c", "3"}}},
        {"x=1=2", {{"x=1", "2"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"a=1&trailing", {{"a", "1"}}},
        {"q=a+b%20c&e=", {{"q", "a b c"}, {"e", ""}}},
        {"n%41me=%0d%0a", {{"nAme", "\r\n"}}},
        {"z=%00", {{"z", "%00"}}},  // never a NUL
        {"", {}},
        {"&&=v", {{"&&", "v"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        CGIMap m(c.text);
        EXPECT_EQ(Map(m.begin(), m.end()), c.want);
    }
    CGIMap none(nullptr);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none["absent"], "");
}

}  // namespace
