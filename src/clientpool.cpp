#include "clientpool.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "failsafe.h"
#include "filebuf.h"
#include "general.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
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

ClientPool::ClientPool(clientpool_handover_fn handover_fn)
    : handover(handover_fn ? handover_fn : process_new), events(256) {
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        putlog(LOG_ERROR, "[system: pipe:%d:%s], in %s, client pool wake-up unavailable", errno, strerror(errno),
               "ClientPool");
        wake_pipe[0] = wake_pipe[1] = -1;
    }
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        putlog(LOG_ERROR, "[system: epoll_create1:%d:%s], in %s, client pool unavailable", errno, strerror(errno),
               "ClientPool");
    } else if (wake_pipe[0] >= 0) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_pipe[0], &ev) != 0)
            putlog(LOG_ERROR, "[system: epoll_ctl:%d:%s], in %s, client pool wake-up unavailable", errno,
                   strerror(errno), "ClientPool");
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
    if (epoll_fd >= 0) close(epoll_fd);
}

int ClientPool::Add(CONNECTION_T *conn) {
    FW_ASSERT(conn != nullptr);
    // The entry's map node is made before the lock, so the pool holds its lock for no allocation.
    const uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    std::map<uint64_t, clientpool_t> staged;
    clientpool_t &entry = staged[serial];
    entry.connection = conn;
    const auto added = std::chrono::steady_clock::now();
    entry.added = added;
    entry.idle_limit_secs = idle_limit_for(conn);
    entry.serial = serial;
    auto node = staged.extract(serial);
    // Read before the entry is visible: from then on another thread may take and free it.
    const bool is_new = conn->requests == 0;
    // Registered before the entry is visible, while this thread still owns the descriptor: no
    // other thread can close it meanwhile, and the system call stays out of the pool lock that
    // every worker takes. One-shot, so a readable connection is reported to one taker only; a
    // connection handed over keeps its disarmed registration, and parking it again re-arms that
    // (closing it drops it). An event may now come before the entry is in the map; its taker
    // leaves the serial in `early`, and the entry is armed again here so the event comes back.
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = serial;
    const int fd = conn->client->fd_get();
    int watch_errno = 0;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 &&
        (errno != ENOENT || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0))
        watch_errno = errno;
    bool rearm = false;
    {
        std::lock_guard guard(lock);
        if (is_new) new_client++;
        if (!early.empty()) rearm = early.erase(serial) > 0;
        // The pool's sweep drops notes older than a second, so a note of ours is gone only when
        // this thread stalled at least that long since its registration: arm again regardless.
        if (!rearm) rearm = std::chrono::steady_clock::now() - added >= std::chrono::seconds(1);
        entries.insert(entries.end(), std::move(node));
        // Re-armed under the lock: once it is released the entry may be taken and closed.
        if (rearm && epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) watch_errno = errno;
    }
    // An unwatched connection still leaves by its time-out or by load shedding.
    if (watch_errno != 0)
        putlog(LOG_ERROR, "[system: epoll_ctl:%d:%s], in %s, client pool cannot watch a connection", watch_errno,
               strerror(watch_errno), "Add");
    // The pool thread's wait sees a new registration at once, so a connection back from a worker
    // needs no wake-up. A new client still gets one: its cycle counts it in the statistics.
    if (!is_new && watch_errno == 0) return 1;
    return Wakeup();
}

int ClientPool::Wakeup() {
    if (wake_pipe[1] < 0) return -1;
    // A byte not yet drained already ends the current wait; more would only add hops.
    if (wake_pending.exchange(true)) return 1;
    const char b = 0;
    return write(wake_pipe[1], &b, 1) == 1 ? 1 : -1;
}

void ClientPool::Clean() {
    putlog(LOG_DEBUG, "client pool: load shedding");
    std::map<uint64_t, clientpool_t> taken;
    {
        std::lock_guard guard(lock);
        taken.swap(entries);
    }
    for (auto &[serial, e] : taken) {
        unwatch(e.connection);
        close_with_id(e.connection);
    }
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
        rows.reserve(entries.size());
        for (const auto &[serial, e] : entries)
            rows.push_back({e.connection->client_id, e.connection->client_ip, e.connection->requests,
                            long(std::chrono::duration_cast<std::chrono::seconds>(now - e.added).count())});
    }
    out->Add("<table class=\"list\">\n");
    out->Add("<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n");
    out->Add("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n");
    bool even = true;
    for (const auto &r : rows) {
        out->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%ld</td></tr>\n", even ? "listeven" : "listodd",
                  r.client_id, string_to_html(r.ip, HTML_NEWLINES, 0).c_str(), r.requests, r.idle);
        even = !even;
    }
    out->Add("</table>\n");
}

