#include "access.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <openssl/crypto.h>

#include "base64_codec.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "network.h"
#include "password_cache.h"
#include "profiles.h"
#include "registry.h"
#include "templates.h"
#include "urlcommand.h"

AccessSection *access_section = nullptr;

namespace {

constexpr size_t ACCESS_FIELDS = 14;
constexpr int ACCESS_EVERY_RIGHT = -1;

// The address identities name: the X-Forwarded-For value when the request has one.
std::string client_address(const CONNECTION_T *conn) {
    if (conn->request && !conn->request->x_forwarded_for.empty()) return conn->request->x_forwarded_for;
    return conn->client_ip;
}

bool local_address_matches(const std::vector<LocalAddress> &entries, const CONNECTION_T *conn) {
    if (entries.empty()) return true;
    for (const LocalAddress &entry : entries)
        if (entry.has(conn->local_ip, conn->local_port)) return true;
    return false;
}

bool equal_secret(const std::string &a, const char *b) {
    const size_t n = strlen(b);
    return n == a.size() && CRYPTO_memcmp(a.data(), b, n) == 0;
}

bool credential_clean(std::string_view v) {
    return !v.empty() && v.size() <= ACCESS_CREDENTIAL_MAX && v.find_first_of(std::string_view("\r\n\0", 3)) == v.npos;
}

const char *const PAM_TEXTS[] = {
    "",
    "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "[pam: %d: PAM_SYMBOL_ERR] Symbol not found",
    "[pam: %d: PAM_SERVICE_ERR] Error in service module",
    "[pam: %d: PAM_SYSTEM_ERR] System error",
    "[pam: %d: PAM_BUF_ERR] Memory buffer error",
    "[pam: %d: PAM_PERM_DENIED] Permission denied",
    "[pam: %d: PAM_AUTH_ERR] Authentication failure",
    "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient credentials",
    "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication information",
    "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has been reached. No "
    "further retries should be attempted",
    "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally returned if the machine "
    "security policies require that the password should be changed beccause the password is NULL or it has aged",
    "[pam: %d: PAM_ACCT_EXPIRED] User account has expired",
    "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user credentials unavailable",
    "[pam: %d: PAM_CRED_EXPIRED] User credentials expired",
    "[pam: %d: PAM_CRED_ERR] Failure setting user credentials",
    "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present",
    "[pam: %d: PAM_CONV_ERR] Conversation error",
    "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service",
    "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control flag is required, "
    "optional, or sufficient",
    "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ",
    "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "[pam: %d: PAM_MODULE_UNKNOWN] module is not known",
    "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available yet",
    "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication stack. Before calling "
    "again, verify that conversation is completed",
    "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values",
};

// Codes that say the credentials themselves are wrong, so asking again cannot help.
bool pam_code_refuses(int code) { return code == 6 || code == 7 || code == 10 || code == 11 || code == 12; }

void profiles_add(CONNECTION_T *conn, const Access &rule, std::vector<std::string> &added) {
    for (const std::string &name : rule.add_profiles) {
        if (conn->active_profiles.has(name)) continue;
        conn->active_profiles.push_back(name);
        if (rule.verbose == 1) added.push_back(name);
    }
}

// Prepares the 401 or 407 answer asking for Basic credentials. A buffered request body must not
// go back to the client as the answer's body. The challenge keeps the connection's keep-alive
// decision as it is: a client that asked to close, or whose body or framing leaves the connection
// out of step, gets the challenge with the close.
void challenge_prepare(CONNECTION_T *conn, Filebuf *body) {
    const bool origin_form = conn->request->type == HEADER_ORIGIN_FORM;
    auto resp = header_new();
    resp->type = HEADER_RESPONSE;
    resp->status = origin_form ? 401 : 407;
    resp->flags |= HEADER_HAS_LENGTH;
    resp->content_length = 0;
    const std::string realm = general_section ? general_section->hostname_get() : std::string();
    (origin_form ? resp->www_authenticate : resp->proxy_authenticate) = "Basic realm=\"" + realm + "\"";
    if (body) body->Swap(nullptr);
    conn->response = std::move(resp);
}

void refusal_prepare(CONNECTION_T *conn, Filebuf *body) {
    int status = -1;
    auto page = template_section ? template_section->get(conn, "noaccess", &status) : nullptr;
    auto resp = header_new();
    resp->type = HEADER_RESPONSE;
    resp->status = status != -1 ? status : 200;
    resp->cache_control = "no-cache";
    if (page) resp->content_type = page->mime_type.empty() ? std::string("text/plain") : page->mime_type;
    if (body) body->Swap(page.get());
    conn->response = std::move(resp);
}

}  // namespace

Access::Access() : enabled(1), verbose(1), allow_mask(ACCESS_EVERY_RIGHT), user_stats(userstats_init()) {}

