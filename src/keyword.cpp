#include "keyword.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "policy.h"
#include "profiles.h"
#include "registry.h"
#include "templates.h"
#include "urlcommand.h"

KeywordSection *keyword_section = nullptr;

namespace {

constexpr size_t KEYWORD_FIELDS = 6;
constexpr const char *BUILTIN_TEMPLATE = "blocked";

std::string_view view_of(const Filebuf *body) {
    if (!body || !body->data_get()) return {};
    return body->view_get();
}

// Characters that stand for themselves in a pattern and that no quantifier follows in the forms
// keyword_required_literal takes.
constexpr bool is_literal_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
           c == '-';
}

constexpr bool is_word_char(char c) { return is_literal_char(c) && c != ' ' && c != '-'; }

// Whether `alternatives` is "a|b|..." of non-empty words.
bool is_word_alternation(std::string_view alternatives) {
    bool empty = true;
    for (char c : alternatives) {
        if (c == '|') {
            if (empty) return false;
            empty = true;
        } else if (is_word_char(c)) {
            empty = false;
        } else {
            return false;
        }
    }
    return !empty;
}

// A literal's lower-case byte and its upper-case form (the same byte twice when it has none).
std::array<unsigned, 2> both_cases(char lower) {
    const auto c = static_cast<unsigned char>(lower);
    return {c, c >= 'a' && c <= 'z' ? unsigned(c - 'a' + 'A') : c};
}

// The literals' bit in a literal mask.
constexpr uint64_t literal_bit(size_t slot) { return uint64_t(1) << slot; }

// The shift table's entry for a pair of bytes; pairs that share one take the smallest shift.
constexpr size_t pair_hash(unsigned first, unsigned second) { return ((first << 4) ^ second) % KEYWORD_PAIR_HASHES; }

// Which of the set's literals occur in `text`, in any case, as a mask by slot. A window of the
// shortest literal's length slides along; its last two bytes tell how far the next window where
// some literal could start lies, and only there are the literals starting at it compared.
uint64_t literals_found(const KeywordRuleSet &set, std::string_view text) {
    const size_t m = set.literal_min;
    const size_t n = text.size();
    if (set.literals.empty() || n < m) return 0;
    const uint64_t all = set.literals.size() == 64 ? ~uint64_t(0) : literal_bit(set.literals.size()) - 1;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const uint8_t *shifts = set.literal_shifts.data();
    uint64_t found = 0;
    for (size_t end = m - 1; end < n;) {
        const uint8_t shift = shifts[pair_hash(p[end - 1], p[end])];
        if (shift) {
            end += shift;
            continue;
        }
        const size_t start = end + 1 - m;
        uint64_t starting = set.literal_starts[p[start]] & ~found;
        while (starting) {
            const auto slot = size_t(__builtin_ctzll(starting));
            starting &= starting - 1;
            const std::string &literal = set.literals[slot];
            if (literal.size() > n - start) continue;
            size_t k = 1;  // the first byte is known to match
            while (k < literal.size() && ascii_lower(char(p[start + k])) == literal[k]) k++;
            if (k == literal.size()) found |= literal_bit(slot);
        }
        if (found == all) return found;
        end++;
    }
    return found;
}

// Builds the shift table: a window whose last pair sits at offset j of some literal's first
// literal_min bytes may hold that literal's start literal_min - 1 - j bytes on, so the pass moves
// on at most that far; a pair found in no literal moves it a whole window.
void literal_shifts_fill(KeywordRuleSet &set) {
    if (set.literals.empty()) return;
    size_t m = SIZE_MAX;
    for (const auto &literal : set.literals) m = std::min(m, literal.size());
    set.literal_min = m;
    set.literal_shifts.fill(uint8_t(std::min<size_t>(m - 1, UINT8_MAX)));
    for (const auto &literal : set.literals) {
        for (size_t j = 1; j < m; j++) {
            const auto shift = uint8_t(std::min<size_t>(m - 1 - j, UINT8_MAX));
            for (const unsigned first : both_cases(literal[j - 1]))
                for (const unsigned second : both_cases(literal[j])) {
                    uint8_t &entry = set.literal_shifts[pair_hash(first, second)];
                    entry = std::min(entry, shift);
                }
        }
    }
}

}  // namespace

