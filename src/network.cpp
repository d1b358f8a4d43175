#include "network.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cache.h"
#include "failsafe.h"
#include "filebuf.h"
#include "general.h"
#include "hash.h"
#include "header.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "performancelog.h"
#include "profiles.h"

NetworkSection *network_section = nullptr;

namespace {

struct LISTENER_T {
    bool in_use = false;
    std::atomic<int> fd{-1};  // read by net_listen_shutdown from other threads
    std::atomic<int> port{0};  // read by workers asking whether a connection came back to us
    bool has_address = false;
    std::string address;  // as given
};

LISTENER_T socklist[LISTENERS_MAX];
int wake_pipe[2] = {-1, -1};           // net_listen_shutdown wakes the accept poll through it
std::atomic<bool> close_requested{false};
// Held while listeners are shut down (signal thread) or closed (main thread), so that a shut-down
// never reaches a descriptor number closed meanwhile and taken again by another socket. Only
// non-blocking calls run under it.
std::mutex listen_close_lock;

int read_somaxconn() {
    FILE *f = fopen("/proc/sys/net/core/somaxconn", "re");
    if (!f) return SOMAXCONN_DEFAULT;
    int v = 0;
    const bool ok = fscanf(f, "%d", &v) == 1 && v > 0;
    fclose(f);
    return ok ? v : SOMAXCONN_DEFAULT;
}

int get_int_opt(int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
    return v;
}

void set_int_opt(int fd, int level, int name, int v) { (void)setsockopt(fd, level, name, &v, sizeof v); }

std::string dotted(const struct sockaddr_in &a) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// Opens, configures, binds and listens; returns the descriptor or -1 (closed).
int open_listener(int port, const char *address, int backlog) {
    const int fd = s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);

    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->fernwatch->website %d bytes",
           get_int_opt(fd, SOL_SOCKET, SO_RCVBUF));
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-fernwatch<-website %d bytes ",
           get_int_opt(fd, SOL_SOCKET, SO_SNDBUF));
    if (SND_BUF > 0) {
        set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, SND_BUF / 2);
        putlog(LOG_NETWORK, "TCP Buffer size for client->fernwatch->website in bytes Requested[%d], Allowed[%d]",
               SND_BUF / 2 * 2, get_int_opt(fd, SOL_SOCKET, SO_RCVBUF));
    }
    if (RCV_BUF > 0) {
        set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, RCV_BUF / 2);
        putlog(LOG_NETWORK, "TCP Buffer size for client<-fernwatch<-website in bytes Requested[%d], Allowed[%d]",
               RCV_BUF / 2 * 2, get_int_opt(fd, SOL_SOCKET, SO_SNDBUF));
    }
    putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT));
    if (TCP_KEEPIDLE_TIME > 0) {
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (TCP_KEEPINTVL_TIME > 0) {
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    }
    if (TCP_KEEPCNT_COUNTS > 0) {
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
        putlog(LOG_NETWORK, "Changed TCP_KEEPCNT to %d probes", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }

    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A mistyped address is refused rather than widened to every interface.
    const bool bad_address = address && address[0] && inet_pton(AF_INET, address, &a.sin_addr) != 1;
    // Accepting must never block the main loop on a client that went away before accept.
    const int fl = fcntl(fd, F_GETFL);
    if (bad_address || fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// ---- Connection record ----

uint64_t connection_serial_next() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

CONNECTION_T::CONNECTION_T() = default;
CONNECTION_T::~CONNECTION_T() = default;

CONNECTION_T *connection_new() { return std::make_unique<CONNECTION_T>().release(); }

void connection_free(CONNECTION_T *conn) { std::unique_ptr<CONNECTION_T> owned(conn); }

void connection_request_reset(CONNECTION_T *conn) {
    conn->flags = 0;
    conn->cache.reset();
    url_command_free(conn->commands);
    conn->request_body.reset();
    conn->request_cookie.clear();
    conn->has_request_cookie = false;
    conn->server.reset();
    conn->peer_host.clear();
    conn->peer_port = 0;
    conn->forward_type = FORWARD_DIRECT;
    conn->server_bind_addr = 0;
    conn->peer_user.clear();
    conn->peer_password.clear();
    conn->peer_domain.clear();
    conn->proxy_authorization.clear();
    header_recycle(std::move(conn->response));
    variables_reset(conn->variables);
    conn->active_profiles.clear();
    conn->general = {};
    conn->access_rights = 0;
    conn->bypass_bits = 0;
    header_recycle(std::move(conn->request));
    conn->transferred = 0;
    conn->upload_size = 0;
    conn->buffer_deadline = 0;
    conn->html_stream.reset();
    conn->rewrite_limit_logged = false;
    conn->scan_failed = false;
    conn->cprofiles_mx = {};
}

void client_reset_on_close(CONNECTION_T *conn) {
    if (!conn->client || conn->client->fd_get() < 0) return;
    const struct linger lg = {1, 0};
    (void)setsockopt(conn->client->fd_get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

void net_close(CONNECTION_T *conn) {
    if (performance_log) performance_log->set_connections_closed(1);
    if (!conn) return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests", conn->client_ip.c_str(), conn->requests);
    conn->client.reset();
    connection_free(conn);
}

// ---- Listeners ----

void net_init() {
    for (auto &l : socklist) {
        l.in_use = false;
        l.fd.store(-1);
        l.port = 0;
        l.has_address = false;
        l.address.clear();
    }
    close_requested.store(false);
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        putlog(LOG_ERROR, "[system: pipe:%d:%s], in %s, listener wake-up unavailable", errno, strerror(errno),
               "net_init");
        wake_pipe[0] = wake_pipe[1] = -1;
    }
}

int net_listen(int port, const char *address) {
    const int somaxconn = read_somaxconn();
    putlog(LOG_NETWORK, "default system somaxconn: %d", somaxconn);
    const char *shown = address ? address : "0.0.0.0";
    int slot = -1;
    for (int i = 0; i < LISTENERS_MAX; i++) {
        if (!socklist[i].in_use) {
            slot = i;
            break;
        }
    }
    const int fd = slot >= 0 && port >= 1 && port <= 65535
                       ? open_listener(port, address, std::min(somaxconn, std::max(MAXTHREADS, 1)))
                       : -1;
    if (fd < 0) {
        putlog(LOG_NETWORK, "error: failed to bind to %s:%d", shown, port);
        return -1;
    }
    LISTENER_T &l = socklist[slot];
    l.in_use = true;
    l.port = port;
    l.has_address = address != nullptr;
    l.address = address ? address : "";
    l.fd.store(fd);
    putlog(LOG_NETWORK, "listening on %s:%d", shown, port);
    return slot;
}

void net_listen_closeall() {
    std::lock_guard guard(listen_close_lock);
    for (auto &l : socklist) {
        if (!l.in_use) continue;
        const int fd = l.fd.exchange(-1);
        if (fd >= 0) close(fd);
        l.in_use = false;
        l.port = 0;
        l.has_address = false;
        l.address.clear();
    }
}

void net_listen_shutdown() {
    close_requested.store(true);
    {
        std::lock_guard guard(listen_close_lock);
        for (auto &l : socklist) {
            const int fd = l.fd.load();
            if (fd >= 0) (void)shutdown(fd, SHUT_RDWR);  // refuses new connects at once
        }
    }
    if (wake_pipe[1] >= 0) {
        const char b = 0;
        (void)!write(wake_pipe[1], &b, 1);
    }
}

bool net_listener_reached(int fd) {
    struct sockaddr_in peer {};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET)
        return false;
    const int port = ntohs(peer.sin_port);
    bool listening = false;
    for (const auto &l : socklist)
        if (l.fd.load() >= 0 && l.port.load() == port) listening = true;
    if (!listening) return false;
    // The far end is this host when its address can be bound here. A local service on another
    // address of the host with one of our ports counts as us too: the address a listener was
    // given is not read here, as the main thread may change it meanwhile.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    peer.sin_port = 0;
    const bool local = bind(probe, reinterpret_cast<struct sockaddr *>(&peer), sizeof peer) == 0;
    close(probe);
    return local;
}

int net_listen_count() {
    int n = 0;
    while (n < LISTENERS_MAX && socklist[n].in_use) n++;
    return n;
}

CONNECTION_T *net_accept(int timeout) {
    if (close_requested.load()) {
        net_listen_closeall();
        close_requested.store(false);
    }
    const int n = net_listen_count();
    struct pollfd pfd[LISTENERS_MAX + 1];
    for (int i = 0; i < n; i++) pfd[i] = {socklist[i].fd.load(), POLLIN, 0};
    pfd[n] = {wake_pipe[0], POLLIN, 0};
    const int r = poll(pfd, nfds_t(n + 1), timeout < 0 ? -1 : timeout * 1000);
    if (r <= 0) return nullptr;
    if (pfd[n].revents & POLLIN) {
        char drain[64];
        while (read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    if (close_requested.load()) {
        net_listen_closeall();
        close_requested.store(false);
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        if (!(pfd[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        struct sockaddr_in peer {};
        socklen_t len = sizeof peer;
        const int fd = s_accept(pfd[i].fd, reinterpret_cast<struct sockaddr *>(&peer), &len);
        if (fd < 0) {
            const int e = errno;
            // A client that left before we took it is nobody's fault.
            if (e == ENOTSOCK || accept_found_nothing(e)) continue;
            putlog(LOG_ADVICE, "error: network: [system: accept:%d:%s], in %s, failed to accept a new connection", e,
                   strerror(e), "net_accept");
            continue;
        }
        CONNECTION_T *conn = connection_new();
        conn->client = std::make_unique<Socket>(fd);
        conn->local_port = socklist[i].port;
        conn->client_ip = dotted(peer);
        conn->log_entry.client = conn->client_ip;
        struct sockaddr_in local {};
        socklen_t llen = sizeof local;
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &llen) != 0) {
            putlog(LOG_ADVICE, "error: network: [system: getsockname:%d:%s], in %s, problem in accepting a new connection",
                   errno, strerror(errno), "net_accept");
            conn->local_ip = conn->client_ip;
        } else {
            conn->local_ip = dotted(local);
        }
        return conn;
    }
    return nullptr;
}

// ---- The "network" section ----

NetworkSection::NetworkSection() : Section("network", 0) {}

void NetworkSection::update() {
    std::vector<Listen> listens;
    std::vector<Interface> interfaces;
    if (!subsections.empty()) {
        for (const Item &item : subsections[0].items) {
            const auto &f = item.fields;
            listens.push_back({f[0].int_value, f[1].value_text, f[2].int_value, f[3].value_text});
        }
    }
    if (subsections.size() > 1) {
        for (const Item &item : subsections[1].items) {
            const auto &f = item.fields;
            interfaces.push_back({f[0].int_value, f[1].value_text, f[2].string_list, f[3].value_text});
        }
    }
    listen_list.swap(listens);
    interface_list.swap(interfaces);
}

int NetworkSection::check() {
    std::vector<Listen> rules;
    {
        std::shared_lock guard(*this);
        rules = listen_list;
    }
    int asked = 0;
    for (const auto &r : rules) {
        if (r.enabled != 1 || r.port == -1) continue;
        asked++;
        (void)net_listen(r.port, r.address.c_str());
    }
    return asked;
}

uint32_t NetworkSection::interface_select(const CONNECTION_T *conn) {
    std::string address;
    bool found = false;
    {
        std::shared_lock guard(*this);
        for (const auto &r : interface_list) {
            if (r.enabled && profile_find(conn->active_profiles, r.profile_list)) {
                address = r.address;
                found = true;
                break;
            }
        }
    }
    if (!found) return 0;
    putlog(LOG_NETWORK, "binding outgoing connection to %s", address.c_str());
    struct in_addr a {};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 ? a.s_addr : 0;
}

// ---- Outgoing connections and the DNS cache ----

namespace {


constexpr size_t SOCKS5_FIELD_MAX = 255;  // a length octet
// The other socket's input is kept while a relay runs; past this much it is no longer read.
constexpr size_t RELAY_OTHER_BUFFER_MAX = 1 << 20;

void stat_count(std::string_view group, std::string_view counter) {
    if (global) global->stats.Increment(group, counter);
}

std::string dotted_text(const unsigned char addr[4]) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, addr, text, sizeof text);
    return text;
}

std::unique_ptr<HOSTENT> hostent_of(const in_addr &a) {
    auto h = std::make_unique<HOSTENT>();
    memcpy(h->addr, &a, sizeof h->addr);
    return h;
}

int connect_timeout(const CONNECTION_T *conn) {
    return general_section ? general_section->ctimeout_get(conn) : GENERAL_TIMEOUT_DEFAULT;
}

// The milliseconds a poll may wait for `secs` seconds (negative: SOCKET_WAIT_MAX_SECS).
int poll_ms(int secs) { return (secs < 0 ? SOCKET_WAIT_MAX_SECS : std::min(secs, INT32_MAX / 1000)) * 1000; }

// The connect wait: 1 connected, 0 failed with the socket lost (logged by the caller), -1 when
// poll itself failed.
// 1 once the connect completed; else 0 with errno saying why (ETIMEDOUT when the wait ran out).
int connect_wait(int fd, int timeout_secs) {
    const int64_t deadline = clock_ms() + poll_ms(timeout_secs);
    short revents = 0;
    if (fd_wait(fd, POLLOUT, deadline, &revents) != 1) {
        errno = ETIMEDOUT;
        return 0;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
    if (err == 0 && ((revents & (POLLERR | POLLHUP | POLLNVAL)) || !(revents & POLLOUT))) err = ECONNABORTED;
    errno = err;
    return err == 0 ? 1 : 0;
}

int connect_to(const char *host, int port, uint32_t bind_addr, int timeout_secs) {
    if (!host || port <= 0 || port > 65535) return NET_BAD_ARGUMENT;
    auto he = net_dns(host);
    if (!he) {
        stat_count("network", "DNS failures");
        return NET_NO_DNS;
    }
    FileDescriptor fd(s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        putlog(LOG_ERROR, "[system: socket:%d:%s], in %s, unable to open an outgoing connection", errno,
               strerror(errno), "net_connect");
        return NET_CONNECT_FAILED;
    }
    set_int_opt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_opt(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    net_server_buffers_set(fd.get());
    if (TCP_KEEPIDLE_TIME > 0) set_int_opt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
    if (TCP_KEEPINTVL_TIME > 0) set_int_opt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
    if (TCP_KEEPCNT_COUNTS > 0) set_int_opt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);

    if (bind_addr != 0) {
        struct sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = bind_addr;
        if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            putlog(LOG_NETWORK, "error: failed to bind on %s for outgoing connection", dotted(local).c_str());
    }

    struct sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(uint16_t(port));
    memcpy(&remote.sin_addr, he->addr, sizeof he->addr);
    int r;
    do {
        r = connect(fd.get(), reinterpret_cast<const sockaddr *>(&remote), sizeof remote);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        if (errno != EINPROGRESS) return NET_CONNECT_FAILED;
        if (connect_wait(fd.get(), timeout_secs) != 1) {
            const int why = errno;
            putlog(LOG_ERROR, "network: socket lost while trying to make a network connection, reduce load and "
                              "restart the service");
            errno = why;
            return NET_CONNECT_FAILED;
        }
    }
    const int fl = fcntl(fd.get(), F_GETFL);
    if (fl >= 0) (void)fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd.release();
}

// Writes every byte within timeout_secs; true when all went out.
bool socks_write(Socket *s, const char *data, size_t len, int timeout_secs) {
    s->Blocking(false);
    const int w = s->Write(data, int(len));
    s->Blocking(true);
    if (w < 0) return false;
    if (s->out_len_get() > 0) s->Flush(poll_ms(std::max(timeout_secs, 0)));
    return s->out_len_get() == 0;
}

// Reads exactly len bytes, all of them within timeout_secs; true when they arrived.
bool socks_read(Socket *s, unsigned char *buf, size_t len, int timeout_secs) {
    const int64_t deadline = clock_ms() + poll_ms(std::max(timeout_secs, 0));
    size_t got = 0;
    while (got < len) {
        const int64_t left_ms = deadline - clock_ms();
        if (left_ms < 0) return false;
        const int n = s->Read(reinterpret_cast<char *>(buf) + got, int(len - got), int((left_ms + 999) / 1000));
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

// Appends a SOCKS5 length octet and the text; false when the text does not fit one octet.
bool socks5_field(std::string &out, std::string_view text) {
    if (text.size() > SOCKS5_FIELD_MAX) return false;
    out += char(text.size());
    out += text;
    return true;
}

int socks5_exchange(CONNECTION_T *conn, Socket *s, int timeout_secs) {
    const HEADER &req = *conn->request;
    // Refuse before anything is sent: a cut name would connect somewhere else.
    if (req.host.empty() || req.host.size() > SOCKS5_FIELD_MAX || req.port <= 0 || req.port > 65535)
        return NET_CONNECT_FAILED;

    static constexpr char GREETING[] = {5, 2, 0, 2};
    if (!socks_write(s, GREETING, sizeof GREETING, timeout_secs)) return NET_CONNECT_FAILED;
    unsigned char reply[4];
    if (!socks_read(s, reply, 2, timeout_secs)) return NET_CONNECT_FAILED;
    if (reply[1] == 2) {
        if (conn->peer_user.empty() || conn->peer_password.empty()) return NET_CONNECT_FAILED;
        std::string auth(1, char(1));
        if (!socks5_field(auth, conn->peer_user) || !socks5_field(auth, conn->peer_password)) return NET_CONNECT_FAILED;
        if (!socks_write(s, auth.data(), auth.size(), timeout_secs)) return NET_CONNECT_FAILED;
        if (!socks_read(s, reply, 2, timeout_secs) || reply[1] != 0) return NET_CONNECT_FAILED;
    } else if (reply[1] != 0) {
        return NET_CONNECT_FAILED;
    }

    std::string request = {5, 1, 0, 3};
    (void)socks5_field(request, req.host);
    request += char((req.port >> 8) & 0xff);
    request += char(req.port & 0xff);
    if (!socks_write(s, request.data(), request.size(), timeout_secs)) return NET_CONNECT_FAILED;
    if (!socks_read(s, reply, 4, timeout_secs) || reply[1] != 0) return NET_CONNECT_FAILED;

    size_t rest;
    switch (reply[3]) {
        case 1: rest = 6; break;
        case 3: {
            unsigned char n;
            if (!socks_read(s, &n, 1, timeout_secs)) return NET_CONNECT_FAILED;
            rest = size_t(n) + 2;
            break;
        }
        case 4: rest = 18; break;
        default: rest = 2; break;
    }
    unsigned char tail[SOCKS5_FIELD_MAX + 2];
    return socks_read(s, tail, rest, timeout_secs) ? NET_OK : NET_CONNECT_FAILED;
}

Socket *relay_source(CONNECTION_T *conn, int from) {
    return from == NET_SERVER_SIDE ? conn->server.get() : conn->client.get();
}
Socket *relay_other(CONNECTION_T *conn, int from) {
    return from == NET_SERVER_SIDE ? conn->client.get() : conn->server.get();
}

// Reads a relay makes on a side's guess before the next poll of both sides.
constexpr int RELAY_UNPOLLED_MAX = 16;

bool poll_broken(short revents) { return (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0; }

// How one side of a relay read went.
enum class ReadEnd { more, data_end, failed };

// Reads the next block of at most `want` bytes from src into `block`, preferring what it holds
// buffered so a read never waits for bytes that may not come.
int relay_read(Socket *src, char *block, int64_t want, int timeout_secs) {
    int64_t n = std::min<int64_t>(want, int64_t(block_size_get()));
    if (src->in_len_get() > 0) n = std::min<int64_t>(n, int64_t(src->in_len_get()));
    return src->Read(block, int(n), timeout_secs);
}

// Whether the source may have bytes to deliver that poll cannot see: its own buffer, or a TLS
// record already taken from the descriptor (Socket::Read delivers those without waiting, and
// otherwise waits for the descriptor itself, bounded by the time-out it is given).
bool src_may_hold(const Socket &src) { return src.in_len_get() > 0 || src.tls_get() != 0; }

// Keeps what the other side sends for later; false when it ended or failed.
bool relay_keep_other(Socket *other) { return other->Read(nullptr, -1, 0) > 0; }

}  // namespace

std::unique_ptr<HOSTENT> net_dns(const char *name, bool log_failure) {
    if (!name || !*name) return nullptr;
    in_addr literal{};
    if (inet_pton(AF_INET, name, &literal) == 1) return hostent_of(literal);
    const size_t len = strnlen(name, DNS_NAME_MAX + 1);
    if (len > DNS_NAME_MAX) {
        if (performance_log) performance_log->set_dns_fail(1);
        putlog(LOG_REQUEST, "DNS: host name of more than %zu characters refused", DNS_NAME_MAX);
        return nullptr;
    }
    std::string key(name, len);
    string_tolower(key);
    HASH_TABLE *table = global ? global->dnscache : nullptr;
    const time_t now = time(nullptr);

    std::string cached;
    if (table) {
        std::lock_guard guard(global->dnscache_lock);
        if (HASH_NODE *n = hash_search(table, key.c_str())) {
            if (int64_t(n->time) + DNSCACHE_TTL_SECS >= int64_t(now))
                cached = static_cast<const char *>(n->data.get());
            else
                hash_purge(table, key.c_str());
        }
    }
    in_addr a{};
    if (!cached.empty() && inet_pton(AF_INET, cached.c_str(), &a) == 1) {
        if (performance_log) performance_log->set_dns_hit(1);
        stat_count("DNS cache", "hit");
        putlog(LOG_DEBUG, "DNS: cache: hit: %s -> %s", key.c_str(), cached.c_str());
        return hostent_of(a);
    }

    auto resolved = p_gethostbyname(name);
    if (!resolved) {
        if (performance_log) performance_log->set_dns_fail(1);
        if (log_failure) putlog(LOG_ERROR, "DNS: failed: %s", key.c_str());
        return nullptr;
    }
    const std::string text = dotted_text(resolved->addr);
    if (table) {
        char *data = xstrdup(text.c_str());
        HashTrimmed trimmed;
        int64_t full = 0;
        {
            std::lock_guard guard(global->dnscache_lock);
            if (table->entries >= DNSCACHE_ENTRIES_MAX) {
                full = table->entries;
                trimmed = hash_trim(table, DNSCACHE_ENTRIES_MAX - DNSCACHE_TRIM_ENTRIES, DNSCACHE_TTL_SECS,
                                    uint32_t(now));
            }
            // A name another thread cached meanwhile keeps its address; only its time is renewed.
            if (HASH_NODE *n = hash_insert(table, key.c_str(), data)) n->time = uint32_t(now);
        }
        if (full)
            putlog(LOG_NETWORK, "DNS: cache: full at %lld entries, dropped %lld expired and %lld oldest",
                   static_cast<long long>(full), static_cast<long long>(trimmed.expired),
                   static_cast<long long>(trimmed.oldest));
    }
    if (performance_log) performance_log->set_dns_miss(1);
    stat_count("DNS cache", "miss");
    putlog(LOG_DEBUG, "DNS: cache: insert: %s -> %s", key.c_str(), text.c_str());
    return resolved;
}

HashTablePtr dnscache_create() { return hash_create(DNSCACHE_BUCKETS, HashKind::SCATTERED); }

void dnscache_clean(void *) {
    if (!global || !global->dnscache) return;
    std::lock_guard guard(global->dnscache_lock);
    (void)hash_expire(global->dnscache, DNSCACHE_TTL_SECS);
}

std::vector<DnsCacheRow> dnscache_snapshot(time_t now) {
    std::vector<DnsCacheRow> rows;
    if (!global || !global->dnscache) return rows;
    std::lock_guard guard(global->dnscache_lock);
    const HASH_TABLE *table = global->dnscache;
    rows.reserve(size_t(table->entries));
    for (int b = 0; b < table->size; b++)
        for (const HASH_NODE *n = table->buckets[b].get(); n; n = n->next.get())
            rows.push_back({n->key, static_cast<const char *>(n->data.get()), int64_t(now) - int64_t(n->time)});
    return rows;
}

void net_server_buffers_set(int fd) {
    // RCV_BUF sizes what flows from the website towards the client, so it sizes our receive side.
    if (RCV_BUF > 0) set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, RCV_BUF / 2);
    if (SND_BUF > 0) set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, SND_BUF / 2);
}

int net_connect(const char *host, int port, uint32_t bind_addr, int timeout_secs) {
    const int fd = connect_to(host, port, bind_addr, timeout_secs);
    const int why = errno;
    if (fd >= 0) {
        stat_count("network", "successful connections");
        if (performance_log) performance_log->set_new_connection(1);
    } else {
        stat_count("network", "failed connections");
        if (performance_log) performance_log->set_connection_fail(1);
        errno = why;
    }
    return fd;
}

int net_connect(const char *host, int port, int timeout_secs) { return net_connect(host, port, 0, timeout_secs); }

int net_connect(const char *host, int port) { return net_connect(host, port, 0, -1); }

int proxy_socks4(CONNECTION_T *conn) {
    if (!conn || !conn->server || !conn->request) return NET_BAD_ARGUMENT;
    const HEADER &req = *conn->request;
    if (req.port <= 0 || req.port > 65535) return NET_BAD_ARGUMENT;
    auto he = net_dns(req.host.c_str());
    if (!he) return NET_NO_DNS;
    const int timeout_secs = connect_timeout(conn);

    // The user id ends at its NUL, so it goes whole: the server's identity rules would read a cut
    // name as another account. The options code stores the name with its terminator.
    const size_t id_len = strnlen(username, sizeof username);
    FW_ASSERT(id_len < sizeof username);
    char request[8 + sizeof username];
    request[0] = 4;
    request[1] = 1;
    request[2] = char((req.port >> 8) & 0xff);
    request[3] = char(req.port & 0xff);
    memcpy(request + 4, he->addr, 4);
    memcpy(request + 8, username, id_len);
    request[8 + id_len] = 0;
    Socket *s = conn->server.get();
    if (!socks_write(s, request, 9 + id_len, timeout_secs)) return NET_CONNECT_FAILED;
    unsigned char reply[8];
    if (!socks_read(s, reply, sizeof reply, timeout_secs)) return NET_CONNECT_FAILED;
    switch (reply[1]) {
        case 90: return NET_OK;
        case 91: return NET_CONNECT_FAILED;
        case 92:
        case 93: return NET_SOCKS4_IDENT;
        default: return NET_BAD_ARGUMENT;
    }
}

int proxy_socks5(CONNECTION_T *conn) {
    if (!conn || !conn->server || !conn->request) return NET_CONNECT_FAILED;
    return socks5_exchange(conn, conn->server.get(), connect_timeout(conn));
}

namespace {

// Bytes a relay gathers from a streaming source before it writes them on in one go: reads stay
// one block each, but the sink gets one call per batch instead of one per block. Blocks of this
// size or more are written one by one.
constexpr size_t RELAY_BATCH_BYTES = 128 * 1024;

size_t relay_batch_size() { return std::max(block_size_get(), RELAY_BATCH_BYTES); }
// One direction's area: a batch, and room for the bytes held back at its front.
size_t relay_room() { return relay_batch_size() + RELAY_HOLD_MAX; }

// The worker's relay area: one part for each of the two directions (`side` 0 or 1), grown when
// the block size grows, never zero-filled, kept for the thread's life so a relay per chunk costs
// no allocation.
char *relay_block(int side = 0) {
    thread_local std::unique_ptr<char[]> area;
    thread_local size_t size = 0;
    const size_t want = relay_room();
    if (size < want) {
        area = std::make_unique_for_overwrite<char[]>(2 * want);
        size = want;
    }
    return area.get() + size_t(side) * size;
}

// One direction of a relay: reads blocks from the source into its batch and hands the batch on.
struct RelayDir {
    Socket *src;
    RelaySink *sink;
    const RelayOptions *opt;
    char *data;  // the batch: `held` bytes read and not yet handed on
    size_t room;
    size_t held = 0;
    int64_t got = 0;
    // The last read filled its block (or emptied the source's buffer), so more is likely there:
    // the next read goes without a poll first.
    bool streaming = false;
    RelayStop stop = RelayStop::source_failed;

    enum class Step { more, nothing, end };

    // Hands on what was gathered except the bytes held back; false (stop set) when the sink
    // refused it. The bytes are gone from the batch either way.
    bool flush(bool more) {
        const size_t keep = opt->hold_back;
        if (held <= keep) return true;
        const size_t n = held - keep;
        const bool ok = sink->write(data, n, more);
        if (keep) memmove(data, data + n, keep);
        held = keep;
        if (!ok) stop = RelayStop::sink_failed;
        return ok;
    }

    // What the next read may take, at most `cap`: past an exact count one more block, which
    // must find the end of data.
    [[nodiscard]] int64_t want(int64_t cap) const {
        if (opt->count < 0) return cap;
        if (got < opt->count) return std::min(cap, opt->count - got);
        return int64_t(block_size_get());
    }

    // Reads the next block (on a guess, without waiting, when not `ready`), passes it to the
    // callback and gathers it, writing the batch on when the stream pauses or the batch is full.
    // `nothing`: a guess found no bytes; `end`: the direction is over (stop set).
    Step step(bool ready, int timeout_secs, int64_t cap) {
        const int64_t w = want(cap);
        const bool from_buffer = src->in_len_get() > 0;
        // A read on a guess only looks; finding nothing there is no failure, but a reset it
        // meets is: the next read would take the reported reset for a clean end.
        errno = 0;
        const int n = relay_read(src, data + held, w, ready ? timeout_secs : 0);
        if (!ready && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            streaming = false;
            return Step::nothing;
        }
        if (n == 0) {
            stop = opt->count < 0 || got == opt->count ? RelayStop::whole : RelayStop::short_end;
            return Step::end;
        }
        if (n < 0) {
            stop = RelayStop::source_failed;
            return Step::end;
        }
        if (opt->count >= 0 && got >= opt->count) {
            stop = RelayStop::overrun;
            return Step::end;
        }
        got += n;
        streaming = (size_t(n) == block_size_get() || (from_buffer && src->in_len_get() == 0)) && w > n;
        if (opt->on_block && !opt->on_block(data + held, size_t(n))) {
            stop = RelayStop::refused;
            return Step::end;
        }
        held += size_t(n);
        if ((!streaming || held + block_size_get() > room) && !flush(streaming)) return Step::end;
        return Step::more;
    }
};

// Moves `n` bytes from the pipe to `out` within the socket write bound. `more` tells the kernel
// that more follows; the last bytes go without it, or they could wait in the socket for data
// that never comes.
bool pipe_drain(int pipe_fd, int out, size_t n, bool more) {
    const int64_t deadline = clock_ms() + int64_t(SOCKET_WAIT_MAX_SECS) * 1000;
    const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0);
    while (n > 0) {
        const ssize_t w = splice(pipe_fd, nullptr, out, nullptr, n, flags);
        if (w > 0) {
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        short revents = 0;
        if (w < 0 && errno == EAGAIN && fd_wait(out, POLLOUT, deadline, &revents) == 1 &&
            (revents & (POLLOUT | POLLHUP | POLLERR)))
            continue;
        return false;
    }
    return true;
}

// The relay through a pipe with splice: the bytes never enter user space. Both sides move as they
// can: the source is read into the pipe while the sink is slow to take what it holds, so the pipe
// adds to the socket buffers instead of standing between them. Each side's wait is bounded from
// its last progress: the source's by the time-out, the sink's by the socket write bound. False
// when it could not start (no pipe); nothing was read then.
bool relay_spliced(Socket &src, RelaySink &sink, const RelayOptions &opt, RelayHeld *held, RelayResult &r) {
    Socket *to = sink.splice_socket_get();
    if (!to || opt.watch || src.tls_get() || to->tls_get() || src.in_len_get() > 0 || to->out_len_get() > 0)
        return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    FileDescriptor pipe_out(fds[0]), pipe_in(fds[1]);
    constexpr int PIPE_BYTES = 1 << 20;
    const int got_size = fcntl(fds[1], F_SETPIPE_SZ, PIPE_BYTES) > 0 ? fcntl(fds[1], F_GETPIPE_SZ) : 65536;
    const size_t capacity = size_t(std::max(got_size, 4096));
    const int in = src.fd_nonblocking();
    const int out = to->fd_nonblocking();
    if (in < 0 || out < 0) return false;
    const int64_t read_wait_ms = poll_ms(opt.timeout_secs);
    const int64_t write_wait_ms = int64_t(SOCKET_WAIT_MAX_SECS) * 1000;
    const size_t keep = opt.hold_back;
    size_t in_pipe = 0;
    bool pipe_full = false;  // the pipe took nothing though the source was readable
    bool in_ready = false;   // the last wait found the source readable
    bool waited_in = false, waited_out = false;
    int64_t in_since = 0, out_since = 0;
    r.stop = RelayStop::source_failed;
    for (;;) {
        if (opt.count >= 0 && !opt.is_exact && r.got >= opt.count) {
            r.stop = RelayStop::whole;
            break;
        }
        bool moved = false;
        if (!pipe_full && in_pipe < capacity) {
            size_t want = capacity - in_pipe;
            if (opt.count > r.got) want = size_t(std::min<int64_t>(int64_t(want), opt.count - r.got));
            const ssize_t n = splice(in, nullptr, fds[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n == 0) {
                r.stop = opt.count < 0 || r.got == opt.count ? RelayStop::whole : RelayStop::short_end;
                break;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n < 0 && errno == EAGAIN && in_ready) pipe_full = true;
            in_ready = false;
            if (n > 0) {
                if (opt.count >= 0 && r.got >= opt.count) {
                    r.stop = RelayStop::overrun;
                    break;
                }
                r.got += n;
                if (opt.on_block && !opt.on_block(nullptr, size_t(n))) {
                    r.stop = RelayStop::refused;
                    break;
                }
                in_pipe += size_t(n);
                in_since = clock_ms();
                moved = true;
            }
        }
        if (in_pipe > keep) {
            const ssize_t w = splice(fds[0], nullptr, out, nullptr, in_pipe - keep,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE);
            if (w <= 0 && !(w < 0 && (errno == EAGAIN || errno == EINTR))) {
                r.stop = RelayStop::sink_failed;
                break;
            }
            if (w > 0) {
                in_pipe -= size_t(w);
                out_since = clock_ms();
                pipe_full = false;
                moved = true;
            }
        }
        if (moved) continue;

        const bool want_in = !pipe_full && in_pipe < capacity;
        const bool want_out = in_pipe > keep;
        if (!want_in && !want_out) break;
        const int64_t now = clock_ms();
        if (want_in && !waited_in) in_since = now;
        if (want_out && !waited_out) out_since = now;
        waited_in = want_in;
        waited_out = want_out;
        const int64_t in_deadline = want_in ? in_since + read_wait_ms : INT64_MAX;
        const int64_t out_deadline = want_out ? out_since + write_wait_ms : INT64_MAX;
        const int64_t deadline = std::min(in_deadline, out_deadline);
        if (now >= deadline) {
            r.stop = now >= in_deadline ? RelayStop::timed_out : RelayStop::sink_failed;
            break;
        }
        pollfd pf[2] = {{want_in ? in : -1, POLLIN, 0}, {want_out ? out : -1, POLLOUT, 0}};
        const int rc = poll(pf, 2, int(std::min<int64_t>(deadline - now, INT32_MAX)));
        if (rc < 0 && errno != EINTR) break;
        in_ready = rc > 0 && pf[0].revents != 0;
    }
    // What the pipe still holds goes on now, but for the bytes held back.
    const size_t kept = std::min(in_pipe, keep);
    if (in_pipe > kept && r.stop != RelayStop::sink_failed && !pipe_drain(fds[0], out, in_pipe - kept, kept > 0))
        r.stop = RelayStop::sink_failed;
    if (keep) {
        held->in_pipe = r.stop == RelayStop::sink_failed ? 0 : kept;
        held->pipe = std::move(pipe_out);
    }
    return true;
}

// The client has gone while `conn` relays from `from`: true when the transfer goes on into the
// cache alone (the client socket is then dropped).
bool continue_without_client(CONNECTION_T *conn, int from) {
    return from == NET_SERVER_SIDE && cache_client_leave(conn);
}

// The other socket of a connection as a relay's sink. A client that goes while the response fills
// a cache object others read leaves the bytes to go nowhere, and the relay carries on.
class ConnSink : public RelaySink {
public:
    ConnSink(CONNECTION_T *conn, int from) : conn(conn), from(from) {}
    bool write(const char *data, size_t n, bool more) override {
        Socket *to = relay_other(conn, from);
        if (!to) return true;
        to->Cork(more);
        return to->Write(data, int(n)) >= 0 || continue_without_client(conn, from);
    }
    void push() override {
        if (Socket *to = relay_other(conn, from)) {
            to->Cork(false);
            to->Push();
        }
    }

private:
    CONNECTION_T *conn;
    int from;
};

// A relay on a connection from the `from` side; true when complete. An incomplete relay marks the
// transfer failed.
bool conn_relay(CONNECTION_T *conn, int from, int64_t count, RelaySink &sink, bool to_socket, int64_t &got) {
    got = 0;
    Socket *src = relay_source(conn, from);
    if (!src) {
        conn->flags |= CONN_TRANSFER_FAILED;
        return false;
    }
    RelayOptions opt;
    opt.count = count;
    opt.timeout_secs = connect_timeout(conn);
    opt.watch = from == NET_SERVER_SIDE ? &conn->client : &conn->server;
    if (to_socket) {
        opt.on_watch_end = [conn, from] { return continue_without_client(conn, from); };
        opt.source_lost_text = "network: client socket lost while transferring data between sockets, system "
                               "overloaded or network disrupted";
    } else {
        opt.source_lost_text = "network: sock1 lost while reading data, system overloaded or network disrupted";
        opt.watch_lost_text = "network: sock2 lost while reading data, system overloaded or network disrupted";
    }
    const RelayResult r = relay(*src, sink, opt);
    got = r.got;
    if (r.stop == RelayStop::whole) return true;
    conn->flags |= CONN_TRANSFER_FAILED;
    return false;
}

}  // namespace

bool SocketSink::write(const char *data, size_t n, bool more) {
    to->Cork(more);
    return to->Write(data, int(n)) >= 0;
}

void SocketSink::push() {
    to->Cork(false);
    to->Push();
}

bool FilebufSink::write(const char *data, size_t n, bool) {
    if (!buf) return true;
    if (n > limit - std::min(limit, buf->size_get())) return false;
    buf->Add(data, uint64_t(n));
    return true;
}

RelayResult relay(Socket &src, RelaySink &sink, const RelayOptions &opt, RelayHeld *held) {
    FW_ASSERT(opt.hold_back <= RELAY_HOLD_MAX && (opt.hold_back == 0 || held));
    RelayResult r;
    if (opt.count == 0 && !opt.is_exact) {
        r.stop = RelayStop::whole;
        return r;
    }
    if (opt.may_splice && relay_spliced(src, sink, opt, held, r)) return r;

    RelayDir d{&src, &sink, &opt, relay_block(), relay_room()};
    // Bytes already buffered came ahead of more: they are gathered with what follows them.
    d.streaming = src.in_len_get() > 0;
    bool watching = opt.watch != nullptr;
    // A source whose last read filled the block is read again without a poll first, and what
    // goes on is gathered into batches that go out corked into full segments; every
    // RELAY_UNPOLLED_MAX such reads a poll looks at both sockets again.
    int unpolled = 0;
    // The source's silence is timed from its last bytes, so a watched client that keeps talking
    // does not keep a silent source's wait going.
    const int64_t silence_ms = poll_ms(opt.timeout_secs);
    int64_t got_seen = d.got, heard_at = clock_ms();
    for (;;) {
        if (opt.count >= 0 && !opt.is_exact && d.got >= opt.count) {
            d.stop = RelayStop::whole;
            break;
        }
        Socket *watch = watching ? opt.watch->get() : nullptr;
        struct pollfd p[2] = {{src.fd_get(), POLLIN, 0}, {-1, 0, 0}};
        if (d.streaming && unpolled < RELAY_UNPOLLED_MAX) {
            unpolled++;
        } else {
            unpolled = 0;
            // Nothing gathered waits through a poll.
            if (!d.flush(false)) break;
            if (!src_may_hold(src)) sink.push();
            watch = watching ? opt.watch->get() : nullptr;
            if (watch && watch->in_len_get() < RELAY_OTHER_BUFFER_MAX) p[1] = {watch->fd_get(), POLLIN, 0};
            const int64_t now = clock_ms();
            if (d.got != got_seen) {
                got_seen = d.got;
                heard_at = now;
            }
            const int64_t wait_ms = std::max<int64_t>(silence_ms - (now - heard_at), 0);
            const int rc = poll(p, 2, src_may_hold(src) ? 0 : int(wait_ms));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) {
                d.stop = RelayStop::source_failed;
                break;
            }
            if (rc == 0 && !src_may_hold(src)) {
                d.stop = RelayStop::timed_out;
                break;
            }
        }
        const bool ready = src_may_hold(src) || (p[0].revents & POLLIN);
        if (ready || d.streaming) {
            if (d.step(ready, opt.timeout_secs, INT64_MAX) == RelayDir::Step::end) break;
        } else if (poll_broken(p[0].revents)) {
            if (opt.source_lost_text) putlog(LOG_ERROR, "%s", opt.source_lost_text);
            d.stop = RelayStop::source_failed;
            break;
        }
        // A write that failed may have let the watched client go, its socket with it, while the
        // body goes on into the cache alone: there is nothing left to watch.
        if (watch && opt.watch->get() != watch) {
            watch = nullptr;
            watching = false;
        }
        if (watch && (p[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
            bool ended = true;
            if (p[1].revents & POLLIN)
                ended = !relay_keep_other(watch);
            else if (opt.watch_lost_text)
                putlog(LOG_ERROR, "%s", opt.watch_lost_text);
            if (ended) {
                if (!opt.on_watch_end || !opt.on_watch_end()) {
                    d.stop = RelayStop::watch_ended;
                    break;
                }
                watching = false;
            }
        }
    }
    if (d.stop != RelayStop::sink_failed) (void)d.flush(false);
    sink.push();
    // A counted relay that moved its bytes is whole even when something else ended it after.
    if (opt.count >= 0 && !opt.is_exact && d.got >= opt.count && d.stop != RelayStop::sink_failed &&
        d.stop != RelayStop::refused)
        d.stop = RelayStop::whole;
    if (opt.hold_back) {
        held->len = std::min(d.held, RELAY_HOLD_MAX);
        memcpy(held->bytes, d.data, held->len);
    }
    r.got = d.got;
    r.stop = d.stop;
    return r;
}

bool relay_release(RelayHeld &held, RelaySink &sink) {
    bool ok = true;
    if (held.len) {
        ok = sink.write(held.bytes, held.len, false);
        held.len = 0;
    }
    if (ok && held.in_pipe > 0) {
        Socket *to = sink.splice_socket_get();
        if (to) {
            const int out = to->fd_nonblocking();
            ok = out >= 0 && pipe_drain(held.pipe.get(), out, held.in_pipe, false);
        } else {
            // The sink no longer offers a socket: the bytes go through user space.
            char *block = relay_block();
            for (size_t left = held.in_pipe; ok && left > 0;) {
                const ssize_t n = read(held.pipe.get(), block, std::min(left, relay_batch_size()));
                if (n < 0 && errno == EINTR) continue;
                ok = n > 0 && sink.write(block, size_t(n), size_t(n) < left);
                if (ok) left -= size_t(n);
            }
        }
        held.in_pipe = 0;
    }
    sink.push();
    return ok;
}

int64_t relay_both(Socket &a, Socket &b, int64_t limit, bool has_idle_limit, const char *a_lost_text,
                   const char *b_lost_text) {
    Socket *side[2] = {&a, &b};
    SocketSink to[2] = {SocketSink(&b), SocketSink(&a)};
    RelayOptions opt[2];
    opt[0].source_lost_text = a_lost_text;
    opt[1].source_lost_text = b_lost_text;
    RelayDir d[2] = {{&a, &to[0], &opt[0], relay_block(0), relay_room()},
                     {&b, &to[1], &opt[1], relay_block(1), relay_room()}};
    int64_t total = 0;
    bool write_failed = false;
    // A side whose last read filled the block likely holds more: it is read again without a poll
    // first (a read that finds nothing costs what the poll would have). Every RELAY_UNPOLLED_MAX
    // such reads a poll looks at both sides, so a stream in one direction never holds up the other.
    int unpolled = 0;
    for (;;) {
        if (limit >= 0 && total >= limit) break;
        struct pollfd p[2] = {{a.fd_get(), POLLIN, 0}, {b.fd_get(), POLLIN, 0}};
        const bool buffered = a.in_len_get() > 0 || b.in_len_get() > 0;
        if ((d[0].streaming || d[1].streaming) && unpolled < RELAY_UNPOLLED_MAX) {
            unpolled++;
        } else {
            unpolled = 0;
            // Nothing gathered waits through a poll.
            if (!d[0].flush(false) || !d[1].flush(false)) {
                write_failed = true;
                break;
            }
            if (!buffered) {
                a.Push();
                b.Push();
            }
            const int rc = poll(p, 2, buffered ? 0 : has_idle_limit ? poll_ms(-1) : -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || (rc == 0 && !buffered)) break;
        }
        bool ended = false;
        for (int i = 0; i < 2 && !ended; i++) {
            if (limit >= 0 && total >= limit) break;
            const bool ready = side[i]->in_len_get() > 0 || (p[i].revents & POLLIN);
            if (ready || d[i].streaming) {
                const int64_t before = d[i].got;
                const auto step = d[i].step(ready, -1, limit < 0 ? INT64_MAX : limit - total);
                total += d[i].got - before;
                if (step == RelayDir::Step::end) {
                    ended = true;
                    write_failed = d[i].stop == RelayStop::sink_failed;
                }
            } else if (poll_broken(p[i].revents)) {
                if (opt[i].source_lost_text) putlog(LOG_ERROR, "%s", opt[i].source_lost_text);
                ended = true;
            }
        }
        if (ended) break;
    }
    // What was read goes on, unless that side's writes already failed.
    if (!write_failed) {
        (void)d[0].flush(false);
        (void)d[1].flush(false);
    }
    to[0].push();
    to[1].push();
    a.Flush(SOCKET_CLOSE_FLUSH_MS);
    b.Flush(SOCKET_CLOSE_FLUSH_MS);
    return total;
}

int net_filebuf_read(Filebuf *buf, CONNECTION_T *conn, int from, int64_t count) {
    if (!conn) return 0;
    if (count == 0) return 1;
    FilebufSink sink(buf);
    int64_t got = 0;
    return conn_relay(conn, from, count, sink, false, got) ? 1 : 0;
}

int64_t net_transfer(CONNECTION_T *conn, int from, int64_t count, RelaySink *sink) {
    if (!conn || count == 0) return 0;
    ConnSink other_side(conn, from);
    int64_t got = 0;
    const bool complete = conn_relay(conn, from, count, sink ? *sink : other_side, true, got);
    if (!relay_source(conn, from)) return got;
    if (Socket *other = relay_other(conn, from); other && !sink) other->Flush();
    if (!complete) putlog(LOG_DEBUG, "network: transfer failed");
    return got;
}

int64_t net_proxy(CONNECTION_T *conn, int64_t limit, bool has_idle_limit) {
    if (!conn || !conn->client || !conn->server) return 0;
    return relay_both(*conn->client, *conn->server, limit, has_idle_limit,
                      "network: active client socket lost while trying to make a connection, system overloaded or "
                      "network disrupted",
                      "network: active outgoing socket lost while trying to reach a network host, system "
                      "overloaded or network disrupted");
}

int64_t net_filebuf_send(Filebuf *buf, CONNECTION_T *conn, int to) {
    if (!buf || !conn) return -1;
    const auto size = int64_t(buf->size_get());
    if (to != NET_SERVER_SIDE && (conn->flags & CONN_CLIENT_GONE)) return size;
    Socket *s = to == NET_SERVER_SIDE ? conn->server.get() : conn->client.get();
    if (!s || s->WriteFilebuf(buf) < 0 || s->out_len_get() > 0) return -1;
    return size;
}

bool net_drain_within(Socket &s, int timeout_secs) {
    const int64_t deadline_ms = clock_ms() + int64_t(timeout_secs) * 1000;
    while (s.out_len_get() > 0) {
        short rev = 0;
        if (fd_wait(s.fd_get(), POLLOUT, deadline_ms, &rev) != 1 || (rev & (POLLERR | POLLHUP | POLLNVAL))) return false;
        if (s.Write(nullptr, -1) < 0) return false;
        if (s.out_len_get() > 0 && clock_ms() >= deadline_ms) return false;
    }
    return true;
}

uint64_t net_write_slice_get(const Socket &s) {
    const int buf = s.fd_get() >= 0 ? get_int_opt(s.fd_get(), SOL_SOCKET, SO_SNDBUF) : 0;
    return std::clamp<uint64_t>(buf > 0 ? uint64_t(buf) / 2 : NET_WRITE_SLICE_MAX, NET_WRITE_SLICE_MIN,
                                NET_WRITE_SLICE_MAX);
}

bool net_write_within(Socket &s, const char *p, uint64_t n, int timeout_secs) {
    const uint64_t slice = n > NET_WRITE_SLICE_MIN ? net_write_slice_get(s) : n;
    while (n > 0) {
        if (!net_drain_within(s, timeout_secs)) return false;
        const int part = int(std::min<uint64_t>(n, slice));
        if (s.Write(p, part) < 0) return false;
        p += part;
        n -= uint64_t(part);
    }
    return true;
}

bool net_chunk_write(Socket &s, std::string_view data, int timeout_secs) {
    if (data.empty()) return true;
    char head[NET_CHUNK_HEAD_MAX];
    const int h = snprintf(head, sizeof head, "%zx\r\n", data.size());
    return net_write_within(s, head, uint64_t(h), timeout_secs) &&
           net_write_within(s, data.data(), data.size(), timeout_secs) && net_write_within(s, "\r\n", 2, timeout_secs);
}
