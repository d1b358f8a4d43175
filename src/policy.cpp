/*
 * Shared helpers of the allow/deny filters: reading a URL rule from its entry, choosing and
 * sending a refusal page, and building the explanation page. policy_block picks the template name
 * and status and hands a PolicyRefusal to policy_refusal_send, which sets the template variables
 * and log fields, tries the named template, falls back to the built-in one when that name sends
 * nothing, and marks the client gone when writing fails.
 */
#include "policy.h"

#include <string>

#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "policy_section.h"
#include "section.h"
#include "templates.h"

std::string_view policy_template_choose(std::string_view rule_template, std::string_view option_template,
                                        std::string_view builtin) {
    if (!rule_template.empty()) return rule_template;
    if (!option_template.empty()) return option_template;
    return builtin;
}

std::shared_ptr<const Item> policy_item_copy(const Item &entry) {
    auto copy = std::make_shared<Item>(entry);
    copy->id = entry.id;
    return copy;
}

PolicyUrlRule::PolicyUrlRule(const PolicyEntry &entry, size_t field_count)
    : item(policy_item_copy(entry.item)), in_allow_list(entry.allow) {
    const auto &f = entry.item.fields;
    // Fields up to index 6 are read (field 5 is not read here), hence at least 7.
    FW_ASSERT(field_count >= 7 && f.size() >= field_count);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    profile_list = f[2].string_list;
    host_regex = f[3].value_text;
    path_regex = f[4].value_text;
    template_name = f[6].value_text;
    host_re = reg_rule_compile(host_regex);
    path_re = reg_rule_compile(path_regex);
}

PolicyPage policy_refusal_send(CONNECTION_T *conn, const PolicyRefusal &refusal) {
    // Set before sending so the template sees them; a variable already on the connection under the
    // same name is overwritten.
    for (const PolicyVariable &v : refusal.variables) conn->variables[v.name] = v.value;
    if (refusal.filter_name) {
        conn->log_entry.filter_name = refusal.filter_name;
        conn->log_entry.filtering_reason = std::string(refusal.reason);
    }
    const std::string_view name = refusal.template_name.empty() ? refusal.builtin : refusal.template_name;
    // The code below reads 1 as sent, a negative value as a failed write, and 0 as a name that
    // sent nothing.
    int sent = template_section->send(name, conn, refusal.status);
    PolicyPage page = PolicyPage::SENT;
    // A 0 with the client still there is the only answer that leaves it unanswered.
    if (sent == 0 && !(conn->flags & CONN_CLIENT_GONE)) {
        page = PolicyPage::BUILTIN;
        sent = template_section->send(refusal.builtin, conn, refusal.status);
        // The built-in pages are compiled in; a module naming none that exists is a bug.
        FW_ASSERT(sent != 0 || (conn->flags & CONN_CLIENT_GONE));
    }
    if (sent == 1) return page;
    if (sent < 0) {
        // The client is gone: another page, or the flush after the request, would only wait on it.
        conn->flags |= CONN_CLIENT_GONE;
        conn->log_entry.size = 0;
    }
    // Reached for a failed write, or for a 0 once the client is gone.
    return PolicyPage::GONE;
}

void policy_block(CONNECTION_T *conn, std::string_view rule_template, std::string_view option_template,
                  const PolicyBlock &block) {
    // The array always exists; the empty string only keeps the view valid, since a null
    // display_name leaves the span empty and no variable is set.
    const PolicyVariable filter[] = {{"FILTER", block.display_name ? block.display_name : ""}};
    const std::span<const PolicyVariable> variables = block.display_name ? filter : std::span<const PolicyVariable>();
    const std::string_view name = policy_template_choose(rule_template, option_template, block.builtin);
    // A request without a parsed header, or any method but CONNECT, gets 200.
    const int status = conn->request && conn->request->type == HEADER_CONNECT ? 404 : 200;
    if (policy_refusal_send(conn, {name, block.builtin, status, variables, block.filter_name, block.reason}) ==
        PolicyPage::BUILTIN) {
        // Copied because a string_view need not end in the NUL that %s requires.
        const std::string missing(name);
        putlog(LOG_ERROR, "template %s not found, sent %s instead", missing.c_str(), block.builtin);
    }
}

void policy_page_send(CONNECTION_T *conn, const char *title, const Item *entry, bool blocked) {
    const HEADER &req = *conn->request;
    const std::string where = string_to_html(req.host + req.path, 0, 0);
    Filebuf page;
    page.Add("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page.Add("<html><head><title>");
    page.Add(title);
    page.Add(where);
    page.Add("</title></head>\n<body>\n");
    (void)interface_stylesheet(conn, page);
    page.Add("<table width=\"100%\"><tr><td align=\"center\">\n<table class=\"dialog\">\n");
    page.Add("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">");
    page.Add(title);
    page.Add(where);
    page.Add("</td></tr>\n");
    if (entry)
        entry->display(page, false);
    else if (blocked)
        page.Add("<tr><td colspan=\"2\" align=\"center\">Default rule: no allow rule matched</td></tr>\n");
    else
        page.Add("<tr><td colspan=\"2\" align=\"center\">None</td></tr>\n");
    page.Add("</table>\n</td></tr></table>\n</body></html>\n");
    interface_send_response(conn, page);
}
