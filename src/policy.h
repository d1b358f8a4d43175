#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

class Item;
struct CONNECTION_T;

// The allow/deny decision and the block that the URL, URL-blacklist, MIME and cookie filters share.

// The rule that blocks, or null when the request passes. `order` 0 scans the deny list first and
// allows by default; any other order scans the allow list first and blocks with `default_rule` when
// nothing there matched. The second list is scanned only when the first matched, and its verdict
// then replaces the first one. In a list the first rule for which `matches` is true decides;
// `matches` is called at most once per rule, in list order, the first list first.
template <class Rule, class Matches>
[[nodiscard]] const Rule *policy_decide(int order, const std::vector<Rule> &allow_list,
                                        const std::vector<Rule> &deny_list, const Rule &default_rule,
                                        Matches &&matches) {
    auto scan = [&](const std::vector<Rule> &list) -> const Rule * {
        for (const Rule &r : list)
            if (matches(r)) return &r;
        return nullptr;
    };
    if (order == 0) {
        const Rule *deny = scan(deny_list);
        if (!deny || scan(allow_list)) return nullptr;
        return deny;
    }
    if (!scan(allow_list)) return &default_rule;
    return scan(deny_list);
}

// A rule's copy of its entry for the explanation page. The page's links must name the entry
// itself, so the copy keeps the entry's id (a plain Item copy takes a fresh one); rules copied
// from the rule share it.
[[nodiscard]] std::shared_ptr<const Item> policy_item_copy(const Item &entry);

// One template variable a refusal page sets.
struct PolicyVariable {
    const char *name;
    std::string_view value;
};

// A policy module's refusal page and what the refused request records.
struct PolicyRefusal {
    std::string_view template_name;             // the configured page; empty: `builtin`
    const char *builtin;                        // the module's built-in page, sent when `template_name` names none
    int status;                                 // unless a configured template gives its own
    std::span<const PolicyVariable> variables;  // set before the page is built
    const char *filter_name;                    // the log record's filter name; null leaves its two fields alone
    std::string_view reason;                    // the log record's filtering reason
};

// How a refusal page went.
enum class PolicyPage {
    SENT,     // the chosen page went to the client
    BUILTIN,  // the chosen name names no template: the built-in page went instead
    GONE,     // the client was gone or the page could not be written: nothing more goes to it
};

// Sets the variables and the log record's filter fields of `refusal`, then sends its page, the
// built-in one when the chosen name names no template. A page that cannot be written is not
// followed by another: the connection is marked CONN_CLIENT_GONE (so it closes after the request
// without waiting on the client again) and the log record's size is 0. Logs nothing of its own, so
// the module words the line for a missing template, which it writes only on BUILTIN. Takes no
// section lock; the caller must hold none. Blocks on the client socket within its limits.
[[nodiscard]] PolicyPage policy_refusal_send(CONNECTION_T *conn, const PolicyRefusal &refusal);

// What a filter puts on its block.
struct PolicyBlock {
    const char *display_name;  // the FILTER variable; null leaves the variables alone
    const char *builtin;       // the filter's built-in template
    const char *filter_name;   // the log record's filter name; null leaves its two fields alone
    std::string_view reason;   // the log record's filtering reason
};

// The template a block sends: the rule's when not empty, else the section's option when not empty,
// else the built-in one.
[[nodiscard]] std::string_view policy_template_choose(std::string_view rule_template,
                                                      std::string_view option_template, std::string_view builtin);

// Answers a blocked request: sets the variables and the log record's filter fields of `block`, then
// sends the chosen template with status 404 for a CONNECT request and 200 otherwise. When the chosen
// name names no template, the built-in one is sent and the name is logged at LOG_ERROR, so a
// blocked request is always answered while its client is there (policy_refusal_send). Takes no
// section lock; the caller must hold none. Blocks on the client socket within its limits.
void policy_block(CONNECTION_T *conn, std::string_view rule_template, std::string_view option_template,
                  const PolicyBlock &block);

// Sends a filter's explanation page: the title and head row `title` followed by the request's host
// and path (HTML-escaped), then the blocking rule's entry box without shift links when `entry` is
// given, a "Default rule: no allow rule matched" row for a block by the default rule (`blocked`
// without `entry`), or a "None" row. Takes no section lock; the caller must hold none.
void policy_page_send(CONNECTION_T *conn, const char *title, const Item *entry, bool blocked);
