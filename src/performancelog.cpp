/*
 * Turns the proxy's counters, the thread census and memory figures into one CSV line and appends
 * it to the performance log. Build() gathers a sample from the system and formats it with the
 * counters; Write() opens the file on first use and appends the line; performance_check loops over
 * Write() forever.
 */
#include "performancelog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failsafe.h"
#include "stats.h"

PerformanceLog *performance_log = nullptr;
char plogfile[512] = "/opt/fernwatch/fernwatch/logs/performance/performance.log";

namespace {

uint64_t page_kib(uint64_t pages) {
    // Looked up once; with 4096-byte pages, 3 pages give 3 * 4096 / 1024 = 12 KiB, multiplying
    // first so pages smaller than 1 KiB do not round to 0.
    static const uint64_t pagesize = uint64_t(sysconf(_SC_PAGESIZE));
    return pages * pagesize / 1024;
}

}  // namespace

PerformanceLog::PerformanceLog() : started(std::chrono::steady_clock::now()) {}

PerformanceLog::~PerformanceLog() {
    if (plogfd >= 0) close(plogfd);
}

int read_memory_usage(statm_t &out) {
    statm_t m;
    if (!statm_load(&m)) return 0;
    // The figures are scaled in a local copy, so on a failed load `out` keeps its old values.
    for (unsigned long *v : {&m.size, &m.resident, &m.share, &m.text, &m.lib, &m.data, &m.dt}) *v /= 1024;
    out = m;
    return 1;
}

std::string PerformanceLog::Build(const PERFORMANCE_SAMPLE &s) const {
    char stamp[32];
    struct tm tm;
    localtime_r(&s.now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    char line[1024];
    const int n = snprintf(
        line, sizeof line,
        "%s,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%lu,%lu,%lu,%lu,%lu,%" PRIu64 ",%" PRIu64
        ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64
        ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%lu,%lu,%lu,%lu,%lu,%lu\n",
        stamp, s.elapsed_secs, get_connections_handled(), get_connections_closed(), get_requests_completed(),
        get_clients_in_pool(), s.census.size, s.census.resident, s.census.share, s.census.text, s.census.lib,
        get_threading_error(), get_new_connection(), get_connection_fail(), get_connection_pool_hit(),
        get_connection_pool_size(), get_bytes_in() / 1024, get_bytes_out() / 1024, get_cache_mmaps_created(),
        get_cache_mmaps_deleted(), get_dns_hit(), get_dns_miss(), get_dns_fail(), s.total_kib, s.free_kib,
        s.memory.size, s.memory.resident, s.memory.share, s.memory.text, s.memory.data, s.memory.lib);
    // snprintf returns the length it would have written: a 1500-byte line is cut to 1023 bytes
    // (losing its newline), and an error (-1) gives an empty string.
    return std::string(line, size_t(std::clamp(n, 0, int(sizeof line) - 1)));
}

std::string PerformanceLog::Build() const {
    PERFORMANCE_SAMPLE s;
    s.now = time(nullptr);
    s.elapsed_secs =
        uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    thread_report(s.census);
    if (!read_memory_usage(s.memory)) s.memory = statm_t{};
    // Physical memory is read once, at the first line; free memory is read afresh for each line.
    static const uint64_t total = page_kib(uint64_t(sysconf(_SC_PHYS_PAGES)));
    s.total_kib = total;
    s.free_kib = page_kib(uint64_t(sysconf(_SC_AVPHYS_PAGES)));
    return Build(s);
}

void PerformanceLog::Write() {
    // An empty path turns the log off: nothing is built or opened.
    if (plogfile[0] == '\0') return;
    const std::string line = Build();
    if (plogfd < 0) {
        plogfd = s_open(plogfile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (plogfd < 0) return;
        struct stat st;
        // The header goes only into an empty file, so appending to a log kept from an earlier run
        // does not repeat it.
        if (fstat(plogfd, &st) == 0 && st.st_size == 0)
            (void)!write(plogfd, PERFORMANCE_HEADER.data(), PERFORMANCE_HEADER.size());
    }
    (void)!write(plogfd, line.data(), line.size());
}

void *performance_check(void *) {
    for (;;) {
        performance_log->Write();
        std::this_thread::sleep_for(std::chrono::seconds(performance_log_write_invl));
    }
    return nullptr;
}
