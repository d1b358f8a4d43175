#include "forward.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "header.h"
#include "log.h"
#include "log_capture.h"
#include "main.h"
#include "network.h"
#include "test_paths.h"
#include "urlcommand.h"
#include "xml.h"

namespace {

struct Rule {
    std::string host;
    int forward_type;
    int protocol_mask;
    std::string profiles;
    int port;
    bool enabled;
    std::string user;
    int icp_type;

    Rule(std::string host, int forward_type = FORWARD_HTTP,
         int protocol_mask = FORWARD_MASK_HTTP | FORWARD_MASK_FTP | FORWARD_MASK_CONNECT, std::string profiles = "",
         int port = -1, bool enabled = true, std::string user = "", int icp_type = 0)
        : host(std::move(host)), forward_type(forward_type), protocol_mask(protocol_mask),
          profiles(std::move(profiles)), port(port), enabled(enabled), user(std::move(user)), icp_type(icp_type) {}
};

class ForwardWalk : public ::testing::Test {
protected:
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<ForwardSection>();
        conn.reset(connection_new());
        std::strcpy(proxyhost, "self.test");
    }
    void TearDown() override {
        proxyhost[0] = 0;
        section.reset();
        sectionxml = previous;
    }

    void load(const std::vector<Rule> &rules, bool enabled = true) {
        std::unique_lock guard(*section);
        section->fields[0].int_value = enabled ? 1 : 0;
        Subsection &list = section->subsections.at(0);
        list.items.clear();
        for (const auto &r : rules) {
            Item item(list);
            item.fields[0].int_value = r.enabled ? 1 : 0;
            item.fields[2].string_list = StringList(r.profiles, ',');
            item.fields[3].value_text = r.host;
            item.fields[4].value_text = r.user;
            item.fields[5].value_text = r.user.empty() ? "" : "pw";
            item.fields[7].int_value = r.port;
            item.fields[8].int_value = r.icp_type;
            item.fields[10].int_value = r.forward_type;
            item.fields[11].int_value = r.protocol_mask;
            list.items.push_back(std::move(item));
        }
        section->update();
    }

    // The route chosen for a request line, "" when direct.
    std::string route(const std::string &line, int flags = 0, const std::string &profile = "") {
        connection_request_reset(conn.get());
        conn->flags = flags;
        if (!profile.empty()) conn->active_profiles.push_back(profile);
        conn->request = http_header_parse_request(line + "\r\nHost: origin.test\r\n\r\n");
        EXPECT_NE(conn->request, nullptr);
        if (!conn->request) return "?";
        EXPECT_EQ(section->forward_do(conn.get()), 0);
        if (conn->forward_type == FORWARD_DIRECT) return "";
        return conn->peer_host + ":" + std::to_string(conn->peer_port) + "/" + std::to_string(conn->forward_type);
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<ForwardSection> section;
    std::unique_ptr<CONNECTION_T> conn;
};

}  // namespace

