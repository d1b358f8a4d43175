#include "access.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "header.h"
#include "log_capture.h"
#include "main.h"
#include "network.h"
#include "password_cache.h"
#include "urlcommand.h"
#include "xml.h"
#include "test_paths.h"

namespace {

using Setter = std::function<void(FieldVector &)>;

struct RuleSpec {
    std::string name;  // kept in the comment, so a result names its rule
    std::string local;
    std::string ranges;
    // When 1, user holds a pattern for the PAM path rather than a name. The table expects "^bob$"
    // to match "BOB" and the pattern "([" to refuse in every case.
    int use_pam;
    std::string user;
    std::string password;
    // Bit mask that setup copies to the connection's access_rights.
    int rights;
    bool enabled;

    RuleSpec(std::string n, std::string l = "", std::string r = "", int pam = 0, std::string u = "",
             std::string p = "", int rights_mask = 0x2, bool on = true)
        : name(std::move(n)), local(std::move(l)), ranges(std::move(r)), use_pam(pam), user(std::move(u)),
          password(std::move(p)), rights(rights_mask), enabled(on) {}
};

class AccessRulesTest : public ::testing::Test {
protected:
    // The test document is installed before the section is created, and the previous pointer is
    // kept so TearDown can restore the global.
    void SetUp() override {
        previous = sectionxml;
        // A fatal failure here stops the test body from running at all.
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<AccessSection>();
        conn.reset(connection_new());
        conn->client_ip = "127.0.0.1";
        conn->local_ip = "127.0.0.1";
        conn->local_port = 8080;
        // This default request carries no Proxy-Authorization line. Tests that need one replace
        // conn->request.
        conn->request = http_header_parse_request("GET http://h/ HTTP/1.1\r\n\r\n");
    }
    void TearDown() override {
        // The section is destroyed before the global goes back to the previous document. The
        // member doc is declared first, so it outlives section and conn.
        section.reset();
        sectionxml = previous;
    }

    // Copies the first item of subsection 0 so that every field exists, then overwrites it by
    // index: 0 enabled, 1 comment, 4 listener list split on commas, 5 client ranges, 6 PAM, 7
    // user, 8 password, 9 rights. Fields 2 and 3 keep the template's values. Deny items are built
    // from the same allow-subsection template.
    Item item(const RuleSpec &r) {
        Item it(section->subsections.at(0));
        auto &f = it.fields;
        f[0].int_value = r.enabled ? 1 : 0;
        f[1].value_text = r.name;
        f[4].string_list = StringList(r.local, ',');
        f[5].ip_ranges = IpRangeList(r.ranges);
        f[6].int_value = r.use_pam;
        f[7].value_text = r.user;
        f[8].value_text = r.password;
        f[9].int_value = r.rights;
        return it;
    }

    // Order 0 checks deny rules first and order 1 checks allow rules first. Both lists are
    // cleared, so each call fully replaces the rules, and update() runs while the section lock is
    // still held.
    void load(int order, const std::vector<RuleSpec> &allow, const std::vector<RuleSpec> &deny) {
        std::unique_lock guard(*section);
        section->fields[0].int_value = order;
        auto &a = section->subsections.at(0).items;
        auto &d = section->subsections.at(1).items;
        a.clear();
        d.clear();
        for (const auto &r : allow) a.push_back(item(r));
        for (const auto &r : deny) d.push_back(item(r));
        section->update();
    }

