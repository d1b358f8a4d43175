#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "stats.h"

constexpr int performance_log_write_invl = 2;  // seconds between two lines of the performance log

// First line of a fresh performance log.
constexpr std::string_view PERFORMANCE_HEADER =
    "Time Stamp (YYYYMMDDhhmmss),Elapsed Time,Client Connections Handled,Client Connections Closed,Client "
    "Transactions Handled,Client Connections in Pool,Spare Client Threads,Client Threads in Use,Client Threads in "
    "Waiting,Threads Starting up,Threads Reserved for Prefetching,Threading Errors,Outbound Connections "
    "created,Outbound Connections Failed,Outbound Connection Pool Reused,Outbound Connections in Pool,Bytes in "
    "(KBytes),Bytes Out (KBytes),Caching Objects Created in Memory,Caching Objects Removed from Memory,DNS Queries "
    "Reused,New DNS Queries,DNS Query failures,Total System Memory (KBytes),Free System Memory "
    "(KBytes),FernWatch Virtual Memory (KBytes),FernWatch Resident Memory (KBytes),FernWatch Shared Memory "
    "(KBytes),FernWatch Code Memory (KBytes),FernWatch Data Memory (KBytes),FernWatch Library Memory (KBytes)\n";

// What one line shows besides the counters; Build() takes it from the system.
struct PERFORMANCE_SAMPLE {
    time_t now = 0;             // wall clock, for the time stamp
    uint64_t elapsed_secs = 0;  // since the log was made
    statm_t census;             // thread-table slots by state (thread_report)
    statm_t memory;             // this process's memory in KiB (read_memory_usage); zeros when unread
    uint64_t total_kib = 0;     // physical memory
    uint64_t free_kib = 0;      // available physical memory now
};

// Process-wide counters of the proxy's work (one instance, `performance_log`, made by start-up
// before the sections), written as one CSV line every performance_log_write_invl seconds. Every
// counter is a lock-free 64-bit atomic, so feeding threads never wait; a line reads them one
// after another and is not a snapshot. set_ adds the amount, except for the two pool sizes,
// which it assigns.
class PerformanceLog {
public:
    PerformanceLog();
    ~PerformanceLog();
    PerformanceLog(const PerformanceLog &) = delete;
    PerformanceLog &operator=(const PerformanceLog &) = delete;

    uint64_t get_connections_handled() const { return connections_handled.load(std::memory_order_relaxed); }
    uint64_t get_connections_closed() const { return connections_closed.load(std::memory_order_relaxed); }
    uint64_t get_requests_completed() const { return requests_completed.load(std::memory_order_relaxed); }
    uint64_t get_clients_in_pool() const { return clients_in_pool.load(std::memory_order_relaxed); }
    uint64_t get_threading_error() const { return threading_error.load(std::memory_order_relaxed); }
    uint64_t get_new_connection() const { return new_connection.load(std::memory_order_relaxed); }
    uint64_t get_connection_fail() const { return connection_fail.load(std::memory_order_relaxed); }
    uint64_t get_connection_pool_hit() const { return connection_pool_hit.load(std::memory_order_relaxed); }
    uint64_t get_connection_pool_size() const { return connection_pool_size.load(std::memory_order_relaxed); }
    uint64_t get_bytes_in() const { return bytes_in.load(std::memory_order_relaxed); }
    uint64_t get_bytes_out() const { return bytes_out.load(std::memory_order_relaxed); }
    uint64_t get_cache_mmaps_created() const { return cache_mmaps_created.load(std::memory_order_relaxed); }
    uint64_t get_cache_mmaps_deleted() const { return cache_mmaps_deleted.load(std::memory_order_relaxed); }
    uint64_t get_dns_hit() const { return dns_hit.load(std::memory_order_relaxed); }
    uint64_t get_dns_miss() const { return dns_miss.load(std::memory_order_relaxed); }
    uint64_t get_dns_fail() const { return dns_fail.load(std::memory_order_relaxed); }

    void set_connections_handled(uint64_t n) { connections_handled.fetch_add(n, std::memory_order_relaxed); }
    void set_connections_closed(uint64_t n) { connections_closed.fetch_add(n, std::memory_order_relaxed); }
    void set_requests_completed(uint64_t n) { requests_completed.fetch_add(n, std::memory_order_relaxed); }
    void set_clients_in_pool(uint64_t n) { clients_in_pool.store(n, std::memory_order_relaxed); }
    void set_threading_error(uint64_t n) { threading_error.fetch_add(n, std::memory_order_relaxed); }
    void set_new_connection(uint64_t n) { new_connection.fetch_add(n, std::memory_order_relaxed); }
    void set_connection_fail(uint64_t n) { connection_fail.fetch_add(n, std::memory_order_relaxed); }
    void set_connection_pool_hit(uint64_t n) { connection_pool_hit.fetch_add(n, std::memory_order_relaxed); }
    void set_connection_pool_size(uint64_t n) { connection_pool_size.store(n, std::memory_order_relaxed); }
    void set_bytes_in(uint64_t n) { bytes_in.fetch_add(n, std::memory_order_relaxed); }
    void set_bytes_out(uint64_t n) { bytes_out.fetch_add(n, std::memory_order_relaxed); }
    void set_cache_mmaps_created(uint64_t n) { cache_mmaps_created.fetch_add(n, std::memory_order_relaxed); }
    void set_cache_mmaps_deleted(uint64_t n) { cache_mmaps_deleted.fetch_add(n, std::memory_order_relaxed); }
    void set_dns_hit(uint64_t n) { dns_hit.fetch_add(n, std::memory_order_relaxed); }
    void set_dns_miss(uint64_t n) { dns_miss.fetch_add(n, std::memory_order_relaxed); }
    void set_dns_fail(uint64_t n) { dns_fail.fetch_add(n, std::memory_order_relaxed); }

    // One CSV line of 31 fields ending in a newline: time stamp, elapsed seconds, the counters
    // (bytes in KiB, truncated), the census and the memory figures of `s`.
    std::string Build(const PERFORMANCE_SAMPLE &s) const;
    // The same with the present time, thread census and memory.
    std::string Build() const;
    // Appends Build() to the file named by -r, opening it (mode 0640) at the first line and
    // writing the header into an empty file. A file that cannot be opened loses the line and is
    // tried again next time. Only the performance_check thread calls it, so it takes no lock.
    void Write();

private:
    std::chrono::steady_clock::time_point started;
    int plogfd = -1;
    std::atomic<uint64_t> connections_handled{0}, connections_closed{0}, requests_completed{0}, clients_in_pool{0},
        threading_error{0}, new_connection{0}, connection_fail{0}, connection_pool_hit{0}, connection_pool_size{0},
        bytes_in{0}, bytes_out{0}, cache_mmaps_created{0}, cache_mmaps_deleted{0}, dns_hit{0}, dns_miss{0},
        dns_fail{0};
};

// The process's performance log; made by start-up, never freed.
extern PerformanceLog *performance_log;
// Path of its file (the -P option); set before any other thread exists.
extern char plogfile[512];

// Reads "/proc/self/statm" into `out` in KiB. 1 on success; 0 when it cannot be opened or read
// or does not hold seven numbers, with `out` untouched.
[[nodiscard]] int read_memory_usage(statm_t &out);

// Service thread: Write() every performance_log_write_invl seconds. Never returns.
void *performance_check(void *);
