/*
 * Applies the redirect section's rules to a request URL or to a response's Location. update builds
 * a fresh rule set from the configured items, publishes it, and sets in_use so that redirect_do
 * returns at once when no enabled rule has a compiled pattern. redirect_do finds the first rule
 * that applies to the connection's profiles and kind and whose pattern matches, then builds the
 * replacement. redirect_result_parse refuses a result whose scheme or authority holds unsafe
 * bytes, and escapes them in the path. The checked result then replaces the Location, goes to the
 * client as a 302, or rewrites the request's scheme, host, port and path in place.
 */
#include "redirect.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "profiles.h"
#include "urlcommand.h"

RedirectSection *redirect_section = nullptr;

namespace {

// The constructors assert these counts. A rule item must carry the nine fields in the order
// Redirect reads them.
constexpr size_t REDIRECT_OPTIONS = 1;
constexpr size_t REDIRECT_FIELDS = 9;

// Bytes that would end or split a request line, a header line or a URL.
constexpr bool is_unsafe_byte(char ch) {
    // The unsigned cast keeps bytes from 0x80 up, such as those of UTF-8 text, out of the unsafe
    // set. Space (0x20), control bytes and DEL are unsafe.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x21 || c == 0x7F;
}

constexpr bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Appends to `out` and never clears it, so callers can add a tail after text they have already put
// there. A space becomes "%20" and a tab "%09".
void percent_encode_unsafe(std::string_view text, std::string &out) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char ch : text) {
        if (!is_unsafe_byte(ch)) {
            out += ch;
            continue;
        }
        const auto c = static_cast<unsigned char>(ch);
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
}

// The URL-encoding or -decoding of everything after the first "/" of the result's path.
std::string result_code_path(std::string_view result, int coding) {
    // When both coding bits are set, encoding wins (see the choice below).
    if (!(coding & (REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH))) return std::string(result);
    const size_t scheme_end = result.starts_with('/') ? std::string_view::npos : result.find("://");
    const size_t slash = result.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
    if (slash == std::string_view::npos) return std::string(result);
    std::string out(result.substr(0, slash + 1));
    const std::string_view tail = result.substr(slash + 1);
    out += (coding & REDIRECT_ENCODE_PATH) ? url_encode(tail) : url_decode(tail);
    return out;
}

}  // namespace

// Splits a rule's result into the parts the request needs. Text stays as written apart from path
// coding and escaping, and std::nullopt means the result must not be used.
std::optional<RedirectTarget> redirect_result_parse(std::string_view result, int coding) {
    const std::string coded = result_code_path(result, coding);
    const std::string_view text(coded);
    RedirectTarget t;
    // A path-only result keeps the request's scheme and host. Only its unsafe bytes are escaped,
    // and text and path are the same.
    if (text.starts_with('/')) {
        percent_encode_unsafe(text, t.text);
        t.path = t.text;
        return t;
    }
    const size_t scheme_end = text.find("://");
    const size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    // The authority ends at the first '/', '?' or '#', or at the end when there is none (npos is
    // clamped to the size).
    const size_t auth_end = std::min(text.find_first_of("/?#", host_start), text.size());
    const std::string_view head = text.substr(0, auth_end);
    // Unsafe bytes in the scheme or authority refuse the whole result instead of being escaped;
    // only the part after the authority is escaped.
    for (char c : head)
        if (is_unsafe_byte(c)) return std::nullopt;
    t.text.assign(head);
    percent_encode_unsafe(text.substr(auth_end), t.text);

    std::optional<URL> url;
    if (scheme_end != std::string_view::npos) {
        const std::string_view scheme = text.substr(0, scheme_end);
        if (scheme.empty()) return std::nullopt;
        for (char c : scheme)
            if (!is_scheme_char(c)) return std::nullopt;
        url = url_parse(t.text);
        // protocol is set only when a scheme was written. When it stays empty, redirect_do keeps
        // the request's scheme.
        if (url) t.protocol = url->protocol;
    } else {
        // No scheme: the host starts at once; the request's scheme is kept.
        url = url_parse("http://" + t.text);
    }
    if (!url || !header_host_valid(url->host)) return std::nullopt;
    t.host = std::move(url->host);
    t.path = std::move(url->path);
    std::string_view authority = head.substr(host_start);
    // Only the part after the last '@' is searched for a port. For "u:pw@h:8080" the authority
    // "h:8080" takes the parsed port, while "u:pw@h" and "h:" leave port at -1.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (const size_t colon = authority.find(':'); colon != std::string_view::npos && colon + 1 < authority.size())
        t.port = url->port;
    return t;
}

