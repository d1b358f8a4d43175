#include "regexp.h"

#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "templates.h"

namespace {

constexpr uint32_t MATCH_PAIRS = REG_SUB_MAX_GROUPS + 1;  // the whole match and 15 groups

struct MatchDataFree {
    void operator()(pcre2_match_data *md) const { pcre2_match_data_free(md); }
};

// Per-thread match data, for both layers. PCRE2 keeps its backtracking frames in it, so one
// record used by two threads at once would corrupt a match.
pcre2_match_data *thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create(MATCH_PAIRS, nullptr));
    FW_ASSERT_ALLOC(md, sizeof(PCRE2_SIZE) * 2 * MATCH_PAIRS);
    return md.get();
}

// Leading "(*...)" items that would override the newline or switch to UTF or UCP.
bool has_refused_start_item(std::string_view pattern) {
    constexpr std::string_view NEWLINES[] = {"CR", "LF", "CRLF", "ANYCRLF", "ANY", "NUL"};
    while (pattern.starts_with("(*")) {
        const size_t close = pattern.find(')');
        if (close == std::string_view::npos) return false;
        const std::string_view item = pattern.substr(2, close - 2);
        if (item.starts_with("UTF") || item.starts_with("UCP")) return true;
        for (auto n : NEWLINES)
            if (item == n) return true;
        pattern.remove_prefix(close + 1);
    }
    return false;
}

void log_compile_failure(const char *pattern) {
    putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern);
}

// The native compile context: newline pinned to LF whatever the library was built with.
const pcre2_compile_context *compile_context() {
    static const pcre2_compile_context *ctx = [] {
        pcre2_compile_context *c = pcre2_compile_context_create(nullptr);
        FW_ASSERT_ALLOC(c, sizeof(void *));
        pcre2_set_newline(c, PCRE2_NEWLINE_LF);
        return c;  // kept for the life of the process
    }();
    return ctx;
}

struct MatchContextFree {
    void operator()(pcre2_match_context *c) const { pcre2_match_context_free(c); }
};

struct JitStackFree {
    void operator()(pcre2_jit_stack *s) const { pcre2_jit_stack_free(s); }
};

// Every match runs under the same limits. The context is per thread because it names the
// thread's JIT stack, which, like the match data, one match at a time may use.
pcre2_match_context *match_context() {
    thread_local std::unique_ptr<pcre2_jit_stack, JitStackFree> stack(
        pcre2_jit_stack_create(REG_JIT_STACK_START, REG_JIT_STACK_MAX, nullptr));
    thread_local std::unique_ptr<pcre2_match_context, MatchContextFree> ctx([] {
        pcre2_match_context *c = pcre2_match_context_create(nullptr);
        FW_ASSERT_ALLOC(c, sizeof(void *));
        pcre2_set_match_limit(c, REG_SUB_MATCH_LIMIT);
        pcre2_set_depth_limit(c, REG_SUB_DEPTH_LIMIT);
        pcre2_set_heap_limit(c, REG_SUB_HEAP_LIMIT_KIB);
        // Without a stack of its own (the library lacks JIT, or the mapping failed) a JIT match
        // uses a small one on the machine stack and reports a deeper need as a limit hit.
        if (stack) pcre2_jit_stack_assign(c, nullptr, stack.get());
        return c;
    }());
    return ctx.get();
}

// JIT-compiles a pattern when the library can; false leaves it to the interpreter. A pattern
// starting with (*NO_JIT) "compiles" without any code, so the size is what tells.
bool jit_compile(pcre2_code *code) {
    size_t jit_bytes = 0;
    return pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0 &&
           pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_bytes) == 0 && jit_bytes > 0;
}

// The compile options and the refusal of start items that both layers share.
pcre2_code *compile_native(const char *pattern, uint32_t options) {
    if (has_refused_start_item(pattern)) {
        log_compile_failure(pattern);
        return nullptr;
    }
    int err = 0;
    PCRE2_SIZE err_offset = 0;
    const uint32_t opts = options | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, opts, &err,
                                     &err_offset, const_cast<pcre2_compile_context *>(compile_context()));
    if (!code) log_compile_failure(pattern);
    return code;
}

using Captures = std::vector<std::string_view>;

// A view of no bytes may have no pointer; the library wants one all the same.
PCRE2_SPTR subject_of(std::string_view text) {
    static const char empty[] = "";
    return reinterpret_cast<PCRE2_SPTR>(text.data() ? text.data() : empty);
}

int match_code(const pcre2_code *code, std::string_view text, uint64_t offset, uint32_t options) {
    return pcre2_match(code, subject_of(text), text.size(), PCRE2_SIZE(offset), options, thread_match_data(),
                       match_context());
}

// The match-only layer's call: a JIT-compiled pattern goes straight to its code. The checks
// pcre2_match would make first hold by construction here (options 0, valid subject, own match
// data), so only its dispatch is skipped; the result is the same.
int match_posix(const regex_posix_t &re, std::string_view text) {
    if (!re.jit) return match_code(re.code.get(), text, 0, 0);
    return pcre2_jit_match(re.code.get(), subject_of(text), text.size(), 0, 0, thread_match_data(), match_context());
}

