#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "template_vars.h"

class Filebuf;

// Regular expressions on PCRE2. Bytes are characters (UTF is never enabled, so case folding is
// ASCII only) and the newline is LF. Patterns are compiled when a section rebuilds its rules, under
// its write lock, and JIT-compiled when the library can (else the interpreter runs them); any
// number of threads match them at once under the read lock, each with match data, a match context
// and a JIT stack of its own. Every match of both layers runs under the REG_SUB_* limits below.
//
// A pattern may not choose its own newline convention or turn on UTF or UCP with a leading
// "(*...)" item: such a pattern is refused like one that does not compile.

struct PcreCodeFree {
    void operator()(pcre2_code *code) const { pcre2_code_free(code); }
};

// A compiled pattern held as a value: a copy is a record of its own that shares the immutable
// compiled code (its JIT code included; the limits are the same for every match), so copying a rule
// never compiles and a copy works on after the original is gone. Null stands for no pattern.
template <class Record>
class RegexHandle {
public:
    RegexHandle() = default;
    RegexHandle(std::nullptr_t) {}  // NOLINT: implicit, so "no pattern" reads as null
    explicit RegexHandle(std::unique_ptr<Record> compiled) : record(std::move(compiled)) {}
    RegexHandle(const RegexHandle &other) : record(copy_of(other)) {}
    RegexHandle(RegexHandle &&) noexcept = default;
    RegexHandle &operator=(const RegexHandle &other) {
        if (this != &other) record = copy_of(other);
        return *this;
    }
    RegexHandle &operator=(RegexHandle &&) noexcept = default;
    ~RegexHandle() = default;

    [[nodiscard]] const Record *get() const { return record.get(); }
    const Record &operator*() const { return *record; }
    const Record *operator->() const { return record.get(); }
    explicit operator bool() const { return record != nullptr; }
    void reset() { record.reset(); }
    friend bool operator==(const RegexHandle &h, std::nullptr_t) { return !h.record; }

private:
    static std::unique_ptr<const Record> copy_of(const RegexHandle &other) {
        return other.record ? std::make_unique<const Record>(*other.record) : nullptr;
    }

    std::unique_ptr<const Record> record;
};

// Match-only patterns: a match-or-not layer with the POSIX flags' meanings, on the native API so
// that its matches take the same limits and JIT as the search-and-replace layer.

// The layer's record, read only through the functions below.
struct regex_posix_t {
    std::shared_ptr<const pcre2_code> code;
    bool jit = false;  // JIT-compiled
};

// Compile flags of reg_compile.
constexpr int REG_POSIX_ICASE = 0x1;    // case-insensitive: what every rule uses
constexpr int REG_POSIX_NEWLINE = 0x2;  // "^" and "$" also match at a LF; "." does not match it

using RegexPtr = RegexHandle<regex_posix_t>;

// Compiles `pattern` with the REG_POSIX_* flags (other bits are ignored). Null after logging
// "failed to compile regular expression: %s" with the pattern at LOG_ERROR.
[[nodiscard]] RegexPtr reg_compile(const char *pattern, int flags);
// A rule's optional pattern, case-insensitive: null for an empty text (no condition) as for one
// that does not compile (logged by reg_compile).
[[nodiscard]] RegexPtr reg_rule_compile(const std::string &pattern);
// Result of reg_exec when the match gave up on a matching limit (steps, depth or memory), so a
// caller can tell a pattern too costly for the text from a plain miss.
constexpr int REG_POSIX_LIMIT = -1;

// 0 when `text` (its whole length, NULs included) matches, non-zero otherwise: REG_POSIX_LIMIT
// when a matching limit was hit (the REG_SUB_* limits, or the JIT stack), another non-zero value
// for no match. A text of 2 GiB or more counts as no match.
[[nodiscard]] int reg_exec(const regex_posix_t *re, std::string_view text);
// Whether the pattern runs JIT-compiled (false: the interpreter runs it).
[[nodiscard]] bool reg_jit_get(const regex_posix_t *re);

// Whether a rule's pattern condition holds: true when `re` is null or matches `text`. A match given
// up on a limit sets `limited` and holds when `limit_holds`, so a rule that refuses still refuses
// and a rule that lets through does not. Only reads the pattern; no lock, no logging.
[[nodiscard]] bool reg_condition(const regex_posix_t *re, std::string_view text, bool limit_holds, bool &limited);
// Search-and-replace patterns go through the native API.

// The option bits a search-and-replace pattern may have; others are ignored.
constexpr uint32_t REG_SUB_OPTIONS = PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_DOTALL | PCRE2_EXTENDED | PCRE2_UNGREEDY;
// What the redirector and the rewriter compile with.
constexpr uint32_t REG_SUB_DEFAULT = PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_DOTALL | PCRE2_EXTENDED;
// Groups a match can report besides the whole match; a pattern with more never matches.
constexpr uint32_t REG_SUB_MAX_GROUPS = 15;

