#pragma once

#include <cstdarg>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

// Level bits of the log mask; 0 is always written.
constexpr int LOG_ADVICE = 0;
constexpr int LOG_REQUEST = 0x1;
constexpr int LOG_NETWORK = 0x2;
constexpr int LOG_URLFILTER = 0x4;
constexpr int LOG_HEADER = 0x8;
constexpr int LOG_MIME = 0x10;
constexpr int LOG_COOKIE = 0x20;
constexpr int LOG_REDIRECT = 0x40;
constexpr int LOG_TEMPLATE = 0x80;
constexpr int LOG_KEYWORD = 0x100;
constexpr int LOG_REWRITE = 0x200;
constexpr int LOG_LIMITS = 0x400;
constexpr int LOG_CACHE = 0x800;
constexpr int LOG_PREFETCH = 0x1000;
constexpr int LOG_ICP = 0x2000;
constexpr int LOG_FORWARD = 0x4000;
constexpr int LOG_SYNC = 0x8000;
constexpr int LOG_ANTIVIRUS = 0x10000;
constexpr int LOG_EXTERNAL = 0x20000;
constexpr int LOG_ICAP = 0x40000;
constexpr int LOG_DNSBL = 0x80000;
constexpr int LOG_URLBL = 0x100000;
constexpr int LOG_URLCOMMAND = 0x200000;
constexpr int LOG_MODULE = 0x400000;
constexpr int LOG_SECURITY = 0x800000;
constexpr int LOG_WARNING = 0x1000000;
constexpr int LOG_ERROR = 0x2000000;
constexpr int LOG_PROFILES = 0x4000000;
constexpr int LOG_DEBUG = 0x8000000;
constexpr int LOG_VERIFY = 0x10000000;

constexpr int LOGBUFFER_MAX = 1000;  // lines kept for the log page
constexpr size_t LOG_LINE_MAX = 8191; // characters of one line before its newline

// Prefix written for a level ("request: "), or "" for a value that is not one level bit.
const char *log_prefix(int level);

// One entry per level the help text lists, in its order.
struct LOG_LEVEL_NAME {
    int level;
    const char *name;
};
const std::vector<LOG_LEVEL_NAME> &log_level_names();

// Recent non-debug lines, newest first, for the administration log page.
struct LOGBUFFER {
    std::shared_mutex lock;  // guards everything below; never held across I/O or another lock
    int count = 0;
    int capacity = 0;
    std::deque<std::string> lines;  // front is the newest line
};

// Adds a copy of `line` as the newest entry, dropping the oldest past capacity.
void logbuffer_add(LOGBUFFER *lb, std::string_view line);
// Sets the capacity, dropping the oldest lines beyond it; a negative value changes nothing.
void logbuffer_resize(LOGBUFFER *lb, int capacity);
// Drops every line; the capacity stays.
void logbuffer_clear(LOGBUFFER *lb);
// Copy of the lines, newest first, taken under the read lock.
std::vector<std::string> logbuffer_lines(LOGBUFFER *lb);

// Formats one line (time, client id, level prefix, message) and sends it to the log buffer,
// standard output in the foreground and the native log file. Control bytes in the message are
// escaped, so request text passed through "%s" cannot split or forge a line. Never fails.
void putlog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vputlog(int level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Builds the text of a log line without its newline into `out` (at most LOG_LINE_MAX
// characters); exposed so the line format can be tested without the outputs.
void log_format_line(std::string &out, unsigned client_id, int level, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

// Asks the native, access and extended logs to rotate before their next line.
void logrotate();

// The lock that serialises every write and rotation of the native, access and extended logs.
// Taken after the thread table and the log buffer locks, never together with them.
extern std::mutex logfile_lock;

// Rotation state of one log file, guarded by logfile_lock.
struct LOGFILE_T {
    int fd = -1;
    bool rotate = false;  // move the file aside before the next line
};

// Writes `line` to the log file at `path`, rotating first when asked, opening it (mode 0640)
// when closed; `legend` is written first into a file that is empty when opened.
// Takes logfile_lock; opening happens outside it. Returns false when the file cannot be opened.
bool logfile_write(LOGFILE_T &file, const char *path, std::string_view line, std::string_view legend = {});

// Descriptor of the native log, or -1; read by the crash handlers for their backtrace.
int log_native_fd();

// True while the calling thread is inside putlog: a fatal assertion raised there must
// write to standard error instead of logging again.
bool log_in_progress();
