#include "log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main.h"
#include "mem.h"

std::mutex logfile_lock;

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
thread_local bool in_putlog = false;

// Escapes one control byte so a message can never break or forge a line.
size_t escape_control(unsigned char c, char *out) {
    switch (c) {
    case '\r': out[0] = '\\'; out[1] = 'r'; return 2;
    case '\n': out[0] = '\\'; out[1] = 'n'; return 2;
    case '\t': out[0] = '\t'; return 1;
    default: snprintf(out, 5, "\\x%02x", c); return 4;
    }
}

// Moves the open log file aside to "<dir>/<YYYYmmddHHMMSS>-<base>", never over an earlier one.
// Called with logfile_lock held.
void rotate_locked(LOGFILE_T &file, const char *path) {
    file.rotate = false;
    fsync(file.fd);
    const char *slash = strrchr(path, '/');
    if (!slash) return;  // no directory to rotate into: keep writing the same file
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
    close(file.fd);
    file.fd = -1;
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

void logbuffer_add(LOGBUFFER *lb, std::string_view line) {
    std::unique_lock guard(lb->lock);
    if (lb->capacity <= 0) return;
    lb->lines.emplace_front(line);
    if (lb->count == lb->capacity)
        lb->lines.pop_back();
    else
        lb->count++;
}

void logbuffer_resize(LOGBUFFER *lb, int capacity) {
    if (capacity < 0) return;
    std::unique_lock guard(lb->lock);
    if (lb->count > capacity) {
        lb->lines.resize(size_t(capacity));
        lb->count = capacity;
    }
    lb->capacity = capacity;
}

void logbuffer_clear(LOGBUFFER *lb) {
    std::unique_lock guard(lb->lock);
    lb->lines.clear();
    lb->count = 0;
}

std::vector<std::string> logbuffer_lines(LOGBUFFER *lb) {
    std::shared_lock guard(lb->lock);
    return {lb->lines.begin(), lb->lines.end()};
}

void log_format_line(std::string &out, unsigned client_id, int level, const char *fmt, va_list ap) {
    char head[64];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    size_t n = strftime(head, sizeof head, "%Y %m %d %H:%M:%S", &tm);
    n += size_t(snprintf(head + n, sizeof head - n, " [%u] ", client_id));
    out.assign(head, n);
    out += log_prefix(level);

    char message[LOG_LINE_MAX + 1];
    int len = vsnprintf(message, sizeof message, fmt, ap);
    if (len < 0) len = 0;
    const size_t mlen = std::min(size_t(len), sizeof message - 1);
    for (size_t i = 0; i < mlen && out.size() < LOG_LINE_MAX; i++) {
        const auto c = static_cast<unsigned char>(message[i]);
        // A final newline is the caller ending the line, not data.
        if (c >= 0x20 || (c == '\n' && i + 1 == mlen)) {
            out += char(c);
        } else {
            char esc[5];
            out.append(esc, escape_control(c, esc));
        }
    }
    if (out.size() > LOG_LINE_MAX) out.resize(LOG_LINE_MAX);
}

void vputlog(int level, const char *fmt, va_list ap) {
    if (level == LOG_DEBUG && !(loglevel & LOG_DEBUG)) return;
    in_putlog = true;
    std::string line;
    line.reserve(256);
    log_format_line(line, thread_get_clientid(), level, fmt, ap);
    if (!line.empty() && line.back() == '\n') line.pop_back();

    if (level != LOG_DEBUG && global && global->logbuffer) logbuffer_add(global->logbuffer, line);
    line += '\n';

    const bool wanted = level == LOG_ADVICE || (loglevel & level);
    if (wanted && daemonize == 0) (void)!write(STDOUT_FILENO, line.data(), line.size());
    if (wanted && logfile[0] != '\0') logfile_write(native_log, logfile, line);
    in_putlog = false;
}

void putlog(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vputlog(level, fmt, ap);
    va_end(ap);
}

bool logfile_write(LOGFILE_T &file, const char *path, std::string_view line, std::string_view legend) {
    std::unique_lock guard(logfile_lock);
    if (file.fd >= 0 && file.rotate) rotate_locked(file, path);
    if (file.fd < 0) {
        // Opening may block on a slow disk; keep it outside the lock.
        guard.unlock();
        int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE))
            fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        guard.lock();
        if (fd < 0) return false;
        if (file.fd >= 0) {
            close(fd);  // another thread opened it meanwhile
        } else {
            file.fd = fd;
            struct stat st;
            if (!legend.empty() && fstat(fd, &st) == 0 && st.st_size == 0)
                (void)!write(fd, legend.data(), legend.size());
        }
    }
    (void)!write(file.fd, line.data(), line.size());
    return true;
}

void logrotate() {
    std::lock_guard guard(logfile_lock);
    native_log.rotate = true;
}

int log_native_fd() { return native_log.fd; }

bool log_in_progress() { return in_putlog; }
