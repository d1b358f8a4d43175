/*
 * Filters responses by Content-Type. Each Mime rule adds a compiled pattern on the response type
 * to the host and path patterns it inherits. check runs the rules through the verdict's decide
 * with rule_matches as the test, and check_and_block and check_show turn that verdict into a block
 * page or a report page.
 */
#include "mime.h"

#include <string>
#include <string_view>

#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "policy.h"
#include "profiles.h"
#include "urlcommand.h"

MimeSection *mime_section = nullptr;

namespace {

// Option count and template index handed to PolicySection; MIME_RULE_FIELDS is the field count
// each rule entry is read with.
constexpr size_t MIME_OPTIONS = 3;
constexpr size_t MIME_TEMPLATE_OPTION = 2;
constexpr size_t MIME_RULE_FIELDS = 7;

// A response built to exhaust a pattern is refused rather than let through.
bool rule_matches(const Mime &r, const CONNECTION_T *conn, UrlPathNormal &normal_path,
                  PolicyConditions<Mime> &conditions) {
    const HEADER &req = *conn->request;
    const HEADER &resp = *conn->response;
    if (!r.enabled || !profile_find(conn->active_profiles, r.profile_list)) return false;
    // A rule with a type pattern cannot match a response that sent no Content-Type, so such a
    // response passes that rule.
    if (r.mime_re && resp.content_type.empty()) return false;
    // The tests run host, then path, then type, and stop at the first that fails.
    return conditions.holds(r, r.host_re, req.host, r.host_regex) &&
           conditions.holds_path(r, r.path_re, req.path, normal_path, r.path_regex) &&
           conditions.holds(r, r.mime_re, resp.content_type, r.mime_regex);
}

}  // namespace

Mime::Mime(const PolicyEntry &entry) : PolicyUrlRule(entry, MIME_RULE_FIELDS) {
    mime_regex = entry.item.fields[5].value_text;
    mime_re = reg_rule_compile(mime_regex);
}

MimeSection::MimeSection() : PolicySection("mime-filtering", MIME_OPTIONS, MIME_TEMPLATE_OPTION) {}

MimeVerdict MimeSection::check(CONNECTION_T *conn) {
    MimeVerdict v{rules_get()};
    PolicyConditions<Mime> conditions;
    // The request path is wrapped once here and shared by every rule's path test; a missing
    // request gives an empty view.
    UrlPathNormal normal_path(conn->request ? std::string_view(conn->request->path) : std::string_view());
    v.decide(!(conn->bypass_bits & BYPASS_MIME_FILTER) && conn->request && conn->response,
             [&](const Mime &m) { return rule_matches(m, conn, normal_path, conditions); });
    conditions.log("mime-filtering");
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
    // Both the matching rule's template and the section-wide template of its rule set are passed
    // to policy_block.
    policy_block(conn, v.rule->template_name, v.rules->template_name,
                 {"MiMe Filter", "blocked", "mime-filter", type.empty() ? std::string_view("(none)") : type});
    return 0;
}

void MimeSection::check_show(CONNECTION_T *conn) {
    const MimeVerdict v = check(conn);
    policy_page_send(conn, "MIME filter match for ", v.rule ? v.rule->item.get() : nullptr, v.rule);
}
