/*
 * Serves the proxy's web interface and the diagnostic pages it shows for one request.
 * interface_request picks out requests for the interface host, named as host or as an origin-form
 * path's first segment; interface_handle_request then checks access and Referer, reads any POST
 * body, parses CGI arguments, admits through interface_login (signed cookie or throttled form) and
 * runs the page pages[] maps from the path. Save and load confine file names through
 * config_place_check to the directory config_places_init records before workers start. Pages are
 * built whole in a Filebuf, then sent with their length.
 */
#include "interface.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "blowfish.h"
#include "cache.h"
#include "clientpool.h"
#include "cookies.h"
#include "dirlist.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "hstream.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "proto_http.h"
#include "protocol.h"
#include "regexp.h"
#include "section.h"
#include "serverpool.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "urlbl.h"
#include "urlcommand.h"
#include "version.h"
#include "xml.h"

namespace {

constexpr const char *PAGE_DOCTYPE = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";

// Request host and path for a page title, HTML-escaped: both come from the client.
std::string title_place(const CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    return string_to_html(req.host, 0, 0) + string_to_html(req.path, 0, 0);
}

// A relative link to a listing entry: every byte but the unreserved ones percent-encoded, so a
// name with ":" is never read as a scheme; a directory's final "/" stays.
std::string entry_href(std::string_view name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    // A trailing "/" marks a directory: it is cut before encoding so it does not become %2F, and
    // put back at the end. Example: "a b:c/" gives "a%20b%3Ac/".
    const bool is_dir = !name.empty() && name.back() == '/';
    if (is_dir) name.remove_suffix(1);
    std::string out;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            // Every other byte is taken unsigned, so bytes above 127 index the table correctly,
            // and becomes "%" and two upper-case hex digits, high nibble first: 0xC3 becomes
            // "%C3".
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    if (is_dir) out += '/';
    return out;
}

std::string html(std::string_view text) { return string_to_html(text, 0, 0); }

// A body shown as text goes whole: the escaper stops at a NUL, which would cut a binary or UTF-16
// body at its first zero byte. Each NUL is shown as the replacement character a browser shows.
std::string html_body(std::string_view text) {
    std::string out;
    // Each pass escapes the text up to the next NUL and skips that NUL: "a\0b" gives html("a"),
    // then "&#xFFFD;", then html("b"). When no NUL is left, substr with npos takes the rest and
    // the loop ends; an empty body ends on the first pass.
    for (;;) {
        const size_t nul = text.find('\0');
        out += html(text.substr(0, nul));
        if (nul == text.npos) return out;
        out += "&#xFFFD;";
        text.remove_prefix(nul + 1);
    }
}

// Equal bytes in time that depends only on the lengths.
bool secret_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string login_hmac(std::string_view key, std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // HMAC-SHA256 over text keyed by key; md_len receives the digest length, 32 bytes for SHA-256,
    // so the result is 64 lower-case hex digits.
    const unsigned char *r =
        HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(text.data()),
             text.size(), md, &md_len);
    FW_ASSERT(r != nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(md_len * 2);
    for (unsigned i = 0; i < md_len; i++) {
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 15];
    }
    return out;
}

std::optional<int64_t> parse_decimal(std::string_view s) {
    int64_t v = 0;
    const char *end = s.data() + s.size();
    // from_chars takes no leading "+" or blanks, and for a signed type would take "-", which is
    // refused by hand, so "-0" is refused too. The value must fill the whole view: "080" gives 80,
    // while "12a", "" and a number past INT64_MAX give nullopt.
    auto [p, ec] = std::from_chars(s.data(), end, v);
    if (s.empty() || s[0] == '-' || ec != std::errc() || p != end) return std::nullopt;
    return v;
}

// The name the proxy answers to: the -H host, else the General hostname.
std::string proxy_host_name() {
    // An empty option string means no -H was given.
    if (const char *name = proxy_host_option_get(); name[0] != '\0') return name;
    return general_section->hostname_get();
}

// The first Cookie value of the request as received, before header processors ran.
std::string_view request_cookie(const CONNECTION_T *conn) {
    if (conn->has_request_cookie) return conn->request_cookie;
    // The first header spelled exactly "Cookie" counts. The view points into the request, so it
    // lives only as long as conn->request.
    for (const HTTP_HEADER &h : conn->request->headers)
        if (h.name == "Cookie") return h.value;
    return {};
}

// The frame's links are relative: the route where the interface host is the first path segment
// keeps its prefix; the cookie path follows the same rule so the login reaches no other page.
std::string cookie_path(const CONNECTION_T *conn) {
    // With the path route the cookie is limited to "/<interfacehost>/"; with the Host route the
    // interface owns the whole site, so "/".
    if (conn->request->type == HEADER_ORIGIN_FORM) return std::string("/") + interfacehost + "/";
    return "/";
}

std::string login_set_cookie(const CONNECTION_T *conn, time_t now) {
    const std::string &user = conn->interface_user;
    const std::string &password = conn->interface_password;
    // interface_login calls this on every accepted request, so the login lasts
    // INTERFACE_LOGIN_SECS from the last use rather than from the first.
    const time_t expiry = now + INTERFACE_LOGIN_SECS;
    CookieHeader cookie;
    cookie.pairs.emplace_back("login", interface_login_cookie(user, password, expiry));
    std::string out = cookie.Build();
    struct tm tm {};
    gmtime_r(&expiry, &tm);
    // The attributes are appended after Build so the cookie holds only the login pair; HttpOnly
    // keeps scripts from reading it and SameSite=Strict keeps other sites' requests from carrying
    // it.
    out += "; path=" + cookie_path(conn) + "; expires=" + cookie_time_format(tm) + "; HttpOnly; SameSite=Strict";
    return out;
}

// One table for the whole process, shared by every connection; its check and failed methods take
// its lock.
LoginThrottle login_throttle;

// Three rows of four links, each {href, label}. The hrefs are relative, so they resolve under the
// Host route and under the "/<interfacehost>/" path route alike.
constexpr const char *MENU[][4][2] = {
    {{"connections", "Active connections"}, {"stats", "Statistics"}, {"dnscache", "DNS cache"},
     {"headers", "Show headers"}},
    {{"cache", "View cache entries"}, {"pool", "Connection pool"}, {"prefetch", "Prefetch queue"},
     {"urlbl", "URL blacklist"}},
    {{"config", "Config"}, {"log", "View log entries"}, {"save", "Save settings"}, {"load", "Load settings"}},
};

void response_line_add(HEADER &h, const char *name, std::string value) {
    h.headers.push_back(HTTP_HEADER{1, name, std::move(value)});
}

// Writes header and page to the client. The header goes through the writer that knows no
// connection, so no cookie filter can drop the interface's own Set-Cookie.
void interface_send(CONNECTION_T *conn, const HEADER &response, const Filebuf &page, bool with_body) {
    Filebuf out;
    // The header's keep-alive follows conn->keepalive_client, which callers clear before refusing
    // so the client is told the connection ends.
    header_send_filebuf(out, response, std::string_view(), conn->keepalive_client != 0, 2);
    LogEntry &log = conn->log_entry;
    log.status = response.status;
    // The log entry is filled before writing, so a request whose answer cannot be written is still
    // logged with the status and size meant for it.
    log.size = int64_t(page.size_get());
    log.mime = "text/html";
    if (conn->client && !(conn->flags & CONN_CLIENT_GONE)) {
        // A failed header write ends keep-alive and skips the body. With no client, or one marked
        // gone, nothing is written here and the body, when wanted, is left to http_send_body.
        if (conn->client->WriteFilebuf(&out) < 0) {
            conn->keepalive_client = 0;
            return;
        }
    }
    // HEAD requests pass with_body false; the header still carries the page's length.
    if (with_body) (void)http_send_body(conn, page);
}

// DONE read whole, TOO_LARGE past the caller's limit, MALFORMED framing, LATE past the deadline,
// FAILED the socket gave no bytes or an error.
enum class BodyRead { DONE, TOO_LARGE, MALFORMED, LATE, FAILED };

// Reads a request body from the client's socket within one deadline for the whole of it, never
// taking a byte past the body's end: what follows belongs to the next request.
class ClientBody {
public:
    // deadline_ms is absolute on the clock_ms scale; every wait in sized, chunked and line_read
    // measures against it, so a slow client cannot extend it chunk by chunk.
    ClientBody(Socket &s, int64_t deadline_ms) : s(s), deadline_ms(deadline_ms) {}

    BodyRead sized(Filebuf &out, uint64_t size) {
        // Appends: out is grown by size up front and filled from its old end. Each step takes at
        // most the bytes already buffered and at most what the body still lacks, so no read takes
        // bytes of the next request. Example: size 10 with 4 bytes buffered reads 4, waits in
        // more(), then reads the other 6. Size 0 returns DONE at once.
        uint64_t pos = out.size_get();
        out.Resize(pos + size);
        while (pos < out.size_get()) {
            if (s.in_view_get().empty())
                if (const BodyRead rc = more(); rc != BodyRead::DONE) return rc;
            const uint64_t want = std::min<uint64_t>(out.size_get() - pos, s.in_view_get().size());
            const int n = s.Read(out.data_get() + pos, int(want), -1);  // buffered: does not wait
            if (n <= 0) return BodyRead::FAILED;
            pos += uint64_t(n);
        }
        return BodyRead::DONE;
    }

    BodyRead chunked(Filebuf &out, uint64_t limit) {
        // Reads size lines and chunk data until the zero-size chunk, then the trailer section. A
        // size line may be CHUNK_LINE_MAX bytes plus its CRLF.
        std::string line;
        for (;;) {
            uint64_t size = 0;
            if (const BodyRead rc = line_read(line, CHUNK_LINE_MAX + 2); rc != BodyRead::DONE) return rc;
            if (chunk_size_parse(line, size) != 1) return BodyRead::MALFORMED;
            if (size == 0) break;
            // Room left is limit minus what out holds, with min guarding against out already past
            // limit: limit 1000, out 900 and a chunk of 200 leave room 100, so TOO_LARGE comes
            // before any of the chunk is read.
            if (size > limit - std::min(limit, out.size_get())) return BodyRead::TOO_LARGE;
            if (const BodyRead rc = sized(out, size); rc != BodyRead::DONE) return rc;
            // The data must be followed by a bare line end; reading at most 2 bytes makes anything
            // longer MALFORMED.
            if (const BodyRead rc = line_read(line, 2); rc != BodyRead::DONE) return rc;
            if (!line_empty(line)) return BodyRead::MALFORMED;
        }
        // Trailer lines are read and dropped; more than TRAILER_LINES_MAX of them without the
        // empty line that ends the body is MALFORMED.
        for (int i = 0; i < TRAILER_LINES_MAX; i++) {
            if (const BodyRead rc = line_read(line, TRAILER_LINE_MAX); rc != BodyRead::DONE) return rc;
            if (line_empty(line)) return BodyRead::DONE;
        }
        return BodyRead::MALFORMED;
    }

private:
    static constexpr size_t TRAILER_LINE_MAX = 8192;  // trailers are dropped; a longer line is no body of a form

    // A bare LF is accepted as a line end as well as CRLF.
    static bool line_empty(std::string_view line) { return line == "\r\n" || line == "\n"; }

    // Waits until more bytes are read ahead.
    BodyRead more() {
        // The deadline is checked before waiting so no wait starts once it has passed; after a
        // failed wait the clock is read again to tell a timeout (LATE) from any other failure
        // (FAILED).
        if (clock_ms() >= deadline_ms) return BodyRead::LATE;
        if (s.ReadAhead(deadline_ms) > 0) return BodyRead::DONE;
        return clock_ms() >= deadline_ms ? BodyRead::LATE : BodyRead::FAILED;
    }

    // One whole line with its end, of at most `max` bytes.
    BodyRead line_read(std::string &line, size_t max) {
        line.clear();
        for (;;) {
            // A result above 0 is a whole line, below 0 a refused one; anything else is taken as
            // no complete line yet. With no line end and more than max bytes already buffered the
            // line can never fit, so it is MALFORMED rather than waited for.
            const int n = s.GetBufferedLine(line, max);
            if (n > 0) return BodyRead::DONE;
            if (n < 0 || s.in_view_get().size() > max) return BodyRead::MALFORMED;
            if (const BodyRead rc = more(); rc != BodyRead::DONE) return rc;
        }
    }

    Socket &s;
    int64_t deadline_ms;
};

