#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "misc.h"
#include "section.h"
#include "template_vars.h"

class Filebuf;
struct CONNECTION_T;

constexpr size_t TEMPLATE_VAR_NAME_MAX = 62;  // a closing "@" is looked for this far plus one

// One piece of a text split at its markers: configured text, or the value of a variable.
struct TemplatePiece {
    std::string_view text;
    bool is_value;  // true: a variable's value, to be inserted as it is
};

// Splits `text` into its pieces in order: "@@" gives the text "@"; "@NAME@" with a name of at
// most TEMPLATE_VAR_NAME_MAX characters gives the variable's value (a name not in the map is added
// with an empty value, which gives nothing); an "@" without a closing one in reach is plain text.
// Values are not scanned again. The views point into `text` and into the map's values: they stay
// valid while both are unchanged (adding names to the map does not move existing values).
[[nodiscard]] std::vector<TemplatePiece> variables_split(std::string_view text, TemplateVars &vars);

// `text` with every marker replaced by its variable's value. With `html_escape` the values are
// HTML-escaped (for text/html pages); without it they go in raw (other types, replacement texts).
// Values are inserted whole, never cut.
[[nodiscard]] std::string variables_parse(std::string_view text, TemplateVars &vars, bool html_escape);

// Replaces the buffer's bytes by their substituted text; its MIME type stays.
void variables_parse(TemplateVars &vars, Filebuf &buf, bool html_escape);

// Empties the map after a request. A page reads an unset variable as empty, so the names may stay
// with empty values: the next request on the connection sets the same names again without
// allocating. A map past TEMPLATE_VARS_KEPT names (requests with many distinct header names) is
// freed, and so is a long value, so a parked connection holds little.
void variables_reset(TemplateVars &vars);
constexpr size_t TEMPLATE_VARS_KEPT = 128;
constexpr size_t TEMPLATE_VALUE_KEPT = 256;  // capacity of a value kept for reuse

// The administration interface's pseudo host name: no real server has it.
constexpr const char *interfacehost = "fernwatch.proxy";

// One row of the built-in page table PAGES, which ends with a row whose name is null.
struct PAGE_T {
    const char *name;
    const char *content;
    const char *mime_type;
    int64_t length;  // bytes of content; -1 for a NUL-terminated text
    int parse;       // 1: markers are replaced
};
extern const PAGE_T PAGES[];

// One configured template rule ("templates" section, rule list 0).
struct Template {
    int enabled = 0;  // the rule is used only when exactly 1
    std::string comment;
    StringList profile_list;
    std::string name;  // compared ignoring ASCII case; empty never matches
    std::string file;  // absolute, or relative to the section's directory
    std::string mime_type;
    int code = 0;   // status the page is sent with
    int type = 0;   // non-zero: the rule yields no template at all
    int parse = 0;  // 1: markers are replaced
};

// What update() builds from the option and the rule list, never changed once built: a lookup keeps
// the set it started with alive and searches it without the section lock.
struct TemplateRuleSet {
    std::string directory;  // option 0
    std::vector<Template> rules;
};

// The named pages the proxy answers with: the built-in PAGES, which always win, then the
// configured rules. Rules are searched in the set in force, taken under a brief read lock;
// template files are read with no lock held, on every use.
class TemplateSection : public Section {
public:
    TemplateSection();
    // Rebuilds the rule list from rule list 0, disabled rules included; write lock held.
    void update() override;

    // A new buffer with the template's content and MIME type, or null when there is none.
    // Markers are replaced from conn->variables (added names stay there, empty); values are
    // HTML-escaped in a text/html page. A text/html built-in page starts with "interface.css".
    // When a configured rule gave the content and status is not null, *status = its code.
    // Blocks on the file system for a configured file.
    [[nodiscard]] std::unique_ptr<Filebuf> get(CONNECTION_T *conn, std::string_view name, int *status);
    // Appends the template's content to page. 1 when appended, 0 when there is no such template.
    [[nodiscard]] int insert(CONNECTION_T *conn, Filebuf &page, std::string_view name);
    // Sends the template as the whole response to the client: `status`, unless a configured rule
    // gives its own code; Content-Length, Cache-Control "no-cache"; the log record gets the
    // status, size, MIME type, TCP_MISS, DIRECT and peer "fernwatch" for the caller to write.
    // Returns 1 when sent, 0 when there is no such template or the client is gone (nothing sent),
    // -1 when writing the page failed (keepalive_client is then 0: the connection closes).
    // Blocks on the client socket within its limits.
    [[nodiscard]] int send(std::string_view name, CONNECTION_T *conn, int status);

    // The rules in force; takes the read lock only to copy the pointer.
    [[nodiscard]] std::shared_ptr<const TemplateRuleSet> rules_get() { return rules.get(); }

private:
    RuleSnapshot<TemplateRuleSet> rules{*this};
    // Whether the published set has a rule that could ever apply: set by update() with the write
    // lock held and read without it, so a request that meets no such rule skips the lock. A
    // request racing a load sees the old or the new state, as it would through the lock.
    std::atomic<bool> in_use{false};
};

// Made by start-up, never freed.
extern TemplateSection *template_section;

// Writes a response body to the client; nothing for a HEAD request (returns 0). Returns the size
// when all of it was delivered (or, as if sent, when the client is gone), -1 when the write failed
// or timed out. Blocks within the socket's limits.
[[nodiscard]] int64_t http_send_body(CONNECTION_T *conn, const Filebuf &body);
