#include "keyword.h"

#include <algorithm>
#include <climits>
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

}  // namespace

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
    rules.publish(std::move(fresh));
}

namespace {

// Whether rules apply to the response (enabled, profiles, Content-Type), for one check: each
// distinct Content-Type pattern is matched once, when a rule first needs it.
class KeywordApplies {
public:
    KeywordApplies(const KeywordRuleSet &set, const CONNECTION_T *conn)
        : set(set), conn(conn), slots(set.mime_patterns.size()) {
        if (slots > INLINE_SLOTS) more.assign(slots, UNKNOWN);
        else std::fill_n(inline_states, slots, UNKNOWN);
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

// The score by the set taken, with the rules whose match gave up.
int keyword_score(const KeywordRuleSet &set, const CONNECTION_T *conn, const Filebuf *body,
                  std::vector<std::string> &limited) {
    if (set.enabled == 0 || (conn->bypass_bits & BYPASS_KEYWORD_FILTER)) return 0;
    // The whole length is searched: text after a NUL byte is still shown by browsers.
    const std::string_view text = view_of(body);
    int score = 0;
    KeywordApplies applies(set, conn);
    for (const Keyword &rule : set.rules) {
        if (!applies(rule)) continue;
        if (rule.keyword_pattern) {
            const int rc = reg_exec(rule.keyword_pattern.get(), text);
            if (rc == REG_POSIX_LIMIT) limited.push_back(rule.keyword_regex);
            if (rc != 0) continue;
        }
        // Saturates instead of overflowing: scores are configured, but their sum is not bounded.
        const long long sum = static_cast<long long>(score) + rule.score;
        score = sum > INT_MAX ? INT_MAX : sum < INT_MIN ? INT_MIN : int(sum);
    }
    return score;
}

void limits_log(const std::vector<std::string> &limited) {
    for (const auto &pattern : limited)
        putlog(LOG_WARNING, "keyword filter: pattern %s reached its matching limit, counted as not found",
               pattern.c_str());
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
    std::vector<std::string> limited;
    const int score = keyword_score(*rules_get(), conn, body, limited);
    limits_log(limited);
    return score;
}

int KeywordSection::check_and_block(CONNECTION_T *conn, const Filebuf *body) {
    // One snapshot: the score, the threshold and the template come from the same configuration.
    const auto set = rules_get();
    std::vector<std::string> limited;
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
