#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct CONNECTION_T;
struct HEADER;
struct dir_t;
struct htmlstream_node;
class Filebuf;

// Pages of the administration interface and of the diagnostic URL commands.

constexpr uint64_t INTERFACE_BODY_MAX = uint64_t(1) << 20;  // form bodies: larger ones are refused unread
// Pairs in one query or form body. The largest form the interface builds, a rule's edit form,
// posts a few hundred at most; each parsed pair costs a map node, so more are refused whole.
constexpr size_t INTERFACE_ARGS_MAX = 4096;
constexpr time_t INTERFACE_LOGIN_SECS = 3600;               // a login cookie's life, renewed by every page
constexpr time_t INTERFACE_LOGIN_SKEW_SECS = 60;            // a cookie may expire this much beyond its life
constexpr int LOGIN_FAILURES_MAX = 5;                       // failed logins from one address within the window
constexpr time_t LOGIN_WINDOW_SECS = 60;                    // before its credentials go uncompared
constexpr time_t LOGIN_LOCKOUT_SECS = 60;                   // for this long
constexpr size_t LOGIN_TABLE_MAX = 1024;                    // addresses remembered; the oldest is dropped

// Appends the "interface.css" template to `page`. Returns 1 when appended, 0 when there is none.
// Reads the template section under its read lock; may block on the file system.
[[nodiscard]] int interface_stylesheet(CONNECTION_T *conn, Filebuf &page);

// Sends `page` as the whole response to the client: status 200, Content-Type "text/html",
// Cache-Control "no-cache" and its Content-Length; the log record gets status 200, the page size
// and the MIME type for the caller to write. Blocks on the client socket within its limits.
void interface_send_response(CONNECTION_T *conn, const Filebuf &page);

// True when the request is for the interface: an absolute URL or a Host header naming the
// interface host, or an origin-form path whose first segment is exactly that name (then followed
// by "/", "?" or nothing) with a Host that names the proxy itself (interface_host_is_proxy). A
// Host-header match turns the request into HEADER_ABSOLUTE_URL. Reads the general section under
// its read lock only for that path.
[[nodiscard]] bool interface_request(CONNECTION_T *conn);
// What interface_request answers, leaving the request as it is.
[[nodiscard]] bool interface_request_is(const CONNECTION_T *conn);
// Whether a Host value names the proxy itself: the interface host or `proxy_host` (any port), or
// the listener's address `local_ip` (bracketed when IPv6) with exactly `local_port` (no port: 80);
// names without case. A malformed port names nothing.
[[nodiscard]] bool interface_host_is_proxy(std::string_view host, std::string_view proxy_host,
                                           std::string_view local_ip, int local_port);
// Answers an interface request completely: templates, the client's statistics, the access
// right, login and the page frame with its menu and page. Blocks on the client socket. A POST body
// the pipeline left on the socket is read only when the Referer rule lets the request act, whole
// within the General timeout (else 408); otherwise it stays unread and the connection closes.
void interface_handle_request(CONNECTION_T *conn);
// 1 when the request's Referer is an interface page, else 0 after a security log line.
[[nodiscard]] int interface_check_referer(CONNECTION_T *conn);
// The Referer rule itself: an http URL without user information naming the interface host (any
// port) or `proxy_host` with exactly `local_port` (no port: 80); scheme and host without case.
[[nodiscard]] bool interface_referer_valid(std::string_view referer, std::string_view proxy_host, int local_port);

class CGIMap;
// 1 when the client may see the pages (a valid login cookie, the right credentials in `args`, or
// no login configured), with the cookie's Set-Cookie added to `response`; 0 after the login form
// was appended to `page`. `is_post` says whether `args` came from a POST body: only those may log in.
[[nodiscard]] int interface_login(CONNECTION_T *conn, const CGIMap &args, bool is_post, HEADER &response,
                                  Filebuf &page);
// -1 for "", else the optional sign and the digits as atoi reads them, clamped to int's range.
[[nodiscard]] int xatoi(std::string_view text);

// The login token of user and password: url_encode(blowfish_encrypt("user:pass", "user:pass")).
[[nodiscard]] std::string interface_login_token(std::string_view user, std::string_view password);
// The "login" cookie value: token, "-", the expiry in seconds since the epoch, "-" and the
// lower-case hex HMAC-SHA256 of "token-expiry" keyed with "user:pass".
[[nodiscard]] std::string interface_login_cookie(std::string_view user, std::string_view password, time_t expiry);
// True when `value` is exactly such a cookie for user and password whose expiry lies in
// (now, now + INTERFACE_LOGIN_SECS + INTERFACE_LOGIN_SKEW_SECS]. Compares in constant time.
[[nodiscard]] bool interface_login_cookie_valid(std::string_view value, std::string_view user,
                                                std::string_view password, time_t now);