// The POST body, at most INTERFACE_BODY_MAX bytes, read whole within the General timeout. Returns
// false after answering 413 (too large), 400 (framing that is no chunked coding) or 408 (late), or
// when the body could not be read; the connection then closes.
bool interface_body_read(CONNECTION_T *conn, std::string &body) {
    HEADER &req = *conn->request;
    // Every refusal closes the connection: the body, or what is left of it, stays unread on the
    // socket.
    const auto refuse = [conn](const char *name, int status) {
        conn->keepalive_client = 0;
        (void)template_section->send(name, conn, status);
        return false;
    };
    // Two early refusals: a declared length above the limit, and a body already read by earlier
    // code that is above it. Neither reads anything from the socket.
    if ((req.flags & HEADER_HAS_LENGTH) && req.content_length > INTERFACE_BODY_MAX) return refuse("uploadlimit", 413);
    if (conn->request_body && conn->request_body->size_get() > INTERFACE_BODY_MAX) return refuse("uploadlimit", 413);
    if (conn->flags & CONN_BODY_STREAMED) {
        // Keep-alive is cleared before any byte is read, so every return below except success
        // closes the connection; the caller restores it after success.
        conn->keepalive_client = 0;
        // Without a client socket nothing can be read, and the request ends here unanswered.
        if (!conn->client || http_continue_answer(conn) < 0) return false;
        const int timeout_secs = general_section->timeout_get(conn);
        // One deadline, General's timeout from now, covers the whole body, chunked or sized.
        ClientBody reader(*conn->client, clock_ms() + int64_t(timeout_secs) * 1000);
        auto got = std::make_unique<Filebuf>();
        BodyRead rc = BodyRead::DONE;
        // A request neither chunked nor of declared length leaves rc DONE and an empty body. A
        // chunked body is held to the limit chunk by chunk; a sized one was already held to it at
        // the top.
        if (req.chunked)
            rc = reader.chunked(*got, INTERFACE_BODY_MAX);
        else if (req.flags & HEADER_HAS_LENGTH)
            rc = reader.sized(*got, req.content_length);
        switch (rc) {
        case BodyRead::DONE: break;
        case BodyRead::TOO_LARGE: return refuse("uploadlimit", 413);
        case BodyRead::MALFORMED:
            putlog(LOG_WARNING, "request: invalid chunked body received from %s", conn->client_ip.c_str());
            return refuse("badrequest", 400);
        case BodyRead::LATE:
            putlog(LOG_REQUEST, "web interface request body from %s not received within %d seconds",
                   conn->client_ip.c_str(), timeout_secs);
            return refuse("badrequest", 408);
        case BodyRead::FAILED: return false;
        }
        // The flags are cleared so no later code treats the body as still on the socket.
        conn->request_body = std::move(got);
        conn->flags &= ~(CONN_BODY_STREAMED | CONN_BODY_UNREAD);
    }
    // A request with no body leaves body as it was.
    if (conn->request_body) body.assign(conn->request_body->view_get());
    return true;
}

}  // namespace

namespace {

// The route where the interface host is an origin-form path's first segment.
bool interface_path_route(const CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    const std::string_view iface = interfacehost;
    const std::string_view path = req.path;
    // The path must be longer than the host name, start with "/", and continue with the interface
    // host in any case.
    if (path.size() <= iface.size() || path[0] != '/' || !string_prefix_nocase(path.substr(1), iface)) return false;
    // rest is what follows the segment and must be empty or start with "/" or "?": with
    // interfacehost "iface", "/iface", "/iface/stats" and "/iface?x" qualify, "/ifacex" does not.
    const std::string_view rest = path.substr(1 + iface.size());
    // A page of any site reaches this path same-origin through an intercepting listener: only a
    // Host naming the proxy makes it the interface.
    return (rest.empty() || rest[0] == '/' || rest[0] == '?') &&
           interface_host_is_proxy(req.host_header, proxy_host_name(), conn->local_ip, conn->local_port);
}

}  // namespace

bool interface_request_is(const CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    // An absolute-form or other non-origin request names the interface through its URL's host; an
    // origin-form one through its Host header or the path route.
    if (req.type != HEADER_ORIGIN_FORM) return string_equal_nocase(req.host, interfacehost);
    return string_equal_nocase(req.host_header, interfacehost) || interface_path_route(conn);
}

bool interface_request(CONNECTION_T *conn) {
    if (!interface_request_is(conn)) return false;
    HEADER &req = *conn->request;
    // An origin-form request that matched by its Host header, not the path route, is retyped so
    // interface_handle_request strips no path prefix from it.
    if (req.type == HEADER_ORIGIN_FORM && !interface_path_route(conn)) req.type = HEADER_ABSOLUTE_URL;
    return true;
}

bool interface_host_is_proxy(std::string_view host, std::string_view proxy_host, std::string_view local_ip,
                             int local_port) {
    std::string_view name = host;
    std::optional<std::string_view> port_text;
    // A bracketed host is an IPv6 literal: "[::1]:3128" gives name "::1" and port 3128, and bytes
    // after "]" other than ":port" refuse it. Otherwise the first ":" splits name and port, so any
    // unbracketed IPv6 address, having another colon in its port text, is refused.
    const bool bracketed = host.starts_with('[');
    if (bracketed) {
        const size_t close = host.find(']');
        if (close == host.npos) return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        if (!rest.empty()) port_text = rest.substr(1);
    } else if (const size_t colon = host.find(':'); colon != host.npos) {
        name = host.substr(0, colon);
        port_text = host.substr(colon + 1);
    }
    // No port means 80; a given one must be a whole decimal in 1..65535, so "host:" and "host:0"
    // are refused.
    int port = 80;
    if (port_text) {
        const auto n = parse_decimal(*port_text);
        if (!n || *n < 1 || *n > 65535) return false;
        port = int(*n);
    }
    if (name.empty()) return false;
    if (!bracketed && (string_equal_nocase(name, interfacehost) ||
                       (!proxy_host.empty() && string_equal_nocase(name, proxy_host))))
        return true;
    return string_equal_nocase(name, local_ip) && port == local_port;
}

int xatoi(std::string_view text) {
    // Returns -1 for empty text; text with no digits after blanks and sign gives 0.
    if (text.empty()) return -1;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        v = v * 10 + (text[i] - '0');
        // v before a step is at most INT_MAX + 1, so after it at most (INT_MAX + 1) * 10 + 9, well
        // inside int64.
        if (v > int64_t(INT_MAX) + 1) break;  // clamped below; no further digit can bring it back
    }
    // INT_MAX + 1 is exactly -INT_MIN, so "-2147483648" gives INT_MIN without overflow; anything
    // larger clamps: "99999999999" gives INT_MAX and its negative INT_MIN.
    if (negative) return v > int64_t(INT_MAX) ? INT_MIN : -int(v);
    return v > INT_MAX ? INT_MAX : int(v);
}

bool interface_referer_valid(std::string_view referer, std::string_view proxy_host, int local_port) {
    // Only an http Referer with no user or password can pass.
    const auto url = url_parse(referer);
    if (!url || url->protocol != "http" || !url->user.empty() || !url->password.empty()) return false;
    // url_parse takes any two bytes after the scheme's colon for "//"; a Referer spells them out.
    if (referer.substr(url->protocol.size(), 3) != "://") return false;
    // url_parse takes the credentials at the last "@"; any "@" in the authority is user information.
    const size_t authority = url->protocol.size() + 3;
    const std::string_view rest = referer.substr(authority);
    const std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
    if (auth.find('@') != std::string_view::npos) return false;
    // url_parse drops blanks, control bytes and bytes above 127 from the host, so "fern watch.proxy"
    // would compare equal: a name holding any of them is not exactly the name.
    const auto stripped = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 32 || b >= 128;
    };
    if (std::any_of(auth.begin(), auth.end(), stripped)) return false;
    // The interface host matches at any port; the -H name only together with the listener's port.
    if (string_equal_nocase(url->host, interfacehost)) return true;
    return !proxy_host.empty() && string_equal_nocase(url->host, proxy_host) && url->port == local_port;
}

int interface_check_referer(CONNECTION_T *conn) {
    const std::string &referer = conn->request->referer;
    // Returns 1 for a Referer that passes interface_referer_valid, else 0; a missing and a wrong
    // Referer are both logged under LOG_SECURITY.
    if (referer.empty()) {
        putlog(LOG_SECURITY, "web interface request without referer");
        return 0;
    }
    if (interface_referer_valid(referer, proxy_host_name(), conn->local_port)) return 1;
    putlog(LOG_SECURITY, "web interface request from invalid referer (%s)", referer.c_str());
    return 0;
}

std::string interface_login_token(std::string_view user, std::string_view password) {
    // The token is user:password encrypted with itself as key, then URL-encoded: it changes only
    // when the credentials change, so a cookie made under old credentials fails at the token
    // check.
    std::string text(user);
    text += ':';
    text += password;
    return url_encode(blowfish_encrypt(text, text));
}

std::string interface_login_cookie(std::string_view user, std::string_view password, time_t expiry) {
    // The HMAC key is the same user:password text, and the MAC covers token and expiry joined by
    // "-", so neither part can be changed without the credentials. The result reads
    // "<token>-<expiry>-<mac>".
    std::string key(user);
    key += ':';
    key += password;
    std::string signed_text = interface_login_token(user, password) + "-" + std::to_string(int64_t(expiry));
    const std::string mac = login_hmac(key, signed_text);
    return signed_text + "-" + mac;
}

bool interface_login_cookie_valid(std::string_view value, std::string_view user, std::string_view password,
                                  time_t now) {
    // The value must hold exactly two "-": a third one anywhere refuses it, so the token, expiry
    // and MAC parts are fixed by the first two.
    const size_t first = value.find('-');
    if (first == value.npos) return false;
    const size_t second = value.find('-', first + 1);
    if (second == value.npos || value.find('-', second + 1) != value.npos) return false;
    const std::string_view token = value.substr(0, first);
    const std::string_view expiry_text = value.substr(first + 1, second - first - 1);
    const std::string_view mac = value.substr(second + 1);
    const auto expiry = parse_decimal(expiry_text);
    // The expiry must lie after now and no further ahead than a fresh cookie's lifetime plus
    // INTERFACE_LOGIN_SKEW_SECS; a cookie claiming a later expiry is refused even when its MAC
    // checks out.
    if (!expiry || *expiry <= int64_t(now) || *expiry > int64_t(now) + INTERFACE_LOGIN_SECS + INTERFACE_LOGIN_SKEW_SECS)
        return false;
    std::string key(user);
    key += ':';
    key += password;
    // Both comparisons run before either result is used, so the time spent does not tell which
    // part was wrong. The MAC is recomputed over the value's own "<token>-<expiry>" text as
    // presented.
    const bool token_ok = secret_equal(token, interface_login_token(user, password));
    const bool mac_ok = secret_equal(mac, login_hmac(key, value.substr(0, second)));
    return token_ok && mac_ok;
}

LoginThrottle::Verdict LoginThrottle::check(const std::string &address, time_t now) {
    // Allowed when the address has no entry or its lock has run out. The first check during a lock
    // returns Locked and marks it logged, later ones LockedLogged, so each lockout is logged once.
    std::lock_guard guard(lock);
    const auto it = entries.find(address);
    if (it == entries.end() || it->second.locked_until <= now) return Verdict::Allowed;
    if (it->second.lock_logged) return Verdict::LockedLogged;
    it->second.lock_logged = true;
    return Verdict::Locked;
}

void LoginThrottle::failed(const std::string &address, time_t now) {
    std::lock_guard guard(lock);
    auto it = entries.find(address);
    // A new address in a full table evicts the entry whose window started first, found by a linear
    // scan, so the table never holds more than LOGIN_TABLE_MAX addresses.
    if (it == entries.end()) {
        if (entries.size() >= LOGIN_TABLE_MAX) {
            auto oldest = entries.begin();
            for (auto e = entries.begin(); e != entries.end(); ++e)
                if (e->second.window_start < oldest->second.window_start) oldest = e;
            entries.erase(oldest);
        }
        it = entries.emplace(address, Entry{}).first;
    }
    Entry &e = it->second;
    // Failures count within LOGIN_WINDOW_SECS of the first one; a failure after the window, or the
    // first ever, starts a new window at one.
    if (e.failures == 0 || now - e.window_start >= LOGIN_WINDOW_SECS) {
        e.window_start = now;
        e.failures = 0;
    }
    // Reaching LOGIN_FAILURES_MAX locks the address for LOGIN_LOCKOUT_SECS and starts counting
    // afresh; lock_logged is reset so the next check logs the new lockout.
    if (++e.failures >= LOGIN_FAILURES_MAX) {
        e.locked_until = now + LOGIN_LOCKOUT_SECS;
        e.lock_logged = false;
        e.failures = 0;
    }
}

