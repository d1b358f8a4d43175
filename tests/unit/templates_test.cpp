/*
 * Tests template handling. variables_parse replaces @NAME@ markers from a TemplateVars map,
 * HTML-escaping the values when asked; variables_reset trims the map between requests;
 * TemplateVars slots keep where a name's value lives; TemplateSection serves built-in pages from
 * the PAGES table and file pages from configured rules. The Templates fixture builds a section
 * from an inline schema, gives each test a temporary directory for page files and a fresh
 * connection, and can attach a socketpair as the client so send's output can be read back from the
 * peer end. rules() installs rule items by writing their fields by schema number and calling
 * update_now.
 */
#include "templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tinyxml.h>

#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "network.h"
#include "socket.h"
#include "xml.h"

namespace {

// The 62- and 63-character names probe the longest marker name: a 62-letter name between at signs
// is replaced, while the 63-letter one is left as text.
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
    // How the rows read: unknown and empty values give nothing. An at sign with no closing partner
    // stays as it is. An opening at sign pairs with the next at sign whatever lies between, so in
    // "lone @ then @HTTP_HOST@" the name is " then ", which gives nothing and leaves "HTTP_HOST@"
    // with its at sign unpaired.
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
        // A fresh map for each case, because parsing adds unknown names to the map it is given.
        TemplateVars vars = sample_vars();
        EXPECT_EQ(variables_parse(c.text, vars, false), c.want);
    }
}

// Parsing takes the map by reference and inserts each unknown marker name with an empty value.
TEST(VariablesParse, UnknownNameIsAddedEmpty) {
    TemplateVars vars;
    EXPECT_EQ(variables_parse("x@FILTER@y", vars, false), "xy");
    ASSERT_EQ(vars.count("FILTER"), 1u);
    EXPECT_EQ(vars["FILTER"], "");
    // Names are case-sensitive.
    vars["URL"] = "u";
    // "url" finds no entry (and is added empty), while "URL" gives u. Only the separator and u
    // remain.
    EXPECT_EQ(variables_parse("@url@|@URL@", vars, false), "|u");
}

TEST(VariablesParse, ValuesAreNotScannedAgainAndNeverCut) {
    TemplateVars vars{{"A", "@B@ and @@"}, {"B", "b"}, {"BIG", std::string(20000, 'v')}};
    // A replaced value is copied as it is: markers and doubled at signs inside it are not expanded
    // again.
    EXPECT_EQ(variables_parse("@A@", vars, false), "@B@ and @@");
    // A 20000-character value comes out whole: 20000 plus the two brackets gives 20002.
    EXPECT_EQ(variables_parse("<@BIG@>", vars, false).size(), 20002u);
}

TEST(VariablesParse, HtmlEscapesValuesOnlyWhenAsked) {
    TemplateVars vars{{"URL", "http://x/<script>alert('1')</script>?a=1&b=\"2\""}};
    const std::string page = "<p>@URL@ is blocked</p>";
    // With escaping on, <, >, &, the double quote and the single quote become entities, the single
    // quote as &#39;. The page's own markup around the marker is never escaped.
    EXPECT_EQ(variables_parse(page, vars, true),
              "<p>http://x/&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;?a=1&amp;b=&quot;2&quot; is blocked</p>");
    EXPECT_EQ(variables_parse(page, vars, false), "<p>http://x/<script>alert('1')</script>?a=1&b=\"2\" is blocked</p>");
}

TEST(VariablesParse, FilebufKeepsMimeTypeAndNulBytes) {
    TemplateVars vars{{"INTERFACE", "127.0.0.1"}, {"PORT", "8080"}};
    Filebuf buf;
    buf.mime_type = "application/x-ns-proxy-autoconfig";
    // text holds an embedded NUL, so sizes come from sizeof minus the terminator. The marker after
    // the NUL must still be replaced, so parsing goes by length and not by NUL.
    constexpr char text[] = "return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\0tail@PORT@";
    constexpr char want[] = "return \"PROXY 127.0.0.1:8080;DIRECT\";\0tail8080";
    buf.Add(text, sizeof text - 1);
    // This overload rewrites the buffer in place and keeps its mime_type.
    variables_parse(vars, buf, false);
    EXPECT_EQ(buf.view_get(), std::string_view(want, sizeof want - 1));
    EXPECT_EQ(buf.mime_type, "application/x-ns-proxy-autoconfig");
}

