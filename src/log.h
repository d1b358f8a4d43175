#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>
#include <sys/time.h>

struct LOGBUFFER;

constexpr size_t PATH_OPTION_MAX = 256;  // bytes of a path option, terminator included

// Where lines go, set by the command line before any other thread exists and read without locks:
// the native, access and extended log files (empty: none), the level mask, and whether the process
// runs as a daemon (a foreground process also echoes lines to standard output).
extern char logfile[PATH_OPTION_MAX];
extern char slogfile[PATH_OPTION_MAX];
extern char elogfile[PATH_OPTION_MAX];
extern int loglevel;
extern int daemonize;

// What a line needs of the process, kept by start-up: the client id of the calling thread's
// connection (0: none) and the log buffer of the status pages (null: none).
unsigned thread_get_clientid();
LOGBUFFER *log_buffer_get();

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
    // Guards everything below; never held across I/O or another lock. Every request adds a line
    // and only the log page reads, so a plain mutex: a shared one costs writers more.
    std::mutex lock;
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
// Copy of the lines, newest first, taken under the mutex.
std::vector<std::string> logbuffer_lines(LOGBUFFER *lb);
// The same copy with the capacity it was held under, both read in one locked step.
std::vector<std::string> logbuffer_lines(LOGBUFFER *lb, int &capacity);

// Formats one line (time, client id, level prefix, message) and sends it to the log buffer,
// standard output in the foreground and the native log file. Control bytes in the message are
// escaped, so request text passed through "%s" cannot split or forge a line. Never fails.
void putlog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vputlog(int level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Holds back the calling thread's log lines for its life, so code that runs under a lock that
// logging must never be done under (a section's or the document's) can still report. The lines
// are written in their order when the outermost deferral ends; declare it before the lock guard
// so it ends after the lock is released.
class LogDeferral {
public:
    LogDeferral();
    ~LogDeferral();
    LogDeferral(const LogDeferral &) = delete;
    LogDeferral &operator=(const LogDeferral &) = delete;
};

// Writes the lines the calling thread holds back now and holds none back from then on, for a
// thread about to end the process: its deferrals never end, and their lines would go with it.
void log_deferral_release();

// Builds the text of a log line without its newline into `out` (at most LOG_LINE_MAX
// characters); exposed so the line format can be tested without the outputs.
void log_format_line(std::string &out, unsigned client_id, int level, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

// Asks the native, access and extended logs to rotate before their next line. Takes
// logfile_lock; the rotation itself happens at each file's next line.
void logrotate();

// The lock that serialises every write and rotation of the native, access and extended logs.
// Taken after the thread table and the log buffer locks, never together with them.
extern std::shared_mutex logfile_lock;

// Rotation state of one log file, guarded by logfile_lock.
struct LOGFILE_T {
    std::atomic<int> fd{-1};  // atomic so the crash handlers may read it without the lock
    bool rotate = false;  // move the file aside before the next line
};

// Writes `line` to the log file at `path`, rotating first when asked, opening it (mode 0640)
// when closed; `legend` is written first into a file that is empty when opened.
// Takes logfile_lock; opening happens outside it. Returns false when the file cannot be opened.
bool logfile_write(LOGFILE_T &file, const char *path, std::string_view line, std::string_view legend = {});

// Closes the native, access and extended log files; the next line of each opens its file again
// by name. Lets a process (or a test) point a log at another file.
void log_close_files();

// Descriptor of the native log, or -1; read by the crash handlers for their backtrace.
int log_native_fd();

// True while the calling thread is inside putlog: a fatal assertion raised there must
// write to standard error instead of logging again.
bool log_in_progress();

// Cache codes of the access log that the system sets (the code table knows more).
constexpr int CACHE_TCP_HIT = 1;
constexpr int CACHE_TCP_MISS = 2;
constexpr int CACHE_TCP_REFRESH_HIT = 3;
constexpr int CACHE_TCP_REFRESH_MISS = 5;
constexpr int CACHE_TCP_DENIED = 9;

// Peer codes that the system sets; PEER_CARP has no text of its own and prints "NONE".
constexpr int PEER_DIRECT = 1;
constexpr int PEER_FIRST_PARENT_MISS = 3;
constexpr int PEER_SIBLING_HIT = 6;
constexpr int PEER_PARENT_HIT = 9;
constexpr int PEER_DEFAULT_PARENT = 16;
constexpr int PEER_CARP = 20;

// First lines of a fresh access log and a fresh extended log.
constexpr std::string_view access_legend =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url username "
    "peercode/peer mime\n";
constexpr std::string_view apache_legend =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method proto://url\" status size "
    "\"http_referer\" \"useragent\" mime \"filter_name filtering_reason\" "
    "\"comma_separated_list_of_applied_profiles\" \"interface_ip:interface_port\n";

// The record of one transaction, written as one access-log line and one extended-log line.
// It belongs to its connection, so filling and building it takes no lock. Text from clients and
// servers is escaped when a line is built: in quoted fields `"`, `\` and control bytes become
// \xHH, in unquoted fields blanks, quotes and control bytes become %HH, so no field can split
// a record or a line.
struct LogEntry {
    int cache_code = 0;
    int peer_code = 0;
    std::string client = "-";  // client address, or the request's X-Forwarded-For value
    struct timeval start {};    // transaction start (wall clock)
    struct timeval end {};      // set when a line is built
    int status = 0;
    int64_t size = 0;  // response bytes
    std::string method;
    std::string url = "-";
    std::string username = "-";
    std::string peer = "-";
    std::string mime = "-";
    std::string useragent = "-";
    std::string http_referer = "-";
    std::string filter_name = "-";
    std::string filtering_reason = "-";
    std::string profiles = "-";
    std::string interface_ip;
    std::string interface_port;
    unsigned client_id = 0;

    LogEntry() { Reset(); }

    // Starts a transaction: start = now, codes, status and size 0, and every per-request text
    // (URL, peer, MIME type, filter, profiles, user agent, referer) back to "-". The client,
    // method, user name, interface and client id stay with the connection.
    void Reset();

    void set_cachecode(int code) { cache_code = code; }
    void set_peercode(int code) { peer_code = code; }
    // Text of the code ("TCP_HIT"); "UNSPECIFIED" for a cache code and "NONE" for a peer code
    // that has no text.
    const char *cachecode() const;
    const char *peercode() const;

    // The access-log record: a newline, then the fields. Sets `end`; the elapsed milliseconds
    // are counted from `start` to `end` (never negative).
    std::string Build();
    std::string Build(const struct timeval &now);
    // The extended-log record; the date is the local time of `now`.
    std::string apache_Build();
    std::string apache_Build(const struct timeval &now);

    // Append the record to the access (-a) or extended (-e) log file, opening it with its
    // legend when fresh and rotating it first when asked. Nothing when the option is not given;
    // a file that cannot be opened loses the line. Take logfile_lock.
    void Write();
    void apache_Write();
};