void interface_page_config(Filebuf &page, CGIMap &args, CONNECTION_T *conn) {
    // operator[] inserts an empty value for a missing name, so each of these reads as "" when
    // absent.
    const std::string section = args["section"];
    const std::string subsection = args["subsection"];
    const std::string action = args["action"];
    const std::string dialog = args["dialog"];
    const std::string matchname = args["matchname"];
    const std::string matchvalue = args["matchvalue"];

    page.Add("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr>\n"
             "<td align=\"left\"><table class=\"dialog\" width=\"100%\">\n"
             "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Select a Section to Configure</td></tr>"
             "<tr><td align=\"center\">\n<form action=\"config\" method=\"POST\">\n<select name=\"section\">\n"
             "<option value=\"\">Select a section\n");
    // One option per section, the one whose name_get equals the posted section preselected.
    for (const auto &[name, s] : Section::map) {
        const std::string shown = s->name_get();
        page.Add("<option value=\"" + html(shown) + "\"" + (shown == section ? " selected" : "") + ">" +
                 html(s->comment_get()) + "\n");
    }
    page.Add("</select>\n<input type=\"submit\" value=\"Submit\"></form></td></tr>\n</table></td>\n");
    // The search form carries the chosen section along in a hidden field, so a search keeps the
    // section.
    page.Add("<td align=\"right\"><form action=\"config\" method=\"POST\">\n<input type=\"hidden\" "
             "name=\"section\" value=\"" + html(section) + "\">\n<table class=\"dialog\"><tr><td align=\"center\" "
             "class=\"dialoghead\" colspan=\"2\">Search entries</td></tr>\n<tr><td>Option: <input type=\"text\" "
             "name=\"matchname\" value=\"" + html(matchname) + "\" size=\"20\"> Value: <input type=\"text\" "
             "name=\"matchvalue\" value=\"" + html(matchvalue) + "\" size=\"20\"></td><td><input type=\"submit\" "
             "value=\"Submit\"></td></tr>\n</table></form></td>\n</tr></table>\n<br>\n");

    const auto found = Section::map.find(section);
    Section *chosen = found == Section::map.end() ? nullptr : found->second;
    StringList errors;
    // A dialog request outranks everything else and runs only for an existing section.
    if (!dialog.empty()) {
        if (chosen) chosen->interface_dialog(page, args, conn, errors);
    } else if (!section.empty()) {
        // A section that does not exist is never acted on: the chooser is the whole answer.
        if (chosen) {
            // An action runs first; if it returns errors and the request named a subsection, the
            // dialog is shown again with them, else the section's normal view is.
            if (!action.empty()) errors = chosen->interface_action(page, args, conn);
            if (!errors.empty() && !subsection.empty())
                chosen->interface_dialog(page, args, conn, errors);
            else
                chosen->interface(page, args, conn, errors);
        }
    } else if (!matchname.empty() || !matchvalue.empty()) {
        // With no section but a search term, every section renders with the same args and an empty
        // error list.
        for (const auto &[name, s] : Section::map) s->interface(page, args, conn, errors);
    }
}

namespace {

constexpr const char *LOG_SIZE_ERROR = "Log buffer size must be between 1 and 100000";

// Alternating classes for table rows, even at row 0.
const char *row_class(size_t row) { return row % 2 == 0 ? "listeven" : "listodd"; }

// Read once, before any lock a page takes.
int page_line_length() { return general_section ? general_section->linelength_get() : 0; }

std::string cell(std::string_view text, int line_length) { return string_to_html(text, HTML_NEWLINES, line_length); }

void header_rows(Filebuf &page, const char *title, const std::vector<HTTP_HEADER> &lines, size_t &row,
                 int line_length) {
    page.Add("<tr><td><table class=\"list\">\n");
    page.Addf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">%s</td></tr>\n", title);
    page.Add("<tr class=\"listhead\"><td>Type</td><td>Value</td></tr>\n");
    for (const HTTP_HEADER &h : lines) {
        page.Addf("<tr class=\"%s\"><td>", row_class(row++));
        page.Add(cell(h.name, line_length));
        page.Add("</td><td>");
        page.Add(cell(h.value, line_length));
        page.Add("</td></tr>\n");
    }
    page.Add("</table></td></tr>\n");
}

}  // namespace

int interface_log_size(std::string_view text) {
    // Three results: -1 for an empty field (leave the size alone), 0 for a refused one, else the
    // size: "50" gives 50, while "abc", "0" and "-5" give 0.
    if (text.empty()) return -1;
    const std::optional<int64_t> n = parse_decimal(text);
    if (!n || *n < 1 || *n > LOGBUFFER_SIZE_MAX) return 0;
    return int(*n);
}

void interface_page_connections(Filebuf &page, CGIMap &, CONNECTION_T *) {
    const int line_length = page_line_length();
    // The page is built from a copied vector of rows.
    const std::vector<ThreadRow> rows = thread_table_snapshot();
    page.Add("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td>\n"
             "<table class=\"list\">\n"
             "<tr class=\"listhead\"><td colspan=\"7\" align=\"center\"><b>Transferring</b></td></tr>\n"
             "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Method</td><td>URL</td></tr>\n");
    for (size_t i = 0; i < rows.size(); i++) {
        const ThreadRow &r = rows[i];
        page.Addf("<tr class=\"%s\"><td>%u</td><td>", row_class(i), r.client_id);
        page.Add(cell(r.client_ip, line_length));
        page.Addf("</td><td>%d</td><td>", r.requests);
        // An empty method or URL shows as NONE.
        page.Add(r.method.empty() ? std::string("NONE") : cell(r.method, line_length));
        page.Add("</td><td>");
        page.Add(r.url.empty() ? std::string("NONE") : cell(r.url, line_length));
        page.Add("</td></tr>\n");
    }
    page.Add("</table>\n</td></tr> <tr><td><br></td></tr> <tr><td>\n");
    if (ClientPool *pool = client_pool_get()) pool->show_connections(&page);
    page.Add("</td></tr> </table>\n");
}

void interface_page_dnscache(Filebuf &page, CGIMap &, CONNECTION_T *) {
    const int line_length = page_line_length();
    const std::vector<DnsCacheRow> rows = dnscache_snapshot(time(nullptr));
    page.Add("<table class=\"list\">\n"
             "<tr class=\"listhead\"><td>Hostname</td><td>IP address</td><td>Age</td></tr>\n");
    for (size_t i = 0; i < rows.size(); i++) {
        page.Addf("<tr class=\"%s\"><td>", row_class(i));
        page.Add(cell(rows[i].host, line_length));
        page.Add("</td><td>");
        page.Add(cell(rows[i].address, line_length));
        page.Addf("</td><td>%lld</td></tr>\n", static_cast<long long>(rows[i].age_secs));
    }
    page.Add("</table>\n");
}

void interface_page_headers(Filebuf &page, CGIMap &, CONNECTION_T *conn) {
    const int line_length = page_line_length();
    const HEADER &req = *conn->request;
    size_t row = 0;  // the classes run on across both tables
    header_rows(page, "Unfiltered", req.headers, row, line_length);
    page.Add("<tr><td><br></td></tr>\n");
    header_rows(page, "Filtered", req.filtered, row, line_length);
}

void interface_page_pool(Filebuf &page, CGIMap &, CONNECTION_T *) {
    const int line_length = page_line_length();
    std::vector<ServerPoolRow> rows;
    // Without a server pool the table is shown empty.
    if (ServerPool *pool = server_pool_get()) rows = pool->Snapshot();
    page.Add("<table class=\"list\">\n"
             "<tr class=\"listhead\"><td>Protocol</td><td>Host</td><td>Port</td><td>Username</td><td>Age</td></tr>\n");
    for (size_t i = 0; i < rows.size(); i++) {
        const ServerPoolRow &r = rows[i];
        page.Addf("<tr class=\"%s\"><td>", row_class(i));
        page.Add(cell(r.protocol, line_length));
        page.Add("</td><td>");
        page.Add(cell(r.host, line_length));
        page.Addf("</td><td>%d</td><td>", r.port);
        page.Add(r.user.empty() ? std::string("(none)") : cell(r.user, line_length));
        page.Addf("</td><td>%lld</td></tr>\n", static_cast<long long>(r.age_secs));
    }
    page.Add("</table>");
}

void interface_page_stats(Filebuf &page, CGIMap &, CONNECTION_T *) {
    const int line_length = page_line_length();
    if (Stats *stats = globalstats_get()) stats->Display(&page, line_length);
}

void interface_page_log(Filebuf &page, CGIMap &args, CONNECTION_T *) {
    const int line_length = page_line_length();
    // Looks names up with find, so unlike operator[] it adds nothing to args.
    const auto arg = [&args](const char *name) -> std::string_view {
        const auto it = args.find(name);
        return it == args.end() ? std::string_view() : std::string_view(it->second);
    };
    const std::string_view pattern = arg("pattern");
    const int size = interface_log_size(arg("size"));
    LOGBUFFER *lb = log_buffer_get();
    // A refused size changes nothing at all, so a mistyped form never clears the lines either.
    if (lb && size != 0) {
        // Clearing comes before resizing, and both only when size is not 0: with an empty size
        // field (-1) a clear still runs and the size stays.
        if (arg("clear") == "on") logbuffer_clear(lb);
        if (size > 0) logbuffer_resize(lb, size);
    }
    int capacity = 0;
    // Capacity is read after any resize, so the form shows the size now in force.
    const std::vector<std::string> lines = lb ? logbuffer_lines(lb, capacity) : std::vector<std::string>();

    page.Add("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n"
             "<table class=\"bigdialog\">\n"
             "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Regular expression match</td></tr>\n");
    if (size == 0) page.Addf("<tr><td align=\"center\" colspan=\"2\">%s</td></tr>\n", LOG_SIZE_ERROR);
    page.Add("<form action=\"log\" method=\"POST\">\n"
             "<tr><td align=\"center\" colspan=\"2\"><input type=\"text\" name=\"pattern\" value=\"");
    page.Add(string_to_html(pattern, 0, 0));
    page.Addf("\" size=\"80\"></td></tr>\n"
              "<tr><td align=\"center\">Log buffer size: <input type=\"text\" name=\"size\" value=\"%d\" "
              "size=\"10\"></td>\n"
              "<td align=\"center\">Clear: <input type=\"checkbox\" name=\"clear\"></td></tr>"
              "<tr><td><br></td></tr> <tr class=\"dialogfoot\"><td align=\"center\" colspan=\"2\">"
              "<input type=\"submit\" value=\"Submit\"></td></tr>\n"
              "</form> </table></td></tr> <tr><td><br></td></tr>\n"
              "<tr><td align=\"center\"><table class=\"list\">\n",
              capacity);
    // An invalid pattern is logged by reg_compile and filters nothing.
    const RegexPtr re = pattern.empty() ? RegexPtr() : reg_compile(std::string(pattern).c_str(), REG_POSIX_ICASE);
    size_t row = 0;
    for (const std::string &line : lines) {
        // reg_exec returning non-zero means no match: such lines are skipped, and row counts only
        // the lines shown.
        if (re && reg_exec(re.get(), line) != 0) continue;
        page.Addf("<tr class=\"%s\"><td>", row_class(row++));
        page.Add(cell(line, line_length));
        page.Add("</td></tr>\n");
    }
    page.Add("</table></td></tr></table>\n");
}

void interface_page_prefetch(Filebuf &, CGIMap &, CONNECTION_T *) {}

// Walked until the null sentinel; paths are matched ignoring case and without any query.
const InterfacePage pages[] = {
    {"/connections", interface_page_connections},
    {"/dnscache", interface_page_dnscache},
    {"/headers", interface_page_headers},
    {"/config", interface_page_config},
    {"/save", interface_page_save},
    {"/load", interface_page_load},
    {"/log", interface_page_log},
    {"/cache", interface_page_cache},
    {"/pool", interface_page_pool},
    {"/prefetch", interface_page_prefetch},
    {"/stats", interface_page_stats},
    {"/urlbl", interface_page_urlbl},
    {nullptr, nullptr},
};

const InterfacePage *interface_page_find(std::string_view path) {
    // The query is cut off first: "/log?x=1" finds "/log".
    path = path.substr(0, path.find('?'));
    for (const InterfacePage *p = pages; p->path; p++)
        if (string_equal_nocase(path, p->path)) return p;
    return nullptr;
}