int match_native(const regex_sub_t &re, std::string_view text, uint64_t offset, uint32_t options) {
    return match_code(re.code.get(), text, offset, options);
}

// The rules whose limit hits were logged last, and when.
struct LimitLogTable {
    std::mutex lock;  // guards last; a leaf lock: nothing is logged or waited on under it
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;
};

LimitLogTable &limit_log_table() {
    static LimitLogTable table;
    return table;
}

// Whether the rule named by `key` may be logged now; records the line when it may.
bool limit_log_due(const std::string &key) {
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::seconds(REG_LIMIT_LOG_SECS);
    LimitLogTable &t = limit_log_table();
    std::lock_guard guard(t.lock);
    if (auto it = t.last.find(key); it != t.last.end()) {
        if (now - it->second < interval) return false;
        it->second = now;
        return true;
    }
    if (t.last.size() >= REG_LIMIT_LOG_RULES)
        std::erase_if(t.last, [&](const auto &e) { return now - e.second >= interval; });
    if (t.last.size() < REG_LIMIT_LOG_RULES) t.last.emplace(key, now);
    return true;
}

// The captured strings of the last match on this thread, as views into `text`.
Captures captures_of(std::string_view text, int count) {
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(thread_match_data());
    Captures caps;
    caps.reserve(size_t(count));
    for (int i = 0; i < count; i++) {
        const PCRE2_SIZE s = ov[2 * i], e = ov[2 * i + 1];
        caps.push_back(s == PCRE2_UNSET || e < s ? std::string_view() : text.substr(s, e - s));
    }
    return caps;
}

char escape_char(char c) {
    switch (c) {
    case 'a': return '\a';
    case 'e': return '\x1b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;
    }
}

// Expands "$n" and backslash escapes of configured text against a match.
void expand_configured(std::string_view text, const Captures &caps, std::string &out) {
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '$') {
            if (i + 1 == text.size()) {
                out += '$';
                i++;
            } else if (text[i + 1] == '$') {
                out += '$';
                i += 2;
            } else {
                const int k = int(static_cast<unsigned char>(text[i + 1])) - '0';
                if (k >= 0 && size_t(k) < caps.size()) out += caps[size_t(k)];
                i += 2;
            }
        } else if (c == '\\') {
            if (i + 1 < text.size()) out += escape_char(text[i + 1]);
            i += 2;
        } else {
            const size_t next = text.find_first_of("$\\", i);
            const size_t end = next == std::string_view::npos ? text.size() : next;
            out += text.substr(i, end - i);
            i = end;
        }
    }
}

// Adjacent pieces of configured text ("@@" splits them) are expanded as one text, so a "$" before
// "@@" sees the "@" as it would in the unsplit text; values go in literally.
void expand_pieces(const std::vector<TemplatePiece> &pieces, const Captures &caps, std::string &out) {
    std::string configured;
    for (const auto &p : pieces) {
        if (!p.is_value) {
            configured += p.text;
            continue;
        }
        expand_configured(configured, caps, out);
        configured.clear();
        out += p.text;
    }
    expand_configured(configured, caps, out);
}

}  // namespace

RegexPtr reg_compile(const char *pattern, int flags) {
    // The POSIX flags' meanings: REG_NEWLINE is multi-line, and "." never matches a LF either way.
    const uint32_t options =
        ((flags & REG_POSIX_ICASE) ? PCRE2_CASELESS : 0) | ((flags & REG_POSIX_NEWLINE) ? PCRE2_MULTILINE : 0);
    pcre2_code *code = compile_native(pattern, options);
    if (!code) return nullptr;
    auto re = std::make_unique<regex_posix_t>();
    re->code.reset(code, PcreCodeFree());
    re->jit = jit_compile(code);
    return RegexPtr(std::move(re));
}

RegexPtr reg_rule_compile(const std::string &pattern) {
    return pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REG_POSIX_ICASE);
}

int reg_exec(const regex_posix_t *re, std::string_view text) {
    FW_ASSERT(re != nullptr);
    constexpr int NO_MATCH = 1;
    const int rc = match_posix(*re, text);
    if (rc >= 0) return 0;  // 0 too: a match whose groups did not fit the match data
    if (rc == PCRE2_ERROR_NOMATCH) return NO_MATCH;
    // The arguments are always valid here, so any other code means the match was given up.
    return REG_POSIX_LIMIT;
}

bool reg_jit_get(const regex_posix_t *re) { return re && re->jit; }

bool reg_condition(const regex_posix_t *re, std::string_view text, bool limit_holds, bool &limited) {
    if (!re) return true;
    const int rc = reg_exec(re, text);
    if (rc != REG_POSIX_LIMIT) return rc == 0;
    limited = true;
    return limit_holds;
}

