#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "urlcommand.h"

namespace {

using Opt = std::optional<std::string>;

struct ParseCase {
    std::string in;
    std::string host;
    url_command_list want;
};

const std::vector<ParseCase> PARSE_CASES = {
    {"xx--headers.xx--bypass[fm].example.com", "example.com", {{"headers", {}}, {"bypass", Opt("fm")}}},
    {"XX--Fresh.example.com", "example.com", {{"Fresh", {}}}},
    {"xx--headers", "xx--headers", {}},
    {"xx--raw.xx--headers", "xx--headers", {{"raw", {}}}},
    {"example.com", "example.com", {}},
    {"www.xx--fresh.example.com", "www.xx--fresh.example.com", {}},
    {"xx-fresh.example.com", "xx-fresh.example.com", {}},
    {"xx--bypass[f.example.com", "example.com", {{"bypass", {}}}},
    {"xx--bypass[].example.com", "example.com", {{"bypass", Opt("")}}},
    {"xx--bypass[f]junk.example.com", "example.com", {{"bypass", Opt("f")}}},
    {"xx--bypass[ f-m].example.com", "example.com", {{"bypass", Opt(" f-m")}}},
    {"xx--template[blocked].a.b", "a.b", {{"template", Opt("blocked")}}},
    {"xx--.host", "host", {{"", {}}}},
    // Labels with bytes that must not reach a header or log line leave the host but give no command.
    {"xx--bad\r\nname.xx--fresh.host", "host", {{"fresh", {}}}},
    {"xx--bypass[f\x7f].host", "host", {}},
    {"xx--caf\xc3\xa9.host", "host", {}},
    {std::string("xx--bypass[f\0m].xx--raw.host", 28), "host", {{"raw", {}}}},
};

bool same(const url_command_list &a, const url_command_list &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].name != b[i].name || a[i].options != b[i].options) return false;
    return true;
}

TEST(UrlCommandParse, Table) {
    for (const auto &c : PARSE_CASES) {
        SCOPED_TRACE(c.in);
        std::string host = c.in;
        const auto got = url_command_parse(host);
        EXPECT_EQ(host, c.host);
        EXPECT_TRUE(same(got, c.want));
    }
}

TEST(UrlCommandParse, CStringMovesTheRestForward) {
    for (const auto &c : PARSE_CASES) {
        if (c.in.find('\0') != std::string::npos) continue;
        SCOPED_TRACE(c.in);
        std::vector<char> text(c.in.begin(), c.in.end());
        text.push_back('\0');
        const auto got = url_command_parse(text.data());
        EXPECT_STREQ(text.data(), c.host.c_str());
        EXPECT_TRUE(same(got, c.want));
    }
    EXPECT_TRUE(url_command_parse(static_cast<char *>(nullptr)).empty());
}

TEST(UrlCommandParse, NoControlByteReachesACommand) {
    const std::string base = "xx--headers.xx--bypass[f-m].example.com";
    for (char bad : {'\r', '\n', '\0'}) {
        for (size_t i = 0; i <= base.size(); i++) {
            std::string host = base;
            host.insert(i, 1, bad);
            const auto got = url_command_parse(host);
            for (const auto &c : got) {
                EXPECT_EQ(c.name.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << i;
                if (c.options) {
                    EXPECT_EQ(c.options->find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << i;
                }
            }
        }
    }
}

TEST(UrlCommandFind, CaseInsensitiveFirstMatch) {
    const url_command_list list = {{"Bypass", Opt("f")}, {"fresh", {}}, {"bypass", Opt("m")}};
    const auto *c = url_command_find(list, "BYPASS");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->options, Opt("f"));
    EXPECT_EQ(url_command_find(&list, "fresh"), &list[1]);
    EXPECT_EQ(url_command_find(list, "fres"), nullptr);
    EXPECT_EQ(url_command_find(static_cast<const url_command_list *>(nullptr), "fresh"), nullptr);
}

TEST(UrlCommandCreate, LabelsAndEncoding) {
    struct Case {
        url_command_list list;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"headers", {}}}, "xx--headers."},
        {{{"headers", {}}, {"bypass", Opt("+f-m")}}, "xx--headers.xx--bypass[+f-m]."},
        {{{"bypass", Opt("")}}, "xx--bypass[]."},
        // Only what may sit in a host label stays as it is.
        {{{"template", Opt("a b/c?d#e%f:g@h")}}, "xx--template[a+b%2Fc%3Fd%23e%25f%3Ag%40h]."},
        {{{"te]st", {}}}, "xx--te%5Dst."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(url_command_create(c.list), c.want);
    }
}

TEST(UrlCommandCreate, ParsesBackToTheSameCommands) {
    const url_command_list list = {{"headers", {}}, {"bypass", Opt("-f+m")}, {"template", Opt("noaccess")}};
    std::string host = url_command_create(list) + "example.com";
    const auto got = url_command_parse(host);
    EXPECT_EQ(host, "example.com");
    EXPECT_TRUE(same(got, list));
}

TEST(UrlCommandFree, EmptiesTheList) {
    url_command_list list = {{"fresh", {}}};
    url_command_free(list);
    EXPECT_TRUE(list.empty());
}

}  // namespace
