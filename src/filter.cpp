#include "filter.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "policy.h"
#include "profiles.h"
#include "registry.h"
#include "urlcommand.h"

FilterSection *filter_section = nullptr;

namespace {

constexpr size_t FILTER_OPTIONS = 3;
constexpr size_t FILTER_RULE_FIELDS = 7;
constexpr const char *LIST_NAMES[2] = {"allow", "deny"};

// The request host's address, resolved at most once per check whatever the outcome.
struct HostAddress {
    bool looked_up = false;
    bool resolved = false;
    std::string dotted;
};

// The range condition. A host that does not resolve, or a range text that did not parse, holds
// for a deny rule and fails for an allow rule: neither may let a request through.
bool ranges_match(const Filter &r, CONNECTION_T *conn, HostAddress &address) {
    if (r.ranges_invalid) return !r.in_allow_list;
    if (r.address_ranges.empty()) return true;
    if (conn->flags & CONN_OFFLINE) return true;
    if (!address.looked_up) {
        address.looked_up = true;
        if (auto he = net_dns(conn->request->host.c_str())) {
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, he->addr, text, sizeof text)) {
                address.resolved = true;
                address.dotted = text;
            }
        }
    }
    if (!address.resolved) return !r.in_allow_list;
    return r.address_ranges.has(address.dotted);
}

// A pattern whose match gave up on a limit, logged once the decision is made.
struct LimitHit {
    const Filter *rule;
    const std::string *pattern;
};

// A pattern given up on a limit holds for a deny rule and fails for an allow rule, as a host that
// does not resolve does: a request built to exhaust a pattern gets no further than a plain one.
bool rule_matches(const Filter &r, CONNECTION_T *conn, HostAddress &address, std::vector<LimitHit> &hits) {
    const HEADER &req = *conn->request;
    if (!r.enabled || !profile_find(conn->active_profiles, r.profile_list)) return false;
    const bool limit_holds = !r.in_allow_list;
    bool limited = false;
    const bool host = reg_condition(r.host_re.get(), req.host, limit_holds, limited);
    if (limited) hits.push_back({&r, &r.host_regex});
    if (!host) return false;
    limited = false;
    const bool path = reg_condition(r.path_re.get(), req.path, limit_holds, limited);
    if (limited) hits.push_back({&r, &r.path_regex});
    return path && ranges_match(r, conn, address);
}

void limit_hits_log(const std::vector<LimitHit> &hits) {
    for (const auto &h : hits)
        reg_limit_log("url-filtering", h.rule->in_allow_list ? "allow rule" : "deny rule", *h.pattern,
                      h.rule->in_allow_list ? "the rule does not apply" : "the rule applies");
}

}  // namespace

Filter::Filter(const Item &entry, bool allow, size_t position) : in_allow_list(allow) {
    const auto &f = entry.fields;
    FW_ASSERT(f.size() >= FILTER_RULE_FIELDS);
    item = policy_item_copy(entry);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    profile_list = f[2].string_list;
    host_regex = f[3].value_text;
    path_regex = f[4].value_text;
    template_name = f[6].value_text;
    try {
        address_ranges = IpRangeList(f[5].value_text);
    } catch (const ConfigError &) {
        ranges_invalid = true;
        address_ranges.text = f[5].value_text;
        putlog(LOG_ERROR, "url-filtering: %s rule %zu: address ranges \"%s\" do not parse; the rule %s",
               LIST_NAMES[allow ? 0 : 1], position + 1, f[5].value_text.c_str(),
               allow ? "never matches" : "matches every address");
    }
    host_re = reg_rule_compile(host_regex);
    path_re = reg_rule_compile(path_regex);
}

FilterSection::FilterSection() : Section("url-filtering", 0), rules(std::make_shared<FilterRules>()) {
    // The section file's shape is checked at start-up; a short option list is a broken schema.
    FW_ASSERT(fields.size() >= FILTER_OPTIONS && subsections.size() >= 2);
    (void)processors.Add(filter_reqcheck, PROC_REQCHECK);
}

void FilterSection::update() {
    auto fresh = std::make_shared<FilterRules>();
    fresh->enabled = fields[0].int_value;
    fresh->order = fields[1].int_value;
    fresh->template_name = fields[2].value_text;
    for (int list = 0; list < 2; list++) {
        auto &out = list == 0 ? fresh->allow_list : fresh->deny_list;
        size_t position = 0;
        for (const Item &entry : subsections[list].items) out.emplace_back(entry, list == 0, position++);
    }
    rules = std::move(fresh);
}

std::shared_ptr<const FilterRules> FilterSection::rules_get() {
    std::shared_lock guard(*this);
    return rules;
}

FilterVerdict FilterSection::check(CONNECTION_T *conn) {
    FilterVerdict v{rules_get(), nullptr};
    const FilterRules &r = *v.rules;
    if (!r.enabled || (conn->bypass_bits & BYPASS_URL_FILTER) || !conn->request) return v;
    HostAddress address;
    std::vector<LimitHit> hits;
    v.rule = policy_decide(r.order, r.allow_list, r.deny_list, r.default_rule,
                           [&](const Filter &f) { return rule_matches(f, conn, address, hits); });
    limit_hits_log(hits);
    return v;
}

int FilterSection::check_and_block(CONNECTION_T *conn) {
    const FilterVerdict v = check(conn);
    if (!v.rule) return 0;
    const HEADER &req = *conn->request;
    putlog(LOG_URLFILTER, "blocked: %s%s", req.host.c_str(), req.path.c_str());
    policy_block(conn, v.rule->template_name, v.rules->template_name, {"URL Filter", "blocked", "url-filter", "-"});
    return 1;
}

void FilterSection::check_show(CONNECTION_T *conn) {
    const FilterVerdict v = check(conn);
    policy_page_send(conn, "URL filter match for ", v.rule ? v.rule->item.get() : nullptr, v.rule);
}

int filter_reqcheck(CONNECTION_T *conn, Filebuf *) { return filter_section ? filter_section->check_and_block(conn) : 0; }