RegexSubPtr reg_sub_compile(const char *pattern, uint32_t options) {
    pcre2_code *code = compile_native(pattern, options & REG_SUB_OPTIONS);
    if (!code) return nullptr;
    auto re = std::make_unique<regex_sub_t>();
    re->code.reset(code, PcreCodeFree());
    re->jit = jit_compile(code);
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &re->groups);
    if (re->groups > REG_SUB_MAX_GROUPS)
        putlog(LOG_ERROR, "regular expression %s has %u groups, more than %u: it can never apply", pattern,
               re->groups, REG_SUB_MAX_GROUPS);
    return RegexSubPtr(std::move(re));
}

RegexSubPtr reg_sub_rule_compile(const std::string &pattern) {
    return pattern.empty() ? nullptr : reg_sub_compile(pattern.c_str(), REG_SUB_DEFAULT);
}

std::optional<regmatch_sub_t> reg_sub_exec(const regex_sub_t &re, std::string_view text, uint64_t offset,
                                           bool *limited) {
    if (limited) *limited = false;
    if (re.groups > REG_SUB_MAX_GROUPS || offset > text.size()) return std::nullopt;
    const int rc = match_native(re, text, offset, 0);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && limited) *limited = true;
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(thread_match_data());
    if (ov[1] < ov[0]) return std::nullopt;
    regmatch_sub_t m;
    m.start = ov[0];
    m.end = ov[1];
    m.count = rc;
    for (auto v : captures_of(text, rc)) m.list.emplace_back(v);
    return m;
}

std::string reg_sub_parse(const regmatch_sub_t &m, std::string_view replacement, TemplateVars &vars) {
    Captures caps(m.list.begin(), m.list.begin() + std::min<ptrdiff_t>(m.count, ptrdiff_t(m.list.size())));
    std::string out;
    expand_pieces(variables_split(replacement, vars), caps, out);
    return out;
}

uint64_t reg_replace(Filebuf &buf, const regex_sub_t &re, std::optional<std::string_view> replacement,
                     TemplateVars &vars) {
    if (re.groups > REG_SUB_MAX_GROUPS) return 0;
    const std::string_view text = buf.view_get();
    // The markers are resolved once; only the captures change from match to match.
    const std::vector<TemplatePiece> pieces =
        replacement ? variables_split(*replacement, vars) : std::vector<TemplatePiece>();
    Filebuf out;
    std::string expanded;
    uint64_t matches = 0;
    uint64_t pos = 0;     // where the next search starts
    uint64_t copied = 0;  // text before this is in `out`
    uint32_t options = 0;
    while (pos <= text.size()) {
        const int rc = match_native(re, text, pos, options);
        if (rc == PCRE2_ERROR_NOMATCH && options != 0) {
            // No non-empty match where the empty one was: step one byte on; it is copied later.
            options = 0;
            pos++;
            continue;
        }
        if (rc == PCRE2_ERROR_NOMATCH) break;
        // A limit or another failure leaves it unknown what the rest holds: all or nothing.
        if (rc <= 0) return REG_REPLACE_LIMIT;
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(thread_match_data());
        const uint64_t start = ov[0], end = ov[1];
        if (start < copied || end < start) return REG_REPLACE_LIMIT;
        out.Add(text.substr(copied, start - copied));
        if (replacement) {
            expanded.clear();
            expand_pieces(pieces, captures_of(text, rc), expanded);
            out.Add(expanded);
        }
        copied = end;
        matches++;
        // After an empty match, look for a non-empty one at the same place before moving on.
        options = start == end ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
        pos = end;
    }
    if (matches == 0) return 0;
    out.Add(text.substr(copied));
    buf.Swap(&out);
    return matches;
}

void reg_limit_log(std::string_view who, std::string_view rule, std::string_view pattern, std::string_view outcome) {
    std::string key;
    key.reserve(who.size() + rule.size() + pattern.size() + 2);
    key.append(who).append(1, '\0').append(rule).append(1, '\0').append(pattern);
    if (!limit_log_due(key)) return;
    putlog(LOG_WARNING, "%s: %s pattern %s reached its matching limit: %s", std::string(who).c_str(),
           std::string(rule).c_str(), std::string(pattern).c_str(), std::string(outcome).c_str());
}

uint32_t pcre_options(std::string_view letters) {
    uint32_t options = 0;
    for (char c : letters) {
        switch (c) {
        case 'i': case 'I': options |= PCRE2_CASELESS; break;
        case 'm': case 'M': options |= PCRE2_MULTILINE; break;
        case 's': case 'S': options |= PCRE2_DOTALL; break;
        case 'x': case 'X': options |= PCRE2_EXTENDED; break;
        case 'u': case 'U': options |= PCRE2_UNGREEDY; break;
        default: break;
        }
    }
    return options;
}

uint64_t string_replace(Filebuf &buf, std::string_view find, std::optional<std::string_view> with) {
    if (find.empty()) return 0;
    const std::string_view text = buf.view_get();
    Filebuf out;
    uint64_t count = 0;
    size_t copied = 0;
    for (size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, copied)) {
        out.Add(text.substr(copied, at - copied));
        if (with) out.Add(*with);
        copied = at + find.size();
        count++;
    }
    if (count == 0) return 0;
    out.Add(text.substr(copied));
    buf.Swap(&out);
    return count;
}
