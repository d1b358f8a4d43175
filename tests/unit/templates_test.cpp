#include "templates.h"

#include <gtest/gtest.h>

#include <string>

#include "filebuf.h"

namespace {

TemplateVars sample_vars() {
    return {{"URL", "http://example.com/a?b=1&c=<2>"},
            {"HTTP_HOST", "example.com"},
            {"CLIENT[user-agent]", "Agent/1.0"},
            {"EMPTY", ""},
            {std::string(62, 'N'), "long-name"},
            {std::string(63, 'M'), "too-long-name"}};
}

}  // namespace

TEST(VariablesParse, MarkerTable) {
    struct Case {
        std::string text, want;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"host @HTTP_HOST@!", "host example.com!"},
        {"@@URL@@", "@URL@"},                      // each doubled at sign is one at sign
        {"a@@b", "a@b"},
        {"@@@HTTP_HOST@", "@example.com"},
        {"[@NOSUCH@]", "[]"},
        {"[@EMPTY@]", "[]"},
        {"ua=@CLIENT[user-agent]@", "ua=Agent/1.0"},
        {"@" + std::string(62, 'N') + "@", "long-name"},
        {"@" + std::string(63, 'M') + "@", "@" + std::string(63, 'M') + "@"},  // closing "@" out of reach
        {"mail me@", "mail me@"},
        {"trailing @", "trailing @"},
        {"@", "@"},
        {"lone @ then @HTTP_HOST@", "lone HTTP_HOST@"},  // " then " is taken as a name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TemplateVars vars = sample_vars();
        EXPECT_EQ(variables_parse(c.text, vars, false), c.want);
    }
}

TEST(VariablesParse, UnknownNameIsAddedEmpty) {
    TemplateVars vars;
    EXPECT_EQ(variables_parse("x@FILTER@y", vars, false), "xy");
    ASSERT_EQ(vars.count("FILTER"), 1u);
    EXPECT_EQ(vars["FILTER"], "");
    // Names are case-sensitive.
    vars["URL"] = "u";
    EXPECT_EQ(variables_parse("@url@|@URL@", vars, false), "|u");
}

TEST(VariablesParse, ValuesAreNotScannedAgainAndNeverCut) {
    TemplateVars vars{{"A", "@B@ and @@"}, {"B", "b"}, {"BIG", std::string(20000, 'v')}};
    EXPECT_EQ(variables_parse("@A@", vars, false), "@B@ and @@");
    EXPECT_EQ(variables_parse("<@BIG@>", vars, false).size(), 20002u);
}

TEST(VariablesParse, HtmlEscapesValuesOnlyWhenAsked) {
    TemplateVars vars{{"URL", "http://x/<script>alert('1')</script>?a=1&b=\"2\""}};
    const std::string page = "<p>@URL@ is blocked</p>";
    EXPECT_EQ(variables_parse(page, vars, true),
              "<p>http://x/&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;?a=1&amp;b=&quot;2&quot; is blocked</p>");
    EXPECT_EQ(variables_parse(page, vars, false), "<p>http://x/<script>alert('1')</script>?a=1&b=\"2\" is blocked</p>");
}

TEST(VariablesParse, FilebufKeepsMimeTypeAndNulBytes) {
    TemplateVars vars{{"INTERFACE", "127.0.0.1"}, {"PORT", "8080"}};
    Filebuf buf;
    buf.mime_type = "application/x-ns-proxy-autoconfig";
    constexpr char text[] = "return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\0tail@PORT@";
    constexpr char want[] = "return \"PROXY 127.0.0.1:8080;DIRECT\";\0tail8080";
    buf.Add(text, sizeof text - 1);
    variables_parse(vars, buf, false);
    EXPECT_EQ(buf.view_get(), std::string_view(want, sizeof want - 1));
    EXPECT_EQ(buf.mime_type, "application/x-ns-proxy-autoconfig");
}

TEST(VariablesSplit, PiecesTellValuesFromText) {
    TemplateVars vars{{"V", "$1\\n"}};
    const auto pieces = variables_split("a$@V@@@b", vars);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].text, "a$");
    EXPECT_FALSE(pieces[0].is_value);
    EXPECT_EQ(pieces[1].text, "$1\\n");
    EXPECT_TRUE(pieces[1].is_value);
    EXPECT_EQ(pieces[2].text, "@");
    EXPECT_EQ(pieces[3].text, "b");
}
