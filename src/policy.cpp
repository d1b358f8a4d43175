#include "policy.h"

#include <string>

#include "header.h"
#include "log.h"
#include "network.h"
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
