#include "policy.h"

#include <string>

#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "section.h"
#include "templates.h"

std::string_view policy_template_choose(std::string_view rule_template, std::string_view option_template,
                                        std::string_view builtin) {
    if (!rule_template.empty()) return rule_template;
    if (!option_template.empty()) return option_template;
    return builtin;
}

void policy_block(CONNECTION_T *conn, std::string_view rule_template, std::string_view option_template,
                  const PolicyBlock &block) {
    if (block.display_name) conn->variables["FILTER"] = block.display_name;
    if (block.filter_name) {
        conn->log_entry.filter_name = block.filter_name;
        conn->log_entry.filtering_reason = std::string(block.reason);
    }
    const int status = conn->request && conn->request->type == HEADER_CONNECT ? 404 : 200;
    const std::string_view name = policy_template_choose(rule_template, option_template, block.builtin);
    if (template_section->send(name, conn, status) == 1 || (conn->flags & CONN_CLIENT_GONE)) return;
    // Only a missing template leaves a present client without an answer.
    const std::string missing(name);
    putlog(LOG_ERROR, "template %s not found, sent %s instead", missing.c_str(), block.builtin);
    if (name != block.builtin) (void)template_section->send(block.builtin, conn, status);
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