Access::Access(const Item &item) {
    const auto &f = item.fields;
    // The section file's shape is checked at start-up; a short entry is a broken schema.
    FW_ASSERT(f.size() >= ACCESS_FIELDS);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    verbose = f[2].int_value;
    profile_list = f[3].string_list;
    // The field's type checks the entries; a section file that types it as a plain list must
    // not let an entry that never matches through either.
    for (const std::string &entry : f[4].string_list) local_addresses.emplace_back(entry);
    client_ranges = f[5].ip_ranges;
    use_pam = f[6].int_value;
    user_name = f[7].value_text;
    user_password = f[8].value_text;
    allow_mask = f[9].int_value;
    bypass_mask = f[10].int_value;
    interface_user = f[11].value_text;
    interface_password = f[12].value_text;
    add_profiles = StringList(f[13].value_text, ',');
    user_re = reg_rule_compile(user_name);
    user_stats = userstats_init();
}

bool Access::needs_credentials() const { return use_pam == 1 || (!user_name.empty() && !user_password.empty()); }

bool Access::matches(const CONNECTION_T *conn, const char *user, const char *password) const {
    if (!enabled) return false;
    if (!local_address_matches(local_addresses, conn)) return false;
    // Only the connection's own address counts: a forwarded-for header is the client's word.
    if (!client_ranges.empty() && !client_ranges.has(conn->client_ip)) return false;
    const bool given = user && password;
    if (use_pam == 1) {
        if (user_name.empty()) return true;
        if (!user_re) return false;  // a pattern that does not compile admits nobody
        return !given || reg_exec(user_re.get(), user) == 0;
    }
    if (user_name.empty()) return !given;
    if (!given) return true;
    if (user_name != user) return false;
    return user_password.empty() || equal_secret(user_password, password);
}

bool access_credentials_parse(std::string_view value, std::string &user, std::string &password) {
    const size_t space = value.find(' ');
    if (space == value.npos) return false;
    // Only Basic carries "user:password" in base64; the same text under another scheme means
    // something else and must not log anyone in.
    if (!string_equal_nocase(value.substr(0, space), "Basic")) return false;
    const std::string_view encoded = value.substr(space + 1);
    // The decoder skips "+ " as the continuation of a server's challenge; a client's credentials
    // are one token and have no such prefix.
    if (encoded.starts_with("+ ")) return false;
    // Valid base64 decodes to three bytes for four characters; a longer text cannot fit.
    if (encoded.size() / 4 * 3 >= ACCESS_DECODED_MAX) return false;
    auto decoded = std::make_unique_for_overwrite<char[]>(ACCESS_DECODED_MAX);
    const int64_t n = from64tobits(decoded.get(), ACCESS_DECODED_MAX, encoded);
    if (n < 0) return false;
    const std::string_view text(decoded.get(), size_t(n));
    if (text.find('\0') != text.npos) return false;
    const std::vector<std::string> pieces = string_break(text, ':');
    if (pieces.size() != 2 || !credential_clean(pieces[0]) || !credential_clean(pieces[1])) return false;
    user = pieces[0];
    password = pieces[1];
    return true;
}

AccessSection::AccessSection() : Section("access", 0) {
    FW_ASSERT(!fields.empty());
    order = &fields[0];
    static std::once_flag registered;
    std::call_once(registered, [] { (void)processors.Add(access_auth, PROC_FIRST); });
}

void AccessSection::update() {
    auto built = std::make_shared<AccessRules>();
    if (subsections.size() > 0) {
        built->allow_list.reserve(subsections[0].items.size());
        for (const Item &item : subsections[0].items) built->allow_list.emplace_back(item);
    }
    if (subsections.size() > 1) {
        built->deny_list.reserve(subsections[1].items.size());
        for (const Item &item : subsections[1].items) built->deny_list.emplace_back(item);
    }
    rules.publish(std::move(built));
}

std::shared_ptr<const AccessRules> AccessSection::rules_get(int &order_value) {
    std::shared_lock guard(*this);
    order_value = order->int_value;
    return rules.locked_get();
}

const Access *AccessSection::check(const AccessRules &set, int order_value, const CONNECTION_T *conn,
                                   const char *user, const char *password) const {
    auto scan = [&](const std::vector<Access> &list) -> const Access * {
        for (const Access &a : list)
            if (a.matches(conn, user, password)) return &a;
        return nullptr;
    };
    if (order_value != 0) {
        const Access *a = scan(set.allow_list);
        if (!a || scan(set.deny_list)) return nullptr;
        return a;
    }
    if (!scan(set.deny_list)) return &default_rule;
    return scan(set.allow_list);
}

void AccessSection::setup(CONNECTION_T *conn, const Access *rule) const {
    if (rule->needs_credentials()) {
        conn->flags2 |= AUTH_REQUIRED;
    } else {
        // A rule that asks for no credentials admits the client as it is. A challenge left over
        // from an earlier request on the connection would be sent again for every request this
        // rule admits, and credentials no rule takes fall back to this same rule: the client
        // would be challenged for as long as the connection lasts.
        conn->flags2 &= ~AUTH_REQUIRED;
        // Written into the identity the connection already has, which keeps its storage from the
        // last request.
        const std::string_view address = conn->request && !conn->request->x_forwarded_for.empty()
                                              ? std::string_view(conn->request->x_forwarded_for)
                                              : std::string_view(conn->client_ip);
        conn->identity.assign("anonymous@").append(address);
    }
    std::vector<std::string> added;
    profiles_add(conn, *rule, added);
    conn->bypass_bits |= rule->bypass_mask;
    conn->access_rights = rule->allow_mask;
    conn->interface_user = rule->interface_user;
    conn->interface_password = rule->interface_password;
    // A connection admitted again by the same rule already holds its one reference.
    if (conn->user_stats.get() != rule->user_stats.get()) conn->user_stats = stats_ref(rule->user_stats.get());
    for (const std::string &name : added) StringList::show_p("Added", name);
}