std::string keyword_required_literal(std::string_view pattern) {
    std::string run, best;
    const auto run_end = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (is_literal_char(c)) {
            run += ascii_lower(c);
            i++;
            continue;
        }
        if (c == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 'b') {
            run_end();
            i += 2;
            continue;
        }
        if (c == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
            i += 2;
            if (i < pattern.size() && pattern[i] == '+') i++;
            // A literal other than a blank must follow, so the blanks taken are never given back.
            if (i == pattern.size() || !is_literal_char(pattern[i]) || pattern[i] == ' ') return {};
            run_end();
            continue;
        }
        if (c != '(') return {};
        // Only the final optional group of words, with at most a "\b" after it.
        size_t from = i + 1;
        if (pattern.substr(from, 2) == "?:") from += 2;
        const size_t close = pattern.find(')', from);
        if (close == std::string_view::npos || !is_word_alternation(pattern.substr(from, close - from))) return {};
        if (close + 1 == pattern.size() || pattern[close + 1] != '?') return {};
        const std::string_view rest = pattern.substr(close + 2);
        if (!rest.empty() && rest != "\\b") return {};
        break;
    }
    run_end();
    return best.size() >= KEYWORD_LITERAL_MIN ? best : std::string();
}

Keyword::Keyword(const Item &item) {
    const FieldVector &f = item.fields;
    FW_ASSERT(f.size() >= KEYWORD_FIELDS);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    profile_list = f[2].string_list;
    mime_regex = f[3].value_text;
    keyword_regex = f[4].value_text;
    score = f[5].int_value;
    mime_pattern = reg_rule_compile(mime_regex);
    keyword_pattern = reg_rule_compile(keyword_regex);
}

KeywordSection::KeywordSection() : Section("keywords-filtering", 0) {
    FW_ASSERT(fields.size() >= 3);
    enabled = &fields[0].int_value;
    threshold = &fields[1].int_value;
    template_name = &fields[2].value_text;
    (void)processors.Add(keyword_respcheck, PROC_RESPCHECK);
    (void)processors.Add(keyword_buffcheck, PROC_BUFFCHECK);
    (void)hooks.Add(keyword_prerespmod, HOOK_PRERESPMOD);
}

void KeywordSection::update() {
    auto fresh = std::make_shared<KeywordRuleSet>();
    fresh->enabled = *enabled;
    fresh->threshold = *threshold;
    fresh->template_name = *template_name;
    if (!subsections.empty()) {
        for (const Item &item : subsections[0].items) {
            if (item.fields.size() < KEYWORD_FIELDS) continue;  // a schema without the rule fields gives no rules
            fresh->rules.emplace_back(item);
        }
    }
    std::unordered_map<std::string, int> slots;
    for (Keyword &rule : fresh->rules) {
        if (!rule.mime_pattern) continue;
        const auto [it, added] = slots.try_emplace(rule.mime_regex, int(fresh->mime_patterns.size()));
        if (added) fresh->mime_patterns.push_back(rule.mime_pattern);
        rule.mime_slot = it->second;
    }
    std::unordered_map<std::string, int> literal_slots;
    for (Keyword &rule : fresh->rules) {
        if (!rule.keyword_pattern) continue;
        std::string literal = keyword_required_literal(rule.keyword_regex);
        if (literal.empty()) continue;
        auto it = literal_slots.find(literal);
        if (it == literal_slots.end()) {
            if (fresh->literals.size() == KEYWORD_LITERALS_MAX) continue;
            const size_t slot = fresh->literals.size();
            for (const unsigned first : both_cases(literal[0])) fresh->literal_starts[first] |= literal_bit(slot);
            it = literal_slots.emplace(literal, int(slot)).first;
            fresh->literals.push_back(std::move(literal));
        }
        rule.literal_slot = it->second;
    }
    literal_shifts_fill(*fresh);
    rules.publish(std::move(fresh));
}

namespace {

// Whether rules apply to the response (enabled, profiles, Content-Type), for one check: each
// distinct Content-Type pattern is matched once, when a rule first needs it.
class KeywordApplies {
public:
    KeywordApplies(const KeywordRuleSet &set, const CONNECTION_T *conn)
        : set(set), conn(conn), slots(set.mime_patterns.size()) {
        if (slots > INLINE_SLOTS) {
            more.assign(slots, UNKNOWN);
        } else {
            std::fill_n(inline_states, slots, UNKNOWN);
        }
    }
    KeywordApplies(const KeywordApplies &) = delete;
    KeywordApplies &operator=(const KeywordApplies &) = delete;