// Failed logins per client address. Thread-safe; takes its own mutex, does no I/O under it.
class LoginThrottle {
public:
    enum class Verdict { Allowed, Locked, LockedLogged };
    // Whether credentials from `address` may be compared at `now`. Locked is answered once per
    // lock-out (the caller logs it), LockedLogged afterwards.
    [[nodiscard]] Verdict check(const std::string &address, time_t now);
    // Counts a failed login; the LOGIN_FAILURES_MAX-th within LOGIN_WINDOW_SECS locks the address.
    void failed(const std::string &address, time_t now);

private:
    struct Entry {
        time_t window_start = 0;
        int failures = 0;
        time_t locked_until = 0;
        bool lock_logged = false;
    };
    std::mutex lock;  // guards entries; never held across I/O or putlog
    std::unordered_map<std::string, Entry> entries;
};

// One row of the page table: its path and the function that appends the page (null: the frame
// and menu only, until that page exists).
struct InterfacePage {
    const char *path;
    void (*show)(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
};
// The page rows, ended by a null row.
extern const InterfacePage pages[];
// The "/config" page: the section chooser, the search box, then the chosen section's entry
// dialog, action and page, or a search across every section. Takes section locks in turn, never
// two at once, and documentlock only after releasing them.
void interface_page_config(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
// The row whose path equals `path` up to its first "?" without case; null for none.
[[nodiscard]] const InterfacePage *interface_page_find(std::string_view path);

// The status pages of the page table. Each copies what it shows under its owner's lock, releases
// it, then HTML-escapes and formats the copy into `page`; none holds a lock while formatting and
// none blocks on a peer. "/headers" reads the connection's own request; "/log" reads "pattern",
// "clear" and "size" from `args`; "/prefetch" appends nothing.
void interface_page_connections(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
void interface_page_dnscache(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
void interface_page_headers(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
void interface_page_pool(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
void interface_page_stats(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
void interface_page_log(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
void interface_page_prefetch(Filebuf &page, CGIMap &args, CONNECTION_T *conn);

// Largest log buffer the "/log" page sets: a bigger one would hold a copy of that many lines per
// page view, and an administrator who mistypes a size should not switch the buffer off.
constexpr int LOGBUFFER_SIZE_MAX = 100000;
// The "/log" page's "size" argument: -1 when empty (not given), the value when it is a decimal of
// digits only from 1 to LOGBUFFER_SIZE_MAX, else 0 (refused: the page then changes nothing).
[[nodiscard]] int interface_log_size(std::string_view text);

// Form arguments: name to value, names compared exactly, in name order. Reading an absent name
// with [] gives "" (and adds it). Values are decoded; they may hold any byte but NUL.
class CGIMap : public std::map<std::string, std::string, std::less<>> {
public:
    CGIMap() = default;
    // Parsed at once; null, or more than INTERFACE_ARGS_MAX pairs, gives an empty map.
    explicit CGIMap(const char *text) { (void)parse(text); }
    // Adds the "name=value" pieces of a query or form body separated by "&", both sides
    // form-decoded; a later pair replaces an earlier one of the same name. A piece without "="
    // joins the next piece's name ("a&b=1" gives "a&b"); a last one without "=" is dropped. The
    // name ends at the piece's last "=". Returns 1, or 0 when the text holds more than
    // INTERFACE_ARGS_MAX pairs: then the map is left as it was. Null does nothing and gives 1.
    // Logs "cgi arguments: %s" at debug with the names only, since values carry passwords.
    [[nodiscard]] int parse(const char *text);
    [[nodiscard]] int parse(std::string_view text);

private:
    // False, after at most INTERFACE_ARGS_MAX pairs, when the text holds more.
    [[nodiscard]] bool parse_pairs(std::string_view text);
};

// The page of an FTP directory: breadcrumb, sort links, one row per entry (list may be null) and
// the action form. Every value is HTML-escaped; links are percent-encoded first. Sends it.
void show_dirlist(CONNECTION_T *conn, const dir_t *list);
// The "proxytest" page: on an HTTP-parent route the parent is asked to fetch a page from this
// proxy (proxy_test) and the request it made is shown, else that no parent is in use. Waits for
// the connect-back up to the General timeout. Sends it.
void show_proxytest(CONNECTION_T *conn);
// The "raw" page: the body, HTML-escaped, in a pre block. The body is left as it is. Sends it.
void show_filebuf(CONNECTION_T *conn, const Filebuf &body);
// The "score" command's page: the keyword score of the response body. Sends it.
void score_show(CONNECTION_T *conn, int score);

// The "htmltree" page: the rows of the connection's HTML stream tree (made, fed and flushed by
// the caller; none gives an empty table), or one row saying the document was too large when the
// stream stopped at a limit. Sends it.
void show_htmltree(CONNECTION_T *conn);
// Appends to `rows` those of `node` and its following siblings at `depth` (36 pixels of indent per
// level), each followed by its children one level deeper. Tag names, attribute names and values
// and texts are HTML-escaped. Walks siblings in a loop: only the tree's depth uses the stack.
void show_htmltree_node(Filebuf &rows, const htmlstream_node *node, int depth);
// The "variables" page: the template variables in name order, escaped with breaks kept visible.
void show_variables(CONNECTION_T *conn);
// The "profiles" and "mimeprofiles" page: the profiles in force, in list order.
void show_profiles(CONNECTION_T *conn);
// The "headers" page: the request's and (when there is one) the response's header blocks as
// received, escaped.
void show_headers(CONNECTION_T *conn);
// The "limits" page: the download allowance left and the upload limit (unlimited shows 4.0 GB).
void limits_show(CONNECTION_T *conn);
// The "cache" page: the object of the request's URL, violations included, or "Nothing found".
// The cache copies the object under its mutex; the page is built and sent after (times in GMT).
void cache_show(CONNECTION_T *conn);
// The rewrite-diff page of two bodies. Sends it.
void show_filebuf_diff(CONNECTION_T *conn, const Filebuf &old_body, const Filebuf &new_body);
// Its rows, appended to `rows` (a string grows geometrically, so large pages stay linear): per
// difference a "Line n" row (n from 1 in the old body), the removed and the added
// lines. A difference ends where three lines match again within 1,000 lines on each side (or
// where both bodies end in the same lines); without such a point every remaining line differs.
// Work is linear in the lines times that window.
void show_filebuf_diff_rows(std::string &rows, std::string_view old_text, std::string_view new_text);

// --- configuration files of the save and load pages ---

// Fixes, once at start-up (before a daemon leaves its start-up directory), where the save and
// load pages may go: the directory of `config` (the -c name, relative names resolved against the
// current directory; none when it is a URL) and the names never to be read or written
// (`refused`: the section file, the pid file, the log files; empty names are skipped).
void config_places_init(std::string_view config, std::initializer_list<std::string_view> refused);

enum class ConfigUse { SAVE, LOAD };
// The path a page may save to or load from for the form's `name`, or "" with `why` set. Accepted:
// the -c file itself, or a name under the configuration directory (relative, or absolute within
// it) whose pieces are letters, digits, ".", "_" and "-", none starting with ".", the last
// ending in ".xml", in an existing directory that resolves inside it. Never a refused name; for
// SAVE never a symbolic link, for LOAD never one that leads outside. A URL name is returned as
// it is for LOAD when it is an "http://" URL. Reads the file system; takes no lock.
[[nodiscard]] std::string config_place_check(std::string_view name, ConfigUse use, std::string &why);
// The forms' default: the -c file's resolved path, or the -c name when it is a URL.
[[nodiscard]] std::string config_place_default();

// The "/save" and "/load" pages.
void interface_page_save(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
void interface_page_load(Filebuf &page, CGIMap &args, CONNECTION_T *conn);

// --- cache search and URL blacklist search pages ---

// A month of the cache search form: its English name and its option markup, whose one "%s"
// takes "selected" or "".
struct CalendarMonth {
    const char *name;
    std::string option;
};
// The twelve months, January first, then a row with a null name.
extern const std::vector<CalendarMonth> calendar_months;
// The month's index in calendar_months (any case), or 12 when it names none.
[[nodiscard]] int calendar_month_index(std::string_view name);

// One date bound of the cache search form, as the form shows it and as the search uses it.
struct CacheDateBound {
    int month = 0;  // index in calendar_months
    int day = 1;
    int year = 1970;
    int hour = 0;
    int minute = 0;
    bool box = false;  // the "epoch" or "curtime" box
    time_t value = 0;
};

// What the cache search form asks, with every field in force after the defaults.
struct CacheSearchForm {
    CacheDateBound modified_after, modified_before, accessed_after, accessed_before;
    uint64_t min_size = 0;
    uint64_t max_size = 4294967295u;  // this value means no upper bound
    bool all_sizes = false;
    std::vector<std::string> errors;  // bounds that did not parse, each named, for the page
};
// Reads the form's date and size arguments at the cache clock's `now`. An absent field takes its
// default: the "after" bounds 1 January 1970 00:00, the "before" bounds the current minute (a
// "before" bound includes its whole minute); the boxes replace their whole bound (epoch, or exactly
// `now`). A size, or a bound's fields, that do not parse or name no date that exists keep their
// defaults and add a message naming the field; the page then runs no search.
[[nodiscard]] CacheSearchForm cache_search_form_read(const CGIMap &args, time_t now);

// The "/cache" and "/urlbl" pages.
void interface_page_cache(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
void interface_page_urlbl(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
