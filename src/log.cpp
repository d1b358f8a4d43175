#include "log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mem.h"
#include "misc.h"

char logfile[PATH_OPTION_MAX];
char slogfile[PATH_OPTION_MAX];
char elogfile[PATH_OPTION_MAX];
int loglevel = 134217727;
int daemonize = 1;
std::shared_mutex logfile_lock;

namespace {

struct PREFIX {
    int level;
    const char *prefix;
};

constexpr PREFIX PREFIXES[] = {
    {LOG_ADVICE, "advice: "},         {LOG_REQUEST, "request: "},         {LOG_NETWORK, "network: "},
    {LOG_URLFILTER, "url filter: "},  {LOG_HEADER, "header: "},           {LOG_MIME, "mime filter: "},
    {LOG_COOKIE, "cookie filter: "},  {LOG_REDIRECT, "redirect: "},       {LOG_TEMPLATE, "template: "},
    {LOG_KEYWORD, "keyword filter: "}, {LOG_REWRITE, "rewriting: "},       {LOG_LIMITS, "limits: "},
    {LOG_CACHE, "cache: "},           {LOG_PREFETCH, "prefetch: "},       {LOG_ICP, "ICP: "},
    {LOG_FORWARD, "forwarding: "},    {LOG_SYNC, "sync: "},               {LOG_ANTIVIRUS, "antivirus: "},
    {LOG_EXTERNAL, "external: "},     {LOG_ICAP, "ICAP: "},               {LOG_DNSBL, "dnsbl: "},
    {LOG_URLBL, "URL blacklist: "},   {LOG_URLCOMMAND, "URL command: "},  {LOG_MODULE, "module: "},
    {LOG_SECURITY, "security: "},     {LOG_WARNING, "warning: "},         {LOG_ERROR, "error: "},
    {LOG_PROFILES, "profiles: "},     {LOG_DEBUG, "debug: "},             {LOG_VERIFY, "verify: "},
};

LOGFILE_T native_log;
LOGFILE_T access_log;    // -a
LOGFILE_T extended_log;  // -e
thread_local bool in_putlog = false;
// Set once standard output has lost its reader, after which lines no longer go there.
std::atomic<bool> stdout_gone{false};
// Lines held back by LogDeferral on this thread: level and message, formatted when logged.
thread_local int deferral_depth = 0;
thread_local std::vector<std::pair<int, std::string>> deferred_lines;

// Escapes one control byte so a message can never break or forge a line.
size_t escape_control(unsigned char c, char *out) {
    switch (c) {
    case '\r': out[0] = '\\'; out[1] = 'r'; return 2;
    case '\n': out[0] = '\\'; out[1] = 'n'; return 2;
    case '\t': out[0] = '\t'; return 1;
    default: snprintf(out, 5, "\\x%02x", c); return 4;
    }
}

// A line onto standard output in the foreground. An output whose reader has gone raises SIGPIPE
// at every write, and the signal's own log line is written here again, so the lines would feed
// each other without end: such an output is given up at its first broken write.
void stdout_append(std::string_view line) {
    if (stdout_gone.load(std::memory_order_relaxed)) return;
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0 && errno == EPIPE)
        stdout_gone.store(true, std::memory_order_relaxed);
}

