#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Socket;

// A returned connection goes at once only to the client connection that returned it; any other
// waits until it has idled this long. An origin may send bytes after a response that looked
// complete, and those still in flight when the next request goes out pass every check at reuse
// and are read as that request's answer. Left to the same client they can only mislead it; by
// the time a connection has idled this long, what an origin sent with or just after its response
// has arrived, and the reuse check closes it.
constexpr std::chrono::milliseconds SERVERPOOL_REUSE_GRACE{100};

// What a pooled connection may be reused for. Scheme and host compare ignoring case, everything
// else exactly: the same route (forward type and the parent or SOCKS server it goes through),
// the same TLS state, the same route credentials and the same URL credentials (empty = none).
struct ServerPoolKey {
    std::string protocol;  // scheme of the requests it served ("http", "ftp")
    std::string host;      // destination host
    int port = 0;
    int tls = 0;                // 1 when the connection runs TLS
    // Local address the connection left from (network order; 0: any): an origin may trust one
    // source address and not another.
    uint32_t bind_addr = 0;
    int forward_type = 0;       // FORWARD_* of the route
    std::string route_host;     // parent proxy or SOCKS server; empty when direct
    int route_port = 0;
    // The route's own credentials: a parent that authenticated the connection (NTLM) would
    // otherwise carry another rule's requests under this identity. Never logged.
    std::string route_user, route_password, route_domain;
    // The client's own Proxy-Authorization an HTTP parent was sent: a parent that authenticates
    // the connection (NTLM, Negotiate) would otherwise serve another client under this one's
    // identity. Never logged.
    std::string route_authorization;
    std::string user, password;  // URL credentials; never logged
};

// One parked connection; the entry owns the socket.
struct serverpool_t {
    std::unique_ptr<Socket> socket;
    std::chrono::steady_clock::time_point added;  // when it was returned
    uint64_t owner = 0;  // serial of the client connection that returned it
    ServerPoolKey key;
    serverpool_t();
    ~serverpool_t();
    serverpool_t(serverpool_t &&) noexcept;
    serverpool_t &operator=(serverpool_t &&) noexcept;
};

// What the pool page shows of one entry.
struct ServerPoolRow {
    std::string protocol, host, user;
    int port = 0;
    int64_t age_secs = 0;
};

// Idle persistent server connections, oldest first, at most "poolsize" of them, each kept at
// most "pooltimeout" seconds (both "general" options, read at every call). Entries leave the list
// under the mutex; sockets are closed and lines logged after it is released.
//
// A caller hands a connection back only after a clean exchange: the last response read exactly
// to its end, no error or time-out, keep-alive on both sides.
class ServerPool;
// The process's server pool (kept by start-up), or null before it was made.
[[nodiscard]] ServerPool *server_pool_get();

class ServerPool {
public:
    // Registers the pool's flush with the fail-safe descriptor wrappers.
    ServerPool();
    // Closes every entry; removes the flush when it is this pool's.
    ~ServerPool();
    ServerPool(const ServerPool &) = delete;
    ServerPool &operator=(const ServerPool &) = delete;

    // Parks `socket` under `key` (protocol and host non-empty), returned at `now` by the client
    // connection whose serial is `owner`. When the pool is full the oldest entry is closed, and a
    // full pool is reported once per size at the always-shown level.
    void Add(std::unique_ptr<Socket> socket, const ServerPoolKey &key, uint64_t owner,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Takes the oldest entry matching `key` that the client connection with serial `owner` may
    // have at `now` (its own, or one idle for SERVERPOOL_REUSE_GRACE) out of the pool and returns
    // its socket (the caller owns it), or null: the caller connects afresh rather than wait for a
    // younger entry. An entry whose server spoke or hung up while idle is stale: closed and
    // skipped. A request with a user but no password never reuses a connection. Counts the hit
    // or miss. Never waits.
    [[nodiscard]] std::unique_ptr<Socket> Find(
        const ServerPoolKey &key, uint64_t owner,
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Closes every entry (all != 0) or those idle for pooltimeout seconds and those beyond
    // poolsize; reports the pool size to the performance log.
    void Clean(int all);
    // The entries, oldest first, for the pool page. Takes the mutex.
    [[nodiscard]] std::vector<ServerPoolRow> Snapshot();
    [[nodiscard]] size_t size_get();

private:
    // Moves the entries to close into `doomed`: all of them (all != 0), those idle for max_idle
    // and those beyond `size`. The caller holds the mutex and has read the limits before taking
    // it, as the general section's lock comes before the pool's. Returns how many were walked.
    int CleanLocked(int all, int size, std::chrono::seconds max_idle, std::list<serverpool_t> &doomed);
    // Moves an entry from the pool to the end of `out` (no allocation); the caller holds the mutex.
    void TakeLocked(std::list<serverpool_t>::iterator it, std::list<serverpool_t> &out);
    // The index bucket of a client connection's entries (shared with other serials).
    std::vector<std::list<serverpool_t>::iterator> &owner_bucket(uint64_t owner);

    // Guards entries and warn_level; never held across close, a poll that waits, or putlog (the
    // cleaner's stale check under it is a zero-timeout look that cannot block).
    std::mutex lock;
    std::list<serverpool_t> entries;  // oldest first
    // The entries by the serial of the client connection that returned them. Serials are
    // consecutive, so they spread over the buckets; a bucket keeps its capacity, so a busy pool
    // allocates nothing under the mutex.
    std::array<std::vector<std::list<serverpool_t>::iterator>, 256> by_owner;
    int warn_level = 0;  // pool count at the last size warning; 0 after every cleaning pass
};

// Body of the pool-cleaning service thread: Clean(0) on GLOBAL_T::serverpool every
// SERVERPOOL_CLEAN_INTERVAL_SECS. Never returns.
void *serverpool_clean(void *);

constexpr int SERVERPOOL_CLEAN_INTERVAL_SECS = 10;