// Between requests the map keeps its names with empty values: a page of the next request must
// read the last request's variables as unset, and a parked connection must not hold much.
TEST(VariablesReset, LastRequestsValuesReadAsUnsetAndLittleIsKept) {
    TemplateVars vars;
    vars["HTTP_REQUEST[user-agent]"] = "agent of the first request";
    vars["URL"] = std::string(10000, 'u');
    variables_reset(vars);
    EXPECT_EQ(variables_parse("[@HTTP_REQUEST[user-agent]@][@URL@]", vars, true), "[][]");
    // A 10000-character value must not keep its buffer across the reset: capacity is at most
    // TEMPLATE_VALUE_KEPT.
    EXPECT_LE(vars["URL"].capacity(), TEMPLATE_VALUE_KEPT);
    vars["URL"] = "http://second/";
    EXPECT_EQ(variables_parse("@URL@", vars, false), "http://second/");

    // Runs TEMPLATE_VARS_KEPT + 1 times on top of the names already there, so the map ends up with
    // more names than are kept, and the reset empties it.
    for (size_t i = 0; i <= TEMPLATE_VARS_KEPT; i++) vars["HTTP_REQUEST[x-" + std::to_string(i) + "]"] = "v";
    variables_reset(vars);
    EXPECT_TRUE(vars.empty());  // a map grown by many distinct names is freed
}