// Flushes a rotated file to disk and closes it; -1 is nothing to do.
void retire_log_descriptor(int fd) {
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Moves the open log file aside to "<dir>/<YYYYmmddHHMMSS>-<base>", never over an earlier one.
// Called with logfile_lock held. Returns the moved file's descriptor for the caller to sync and
// close after releasing the lock (a sync can take long, and every logging thread waits on this
// lock), or -1 when nothing moved.
int rotate_locked(LOGFILE_T &file, const char *path) {
    file.rotate = false;
    const char *slash = strrchr(path, '/');
    if (!slash) return -1;  // no directory to rotate into: keep writing the same file
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    const std::string dir(path, size_t(slash - path));
    const std::string target = dir + "/" + stamp + "-" + (slash + 1);
    std::string name = target;
    for (int n = 1; n < 1000; n++) {
        if (link(path, name.c_str()) == 0) {
            unlink(path);
            break;
        }
        if (errno != EEXIST) {
            (void)!rename(path, name.c_str());
            break;
        }
        name = target + "." + std::to_string(n);
    }
    return file.fd.exchange(-1);
}

// Texts of the cache codes, indexed by code; 0 has none.
constexpr const char *CACHE_CODES[] = {
    nullptr,
    "TCP_HIT",
    "TCP_MISS",
    "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS",
    "TCP_CLIENT_REFRESH",
    "TCP_IMS_HIT",
    "TCP_IMS_MISS",
    "TCP_DENIED",
    "UDP_HIT",
    "UDP_MISS",
    "UDP_HIT_OBJ",
    "UDP_DENIED",
    "UDP_INVALID",
};

// Texts of the peer codes, indexed by code; 0 has none.
constexpr const char *PEER_CODES[] = {
    nullptr,
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
};

template <size_t N>
const char *code_text(const char *const (&table)[N], int code, const char *other) {
    if (code <= 0 || size_t(code) >= N) return other;
    return table[code];
}

constexpr char HEX[] = "0123456789abcdef";

constexpr bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The bytes a kind of field escapes, one flag per byte value, set from its rule when compiled.
struct EscapeSet {
    bool escaped[256];
};

template <class Rule> constexpr EscapeSet escape_set(Rule rule) {
    EscapeSet set{};
    for (int c = 0; c < 256; c++) set.escaped[c] = rule(static_cast<unsigned char>(c));
    return set;
}

// Inside double quotes: the quote, the backslash and control bytes.
constexpr EscapeSet QUOTED_ESCAPES =
    escape_set([](unsigned char c) { return c == '"' || c == '\\' || is_control(c); });
// Between blanks: blanks, quotes and control bytes.
constexpr EscapeSet UNQUOTED_ESCAPES =
    escape_set([](unsigned char c) { return c == ' ' || c == '"' || is_control(c); });

// Appends `s` with each byte of `set` written as `prefix` and two hex digits. Runs of bytes that
// need no escape go in with one append each: a record is built per request.
void escaped_append(std::string &out, std::string_view s, std::string_view prefix, const EscapeSet &set) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        // Four plain bytes at a time while they last: escapes are rare.
        const bool *e = set.escaped;
        while (i + 4 <= n && !(e[p[i]] | e[p[i + 1]] | e[p[i + 2]] | e[p[i + 3]])) i += 4;
        if (i == n) break;
        const unsigned char c = p[i];
        if (!set.escaped[c]) continue;
        out.append(s.data() + run, i - run);
        out += prefix;
        out += HEX[c >> 4];
        out += HEX[c & 0xf];
        run = i + 1;
    }
    out.append(s.data() + run, n - run);
}

// A field inside double quotes: the quote, the backslash and control bytes become \xHH.
std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    escaped_append(out, s, "\\x", QUOTED_ESCAPES);
    return out;
}

// A blank-separated field: blanks, quotes and control bytes become %HH; an empty field is
// written "-" so the columns of a record never shift.
// Appends `s` with blanks, quotes and control bytes percent-escaped ("-" for nothing).
void unquoted_append(std::string &out, std::string_view s) {
    if (s.empty()) {
        out += '-';
        return;
    }
    escaped_append(out, s, "%", UNQUOTED_ESCAPES);
}

std::string unquoted(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    unquoted_append(out, s);
    return out;
}

constexpr size_t RECORD_KEPT_MAX = 4096;  // capacity of the access record a worker keeps

template <typename T> void number_append(std::string &out, T n) {
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, n);
    out.append(text, size_t(end - text));
}

int64_t elapsed_ms(const struct timeval &from, const struct timeval &to) {
    const int64_t us = (int64_t(to.tv_sec) - int64_t(from.tv_sec)) * 1000000 + (to.tv_usec - from.tv_usec);
    return us > 0 ? us / 1000 : 0;  // the wall clock may have been set back meanwhile
}

struct timeval now_timeval() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

std::string format_record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_record(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    auto out = string_vformat(fmt, ap);
    va_end(ap);
    return out ? std::move(*out) : std::string();
}

// What vsnprintf writes into message (of `size` bytes) for a format whose only directives are
// "%s" and "%%", the form of most lines: text cut at size - 1 bytes, its length in len. Returns
// false, having consumed no argument, for any other format.
bool plain_format(char *message, size_t size, const char *fmt, va_list ap, size_t &len) {
    for (const char *p = strchr(fmt, '%'); p; p = strchr(p + 2, '%'))
        if (p[1] != 's' && p[1] != '%') return false;
    const size_t cap = size - 1;
    size_t n = 0;
    auto put = [&](const char *text, size_t k) {
        k = std::min(k, cap - n);
        memcpy(message + n, text, k);
        n += k;
    };
    for (const char *p = fmt; *p && n < cap;) {
        const char *pct = strchr(p, '%');
        if (!pct) {
            put(p, strlen(p));
            break;
        }
        put(p, size_t(pct - p));
        if (pct[1] == '%') {
            put("%", 1);
        } else {
            const char *arg = va_arg(ap, const char *);
            if (!arg) arg = "(null)";
            put(arg, strnlen(arg, cap - n));
        }
        p = pct + 2;
    }
    message[n] = '\0';
    len = n;
    return true;
}

