#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "misc.h"
#include "policy_section.h"
#include "regexp.h"

struct CONNECTION_T;

// One Cookie or Set-Cookie header value: its name/value pairs and the attributes domain, path,
// expiry and version. A plain value owned by whoever made it.
class CookieHeader {
public:
    bool has_expires = false;
    unsigned version = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string domain;
    std::string path;
    struct tm expires {};  // GMT; meaningful only with has_expires
    uint64_t expiries_unread = 0;  // "expires" values in none of the date forms
    std::string expiry_unread;     // the first of them; "" when there was none

    CookieHeader() = default;
    explicit CookieHeader(std::string_view value) { Parse(value); }

    // Reads a header value: pieces split at runs of ";", leading blanks and "$" skipped, a piece
    // without a value dropped; "version", "domain", "path" and "expires" (any case) fill the
    // attributes, a later one replacing an earlier; every other piece becomes a pair as written.
    // An expiry in none of the three date forms is kept as a pair and counted; nothing is logged,
    // since a value may repeat it without bound: the caller reports it once per message.
    // Any bytes give pairs or none; dates are read with English names whatever the locale.
    void Parse(std::string_view value);
    // The pairs joined by "; ", then the attributes that are set in lower case; "" without pairs.
    [[nodiscard]] std::string Build() const;
    // 1 while the cookie is valid (no expiry, or an expiry read as GMT not before now), else 0.
    [[nodiscard]] int Expired() const;
};

// The expiry form "%a, %d-%b-%Y %H:%M:%S GMT" with English names.
[[nodiscard]] std::string cookie_time_format(const struct tm &t);

// One cookie-filter rule.
struct Cookie {
    int enabled = 1;
    std::string comment;
    StringList profile_list;
    std::string domain_regex;
    std::string path_regex;
    int direction = 0;   // 0 Set-Cookie lines, 1 Cookie lines, 2 both, other values never
    int range_mode = 0;  // non-zero: each present component within its own range
    tm_partial from;     // expiry bounds from the active time fields, years less 1900
    tm_partial to;
    bool has_time_test = false;
    bool in_allow_list = false;  // a pattern given up on a limit fails an allow rule and holds for a deny rule
    RegexPtr domain_re;          // null: no condition, or a text that did not compile (fails closed)
    RegexPtr path_re;

    Cookie() = default;
    explicit Cookie(const PolicyEntry &entry);
};

// The options and the rules (no template); the default rule stands for "drop" when the allow list
// is consulted first and nothing matched.
using CookieRules = PolicyRules<Cookie>;

// Keeps or drops cookie header lines ("cookies-filtering"); consulted by the header writer.
class CookieSection : public PolicySection<Cookie> {
public:
    CookieSection();
    // 1 keep, 0 drop the cookie line. Direction 0: a response line to the client, judged with
    // `cookie` (its parsed value); 1: a request line to a server, judged by direction and profiles
    // alone (`cookie` may be null). Takes the read lock only to take the rules; logs nothing.
    [[nodiscard]] int check(int direction, const CONNECTION_T *conn, const CookieHeader *cookie);
};

// Answers with the "cookies" page: the request's Cookie lines and the response's Set-Cookie lines.
void interface_cookies_show(CONNECTION_T *conn);

// Made by start-up, never freed.
extern CookieSection *cookie_section;