// A slot remembers where a name's value lives; whatever happens to the map in between, a slot
// must give the value stored under the name asked for, in this map, never a stale or foreign one.
TEST(TemplateVarsSlots, ValueIsAlwaysTheNamedOneOfThisMap) {
    enum class Op { SET, CLEAR, ERASE, RESET_MANY, COPY_FROM, MOVE_FROM, SWAP };
    struct Step {
        Op op;
        size_t slot;
        std::string name, value;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::vector<std::pair<std::string, std::string>> want;  // every entry of the map
    };
    const std::string long_name(40, 'L');  // a heap-held name: its node must be the live one
    // Each case writes through a slot, disturbs the map, then writes through the same slot again.
    // The final map must hold exactly want. Slot TEMPLATE_SLOTS_MAX lies past the remembered
    // slots, so writes there still have to land by name.
    const Case cases[] = {
        {"same name again in its slot", {{Op::SET, 0, "A", "1"}, {Op::SET, 0, "A", "2"}}, {{"A", "2"}}},
        {"another name in a used slot", {{Op::SET, 0, "A", "1"}, {Op::SET, 0, "B", "2"}}, {{"A", "1"}, {"B", "2"}}},
        {"a name of the same length", {{Op::SET, 3, "AB", "1"}, {Op::SET, 3, "BA", "2"}}, {{"AB", "1"}, {"BA", "2"}}},
        {"one name in two slots", {{Op::SET, 1, "A", "1"}, {Op::SET, 2, "A", "2"}, {Op::SET, 1, "A", "3"}}, {{"A", "3"}}},
        {"beyond the remembered slots",
         {{Op::SET, TEMPLATE_SLOTS_MAX, "A", "1"}, {Op::SET, TEMPLATE_SLOTS_MAX, "B", "2"}},
         {{"A", "1"}, {"B", "2"}}},
        {"empty name", {{Op::SET, 0, "", "1"}, {Op::SET, 0, "", "2"}}, {{"", "2"}}},
        {"cleared between", {{Op::SET, 0, long_name, "1"}, {Op::CLEAR, 0, "", ""}, {Op::SET, 0, long_name, "2"}},
         {{long_name, "2"}}},
        {"erased between", {{Op::SET, 0, long_name, "1"}, {Op::ERASE, 0, long_name, ""}, {Op::SET, 0, long_name, "2"}},
         {{long_name, "2"}}},
        {"freed by the reset of a large map",
         {{Op::SET, 0, long_name, "1"}, {Op::RESET_MANY, 0, "", ""}, {Op::SET, 0, long_name, "2"}},
         {{long_name, "2"}}},
        {"emptied by the reset of a small map",
         {{Op::SET, 0, long_name, "1"}, {Op::RESET_MANY, 1, "", ""}, {Op::SET, 0, long_name, "2"}},
         {{long_name, "2"}}},
        {"assigned from another map",
         {{Op::SET, 0, long_name, "1"}, {Op::COPY_FROM, 0, long_name, "other"}, {Op::SET, 0, long_name, "2"}},
         {{long_name, "2"}}},
        {"moved from another map",
         {{Op::SET, 0, long_name, "1"}, {Op::MOVE_FROM, 0, long_name, "other"}, {Op::SET, 0, long_name, "2"}},
         {{long_name, "2"}}},
        {"swapped with another map",
         {{Op::SET, 0, long_name, "1"}, {Op::SWAP, 0, long_name, "other"}, {Op::SET, 0, long_name, "2"}},
         {{long_name, "2"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TemplateVars vars;
        TemplateVars other;  // outlives vars' use of it, so a slot into it would read its value
        for (const Step &s : c.steps) {
            switch (s.op) {
            // slot_value gives a reference to the value under the name, creating the entry when
            // missing; the test assigns through it.
            case Op::SET: vars.slot_value(s.slot, s.name) = s.value; break;
            case Op::CLEAR: vars.clear(); break;
            case Op::ERASE: vars.erase(s.name); break;
            // With slot 0 the map grows past TEMPLATE_VARS_KEPT, so the reset frees it. With any
            // other slot the map stays small, the reset keeps its names, and clear then empties
            // it.
            case Op::RESET_MANY:
                if (s.slot == 0)
                    for (size_t i = 0; i <= TEMPLATE_VARS_KEPT; i++) vars["X" + std::to_string(i)] = "v";
                variables_reset(vars);
                if (s.slot != 0) vars.clear();
                break;
            // Copy, move and swap each leave vars holding nodes that came from another map and
            // then clear it, so a slot remembered from vars' earlier node must not be followed.
            case Op::COPY_FROM:
                other.slot_value(0, s.name) = s.value;
                vars = other;
                vars.clear();
                break;
            case Op::MOVE_FROM: {
                TemplateVars moved;
                moved.slot_value(0, s.name) = s.value;
                vars = std::move(moved);
                vars.clear();
                break;
            }
            case Op::SWAP:
                other.slot_value(0, s.name) = s.value;
                vars.swap(other);
                vars.clear();
                break;
            }
        }
        // Copies the entries into a vector and sorts it, so the check does not depend on the map's
        // iteration order.
        std::vector<std::pair<std::string, std::string>> got(vars.begin(), vars.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want);
        for (const auto &[name, value] : other) EXPECT_NE(value, "2");  // nothing written into the other map
    }
}

// A copy has its own nodes: setting through a slot of the copy leaves the original alone.
TEST(TemplateVarsSlots, CopyDoesNotShareValues) {
    TemplateVars vars;
    vars.slot_value(0, "NAME") = "original";
    // The copy is taken after slot 0 was used in vars. Writing slot 0 of the copy must reach the
    // copy's own NAME.
    TemplateVars copy(vars);
    copy.slot_value(0, "NAME") = "copy";
    EXPECT_EQ(vars["NAME"], "original");
    EXPECT_EQ(copy["NAME"], "copy");
}

TEST(VariablesSplit, PiecesTellValuesFromText) {
    TemplateVars vars{{"V", "$1\\n"}};
    // For "a$@V@@@b": "a$" is text, @V@ gives the value "$1\n" with the backslash kept, "@@" gives
    // a text "@", and "b" follows as a separate text piece, four pieces in all. is_value lets a
    // caller treat values apart from template text.
    const auto pieces = variables_split("a$@V@@@b", vars);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].text, "a$");
    EXPECT_FALSE(pieces[0].is_value);
    EXPECT_EQ(pieces[1].text, "$1\\n");
    EXPECT_TRUE(pieces[1].is_value);
    EXPECT_EQ(pieces[2].text, "@");
    EXPECT_EQ(pieces[3].text, "b");
}

// ---- The built-in pages and the "templates" section ----

namespace {

// One global directory field, plus nine fields numbered 0 to 8 for each rule item, with their
// defaults. rules() writes item fields by these numbers.
constexpr char TEMPLATES_SCHEMA[] = R"(<section><templates>
  <comment>Templates</comment><desc>Pages</desc>
  <global><directory n="0"><comment>Directory</comment><value/><type>STRING</type><desc/></directory></global>
  <template><template>
    <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
    <comment n="1"><comment>Comment</comment><value/><type>STRING</type><desc/></comment>
    <profile_list n="2"><comment>Profiles</comment><value/><type>STRING_LIST</type><desc/></profile_list>
    <name n="3"><comment>Name</comment><value/><type>STRING</type><desc/></name>
    <file n="4"><comment>File</comment><value/><type>STRING</type><desc/></file>
    <mime_type n="5"><comment>MIME type</comment><value>text/html</value><type>STRING</type><desc/></mime_type>
    <code n="6"><comment>Status</comment><value>200</value><type>INT</type><desc/></code>
    <type n="7"><comment>No page</comment><value>false</value><type>BOOL</type><desc/></type>
    <parse n="8"><comment>Parse</comment><value>true</value><type>BOOL</type><desc/></parse>
  </template></template>
  <subsection><template><comment>Templates</comment><template>template</template><desc>Rules</desc></template></subsection>
</templates></section>)";

// One rule item as rules() writes it. The int members fill the BOOL and INT fields, and profiles
// is a comma-separated list.
struct Rule {
    int enabled;
    std::string profiles;
    std::string name;
    std::string file;
    std::string mime_type;
    int code;
    int type;
    int parse;
};

// Lets a unique_ptr free a connection with connection_free.
struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

class Templates : public testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the new directory's path.
    // sectionxml points at the test schema only while the section is built, then gets its previous
    // value back.
    void SetUp() override {
        char pattern[] = "/tmp/fw-templates-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        schema.Parse(TEMPLATES_SCHEMA);
        ASSERT_FALSE(schema.Error());
        TiXmlDocument *saved = sectionxml;
        sectionxml = &schema;
        section = std::make_unique<TemplateSection>();
        sectionxml = saved;
        conn.reset(connection_new());
    }
    // Closes the test's end of the socketpair if one is still open, then removes the temporary
    // directory and every page file in it.
    void TearDown() override {
        if (peer >= 0) close(peer);
        if (!dir.empty()) {
            const std::string cmd = "rm -rf '" + dir + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }

    // Replaces the first subsection's items with one item per Rule. Field 1, the comment, keeps
    // its default. Also sets the global directory field, then calls update_now so the new rule set
    // takes effect.
    void rules(const std::vector<Rule> &list, const std::string &directory = "") {
        section->fields[0].value_text = directory;
        auto &items = section->subsections.at(0).items;
        items.clear();
        for (const Rule &r : list) {
            Item item(section->subsections[0]);
            auto &f = item.fields;
            f[0].int_value = r.enabled;
            f[2].string_list = StringList(r.profiles, ',');
            f[3].value_text = r.name;
            f[4].value_text = r.file;
            f[5].value_text = r.mime_type;
            f[6].int_value = r.code;
            f[7].int_value = r.type;
            f[8].int_value = r.parse;
            items.push_back(item);
        }
        section->update_now();
    }
    // Writes content into the temporary directory and returns the full path. Save must report the
    // whole content size as written.
    std::string write_file(const std::string &name, const std::string &content) {
        const std::string path = dir + "/" + name;
        Filebuf fb;
        fb.Add(content);
        EXPECT_EQ(fb.Save(path.c_str()), int64_t(content.size()));
        return path;
    }
    std::string get(std::string_view name, int *status = nullptr) {
        auto fb = section->get(conn.get(), name, status);
        if (!fb) return "<none>";
        mime = fb->mime_type;
        return std::string(fb->view_get());
    }
    // One end of the socketpair becomes the client socket. The other is kept in peer, where
    // received() reads what send wrote.
    void client_connect() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn->client = std::make_unique<Socket>(fds[0]);
        peer = fds[1];
    }
    // Reads until the peer goes quiet. The first poll waits up to a second, later ones 100 ms
    // each. It stops on timeout, end of stream, a read error, or after 200 reads.
    std::string received() const {
        std::string out;
        char buf[8192];
        for (int i = 0; i < 200; i++) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, out.empty() ? 1000 : 100) <= 0) break;
            const ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }

    TiXmlDocument schema;
    std::unique_ptr<TemplateSection> section;
    ConnPtr conn;
    std::string dir;
    std::string mime;
    int peer = -1;
};

