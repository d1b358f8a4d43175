/*
 * Turns the general section's items into General rules and answers per-connection lookups of their
 * values, alongside the plain options of the general and ftp sections. update() builds a fresh
 * GeneralRuleSet from the first subsection's items and publishes it whole, so readers holding an
 * older set keep it. Before a request is settled, each getter finds the first enabled rule
 * matching the connection's active profiles under the read lock. general_settings_refresh then
 * copies that rule's values into conn->general, after which getters read the copy without locking.
 */
#include "general.h"

#include <mutex>
#include <shared_mutex>

#include "mem.h"
#include "network.h"
#include "profiles.h"

GeneralSection *general_section = nullptr;
FtpSection *ftp_section = nullptr;

namespace {

// Option fields the constructor binds: indexes 0 and 2 to 4.
constexpr size_t GENERAL_OPTIONS = 5;
// Fields per rule item: update reads indexes 0 to 14.
constexpr size_t GENERAL_FIELDS = 15;
// Option fields the ftp constructor binds, indexes 0 to 5.
constexpr size_t FTP_OPTIONS = 6;

}  // namespace

void General::compile() {
    encodemime_re = reg_rule_compile(encodemime);
}

GeneralSection::GeneralSection() : Section("general", 0) {
    // The section file's shape is checked at start-up; a short option list is a broken schema.
    FW_ASSERT(fields.size() >= GENERAL_OPTIONS);
    hostname = &fields[0];
    linelength = &fields[2];
    poolsize = &fields[3];
    pooltimeout = &fields[4];
}

void GeneralSection::update() {
    // Built aside and published at the end, so no reader ever sees a half-filled list.
    auto fresh = std::make_shared<GeneralRuleSet>();
    std::vector<General> &built = fresh->rules;
    // With no subsection the published set is empty, and every lookup falls back to the
    // GeneralValues defaults.
    if (!subsections.empty()) {
        for (const Item &item : subsections[0].items) {
            const auto &f = item.fields;
            FW_ASSERT(f.size() >= GENERAL_FIELDS);
            General g;
            g.enabled = f[0].int_value;
            g.comment = f[1].value_text;
            g.profile_list = f[2].string_list;
            g.ctimeout = f[3].int_value;
            g.timeout = f[4].int_value;
            g.keeptimeout = f[5].int_value;
            g.maxdbuffer = f[6].uint_value;
            g.maxubuffer = f[7].uint_value;
            g.bufferwait = f[8].int_value;
            g.cportrange = f[9].port_ranges;
            g.encodemime = f[10].value_text;
            g.compressout = f[11].int_value;
            g.compressin = f[12].int_value;
            g.xforwardedfor = f[13].int_value;
            g.via = f[14].int_value;
            // Compiled before the move, so the published rule already carries its expression.
            g.compile();
            built.push_back(std::move(g));
        }
    }
    rules.publish(std::move(fresh));
}

const General *GeneralSection::find(const GeneralRuleSet &set, const CONNECTION_T *conn) {
    // A null connection is matched with an empty label list.
    static const StringList no_profiles;
    const StringList &labels = conn ? conn->active_profiles : no_profiles;
    for (const auto &g : set.rules)
        if (g.enabled && profile_find(labels, g.profile_list)) return &g;
    return nullptr;
}

// `fn` reads a value or tests a port, so before the request settles it runs under the read lock
// rather than paying for a reference to the rules.
template <typename T, typename Fn>
T GeneralSection::rule_value(const CONNECTION_T *conn, T fallback, Fn fn) {
    // Reached settled only from cportrange_check: a settled request with no matching rule takes
    // the fallback, with no lock.
    if (conn && conn->general.is_set) return conn->general.rule ? fn(*conn->general.rule) : fallback;
    // The lock keeps the rule set alive while `fn` reads the rule `find` returned.
    std::shared_lock guard(*this);
    const General *g = find(*rules.locked_get(), conn);
    return g ? fn(*g) : fallback;
}

template <typename T>
T GeneralSection::value_get(const CONNECTION_T *conn, T GeneralValues::*value) {
    if (conn && conn->general.is_set) return conn->general.*value;
    // The fallback is the default member, e.g. 60 for timeout.
    return rule_value(conn, GeneralValues().*value, [value](const General &g) { return g.*value; });
}

