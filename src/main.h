#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "log.h"
#include "misc.h"
#include "stats.h"
#include "version.h"

class ClientPool;
class ServerPool;
struct CONNECTION_T;
struct HASH_TABLE;
struct PASSWORD_CACHE_TABLE;
struct TIMERS;

int get_my_release_build();

constexpr int MAXTHREADS_LIMIT = 16384;  // slots in the thread table

// Option globals: written only by main before any other thread exists, read without locks.
extern char configfile[PATH_OPTION_MAX];
extern char sectionfile[PATH_OPTION_MAX];
extern char pidfile[PATH_OPTION_MAX];
extern char proxyhost[PATH_OPTION_MAX];
extern char username[PATH_OPTION_MAX];
extern char group[PATH_OPTION_MAX];
extern char pamfile[PATH_OPTION_MAX];
extern char moduledir[PATH_OPTION_MAX];
extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;
extern int MAXTHREADS;
extern int max_opt_stack;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int SND_BUF;
extern int RCV_BUF;
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern int overload_factor;
extern unsigned clientid;

// The process-wide state record, made once by config and never freed.
struct GLOBAL_T {
    std::mutex rusage_lock;  // guards rusage; taken after threadlistlock, never held across I/O
    struct rusage rusage {};  // summed usage of ended workers
    LOGBUFFER *logbuffer = nullptr;
    HASH_TABLE *dnscache = nullptr;  // lower-case host name to dotted address; guarded by dnscache_lock
    ServerPool *serverpool = nullptr;  // idle server connections; has its own mutex
    TIMERS *timers = nullptr;  // armed housekeeping timers; has its own mutex
    ClientPool *clientpool = nullptr;  // idle client connections; has its own mutex
    Stats stats;  // process-wide statistics; its groups have their own mutexes
    std::mutex dnscache_lock;  // guards dnscache; a leaf lock, never held across the resolver or putlog
    PASSWORD_CACHE_TABLE *password_cache = nullptr;  // verdicts of PAM checks; guarded by password_cache_lock
    std::shared_mutex password_cache_lock;  // a leaf lock, never held across PAM or putlog

    GLOBAL_T() = default;
    GLOBAL_T(const GLOBAL_T &) = delete;
    GLOBAL_T &operator=(const GLOBAL_T &) = delete;
    // The record holds the first reference to its statistics.
    ~GLOBAL_T() {
        std::lock_guard guard(atomlock);
        (void)stats.Delete();
    }
};
extern GLOBAL_T *global;

// Slot states of the thread table.
constexpr int THREAD_SPARE = 0;
constexpr int THREAD_IN_USE = 1;
constexpr int THREAD_WAITING = 2;
constexpr int THREAD_STARTING = 3;
constexpr int THREAD_PREFETCH = 4;

// One slot of the thread table; every field is guarded by threadlistlock except client_id,
// which only its own thread writes and which log lines read without the lock.
struct THREAD_T {
    pthread_t tid{};
    std::condition_variable cond;  // an idle worker waits here with threadlistlock
    CONNECTION_T *connection = nullptr;  // handed over, not yet taken
    std::atomic<unsigned> client_id{0};
    int state = THREAD_SPARE;
    int requests = 0;
    std::string client_ip, url, method;  // shown by the connections page
};

extern THREAD_T threads[MAXTHREADS_LIMIT];
extern std::mutex threadlistlock;  // guards the slots; taken before GLOBAL_T::rusage_lock only


using thread_start_fn = void *(*)(void *);

// Prepares the MAXTHREADS slots and makes the calling thread slot 0.
void threads_init();
// Starts a detached service thread with a 10 MiB stack; returns its slot or -1 (logged).
int thread_create_internal(thread_start_fn start, void *arg);
// Starts a detached worker with max_opt_stack bytes of stack for `conn`; returns its slot or -1.
int thread_create(thread_start_fn start, CONNECTION_T *conn);
// Hands `conn` to the first waiting worker, else starts `start` for it; returns the slot or -1,
// in which case the caller still owns the connection.
int thread_handover(CONNECTION_T *conn, thread_start_fn start);
// The worker's idle wait: marks its slot waiting and waits THREAD_TIMEOUT seconds on the
// monotonic clock. Returns a connection handed over (the slot is then in use, even when it was
// handed at the deadline), or null after freeing the slot: the thread must then end.
CONNECTION_T *thread_wait_connection();
// Hands a readable client connection to a waiting worker, or starts one with process_entry.
// Returns the slot, or -1 when the caller still owns the connection.
int process_new(CONNECTION_T *conn);
// The worker's thread function: serves its connection, then waits for the next one.
void *process_entry(void *arg);
// Slot index of the calling thread, or -1 for a thread without a slot.
int thread_find();
void thread_set_clientid(unsigned id);
// Marks the calling thread's slot busy with a request.
void thread_set_state(int state);
// Releases the calling thread's slot (a worker that ends without waiting).
void thread_release();
// Adds the calling thread's own resource usage to GLOBAL_T::rusage.
void rusage_update();


// Owns the pid file for this process: 0 when written, the pid of a live owner, or 1 when the
// file cannot be created. The file is created exclusively, so two starts cannot both win.
pid_t pid_check(const char *path);

// The process entry: options, checks, daemon, privileges, then mainloop.
int fernwatch_main(int argc, char **argv);

// Start-up sequence and accept loop; never returns.
[[noreturn]] void mainloop();
// Builds the process state, sections and listeners, and starts the service threads.
void config();
