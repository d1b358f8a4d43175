/*
 * Search and replace over request and response headers and bodies, driven by the rule items of the
 * "rewrite" section. The section's constructor registers five processors. update() turns the
 * option and the rule items into an immutable RewriteRuleSet and publishes it. Each processor call
 * takes that snapshot, keeps the rules that fit the part, the connection's profiles and the
 * Content-Type, and runs reg_replace on the buffer. What each rule did is gathered during the pass
 * and logged once every rule has run.
 */
#include "rewrite.h"

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "profiles.h"
#include "registry.h"
#include "templates.h"
#include "urlcommand.h"

RewriteSection *rewrite_section = nullptr;

namespace {

// The option count and the per-rule field count the schema must supply; the constructors assert
// against these before indexing fields by position.
constexpr size_t REWRITE_OPTIONS = 1;
constexpr size_t REWRITE_FIELDS = 7;

const char *part_name(int part) {
    switch (part) {
    case REWRITE_REQUEST_HEADER: return "client header";
    case REWRITE_RESPONSE_HEADER: return "server header";
    case REWRITE_RESPONSE_BODY: return "body";
    case REWRITE_REQUEST_BODY: return "post body";
    default: return "text";
    }
}

bool is_header_part(int part) { return part == REWRITE_REQUEST_HEADER || part == REWRITE_RESPONSE_HEADER; }

// True when a variable value the replacement brings in holds CR, LF or NUL: on a header that
// would let request data add or split header lines.
bool inserts_line_bytes(const Rewrite &r, TemplateVars &vars) {
    // Without an '@' in the replacement no variable can be expanded, so the costly split is
    // skipped and the rule counts as not inserting anything.
    if (!r.has_markers) return false;
    for (const TemplatePiece &p : variables_split(r.replacement, vars))
        if (p.is_value && p.text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return true;
    return false;
}

// Whether the rule applies to `part` for this connection.
bool rewrite_applies(const Rewrite &r, const CONNECTION_T *conn, int part) {
    if (!r.enabled || !(r.parts & part) || !profile_find(conn->active_profiles, r.profile_list)) return false;
    // The raw request header is rewritten before the request it describes is known, so its
    // rules have no Content-Type condition.
    if (!r.mime_re || !conn->request || part == REWRITE_REQUEST_HEADER) return true;
    std::string_view type;
    // Only the response body takes its Content-Type from the response; for the other parts the
    // MIME pattern is matched against an empty string, so such a rule applies there only when its
    // pattern accepts empty text.
    if (part == REWRITE_RESPONSE_BODY && conn->response) type = conn->response->content_type;
    return reg_exec(r.mime_re.get(), type) == 0;
}

// What one call did, logged after the pass.
struct RuleEvent {
    enum class Kind { MATCHED, LIMIT, UNSAFE } kind;
    std::string pattern;
    uint64_t count = 0;
};

// A limit hit is logged once per request, however many rules and parts hit it.
bool limit_log_due(CONNECTION_T *conn) {
    // The flag lives on the connection, so one warning also covers the several rewrite_do calls a
    // single request makes for its headers and bodies.
    if (conn->rewrite_limit_logged) return false;
    conn->rewrite_limit_logged = true;
    return true;
}

}  // namespace

Rewrite::Rewrite(const Item &item) {
    const auto &f = item.fields;
    FW_ASSERT(f.size() >= REWRITE_FIELDS);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    profile_list = f[2].string_list;
    mime_regex = f[3].value_text;
    pattern = f[4].value_text;
    replacement = f[5].value_text;
    parts = f[6].int_value;
    mime_re = reg_rule_compile(mime_regex);
    re = reg_sub_rule_compile(pattern);
    // '@' is only taken as a sign that the replacement may name variables; it lets the line-byte
    // check skip rules that cannot bring in any value.
    has_markers = replacement.find('@') != std::string::npos;
}

RewriteSection::RewriteSection() : Section("rewrite", 0) {
    FW_ASSERT(fields.size() >= REWRITE_OPTIONS);
    enabled = &fields[0];
    (void)processors.Add(rewrite_reqmod, PROC_REQMOD);
    (void)processors.Add(rewrite_respmod, PROC_RESPMOD);
    (void)processors.Add(rewrite_buffcheck, PROC_BUFFCHECK);
    (void)processors.Add(rewrite_reqheader, PROC_REQHEADER);
    (void)processors.Add(rewrite_respheader, PROC_RESPHEADER);
}

void RewriteSection::update() {
    auto fresh = std::make_shared<RewriteRuleSet>();
    fresh->enabled = enabled->int_value;
    if (!subsections.empty())
        for (const Item &item : subsections[0].items) fresh->rules.emplace_back(item);
    // in_use is false when the option is off or no rule's pattern compiled, so every processor can
    // return before it touches the lock or the snapshot.
    in_use.store(fresh->enabled != 0 && std::any_of(fresh->rules.begin(), fresh->rules.end(),
                                                    [](const Rewrite &r) { return bool(r.re); }),
                 std::memory_order_relaxed);
    rules.publish(std::move(fresh));
}

int RewriteSection::check_match(CONNECTION_T *conn, int part) {
    if ((conn->bypass_bits & BYPASS_REWRITE) || !in_use.load(std::memory_order_relaxed)) return 0;
    const auto set = rules_get();
    // in_use was read without the lock and may come from a different update than the set just
    // taken, so the set's own flag is tested again.
    if (set->enabled == 0) return 0;
    for (const Rewrite &r : set->rules)
        if (r.re && rewrite_applies(r, conn, part)) return 1;
    return 0;
}

int RewriteSection::rewrite_do(CONNECTION_T *conn, Filebuf *text, int part) {
    if (!text || (conn->bypass_bits & BYPASS_REWRITE) || !in_use.load(std::memory_order_relaxed)) return 0;
    const auto set = rules_get();
    if (set->enabled == 0) return 0;
    std::vector<RuleEvent> events;
    int ran = 0;
    for (const Rewrite &r : set->rules) {
        if (!r.re || !rewrite_applies(r, conn, part)) continue;
        // A rule counts as run once it applies, even when it is refused as unsafe or matches
        // nothing, so the return value says only that some rule was eligible.
        ran = 1;
        if (is_header_part(part) && inserts_line_bytes(r, conn->variables)) {
            events.push_back({RuleEvent::Kind::UNSAFE, r.pattern, 0});
            continue;
        }
        // Each rule edits the buffer in place, so a later rule sees the earlier ones' output;
        // REG_REPLACE_LIMIT marks a rule that hit the match limits, and 0 means no match and
        // nothing to log.
        const uint64_t n = reg_replace(*text, *r.re, r.replacement, conn->variables);
        if (n == REG_REPLACE_LIMIT)
            events.push_back({RuleEvent::Kind::LIMIT, r.pattern, 0});
        else if (n > 0)
            events.push_back({RuleEvent::Kind::MATCHED, r.pattern, n});
    }
    // Logging comes after all rules have run and keeps rule order; a matched rule logs its count,
    // for example "x matched 3 times in body".
    for (const RuleEvent &e : events) {
        switch (e.kind) {
        case RuleEvent::Kind::MATCHED:
            putlog(LOG_REWRITE, "%s matched %" PRIu64 " times in %s", e.pattern.c_str(), e.count, part_name(part));
            break;
        case RuleEvent::Kind::LIMIT:
            if (limit_log_due(conn))
                putlog(LOG_WARNING, "rewriting: %s hit the match limits in %s, left as it was", e.pattern.c_str(),
                       part_name(part));
            break;
        case RuleEvent::Kind::UNSAFE:
            putlog(LOG_ERROR,
                   "rewriting: %s not applied to the %s: its replacement would insert CR, LF or NUL from a variable",
                   e.pattern.c_str(), part_name(part));
            break;
        }
    }
    return ran;
}

int rewrite_reqmod(CONNECTION_T *conn, Filebuf *buf) {
    // A streamed body is only partly in the buffer: a pattern could match across what is missing.
    if (rewrite_section && buf && buf->size_get() > 0 && !(conn->flags & CONN_BODY_STREAMED))
        (void)rewrite_section->rewrite_do(conn, buf, REWRITE_REQUEST_BODY);
    return 0;
}

int rewrite_respmod(CONNECTION_T *conn, Filebuf *buf) {
    // A body the road could not decode is still content-coded: rewriting it would corrupt it.
    if (rewrite_section && buf && conn->response && conn->response->content_encoding.empty())
        (void)rewrite_section->rewrite_do(conn, buf, REWRITE_RESPONSE_BODY);
    // PROC_RESPMOD does not stop on 1, so this return value does not keep later response
    // processors from running.
    return 1;
}

int rewrite_buffcheck(CONNECTION_T *conn, Filebuf *) {
    // At PROC_BUFFCHECK a 1 ends the chain, so a rule that could rewrite the body decides
    // buffering before any voter registered after it is asked.
    return rewrite_section ? rewrite_section->check_match(conn, REWRITE_RESPONSE_BODY) : 0;
}

int rewrite_reqheader(CONNECTION_T *conn, Filebuf *buf) {
    if (rewrite_section) (void)rewrite_section->rewrite_do(conn, buf, REWRITE_REQUEST_HEADER);
    // The header points never stop their chain, so the 1 returned here does not keep other header
    // processors from running.
    return 1;
}

int rewrite_respheader(CONNECTION_T *conn, Filebuf *buf) {
    if (rewrite_section) (void)rewrite_section->rewrite_do(conn, buf, REWRITE_RESPONSE_HEADER);
    return 1;
}
