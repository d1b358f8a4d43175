#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "misc.h"
#include "regexp.h"
#include "section.h"
#include "stats.h"

struct CONNECTION_T;
class Filebuf;
class Item;

// Longest user name or password taken from a credentials header; longer ones run no check.
constexpr size_t ACCESS_CREDENTIAL_MAX = 511;
// Room for the decoded credentials of one header.
constexpr size_t ACCESS_DECODED_MAX = 8192;

// One access rule: where the client connected, where it comes from and who it says it is, and
// what it may do once admitted.
struct Access {
    int enabled = 0;
    std::string comment;
    int verbose = 0;
    StringList profile_list;
    std::vector<LocalAddress> local_addresses;  // empty: no condition
    IpRangeList client_ranges;   // empty: no condition
    int use_pam = 0;
    std::string user_name;  // exact name, or with use_pam a pattern
    std::string user_password;
    int allow_mask = 0;   // ACCESS_* rights
    int bypass_mask = 0;  // bypass bits
    std::string interface_user;
    std::string interface_password;
    StringList add_profiles;
    RegexPtr user_re;    // case-insensitive, found anywhere; null when user_name is empty or bad
    StatsShare user_stats;  // this rule's statistics, shared with its copies and the connections it admitted

    // The rule that admits everyone with every right, with statistics of its own.
    Access();
    // Reads the 14 fields of a rule-list entry by position; compiles the user pattern and makes
    // the rule's statistics. Throws ConfigError for a local address that does not parse.
    explicit Access(const Item &item);

    // Whether the rule needs verified credentials before it admits a client.
    [[nodiscard]] bool needs_credentials() const;
    // The four-step rule test against the connection, with credentials (both given) or without
    // (both null).
    [[nodiscard]] bool matches(const CONNECTION_T *conn, const char *user, const char *password) const;
};

// The compiled rule lists; update() swaps in a new set, so a check may hold on to the set it
// started with while it authenticates, outside the section lock.
struct AccessRules {
    std::vector<Access> allow_list;
    std::vector<Access> deny_list;
};

// Splits a credentials header value ("Basic <base64>") into user name and password. Returns true
// only when the value has a space, the word before it is "Basic" in any case, the text after it is
// valid base64 (no "+ " continuation prefix), and it decodes into exactly
// two ":"-separated pieces (runs of ":" count as one), each at most ACCESS_CREDENTIAL_MAX bytes and
// free of NUL, CR and LF; otherwise false with both outputs untouched.
[[nodiscard]] bool access_credentials_parse(std::string_view value, std::string &user, std::string &password);

// The "access" section: decides who may use the proxy, with which rights and identity, and asks
// for Basic credentials where a rule wants them.
class AccessSection : public Section {
public:
    // Registers access_auth as the first processor of the access point (once per process).
    AccessSection();
    // Rebuilds both lists in item order, disabled rules included, and swaps them in; write lock held.
    // Throws ConfigError, keeping the rules in force, when an entry's local address does not parse.
    void update() override;

    // The current rule set and order option, taken under the read lock.
    [[nodiscard]] std::shared_ptr<const AccessRules> rules_get(int &order_value);
    // The applied rule from `rules`, or null when refused: the first list by `order_value`, then the
    // other list only when the first matched. Takes no lock.
    [[nodiscard]] const Access *check(const AccessRules &rules, int order_value, const CONNECTION_T *conn,
                                      const char *user, const char *password) const;
    // Applies a rule to the connection: AUTH_REQUIRED set, or cleared with the anonymous identity
    // for a rule that needs no credentials; then profiles, bypass
    // bits, rights, interface credentials and statistics. Logs verbose profile additions.
    void setup(CONNECTION_T *conn, const Access *rule) const;
    // The check without credentials. 1 when a rule was applied, 0 when refused (logged).
    int check_and_setup(CONNECTION_T *conn);
    // The check with credentials; the outcome is the connection's AUTH_REQUIRED bit, identity and
    // rights. Asks the password cache and PAM (bounded by the General timeout) outside every
    // section lock.
    void check_and_setup(CONNECTION_T *conn, const std::string &user, const std::string &password);
    // Logs a PAM result code; codes that mean a refusal store `key` as refused in the cache.
    static void display_pam_msg(int code, const std::string &key);
    // The text logged for a PAM code, "" outside 1 to 32.
    [[nodiscard]] static std::string pam_msg(int code);

    const Access default_rule;

private:
    Field *order = nullptr;  // 0: deny list first, admit by default; else allow list first, refuse by default
    RuleSnapshot<AccessRules> rules{*this};
};

// The processor of the access point: admits, challenges (401/407) or refuses ("noaccess") the
// request. Returns 1 when it left a response on the connection (the page, if any, in `body`).
int access_auth(CONNECTION_T *conn, Filebuf *body);

extern AccessSection *access_section;