// A rule whose pattern does not compile keeps an empty re. update and redirect_do skip such a
// rule.
Redirect::Redirect(const Item &item) {
    const auto &f = item.fields;
    FW_ASSERT(f.size() >= REDIRECT_FIELDS);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    profile_list = f[2].string_list;
    pattern = f[3].value_text;
    replacement = f[4].value_text;
    port = f[5].int_value;
    client_redirect = f[6].int_value;
    coding = f[7].int_value;
    applies_to = f[8].int_value;
    re = reg_sub_rule_compile(pattern);
}

RedirectSection::RedirectSection() : Section("redirect", 0) {
    FW_ASSERT(fields.size() >= REDIRECT_OPTIONS);
    // This points into fields, and update reads it each time the section changes.
    enabled = &fields[0];
}

// Readers get a whole new set rather than one edited under them. in_use is stored before the
// publish, so redirect_do checks the set's own enabled flag again.
void RedirectSection::update() {
    auto fresh = std::make_shared<RedirectRuleSet>();
    fresh->enabled = enabled->int_value;
    // Only the first subsection's items become rules.
    if (!subsections.empty())
        for (const Item &item : subsections[0].items) fresh->rules.emplace_back(item);
    in_use.store(fresh->enabled != 0 && std::any_of(fresh->rules.begin(), fresh->rules.end(),
                                                    [](const Redirect &r) { return r.enabled && r.re; }),
                 std::memory_order_relaxed);
    rules.publish(std::move(fresh));
}

