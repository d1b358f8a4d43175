#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "misc.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;
class Item;

// Bits of a rule's `coding`.
constexpr int REDIRECT_ENCODE_PATH = 0x1;  // URL-encode the path of the result
constexpr int REDIRECT_DECODE = 0x2;       // URL-decode the subject before matching
constexpr int REDIRECT_DECODE_PATH = 0x4;  // URL-decode the path of the result (only without 0x1)

// Subject kinds of redirect_do.
constexpr int REDIRECT_KIND_REQUEST = 0;   // the request's URL
constexpr int REDIRECT_KIND_LOCATION = 1;  // the Location of a server's 301 or 302

// Values of a rule's `applies_to`; any other value never applies.
constexpr int REDIRECT_APPLIES_LOCATION = 0;
constexpr int REDIRECT_APPLIES_REQUEST = 1;
constexpr int REDIRECT_APPLIES_BOTH = 2;

// A rule's result made safe to use. The path and what follows the host have every byte below
// 0x21 and 0x7F percent-encoded, so neither a request line nor a Location can be split by it.
struct RedirectTarget {
    std::string text;      // the whole result so coded: what a Location gets
    std::string protocol;  // lower case; empty when the result names no scheme
    std::string host;      // lower case, without user or port; empty for a "/" result
    int port = -1;         // -1 when the result writes no port
    std::string path;      // begins with "/"
};

// Runs the coding steps on a rule's result and splits it. Returns nullopt (the rule must not
// apply) when its scheme or host part would hold a byte below 0x21 or 0x7F, its scheme holds
// anything but letters, digits, "+", "-" and ".", or it names a host that does not parse as a URL
// or that header_host_valid refuses. A result beginning with "/" names no host.
[[nodiscard]] std::optional<RedirectTarget> redirect_result_parse(std::string_view result, int coding);

// One rule.
struct Redirect {
    int enabled = 0;
    std::string comment;
    StringList profile_list;
    std::string pattern;
    std::string replacement;
    int port = -1;  // -1: keep the request's port
    int client_redirect = 0;
    int coding = 0;  // REDIRECT_* bits
    int applies_to = REDIRECT_APPLIES_LOCATION;
    RegexSubPtr re;  // null when the pattern is empty or does not compile

    Redirect() = default;
    // Reads the item's fields by position and compiles the pattern (REG_SUB_DEFAULT).
    explicit Redirect(const Item &item);
};

// What update() builds from the option and the rule list, never changed once built: a request keeps
// the set it started with alive and matches without the section lock.
struct RedirectRuleSet {
    int enabled = 0;
    std::vector<Redirect> rules;
};

// The "redirect" section: rewrites request URLs inside the proxy, redirects clients with a 302,
// and rewrites the Location of servers' redirections.
class RedirectSection : public Section {
public:
    RedirectSection();
    // Rebuilds the rule list from the items in item order (disabled ones too); write lock held.
    void update() override;
    // Applies the first matching rule to the request (REDIRECT_KIND_REQUEST) or to the response's
    // Location (REDIRECT_KIND_LOCATION; the caller makes sure there is one). Returns 1 only when a
    // 302 was sent to the client, else 0 (nothing applied, the request or Location rewritten, or
    // a result refused and logged). Takes the read lock only to take the rules; matches, writes to
    // the client and logs with no lock held; blocks on the client only while sending a 302.
    [[nodiscard]] int redirect_do(CONNECTION_T *conn, int kind);
    // The rules in force; takes the read lock only to copy the pointer.
    [[nodiscard]] std::shared_ptr<const RedirectRuleSet> rules_get() { return rules.get(); }

private:
    Field *enabled = nullptr;  // option 0
    RuleSnapshot<RedirectRuleSet> rules{*this};
    // Whether the published set has a rule that could ever apply: set by update() with the write
    // lock held and read without it, so a request that meets no such rule skips the lock. A
    // request racing a load sees the old or the new state, as it would through the lock.
    std::atomic<bool> in_use{false};
};

extern RedirectSection *redirect_section;
