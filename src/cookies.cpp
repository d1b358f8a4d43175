/*
 * Parses cookie header values into name/value pairs plus domain, path, expiry and version, and
 * rebuilds header text from them. Cookie turns one policy entry's fields into a rule with compiled
 * domain and path patterns. CookieSection::check hands rule_matches to a PolicyVerdict over the
 * rules in force and then logs the collected conditions. interface_cookies_show parses the
 * request's and response's cookie headers and shows each one as an escaped HTML table.
 */
#include "cookies.h"

#include <charconv>

#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "mem.h"
#include "network.h"
#include "policy.h"
#include "profiles.h"
#include "urlcommand.h"

CookieSection *cookie_section = nullptr;

namespace {

constexpr size_t COOKIE_OPTIONS = 2;
constexpr size_t COOKIE_RULE_FIELDS = 13;
// Indexed by tm_wday and tm_mon; cookie_time_format folds out-of-range values back into 0-6 and
// 0-11.
constexpr const char *DAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cookie built to exhaust a pattern is dropped rather than passed.
bool rule_matches(const Cookie &r, int direction, const CONNECTION_T *conn, const CookieHeader *cookie,
                  PolicyConditions<Cookie> &conditions) {
    // A rule with direction 2 serves either direction. For any direction but 0, the enabled flag,
    // direction and profile list decide alone. Only direction 0 looks at the cookie, and there a
    // null cookie matches nothing.
    if (!r.enabled || !(r.direction == 2 || r.direction == direction)) return false;
    if (!profile_find(conn->active_profiles, r.profile_list)) return false;
    if (direction != 0) return true;
    if (!cookie) return false;
    if (r.has_time_test) {
        // Nothing in such a rule speaks for a cookie without an expiry.
        if (!cookie->has_expires) return false;
        const int in = r.range_mode ? in_alltimerange(cookie->expires, r.from, r.to)
                                    : in_absolutetimerange(cookie->expires, r.from, r.to);
        if (!in) return false;
    }
    return conditions.holds(r, r.domain_re, cookie->domain, r.domain_regex) &&
           conditions.holds(r, r.path_re, cookie->path, r.path_regex);
}

// Both cells are escaped, so header text shows as text, not markup.
void html_row(Filebuf &page, std::string_view name, std::string_view value) {
    page.Add("<tr><td>");
    page.Add(string_to_html(name, HTML_NEWLINES, 0));
    page.Add("</td><td>");
    page.Add(string_to_html(value, HTML_NEWLINES, 0));
    page.Add("</td></tr>\n");
}

// Expiry, domain and path rows appear only with `attributes`, which the page sets for received
// cookies; a spacer row follows each box.
void cookie_box(Filebuf &page, const char *head, const CookieHeader &c, bool attributes) {
    page.Add("<tr><td><table class=\"dialog\" width=\"100%\">\n<tr><td class=\"dialoghead\" colspan=\"2\">");
    page.Add(head);
    page.Add("</td></tr>\n");
    if (attributes) {
        if (c.has_expires) html_row(page, "Expires", cookie_time_format(c.expires));
        if (!c.domain.empty()) html_row(page, "Domain", c.domain);
        if (!c.path.empty()) html_row(page, "Path", c.path);
    }
    for (const auto &[name, value] : c.pairs) html_row(page, name, value);
    page.Add("</table></td></tr>\n<tr><td>&nbsp;</td></tr>\n");
}

}  // namespace