// Finds a row of the PAGES table by exact name, scanning up to the row whose name is null. Returns
// nullptr when no row matches.
const PAGE_T *row(std::string_view name) {
    for (const PAGE_T *p = PAGES; p->name; p++)
        if (name == p->name) return p;
    return nullptr;
}

// Reads two bytes as a little-endian value. Each byte goes through uint8_t first, so a char above
// 127 does not sign-extend.
unsigned le16(const char *p) { return unsigned(uint8_t(p[0])) | unsigned(uint8_t(p[1])) << 8; }

}  // namespace

TEST(TemplatePages, ImagesHaveTheirKindsAndSizes) {
    struct Case {
        const char *name;
        int64_t length;
        unsigned width, height;
        bool transparent;
    };
    const Case cases[] = {
        {"tinygif", 43, 1, 1, true},      {"logo1", 4554, 195, 42, true}, {"logo", 2768, 195, 42, false},
        {"checkeredgif", 64, 4, 4, true}, {"uparrow", 96, 27, 27, true},  {"downarrow", 97, 27, 27, true},
    };
    // Each image is a GIF89a. Width and height sit as little-endian 16-bit values at offsets 6 and
    // 8, and the last byte is checked as the trailer.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const PAGE_T *p = row(c.name);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->mime_type, "image/gif");
        EXPECT_EQ(p->parse, 0);
        ASSERT_EQ(p->length, c.length);
        EXPECT_EQ(std::string_view(p->content, 6), "GIF89a");
        EXPECT_EQ(le16(p->content + 6), c.width);
        EXPECT_EQ(le16(p->content + 8), c.height);
        EXPECT_EQ(uint8_t(p->content[p->length - 1]), 0x3b);  // trailer
        // Only the images marked transparent contain this four-byte sequence; the others must not.
        EXPECT_EQ(std::string_view(p->content, size_t(p->length)).find("\x21\xf9\x04\x01") != std::string_view::npos,
                  c.transparent);
    }
    const PAGE_T *swf = row("tinyswf");
    ASSERT_NE(swf, nullptr);
    ASSERT_EQ(swf->length, 327);
    EXPECT_EQ(std::string_view(swf->content, 3), "FWS");  // uncompressed
    EXPECT_EQ(swf->content[3], 4);
    // The two little-endian halves at offsets 4 and 6 form one 32-bit length, which must equal the
    // table's 327 bytes.
    EXPECT_EQ(le16(swf->content + 4) | le16(swf->content + 6) << 16, 327u);
    EXPECT_STREQ(swf->mime_type, "application/x-shockwave");
    const PAGE_T *empty = row("empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 0);
}

