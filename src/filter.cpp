#include "filter.h"

#include <string>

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
constexpr size_t FILTER_TEMPLATE_OPTION = 2;
constexpr size_t FILTER_RULE_FIELDS = 7;
constexpr const char *LIST_NAMES[2] = {"allow", "deny"};

// The request host's address, resolved at most once per check whatever the outcome.
struct HostAddress {
    bool looked_up = false;
    bool resolved = false;
    std::string dotted;
};

// The range condition. A host that does not resolve holds for a deny rule and fails for an allow
// rule: neither may let a request through.
bool ranges_match(const Filter &r, CONNECTION_T *conn, HostAddress &address) {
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

// A pattern given up on a limit counts as a host that does not resolve does: a request built to
// exhaust a pattern gets no further than a plain one.
bool rule_matches(const Filter &r, CONNECTION_T *conn, UrlPathNormal &normal_path, HostAddress &address,
                  PolicyConditions<Filter> &conditions) {
    const HEADER &req = *conn->request;
    if (!r.enabled || !profile_find(conn->active_profiles, r.profile_list)) return false;
    return conditions.holds(r, r.host_re, req.host, r.host_regex) &&
           conditions.holds_path(r, r.path_re, req.path, normal_path, r.path_regex) && ranges_match(r, conn, address);
}

}  // namespace

// The ranges are parsed by their field: a text that does not parse is refused by the form, the
// load and the start-up, so it never reaches a rule.
Filter::Filter(const PolicyEntry &entry)
    : PolicyUrlRule(entry, FILTER_RULE_FIELDS), address_ranges(entry.item.fields[5].ip_ranges) {}

FilterSection::FilterSection() : PolicySection("url-filtering", FILTER_OPTIONS, FILTER_TEMPLATE_OPTION) {
    (void)processors.Add(filter_reqcheck, PROC_REQCHECK);
}

void FilterSection::update() {
    auto fresh = rules_build();
    in_use.store(fresh->enabled && (fresh->order != 0 || !fresh->deny_list.empty()), std::memory_order_relaxed);
    rules.publish(std::move(fresh));
}

FilterVerdict FilterSection::check(CONNECTION_T *conn) {
    FilterVerdict v{rules_get()};
    HostAddress address;
    PolicyConditions<Filter> conditions;
    UrlPathNormal normal_path(conn->request ? std::string_view(conn->request->path) : std::string_view());
    v.decide(!(conn->bypass_bits & BYPASS_URL_FILTER) && conn->request,
             [&](const Filter &f) { return rule_matches(f, conn, normal_path, address, conditions); });
    conditions.log("url-filtering");
    return v;
}

int FilterSection::check_and_block(CONNECTION_T *conn) {
    if (!in_use.load(std::memory_order_relaxed)) return 0;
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