int AccessSection::check_and_setup(CONNECTION_T *conn) {
    int order_value = 0;
    const auto set = rules_get(order_value);
    const Access *rule = check(*set, order_value, conn, nullptr, nullptr);
    if (!rule) {
        putlog(LOG_SECURITY, "access policy has refused connection from %s on port %d", conn->client_ip.c_str(),
               conn->local_port);
        return 0;
    }
    setup(conn, rule);
    return 1;
}

void AccessSection::check_and_setup(CONNECTION_T *conn, const std::string &user, const std::string &password) {
    int order_value = 0;
    const auto set = rules_get(order_value);
    const Access *rule = check(*set, order_value, conn, user.c_str(), password.c_str());
    const char *ip = conn->client_ip.c_str();
    if (!rule) {
        if (conn->request && !conn->request->proxy_authorization.empty()) {
            // Credentials no rule takes: the client is treated as if it had sent none.
            if (const Access *fallback = check(*set, order_value, conn, nullptr, nullptr)) setup(conn, fallback);
            return;
        }
        conn->flags2 |= AUTH_REQUIRED;
        putlog(LOG_WARNING, "security: authentication failed for %s@%s", user.c_str(), ip);
        return;
    }
    if (rule->use_pam == 1) {
        if (user.empty() || password.empty() || user.size() > PAM_USER_MAX) {
            conn->flags2 |= AUTH_REQUIRED;
            putlog(LOG_WARNING, "security: authentication failed either username or password is more than 128 characters");
            return;
        }
        const std::string key = user + ":" + password;
        const int cached = authflag == 1 ? 0 : check_password_cache(key);
        if (cached == PASSWORD_REFUSED) {
            conn->flags2 |= AUTH_REQUIRED;
            putlog(LOG_WARNING, "security: authentication failed for %s@%s by cache", user.c_str(), ip);
            return;
        }
        if (cached != PASSWORD_ACCEPTED) {
            const int timeout = general_section ? general_section->timeout_get(conn) : GENERAL_TIMEOUT_DEFAULT;
            const int code = auth_pam_bounded(user, password, timeout);
            if (code == PAM_TIMED_OUT) {
                conn->flags2 |= AUTH_REQUIRED;
                putlog(LOG_WARNING, "security: authentication timed out for %s@%s", user.c_str(), ip);
                return;
            }
            if (code != 0) {
                display_pam_msg(code, key);
                conn->flags2 |= AUTH_REQUIRED;
                putlog(LOG_SECURITY, "PAM authentication failed for %s@%s", user.c_str(), ip);
                return;
            }
            putlog(LOG_SECURITY, "PAM authentication succeeded for %s", user.c_str());
            update_password_cache(key, PASSWORD_ACCEPTED);
        }
    } else if (loglevel & LOG_DEBUG) {
        putlog(LOG_DEBUG, "security: authentication succeeded for %s", user.c_str());
    }
    setup(conn, rule);
    bypass_check(conn);
    if (profile_section) profile_section->profiles_update(conn);
    conn->flags2 &= ~AUTH_REQUIRED;
    conn->identity = user + "@" + client_address(conn);
}

std::string AccessSection::pam_msg(int code) {
    if (code < 1 || code > 32) return std::string();
    char text[2048];
    snprintf(text, sizeof text, PAM_TEXTS[code], code);
    return text;
}

void AccessSection::display_pam_msg(int code, const std::string &key) {
    if (pam_code_refuses(code)) update_password_cache(key, PASSWORD_REFUSED);
    putlog(LOG_ERROR, "security: system: %s", pam_msg(code).c_str());
}

int access_auth(CONNECTION_T *conn, Filebuf *body) {
    // Each request is admitted on its own: one that no rule admits is nobody's, not the user the
    // connection's last request logged in as. Cleared, the identity keeps its storage.
    conn->identity.clear();
    if (!access_section || !conn->request) return 0;
    const HEADER &req = *conn->request;
    const std::string &value = req.type == HEADER_ORIGIN_FORM ? req.authorization : req.proxy_authorization;
    if (value.empty()) {
        if (access_section->check_and_setup(conn) == 0) {
            refusal_prepare(conn, body);
            return 1;
        }
        statincr_ipaddresses(conn->client_ip);
    } else {
        std::string user, password;
        if (access_credentials_parse(value, user, password)) access_section->check_and_setup(conn, user, password);
    }
    if (conn->flags2 & AUTH_REQUIRED) {
        challenge_prepare(conn, body);
        return 1;
    }
    return 0;
}