// logbuffer_add taking the line's storage instead of copying it.
void buffer_line_add(LOGBUFFER *lb, std::string &&line) {
    // Every worker adds a line per request: the line's storage is taken and the dropped line
    // freed outside the lock, so the lock covers moving a string only.
    std::string copy(std::move(line));
    std::string dropped;
    std::lock_guard guard(lb->lock);
    if (lb->capacity <= 0) return;
    if (lb->count == lb->capacity) {
        dropped = std::move(lb->lines.back());
        lb->lines.pop_back();
    } else {
        lb->count++;
    }
    lb->lines.push_front(std::move(copy));
}

// The access-log record of `e` into `out`, replacing what it held; sets e.end.
void access_record_build(LogEntry &e, std::string &out, const struct timeval &now) {
    e.end = now;
    // Built by appends rather than formatted: the line is written for every request, and printf
    // cost more than parsing the request did. The fields and their order are those of
    // "\n%lld.%.3d %lld %s %s/%d %lld %s %s %s %s/%s %s".
    out.clear();
    out.reserve(128 + e.client.size() + e.method.size() + e.url.size() + e.username.size() + e.peer.size() +
                e.mime.size());
    out += '\n';
    number_append(out, (long long)e.start.tv_sec);
    const int ms = int(e.start.tv_usec / 1000);
    out += '.';
    out += char('0' + ms / 100 % 10);
    out += char('0' + ms / 10 % 10);
    out += char('0' + ms % 10);
    out += ' ';
    number_append(out, elapsed_ms(e.start, e.end));
    out += ' ';
    unquoted_append(out, e.client);
    out += ' ';
    out += e.cachecode();
    out += '/';
    number_append(out, e.status);
    out += ' ';
    number_append(out, e.size);
    out += ' ';
    unquoted_append(out, e.method);
    out += ' ';
    unquoted_append(out, e.url);
    out += ' ';
    unquoted_append(out, e.username);
    out += ' ';
    out += e.peercode();
    out += '/';
    unquoted_append(out, e.peer);
    out += ' ';
    unquoted_append(out, e.mime);
}

}  // namespace

const char *log_prefix(int level) {
    for (const auto &p : PREFIXES)
        if (p.level == level) return p.prefix;
    return "";
}

const std::vector<LOG_LEVEL_NAME> &log_level_names() {
    static const std::vector<LOG_LEVEL_NAME> names = {
        {LOG_REQUEST, "requests"},          {LOG_NETWORK, "network"},
        {LOG_URLFILTER, "url filtering"},   {LOG_HEADER, "header filtering"},
        {LOG_MIME, "mime filtering"},       {LOG_COOKIE, "cookie filtering"},
        {LOG_REDIRECT, "redirections"},     {LOG_TEMPLATE, "templates"},
        {LOG_KEYWORD, "keyword filtering"}, {LOG_REWRITE, "rewriting"},
        {LOG_LIMITS, "limits"},             {LOG_CACHE, "caching"},
        {LOG_PREFETCH, "prefetching"},      {LOG_ICP, "ICP"},
        {LOG_FORWARD, "forwarding"},        {LOG_ANTIVIRUS, "antivirus"},
        {LOG_EXTERNAL, "external parsers"}, {LOG_ICAP, "ICAP"},
        {LOG_DNSBL, "DNS blacklist"},       {LOG_URLBL, "URL blacklist"},
        {LOG_URLCOMMAND, "URL commands"},   {LOG_MODULE, "modules"},
        {LOG_SECURITY, "security"},         {LOG_WARNING, "warnings"},
        {LOG_ERROR, "errors"},              {LOG_PROFILES, "profiles"},
        {LOG_DEBUG, "debug"},
    };
    return names;
}

void logbuffer_add(LOGBUFFER *lb, std::string_view line) { buffer_line_add(lb, std::string(line)); }

void logbuffer_resize(LOGBUFFER *lb, int capacity) {
    if (capacity < 0) return;
    std::lock_guard guard(lb->lock);
    if (lb->count > capacity) {
        lb->lines.resize(size_t(capacity));
        lb->count = capacity;
    }
    lb->capacity = capacity;
}

void logbuffer_clear(LOGBUFFER *lb) {
    std::lock_guard guard(lb->lock);
    lb->lines.clear();
    lb->count = 0;
}

