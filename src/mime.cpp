#include "mime.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "policy.h"
#include "profiles.h"
#include "urlcommand.h"

MimeSection *mime_section = nullptr;

namespace {

constexpr size_t MIME_OPTIONS = 3;
constexpr size_t MIME_RULE_FIELDS = 7;

// A pattern whose match gave up on a limit, logged once the decision is made.
struct LimitHit {
    const Mime *rule;
    const std::string *pattern;
};

// A pattern given up on a limit holds for a deny rule and fails for an allow rule, so a response
// built to exhaust a pattern is refused rather than let through.
bool rule_matches(const Mime &r, const CONNECTION_T *conn, std::vector<LimitHit> &hits) {
    const HEADER &req = *conn->request;
    const HEADER &resp = *conn->response;
    if (!r.enabled || !profile_find(conn->active_profiles, r.profile_list)) return false;
    if (r.mime_re && resp.content_type.empty()) return false;
    const bool limit_holds = !r.in_allow_list;
    struct Condition {
        const RegexPtr &re;
        std::string_view subject;
        const std::string &pattern;
    };
    const Condition conditions[] = {
        {r.host_re, req.host, r.host_regex},
        {r.path_re, req.path, r.path_regex},
        {r.mime_re, resp.content_type, r.mime_regex},
    };
    for (const auto &c : conditions) {
        bool limited = false;
        const bool holds = reg_condition(c.re.get(), c.subject, limit_holds, limited);
        if (limited) hits.push_back({&r, &c.pattern});
        if (!holds) return false;
    }
    return true;
}

void limit_hits_log(const std::vector<LimitHit> &hits) {
    for (const auto &h : hits)
        reg_limit_log("mime-filtering", h.rule->in_allow_list ? "allow rule" : "deny rule", *h.pattern,
                      h.rule->in_allow_list ? "the rule does not apply" : "the rule applies");
}

}  // namespace

Mime::Mime(const Item &entry) {
    const auto &f = entry.fields;
    FW_ASSERT(f.size() >= MIME_RULE_FIELDS);
    item = policy_item_copy(entry);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    profile_list = f[2].string_list;
    host_regex = f[3].value_text;
    path_regex = f[4].value_text;
    mime_regex = f[5].value_text;
    template_name = f[6].value_text;
    mime_re = reg_rule_compile(mime_regex);
    host_re = reg_rule_compile(host_regex);
    path_re = reg_rule_compile(path_regex);
}

MimeSection::MimeSection() : Section("mime-filtering", 0), rules(std::make_shared<MimeRules>()) {
    FW_ASSERT(fields.size() >= MIME_OPTIONS && subsections.size() >= 2);
}

void MimeSection::update() {
    auto fresh = std::make_shared<MimeRules>();
    fresh->enabled = fields[0].int_value;
    fresh->order = fields[1].int_value;
    fresh->template_name = fields[2].value_text;
    for (int list = 0; list < 2; list++) {
        auto &out = list == 0 ? fresh->allow_list : fresh->deny_list;
        for (const Item &entry : subsections[list].items) out.emplace_back(entry).in_allow_list = list == 0;
    }
    rules = std::move(fresh);
}

std::shared_ptr<const MimeRules> MimeSection::rules_get() {
    std::shared_lock guard(*this);
    return rules;
}

MimeVerdict MimeSection::check(CONNECTION_T *conn) {
    MimeVerdict v{rules_get(), nullptr};
    const MimeRules &r = *v.rules;
    if (!r.enabled || (conn->bypass_bits & BYPASS_MIME_FILTER) || !conn->request || !conn->response) return v;
    std::vector<LimitHit> hits;
    v.rule = policy_decide(r.order, r.allow_list, r.deny_list, r.default_rule,
                           [&](const Mime &m) { return rule_matches(m, conn, hits); });
    limit_hits_log(hits);
    return v;
}

int MimeSection::check_and_block(CONNECTION_T *conn) {
    const MimeVerdict v = check(conn);
    if (!v.rule) return 1;
    const HEADER &req = *conn->request;
    const std::string type = conn->response->content_type;
    putlog(LOG_MIME, "blocked: mime-type %s from %s%s", type.empty() ? "(none)" : type.c_str(), req.host.c_str(),
           req.path.c_str());
    conn->variables["MIME"] = type.empty() ? "(UNKNOWN)" : type;
    policy_block(conn, v.rule->template_name, v.rules->template_name,
                 {"MiMe Filter", "blocked", "mime-filter", type.empty() ? std::string_view("(none)") : type});
    return 0;
}

void MimeSection::check_show(CONNECTION_T *conn) {
    const MimeVerdict v = check(conn);
    policy_page_send(conn, "MIME filter match for ", v.rule ? v.rule->item.get() : nullptr, v.rule);
}