int interface_login(CONNECTION_T *conn, const CGIMap &args, bool is_post, HEADER &response, Filebuf &page) {
    const std::string &user = conn->interface_user;
    const std::string &password = conn->interface_password;
    // With no user or no password configured the interface needs no login.
    if (user.empty() || password.empty()) return 1;
    const time_t now = time(nullptr);
    const CookieHeader presented(request_cookie(conn));
    // Only the first "login" pair is judged: a valid one renews the cookie and admits the request,
    // an invalid one is logged and the loop stops, falling through to the form check.
    for (const auto &[name, value] : presented.pairs) {
        if (name != "login") continue;
        if (interface_login_cookie_valid(value, user, password, now)) {
            response_line_add(response, "Set-Cookie", login_set_cookie(conn, now));
            return 1;
        }
        putlog(LOG_SECURITY, "web interface login cookie refused from %s", conn->client_ip.c_str());
        break;
    }
    const auto u = args.find("username");
    const auto p = args.find("password");
    // Form credentials count only from a POST holding both fields.
    if (is_post && u != args.end() && p != args.end()) {
        // The socket's peer, never a forwarded address a client can write itself.
        const std::string &address = conn->client_ip;
        const LoginThrottle::Verdict verdict = login_throttle.check(address, now);
        // A locked address is neither checked nor counted; it is logged only on the first refusal
        // of each lockout.
        if (verdict == LoginThrottle::Verdict::Locked)
            putlog(LOG_SECURITY, "web interface login from %s refused for %d seconds", address.c_str(),
                   int(LOGIN_LOCKOUT_SECS));
        if (verdict == LoginThrottle::Verdict::Allowed) {
            // Both fields are compared before either result is used, so timing does not show
            // whether the user name was right.
            const bool user_ok = secret_equal(u->second, user);
            const bool password_ok = secret_equal(p->second, password);
            if (user_ok && password_ok) {
                response_line_add(response, "Set-Cookie", login_set_cookie(conn, now));
                return 1;
            }
            // Every wrong pair counts against the peer address; the user name tried is logged.
            login_throttle.failed(address, now);
            putlog(LOG_SECURITY, "web interface login failed for %s from %s", u->second.c_str(), address.c_str());
        }
    }
    page.Add("<table class=\"bigdialog\">\n<form action=\"");
    // The form posts back to the path it was shown on, made a same-host reference and escaped.
    page.Add(html(same_host_reference(conn->request->path)));
    page.Add("\" method=\"POST\">\n"
             "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Web interface login</td></tr>\n"
             "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\"></td></tr>\n"
             "<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"80\"></td></tr>\n"
             "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
             "</form>\n</table>\n");
    // 0 means the login form was written and no page may follow.
    return 0;
}

void interface_handle_request(CONNECTION_T *conn) {
    HEADER &req = *conn->request;
    // A body still on the socket is read only for a request that may act on it; otherwise the
    // answer goes out and the connection ends, and the answer says so.
    const int keepalive = conn->keepalive_client;
    if (conn->flags & CONN_BODY_UNREAD) conn->keepalive_client = 0;
    const std::string_view iface = interfacehost;
    std::string_view p = req.path;
    const bool origin_form = req.type == HEADER_ORIGIN_FORM;
    // On the path route "/<interfacehost>" is dropped from the path: "/iface/stats" leaves
    // "/stats", "/iface" leaves "". min never removes more than the path holds.
    if (origin_form) p.remove_prefix(std::min(p.size(), 1 + iface.size()));

    // Templates are served before the access check, to any client.
    if (p.size() >= 9 && string_prefix_nocase(p, "/template")) {
        // A name follows only "/template/"; anything else names no template.
        std::string_view name;
        // Example: "/template/uparrow?x=1" names "uparrow"; "/template" and "/templates" name none
        // and get the 404 "unknown" template, as does a name send does not know.
        if (p.size() > 10 && p[9] == '/') name = p.substr(10);
        name = name.substr(0, name.find('?'));
        if (name.empty() || template_section->send(name, conn, 200) == 0)
            (void)template_section->send("unknown", conn, 404);
        return;
    }
    // Compared against the full request path, not p.
    const bool is_userstats = string_equal_nocase(req.path, "/userstats");
    // Every page but the statistics one needs the web interface right.
    if (!is_userstats && !(conn->access_rights & ACCESS_WEB_INTERFACE)) {
        (void)template_section->send("noaccess", conn, 403);
        return;
    }
    auto response = header_new();
    response->type = HEADER_RESPONSE;
    response->status = 200;
    // On the path route, a request for "/<interfacehost>" itself, or with a query right after it,
    // is sent to "<interfacehost>/", which a browser resolves against "/<interfacehost>" to
    // "/<interfacehost>/", so the relative menu links land under the prefix.
    if (origin_form && (p.empty() || p[0] != '/')) {
        response->status = 302;
        response->flags = HEADER_HAS_LENGTH;
        response->content_length = 0;
        response->location = std::string(iface) + "/";
        interface_send(conn, *response, Filebuf(), false);
        return;
    }
    const bool is_post = string_equal_nocase(req.method, "POST");
    // "/userstats" reads no arguments, and any client may ask for it: nothing of its request is parsed.
    const bool referer_ok = !is_userstats && interface_check_referer(conn) == 1;
    std::string body;
    // The statistics page acts on nothing but answers any client: its body is taken (and dropped)
    // so the answer is not cut short by a reset.
    if (is_post && (referer_ok || is_userstats)) {
        // On success the keep-alive saved on entry is restored; on failure interface_body_read has
        // already answered or given up and the connection closes.
        if (!interface_body_read(conn, body)) return;
        conn->keepalive_client = keepalive;
    }

    // Read before any page is formatted: no section lock is held while the page is built.
    const std::string host = proxy_host_name().substr(0, 255);
    const int line_length = general_section->linelength_get();

    char date[64];
    const time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    // An HTTP date in GMT, the form the Date header takes.
    strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &tm);
    response_line_add(*response, "Date", date);
    response->content_type = "text/html";
    // no-store keeps pages out of caches, and X-Frame-Options DENY keeps any site from framing the
    // interface.
    response->cache_control = "no-store";
    response_line_add(*response, "X-Frame-Options", "DENY");

    CGIMap args;
    if (referer_ok) {
        // A POST reads its arguments from the body only; any other method from the query after "?"
        // in the stripped path.
        std::string_view text = body;
        if (!is_post) {
            const size_t q = p.find('?');
            text = q == p.npos ? std::string_view() : p.substr(q + 1);
        }
        // parse returns 0 when the text holds more than INTERFACE_ARGS_MAX pairs; nothing is then
        // taken and the request is refused with 413 and a closed connection.
        if (args.parse(text) == 0) {
            putlog(LOG_REQUEST, "web interface arguments refused: more than %zu pairs", INTERFACE_ARGS_MAX);
            conn->keepalive_client = 0;
            (void)template_section->send("uploadlimit", conn, 413);
            return;
        }
    }

    Filebuf page;
    page.Add(PAGE_DOCTYPE);
    page.Add("<html><head>\n<title>Fernwatch ");
    page.Add(html(VERSION));
    page.Add(" web interface for ");
    page.Add(html(host));
    page.Add("</title></head>\n<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n");
    (void)template_section->insert(conn, page, "tooltip");
    (void)template_section->insert(conn, page, "interfacehead");
    page.Add("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n<tr><td align=\"center\">\n");
    // The statistics page shows the requesting user's own statistics, when there are any, and
    // needs no login.
    if (is_userstats) {
        if (conn->user_stats) conn->user_stats->Display(&page, line_length);
    } else if (interface_login(conn, args, is_post, *response, page) == 1) {
        page.Add("</td></tr><tr><td><br></td></tr>\n<tr class=\"topmenu\"><td>Top Menu</td></tr>\n"
                 "<tr><td><table class=\"menu\"><tr align=\"center\">\n");
        for (size_t row = 0; row < std::size(MENU); row++) {
            if (row > 0) page.Add("<tr align=\"center\">\n");
            for (const auto &cell : MENU[row]) page.Addf("<td><a href=\"%s\">%s</a></td>", cell[0], cell[1]);
            page.Add("</tr>\n");
        }
        page.Add("</table></td></tr>\n<tr><td><br></td></tr><tr><td>\n");
        // An unknown path shows just the menu.
        if (const InterfacePage *row = interface_page_find(p); row && row->show) row->show(page, args, conn);
    }
    page.Add("</td></tr></table></body></html>\n");
    // Content-Length is the whole page even for HEAD, whose body is not sent.
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = page.size_get();
    interface_send(conn, *response, page, !(conn->flags & CONN_HEAD));
}

int interface_stylesheet(CONNECTION_T *conn, Filebuf &page) { return template_section->insert(conn, page, "interface.css"); }

// Answers 200 with the page for the diagnostic pages; unlike interface_handle_request it adds no
// Date, no-store or frame header.
void interface_send_response(CONNECTION_T *conn, const Filebuf &page) {
    auto response = header_new();
    response->type = HEADER_RESPONSE;
    response->status = 200;
    response->flags = HEADER_HAS_LENGTH;
    response->content_length = page.size_get();
    response->content_type = "text/html";
    response->cache_control = "no-cache";

    LogEntry &log = conn->log_entry;
    log.status = 200;
    log.size = int64_t(page.size_get());
    log.mime = "text/html";

    // The header writer takes the client's keep-alive from conn; conn->response is left alone.
    (void)header_send(*response, conn, 0, 2);
    (void)http_send_body(conn, page);
}

// A null text is a success that adds nothing.
int CGIMap::parse(const char *text) { return text ? parse(std::string_view(text)) : 1; }

int CGIMap::parse(std::string_view text) {
    // Pairs go into a fresh map first, so text with too many pairs leaves this map unchanged. Then
    // they replace equal names here, keeping pairs parsed before.
    CGIMap fresh;
    if (!fresh.parse_pairs(text)) return 0;
    if (loglevel & LOG_DEBUG) {
        std::string names;
        // Only names are logged, never values, which can hold a password.
        for (const auto &kv : fresh) names += (names.empty() ? "" : ",") + kv.first;
        putlog(LOG_DEBUG, "cgi arguments: %s", names.c_str());
    }
    for (auto &kv : fresh) insert_or_assign(kv.first, std::move(kv.second));
    return 1;
}

bool CGIMap::parse_pairs(std::string_view text) {
    size_t pairs = 0;
    size_t start = 0;
    size_t eq = std::string_view::npos;  // last "=" of the current piece
    // i runs one past the end so the last piece is ended like one before "&".
    for (size_t i = 0; i <= text.size(); i++) {
        if (i < text.size() && text[i] == '=') {
            eq = i;
            continue;
        }
        if (i < text.size() && text[i] != '&') continue;
        // A piece with no "=" is not ended: the next piece joins it, so "a&b=c" gives key "a&b"
        // and value "c", and a last piece without "=" is dropped. The key ends at the piece's last
        // "=": "k=v=w" gives key "k=v" and value "w".
        if (eq == std::string_view::npos) continue;  // joined with the next piece, or dropped at the end
        // The count is checked before insertion, so INTERFACE_ARGS_MAX pairs pass and one more
        // refuses the whole text. A repeated name keeps its last value.
        if (++pairs > INTERFACE_ARGS_MAX) return false;
        (*this)[url_decode(text.substr(start, eq - start))] = url_decode(text.substr(eq + 1, i - eq - 1));
        start = i + 1;
        eq = std::string_view::npos;
    }
    return true;
}

void show_dirlist(CONNECTION_T *conn, const dir_t *list) {
    const HEADER &req = *conn->request;
    // Host and path are escaped; the port is a number.
    const std::string title = "Directory listing for ftp://" + html(req.host) + ":" + std::to_string(req.port) +
                              html(req.path);
    Filebuf page;
    page.Add(PAGE_DOCTYPE);
    page.Add("<html><head><title>");
    page.Add(title);
    page.Add("</title></head>\n<body>\n");
    (void)interface_stylesheet(conn, page);
    page.Add("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n");
    page.Add("<table class=\"ftphead\"><tr><td>");
    // The path arrives percent-encoded, and the breadcrumb encodes its links itself: encoding
    // it again would link to "%20" instead of a blank.
    page.Add(path_to_url(*percent_decode(req.path, PERCENT_PATH)));
    page.Add("</td></tr></table>\n<br>\n");
    page.Add("<table class=\"list\">\n<tr class=\"dialoghead\"><td></td>");
    // Each field gets descending and ascending links, relative "?" queries on the same listing,
    // with arrow images from the interface's templates.
    for (const char *field : {"name", "size", "date"}) {
        page.Addf("<td>%s <a href=\"?order=descending&field=%s\"><img src=\"http://%s/template/uparrow\" "
                  "border=\"0\"></a><a href=\"?order=ascending&field=%s\"><img src=\"http://%s/template/"
                  "downarrow\" border=\"0\"></a></td>",
                  field, field, interfacehost, field, interfacehost);
    }
    page.Add("</tr>\n<form action=\"");
    page.Add(html(same_host_reference(req.path)));
    page.Add("\" method=\"GET\">\n");
    int row = 0;
    for (const dir_t *e = list; e; e = e->next, row++) {
        // The escaped name serves as checkbox value and link text; the link target goes through
        // entry_href and then escaping for the attribute.
        const std::string name = html(e->name);
        page.Addf("<tr class=\"%s\">", row % 2 == 0 ? "listeven" : "listodd");
        page.Add("<td><input type=\"checkbox\" name=\"filename\" value=\"");
        page.Add(name);
        page.Add("\"></td><td><a href=\"");
        page.Add(html(entry_href(e->name)));
        page.Add("\">");
        page.Add(name);
        page.Add("</a></td><td>");
        page.Add(e->is_dir ? std::string("DIR") : filesize(e->size));
        char date[64];
        struct tm tm = e->tm;
        // The weekday of the listed date, which the listing itself does not give.
        const time_t t = timegm(&tm);
        // timegm normalises tm and gmtime_r refills it with tm_wday, which %a needs.
        gmtime_r(&t, &tm);
        strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &tm);
        page.Add("</td><td>");
        page.Add(date);
        page.Add("</td></tr>\n");
    }
    page.Add("<tr class=\"dialogfoot\"><td colspan=\"4\">\n");
    // Radio buttons posting the chosen action as "action", with one shared "argument" field.
    static constexpr const char *ACTIONS[][2] = {{"Delete:", "delete"},      {"Rename:", "rename"},
                                                 {"Mkdir:", "mkdir"},        {"Rmdir:", "rmdir"},
                                                 {"Regexp match:", "rematch"}, {"Raw command:", "raw"}};
    for (const auto &a : ACTIONS) page.Addf("%s <input type=\"radio\" name=\"action\" value=\"%s\">\n", a[0], a[1]);
    page.Add("</td></tr>\n<tr class=\"dialogfoot\"><td colspan=\"4\">Argument: <input type=\"text\" "
             "name=\"argument\" size=\"80\"> <input type=\"submit\" value=\"Submit\"></td></tr>\n");
    page.Add("</form>\n");
    page.Add("</td></tr></table></table></body></html>\n");
    interface_send_response(conn, page);
}