TEST_F(ForwardWalk, RuleTable) {
    const int http = FORWARD_MASK_HTTP, ftp = FORWARD_MASK_FTP, connect = FORWARD_MASK_CONNECT;
    struct Case {
        const char *what;
        std::vector<Rule> rules;
        std::string line;
        int flags;
        std::string profile;
        std::string want;
    };
    const Case cases[] = {
        {"first passing rule", {{"p1.test", FORWARD_HTTP, http, "", 8080}}, "GET http://origin.test/ HTTP/1.1", 0, "",
         "p1.test:8080/0"},
        {"port -1 is 3128", {{"p1.test"}}, "GET http://origin.test/ HTTP/1.1", 0, "", "p1.test:3128/0"},
        {"port -1 is 443 for a tunnel", {{"p1.test", FORWARD_TUNNEL}}, "GET http://origin.test/ HTTP/1.1", 0, "",
         "p1.test:443/3"},
        {"own name never used", {{"self.test"}, {"p2.test"}}, "GET http://origin.test/ HTTP/1.1", 0, "",
         "p2.test:3128/0"},
        {"disabled rule skipped", {{"p1.test", FORWARD_HTTP, http, "", -1, false}, {"p2.test"}},
         "GET http://origin.test/ HTTP/1.1", 0, "", "p2.test:3128/0"},
        {"empty host first ends the walk", {{""}, {"p1.test"}}, "GET http://origin.test/ HTTP/1.1", 0, "", ""},
        {"empty host skipped by its mask", {{"", FORWARD_HTTP, ftp}, {"p1.test"}}, "GET http://origin.test/ HTTP/1.1",
         0, "", "p1.test:3128/0"},
        {"ftp mask does not take http", {{"p1.test", FORWARD_HTTP, ftp}}, "GET http://origin.test/ HTTP/1.1", 0, "",
         ""},
        {"ftp mask takes ftp", {{"p1.test", FORWARD_HTTP, ftp}}, "GET ftp://origin.test/f HTTP/1.1", 0, "",
         "p1.test:3128/0"},
        {"scheme letter case ignored", {{"p1.test", FORWARD_HTTP, http}}, "GET HTTP://origin.test/ HTTP/1.1", 0, "",
         "p1.test:3128/0"},
        {"other schemes pass any mask", {{"p1.test", FORWARD_HTTP, http}}, "GET gopher://origin.test/ HTTP/1.1", 0,
         "", "p1.test:3128/0"},
        {"CONNECT needs 4", {{"p1.test", FORWARD_HTTP, http | ftp}}, "CONNECT origin.test:443 HTTP/1.1", 0, "", ""},
        {"CONNECT with 4", {{"p1.test", FORWARD_HTTP, connect}}, "CONNECT origin.test:443 HTTP/1.1", 0, "",
         "p1.test:3128/0"},
        {"profile selects the rule", {{"p1.test", FORWARD_HTTP, http, "staff"}, {"p2.test"}},
         "GET http://origin.test/ HTTP/1.1", 0, "staff", "p1.test:3128/0"},
        {"profile missing skips the rule", {{"p1.test", FORWARD_HTTP, http, "staff"}, {"p2.test"}},
         "GET http://origin.test/ HTTP/1.1", 0, "", "p2.test:3128/0"},
        {"https skips HTTP parents", {{"p1.test"}, {"s5.test", FORWARD_SOCKS5}}, "GET http://origin.test/ HTTP/1.1",
         CONN_HTTPS, "", "s5.test:3128/2"},
        {"https with only an HTTP parent goes direct", {{"p1.test"}}, "GET http://origin.test/ HTTP/1.1", CONN_HTTPS,
         "", ""},
        {"ICP peers are not chosen without a query", {{"p1.test", FORWARD_HTTP, http, "", -1, true, "", 1}},
         "GET http://origin.test/ HTTP/1.1", 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(c.rules);
        EXPECT_EQ(route(c.line, c.flags, c.profile), c.want);
    }
}

TEST_F(ForwardWalk, NothingWhenOffOrBypassed) {
    load({{"p1.test"}}, false);
    EXPECT_EQ(route("GET http://origin.test/ HTTP/1.1"), "");
    load({{"p1.test"}});
    connection_request_reset(conn.get());
    conn->bypass_bits = BYPASS_FORWARD;
    conn->request = http_header_parse_request("GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n");
    ASSERT_NE(conn->request, nullptr);
    (void)section->forward_do(conn.get());
    EXPECT_EQ(conn->forward_type, FORWARD_DIRECT);
}

TEST_F(ForwardWalk, ChosenPeerCarriesCredentialsLogAndPeerCode) {
    load({{"p1.test", FORWARD_HTTP, FORWARD_MASK_HTTP, "", 3129, true, "alice"}});
    LogCapture log;
    const int saved_level = loglevel;
    loglevel = LOG_FORWARD;
    EXPECT_EQ(route("GET http://origin.test/ HTTP/1.1"), "p1.test:3129/0");
    loglevel = saved_level;
    EXPECT_EQ(conn->peer_user, "alice");
    EXPECT_EQ(conn->peer_password, "pw");
    EXPECT_TRUE(conn->peer_credentials_used);
    EXPECT_EQ(conn->log_entry.peer_code, PEER_DEFAULT_PARENT);
    EXPECT_TRUE(log.has("forwarding: forwarding to p1.test:3129"));

    // The credentials go with the request; the connection remembers that a parent wanted them.
    load({{"p2.test"}});
    EXPECT_EQ(route("GET http://origin.test/ HTTP/1.1"), "p2.test:3128/0");
    EXPECT_TRUE(conn->peer_user.empty());
    EXPECT_TRUE(conn->peer_credentials_used);
}

TEST_F(ForwardWalk, PicksAmongEqualCandidatesOnly) {
    load({{"p1.test"}, {"p2.test"}, {""}, {"p3.test"}});
    bool seen1 = false, seen2 = false;
    for (int i = 0; i < 200 && !(seen1 && seen2); i++) {
        const std::string r = route("GET http://origin.test/ HTTP/1.1");
        ASSERT_TRUE(r == "p1.test:3128/0" || r == "p2.test:3128/0") << r;
        seen1 |= r == "p1.test:3128/0";
        seen2 |= r == "p2.test:3128/0";
    }
    EXPECT_TRUE(seen1 && seen2);
}