int ClientPool::PollOnce() {
    // A keep-alive wait of 0 (-C 0) leaves parked connections to this thread at once; its own
    // wait still lasts a second, or it would spin on an idle pool.
    const int timeout_ms = std::max(CLIENT_POOL_TIMEOUT, 1) * 1000;

    size_t n = 0;
    int taken_new = 0;
    {
        std::lock_guard guard(lock);
        n = entries.size();
        taken_new = new_client;
        new_client = 0;
    }
    if (performance_log) {
        performance_log->set_clients_in_pool(n);
        if (taken_new > 0) performance_log->set_connections_handled(uint64_t(taken_new));
    }

    const int r = epoll_wait(epoll_fd, events.data(), int(events.size()), timeout_ms);
    if (r < 0 && errno != EINTR) {
        putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, client pool poll failed, socket unavailable", errno,
               strerror(errno), "Poll");
        fd_failure();
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    const int ready = r > 0 ? r : 0;
    bool woken = false;
    for (int i = 0; i < ready; i++) woken = woken || events[size_t(i)].data.u64 == 0;
    if (woken) {
        wake_pending.store(false);  // before draining: a byte written after this is seen next cycle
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

    // Time-outs count in whole seconds, so one check a second keeps them without walking every
    // parked connection on each wake-up.
    const bool sweep = start - last_sweep >= std::chrono::seconds(1);
    to_worker.clear();
    to_close.clear();
    broken.clear();
    {
        std::lock_guard guard(lock);
        for (int i = 0; i < ready; i++) {
            const struct epoll_event &ev = events[size_t(i)];
            if (ev.data.u64 == 0) continue;
            const auto it = entries.find(ev.data.u64);
            if (it == entries.end()) {
                note_early(ev.data.u64, start);
                continue;
            }
            if (ev.events & (EPOLLERR | EPOLLHUP)) {
                // A reset or broken client: nothing to serve, so no worker is started for it.
                broken.push_back(it->second.connection);
            } else if (ev.events & EPOLLIN) {
                to_worker.push_back(it->second.connection);
            } else {
                continue;
            }
            entries.erase(it);
        }
        if (sweep) {
            // What stays here past a second was an entry already closed, not one being parked.
            std::erase_if(early, [&](const auto &e) { return start - e.second >= std::chrono::seconds(1); });
            for (auto it = entries.begin(); it != entries.end();) {
                if (start - it->second.added >= std::chrono::seconds(it->second.idle_limit_secs)) {
                    to_close.push_back(it->second.connection);
                    it = entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    if (sweep) last_sweep = start;

    int threading_errors = 0;
    const bool had_errors = !broken.empty();
    for (CONNECTION_T *conn : to_worker) {
        // Its one-shot registration fired and stays disarmed until the connection is parked again.
        const unsigned id = conn->client_id;
        thread_set_clientid(id);
        if (handover(conn) < 0) {
            net_close(conn);
            threading_errors++;
        }
        thread_set_clientid(0);
    }
    for (CONNECTION_T *conn : broken) {
        unwatch(conn);
        close_with_id(conn);
    }
    for (CONNECTION_T *conn : to_close) {
        unwatch(conn);
        close_with_id(conn);
    }
    if ((had_errors || threading_errors > 0) && performance_log)
        performance_log->set_threading_error(uint64_t(threading_errors));
    return threading_errors;
}

CONNECTION_T *ClientPool::Take() {
    if (epoll_fd < 0) return nullptr;
    // One event: a connection's one-shot event taken here is reported to no one else. The wake
    // pipe is level-triggered and stays ready for the pool thread; when it comes first this look
    // finds nothing, and epoll reports it behind the connections next time.
    struct epoll_event ev[1];
    const int r = epoll_wait(epoll_fd, ev, 1, 0);
    // A look that found no connection costs the pool no lock.
    if (r <= 0 || ev[0].data.u64 == 0) return nullptr;
    CONNECTION_T *conn = nullptr;
    {
        std::lock_guard guard(lock);
        const auto it = entries.find(ev[0].data.u64);
        if (it == entries.end()) {
            note_early(ev[0].data.u64, std::chrono::steady_clock::now());
            return nullptr;
        }
        conn = it->second.connection;
        entries.erase(it);
    }
    if (ev[0].events & (EPOLLERR | EPOLLHUP)) {
        // As in the pool's own cycle: a broken client is closed, and the cycle counts errors.
        unwatch(conn);
        close_with_id(conn);
        if (performance_log) performance_log->set_threading_error(0);
        return nullptr;
    }
    return conn;
}

void ClientPool::note_early(uint64_t serial, std::chrono::steady_clock::time_point now) {
    // A serial above every one handed out cannot be; one still to be parked is at most the last.
    if (serial < next_serial.load(std::memory_order_relaxed)) early.emplace(serial, now);
}

void ClientPool::unwatch(CONNECTION_T *conn) {
    if (epoll_fd >= 0) (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, conn->client->fd_get(), nullptr);
}

void ClientPool::Poll() {
    for (;;) (void)PollOnce();
}

void *clientpool_thread(void *) {
    FW_ASSERT(global && global->clientpool);
    global->clientpool->Poll();
}