void show_filebuf(CONNECTION_T *conn, const Filebuf &body) {
    Filebuf page;
    page.Add(PAGE_DOCTYPE);
    page.Add("<html><head><title>Raw contents of ");
    page.Add(title_place(conn));
    page.Add("</title></head>\n<body>\n");
    (void)interface_stylesheet(conn, page);
    page.Add("<pre>\n");
    // The body is escaped whole, NULs replaced as html_body does, inside <pre> so line breaks
    // stay.
    page.Add(html_body(body.view_get()));
    page.Add("</pre>\n</body></html>\n");
    interface_send_response(conn, page);
}

void score_show(CONNECTION_T *conn, int score) {
    const std::string place = title_place(conn);
    Filebuf page;
    page.Add(PAGE_DOCTYPE);
    page.Add("<html><head><title>Keyword score for ");
    page.Add(place);
    page.Add("</title></head>\n<body>\n");
    (void)interface_stylesheet(conn, page);
    page.Add("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n");
    page.Add("<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td align=\"center\">Keyword score for ");
    page.Add(place);
    page.Add("</td></tr>\n");
    page.Addf("<tr><td align=\"center\">%d</td></tr>\n", score);
    page.Add("</table></td></tr></table></body></html>\n");
    interface_send_response(conn, page);
}

void show_proxytest(CONNECTION_T *conn) {
    // The title names what the client asked for, before proxy_test rewrites the request.
    const std::string place = title_place(conn);
    Filebuf page;
    page.Add(PAGE_DOCTYPE);
    page.Add("<html><head><title>Proxy test for ");
    page.Add(place);
    page.Add("</title></head>\n<body>\n");
    (void)interface_stylesheet(conn, page);
    page.Add("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n");
    page.Add("<table class=\"centerdialog\">\n");
    // Only a request forwarded to an HTTP parent is tested.
    if (conn->forward_type != FORWARD_HTTP) {
        page.Add("<tr><td>Not forwarding through HTTP proxy</td></tr>\n");
    } else {
        // proxy_test gives the raw header the parent sent back, or nothing when it failed to
        // connect back; the title was taken before it ran.
        const auto back = proxy_test(conn);
        const std::string parent = html(conn->peer_host) + ":" + std::to_string(conn->peer_port);
        if (back) {
            page.Add("<tr><td>Headers received from ");
            page.Add(parent);
            page.Add("</td></tr>\n<tr><td><pre>");
            page.Add(html(back->raw));
            page.Add("</pre></td></tr>\n");
        } else {
            page.Add("<tr><td>");
            page.Add(parent);
            page.Add(" failed to connect back</td></tr>\n");
        }
    }
    page.Add("</table> </td></tr></table> </body></html>\n");
    interface_send_response(conn, page);
}

namespace {

// Line breaks and blanks of a value stay visible in a table cell.
constexpr int HTML_VISIBLE = HTML_NEWLINES | HTML_SPACES;
constexpr int HTMLTREE_INDENT_PX = 36;  // indentation of one tree level
// How far the diff looks ahead on each side for lines that match again: its work per difference
// stays proportional to this, so two bodies differing everywhere cost lines times window.
constexpr size_t DIFF_WINDOW_LINES = 1000;
constexpr size_t DIFF_SYNC_LINES = 3;  // equal lines that end a difference

// The head of a diagnostic page up to its style sheet; `title` is already escaped.
void page_head(CONNECTION_T *conn, Filebuf &page, std::string_view title) {
    page.Add(PAGE_DOCTYPE);
    page.Add("<html><head><title>");
    page.Add(title);
    page.Add("</title></head>\n<body>\n");
    (void)interface_stylesheet(conn, page);
}

void page_outer_open(Filebuf &page) {
    page.Add("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n");
}

constexpr const char *PAGE_END = "</table> </td></tr></table> </body></html>\n";
constexpr const char *BIGDIALOG_END = "</table></td></tr></table></body></html>\n";

// A time as the pages print it, always in GMT whatever the process's zone.
std::string gmt_text(time_t t) {
    struct tm tm {};
    char out[64];
    // Any failing conversion shows as "-".
    if (!gmtime_r(&t, &tm) || strftime(out, sizeof out, "%a, %d %b %Y %T GMT", &tm) == 0) return "-";
    return out;
}

// An allowance as the limits page shows it: the unlimited one as the largest 32-bit size.
std::string allowance_text(uint64_t bytes) { return filesize(bytes == TRANSFER_UNLIMITED ? 4294967295u : bytes); }

std::vector<std::string_view> lines_split(std::string_view text) {
    // Splits on "\n" only, keeping any "\r". A final "\n" adds no empty line: "a\nb\n" gives
    // {"a","b"}, "a\n\nb" gives {"a","","b"}, "" gives none. The views point into text.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back(text);
            break;
        }
        out.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return out;
}

// One table row holding lines [from, to) in a <pre>, each escaped with html_body; an empty range
// still gives an empty row.
void diff_block(std::string &rows, const char *cls, const std::vector<std::string_view> &lines, size_t from, size_t to) {
    rows += "<tr class=\"";
    rows += cls;
    rows += "\"><td><pre>";
    for (size_t k = from; k < to; k++) {
        rows += html_body(lines[k]);
        rows += '\n';
    }
    rows += "</pre></td></tr>\n";
}

size_t run_key(const std::vector<size_t> &hashes, size_t at) {
    size_t k = 0;
    // Mixes the hashes of DIFF_SYNC_LINES lines from at, so at + DIFF_SYNC_LINES must not pass the
    // end. Equal keys only point to candidates; run_equal confirms them.
    for (size_t n = 0; n < DIFF_SYNC_LINES; n++) k = k * 1000003u ^ hashes[at + n];
    return k;
}

std::vector<size_t> lines_hash(const std::vector<std::string_view> &lines) {
    std::vector<size_t> out;
    out.reserve(lines.size());
    for (std::string_view l : lines) out.push_back(std::hash<std::string_view>{}(l));
    return out;
}

// The lines of both bodies, and where a difference ends. Every run of new lines is indexed once,
// so a search costs a look-up per old line it tries rather than a pass over the new window.
class DiffSides {
public:
    DiffSides(const std::vector<std::string_view> &old_side, const std::vector<std::string_view> &new_side)
        : old_lines(old_side), new_lines(new_side), old_hash(lines_hash(old_side)) {
        const std::vector<size_t> new_hash = lines_hash(new_side);
        // Every start b with a whole run after it is filed under its key; b grows, so each list is
        // ascending, which resync's lower_bound relies on.
        for (size_t b = 0; b + DIFF_SYNC_LINES <= new_lines.size(); b++) new_runs[run_key(new_hash, b)].push_back(b);
    }

    // The first old line within the window, and for it the first new line within the window, from
    // which DIFF_SYNC_LINES lines match (or, at the very end, the equal tails of both).
    [[nodiscard]] bool resync(size_t i, size_t j, size_t &a_out, size_t &b_out) const {
        const size_t no = old_lines.size(), nn = new_lines.size();
        const size_t a_end = std::min(no, i + DIFF_WINDOW_LINES), b_end = std::min(nn, j + DIFF_WINDOW_LINES);
        // Cost per old line tried is one hash look-up and a binary search among that key's starts,
        // then checks only of starts inside the new window.
        for (size_t a = i; a < a_end && a + DIFF_SYNC_LINES <= no; a++) {
            const auto it = new_runs.find(run_key(old_hash, a));
            if (it == new_runs.end()) continue;
            const std::vector<size_t> &at = it->second;
            for (auto b = std::lower_bound(at.begin(), at.end(), j); b != at.end() && *b < b_end; ++b) {
                if (run_equal(a, *b, DIFF_SYNC_LINES)) {
                    a_out = a;
                    b_out = *b;
                    return true;
                }
            }
        }
        // Near the end a shorter equal tail also ends a difference: r = 2, then 1, lines. Example:
        // old {"x","p","q"} and new {"y","p","q"} from 0 have no 3-line match, but the 2-line
        // tails agree, so a = b = 1 and "x" shows removed, "y" added.
        for (size_t r = DIFF_SYNC_LINES - 1; r > 0; r--) {
            // Skips a tail that would start before i or j.
            if (no < i + r || nn < j + r) continue;
            const size_t a = no - r, b = nn - r;
            if (a < a_end && b < b_end && run_equal(a, b, r)) {
                a_out = a;
                b_out = b;
                return true;
            }
        }
        return false;
    }

private:
    [[nodiscard]] bool run_equal(size_t a, size_t b, size_t n) const {
        for (size_t k = 0; k < n; k++)
            if (old_lines[a + k] != new_lines[b + k]) return false;
        return true;
    }

    // References to the caller's vectors, which must outlive this object.
    const std::vector<std::string_view> &old_lines, &new_lines;
    std::vector<size_t> old_hash;
    std::unordered_map<size_t, std::vector<size_t>> new_runs;  // run key to its first lines, ascending
};

}  // namespace

void show_htmltree_node(Filebuf &rows, const htmlstream_node *node, int depth) {
    // Siblings in a loop and only children by recursion: the tree folds no deeper than the
    // stream's nesting limit, while a list of siblings may be as long as the body.
    for (; node; node = node->next.get()) {
        rows.Add("<tr><td><table border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td width=\"");
        // Indentation grows by HTMLTREE_INDENT_PX per level: depth 2 gives a 72 px spacer cell.
        rows.Add(std::to_string(depth * HTMLTREE_INDENT_PX));
        rows.Add("\"></td><td>");
        if (node->tag) {
            // Attributes inert in the original page must not turn into markup on this one.
            rows.Add(html(node->tag->name));
            rows.Add(" ");
            for (const auto &a : node->tag->attributes) {
                rows.Add(html(a.name));
                rows.Add("=\"");
                rows.Add(html(a.value));
                rows.Add("\" ");
            }
        } else {
            // A text node is shown in quotes, its line breaks and blanks kept visible.
            rows.Add("\"");
            rows.Add(string_to_html(node->text, HTML_VISIBLE, 0));
            rows.Add("\"");
        }
        rows.Add("</td></tr></table></td></tr>\n");
        if (node->child) show_htmltree_node(rows, node->child.get(), depth + 1);
    }
}

void show_htmltree(CONNECTION_T *conn) {
    Filebuf page;
    page_head(conn, page, "HTML tree for " + title_place(conn));
    page_outer_open(page);
    page.Add("<table class=\"list\">\n");
    const HTMLStream *stream = conn->html_stream.get();
    // No stream means no tree: the table stays empty.
    const HTMLStreamLimit limit = stream ? stream->limit_get() : HTMLStreamLimit::NONE;
    // A tree cut short would pass for the whole document: past a limit none is shown.
    if (limit == HTMLStreamLimit::NODES)
        page.Addf("<tr><td>Document too large for a tree: more than %llu nodes</td></tr>\n",
                  static_cast<unsigned long long>(HTMLSTREAM_NODES_MAX));
    else if (limit == HTMLStreamLimit::ATTRIBUTES)
        page.Addf("<tr><td>Document too large for a tree: a tag of more than %zu attributes</td></tr>\n",
                  HTMLSTREAM_ATTRIBUTES_MAX);
    else if (stream)
        show_htmltree_node(page, stream->root_get(), 0);
    page.Add(PAGE_END);
    interface_send_response(conn, page);
}

