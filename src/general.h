#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "misc.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;

// Values the getters give when no General rule matches a connection.
constexpr int GENERAL_TIMEOUT_DEFAULT = 60;  // ctimeout, timeout and keeptimeout, seconds

// A General rule's plain values; the defaults stand when no rule matches.
struct GeneralValues {
    int ctimeout = GENERAL_TIMEOUT_DEFAULT;
    int timeout = GENERAL_TIMEOUT_DEFAULT;
    int keeptimeout = GENERAL_TIMEOUT_DEFAULT;
    uint32_t maxdbuffer = 0;
    uint32_t maxubuffer = 0;
    int bufferwait = 0;
    int compressout = 0;
    int compressin = 0;
    int xforwardedfor = 0;
    int via = 0;
};

// One General rule: per-profile time-outs, buffer limits, CONNECT ports and header switches.
struct General : GeneralValues {
    int enabled = 0;
    std::string comment;
    StringList profile_list;
    PortRangeList cportrange;
    std::string encodemime;
    RegexPtr encodemime_re;  // case-insensitive; null when encodemime is empty or does not compile

    // Compiles encodemime (logs a pattern that does not compile).
    void compile();
};

// What update() builds, never changed once built: a request keeps the set it settled on alive.
struct GeneralRuleSet {
    std::vector<General> rules;
};

// The matching General rule's plain values for one request (the defaults when no rule matches),
// copied when the request's profiles are settled: the road then reads them without the section
// lock (the time-outs are read per chunk line and per relay call), and a configuration load cannot
// change them halfway through the request.
struct GeneralSettings : GeneralValues {
    bool is_set = false;  // false until settled: the getters then consult the rules themselves
    std::shared_ptr<const GeneralRuleSet> rule_set;  // the rules the request settled on
    const General *rule = nullptr;                   // in rule_set; null when no rule matched
};

// Copies the values of the General rule matching conn's active profiles into conn->general. Call
// it once the request's profiles are settled and again wherever the road recomputes them; the
// record is cleared with the request. The first call of a request takes the rules in force (the
// read lock, briefly) and later calls choose from the same rules, so a load during the request
// changes nothing of it; no lock is held while choosing.
void general_settings_refresh(CONNECTION_T *conn);

// The "general" section: this proxy's host name, text line length, server-pool limits and the
// General rules. Getters take the read lock and return plain values.
class GeneralSection : public Section {
public:
    GeneralSection();
    // Rebuilds the rule list from the items in item order; write lock held.
    void update() override;

    // The first enabled rule of `set` whose profile list matches the connection's active
    // profiles, or null. Takes no lock.
    [[nodiscard]] static const General *find(const GeneralRuleSet &set, const CONNECTION_T *conn);
    // As above in the rules in force; the caller holds the read lock, which keeps the rule alive.
    [[nodiscard]] const General *find(const CONNECTION_T *conn) const { return find(*rules.locked_get(), conn); }
    // The rules in force; takes the read lock only to copy the pointer.
    [[nodiscard]] std::shared_ptr<const GeneralRuleSet> rules_get() { return rules.get(); }

    // The values of the rule matching conn's profiles: from conn->general once settled, else
    // looked up in the rules in force.
    [[nodiscard]] int ctimeout_get(const CONNECTION_T *conn);
    [[nodiscard]] int timeout_get(const CONNECTION_T *conn);
    [[nodiscard]] int keeptimeout_get(const CONNECTION_T *conn);
    [[nodiscard]] uint32_t maxdbuffer_get(const CONNECTION_T *conn);
    [[nodiscard]] uint32_t maxubuffer_get(const CONNECTION_T *conn);
    [[nodiscard]] int bufferwait_get(const CONNECTION_T *conn);
    [[nodiscard]] int compressout_get(const CONNECTION_T *conn);
    [[nodiscard]] int compressin_get(const CONNECTION_T *conn);
    [[nodiscard]] int xforwardedfor_get(const CONNECTION_T *conn);
    [[nodiscard]] int via_get(const CONNECTION_T *conn);
    // 1 when no rule matches or the matching rule's CONNECT port list admits `port` (an empty
    // list admits every port), else 0. Settled requests use the rule they settled on.
    [[nodiscard]] int cportrange_check(const CONNECTION_T *conn, int port);
    // 1 when the matching rule has an expression and it matches `mime`, else 0.
    [[nodiscard]] int encodemime_check(const CONNECTION_T *conn, std::string_view mime);

    [[nodiscard]] int linelength_get();
    [[nodiscard]] int poolsize_get();
    [[nodiscard]] int pooltimeout_get();
    // A copy of the hostname option, taken under the read lock.
    [[nodiscard]] std::string hostname_get();

    // Option fields, kept for the whole run; read them under the section lock.
    Field *hostname = nullptr;
    Field *linelength = nullptr;
    Field *poolsize = nullptr;
    Field *pooltimeout = nullptr;

private:
    template <typename T, typename Fn>
    T rule_value(const CONNECTION_T *conn, T fallback, Fn fn);
    // One plain value: the settled request's, else the matching rule's, else the default.
    template <typename T>
    T value_get(const CONNECTION_T *conn, T GeneralValues::*value);

    RuleSnapshot<GeneralRuleSet> rules{*this};
};

// The "ftp" section: options of the FTP client. Getters take the read lock.
class FtpSection : public Section {
public:
    FtpSection();
    void update() override {}

    [[nodiscard]] int passive_get();
    [[nodiscard]] int timeout_get();
    [[nodiscard]] int sortorder_get();
    [[nodiscard]] int sortfield_get();
    // Copies of the default credentials, taken under the read lock.
    [[nodiscard]] std::string default_user_get();
    [[nodiscard]] std::string default_password_get();

    Field *passive = nullptr;
    Field *timeout = nullptr;
    Field *default_user = nullptr;
    Field *default_password = nullptr;
    Field *sortorder = nullptr;
    Field *sortfield = nullptr;
};

extern GeneralSection *general_section;
extern FtpSection *ftp_section;

// The host name option -H (empty when not given), kept by start-up; the General hostname stands
// in for an empty one.
[[nodiscard]] const char *proxy_host_option_get();
