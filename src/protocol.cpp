#include "protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <strings.h>

#include <ntlm.h>

#include "base64_codec.h"
#include "cache.h"
#include "failsafe.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "misc.h"
#include "network.h"
#include "proto_connect.h"
#include "proto_http.h"
#include "registry.h"
#include "section.h"
#include "serverpool.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "urlcommand.h"

Protocols protocols;
std::mutex ntlm_lock;

namespace {

constexpr int RECONNECT_MAX = 64;  // stale pooled connections replaced for one request at most
constexpr int NTLM_CHALLENGE_WAIT_SECS = 1;  // a parent that answers NTLM at all answers at once
// A challenge's page is read to its end only up to this size, so its connection can go on; a
// longer one (or one without end) costs a new connection instead of a worker held while it lasts.
constexpr uint64_t AUTH_BODY_DISCARD_MAX = 64 * 1024;

// A Connection or Proxy-Connection value: 1 keep-alive, 0 close, -1 absent.
bool says_close(const HEADER &h) { return h.keepalive == 0 || h.proxy_keepalive == 0; }
bool says_keepalive(const HEADER &h) { return h.keepalive == 1 || h.proxy_keepalive == 1; }

int connect_timeout(CONNECTION_T *conn) { return general_section->ctimeout_get(conn); }

// How waiting for the server's answer ended when no header came.
constexpr int ANSWER_NONE = 0;     // time-out, or the connection ended inside the answer
constexpr int ANSWER_CLOSED = -2;  // closed or reset before any byte of an answer arrived

// True when the peer has closed or reset the connection (nothing more can be read).
bool peer_ended(const Socket &s) {
    struct pollfd p = {s.fd_get(), POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    char c;
    const ssize_t n = recv(s.fd_get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// True when the connection has nothing to read yet: a read that failed then only waited too little.
bool peer_quiet(const Socket &s) {
    struct pollfd p = {s.fd_get(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// Reads the first bytes of the server's answer without taking them. 1 when they begin a status
// line ("HTTP/", any case), 0 when they do not (an HTTP/0.9 body), -1 when nothing came in time,
// ANSWER_CLOSED when the connection ended or failed before its first byte.
int status_line_probe(Socket &s, int timeout) {
    constexpr std::string_view PREFIX = "HTTP/";
    const int64_t deadline = clock_ms() + int64_t(std::max(timeout, 0)) * 1000;
    bool eof = false;
    for (;;) {
        const size_t have = std::min(s.in_len_get(), PREFIX.size());
        if (have > 0) {
            char head[8];
            const int n = s.Read(head, int(have), 0);
            if (n != int(have)) return -1;
            s.PushFront(head, n);
            if (!string_equal_nocase(std::string_view(head, have), PREFIX.substr(0, have))) return 0;
            if (have == PREFIX.size()) return 1;
            if (eof) return 0;
        } else if (eof) {
            return ANSWER_CLOSED;
        }
        if (clock_ms() > deadline) return -1;
        const int r = s.ReadAhead(deadline);
        if (r < 0) {
            // A reset or hang-up before the first byte, told apart from a wait that ran out.
            if (peer_ended(s) && s.in_len_get() == 0) return ANSWER_CLOSED;
            if (clock_ms() >= deadline || !peer_quiet(s)) return -1;
            continue;  // the read's wait was cut short before the deadline
        }
        if (r == 0) eof = true;
    }
}

// One response header from the server, or an HTTP/0.9 answer (`block` empty, bytes left in the
// socket). 1, HEADER_REFUSED for a header that is too large or malformed, ANSWER_CLOSED, or
// ANSWER_NONE.
int response_header_read(CONNECTION_T *conn, int timeout, std::string &block) {
    block.clear();
    if (!conn->server) return ANSWER_NONE;
    const int probe = status_line_probe(*conn->server, timeout);
    if (probe == ANSWER_CLOSED) return ANSWER_CLOSED;
    if (probe < 0) return ANSWER_NONE;
    if (probe == 0) return 1;
    const int rc = header_get(conn, 1, timeout, block);
    return rc == 1 || rc == HEADER_REFUSED ? rc : ANSWER_NONE;
}

void answer_connect_failure(CONNECTION_T *conn, int code) {
    (void)template_section->send(error_to_template(code), conn, 503);
}

// Fixed part of an NTLM challenge before its variable buffer.
constexpr size_t NTLM_CHALLENGE_FIXED = offsetof(tSmbNtlmAuthChallenge, buffer);
constexpr size_t NTLM_CHALLENGE_ROOM = NTLM_CHALLENGE_FIXED + NTLM_MSG_BUFSIZE;

uint32_t le32(const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }

// True when the request sent to the parent carried a body.
bool request_had_body(const HEADER &req, uint64_t length, int flags) {
    return req.chunked || ((flags & HEADER_HAS_LENGTH) && length > 0);
}

// The answer to a HEAD, and a 1xx, 204 or 304, has no body whatever its header says.
bool answer_has_no_body(const CONNECTION_T *conn, const HEADER &resp) {
    if (conn->flags & CONN_HEAD) return true;
    return (resp.status >= 100 && resp.status < 200) || resp.status == 204 || resp.status == 304;
}

// The parent must take the next message on a connection that is still open: after a 407 that
// closes, the exchange goes on over a new plain connection to the parent (never a new tunnel or
// route set-up, which would start an authentication of its own). So it does after a 407 to a
// request with a body: a parent that refused it before taking the whole body may leave that
// connection open and yet never read another request from it (squid does so past 64 KiB).
// The 407's body is gone either way: a 407 served after a failed exchange goes out without it.
bool auth_body_discard(CONNECTION_T *conn, HEADER *answer, bool had_body) {
    const bool drained =
        answer && http_transfer_discard(conn, HTTP_FROM_SERVER, *answer, AUTH_BODY_DISCARD_MAX) == 1;
    if (answer) {
        HEADER &resp = *answer;
        resp.flags |= HEADER_HAS_LENGTH;
        resp.content_length = 0;
        resp.chunked = 0;
        resp.transfer_coding.clear();
    }
    if (drained && !had_body && conn->keepalive_server == 1 && conn->server && conn->server->in_len_get() == 0)
        return true;
    conn->server.reset();
    const int fd = net_connect(conn->peer_host.c_str(), conn->peer_port, conn->server_bind_addr, connect_timeout(conn));
    if (fd < 0) return false;
    conn->server = std::make_unique<Socket>(fd);
    return true;
}

// The request header to the parent with `authorization` as its Proxy-Authorization, which
// lasts for this one send.
void auth_header_send(CONNECTION_T *conn, HEADER &req, std::string authorization) {
    conn->proxy_authorization = std::move(authorization);
    // The CONNECT of a tunnel route goes to the parent as well, though the route's requests do not.
    if (conn->forward_type == FORWARD_HTTP)
        request_header_send(conn, req);
    else
        header_send(req, conn, 1, 1);
    conn->proxy_authorization.clear();
}

template <typename T>
std::string ntlm_message_text(const T &msg) {
    return to64frombits(std::string_view(reinterpret_cast<const char *>(&msg), size_t(SmbLength(&msg))));
}

// libntlm lays every field of a message into one buffer of NTLM_MSG_BUFSIZE bytes and silently
// cuts what does not fit; each name of an answer it first converts to UTF-16 in a buffer of
// NTLM_UNICODE_MAX characters, and past them copies whatever that buffer holds. A cut name
// authenticates as another account, a cut response as nobody, so every field is checked here.
constexpr size_t NTLM_RESPONSE_BYTES = 24;  // each of the LM and NT responses of an answer
constexpr size_t NTLM_UNICODE_MAX = 160;    // characters of one name libntlm converts to UTF-16
// An answer holds both responses, the domain once and the name twice (user and workstation).
static_assert(2 * NTLM_RESPONSE_BYTES + 3 * 2 * NTLM_UNICODE_MAX <= NTLM_MSG_BUFSIZE);

// The user name as libntlm splits it: the name before the first "@", and the domain after it.
struct NtlmName {
    std::string_view user;
    std::string_view domain;
    bool has_domain = false;
};

NtlmName ntlm_name_split(std::string_view user) {
    const size_t at = user.find('@');
    if (at == user.npos) return {user, {}, false};
    return {user.substr(0, at), user.substr(at + 1), true};
}

std::string ntlm_utf16(std::string_view s) {
    std::string out;
    out.reserve(2 * s.size());
    for (const char c : s) {
        out += c;
        out += '\0';
    }
    return out;
}

// The bytes a string header of `msg` (`size` bytes) points at; empty when it points outside.
std::string_view ntlm_header_bytes(const void *msg, size_t size, const tSmbStrHeader &h) {
    const auto *p = reinterpret_cast<const unsigned char *>(&h);
    const size_t len = le16(p);
    const size_t off = le32(p + offsetof(tSmbStrHeader, offset));
    if (off > size || len > size - off) return {};
    return {static_cast<const char *>(msg) + off, len};
}

// The fields of an answer compared byte for byte with what went in: the responses, the name as
// user and as workstation, and the domain from the name or else the parent's own.
bool ntlm_answer_whole(const tSmbNtlmAuthResponse &r, const tSmbNtlmAuthChallenge &c, size_t challenge_size,
                       std::string_view user) {
    const NtlmName n = ntlm_name_split(user);
    const size_t size = size_t(SmbLength(&r));
    const std::string name = ntlm_utf16(n.user);
    const std::string domain =
        n.has_domain ? ntlm_utf16(n.domain) : std::string(ntlm_header_bytes(&c, challenge_size, c.uDomain));
    return ntlm_header_bytes(&r, size, r.lmResponse).size() == NTLM_RESPONSE_BYTES &&
           ntlm_header_bytes(&r, size, r.ntResponse).size() == NTLM_RESPONSE_BYTES &&
           ntlm_header_bytes(&r, size, r.uUser) == name && ntlm_header_bytes(&r, size, r.uWks) == name &&
           ntlm_header_bytes(&r, size, r.uDomain) == domain;
}

}  // namespace

int ntlm_challenge_decode(std::string_view text, std::vector<unsigned char> &out) {
    std::vector<char> buf(text.size() / 4 * 3 + 4);
    const int64_t n = from64tobits(buf.data(), buf.size(), text);
    if (n < int64_t(NTLM_CHALLENGE_FIXED) || uint64_t(n) > NTLM_CHALLENGE_ROOM) return -1;
    const auto *p = reinterpret_cast<const unsigned char *>(buf.data());
    out.assign(p, p + n);
    // libntlm reads the domain the parent names wherever its header points; one that lies outside
    // the message (some parents send no real domain) is taken as no domain at all.
    const size_t h = offsetof(tSmbNtlmAuthChallenge, uDomain);
    const size_t domain_len = le16(p + h);
    const size_t domain_off = le32(p + h + offsetof(tSmbStrHeader, offset));
    if (domain_off > size_t(n) || domain_len > size_t(n) - domain_off) memset(out.data() + h, 0, sizeof(tSmbStrHeader));
    return int(n);
}

bool ntlm_credentials_fit(std::string_view user, std::string_view domain, std::string_view password) {
    constexpr std::string_view NUL("\0", 1);
    // libntlm takes C strings: a NUL would end the field early.
    if (user.find(NUL) != user.npos || domain.find(NUL) != domain.npos || password.find(NUL) != password.npos)
        return false;
    if (password.size() > NTLM_PASSWORD_MAX) return false;
    // The negotiation carries name and domain, a byte a character.
    if (domain.size() > NTLM_MSG_BUFSIZE || user.size() > NTLM_MSG_BUFSIZE - domain.size()) return false;
    // The answer carries the name and the domain written with it in UTF-16. A parent's own domain
    // is checked once it has named it.
    const NtlmName n = ntlm_name_split(user);
    return n.user.size() <= NTLM_UNICODE_MAX && n.domain.size() <= NTLM_UNICODE_MAX;
}

bool ntlm_negotiate_text(const std::string &user, const std::string &domain, std::string &text) {
    if (!ntlm_credentials_fit(user, domain, "")) return false;
    tSmbNtlmAuthRequest msg;
    memset(&msg, 0, sizeof msg);
    std::lock_guard guard(ntlm_lock);
    buildSmbNtlmAuthRequest(&msg, user.c_str(), domain.empty() ? nullptr : domain.c_str());
    text = ntlm_message_text(msg);
    return true;
}

bool ntlm_answer_text(const std::vector<unsigned char> &challenge, const std::string &user, const std::string &password,
                      std::string &text) {
    if (challenge.size() > sizeof(tSmbNtlmAuthChallenge) || !ntlm_credentials_fit(user, "", password)) return false;
    tSmbNtlmAuthChallenge c;
    tSmbNtlmAuthResponse r;
    memset(&c, 0, sizeof c);
    memset(&r, 0, sizeof r);
    memcpy(&c, challenge.data(), challenge.size());
    // A parent's domain past the conversion buffer would come back as other bytes.
    if (ntlm_header_bytes(&c, challenge.size(), c.uDomain).size() > 2 * NTLM_UNICODE_MAX) return false;
    {
        std::lock_guard guard(ntlm_lock);
        buildSmbNtlmAuthResponse(&c, &r, user.c_str(), password.c_str());
    }
    if (!ntlm_answer_whole(r, c, challenge.size(), user)) return false;
    text = ntlm_message_text(r);
    return true;
}

int proxy_authenticate(CONNECTION_T *conn, HEADER &req, std::unique_ptr<HEADER> &resp) {
    if (!resp) return 0;
    const std::string &challenge = resp->proxy_authenticate;
    if (strcasecmp(challenge.c_str(), "NTLM") == 0) return send_ntlm_response(conn, req, resp);
    if (strncasecmp(challenge.c_str(), "Basic", 5) == 0) return send_basic_response(conn, req, resp.get());
    return 0;
}

int send_basic_response(CONNECTION_T *conn, HEADER &req, HEADER *resp) {
    if (!auth_body_discard(conn, resp, request_had_body(req, req.content_length, req.flags))) return 0;
    auth_header_send(conn, req, "Basic " + to64frombits(conn->peer_user + ":" + conn->peer_password));
    return 1;
}

int send_ntlm_response(CONNECTION_T *conn, HEADER &req, std::unique_ptr<HEADER> &resp) {
    // Refused before the 407 is touched, so the client still gets it whole.
    std::string text;
    if (!ntlm_credentials_fit(conn->peer_user, conn->peer_domain, conn->peer_password) ||
        !ntlm_negotiate_text(conn->peer_user, conn->peer_domain, text)) {
        putlog(LOG_ERROR,
               "NTLM to parent %s not tried: user of %zu, domain of %zu or password of %zu bytes would be cut by "
               "libntlm (names up to %zu characters, password up to %zu)",
               conn->peer_host.c_str(), conn->peer_user.size(), conn->peer_domain.size(), conn->peer_password.size(),
               NTLM_UNICODE_MAX, NTLM_PASSWORD_MAX);
        return 0;
    }
    const int saved_keepalive = conn->keepalive_server;
    const std::string saved_method = req.method;
    const uint64_t saved_length = req.content_length;
    const int saved_flags = req.flags;
    const auto restore = [&] {
        conn->keepalive_server = saved_keepalive;
        req.method = saved_method;
        req.content_length = saved_length;
        req.flags = saved_flags;
    };
    conn->keepalive_server = 1;
    req.method = "GET";
    req.flags &= ~HEADER_HAS_LENGTH;
    if (!auth_body_discard(conn, resp.get(), request_had_body(req, saved_length, saved_flags))) {
        restore();
        return 0;
    }

    auth_header_send(conn, req, "NTLM " + text);

    std::string block;
    std::unique_ptr<HEADER> answer;
    if (header_get(conn, HTTP_FROM_SERVER, NTLM_CHALLENGE_WAIT_SECS, block) == 1) answer = http_header_parse_response(block);
    if (!answer) {
        restore();
        return 0;
    }
    resp = std::move(answer);
    const std::string &value = resp->proxy_authenticate;
    if (value.size() < 5 || strncasecmp(value.c_str(), "NTLM ", 5) != 0) {
        restore();
        return 0;
    }
    std::vector<unsigned char> decoded;
    if (ntlm_challenge_decode(std::string_view(value).substr(5), decoded) < 0) {
        putlog(LOG_REQUEST, "error: NTLM challenge from %s refused", conn->peer_host.c_str());
        restore();
        return 0;
    }
    // The challenge holds for this connection only: the answer must follow on it.
    if (!auth_body_discard(conn, resp.get(), false)) {
        restore();
        return 0;
    }
    if (!ntlm_answer_text(decoded, conn->peer_user, conn->peer_password, text)) {
        putlog(LOG_ERROR, "NTLM answer to parent %s not sent: a field would not come out whole from libntlm (user "
               "of %zu bytes, the parent's domain of %zu bytes in UTF-16, names up to %zu characters)",
               conn->peer_host.c_str(), conn->peer_user.size(),
               size_t(le16(decoded.data() + offsetof(tSmbNtlmAuthChallenge, uDomain))), NTLM_UNICODE_MAX);
        restore();
        return 0;
    }
    restore();
    auth_header_send(conn, req, "NTLM " + text);
    return 1;
}

std::unique_ptr<HEADER> proxy_test(CONNECTION_T *conn) {
    conn->response.reset();
    // The parent's own answer to the test request is never read, so its connection is not reused.
    conn->keepalive_server = 0;
    if (!conn->server || !conn->request) return nullptr;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(conn->server->fd_get(), reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
        return nullptr;
    FileDescriptor listener(s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        putlog(LOG_ERROR, "[system: socket:%d:%s], in %s, unable to open the connect-back listener", errno,
               strerror(errno), "proxy_test");
        return nullptr;
    }
    local.sin_port = 0;
    len = sizeof local;
    if (bind(listener.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        putlog(LOG_ERROR, "[system: bind/listen:%d:%s], in %s, unable to open the connect-back listener", errno,
               strerror(errno), "proxy_test");
        return nullptr;
    }
    char address[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &local.sin_addr, address, sizeof address)) return nullptr;
    const int port = ntohs(local.sin_port);
    const int timeout = general_section->timeout_get(conn);

    // The parent is asked for our own listener over HTTP: a plain GET whatever the client asked,
    // since a method announcing a body that never follows would keep the parent waiting, and
    // another scheme would make it speak something we cannot read as a request.
    HEADER &req = *conn->request;
    req.method = "GET";
    req.protocol = "http";
    req.host = address;
    req.port = port;
    req.path = "/";
    req.user.clear();
    req.password.clear();
    req.flags &= ~(HEADER_HAS_LENGTH | HEADER_DEFAULT_PORT);
    req.chunked = 0;
    header_complete(req);
    if (loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, "proxytest: waiting %d s for %s:%d to connect back to %s:%d", timeout, conn->peer_host.c_str(),
               conn->peer_port, address, port);
    if (header_send(req, conn, 1, 1) != 1) return nullptr;

    const int64_t deadline = clock_ms() + int64_t(std::max(timeout, 0)) * 1000;
    int fd = -1;
    for (;;) {
        if (clock_ms() >= deadline) return nullptr;
        if (fd_wait(listener.get(), POLLIN, deadline) != 1) return nullptr;
        fd = s_accept(listener.get(), nullptr, nullptr);
        if (fd >= 0) break;
    }
    (void)listener.close_now();

    Socket back(fd);
    std::unique_ptr<Socket> none;
    std::string block;
    const int64_t left_secs = (deadline - clock_ms()) / 1000;
    // The parent has connected: its request line follows at once, however little time is left.
    if (header_read(back, none, true, int(std::max<int64_t>(1, left_secs)), block) != 1) return nullptr;
    return http_header_parse_request(block);
}

ServerPoolKey protocol_pool_key(const CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    ServerPoolKey key;
    key.protocol = req.protocol;
    if (conn->forward_type == FORWARD_HTTP && !conn->peer_host.empty()) {
        key.host = conn->peer_host;
        key.port = conn->peer_port;
    } else {
        key.host = req.host;
        key.port = req.port;
    }
    key.tls = (conn->flags & CONN_SERVER_TLS) ? 1 : 0;
    key.bind_addr = conn->server_bind_addr;
    key.forward_type = conn->forward_type;
    if (conn->forward_type != FORWARD_DIRECT) {
        key.route_host = conn->peer_host;
        key.route_port = conn->peer_port;
        key.route_user = conn->peer_user;
        key.route_password = conn->peer_password;
        key.route_domain = conn->peer_domain;
    }
    // Requests to an HTTP parent carry the client's own Proxy-Authorization along.
    if (conn->forward_type == FORWARD_HTTP) key.route_authorization = req.proxy_authorization;
    key.user = req.user;
    key.password = req.password;
    // An FTP control connection is logged in with the default credentials when the URL names no
    // user: it is found again under them, not under the empty user it was asked for.
    if (key.protocol == "ftp" && conn->forward_type != FORWARD_HTTP && key.user.empty() && ftp_section) {
        key.user = ftp_section->default_user_get();
        key.password = ftp_section->default_password_get();
    }
    return key;
}

int process_request(CONNECTION_T *conn, Filebuf *body) {
    (void)processors.Execute(PROC_FIRST, conn, body);
    if (!conn->identity.empty()) {
        global->stats.TallyCount("users", conn->identity);
        conn->log_entry.username = conn->identity;
        conn->variables["USERNAME"] = conn->identity;
    }
    if (!conn->response) (void)processors.Execute(PROC_REQMOD, conn, body);
    if (!conn->response) {
        HEADER &req = *conn->request;
        if (!(conn->flags & CONN_BODY_STREAMED)) {
            // A buffered body goes out with its own length, whatever framing it came with.
            const bool had_body = req.chunked || (req.flags & HEADER_HAS_LENGTH);
            req.chunked = 0;
            if ((body && body->size_get() > 0) || had_body) {
                req.flags |= HEADER_HAS_LENGTH;
                req.content_length = body ? body->size_get() : 0;
            }
        }
        return 1;
    }
    HEADER &resp = *conn->response;
    resp.flags |= HEADER_HAS_LENGTH;
    resp.content_length = body ? body->size_get() : 0;
    resp.chunked = 0;
    // The request body still waits on the connection where the next request would be read: the
    // client is told that this answer ends the connection.
    if (conn->flags & CONN_BODY_UNREAD) conn->keepalive_client = 0;
    header_send(resp, conn, 0, 2);
    if (body) (void)http_send_body(conn, *body);
    conn->response.reset();
    return 0;
}

int process_response(CONNECTION_T *conn, Filebuf *body) {
    if (processors.Execute(PROC_RESPCHECK, conn, body) == 1) {
        conn->log_entry.set_cachecode(CACHE_TCP_DENIED);
        return 0;
    }
    (void)processors.Execute(PROC_RESPMOD, conn, body);
    // A body whose scan could not be made passed unchecked: a later copy is scanned again.
    if (conn->cache && !conn->scan_failed) (void)cache_section->flag_set(conn->cache.get(), CACHE_CLEAN);
    return 1;
}

int buffer_check(CONNECTION_T *conn) {
    const HEADER &resp = *conn->response;
    const HEADER &req = *conn->request;
    if ((resp.flags & HEADER_HAS_LENGTH) && resp.content_length > general_section->maxdbuffer_get(conn) &&
        !url_command_find(conn->commands, "process")) {
        putlog(LOG_DEBUG, "request: warn: response exceeds maximum download buffer size");
        return 0;
    }
    if (!resp.content_encoding.empty() && !accepts_encoded_content(conn)) return 1;
    if (resp.chunked && req.version < 2) return 1;
    if (processors.Execute(PROC_BUFFCHECK, conn, nullptr) == 1) return 1;
    conn->flags &= ~CONN_PROCESSING;
    if (url_command_find(conn->commands, "raw") || url_command_find(conn->commands, "htmltree") ||
        (!resp.content_encoding.empty() && conn->html_stream))
        return 1;
    if (general_section->compressout_get(conn) != 1 || req.accept_encoding.empty()) return 0;
    if (resp.content_type.empty() || !resp.content_encoding.empty() || !accepts_encoded_content(conn)) return 0;
    return general_section->encodemime_check(conn, resp.content_type) == 1 ? 1 : 0;
}

time_t buffertimeout_set(CONNECTION_T *conn) {
    const int wait = general_section->bufferwait_get(conn);
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "request: buffer timeout: %d", wait);
    conn->buffer_deadline = wait > 0 ? time(nullptr) + wait : 0;
    return conn->buffer_deadline;
}

int transfer_account(CONNECTION_T *conn, int len) {
    if (len <= 0) return 0;
    conn->transferred += uint64_t(len);
    if (conn->download_left == TRANSFER_UNLIMITED) return 0;
    if (uint64_t(len) > conn->download_left) {
        conn->download_left = 0;
        conn->flags |= CONN_TRANSFER_FAILED;
        return -1;
    }
    conn->download_left -= uint64_t(len);
    return 0;
}

void buffertimeout_check(CONNECTION_T *conn) {
    // Without a cache object the client simply waits for its buffered body; with one, it gets the
    // download-status page and later requests share the object while it is written.
    if ((conn->flags & (CONN_BUFFERING | CONN_CACHE_CREATED)) != (CONN_BUFFERING | CONN_CACHE_CREATED) ||
        (conn->flags & CONN_CLIENT_GONE) || !conn->cache || conn->buffer_deadline == 0 ||
        time(nullptr) < conn->buffer_deadline)
        return;
    (void)cache_section->flag_set(conn->cache.get(), CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    cache_section->send_status(conn, conn->cache.get());
    conn->keepalive_client = 0;
    conn->client.reset();
    conn->flags |= CONN_CLIENT_GONE;
}

void keepalive_check_client(CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    if (req.type == HEADER_CONNECT || says_close(req))
        conn->keepalive_client = 0;
    else if (says_keepalive(req))
        conn->keepalive_client = 1;
    else
        conn->keepalive_client = req.version >= 2 ? 1 : 0;
    // A request whose framing was ambiguous may hide a second one in its body: never read on.
    if (req.flags & HEADER_CLOSE_AFTER) conn->keepalive_client = 0;
}

bool response_has_no_body(const CONNECTION_T *conn) { return answer_has_no_body(conn, *conn->response); }

void keepalive_check_server(CONNECTION_T *conn, const HEADER &resp) {
    const bool delimited = (resp.flags & HEADER_HAS_LENGTH) || resp.chunked || answer_has_no_body(conn, resp);
    if (!delimited || resp.version == 0) {
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
    } else if (resp.flags & HEADER_CLOSE_AFTER) {
        conn->keepalive_server = 0;
    } else {
        conn->keepalive_server = says_keepalive(resp) || (resp.version >= 2 && !says_close(resp)) ? 1 : 0;
        if (says_close(resp)) conn->keepalive_server = 0;
    }
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "protocol: keepalive_server = %d", conn->keepalive_server);
}

int transfer_limit_check(CONNECTION_T *conn) {
    const HEADER &resp = *conn->response;
    if (!(resp.flags & HEADER_HAS_LENGTH) || conn->cache || conn->download_left == TRANSFER_UNLIMITED ||
        uint64_t(conn->download_left) >= resp.content_length)
        return 1;
    putlog(LOG_WARNING, "limits: transfer would exceed transfer limit");
    (void)template_section->send("downloadlimit", conn, 200);
    return 0;
}

int accepts_encoded_content(CONNECTION_T *conn) {
    const std::string &ae = conn->request->accept_encoding;
    if (!(conn->flags & CONN_ENCODING_REQUESTED) && (string_contains_nocase(ae, "gzip") || string_contains_nocase(ae, "deflate")))
        return 1;
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "request: client doesn't support encoded content");
    return 0;
}

int protocol_start(CONNECTION_T *conn) {
    conn->keepalive_server = 0;
    const HEADER &req = *conn->request;
    LogEntry &log = conn->log_entry;
    if (conn->forward_type == FORWARD_SOCKS5 || conn->forward_type == FORWARD_DIRECT) {
        log.set_peercode(PEER_DIRECT);
        log.peer = req.host;
    } else {
        log.peer = conn->peer_host.empty() ? "-" : conn->peer_host;
    }

    // Chosen before the pool is asked: a pooled connection must have left from the same address.
    conn->server_bind_addr = network_section ? network_section->interface_select(conn) : 0;
    const ServerPoolKey key = protocol_pool_key(conn);
    if (req.type != HEADER_CONNECT && !(req.flags & HEADER_HAS_LENGTH) && !req.chunked && global->serverpool) {
        if (auto pooled = global->serverpool->Find(key, conn->serial)) {
            conn->server = std::move(pooled);
            conn->flags |= CONN_SERVER_REUSED;
            conn->keepalive_server = 1;
            return conn->server->fd_get();
        }
    }

    const uint32_t bind_addr = conn->server_bind_addr;
    const int timeout = connect_timeout(conn);
    const bool via_peer = conn->forward_type != FORWARD_DIRECT;
    const std::string &host = via_peer ? conn->peer_host : req.host;
    const int port = via_peer ? conn->peer_port : req.port;
    const int fd = net_connect(host.c_str(), port, bind_addr, timeout);
    if (fd < 0) {
        if (conn->forward_type == FORWARD_HTTP) putlog(LOG_ERROR, "network: connection to proxy server failed");
        return fd;
    }
    conn->server = std::make_unique<Socket>(fd);

    int handshake = NET_OK;
    switch (conn->forward_type) {
    case FORWARD_SOCKS4:
        handshake = proxy_socks4(conn);
        if (handshake != NET_OK) putlog(LOG_ERROR, "network: connection to socks4 server failed");
        break;
    case FORWARD_SOCKS5:
        handshake = proxy_socks5(conn);
        if (handshake != NET_OK) putlog(LOG_ERROR, "network: connection to socks5 server failed");
        break;
    case FORWARD_TUNNEL:
        if (proxy_connect(conn) != 1) {
            handshake = NET_CONNECT_FAILED;
            putlog(LOG_ERROR, "network: connection to proxy failed");
        }
        break;
    default: break;
    }
    if (handshake != NET_OK) {
        conn->server.reset();
        return -1;
    }
    if ((conn->flags & CONN_SERVER_TLS) && conn->server->Encrypt(1, req.host, timeout) != 1) {
        conn->server.reset();
        return -1;
    }
    return conn->server->fd_get();
}

int protocol_reconnect(CONNECTION_T *conn) {
    conn->server.reset();
    if (conn->client) conn->client->Flush();
    return protocol_start(conn);
}

void request_header_send(CONNECTION_T *conn, HEADER &req) {
    // The server is asked for a coding only under compressin; the client's own Accept-Encoding
    // stays on the request for the decisions about what the client is sent.
    std::string kept;
    const bool hold_back = !(conn->flags & CONN_ENCODING_REQUESTED) && general_section->compressin_get(conn) != 1;
    if (hold_back) kept.swap(req.accept_encoding);
    header_send(req, conn, 1, conn->forward_type == FORWARD_HTTP ? 1 : 0);
    if (hold_back) kept.swap(req.accept_encoding);
}

int header_get_reconnect(CONNECTION_T *conn, int timeout, std::string &block) {
    const int rc = response_header_read(conn, timeout, block);
    if (rc == 1 || rc == HEADER_REFUSED) return rc;
    // A reused connection that the server closed before answering had timed out on its side: the
    // request never reached a live connection, so it goes once more on a new one. Never after a
    // time-out (the server may be working on it) nor once part of the body was relayed.
    const bool retry = rc == ANSWER_CLOSED && (conn->flags & (CONN_SERVER_REUSED | CONN_PROXY_AUTH_TRIED)) &&
                       !(conn->flags & CONN_BODY_STREAMED);
    if (rc == ANSWER_CLOSED && (conn->flags & CONN_BODY_STREAMED))
        putlog(LOG_WARNING, "request: server dropped connection during direct POST");
    if (retry) {
        conn->flags &= ~(CONN_SERVER_REUSED | CONN_PROXY_AUTH_TRIED);
        const int started = protocol_reconnect(conn);
        if (started < 0) {
            conn->keepalive_server = 0;
            answer_connect_failure(conn, started);
            return 0;
        }
        HEADER &req = *conn->request;
        request_header_send(conn, req);
        if ((req.flags & HEADER_HAS_LENGTH) && conn->request_body && conn->request_body->size_get() > 0)
            (void)net_filebuf_send(conn->request_body.get(), conn, NET_SERVER_SIDE);
        const int again = response_header_read(conn, timeout, block);
        if (again == 1 || again == HEADER_REFUSED) return again;
    }
    if (conn->flags & CONN_BODY_STREAMED) conn->keepalive_client = 0;
    conn->keepalive_server = 0;
    answer_connect_failure(conn, NET_CONNECT_FAILED);
    return 0;
}

int Protocols::Add(protocol_fn handler, std::string_view scheme) {
    for (const auto &e : entries)
        if (e.handler == handler) return 0;
    entries.push_back({std::string(scheme), handler});
    return 1;
}

int Protocols::Remove(protocol_fn handler) {
    const auto it = std::find_if(entries.begin(), entries.end(), [handler](const ENTRY &e) { return e.handler == handler; });
    if (it == entries.end()) return 0;
    entries.erase(it);
    return 1;
}

int Protocols::Execute(std::string_view scheme, CONNECTION_T *conn) const {
    for (const auto &e : entries)
        if (e.scheme == scheme) return e.handler(conn);
    return -1;
}