std::vector<std::string> logbuffer_lines(LOGBUFFER *lb) {
    std::lock_guard guard(lb->lock);
    return {lb->lines.begin(), lb->lines.end()};
}

std::vector<std::string> logbuffer_lines(LOGBUFFER *lb, int &capacity) {
    std::lock_guard guard(lb->lock);
    capacity = lb->capacity;
    return {lb->lines.begin(), lb->lines.end()};
}

void log_format_line(std::string &out, unsigned client_id, int level, const char *fmt, va_list ap) {
    // The date changes once a second; each thread formats it once per second.
    thread_local time_t stamp_sec = -1;
    thread_local char stamp[32];
    thread_local size_t stamp_len = 0;
    const time_t now = time(nullptr);
    if (now != stamp_sec) {
        const struct tm tm = local_time(now);
        stamp_len = strftime(stamp, sizeof stamp, "%Y %m %d %H:%M:%S", &tm);
        stamp_sec = now;
    }
    out.assign(stamp, stamp_len);
    out += " [";
    number_append(out, client_id);
    out += "] ";
    out += log_prefix(level);

    char message[LOG_LINE_MAX + 1];
    size_t mlen = 0;
    if (!plain_format(message, sizeof message, fmt, ap, mlen)) {
        const int len = vsnprintf(message, sizeof message, fmt, ap);
        mlen = std::min(size_t(std::max(len, 0)), sizeof message - 1);
    }
    // Plain bytes go in by runs, each cut where the line is full; an escape goes in whole.
    size_t i = 0;
    while (i < mlen && out.size() < LOG_LINE_MAX) {
        size_t j = i;
        // A final newline is the caller ending the line, not data.
        while (j < mlen && (static_cast<unsigned char>(message[j]) >= 0x20 || (message[j] == '\n' && j + 1 == mlen)))
            j++;
        const size_t take = std::min(j - i, LOG_LINE_MAX - out.size());
        out.append(message + i, take);
        i += take;
        if (i < j || i == mlen || out.size() >= LOG_LINE_MAX) break;
        char esc[5];
        out.append(esc, escape_control(static_cast<unsigned char>(message[i]), esc));
        i++;
    }
    if (out.size() > LOG_LINE_MAX) out.resize(LOG_LINE_MAX);
}

void vputlog(int level, const char *fmt, va_list ap) {
    if (level == LOG_DEBUG && !(loglevel & LOG_DEBUG)) return;
    if (deferral_depth > 0) {
        char message[LOG_LINE_MAX + 1];
        const int len = vsnprintf(message, sizeof message, fmt, ap);
        deferred_lines.emplace_back(level, std::string(message, len < 0 ? 0 : std::min(size_t(len), LOG_LINE_MAX)));
        return;
    }
    in_putlog = true;
    std::string line;
    line.reserve(256);
    log_format_line(line, thread_get_clientid(), level, fmt, ap);
    if (!line.empty() && line.back() == '\n') line.pop_back();

    const bool wanted = level == LOG_ADVICE || (loglevel & level);
    const bool to_outputs = wanted && (daemonize == 0 || logfile[0] != '\0');
    if (level != LOG_DEBUG) {
        if (LOGBUFFER *lb = log_buffer_get()) {
            // A line only the log page keeps is handed over instead of copied.
            if (!to_outputs) {
                buffer_line_add(lb, std::move(line));
                in_putlog = false;
                return;
            }
            logbuffer_add(lb, line);
        }
    }
    line += '\n';

    if (wanted && daemonize == 0) stdout_append(line);
    if (wanted && logfile[0] != '\0') logfile_write(native_log, logfile, line);
    in_putlog = false;
}

void putlog(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vputlog(level, fmt, ap);
    va_end(ap);
}

LogDeferral::LogDeferral() { deferral_depth++; }

namespace {

void deferred_lines_write() {
    std::vector<std::pair<int, std::string>> lines;
    lines.swap(deferred_lines);
    for (const auto &[level, message] : lines) putlog(level, "%s", message.c_str());
}

}  // namespace

LogDeferral::~LogDeferral() {
    // Released early by log_deferral_release: the lines are already written.
    if (deferral_depth == 0) return;
    if (--deferral_depth > 0) return;
    deferred_lines_write();
}

void log_deferral_release() {
    deferral_depth = 0;
    deferred_lines_write();
}

namespace {

// One line onto the end of a log file opened with O_APPEND. On Linux pwrite to such a file
// appends whatever the offset, as write does, but leaves the shared file position alone, so
// threads logging at once do not queue on its lock. A pipe or FIFO has no offset and takes write.
void log_append(int fd, std::string_view line) {
    if (pwrite(fd, line.data(), line.size(), 0) < 0 && errno == ESPIPE) (void)!write(fd, line.data(), line.size());
}

}  // namespace