// Bounds of one match of either layer, so a pattern that backtracks catastrophically gives up well
// within a second and a few tens of MiB instead of holding a worker. The JIT honours the match
// limit (counted its own way) and, instead of the depth and memory limits, its stack's size.
constexpr uint32_t REG_SUB_MATCH_LIMIT = 1000000;  // calls of the matcher's inner function
constexpr uint32_t REG_SUB_DEPTH_LIMIT = 100000;   // nested backtracking points
constexpr uint32_t REG_SUB_HEAP_LIMIT_KIB = 20480; // backtracking memory
constexpr size_t REG_JIT_STACK_START = 32 * 1024;  // bytes of a thread's JIT stack at first
constexpr size_t REG_JIT_STACK_MAX = 1024 * 1024;  // bytes it may grow to; beyond is a limit hit

// What reg_replace returns when a match hit one of the limits above (the buffer is then untouched).
constexpr uint64_t REG_REPLACE_LIMIT = UINT64_MAX;

struct regex_sub_t {
    std::shared_ptr<const pcre2_code> code;
    uint32_t groups = 0;  // capturing groups of the pattern
    bool jit = false;     // JIT-compiled
};

// One match: offsets of the whole match in the subject and the captured strings.
struct regmatch_sub_t {
    uint64_t start = 0;
    uint64_t end = 0;
    int count = 0;                  // captured strings the match reports, the whole match included
    std::vector<std::string> list;  // `count` entries: 0 is the whole match, an unset group is ""
};

using RegexSubPtr = RegexHandle<regex_sub_t>;

// Compiles `pattern` with `options` (PCRE2_* bits within REG_SUB_OPTIONS). Returns null after
// logging "failed to compile regular expression: %s" with the pattern at LOG_ERROR. A pattern with
// more than REG_SUB_MAX_GROUPS groups compiles but is logged as one that can never apply.
[[nodiscard]] RegexSubPtr reg_sub_compile(const char *pattern, uint32_t options);
// A rule's optional pattern with REG_SUB_DEFAULT: null for an empty text as for one that does
// not compile.
[[nodiscard]] RegexSubPtr reg_sub_rule_compile(const std::string &pattern);

// The first match in `text` at or after `offset` (the text before it still counts for lookbehind
// and for "^", which anchors only at the real start or, multi-line, after a LF). Null when there is
// no match, on a matching error (the REG_SUB_* limits included), and for a pattern with too many
// groups; `limited`, when given, is set to whether a limit or another matching error ended it.
[[nodiscard]] std::optional<regmatch_sub_t> reg_sub_exec(const regex_sub_t &re, std::string_view text,
                                                         uint64_t offset = 0, bool *limited = nullptr);

// The replacement expanded against a match. Template-variable markers are replaced by their values
// first, and the values go in literally. In the configured text: "$" at the end or "$$" gives "$";
// "$" and a character c gives captured string c - '0' when that is below `count` (so '0' to '9'
// and the six characters after '9' select 0 to 15), and nothing otherwise; "\\" gives "\", "\a",
// "\e", "\f", "\n", "\r", "\t" give their control characters, "\" and another character that
// character, and a final "\" nothing.
[[nodiscard]] std::string reg_sub_parse(const regmatch_sub_t &m, std::string_view replacement, TemplateVars &vars);

// Replaces every match in the buffer (its whole length) by the expanded replacement, or deletes
// the matches when `replacement` is empty (nullopt). An empty match does not repeat: the search
// moves one byte on. Returns the number of matches; without one the buffer is untouched. When a
// search hits a REG_SUB_* limit (or fails otherwise), returns REG_REPLACE_LIMIT and leaves the
// buffer as it was, even after earlier matches.
uint64_t reg_replace(Filebuf &buf, const regex_sub_t &re, std::optional<std::string_view> replacement,
                     TemplateVars &vars);

// Time between two log lines about one rule's limit hits.
constexpr int64_t REG_LIMIT_LOG_SECS = 60;
// Rules whose last limit line is remembered; past it, lines older than the interval are forgotten
// first, and a rule that still finds no room is logged every time rather than never.
constexpr size_t REG_LIMIT_LOG_RULES = 4096;

// Logs at LOG_WARNING "<who>: <rule> pattern <pattern> reached its matching limit: <outcome>" at
// most once every REG_LIMIT_LOG_SECS for the same who, rule and pattern, so clients that keep
// hitting a limit cannot flood the log. Takes the rate table's own lock only around the table;
// the caller must hold no lock (it logs).
void reg_limit_log(std::string_view who, std::string_view rule, std::string_view pattern, std::string_view outcome);

// PCRE2 option bits from letters in either case: i caseless, m multi-line, s dot-all, x extended,
// u ungreedy; other letters are ignored.
[[nodiscard]] uint32_t pcre_options(std::string_view letters);

// Replaces every occurrence of the non-empty `find` by `with` (removes it when `with` is nullopt),
// searching on after the inserted text. Returns the number of occurrences replaced.
uint64_t string_replace(Filebuf &buf, std::string_view find, std::optional<std::string_view> with);