int GeneralSection::ctimeout_get(const CONNECTION_T *conn) { return value_get(conn, &GeneralValues::ctimeout); }
int GeneralSection::timeout_get(const CONNECTION_T *conn) { return value_get(conn, &GeneralValues::timeout); }
int GeneralSection::keeptimeout_get(const CONNECTION_T *conn) { return value_get(conn, &GeneralValues::keeptimeout); }
uint32_t GeneralSection::maxdbuffer_get(const CONNECTION_T *conn) { return value_get(conn, &GeneralValues::maxdbuffer); }
uint32_t GeneralSection::maxubuffer_get(const CONNECTION_T *conn) { return value_get(conn, &GeneralValues::maxubuffer); }
int GeneralSection::bufferwait_get(const CONNECTION_T *conn) { return value_get(conn, &GeneralValues::bufferwait); }
int GeneralSection::compressout_get(const CONNECTION_T *conn) { return value_get(conn, &GeneralValues::compressout); }
int GeneralSection::compressin_get(const CONNECTION_T *conn) { return value_get(conn, &GeneralValues::compressin); }
int GeneralSection::xforwardedfor_get(const CONNECTION_T *conn) {
    return value_get(conn, &GeneralValues::xforwardedfor);
}
int GeneralSection::via_get(const CONNECTION_T *conn) { return value_get(conn, &GeneralValues::via); }

void general_settings_refresh(CONNECTION_T *conn) {
    // The values are only ever copied from the chosen rule of the settled rules, so while the
    // labels still choose the same rule they are already what a fresh copy would give.
    if (conn->general.is_set && conn->general.rule_set &&
        GeneralSection::find(*conn->general.rule_set, conn) == conn->general.rule)
        return;
    GeneralSettings s;
    // Reusing the set of an earlier call keeps the request on the rules it first settled on.
    s.rule_set = conn->general.rule_set;
    // The first call takes the rules in force; with no section the record keeps the defaults.
    if (!s.rule_set && general_section) s.rule_set = general_section->rules_get();
    if (s.rule_set) {
        s.rule = GeneralSection::find(*s.rule_set, conn);
        // Copies only the GeneralValues part of the rule.
        if (const General *g = s.rule) static_cast<GeneralValues &>(s) = *g;
    }
    // Set even when no rule matched, so the getters return the defaults without touching the
    // section.
    s.is_set = true;
    conn->general = std::move(s);
}

int GeneralSection::cportrange_check(const CONNECTION_T *conn, int port) {
    // With no rule, or none matching, every port is admitted (fallback 1).
    return rule_value(conn, 1, [port](const General &g) { return g.cportrange.has(port) ? 1 : 0; });
}

int GeneralSection::encodemime_check(const CONNECTION_T *conn, std::string_view mime) {
    // Holding the set keeps `g` alive through reg_exec after the read lock is released.
    std::shared_ptr<const GeneralRuleSet> set;  // a match runs with no lock held
    const General *g = nullptr;
    if (conn && conn->general.is_set) {
        g = conn->general.rule;
    } else {
        set = rules_get();
        g = find(*set, conn);
    }
    // reg_exec gives 0 on a match; a rule without a compiled expression never matches.
    return g && g->encodemime_re && reg_exec(g->encodemime_re.get(), mime) == 0 ? 1 : 0;
}

// Integer options are read atomically, with no section lock.
int GeneralSection::linelength_get() { return atomic_read(&linelength->int_value); }
int GeneralSection::poolsize_get() { return atomic_read(&poolsize->int_value); }
int GeneralSection::pooltimeout_get() { return atomic_read(&pooltimeout->int_value); }

std::string GeneralSection::hostname_get() {
    // Text options are copied under the read lock, since a reload may rewrite the field.
    std::shared_lock guard(*this);
    return hostname->value_text;
}

FtpSection::FtpSection() : Section("ftp", 0) {
    FW_ASSERT(fields.size() >= FTP_OPTIONS);
    passive = &fields[0];
    timeout = &fields[1];
    default_user = &fields[2];
    default_password = &fields[3];
    sortorder = &fields[4];
    sortfield = &fields[5];
}

int FtpSection::passive_get() { return atomic_read(&passive->int_value); }
int FtpSection::timeout_get() { return atomic_read(&timeout->int_value); }
int FtpSection::sortorder_get() { return atomic_read(&sortorder->int_value); }
int FtpSection::sortfield_get() { return atomic_read(&sortfield->int_value); }

std::string FtpSection::default_user_get() {
    std::shared_lock guard(*this);
    return default_user->value_text;
}

std::string FtpSection::default_password_get() {
    std::shared_lock guard(*this);
    return default_password->value_text;
}