    bool operator()(const Keyword &rule) {
        if (!rule.enabled) return false;
        if (!rule.profile_list.empty() && !profile_find(conn->active_profiles, rule.profile_list)) return false;
        if (rule.mime_slot < 0) return true;
        const size_t slot = size_t(rule.mime_slot);
        FW_ASSERT(slot < slots);
        signed char &state = slots > INLINE_SLOTS ? more[slot] : inline_states[slot];
        if (state == UNKNOWN) {
            const std::string_view type =
                conn->response ? std::string_view(conn->response->content_type) : std::string_view();
            state = reg_exec(set.mime_patterns[slot].get(), type) == 0 ? 1 : 0;
        }
        return state == 1;
    }

private:
    static constexpr size_t INLINE_SLOTS = 16;  // distinct patterns a check keeps without allocating
    static constexpr signed char UNKNOWN = -1;
    const KeywordRuleSet &set;
    const CONNECTION_T *conn;
    size_t slots;
    signed char inline_states[INLINE_SLOTS];
    std::vector<signed char> more;
};

// A rule whose match gave up, and whether it was counted as found.
struct LimitHit {
    std::string pattern;
    bool counted;
};

// The score by the set taken, with the rules whose match gave up.
int keyword_score(const KeywordRuleSet &set, const CONNECTION_T *conn, const Filebuf *body,
                  std::vector<LimitHit> &limited) {
    if (set.enabled == 0 || (conn->bypass_bits & BYPASS_KEYWORD_FILTER)) return 0;
    // The whole length is searched: text after a NUL byte is still shown by browsers.
    const std::string_view text = view_of(body);
    int score = 0;
    KeywordApplies applies(set, conn);
    bool scanned = false;
    uint64_t found = 0;
    for (const Keyword &rule : set.rules) {
        if (!applies(rule)) continue;
        if (rule.keyword_pattern && rule.literal_slot >= 0) {
            if (!scanned) {
                found = literals_found(set, text);
                scanned = true;
            }
            if (!(found & literal_bit(size_t(rule.literal_slot)))) continue;
        }
        if (rule.keyword_pattern) {
            const int rc = reg_exec(rule.keyword_pattern.get(), text);
            // A page built to exhaust a pattern must not slip past it: the limit counts as found
            // for a rule that adds to the score, and as not found for one that takes from it.
            const bool found = rc == 0 || (rc == REG_POSIX_LIMIT && rule.score > 0);
            if (rc == REG_POSIX_LIMIT) limited.push_back({rule.keyword_regex, found});
            if (!found) continue;
        }
        // Saturates instead of overflowing: scores are configured, but their sum is not bounded.
        const long long sum = static_cast<long long>(score) + rule.score;
        score = sum > INT_MAX ? INT_MAX : sum < INT_MIN ? INT_MIN : int(sum);
    }
    return score;
}

void limits_log(const std::vector<LimitHit> &limited) {
    for (const auto &hit : limited)
        putlog(LOG_WARNING, "keyword filter: pattern %s reached its matching limit, counted as %s",
               hit.pattern.c_str(), hit.counted ? "found" : "not found");
}

}  // namespace

int KeywordSection::check_match(CONNECTION_T *conn) {
    const auto set = rules_get();
    if (set->enabled == 0 || (conn->bypass_bits & BYPASS_KEYWORD_FILTER)) return 0;
    KeywordApplies applies(*set, conn);
    for (const Keyword &rule : set->rules)
        if (rule.keyword_pattern && applies(rule)) return 1;
    return 0;
}

int KeywordSection::check(CONNECTION_T *conn, const Filebuf *body) {
    std::vector<LimitHit> limited;
    const int score = keyword_score(*rules_get(), conn, body, limited);
    limits_log(limited);
    return score;
}

int KeywordSection::check_and_block(CONNECTION_T *conn, const Filebuf *body) {
    // One snapshot: the score, the threshold and the template come from the same configuration.
    const auto set = rules_get();
    std::vector<LimitHit> limited;
    const int score = keyword_score(*set, conn, body, limited);
    const int limit = set->threshold;
    const std::string &name = set->template_name;
    limits_log(limited);
    if (score == 0) return 0;

    conn->variables["SCORE"] = std::to_string(score);
    conn->variables["THRESHOLD"] = std::to_string(limit);
    if (score < limit) return 0;

    const std::string reason = "score: " + std::to_string(score) + " exceeded threshold: " + std::to_string(limit);
    const PolicyVariable variables[] = {{"FILTER", "KeyWord Filter"}, {"REASON", reason}};
    putlog(LOG_KEYWORD, "blocked: score:%d threshold:%d", score, limit);
    const std::string score_text = std::to_string(score);
    if (policy_refusal_send(conn, {name, BUILTIN_TEMPLATE, 200, variables, "keyword-filter", score_text}) ==
        PolicyPage::BUILTIN)
        putlog(LOG_ERROR, "template %s not found, sending %s", name.c_str(), BUILTIN_TEMPLATE);
    return 1;
}

int keyword_buffcheck(CONNECTION_T *conn, Filebuf *) { return keyword_section->check_match(conn); }

int keyword_respcheck(CONNECTION_T *conn, Filebuf *body) { return keyword_section->check_and_block(conn, body); }

int keyword_prerespmod(void *conn_arg, void *body_arg) {
    auto *conn = static_cast<CONNECTION_T *>(conn_arg);
    if (!url_command_find(conn->commands, "score")) return 0;
    const int score = keyword_section->check(conn, static_cast<const Filebuf *>(body_arg));
    score_show(conn, score);
    return 1;
}
