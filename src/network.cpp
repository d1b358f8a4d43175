#include "network.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "failsafe.h"
#include "filebuf.h"
#include "header.h"
#include "main.h"
#include "mem.h"
#include "performancelog.h"
#include "profiles.h"

NetworkSection *network_section = nullptr;

namespace {

struct LISTENER_T {
    bool in_use = false;
    std::atomic<int> fd{-1};  // read by net_listen_shutdown from other threads
    int port = 0;
    bool has_address = false;
    std::string address;  // as given
};

LISTENER_T socklist[LISTENERS_MAX];
int wake_pipe[2] = {-1, -1};           // net_listen_shutdown wakes the accept poll through it
std::atomic<bool> close_requested{false};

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

CONNECTION_T::CONNECTION_T() = default;
CONNECTION_T::~CONNECTION_T() = default;

CONNECTION_T *connection_new() { return std::make_unique<CONNECTION_T>().release(); }

void connection_free(CONNECTION_T *conn) {
    // user_stats is released by the statistics module's owner of the reference once it exists;
    // the record never takes one before then.
    std::unique_ptr<CONNECTION_T> owned(conn);
}

void connection_request_reset(CONNECTION_T *conn) {
    conn->flags = 0;
    conn->bypass_bits = 0;
    conn->access_rights = 0;
    conn->active_profiles.clear();
    conn->variables.clear();
    conn->commands.clear();
    conn->peer_host.clear();
    conn->peer_port = 0;
    conn->forward_type = FORWARD_DIRECT;
    conn->peer_user.clear();
    conn->peer_password.clear();
    conn->peer_domain.clear();
    conn->proxy_authorization.clear();
    conn->transferred = 0;
    conn->upload_size = 0;
    conn->buffer_deadline = 0;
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
    for (auto &l : socklist) {
        const int fd = l.fd.load();
        if (fd >= 0) (void)shutdown(fd, SHUT_RDWR);  // refuses new connects at once
    }
    if (wake_pipe[1] >= 0) {
        const char b = 0;
        (void)!write(wake_pipe[1], &b, 1);
    }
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
            if (e == ENOTSOCK || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EINTR) continue;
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

void NetworkSection::check() {
    std::vector<Listen> rules;
    {
        std::shared_lock guard(*this);
        rules = listen_list;
    }
    for (const auto &r : rules)
        if (r.enabled == 1 && r.port != -1) (void)net_listen(r.port, r.address.c_str());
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
