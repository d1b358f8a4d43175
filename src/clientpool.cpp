#include "clientpool.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "failsafe.h"
#include "filebuf.h"
#include "general.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "network.h"
#include "performancelog.h"

namespace {

// The pool the descriptor-exhaustion flush empties: the last one made.
std::atomic<ClientPool *> flush_target{nullptr};

void flush_client_pool() {
    if (ClientPool *pool = flush_target.load()) pool->Clean();
}

int idle_limit_for(const CONNECTION_T *conn) {
    if (!general_section) return GENERAL_TIMEOUT_DEFAULT;
    return conn->requests == 0 ? general_section->timeout_get(conn) : general_section->keeptimeout_get(conn);
}

void close_with_id(CONNECTION_T *conn) {
    thread_set_clientid(conn->client_id);
    net_close(conn);
    thread_set_clientid(0);
}

}  // namespace

ClientPool::ClientPool(clientpool_handover_fn handover_fn) : handover(handover_fn ? handover_fn : process_new) {
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        putlog(LOG_ERROR, "[system: pipe:%d:%s], in %s, client pool wake-up unavailable", errno, strerror(errno),
               "ClientPool");
        wake_pipe[0] = wake_pipe[1] = -1;
    }
    flush_target.store(this);
    failsafe_register_client_flush(flush_client_pool);
}

ClientPool::~ClientPool() {
    ClientPool *self = this;
    if (flush_target.compare_exchange_strong(self, nullptr)) failsafe_register_client_flush(nullptr);
    Clean();
    for (int fd : wake_pipe)
        if (fd >= 0) close(fd);
}

int ClientPool::Add(CONNECTION_T *conn) {
    FW_ASSERT(conn != nullptr);
    clientpool_t entry;
    entry.connection = conn;
    entry.added = std::chrono::steady_clock::now();
    entry.idle_limit_secs = idle_limit_for(conn);
    {
        std::lock_guard guard(lock);
        entry.serial = next_serial++;
        if (conn->requests == 0) new_client++;
        entries.push_back(entry);
    }
    return Wakeup();
}

int ClientPool::Wakeup() {
    if (wake_pipe[1] < 0) return -1;
    const char b = 0;
    return write(wake_pipe[1], &b, 1) == 1 ? 1 : -1;
}

void ClientPool::Clean() {
    putlog(LOG_DEBUG, "client pool: load shedding");
    std::list<clientpool_t> taken;
    {
        std::lock_guard guard(lock);
        taken.swap(entries);
    }
    for (auto &e : taken) close_with_id(e.connection);
    Wakeup();
}

size_t ClientPool::size_get() {
    std::lock_guard guard(lock);
    return entries.size();
}

void ClientPool::show_connections(Filebuf *out) {
    struct Row {
        unsigned client_id;
        std::string ip;
        int requests;
        long idle;
    };
    std::vector<Row> rows;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock);
        for (const auto &e : entries)
            rows.push_back({e.connection->client_id, e.connection->client_ip, e.connection->requests,
                            long(std::chrono::duration_cast<std::chrono::seconds>(now - e.added).count())});
    }
    out->Add("<table class=\"list\">\n");
    out->Add("<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n");
    out->Add("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n");
    bool even = true;
    for (const auto &r : rows) {
        out->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%ld</td></tr>\n", even ? "listeven" : "listodd",
                  r.client_id, r.ip.c_str(), r.requests, r.idle);
        even = !even;
    }
    out->Add("</table>\n");
}

int ClientPool::PollOnce() {
    const auto start = std::chrono::steady_clock::now();
    const int timeout_ms = CLIENT_POOL_TIMEOUT * 1000;

    std::vector<struct pollfd> pfd;
    std::vector<uint64_t> serials;
    int taken_new = 0;
    {
        std::lock_guard guard(lock);
        pfd.reserve(entries.size() + 1);
        serials.reserve(entries.size());
        pfd.push_back({wake_pipe[0], POLLIN, 0});
        for (const auto &e : entries) {
            pfd.push_back({e.connection->client->fd_get(), POLLIN, 0});
            serials.push_back(e.serial);
        }
        taken_new = new_client;
        new_client = 0;
    }
    const size_t n = serials.size();
    if (performance_log) {
        performance_log->set_clients_in_pool(n);
        if (taken_new > 0) performance_log->set_connections_handled(uint64_t(taken_new));
    }

    const int r = poll(pfd.data(), nfds_t(pfd.size()), timeout_ms);
    if (r < 0 && errno != EINTR) {
        putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, client pool poll failed, socket unavailable", errno,
               strerror(errno), "Poll");
        fd_failure();
        return 0;
    }
    if (r > 0 && (pfd[0].revents & POLLIN)) {
        char drain[256];
        ssize_t total = 0, got;
        while ((got = read(wake_pipe[0], drain, sizeof drain)) > 0) total += got;
        if (total == 0 && got < 0 && errno != EAGAIN) {
            putlog(LOG_ERROR, "[system: read:%d:%s], in %s, client pool failed to read from wakepipe", errno,
                   strerror(errno), "Poll");
            putlog(LOG_ADVICE, "system unstable, please restart the service");
        } else {
            putlog(LOG_DEBUG, "client pool: size:%d poll received wakeup %d signals", int(n), int(total));
        }
    }

    // Poll results by entry identity: a connection parked after the snapshot waits for the next cycle.
    std::unordered_map<uint64_t, short> ready;
    if (r > 0)
        for (size_t i = 0; i < n; i++)
            if (pfd[i + 1].revents) ready.emplace(serials[i], pfd[i + 1].revents);
    std::unordered_map<uint64_t, bool> polled;
    for (uint64_t s : serials) polled.emplace(s, true);

    std::vector<CONNECTION_T *> to_worker, to_close, broken;
    {
        std::lock_guard guard(lock);
        for (auto it = entries.begin(); it != entries.end();) {
            if (!polled.count(it->serial)) {
                ++it;
                continue;
            }
            const auto found = ready.find(it->serial);
            const short ev = found == ready.end() ? 0 : found->second;
            if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
                // A reset or broken client: nothing to serve, so no worker is started for it.
                broken.push_back(it->connection);
                it = entries.erase(it);
            } else if (ev & POLLIN) {
                to_worker.push_back(it->connection);
                it = entries.erase(it);
            } else if (start - it->added >= std::chrono::seconds(it->idle_limit_secs)) {
                to_close.push_back(it->connection);
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }

    int threading_errors = 0;
    const bool had_errors = !broken.empty();
    for (CONNECTION_T *conn : to_worker) {
        const unsigned id = conn->client_id;
        thread_set_clientid(id);
        if (handover(conn) < 0) {
            net_close(conn);
            threading_errors++;
        }
        thread_set_clientid(0);
    }
    for (CONNECTION_T *conn : broken) close_with_id(conn);
    for (CONNECTION_T *conn : to_close) close_with_id(conn);
    if ((had_errors || threading_errors > 0) && performance_log)
        performance_log->set_threading_error(uint64_t(threading_errors));
    return threading_errors;
}

void ClientPool::Poll() {
    for (;;) (void)PollOnce();
}

void *clientpool_thread(void *) {
    FW_ASSERT(global && global->clientpool);
    global->clientpool->Poll();
}