TEST(TemplatePages, TableOrderAndTextRows) {
    const char *names[] = {"unknown", "badrequest", "badresponse", "nodns", "nofile", "nocache", "noconnect",
                           "blocked", "blacklisted", "virus", "badprotocol", "noaccess", "badauth",
                           "downloadlimit", "uploadlimit", "maxrequests", "imgfilter", "downloading", "proxy.pac",
                           "interfacehead", "tinygif", "logo1", "logo", "checkeredgif", "tinyswf", "empty",
                           "uparrow", "downarrow", "interface.css", "tooltip"};
    size_t i = 0;
    // The table must hold exactly these names in this order. ASSERT_LT stops the loop before names
    // is read past its end if the table is longer.
    for (const PAGE_T *p = PAGES; p->name; p++, i++) {
        ASSERT_LT(i, std::size(names));
        EXPECT_STREQ(p->name, names[i]);
    }
    EXPECT_EQ(i, std::size(names));
    // The style sheet goes in front of pages whose markers are replaced: it must hold none.
    EXPECT_EQ(strchr(row("interface.css")->content, '@'), nullptr);
}

TEST_F(Templates, HtmlPageStartsWithTheStyleSheetAndEscapesValues) {
    conn->variables["URL"] = "http://x/<script>alert(1)</script>";
    // Built-in names match in any case, so "BLOCKED" finds blocked. An HTML page starts with the
    // style sheet and escapes request values, so no raw script tag remains.
    const std::string page = get("BLOCKED");
    EXPECT_EQ(mime, "text/html");
    EXPECT_EQ(page.rfind("<style type=\"text/css\">", 0), 0u);
    EXPECT_NE(page.find("<title>Page Blocked</title>"), std::string::npos);
    EXPECT_NE(page.find("http://x/&lt;script&gt;alert(1)&lt;/script&gt; is blocked"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("<img src=\"/template/logo\" width=\"195\" height=\"42\""), std::string::npos);
    EXPECT_NE(page.find("<base href=\"http://fernwatch.proxy/\">"), std::string::npos);

    const std::string css = get("interface.css");
    // The style sheet comes out exactly as its table text, served as text/plain.
    EXPECT_EQ(css, row("interface.css")->content);
    EXPECT_EQ(mime, "text/plain");
}

TEST_F(Templates, MarkersOfUnsetVariablesGiveNothingAndStayInTheMap) {
    const std::string page = get("downloadlimit");
    // The page's DOWNLOADLIMIT marker gives nothing when unset, which leaves two spaces. The name
    // is then in the connection's map with an empty value.
    EXPECT_NE(page.find("your download limit of  bytes"), std::string::npos);
    ASSERT_EQ(conn->variables.count("DOWNLOADLIMIT"), 1u);
    EXPECT_EQ(conn->variables["DOWNLOADLIMIT"], "");
}

TEST_F(Templates, ProxyScriptNamesTheListenerRaw) {
    conn->variables["INTERFACE"] = "127.0.0.5";
    conn->variables["PORT"] = "8080";
    // The proxy script gets INTERFACE and PORT unescaped, with no style sheet in front, unlike the
    // HTML pages.
    const std::string script = get("proxy.pac");
    EXPECT_EQ(mime, "application/x-ns-proxy-autoconfig");
    EXPECT_NE(script.find("FindProxyForURL(url, host)"), std::string::npos);
    EXPECT_NE(script.find("\"PROXY 127.0.0.5:8080;DIRECT\""), std::string::npos);
    EXPECT_EQ(script.find("<style"), std::string::npos);
}

TEST_F(Templates, LookupTable) {
    write_file("404.html", "<p>@URL@ is gone</p>");
    const std::string absolute = write_file("abs.txt", "plain @URL@");
    // enabled, profiles, name, file, MIME type, code, type, parse
    rules({
        {1, "", "blocked", "404.html", "text/html", 403, 0, 1},  // never beats a built-in
        {2, "", "e2", "404.html", "text/html", 200, 0, 1},       // only exactly 1 is on
        {1, "", "typed", "404.html", "text/html", 200, 1, 1},    // yields no page
        {1, "", "emptyfile", "", "text/html", 200, 0, 1},        // yields no page
        {1, "kids", "prof", "404.html", "text/html", 451, 0, 1},
        {1, "", "prof", "abs.txt", "", 452, 0, 1},
        {1, "", "404", "404.html", "text/html", 404, 0, 1},
        {1, "", "abs", absolute, "text/plain", 200, 0, 0},
        {1, "", "missing", "no-such-file", "text/css", 410, 0, 1},
    }, dir);
    conn->variables["URL"] = "http://a/<b>";

    int status = -1;
    EXPECT_NE(get("blocked", &status).find("is blocked"), std::string::npos);
    EXPECT_EQ(status, -1);  // built-in pages store no status
    EXPECT_EQ(get("e2"), "<none>");
    EXPECT_EQ(get("typed"), "<none>");
    EXPECT_EQ(get("emptyfile"), "<none>");
    // A name with neither a built-in page nor a rule also gives no page.
    EXPECT_EQ(get("no-such-name"), "<none>");
    // Built-in names are taken whole, in any case: a name one letter short, long or off is none.
    const std::string_view near_names[] = {"blocke", "blockedx", "blockee", std::string_view("blocked\0", 8)};
    // The 8-byte name ending in a NUL is compared over its whole length, so it does not match.
    for (const std::string_view name : near_names) EXPECT_EQ(get(name), "<none>") << name;
    EXPECT_NE(get("BlOcKeD").find("is blocked"), std::string::npos);
    EXPECT_NE(get("Interface.CSS").find("{"), std::string::npos);

    status = -1;
    // A file rule's page is parsed and, being text/html, escaped: the URL's <b> becomes &lt;b&gt;.
    // The rule's code is stored in status.
    EXPECT_EQ(get("404", &status), "<p>http://a/&lt;b&gt; is gone</p>");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(mime, "text/html");

    // Profiles: the first matching rule decides; without "kids" the second "prof" rule applies.
    EXPECT_EQ(get("PROF", &status), "plain http://a/<b>");
    // The second prof rule has an empty MIME type: mime comes back empty and the value is put in
    // unescaped.
    EXPECT_EQ(status, 452);
    EXPECT_EQ(mime, "");
    // Once "kids" is active, the first prof rule matches first and decides.
    conn->active_profiles.push_back("kids");
    EXPECT_EQ(get("prof", &status), "<p>http://a/&lt;b&gt; is gone</p>");
    EXPECT_EQ(status, 451);

    // The absolute path is used as given, not joined to the directory, and parse 0 leaves the
    // marker as text.
    EXPECT_EQ(get("abs"), "plain @URL@");
    // A rule whose file does not exist still yields a page: empty, but with its status and MIME
    // type.
    EXPECT_EQ(get("missing", &status), "");
    EXPECT_EQ(status, 410);
    EXPECT_EQ(mime, "text/css");
}

// Request data goes into every page a browser reads as markup escaped, whatever its kind is called;
// plain text and scripts get it as it is.
TEST_F(Templates, ValuesAreEscapedInEveryMarkupKind) {
    write_file("page", "<p>@URL@</p>");
    // MIME types match in any case, and parameters after ';' do not change the result. The html,
    // xhtml, svg and xml kinds escape; plain text, script and an empty type do not.
    const std::pair<const char *, bool> kinds[] = {
        {"text/html", true},          {"Text/HTML; charset=utf-8", true}, {"application/xhtml+xml", true},
        {"image/svg+xml", true},      {"text/xml", true},                 {"application/xml; charset=utf-8", true},
        {"text/plain", false},        {"application/javascript", false},  {"", false},
    };
    std::vector<Rule> list;
    // Rule k<i> serves the same file with kinds[i]'s MIME type.
    for (size_t i = 0; i < std::size(kinds); i++)
        list.push_back({1, "", "k" + std::to_string(i), "page", kinds[i].first, 200, 0, 1});
    rules(list, dir);
    conn->variables["URL"] = "http://a/<script>x</script>";
    for (size_t i = 0; i < std::size(kinds); i++) {
        const std::string page = get("k" + std::to_string(i));
        EXPECT_EQ(page, kinds[i].second ? "<p>http://a/&lt;script&gt;x&lt;/script&gt;</p>"
                                        : "<p>http://a/<script>x</script></p>")
            << kinds[i].first;
    }
}

// A lookup keeps the rules it took: a load replaces the set in force and leaves a held one whole.
TEST_F(Templates, LoadLeavesAHeldRuleSetWhole) {
    write_file("one.txt", "first");
    write_file("two.txt", "second");
    rules({{1, "", "page", "one.txt", "text/plain", 200, 0, 0}}, dir);
    // rules_get hands out the rule set in force. The load below installs a new set and must leave
    // this one as it was.
    const auto held = section->rules_get();
    // This second load gives no directory, so the section's directory becomes empty.
    rules({{1, "", "page", "two.txt", "text/plain", 200, 0, 0}});
    EXPECT_EQ(held->directory, dir);
    ASSERT_EQ(held->rules.size(), 1u);
    EXPECT_EQ(held->rules[0].file, "one.txt");
    EXPECT_EQ(section->rules_get()->directory, "");
    EXPECT_EQ(get("page"), "");  // relative to no directory now: no such file, an empty page
}

TEST_F(Templates, InsertAppends) {
    Filebuf page;
    page.Add("head|");
    // insert appends a named page to an existing buffer and returns 1, or returns 0 when no page
    // has that name. The empty page adds nothing, so only tooltip's text follows "head|".
    EXPECT_EQ(section->insert(conn.get(), page, "empty"), 1);
    EXPECT_EQ(section->insert(conn.get(), page, "tooltip"), 1);
    EXPECT_EQ(section->insert(conn.get(), page, "nothing"), 0);
    EXPECT_EQ(page.view_get(), std::string("head|") + row("tooltip")->content);
}

// A page the client cannot take is a failure, and the connection is not kept for another request.
TEST_F(Templates, SendToAClosedClientFailsAndCloses) {
    client_connect();
    conn->keepalive_client = 1;
    // With the peer end closed, writing the page to the client fails.
    close(peer);
    peer = -1;
    EXPECT_EQ(section->send("noaccess", conn.get(), 403), -1);
    // send returns -1 and turns keepalive_client off.
    EXPECT_EQ(conn->keepalive_client, 0);
}

TEST_F(Templates, SendWritesStatusHeadersAndBody) {
    client_connect();
    conn->variables["URL"] = "http://example.com/";
    conn->keepalive_client = 1;
    // A response header already on the connection must stay: send is checked not to replace it.
    conn->response = header_new();
    const HEADER *previous = conn->response.get();
    ASSERT_EQ(section->send("noaccess", conn.get(), 403), 1);
    EXPECT_EQ(conn->response.get(), previous);

    // The same page is rendered again with get, from the same variables, to know the body that
    // send must have written.
    const std::string body = std::string(section->get(conn.get(), "noaccess", nullptr)->view_get());
    const std::string got = received();
    const size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    // head keeps the CRLF ending the last header line, so every header can be searched as
    // "\r\nName: value\r\n".
    const std::string head = got.substr(0, end + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
    // keepalive_client was set, so both keep-alive headers are sent.
    EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nProxy-Connection: keep-alive\r\n"), std::string::npos) << head;
    EXPECT_EQ(got.substr(end + 4), body);

    // send fills the connection's log entry with the status, body size and MIME type it sent.
    const LogEntry &log = conn->log_entry;
    EXPECT_EQ(log.status, 403);
    EXPECT_EQ(log.size, int64_t(body.size()));
    EXPECT_EQ(log.mime, "text/html");
    EXPECT_EQ(log.peer, "fernwatch");
    EXPECT_STREQ(log.cachecode(), "TCP_MISS");
    EXPECT_STREQ(log.peercode(), "DIRECT");
    conn->response = nullptr;
}

TEST_F(Templates, SendUsesTheRuleStatusAndPlainTextDefault) {
    write_file("moved.txt", "see @URL@");
    rules({{1, "", "moved", "moved.txt", "", 302, 0, 1}}, dir);
    conn->variables["URL"] = "http://example.com/";
    client_connect();
    // The rule's 302 overrides the 200 passed to send, and its empty MIME type goes out as
    // text/plain. "see " plus the 19-character URL gives the 23-byte body.
    ASSERT_EQ(section->send("moved", conn.get(), 200), 1);
    const std::string got = received();
    EXPECT_EQ(got.rfind("HTTP/1.1 302 ", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nContent-Length: 23\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 23), "see http://example.com/");
}

TEST_F(Templates, SendForHeadOmitsTheBody) {
    client_connect();
    conn->flags |= CONN_HEAD;
    ASSERT_EQ(section->send("tinygif", conn.get(), 200), 1);
    const std::string got = received();
    // With CONN_HEAD set, Content-Length still gives tinygif's 43 bytes, but nothing follows the
    // blank line that ends the headers.
    EXPECT_NE(got.find("\r\nContent-Length: 43\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");
}

TEST_F(Templates, SendNothingForUnknownOrGoneClient) {
    client_connect();
    // send returns 0 and writes nothing when no page has the name. It does the same when the
    // client is flagged gone, leaving the log status at 0, so received() must find nothing.
    EXPECT_EQ(section->send("no-such-template", conn.get(), 200), 0);
    conn->flags |= CONN_CLIENT_GONE;
    EXPECT_EQ(section->send("blocked", conn.get(), 200), 0);
    EXPECT_EQ(conn->log_entry.status, 0);
    conn->client.reset();
    EXPECT_EQ(received(), "");
}