    // The name of the applied rule, "default" or "refused".
    std::string decide(const char *user = nullptr, const char *password = nullptr) {
        // rules_get returns the current rule set and writes its order through the argument, so
        // check sees a list and an order that belong together.
        int order = 0;
        const auto rules = section->rules_get(order);
        const Access *a = section->check(*rules, order, conn.get(), user, password);
        if (!a) return "refused";
        // The default rule is recognised by its address, not by its comment.
        if (a == &section->default_rule) return "default";
        return a->comment;
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<AccessSection> section;
    std::unique_ptr<CONNECTION_T> conn;
};

// One row of the decision table: the rule order, both lists, the client address, the listener
// address and port, optional credentials, and the expected rule name, "default" or "refused".
struct Decision {
    const char *what;
    int order;
    std::vector<RuleSpec> allow, deny;
    std::string client, local_ip;
    int local_port;
    std::optional<std::pair<std::string, std::string>> creds;
    std::string want;
};

}  // namespace

TEST_F(AccessRulesTest, DecisionTable) {
    const RuleSpec any{"any"};
    const RuleSpec nine{"nine", "", "127.0.0.9"};
    const RuleSpec alice_pw{"alice_pw", "", "", 0, "alice", "pw"};
    const RuleSpec alice_open{"alice_open", "", "", 0, "alice", ""};
    const RuleSpec pam_any{"pam_any", "", "", 1, "", ""};
    const RuleSpec pam_bob{"pam_bob", "", "", 1, "^bob$", ""};
    const RuleSpec pam_bad{"pam_bad", "", "", 1, "([", ""};
    const RuleSpec star_port{"star_port", "*:8080"};
    const RuleSpec exact_local{"exact_local", "127.0.0.2:8080"};
    const RuleSpec off{"off", "", "", 0, "", "", 2, false};
    using Creds = std::optional<std::pair<std::string, std::string>>;
    const Creds none;
    const Decision table[] = {
        {"deny first, empty lists", 0, {}, {}, "127.0.0.1", "127.0.0.1", 8080, none, "default"},
        {"allow first, empty lists", 1, {}, {}, "127.0.0.1", "127.0.0.1", 8080, none, "refused"},
        {"deny first, no deny match: default even if allowed", 0, {any}, {nine}, "127.0.0.1", "127.0.0.1", 8080, none,
         "default"},
        {"deny first, deny matches, allow matches", 0, {any}, {nine}, "127.0.0.9", "127.0.0.1", 8080, none, "any"},
        {"deny first, deny matches, no allow", 0, {nine}, {any}, "127.0.0.1", "127.0.0.1", 8080, none, "refused"},
        {"allow first, allowed then denied", 1, {any}, {nine}, "127.0.0.9", "127.0.0.1", 8080, none, "refused"},
        {"allow first, first match wins", 1, {nine, any}, {}, "127.0.0.9", "127.0.0.1", 8080, none, "nine"},
        {"disabled rule", 1, {off, any}, {}, "127.0.0.1", "127.0.0.1", 8080, none, "any"},
        {"deny rule without user, request with creds", 0, {any}, {any}, "127.0.0.1", "127.0.0.1", 8080,
         Creds({"bob", "x"}), "default"},
        {"user rule without creds asks later", 1, {alice_pw}, {}, "127.0.0.1", "127.0.0.1", 8080, none, "alice_pw"},
        {"user rule, right creds", 1, {alice_pw}, {}, "127.0.0.1", "127.0.0.1", 8080, Creds({"alice", "pw"}),
         "alice_pw"},
        {"user rule, wrong password", 1, {alice_pw}, {}, "127.0.0.1", "127.0.0.1", 8080, Creds({"alice", "bad"}),
         "refused"},
        {"user rule, name case counts", 1, {alice_pw}, {}, "127.0.0.1", "127.0.0.1", 8080, Creds({"Alice", "pw"}),
         "refused"},
        {"user with empty password, other user", 1, {alice_open}, {}, "127.0.0.1", "127.0.0.1", 8080,
         Creds({"bob", "x"}), "refused"},
        {"user with empty password, any password", 1, {alice_open}, {}, "127.0.0.1", "127.0.0.1", 8080,
         Creds({"alice", "x"}), "alice_open"},
        {"anonymous rule, creds given", 1, {any}, {}, "127.0.0.1", "127.0.0.1", 8080, Creds({"bob", "x"}), "refused"},
        {"pam, empty pattern", 1, {pam_any}, {}, "127.0.0.1", "127.0.0.1", 8080, Creds({"anyone", "x"}), "pam_any"},
        {"pam pattern miss", 1, {pam_bob}, {}, "127.0.0.1", "127.0.0.1", 8080, Creds({"alice", "x"}), "refused"},
        {"pam pattern hit", 1, {pam_bob}, {}, "127.0.0.1", "127.0.0.1", 8080, Creds({"BOB", "x"}), "pam_bob"},
        {"pam bad pattern with creds", 1, {pam_bad}, {}, "127.0.0.1", "127.0.0.1", 8080, Creds({"([", "x"}),
         "refused"},
        {"pam bad pattern without creds", 1, {pam_bad}, {}, "127.0.0.1", "127.0.0.1", 8080, none, "refused"},
        {"star and port, first address", 1, {star_port}, {}, "127.0.0.1", "127.0.0.1", 8080, none, "star_port"},
        {"star and port, second address", 1, {star_port}, {}, "127.0.0.1", "127.0.0.2", 8080, none, "star_port"},
        {"star and other port", 1, {star_port}, {}, "127.0.0.1", "127.0.0.1", 8081, none, "refused"},
        {"exact address", 1, {exact_local}, {}, "127.0.0.1", "127.0.0.2", 8080, none, "exact_local"},
        {"exact address, other listener", 1, {exact_local}, {}, "127.0.0.1", "127.0.0.1", 8080, none, "refused"},
    };
    // Each row reloads both lists and resets the connection's addresses, so rows do not depend on
    // one another.
    for (const auto &d : table) {
        SCOPED_TRACE(d.what);
        load(d.order, d.allow, d.deny);
        conn->client_ip = d.client;
        conn->local_ip = d.local_ip;
        conn->local_port = d.local_port;
        if (d.creds)
            EXPECT_EQ(decide(d.creds->first.c_str(), d.creds->second.c_str()), d.want);
        else
            EXPECT_EQ(decide(), d.want);
    }
}

// A deny rule whose listener entry can never match would deny nothing, and in deny-first order
// every client would get every right. Such a rule set is refused and the one in force stays.
TEST_F(AccessRulesTest, UpdateRefusesLocalAddressesNoListenerMatches) {
    // Each entry should leave the rule unable to match any listener: blanks around it, a service
    // name, a port above 65535, an empty port, an address without a port, an empty list element,
    // or a host name.
    constexpr std::string_view BAD[] = {"*:8080 ", " *:8080", "*:http", "*:99999", "*:", "127.0.0.2",
                                        "*:8080,,*:80", "localhost:8080"};
    for (const std::string_view bad : BAD) {
        SCOPED_TRACE(std::string("\"") + std::string(bad) + "\"");
        // A deny-first set whose deny rule matches everything refuses the request. If the bad set
        // were taken instead, its unmatched deny rule would make decide() return "default", so a
        // second "refused" shows the old set is still in force.
        load(0, {}, {{"deny_all"}});
        ASSERT_EQ(decide(), "refused");
        std::string why;
        {
            std::unique_lock guard(*section);
            auto &deny = section->subsections.at(1).items;
            deny.clear();
            deny.push_back(item({"deny_listener", std::string(bad)}));
            // update_locked returns the reason for the refusal, or an empty string on acceptance.
            // It is called here with the lock already held by the guard.
            why = section->update_locked();
        }
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(decide(), "refused");
    }
}

TEST_F(AccessRulesTest, ForwardedForNeverWidensAccess) {
    load(1, {{"nine", "", "127.0.0.9"}}, {});
    conn->request = http_header_parse_request("GET http://h/ HTTP/1.1\r\nX-Forwarded-For: 127.0.0.9\r\n\r\n");
    ASSERT_TRUE(conn->request);
    EXPECT_EQ(decide(), "refused");
    load(1, {{"any"}}, {});
    EXPECT_EQ(section->check_and_setup(conn.get()), 1);
    EXPECT_EQ(conn->identity, "anonymous@127.0.0.9");  // the identity still names the forwarded address
}

TEST_F(AccessRulesTest, SetupAppliesTheRule) {
    // The rule alice_pw has rights 0x22 and the rule open has rights 0x2. The block below edits
    // open's fields 10, 11 and 13 and updates again.
    load(1, {{"alice_pw", "", "", 0, "alice", "pw", 0x22}, {"open", "", "", 0, "", "", 0x2}}, {});
    {
        std::unique_lock guard(*section);
        auto &f = section->subsections.at(0).items.back().fields;
        f[10].int_value = 0x5;
        f[11].value_text = "admin";
        f[13].value_text = "staff,vip,staff";
        section->update();
    }
    // Values placed on the connection beforehand show that setup merges profiles and bypass bits
    // rather than replacing them.
    conn->active_profiles = StringList("vip", ',');
    conn->bypass_bits = 0x100;
    int order = 0;
    const auto rules = section->rules_get(order);
    section->setup(conn.get(), &rules->allow_list[1]);
    EXPECT_EQ(conn->identity, "anonymous@127.0.0.1");
    EXPECT_EQ(conn->access_rights, 0x2);
    // The rule's 0x5 is ORed into the existing 0x100, giving 0x105.
    EXPECT_EQ(conn->bypass_bits, 0x105);
    EXPECT_EQ(conn->interface_user, "admin");
    EXPECT_EQ(conn->user_stats.get(), rules->allow_list[1].user_stats.get());
    std::vector<std::string> labels(conn->active_profiles.begin(), conn->active_profiles.end());
    // The existing "vip" stays first, and "staff" is added once although the rule lists it twice.
    EXPECT_EQ(labels, (std::vector<std::string>{"vip", "staff"}));
    EXPECT_EQ(conn->flags2 & AUTH_REQUIRED, 0);

    // A user rule applied without credentials sets AUTH_REQUIRED.
    section->setup(conn.get(), &rules->allow_list[0]);
    EXPECT_NE(conn->flags2 & AUTH_REQUIRED, 0);
    EXPECT_EQ(conn->identity, "anonymous@127.0.0.1");  // kept: this rule names nobody yet

    // A challenge an earlier request left on the connection does not outlive a rule that asks for
    // no credentials.
    section->setup(conn.get(), &rules->allow_list[1]);
    EXPECT_EQ(conn->flags2 & AUTH_REQUIRED, 0);
}

// A connection admitted again keeps nothing of its last admission: the identity is written whole
// over a longer one, and the statistics are those of the rule that admitted it this time.
TEST_F(AccessRulesTest, SetupAgainReplacesIdentityAndStatistics) {
    // Two anonymous rules each own a separate user_stats object, so a switch between them can be
    // seen by pointer.
    load(1, {{"one"}, {"two"}}, {});
    int order = 0;
    const auto rules = section->rules_get(order);
    const Access &one = rules->allow_list[0], &two = rules->allow_list[1];
    ASSERT_NE(one.user_stats.get(), two.user_stats.get());
    conn->identity = "someone-with-a-long-name@192.168.100.200";
    section->setup(conn.get(), &one);
    EXPECT_EQ(conn->identity, "anonymous@127.0.0.1");
    EXPECT_EQ(conn->user_stats.get(), one.user_stats.get());
    conn->client_ip = "127.0.0.12";
    section->setup(conn.get(), &one);
    EXPECT_EQ(conn->identity, "anonymous@127.0.0.12");
    EXPECT_EQ(conn->user_stats.get(), one.user_stats.get());
    section->setup(conn.get(), &two);
    EXPECT_EQ(conn->user_stats.get(), two.user_stats.get());
    // After the connection drops its statistics, setup attaches the rule's statistics again.
    conn->user_stats.reset();
    section->setup(conn.get(), &two);
    EXPECT_EQ(conn->user_stats.get(), two.user_stats.get());
}

TEST_F(AccessRulesTest, CredentialCheckWithoutPam) {
    load(1, {{"alice_pw", "", "", 0, "alice", "pw"}, {"open"}}, {});
    section->check_and_setup(conn.get(), "alice", "bad");  // no Proxy-Authorization line on this request
    EXPECT_NE(conn->flags2 & AUTH_REQUIRED, 0);

    // "Basic x" is not valid Basic credentials, so admission as alice rests on the credentials
    // passed as arguments, with the header only present.
    conn->request = http_header_parse_request("GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic x\r\n\r\n");
    section->check_and_setup(conn.get(), "alice", "pw");
    EXPECT_EQ(conn->flags2 & AUTH_REQUIRED, 0);
    EXPECT_EQ(conn->identity, "alice@127.0.0.1");

    // Credentials no rule takes fall back to the check without them: the anonymous rule's
    // identity, never the refused name.
    load(1, {{"open"}}, {});
    // bob matches no rule, so the check falls back to running without credentials and admits
    // through the open rule.
    section->check_and_setup(conn.get(), "bob", "x");
    EXPECT_EQ(conn->identity, "anonymous@127.0.0.1");
    EXPECT_EQ(conn->access_rights, 0x2);
}

TEST_F(AccessRulesTest, PamRoadRefusesLongNamesAndUsesTheCache) {
    GLOBAL_T *saved = global;
    LogCapture log;
    // The cache is reached through the global pointer, which is cleared before the table is freed
    // at the end of the test.
    auto table = password_cache_create(100);
    global->password_cache = table.get();
    load(1, {{"pam", "", "", 1, "", ""}}, {});
    conn->request = http_header_parse_request("GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic x\r\n\r\n");

    // A 257-character name is refused and logged as longer than 128 characters.
    section->check_and_setup(conn.get(), std::string(257, 'u'), "pw");
    EXPECT_NE(conn->flags2 & AUTH_REQUIRED, 0);
    EXPECT_TRUE(log.has("more than 128 characters"));

    // Cache keys have the form "user:password". A cached refusal is logged with "by cache", and
    // the log never contains a password.
    update_password_cache("alice:Secret", PASSWORD_ACCEPTED);
    update_password_cache("alice:wrong", PASSWORD_REFUSED);
    section->check_and_setup(conn.get(), "alice", "Secret");
    EXPECT_EQ(conn->flags2 & AUTH_REQUIRED, 0);
    EXPECT_EQ(conn->identity, "alice@127.0.0.1");
    section->check_and_setup(conn.get(), "alice", "wrong");
    EXPECT_NE(conn->flags2 & AUTH_REQUIRED, 0);
    EXPECT_TRUE(log.has("security: authentication failed for alice@127.0.0.1 by cache"));
    EXPECT_FALSE(log.has("Secret"));
    EXPECT_FALSE(log.has("wrong"));
    global->password_cache = nullptr;
    (void)saved;
}

TEST(AccessPamMessages, TextsAndCaching) {
    LogCapture log;
    auto table = password_cache_create(100);
    global->password_cache = table.get();
    // For each PAM code: whether display_pam_msg also stores the key as refused in the password
    // cache, and text the log must contain.
    struct Case {
        int code;
        bool cached;
        const char *text;
    };
    const Case cases[] = {{4, false, "[pam: 4: PAM_SYSTEM_ERR] System error"},
                          {6, true, "[pam: 6: PAM_PERM_DENIED] Permission denied"},
                          {7, true, "[pam: 7: PAM_AUTH_ERR] Authentication failure"},
                          {9, false, "PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve"},
                          {10, true, "authenticaiton module"},
                          {11, true, "PAM_MAXTRIES"},
                          {12, true, "beccause the password is NULL"},
                          {32, false, "[pam: 32: _PAM_RETURN_VALUES] this is the number of return values"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        const std::string key = "u" + std::to_string(c.code) + ":p";
        AccessSection::display_pam_msg(c.code, key);
        EXPECT_TRUE(log.has(c.text));
        EXPECT_TRUE(log.has("security: system: [pam: " + std::to_string(c.code) + ": "));
        // check_password_cache returns PASSWORD_REFUSED for a stored refusal and 0 for a key it
        // does not hold. Codes 4, 9 and 32 log their message but leave the key out of the cache.
        EXPECT_EQ(check_password_cache(key), c.cached ? PASSWORD_REFUSED : 0);
    }
    // Code 0 and code 33 both give no text.
    EXPECT_EQ(AccessSection::pam_msg(0), "");
    EXPECT_EQ(AccessSection::pam_msg(33), "");
    global->password_cache = nullptr;
}

namespace {

// Base64 encoder with padding, so header values are built without the code under test. For
// example, "a:b" is one group 0x613A62, whose four 6-bit parts 24, 19, 41, 34 give "YTpi".
std::string b64(std::string_view in) {
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        out += {A[v >> 18], A[v >> 12 & 63], A[v >> 6 & 63], A[v & 63]};
    }
    // One leftover byte ends the output with "==" and two leftover bytes end it with "=". For
    // example, "alice:pw" is two full groups plus two bytes.
    if (i + 1 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += {A[v >> 18], A[v >> 12 & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
        out += {A[v >> 18], A[v >> 12 & 63], A[v >> 6 & 63], '='};
    }
    return out;
}

}  // namespace

// The scheme "Basic" is matched in any case, followed by one space and base64 with nothing after
// it. The decoded text needs a non-empty user and password, and "alice::pw" still gives alice/pw
// while "a:b:c" fails. CR, LF or NUL are refused. A 511-character user passes and a 512-character
// user fails.
TEST(AccessCredentials, Table) {
    struct Case {
        std::string value;
        bool ok;
        std::string user, password;
    };
    const Case cases[] = {
        {"Basic " + b64("alice:pw"), true, "alice", "pw"},
        {"Basic " + b64("alice::pw"), true, "alice", "pw"},
        {"basic " + b64("a:b"), true, "a", "b"},
        {"BASIC " + b64("a:b"), true, "a", "b"},
        {"anything " + b64("a:b"), false, "", ""},
        {"Digest " + b64("alice:pw"), false, "", ""},
        {"Bearer " + b64("alice:pw"), false, "", ""},
        {"Basics " + b64("alice:pw"), false, "", ""},
        {"Basic + " + b64("alice:pw"), false, "", ""},
        {"Basic " + b64("alice:pw") + "junk", false, "", ""},
        {"Basic " + b64("a:b:c"), false, "", ""},
        {"Basic " + b64(":pw"), false, "", ""},
        {"Basic " + b64("alice:"), false, "", ""},
        {b64("alice:pw"), false, "", ""},
        {"Basic !!!!", false, "", ""},
        {"Basic " + b64("ali\r\nce:pw"), false, "", ""},
        {"Basic " + b64(std::string("al\0ice:pw", 9)), false, "", ""},
        {"Basic " + b64(std::string(512, 'u') + ":pw"), false, "", ""},
        {"Basic " + b64(std::string(511, 'u') + ":pw"), true, std::string(511, 'u'), "pw"},
        {"Basic " + std::string(4000, 'A'), false, "", ""},
        {"Basic " + std::string(20000, 'A'), false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.substr(0, 40));
        // On failure both outputs must keep "keep", so a refused header never half-fills them.
        std::string user = "keep", password = "keep";
        EXPECT_EQ(access_credentials_parse(c.value, user, password), c.ok);
        EXPECT_EQ(user, c.ok ? c.user : "keep");
        EXPECT_EQ(password, c.ok ? c.password : "keep");
    }
}

// Credential checks through the cache while the clean timer runs and the rules are replaced.
TEST_F(AccessRulesTest, ChecksRaceCleaningAndReplacement) {
    LogCapture log;
    auto table = password_cache_create(100);
    global->password_cache = table.get();
    // The expiry is global, so it is saved here and restored at the end.
    const int saved_expire = password_cachexpire;
    password_cachexpire = 600;
    load(1, {{"pam", "", "", 1, "", ""}}, {});
    // Seeds one accepted and one refused entry for each of the eight workers' users.
    for (int i = 0; i < 8; i++) {
        update_password_cache("user" + std::to_string(i) + ":good", PASSWORD_ACCEPTED);
        update_password_cache("user" + std::to_string(i) + ":bad", PASSWORD_REFUSED);
    }
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; i++) {
        workers.emplace_back([&, i] {
            std::unique_ptr<CONNECTION_T> c(connection_new());
            c->client_ip = "127.0.0.1";
            c->request = http_header_parse_request("GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic x\r\n\r\n");
            const std::string user = "user" + std::to_string(i);
            for (int k = 0; k < 300 && !done.load(); k++) {
                // Odd iterations send the good password and even iterations send the bad one.
                // Every worker uses the same PAM rule, so only the cached results decide
                // admission.
                section->check_and_setup(c.get(), user, k % 2 ? "good" : "bad");
                const bool admitted = !(c->flags2 & AUTH_REQUIRED);
                if (admitted != (k % 2 == 1)) wrong.fetch_add(1);
                // An admitted check must also carry this worker's own name, so credentials must
                // not leak between threads.
                if (admitted && c->identity != user + "@127.0.0.1") wrong.fetch_add(1);
            }
        });
    }
    std::thread cleaner([&] {
        while (!done.load()) password_cache_clean(nullptr);
    });
    for (int k = 0; k < 100; k++) {
        {
            // Renaming the rule's comment under the lock and then calling update_now outside it
            // builds a new rule set each round while the workers hold older snapshots.
            std::unique_lock guard(*section);
            section->subsections.at(0).items.front().fields[1].value_text = "pam" + std::to_string(k);
        }
        section->update_now();
    }
    for (auto &t : workers) t.join();
    // done is set only after the workers have joined, so each worker runs all 300 checks and the
    // flag only stops the cleaner.
    done = true;
    cleaner.join();
    EXPECT_EQ(wrong.load(), 0);
    global->password_cache = nullptr;
    password_cachexpire = saved_expire;
}