void show_variables(CONNECTION_T *conn) {
    // Copies name and value views and sorts them by name, then value; the views point into
    // conn->variables.
    std::vector<std::pair<std::string_view, std::string_view>> rows(conn->variables.begin(), conn->variables.end());
    std::sort(rows.begin(), rows.end());
    Filebuf page;
    page_head(conn, page, "Variables for " + title_place(conn));
    page_outer_open(page);
    page.Add("<table class=\"list\">\n<tr class=\"listhead\"><td><b>Name</b></td><td><b>Value</b></td></tr>\n");
    int row = 0;
    for (const auto &[name, value] : rows) {
        page.Addf("<tr class=\"%s\"><td>", row++ % 2 == 0 ? "listeven" : "listodd");
        page.Add(string_to_html(name, HTML_VISIBLE, 0));
        page.Add("</td><td>");
        page.Add(string_to_html(value, HTML_VISIBLE, 0));
        page.Add("</td></tr>\n");
    }
    page.Add(PAGE_END);
    interface_send_response(conn, page);
}

void show_profiles(CONNECTION_T *conn) {
    Filebuf page;
    page_head(conn, page, "Active profiles for " + title_place(conn));
    page_outer_open(page);
    page.Add("<table class=\"list\">\n");
    // In the order stored on the connection.
    for (const std::string &p : conn->active_profiles) {
        page.Add("<tr><td>");
        page.Add(html(p));
        page.Add("</td></tr>\n");
    }
    page.Add(PAGE_END);
    interface_send_response(conn, page);
}

void show_headers(CONNECTION_T *conn) {
    Filebuf page;
    page_head(conn, page, "HTTP headers to/from " + title_place(conn));
    page.Add("<table cellpadding=\"0\" cellspacing=\"0\" width=\"100%\"><tr><td align=\"center\">\n");
    page.Add("<table class=\"bigdialog\">\n");
    page.Add("<tr class=\"dialoghead\"><td align=\"center\">Client header</td></tr>\n<tr><td><pre>");
    page.Add(html(conn->request->raw));
    page.Add("</pre></td></tr>\n<tr class=\"dialoghead\"><td align=\"center\">Server header</td></tr>\n<tr><td><pre>");
    // A request with no response yet shows an empty server header.
    if (conn->response) page.Add(html(conn->response->raw));
    page.Add("</pre></td></tr>\n");
    page.Add(BIGDIALOG_END);
    interface_send_response(conn, page);
}