int RedirectSection::redirect_do(CONNECTION_T *conn, int kind) {
    // These cheap exits come before the rule set is fetched. A Location pass needs a response and
    // a request pass needs a request.
    if (conn->bypass_bits & BYPASS_REDIRECT) return 0;
    if (kind == REDIRECT_KIND_LOCATION ? !conn->response : !conn->request) return 0;
    if (!in_use.load(std::memory_order_relaxed)) return 0;
    const auto set = rules_get();
    if (set->enabled == 0) return 0;
    const auto applies = [&](const Redirect &r) {
        if (!r.enabled || !r.re || !profile_find(conn->active_profiles, r.profile_list)) return false;
        return r.applies_to == REDIRECT_APPLIES_BOTH ||
               (r.applies_to == REDIRECT_APPLIES_REQUEST && kind == REDIRECT_KIND_REQUEST) ||
               (r.applies_to == REDIRECT_APPLIES_LOCATION && kind == REDIRECT_KIND_LOCATION);
    };
    // Most requests meet no rule that could apply: the URL is then not even put together.
    const auto first = std::find_if(set->rules.begin(), set->rules.end(), applies);
    if (first == set->rules.end()) return 0;

    std::string subject;
    if (kind == REDIRECT_KIND_LOCATION) {
        subject = conn->response->location;
    } else {
        const HEADER &req = *conn->request;
        if (!req.host.empty()) subject = req.protocol + "://" + req.host;
        subject += req.path;
    }

    // What the first matching rule gives.
    std::string result, pattern;
    int port = -1, client_redirect = 0, coding = 0;
    bool limited = false;
    {
        // The URL is decoded lazily, at most once, and shared by every rule that asks for
        // decoding.
        std::optional<std::string> decoded;
        bool found = false;
        for (auto it = first; it != set->rules.end(); ++it) {
            const Redirect &r = *it;
            if (!applies(r)) continue;
            if ((r.coding & REDIRECT_DECODE) && !decoded) decoded = url_decode(subject);
            const auto m = reg_sub_exec(*r.re, (r.coding & REDIRECT_DECODE) ? *decoded : subject, 0, &limited);
            if (limited) {
                // Whether this rule, or one after it, applies is unknown: the URL stays as it is.
                pattern = r.pattern;
                break;
            }
            if (!m) continue;
            result = reg_sub_parse(*m, r.replacement, conn->variables);
            pattern = r.pattern;
            port = r.port;
            client_redirect = r.client_redirect;
            coding = r.coding;
            found = true;
            break;
        }
        // No rule matched, so nothing changes.
        if (!found && !limited) return 0;
    }
    if (limited) {
        reg_limit_log("redirect", "rule", pattern, "not redirected");
        return 0;
    }

    // The matched rule's coding decides whether the result's path is encoded or decoded.
    auto target = redirect_result_parse(result, coding);
    if (!target) {
        putlog(LOG_ERROR, "redirect: rule %s gives %s for %s, which is not a safe URL: not applied", pattern.c_str(),
               result.c_str(), subject.c_str());
        return 0;
    }

    if (kind == REDIRECT_KIND_LOCATION) {
        putlog(LOG_REDIRECT, "302 redirect for %s to %s", subject.c_str(), target->text.c_str());
        // Only the Location header changes. The return value 0 lets the response go on.
        conn->response->location = std::move(target->text);
        return 0;
    }

    if (client_redirect == 1) {
        std::string location = target->text;
        if (!location.starts_with('/') && !conn->commands.empty()) {
            const std::string prefix = url_command_create(conn->commands);
            const size_t scheme_end = location.find("://");
            if (scheme_end == std::string::npos)
                location.insert(0, prefix);
            else
                location.insert(scheme_end + 3, prefix);
        }
        putlog(LOG_REDIRECT, "sent 302 redirect for request for %s to %s", subject.c_str(), target->text.c_str());
        auto response = header_new();
        response->type = HEADER_RESPONSE;
        response->status = 302;
        // The 302 carries an empty body of stated length 0.
        response->flags = HEADER_HAS_LENGTH;
        response->content_length = 0;
        response->location = std::move(location);
        header_send(*response, conn, 0, 2);
        // 1 tells the caller that the client has been answered.
        return 1;
    }

    HEADER &req = *conn->request;
    bool scheme_changed = false;
    // A path-only result leaves the scheme and host as they were.
    if (!target->host.empty()) {
        if (!target->protocol.empty()) {
            scheme_changed = req.protocol != target->protocol;
            req.protocol = target->protocol;
        }
        req.host = target->host;
        header_host_canonical(req.host);
    }
    req.path = target->path;
    // The port comes from the result URL first, then from the rule when it lies in 1..65535 (a
    // rule port of 0 gives -1), and otherwise stays the request's own.
    if (target->port != -1)
        port = target->port;
    else if (port < 1 || port > 65535)
        port = -1;  // the rule sets no usable port: the request keeps its own
    if (port != -1) {
        req.port = port;
        // Clearing the default flag marks the port as chosen, so a later change of scheme keeps
        // it.
        req.flags &= ~HEADER_DEFAULT_PORT;
    } else if (scheme_changed && (req.flags & HEADER_DEFAULT_PORT) && protocol_port(req.protocol) > 0) {
        // The old scheme's default port is not one the client chose: the URL the rule gives names
        // the new scheme's, and the old one would have us speak FTP to an HTTP server or back.
        req.port = protocol_port(req.protocol);
    }
    // A request with a host is made absolute-form so that its new scheme and host are sent.
    if (!req.host.empty()) {
        req.type = HEADER_ABSOLUTE_URL;
        header_complete(req);
        putlog(LOG_REDIRECT, "request for %s to %s://%s%s", subject.c_str(), req.protocol.c_str(), req.host.c_str(),
               req.path.c_str());
    } else {
        putlog(LOG_REDIRECT, "request for %s to %s", subject.c_str(), req.path.c_str());
    }
    return 0;
}
