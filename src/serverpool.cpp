#include "serverpool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <poll.h>
#include <strings.h>

#include "failsafe.h"
#include "general.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "performancelog.h"
#include "socket.h"
#include "misc.h"

namespace {

// The "general" section's defaults, for a process that has not built its sections.
constexpr int POOLSIZE_DEFAULT = 32;
constexpr int POOLTIMEOUT_DEFAULT = 30;

std::atomic<ServerPool *> flush_target{nullptr};

void flush_server_pool() {
    if (ServerPool *p = flush_target.load()) p->Clean(1);
}

int poolsize() { return general_section ? general_section->poolsize_get() : POOLSIZE_DEFAULT; }
int pooltimeout() { return general_section ? general_section->pooltimeout_get() : POOLTIMEOUT_DEFAULT; }

bool key_matches(const ServerPoolKey &entry, const ServerPoolKey &want) {
    return entry.port == want.port && entry.tls == want.tls && entry.bind_addr == want.bind_addr &&
           entry.forward_type == want.forward_type &&
           entry.route_port == want.route_port && string_equal_nocase(entry.protocol, want.protocol) &&
           string_equal_nocase(entry.host, want.host) && string_equal_nocase(entry.route_host, want.route_host) &&
           entry.route_user == want.route_user && entry.route_password == want.route_password &&
           entry.route_domain == want.route_domain && entry.route_authorization == want.route_authorization &&
           entry.user == want.user && entry.password == want.password;
}

// An idle server connection has nothing to say: input or a hang-up means it is closing.
bool is_stale(const Socket &s) {
    if (s.in_len_get() > 0) return true;
    struct pollfd p = {s.fd_get(), POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

void log_entry(const char *what, const ServerPoolKey &key) {
    if (!(loglevel & LOG_DEBUG)) return;
    putlog(LOG_DEBUG, "Connection Pool: %s: %s://%s:*@%s:%d ", what, key.protocol.c_str(), key.user.c_str(),
           key.host.c_str(), key.port);
}

}  // namespace

serverpool_t::serverpool_t() = default;
serverpool_t::~serverpool_t() = default;
serverpool_t::serverpool_t(serverpool_t &&) noexcept = default;
serverpool_t &serverpool_t::operator=(serverpool_t &&) noexcept = default;

ServerPool::ServerPool() {
    flush_target.store(this);
    failsafe_register_server_flush(flush_server_pool);
}

ServerPool::~ServerPool() {
    ServerPool *self = this;
    if (flush_target.compare_exchange_strong(self, nullptr)) failsafe_register_server_flush(nullptr);
    Clean(1);
}

void ServerPool::Add(std::unique_ptr<Socket> socket, const ServerPoolKey &key, uint64_t owner,
                     std::chrono::steady_clock::time_point now) {
    FW_ASSERT(socket != nullptr && !key.protocol.empty() && !key.host.empty());
    // Bytes after a complete response belong to no request: such a connection is never reused.
    // Only what was already read is looked at here; bytes still in the kernel, or arriving later,
    // make the connection readable, which Find and the cleaner check before any reuse.
    if (socket->in_len_get() > 0) {
        log_entry("stale, closed", key);
        return;
    }
    const int size = std::max(poolsize(), 1);
    // Nodes are made and freed outside the mutex: under it entries only move between lists.
    std::list<serverpool_t> fresh(1);
    serverpool_t &entry = fresh.front();
    entry.socket = std::move(socket);
    entry.added = now;
    entry.owner = owner;
    entry.key = key;

    std::list<serverpool_t> evicted;
    int warn_count = -1;
    {
        std::lock_guard guard(lock);
        const int count = int(entries.size());
        if (count >= size) {
            if (count != warn_level) warn_level = warn_count = count;
            // A lowered poolsize is honoured at once, not one entry per Add.
            while (int(entries.size()) >= size) TakeLocked(entries.begin(), evicted);
        }
        entries.splice(entries.end(), fresh);
        owner_bucket(owner).push_back(std::prev(entries.end()));
    }
    evicted.clear();
    if (warn_count >= 0)
        putlog(LOG_ADVICE,
               "Connection Pool: size:%d is inadequate, consider increasing this, else reduce Connection Pool Timeout",
               warn_count);
    log_entry("added", key);
}

std::unique_ptr<Socket> ServerPool::Find(const ServerPoolKey &key, uint64_t owner,
                                         std::chrono::steady_clock::time_point now) {
    // A user without a password cannot show it is the user the connection logged in as.
    const bool reusable = key.user.empty() || !key.password.empty();
    while (reusable) {
        std::list<serverpool_t> taken;
        {
            std::lock_guard guard(lock);
            // Bytes an origin sends late can only reach the client connection that returned the
            // entry, unless the entry has idled long enough for them to have arrived.
            auto pick = entries.end();
            // Entries are oldest first, so those anyone may take are a prefix of the list.
            for (auto it = entries.begin(); it != entries.end() && now - it->added >= SERVERPOOL_REUSE_GRACE; ++it) {
                if (key_matches(it->key, key)) {
                    pick = it;
                    break;
                }
            }
            // Otherwise only the client's own younger entries remain: found through the index, so
            // a busy pool is not walked under the mutex on every request.
            if (pick == entries.end()) {
                for (const auto &o : owner_bucket(owner))
                    if (o->owner == owner && key_matches(o->key, key) && (pick == entries.end() || o->added < pick->added))
                        pick = o;
            }
            if (pick != entries.end()) TakeLocked(pick, taken);
        }
        if (taken.empty()) break;
        serverpool_t &found = taken.front();
        if (is_stale(*found.socket)) continue;  // taken closes it
        if (performance_log) performance_log->set_connection_pool_hit(1);
        if (global) global->stats.Tally("connection pool", "hit");
        log_entry("hit", key);
        return std::move(found.socket);
    }
    if (global) global->stats.Tally("connection pool", "miss");
    log_entry("miss", key);
    return nullptr;
}

std::vector<std::list<serverpool_t>::iterator> &ServerPool::owner_bucket(uint64_t owner) {
    return by_owner[owner % by_owner.size()];
}

void ServerPool::TakeLocked(std::list<serverpool_t>::iterator it, std::list<serverpool_t> &out) {
    auto &bucket = owner_bucket(it->owner);
    const auto at = std::find(bucket.begin(), bucket.end(), it);
    FW_ASSERT(at != bucket.end());
    *at = bucket.back();
    bucket.pop_back();
    out.splice(out.end(), entries, it);
}

int ServerPool::CleanLocked(int all, int size, std::chrono::seconds max_idle, std::list<serverpool_t> &doomed) {
    const auto now = std::chrono::steady_clock::now();
    int position = 0;
    for (auto it = entries.begin(); it != entries.end(); position++) {
        FW_ASSERT(!it->key.protocol.empty() && !it->key.host.empty());
        // A pooled connection that turned readable is closing or sent bytes nobody asked for.
        if (all || now - it->added >= max_idle || position >= size || is_stale(*it->socket)) {
            TakeLocked(it++, doomed);
        } else {
            ++it;
        }
    }
    warn_level = 0;
    return position;
}

void ServerPool::Clean(int all) {
    const int size = poolsize();
    const auto max_idle = std::chrono::seconds(pooltimeout());
    std::list<serverpool_t> doomed;
    int walked;
    {
        std::lock_guard guard(lock);
        walked = CleanLocked(all, size, max_idle, doomed);
    }
    // The size before cleaning, as the pass found it.
    if (performance_log) performance_log->set_connection_pool_size(size_t(walked));
    const int deleted = int(doomed.size());
    doomed.clear();
    if (walked > 0) putlog(LOG_DEBUG, "connection pool: deleted: %d of %d connections", deleted, walked);
}

std::vector<ServerPoolRow> ServerPool::Snapshot() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<ServerPoolRow> rows;
    std::lock_guard guard(lock);
    rows.reserve(entries.size());
    for (const auto &e : entries)
        rows.push_back({e.key.protocol, e.key.host, e.key.user, e.key.port,
                        std::chrono::duration_cast<std::chrono::seconds>(now - e.added).count()});
    return rows;
}

size_t ServerPool::size_get() {
    std::lock_guard guard(lock);
    return entries.size();
}

void *serverpool_clean(void *) {
    for (;;) {
        if (global && global->serverpool) global->serverpool->Clean(0);
        std::this_thread::sleep_for(std::chrono::seconds(SERVERPOOL_CLEAN_INTERVAL_SECS));
    }
}