void limits_show(CONNECTION_T *conn) {
    const std::string title = "Transfer limits for " + title_place(conn);
    Filebuf page;
    page_head(conn, page, title);
    page_outer_open(page);
    page.Add("<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">");
    page.Add(title);
    page.Add("</td></tr>\n<tr><td>Download limit</td><td>");
    // The download row shows what is left of the allowance, the upload row the limit itself.
    page.Add(allowance_text(conn->download_left));
    page.Add("</td></tr>\n<tr><td>Upload limit</td><td>");
    page.Add(allowance_text(conn->upload_limit));
    page.Add("</td></tr>\n");
    page.Add(BIGDIALOG_END);
    interface_send_response(conn, page);
}

void cache_show(CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    // Copied under the cache mutex by the cache itself; everything below runs without it. The
    // object is the one the request would be served, so a TLS fetch looks at its own copy.
    std::string tls_key;
    const auto entry =
        cache_section ? cache_section->entry_copy(conn, cache_key(req, conn->flags & CONN_HTTPS, tls_key)) : std::nullopt;
    // Protocol, host and path are escaped separately; the title then goes as it is into page_head
    // and the dialog head.
    const std::string title = "Cache information for " + html(req.protocol) + "://" + html(req.host) + ":" +
                              std::to_string(req.port) + html(req.path);
    Filebuf page;
    page_head(conn, page, title);
    page_outer_open(page);
    page.Add("<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">");
    page.Add(title);
    page.Add("</td></tr>\n");
    // Names are fixed text; only values are escaped.
    auto row = [&page](std::string_view name, std::string_view value) {
        page.Add("<tr><td>");
        page.Add(name);
        page.Add("</td><td>");
        page.Add(html(value));
        page.Add("</td></tr>\n");
    };
    if (!entry) {
        page.Add("<tr><td colspan=\"2\">Nothing found</td></tr>\n");
    } else {
        const CacheEntryCopy &e = *entry;
        if (!e.store_directory.empty()) row("Path", e.store_directory);
        row("Size", std::to_string(e.size) + " bytes");
        row("Retrieved", gmt_text(e.mtime));
        // Dates not above 0 count as unset and are not shown.
        if (e.last_modified > 0) row("Last modified", gmt_text(e.last_modified));
        if (e.expires > 0) row("Expires", gmt_text(e.expires));
        if (e.heuristic_expires > 0) row("Fresh until", gmt_text(e.heuristic_expires));
        row("Minimum age", std::to_string(unsigned(e.min_age)));
        row("Maximum age", std::to_string(unsigned(e.max_age)));
        row("Validate age", std::to_string(unsigned(e.default_age)));
        row("Last-Modified time factor", std::to_string(e.lm_factor));
        row("MD5 sum", e.md5);
        row("Flags", flag_string(e.flags));
        page.Add("<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Header</td></tr>\n<tr><td colspan=\"2\"><pre>");
        page.Add(html(e.header_text));
        page.Add("</pre></td></tr>\n");
    }
    page.Add(BIGDIALOG_END);
    interface_send_response(conn, page);
}

void show_filebuf_diff_rows(std::string &rows, std::string_view old_text, std::string_view new_text) {
    const auto old_lines = lines_split(old_text);
    const auto new_lines = lines_split(new_text);
    const DiffSides sides(old_lines, new_lines);
    const size_t no = old_lines.size(), nn = new_lines.size();
    size_t i = 0, j = 0;
    // Runs until both sides are used up. Equal lines are passed over; at a difference resync finds
    // where they agree again, or else the rest of both sides is one block. Each step moves i or j:
    // a match at (i, j) itself would need old[i] == new[j], and with one side used up resync finds
    // nothing.
    while (i < no || j < nn) {
        if (i < no && j < nn && old_lines[i] == new_lines[j]) {
            i++;
            j++;
            continue;
        }
        size_t a = no, b = nn;
        if (!sides.resync(i, j, a, b)) {
            a = no;
            b = nn;
        }
        // Line numbers count old lines from 1.
        rows += "<tr class=\"diffline\"><td>Line " + std::to_string(i + 1) + "</td></tr>\n";
        diff_block(rows, "diffremoved", old_lines, i, a);
        diff_block(rows, "diffadded", new_lines, j, b);
        i = a;
        j = b;
    }
}

void show_filebuf_diff(CONNECTION_T *conn, const Filebuf &old_body, const Filebuf &new_body) {
    Filebuf page;
    page_head(conn, page, "Rewrite diff for " + title_place(conn));
    page.Add("<table class=\"list\">\n");
    std::string rows;
    show_filebuf_diff_rows(rows, old_body.view_get(), new_body.view_get());
    page.Add(rows);
    page.Add("</table></body></html>\n");
    interface_send_response(conn, page);
}

// --- configuration files of the save and load pages ---

namespace {

struct ConfigPlaces {
    std::string given;              // -c as given
    std::string config;             // -c resolved; empty when it is a URL
    std::string dir;                // its directory, resolved; empty when -c is a URL
    std::string lexical_dir;        // its directory as given, made absolute
    std::vector<std::string> refused;  // every resolved form of the names never touched
};
ConfigPlaces places;  // written once before any worker exists, then only read

std::string real_path(const std::string &path) {
    // realpath allocates with malloc, freed after the copy; an empty result means the path could
    // not be resolved, for instance because it does not exist.
    char *r = realpath(path.c_str(), nullptr);
    if (!r) return {};
    std::string out(r);
    free(r);
    return out;
}

std::string parent_of(const std::string &path) {
    // Examples: "a" gives ".", "/a" gives "/", "/x/y" gives "/x".
    const size_t slash = path.rfind('/');
    if (slash == path.npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// With no "/" npos + 1 wraps to 0 and the whole name is returned.
std::string base_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// A path under the directory `dir` (or `dir` itself).
bool inside(const std::string &path, const std::string &dir) {
    if (path == dir) return true;
    // Matching on dir plus "/" keeps "/etc" from owning "/etcx"; the root is its own prefix.
    const std::string prefix = dir == "/" ? dir : dir + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// The name with its directory resolved, and (when it exists) the name resolved.
std::vector<std::string> resolved_forms(const std::string &name) {
    std::vector<std::string> forms;
    // Both forms are kept: the name through its resolved directory, and its own resolved target
    // when it exists, so a refused link is caught by its name and by what it points to.
    if (const std::string parent = real_path(parent_of(name)); !parent.empty())
        forms.push_back(parent == "/" ? "/" + base_of(name) : parent + "/" + base_of(name));
    if (std::string full = real_path(name); !full.empty()) forms.push_back(std::move(full));
    return forms;
}

bool refused_name(const std::string &path) {
    return std::find(places.refused.begin(), places.refused.end(), path) != places.refused.end();
}

bool piece_valid(std::string_view piece) {
    // Refuses an empty piece (from "//" or a trailing "/") and any piece starting with ".", which
    // takes in "." and "..".
    if (piece.empty() || piece[0] == '.') return false;
    return std::all_of(piece.begin(), piece.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// The part of an absolute `name` below the configuration directory; nullopt when outside it.
std::optional<std::string> below_dir(const std::string &name) {
    // The resolved directory is tried first, then the directory as written; the name must go on
    // past the directory's "/" to leave a relative part.
    for (const std::string *dir : {&places.dir, &places.lexical_dir})
        if (!dir->empty() && name.size() > dir->size() + 1 && inside(name, *dir))
            return name.substr(dir->size() + (*dir == "/" ? 0 : 1));
    return std::nullopt;
}

std::string refuse(std::string &why, std::string reason) {
    // An empty path is the refusal: callers test for it.
    why = std::move(reason);
    return {};
}

}  // namespace

void config_places_init(std::string_view config, std::initializer_list<std::string_view> refused) {
    // Reset first, so a second call keeps nothing of the first.
    places = ConfigPlaces{};
    places.given = std::string(config);
    if (!is_url_name(config)) {
        std::string absolute = places.given;
        if (absolute.empty() || absolute[0] != '/') {
            char cwd[4096];
            // A relative -c is made absolute from the working directory; if getcwd fails it stays
            // relative.
            if (getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + absolute;
        }
        places.config = real_path(absolute);
        // When -c cannot be resolved dir stays empty and config_place_check refuses every file
        // name.
        if (!places.config.empty()) places.dir = parent_of(places.config);
        places.lexical_dir = parent_of(absolute);
    }
    for (std::string_view name : refused) {
        if (name.empty()) continue;
        // Each refused name adds up to two forms; empty names are skipped.
        for (auto &form : resolved_forms(std::string(name))) places.refused.push_back(std::move(form));
    }
}

// The resolved configuration file, or -c as given when it did not resolve or is a URL.
std::string config_place_default() { return places.config.empty() ? places.given : places.config; }

std::string config_place_check(std::string_view name_view, ConfigUse use, std::string &why) {
    const std::string name(name_view);
    // A URL can only be loaded, and only over http.
    if (is_url_name(name)) {
        if (use == ConfigUse::SAVE) return refuse(why, "a configuration can only be saved to a file");
        if (!string_prefix_nocase(name, "http://")) return refuse(why, "only http:// URLs can be loaded");
        return name;
    }
    if (places.dir.empty()) return refuse(why, "the configuration came from a URL, so there is no directory for files");
    // The running configuration, named as given or resolved, is accepted as its resolved path.
    if (name == places.given || name == places.config) return places.config;

    std::string relative = name;
    // An absolute name must lie under the configuration directory, resolved or as written, and
    // goes on as the part below it.
    if (!name.empty() && name[0] == '/') {
        auto below = below_dir(name);
        if (!below) return refuse(why, "the file must lie in the configuration directory " + places.dir);
        relative = *below;
    }
    size_t pieces_start = 0;
    // Every "/"-separated piece must pass piece_valid: "sub/a.xml" passes, "../a.xml", ".a.xml"
    // and "sub//a.xml" do not.
    for (;;) {
        const size_t slash = relative.find('/', pieces_start);
        const std::string_view piece = std::string_view(relative).substr(
            pieces_start, slash == relative.npos ? relative.npos : slash - pieces_start);
        if (!piece_valid(piece))
            return refuse(why, "the name may hold only letters, digits, \".\", \"_\" and \"-\", no piece starting "
                               "with \".\"");
        if (slash == relative.npos) break;
        pieces_start = slash + 1;
    }
    // The ".xml" check is case-sensitive and needs a name before it: "a.xml" is the shortest
    // accepted, "a.XML" is refused.
    if (relative.size() < 5 || relative.compare(relative.size() - 4, 4, ".xml") != 0)
        return refuse(why, "the name must end in \".xml\"");

    // The parent directory is resolved, so a symbolic link among the pieces cannot lead outside;
    // it must already exist.
    const std::string parent = real_path(parent_of(places.dir + "/" + relative));
    if (parent.empty()) return refuse(why, "the directory does not exist");
    if (!inside(parent, places.dir)) return refuse(why, "the directory leads outside the configuration directory");
    const std::string path = (parent == "/" ? "" : parent) + "/" + base_of(relative);
    // The path is rebuilt from the resolved parent, so it compares equal to the configuration and
    // to the refused names when it is one of them.
    if (path == places.config) return path;
    if (refused_name(path)) return refuse(why, "this file belongs to the running proxy");
    struct stat st;
    if (use == ConfigUse::SAVE) {
        // A save refuses a name that is itself a symbolic link, and accepts one that does not
        // exist yet.
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse(why, "the name is a symbolic link");
        return path;
    }
    // A load follows a link to its target, which must also lie inside the directory and must not
    // be a refused file unless it is the configuration itself.
    const std::string target = real_path(path);
    if (target.empty()) return path;  // the load reports that it cannot be read
    if (!inside(target, places.dir)) return refuse(why, "the file leads outside the configuration directory");
    if (target != places.config && refused_name(target)) return refuse(why, "this file belongs to the running proxy");
    return path;
}

namespace {

// "File saved" or the failure with its reason, for the save and load pages.
void place_outcome(Filebuf &page, const char *table_end, bool done, const char *success, const char *failure,
                   const std::string &why) {
    page.Add("<table class=\"bigdialog\">\n<tr><td align=\"center\">\n");
    // The reason, when given, is escaped: it can hold the directory name.
    if (done) {
        page.Add(success);
    } else {
        page.Add(failure);
        if (!why.empty()) {
            page.Add("<br>");
            page.Add(html(why));
            page.Add("\n");
        }
    }
    page.Add(table_end);
}

}  // namespace

namespace {

// What tells the save page from the load page.
struct ConfigFilePage {
    ConfigUse use;
    const char *title;
    const char *action;
    const char *label_cell;   // the file name's label cell
    const char *extra_rows;   // rows after the file name
    const char *success;
    const char *failure;
    const char *outcome_end;  // closes the outcome's tables
};

// The page's form, or with a "filename" the outcome of `run` on the checked path (which sets `why`
// when it fails).
template <class Run>
void config_file_page(Filebuf &page, CGIMap &args, const ConfigFilePage &p, Run run) {
    // With a file name the check runs and then, only when it returns a path, run; without one the
    // form is shown with the current configuration's name filled in.
    const std::string &filename = args["filename"];
    page.Add("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n");
    if (!filename.empty()) {
        std::string why;
        const std::string path = config_place_check(filename, p.use, why);
        // run is skipped after a refusal, whose reason is already in why.
        const bool done = !path.empty() && run(path, why);
        place_outcome(page, p.outcome_end, done, p.success, p.failure, why);
        return;
    }
    page.Addf("<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\">%s</td></tr>\n"
              "<form action=\"%s\" method=\"POST\">\n<tr>%sFilename</td><td><input type=\"text\" name=\"filename\" "
              "value=\"",
              p.title, p.action, p.label_cell);
    page.Add(html(config_place_default()));
    page.Add("\" size=\"80\"></td></tr>\n");
    page.Add(p.extra_rows);
    page.Add("<tr><td><br></td></tr> <tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\"><input "
             "type=\"submit\" value=\"Submit\"></td></tr>\n"
             "</form></table>\n</td></tr></table>\n");
}

constexpr ConfigFilePage SAVE_PAGE = {ConfigUse::SAVE, "Save settings", "save", "<td>", "", "File saved\n",
                                      "Saved failed\n", "</td></tr></table></td></tr></table>\n"};
constexpr ConfigFilePage LOAD_PAGE = {
    ConfigUse::LOAD, "Load settings", "load", "<td width=\"10%\">",
    "<tr><td width=\"10%\">Overwrite</td><td align=\"center\">Yes: <input type=\"radio\" name=\"overwrite\" "
    "value=\"yes\" checked> No: <input type=\"radio\" name=\"overwrite\" value=\"no\"></td></tr>\n",
    "File loaded\n", "Load failed\n", "</td></tr></table> </td></tr></table>\n"};

}  // namespace

void interface_page_save(Filebuf &page, CGIMap &args, CONNECTION_T *) {
    config_file_page(page, args, SAVE_PAGE,
                     [](const std::string &path, std::string &why) { return config_save(path, &why) != 0; });
}

void interface_page_load(Filebuf &page, CGIMap &args, CONNECTION_T *) {
    // Overwrite is on only when the field is exactly "yes".
    const int mode = args["overwrite"] == "yes" ? 1 : 0;
    config_file_page(page, args, LOAD_PAGE, [mode](const std::string &path, std::string &why) {
        ConfigFlaw flaw;
        // FlawPolicy::REFUSE is passed; success is a return of 1.
        return config_load(mode, path, FlawPolicy::REFUSE, &flaw, &why) == 1;
    });
}

// --- cache search and URL blacklist search pages ---

namespace {

std::vector<CalendarMonth> calendar_build() {
    std::vector<CalendarMonth> rows;
    // Twelve months from month_name(1..12), each with an option line holding "%s" where "selected"
    // goes, then a null-name row that ends every walk over the table.
    for (int m = 1; m <= 12; m++) {
        const char *name = month_name(m);
        rows.push_back({name, std::string("<option value=\"") + name + "\" %s>" + name + "\n"});
    }
    rows.push_back({nullptr, {}});
    return rows;
}

// "00" to "99" and beyond: the form's two-digit fields.
std::string two_digits(int n) {
    char out[16];
    // "%.2d" pads to at least two digits: 5 gives "05", 123 stays "123".
    snprintf(out, sizeof out, "%.2d", n);
    return out;
}

// A number field of a date: nullopt when it is given but is not a whole number of at most four
// digits (blanks around it aside); `absent` when it is not given.
std::optional<int> date_field_read(std::string_view text, int absent) {
    text = trim_blanks(text);
    if (text.empty()) return absent;
    // At most four digits, so the value fits an int: " 07 " gives 7, "12345" gives nullopt.
    const auto v = text.size() <= 4 ? parse_u64(text) : std::nullopt;
    if (!v) return std::nullopt;
    return int(*v);
}

int days_in_month(int year, int month) {
    static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month counts from 0, so 1 is February; 2000 is a leap year, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 1 && leap ? 29 : DAYS[month];
}

// One date bound of the form, its fields read in the form's order. A bound given in fields that
// do not make a date that exists (an unknown month, a field that is not a number, 30 February,
// hour 24) takes its default and adds a message naming it, so that no search runs on a guess.
CacheDateBound date_bound_read(const CGIMap &args, const std::string &prefix, const char *box_name, bool before,
                               const struct tm &now_tm, time_t now, const char *title,
                               std::vector<std::string> &errors) {
    const auto arg = [&](const char *field) -> std::string_view {
        const auto it = args.find(prefix + field);
        return it == args.end() ? std::string_view() : std::string_view(it->second);
    };
    CacheDateBound defaults;
    if (before) {
        defaults.month = now_tm.tm_mon;
        defaults.day = now_tm.tm_mday;
        defaults.year = now_tm.tm_year + 1900;
        defaults.hour = now_tm.tm_hour;
        defaults.minute = now_tm.tm_min;
    }
    const auto box_it = args.find(prefix + box_name);
    // The checkbox ("epoch" or "curtime") wins over the fields: the bound takes its defaults, and
    // a before bound the current time exactly.
    const bool box = box_it != args.end() && box_it->second == "on";
    const auto whole_default = [&] {
        CacheDateBound b = defaults;
        b.box = box;
        struct tm t {};
        t.tm_year = b.year - 1900;
        t.tm_mon = b.month;
        t.tm_mday = b.day;
        t.tm_hour = b.hour;
        t.tm_min = b.minute;
        // Without its box, a before bound adds 59 seconds to cover its whole minute; an after
        // bound takes the time its default fields make.
        b.value = box && before ? now : local_mktime(&t) + (before ? 59 : 0);
        return b;
    };
    if (box) return whole_default();
    const auto flawed = [&] {
        errors.push_back(std::string(title) +
                         " must be a date (a month, a day of that month, a year from 1900 to 9999, hour 0 to 23, "
                         "minute 0 to 59)");
        return whole_default();
    };

    CacheDateBound b = defaults;
    const std::string_view month = arg("month");
    if (!month.empty()) {
        const int m = calendar_month_index(month);
        // calendar_month_index returns 12 for an unknown name; an absent month keeps the default.
        if (m >= 12) return flawed();
        b.month = m;
    }
    const auto day = date_field_read(arg("day"), b.day);
    const auto year = date_field_read(arg("year"), b.year);
    const auto hour = date_field_read(arg("hour"), b.hour);
    const auto minute = date_field_read(arg("minute"), b.minute);
    // Any field that is not a number spoils the whole bound, not just itself.
    if (!day || !year || !hour || !minute) return flawed();
    b.day = *day;
    b.year = *year;
    b.hour = *hour;
    b.minute = *minute;
    // The day is checked against its own month and year: 29 February 2001 and 31 April are
    // refused, as are hour 24 and minute 60.
    if (b.year < 1900 || b.year > 9999 || b.day < 1 || b.day > days_in_month(b.year, b.month) || b.hour > 23 ||
        b.minute > 59)
        return flawed();
    struct tm t {};
    t.tm_year = b.year - 1900;
    t.tm_mon = b.month;
    t.tm_mday = b.day;
    t.tm_hour = b.hour;
    t.tm_min = b.minute;
    t.tm_isdst = 0;
    // The fields are converted with mktime and shifted by gmtoffset; mktime returning -1 is taken
    // as a flawed bound.
    const time_t at = mktime(&t);
    if (at == -1) return flawed();
    // The form counts in minutes: "before 10:15" takes in everything up to 10:15:59.
    b.value = at - gmtoffset + (before ? 59 : 0);
    return b;
}

// A size field: its value, or the default after a message when it does not parse.
uint64_t size_read(const CGIMap &args, const char *name, const char *title, uint64_t fallback,
                   std::vector<std::string> &errors) {
    const auto it = args.find(name);
    // An absent or empty field keeps the default without a message.
    if (it == args.end() || it->second.empty()) return fallback;
    try {
        return string_to_longfilesize(it->second);
    } catch (const ConfigError &) {
        errors.push_back(std::string(title) + " must be a file size (for example 120, 10K, 1M)");
        return fallback;
    }
}

// A share of a whole in percent, truncated, in 64 bits; 0 for an empty whole.
uint64_t percent_of(uint64_t part, uint64_t whole) {
    if (whole == 0) return 0;
    // The product is taken in 128 bits, so part * 100 cannot overflow: 3 of 8 gives 37, 0 of 0
    // gives 0.
    return uint64_t(static_cast<unsigned __int128>(part) * 100 / whole);
}

void month_options(Filebuf &page, int chosen) {
    // The option text is cut at its "%s" and "selected" put in its place for the chosen month, so
    // the stored text is never used as a format.
    for (int m = 0; calendar_months[size_t(m)].name; m++) {
        const std::string &option = calendar_months[size_t(m)].option;
        const size_t at = option.find("%s");
        page.Add(std::string_view(option).substr(0, at));
        page.Add(m == chosen ? "selected" : "");
        page.Add(std::string_view(option).substr(at + 2));
    }
}

void date_row(Filebuf &page, const char *title, const char *prefix, const CacheDateBound &b, const char *box_label,
              const char *box_name) {
    // Field names are the prefix plus month, day, year, hour and minute, as date_bound_read reads
    // them back.
    page.Addf("<tr><td>%s</td><td>Date: <select name=\"%smonth\">\n", title, prefix);
    month_options(page, b.month);
    page.Addf("</select>\n<select name=\"%sday\">\n", prefix);
    // Days 1 to 31 are offered for every month; a day the month lacks is refused when read back.
    for (int d = 1; d <= 31; d++) page.Addf("<option value=\"%d\" %s>%d\n", d, d == b.day ? "selected" : "", d);
    page.Add("</select>\n");
    page.Addf("<input type=\"text\" name=\"%syear\" value=\"%d\" size=\"4\">\n", prefix, b.year);
    page.Addf("Time: <input type=\"text\" name=\"%shour\" value=\"%s\" size=\"2\">:\n", prefix,
              two_digits(b.hour).c_str());
    page.Addf("<input type=\"text\" name=\"%sminute\" value=\"%s\" size=\"2\">\n", prefix, two_digits(b.minute).c_str());
    page.Addf(" %s: <input type=\"checkbox\" name=\"%s%s\" %s></td></tr>\n", box_label, prefix, box_name,
              b.box ? "checked" : "");
}

// The key's rest for a link: blanks, quotes and angle brackets percent-encoded, then escaped
// for the attribute.
std::string link_rest(std::string_view rest) {
    std::string out;
    for (char c : rest) {
        // Only blanks, quotes and angle brackets are encoded: `a b"` gives "a%20b%22"; the result
        // is then escaped for the href.
        if (c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", unsigned(static_cast<unsigned char>(c)));
            out += hex;
        } else {
            out += c;
        }
    }
    return html(out);
}

// Keys whose "://" lies more than this far in are not listed at all.
constexpr size_t SCHEME_MAX = 15;

}  // namespace

// Built during static initialisation; calendar_month_index and month_options walk it to its null
// row.
const std::vector<CalendarMonth> calendar_months = calendar_build();

int calendar_month_index(std::string_view name) {
    for (int m = 0; calendar_months[size_t(m)].name; m++)
        if (string_equal_nocase(name, calendar_months[size_t(m)].name)) return m;
    // 12 is no month; callers test for 12 or more.
    return 12;
}

CacheSearchForm cache_search_form_read(const CGIMap &args, time_t now) {
    CacheSearchForm form;
    // Bounds are read in local time.
    const struct tm now_tm = local_time(now);
    // Field prefixes: ma/mb for modified, aa/ab for accessed; after bounds have an "epoch" box,
    // before bounds a "curtime" one.
    form.modified_after = date_bound_read(args, "ma", "epoch", false, now_tm, now, "Modified after", form.errors);
    form.modified_before = date_bound_read(args, "mb", "curtime", true, now_tm, now, "Modified before", form.errors);
    form.accessed_after = date_bound_read(args, "aa", "epoch", false, now_tm, now, "Accessed after", form.errors);
    form.accessed_before = date_bound_read(args, "ab", "curtime", true, now_tm, now, "Accessed before", form.errors);
    const auto all = args.find("allsizes");
    form.all_sizes = all != args.end() && all->second == "on";
    // With All sizes ticked the size fields are not read and the form's defaults stay.
    if (!form.all_sizes) {
        form.min_size = size_read(args, "minsize", "Minimum file size", form.min_size, form.errors);
        form.max_size = size_read(args, "maxsize", "Maximum file size", form.max_size, form.errors);
    }
    return form;
}

void interface_page_cache(Filebuf &page, CGIMap &args, CONNECTION_T *) {
    const CacheSearchForm form = cache_search_form_read(args, cache_now());
    const std::string pattern = args["pattern"];
    const bool run = args["show"] == "yes";
    std::vector<std::string> errors = form.errors;

    CacheQuery query;
    query.modified_after = form.modified_after.value;
    query.modified_before = form.modified_before.value;
    query.accessed_after = form.accessed_after.value;
    query.accessed_before = form.accessed_before.value;
    query.min_size = form.min_size;
    // 4294967295, the largest 32-bit size, is taken as no upper bound.
    query.max_size = form.max_size == 4294967295u ? UINT64_MAX : form.max_size;
    query.remove = args["delete"] == "on";
    RegexPtr re;
    // A bound that did not parse must not widen a search, least of all a deletion, to its default.
    bool searching = run && errors.empty();
    if (searching && !pattern.empty()) {
        re = reg_compile(pattern.c_str(), REG_POSIX_ICASE);
        // A pattern that does not compile must not turn a deletion into "delete everything".
        if (!re) {
            errors.push_back("The pattern is not a valid regular expression");
            searching = false;
        }
    }
    query.pattern = re.get();
    // Called whether or not a search runs: its result also gives the usage figures shown above the
    // form.
    const CacheSearchResult r = cache_section->search(query, searching);
    const int line_length = general_section->linelength_get();

    page.Add("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n"
             "<table class=\"bigdialog\">\n"
             "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Cache information</td></tr>\n");
    page.Addf("<tr class=\"listeven\"><td>Memory cache</td><td>%d entries / %" PRIu64 " bytes / %" PRIu64
              "%% used</td></tr>\n",
              r.memory_objects, r.memory_used, percent_of(r.memory_used, r.memory_size));
    page.Addf("<tr><td>Records</td><td>%" PRIu64 " entries / %" PRIu64 " at most / %" PRIu64 "%% used</td></tr>\n",
              r.records, r.record_max, percent_of(r.records, r.record_max));
    for (const CacheStoreUse &s : r.stores) {
        page.Add("<tr><td>Disk cache ");
        page.Add(html(s.directory));
        page.Addf("</td><td>%d entries / %" PRIu64 " bytes / %" PRIu64 "%% used</td></tr>\n", s.objects,
                  s.bytes_used, percent_of(s.bytes_used, s.max_size));
    }
    page.Add("</table></td></tr><tr><td><br></td></tr> <tr><td align=\"center\">\n");
    for (const std::string &e : errors) {
        page.Add("<p class=\"error\">");
        page.Add(html(e));
        page.Add("</p>\n");
    }
    page.Add("<table class=\"bigdialog\">\n"
             "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Regular expression match</td></tr>\n"
             "<form action=\"cache\" method=\"POST\">\n"
             "<input type=\"hidden\" name=\"show\" value=\"yes\">\n"
             "<tr><td align=\"center\" colspan=\"2\"><input type=\"text\" name=\"pattern\" value=\"");
    page.Add(html(pattern));
    page.Add("\" size=\"80\"></td></tr>\n");
    date_row(page, "Modified after", "ma", form.modified_after, "Epoch time", "epoch");
    date_row(page, "Modified before", "mb", form.modified_before, "Current time", "curtime");
    date_row(page, "Accessed after", "aa", form.accessed_after, "Epoch time", "epoch");
    date_row(page, "Accessed before", "ab", form.accessed_before, "Current time", "curtime");
    page.Addf("<tr><td>File size</td><td>All sizes: <input type=\"checkbox\" name=\"allsizes\" %s> \n",
              form.all_sizes ? "checked" : "");
    page.Addf("<input type=\"textbox\" name=\"minsize\" value=\"%" PRIu64 "\" size=\"10\">", form.min_size);
    page.Addf(" - <input type=\"textbox\" name=\"maxsize\" value=\"%" PRIu64 "\" size=\"10\"> bytes</td></tr>\n",
              form.max_size);
    page.Add("<tr><td align=\"center\" colspan=\"2\">Delete matches: <input type=\"checkbox\" name=\"delete\"></td>"
             "</tr>\n"
             "<tr><td><br></td></tr> <tr class=\"dialogfoot\"><td align=\"center\" colspan=\"2\"><input "
             "type=\"submit\" value=\"Submit\"></td></tr>\n"
             "</form></table></td></tr><tr><td><br></td></tr>\n"
             "<tr><td align=\"center\"><table class=\"list\">\n");
    // The result table's head appears only once the form was sent.
    if (run) {
        page.Add("<tr class=\"listhead\"><td><b>URL</b></td><td><b>Size</b></td><td><b>Mem</b></td>"
                 "<td><b>Disk</b></td></tr>\n");
        bool even = true;
        for (const CacheFound &f : r.found) {
            const size_t sep = f.key.find("://");
            // Keys with no "://" or a scheme longer than SCHEME_MAX are skipped.
            if (sep == std::string::npos || sep > SCHEME_MAX) continue;
            const std::string_view key(f.key);
            const std::string_view scheme = key.substr(0, sep);
            // Only a scheme the proxy fetches becomes a link: a key read back from a damaged
            // journal could name one the browser runs, such as javascript.
            const bool linked = string_equal_nocase(scheme, "http") || string_equal_nocase(scheme, "https") ||
                                string_equal_nocase(scheme, "ftp");
            page.Addf("<tr class=\"%s\"><td>", even ? "listeven" : "listodd");
            if (linked) {
                // A copy fetched over TLS is kept under "https", which a browser would open with a
                // tunnel the proxy cannot answer; the plain URL with the https command asks the
                // cache for that same key.
                page.Add("<a href=\"");
                if (string_equal_nocase(scheme, "https")) {
                    page.Add("http://xx--https.xx--cache.");
                } else {
                    page.Add(html(scheme));
                    page.Add("://xx--cache.");
                }
                page.Add(link_rest(key.substr(sep + 3)));
                page.Add("\">");
            }
            // The key itself is always shown, escaped, whether linked or not.
            page.Add(string_to_html(key, HTML_NEWLINES, line_length));
            page.Addf("%s</td><td align=\"right\">%" PRIu64 "</td><td align=\"center\">%s</td><td "
                      "align=\"center\">%s</td></tr>\n",
                      linked ? "</a>" : "", f.size, f.mem ? "yes" : "no", f.disk ? "yes" : "no");
            even = !even;
        }
    }
    page.Add("</table> </td></tr> </table>\n");
}

void interface_page_urlbl(Filebuf &page, CGIMap &args, CONNECTION_T *) {
    const std::string domain = args["domain"];
    const std::string file = args["file"];
    const bool show = args["show"] == "true";
    // An immutable snapshot: walked and formatted with no lock held.
    const auto rules = urlbl_section->rules_get();
    static const URLBLDatabase none;
    // Without rules or a database the page is shown with no categories.
    const URLBLDatabase &db = rules && rules->database ? *rules->database : none;
    const auto ticked = [&](const std::string &category) {
        // Before the form is sent every category counts as ticked; after, only those posted with a
        // value.
        if (!show) return true;
        const auto it = args.find(category);
        return it != args.end() && !it->second.empty();
    };

    page.Add("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n"
             "<table class=\"bigdialog\">\n<form action=\"urlbl\" method=\"POST\">"
             "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Search URL blacklist</td></tr>\n"
             "<tr><td colspan=\"2\" align=\"center\"><table class=\"checklist\"><tr>\n");
    size_t n = 0;
    for (const auto &[category, domains] : db) {
        const std::string name = html(category);
        page.Add("<td><input type=\"checkbox\" name=\"");
        page.Add(name);
        page.Add("\"");
        page.Add(ticked(category) ? " checked" : "");
        page.Add("></td><td>");
        page.Add(name);
        page.Add("</td>");
        // A new row after every eighth category.
        if (++n % 8 == 0) page.Add("</tr>\n<tr>");
    }
    page.Add("</tr></table></td></tr>\n<tr><td>Domain</td><td><input type=\"text\" name=\"domain\" value=\"");
    page.Add(html(domain));
    page.Add("\" size=\"80\"></td></tr>\n<tr><td>File</td><td><input type=\"text\" name=\"file\" value=\"");
    page.Add(html(file));
    page.Add("\" size=\"80\"></td></tr>\n"
             "<input type=\"hidden\" name=\"show\" value=\"true\">\n"
             "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
             "</form></table></td></tr>\n");
    if (show) {
        // A pattern that does not compile filters nothing.
        const RegexPtr domain_re = domain.empty() ? RegexPtr() : reg_compile(domain.c_str(), REG_POSIX_ICASE);
        const RegexPtr file_re = file.empty() ? RegexPtr() : reg_compile(file.c_str(), REG_POSIX_ICASE);
        const auto matches = [](const RegexPtr &re, std::string_view text) {
            // A missing or failed pattern matches everything.
            return !re || reg_exec(re.get(), text) == 0;
        };
        page.Add("<tr><td><br></td></tr>\n<tr><td align=\"center\"><table class=\"list\">\n"
                 "<tr class=\"listhead\"><td>Category</td><td>Domain</td><td>Path</td></tr>\n");
        for (const auto &[category, domains] : db) {
            if (!ticked(category)) continue;
            const std::string category_html = html(category);
            // Row colours start afresh for each category.
            bool even = true;
            const auto row = [&](const std::string &listed, std::string_view path) {
                page.Addf("<tr class=\"%s\"><td>", even ? "listeven" : "listodd");
                page.Add(category_html);
                page.Add("</td><td>");
                page.Add(html(listed));
                page.Add("</td><td>");
                page.Add(html(path));
                page.Add("</td></tr>\n");
                even = !even;
            };
            for (const auto &[listed, prefixes] : domains) {
                if (!matches(domain_re, listed)) continue;
                // A domain listed without paths stands for its whole site: it is shown with path
                // "/", and the file pattern is matched against "/".
                if (prefixes.empty()) {
                    if (matches(file_re, "/")) row(listed, "/");
                    continue;
                }
                for (const std::string &prefix : prefixes)
                    if (matches(file_re, prefix)) row(listed, prefix);
            }
        }
        page.Add("</table></td></tr>\n");
    }
    page.Add("</table>\n");
}