bool logfile_write(LOGFILE_T &file, const char *path, std::string_view line, std::string_view legend) {
    {
        // Appends are atomic per write, so threads share the lock; only opening and rotating the
        // file, which change its descriptor, need it alone.
        std::shared_lock shared(logfile_lock);
        if (file.fd >= 0 && !file.rotate) {
            log_append(file.fd, line);
            return true;
        }
    }
    std::unique_lock guard(logfile_lock);
    int retired = -1;
    if (file.fd >= 0 && file.rotate) retired = rotate_locked(file, path);
    if (file.fd < 0) {
        // Opening may block on a slow disk; keep it outside the lock.
        guard.unlock();
        int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE))
            fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        guard.lock();
        if (fd < 0) {
            guard.unlock();
            retire_log_descriptor(retired);
            return false;
        }
        if (file.fd >= 0) {
            close(fd);  // another thread opened it meanwhile
        } else {
            file.fd = fd;
            struct stat st;
            if (!legend.empty() && fstat(fd, &st) == 0 && st.st_size == 0)
                log_append(fd, legend);
        }
    }
    log_append(file.fd, line);
    guard.unlock();
    retire_log_descriptor(retired);
    return true;
}

void logrotate() {
    std::lock_guard guard(logfile_lock);
    native_log.rotate = true;
    access_log.rotate = true;
    extended_log.rotate = true;
}

void log_close_files() {
    std::lock_guard guard(logfile_lock);
    for (LOGFILE_T *f : {&native_log, &access_log, &extended_log}) {
        const int fd = f->fd.exchange(-1);
        if (fd >= 0) close(fd);
        f->rotate = false;
    }
}

int log_native_fd() { return native_log.fd.load(std::memory_order_relaxed); }

bool log_in_progress() { return in_putlog; }

void LogEntry::Reset() {
    start = now_timeval();
    cache_code = 0;
    peer_code = 0;
    status = 0;
    size = 0;
    url = "-";
    peer = "-";
    mime = "-";
    filter_name = "-";
    filtering_reason = "-";
    profiles = "-";
    // Not carried over: a request without these headers must not inherit the previous ones.
    useragent = "-";
    http_referer = "-";
}

const char *LogEntry::cachecode() const { return code_text(CACHE_CODES, cache_code, "UNSPECIFIED"); }

const char *LogEntry::peercode() const { return code_text(PEER_CODES, peer_code, "NONE"); }

std::string LogEntry::Build() { return Build(now_timeval()); }

std::string LogEntry::Build(const struct timeval &now) {
    std::string out;
    access_record_build(*this, out, now);
    return out;
}


std::string LogEntry::apache_Build() { return apache_Build(now_timeval()); }

std::string LogEntry::apache_Build(const struct timeval &now) {
    char date[64];
    const struct tm tm = local_time(now.tv_sec);
    strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &tm);
    end = now;
    const std::string ip = quoted(interface_ip), port = quoted(interface_port);
    return format_record(
        "\n\"%lld.%.3d-%u-%s-%s\" %" PRId64 " %s \"%s\" \"%u\" %s \"%s %s\" %d %" PRId64
        " \"%s\" \"%s\" %s \"%s %s\" \"%s\" \"%s:%s\"",
        (long long)start.tv_sec, int(start.tv_usec / 1000), client_id, ip.c_str(), port.c_str(),
        elapsed_ms(start, end), unquoted(client).c_str(), quoted(username).c_str(), client_id, date,
        quoted(method).c_str(), quoted(url).c_str(), status, size, quoted(http_referer).c_str(),
        quoted(useragent).c_str(), unquoted(mime).c_str(), quoted(filter_name).c_str(),
        quoted(filtering_reason).c_str(), quoted(profiles).c_str(), ip.c_str(), port.c_str());
}

void LogEntry::Write() {
    if (slogfile[0] == '\0') return;
    // Every request writes a record: the worker builds each in the same string, which it lets go
    // only after one with a long URL.
    thread_local std::string line;
    access_record_build(*this, line, now_timeval());
    (void)logfile_write(access_log, slogfile, line, access_legend);
    if (line.capacity() > RECORD_KEPT_MAX) std::string().swap(line);
}

void LogEntry::apache_Write() {
    if (elogfile[0] == '\0') return;
    const std::string line = apache_Build();
    (void)logfile_write(extended_log, elogfile, line, apache_legend);
}
