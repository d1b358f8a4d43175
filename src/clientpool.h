#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/epoll.h>

struct CONNECTION_T;
class Filebuf;

// Gives a readable connection to a worker; >= 0 on success, negative when the caller still owns
// the connection (process_new by default).
using clientpool_handover_fn = int (*)(CONNECTION_T *conn);

// One parked connection; the entry owns it until it is handed over or closed.
struct clientpool_t {
    CONNECTION_T *connection = nullptr;
    std::chrono::steady_clock::time_point added;
    int idle_limit_secs = 0;  // first-request or keep-alive time-out, fixed when parked
    uint64_t serial = 0;      // identity of the entry across poll cycles and in the epoll set
};

// Client connections with no request in progress, watched by one thread through an epoll set:
// a connection is armed when parked and reported once when it turns readable, so a wake-up costs
// the ready connections only. A connection that turns readable goes to a worker (an idle worker
// may also take it itself, see Take); one that breaks or idles past its time-out is closed. Entries leave the pool under the pool mutex and are removed
// from the set, handed over or closed after it is released; the descriptor stays open until then,
// so its registration can never name another file.
class ClientPool;
// The process's client pool (kept by start-up), or null before it was made.
[[nodiscard]] ClientPool *client_pool_get();

class ClientPool {
public:
    explicit ClientPool(clientpool_handover_fn handover = nullptr);
    // Closes what is still parked. Only tests destroy a pool; the process keeps its pool.
    ~ClientPool();
    ClientPool(const ClientPool &) = delete;
    ClientPool &operator=(const ClientPool &) = delete;

    // Parks `conn` (the pool owns it from now on) with the first-request time-out when it has
    // served no request, else the keep-alive time-out, and wakes the pool thread. Returns
    // Wakeup's result. Never blocks on a peer.
    int Add(CONNECTION_T *conn);
    // Ends the pool thread's current wait; 1, or -1 when the pipe cannot take the byte (a wake-up
    // is then already pending).
    int Wakeup();
    // A parked connection that is already readable, taken out of the pool for the calling worker
    // to serve at once (the caller owns it), or null when none is ready. Never waits: an idle
    // worker tries this before its own wait, so a connection needs no hop through the pool thread.
    [[nodiscard]] CONNECTION_T *Take();
    // Closes every parked connection (load shedding); callable from any thread.
    void Clean();
    // Appends the pool as an HTML table for the connections page: copied under the mutex,
    // formatted and HTML-escaped after it is released.
    void show_connections(Filebuf *out);
    // One cycle of the pool thread: wait up to CLIENT_POOL_TIMEOUT seconds for ready connections,
    // hand each over or close it, and at most once a second close those idle past their time-out.
    // Only one thread runs it. Returns the threading errors of the cycle.
    int PollOnce();
    // The pool thread's endless loop.
    [[noreturn]] void Poll();
    // Parked connections now.
    [[nodiscard]] size_t size_get();

private:
    // Takes a connection that left the pool to be closed out of the epoll set; its descriptor is
    // still open.
    void unwatch(CONNECTION_T *conn);
    // Under the lock: an event came for `serial`, which is not parked. It is either being parked
    // (its registration comes before its entry) or already gone; Add re-arms the first kind.
    void note_early(uint64_t serial, std::chrono::steady_clock::time_point now);

    int wake_pipe[2] = {-1, -1};  // non-blocking; drained every cycle
    std::atomic<bool> wake_pending{false};  // a wake byte is written and not yet drained
    int epoll_fd = -1;            // the wake pipe (data 0) and every parked connection (its serial)
    std::mutex lock;  // guards entries, early and new_client; taken before threadlistlock;
                      // never held across a wait, close, hand-over or putlog
    std::map<uint64_t, clientpool_t> entries;  // by serial: oldest first
    // Serials whose event came before their entry, with when; what no Add claims is dropped
    // by the next time-out check.
    std::map<uint64_t, std::chrono::steady_clock::time_point> early;
    int new_client = 0;                        // connections added since the last cycle that served no request
    std::atomic<uint64_t> next_serial{1};
    clientpool_handover_fn handover;
    // Pool thread only: reused every cycle so a hand-over allocates nothing.
    std::vector<struct epoll_event> events;
    std::vector<CONNECTION_T *> to_worker, to_close, broken;
    std::chrono::steady_clock::time_point last_sweep{};  // last time-out check
};

// Body of the client-pool service thread: runs Poll on GLOBAL_T::clientpool.
void *clientpool_thread(void *arg);