std::string cookie_time_format(const struct tm &t) {
    char text[64];
    // Example: a tm_mon of -1 gives ((-1 % 12) + 12) % 12 = 11, which is "Dec"; tm_year counts
    // from 1900, hence the added 1900.
    snprintf(text, sizeof text, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", DAYS[((t.tm_wday % 7) + 7) % 7],
             t.tm_mday, MONTHS[((t.tm_mon % 12) + 12) % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

void CookieHeader::Parse(std::string_view value) {
    version = 0;
    has_expires = false;
    expiries_unread = 0;
    expiry_unread.clear();
    size_t i = 0;
    while (i < value.size()) {
        const size_t end = std::min(value.find(';', i), value.size());
        std::string_view piece = value.substr(i, end - i);
        i = end + 1;
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '$')) piece.remove_prefix(1);
        const size_t eq = piece.find('=');
        // A piece without '=' or with nothing after it, such as "secure" or "a=", is skipped.
        if (eq == piece.npos || eq + 1 == piece.size()) continue;
        const std::string_view name = piece.substr(0, eq);
        const std::string_view v = piece.substr(eq + 1);
        if (string_equal_nocase(name, "version")) {
            unsigned n = 0;
            std::from_chars(v.data(), v.data() + v.size(), n);
            version = n;
        } else if (string_equal_nocase(name, "domain")) {
            domain = std::string(v);
        } else if (string_equal_nocase(name, "path")) {
            path = std::string(v);
        } else if (string_equal_nocase(name, "expires")) {
            // An expiry that expiry_parse rejects stays an ordinary pair, so Build still sends it.
            // expiry_unread keeps only the first such text, while expiries_unread counts them all.
            if (expiry_parse(v, expires)) {
                has_expires = true;
            } else {
                if (expiries_unread++ == 0) expiry_unread = std::string(v);
                pairs.emplace_back(name, v);
            }
        } else {
            pairs.emplace_back(name, v);
        }
    }
}

std::string CookieHeader::Build() const {
    std::string out;
    // With no pairs nothing is emitted, even when domain, path or expiry are set. Example: pairs
    // a=1 and b=2 with domain x give "a=1; b=2; domain=x".
    if (pairs.empty()) return out;
    for (const auto &[name, value] : pairs) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    if (!domain.empty()) out += "; domain=" + domain;
    if (!path.empty()) out += "; path=" + path;
    if (has_expires) out += "; expires=" + cookie_time_format(expires);
    if (version != 0) out += "; version=" + std::to_string(version);
    return out;
}

// Returns 1 when there is no expiry, or when the expiry (read as UTC by timegm) is now or later,
// and 0 when it lies in the past. The copy keeps timegm's normalizing away from the stored fields.
int CookieHeader::Expired() const {
    if (!has_expires) return 1;
    struct tm t = expires;
    return timegm(&t) >= time(nullptr) ? 1 : 0;
}

Cookie::Cookie(const PolicyEntry &entry) : in_allow_list(entry.allow) {
    const auto &f = entry.item.fields;
    FW_ASSERT(f.size() >= COOKIE_RULE_FIELDS);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    profile_list = f[2].string_list;
    // Fields 3 to 8 are optional ranges for year, month, day of month, weekday, hour and minute;
    // any active one makes the rule test the cookie's expiry.
    tm_field *lo[6] = {&from.year, &from.mon, &from.mday, &from.wday, &from.hour, &from.min};
    tm_field *hi[6] = {&to.year, &to.mon, &to.mday, &to.wday, &to.hour, &to.min};
    for (int i = 0; i < 6; i++) {
        const Field &range = f[3 + size_t(i)];
        if (!range.active) continue;
        has_time_test = true;
        // Years are stored minus 1900, the tm_year base, so they compare with a parsed expiry.
        const int shift = i == 0 ? 1900 : 0;
        *lo[i] = {1, range.int_value - shift};
        *hi[i] = {1, range.int_value2 - shift};
    }
    domain_regex = f[9].value_text;
    path_regex = f[10].value_text;
    direction = f[11].int_value;
    range_mode = f[12].int_value;
    domain_re = reg_rule_compile(domain_regex);
    path_re = reg_rule_compile(path_regex);
}

CookieSection::CookieSection() : PolicySection("cookies-filtering", COOKIE_OPTIONS, std::nullopt) {}

// The bypass bit makes decide get a false flag. The result is 0 when the verdict ended on a rule
// and 1 when it ended on none.
int CookieSection::check(int direction, const CONNECTION_T *conn, const CookieHeader *cookie) {
    PolicyVerdict<Cookie> v{rules_get()};
    PolicyConditions<Cookie> conditions;
    v.decide(!(conn->bypass_bits & BYPASS_COOKIE_FILTER),
             [&](const Cookie &c) { return rule_matches(c, direction, conn, cookie, conditions); });
    conditions.log("cookies-filtering");
    return v.rule ? 0 : 1;
}

// Header names must match exactly. Request cookies are shown bare and response cookies with their
// attributes, the latter only when a response exists.
void interface_cookies_show(CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    Filebuf page;
    page.Add("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head><title>Cookies for ");
    page.Add(string_to_html(req.host + req.path, 0, 0));
    page.Add("</title></head>\n<body>\n");
    (void)interface_stylesheet(conn, page);
    page.Add("<table width=\"100%\">\n");
    for (const auto &line : req.headers)
        if (line.name == "Cookie" || line.name == "Cookie2") cookie_box(page, "Sent cookie", CookieHeader(line.value), false);
    if (conn->response)
        for (const auto &line : conn->response->headers)
            if (line.name == "Set-Cookie" || line.name == "Set-Cookie2")
                cookie_box(page, "Received cookie", CookieHeader(line.value), true);
    page.Add("</table>\n</body></html>\n");
    interface_send_response(conn, page);
}
