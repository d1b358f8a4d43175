#include "failsafe.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include "log.h"

namespace {

std::mutex hooks_lock;  // guards the two hooks; never held while a hook runs
failsafe_flush_fn client_flush = nullptr;
failsafe_flush_fn server_flush = nullptr;

// Callers read errno after a failed wrapper, so the log line must not change it.
struct ErrnoKeeper {
    const int err = errno;
    ~ErrnoKeeper() { errno = err; }
};

bool table_full(int err) { return err == ENFILE || err == EMFILE; }

void run_hook(const failsafe_flush_fn &hook) {
    failsafe_flush_fn fn;
    {
        std::lock_guard guard(hooks_lock);
        fn = hook;
    }
    if (fn) fn();
}

// Runs `call` and, when the file table is full, flushes the pools and runs it once more.
// `retried_and_failed` tells the caller to log: only a failed retry is the wrapper's to report.
template <typename Call, typename Failed>
auto with_retry(Call call, Failed failed, bool &retried_and_failed) {
    retried_and_failed = false;
    auto result = call();
    if (!failed(result) || !table_full(errno)) return result;
    fd_failure();
    result = call();
    retried_and_failed = failed(result);
    return result;
}

int mkdir_failed(const char *path) {
    const ErrnoKeeper keep;
    putlog(LOG_ERROR, "[system: mkdir:%d:%s], in %s, failed to create directory %s", keep.err, strerror(keep.err),
           "create_recursive_directory", path);
    return -1;
}

// An open call (`call` names it, `caller` the wrapper) retried as with_retry does, its failure logged.
template <class Open>
int open_logged(Open open_call, const char *call, const char *caller, const char *path) {
    bool logit;
    const int fd = with_retry(open_call, [](int r) { return r < 0; }, logit);
    if (logit) {
        const ErrnoKeeper keep;
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, failed to open file %s", call, keep.err, strerror(keep.err),
               caller, path);
    }
    return fd;
}

}  // namespace

void failsafe_register_client_flush(failsafe_flush_fn flush) {
    std::lock_guard guard(hooks_lock);
    client_flush = flush;
}

void failsafe_register_server_flush(failsafe_flush_fn flush) {
    std::lock_guard guard(hooks_lock);
    server_flush = flush;
}

void fd_failure() {
    putlog(LOG_ERROR, "failure opening file descriptor, attempting to free resources");
    run_hook(client_flush);
    run_hook(server_flush);
}

void client_pool_failure() {
    putlog(LOG_ERROR, "flushing client pool, attempting to free resources");
    run_hook(client_flush);
}

void server_pool_failure() {
    putlog(LOG_ERROR, "flushing outbound connections, attempting to free resources");
    run_hook(server_flush);
}

int s_open(const char *path, int flags, unsigned mode) {
    return open_logged([&] { return open(path, flags, mode_t(mode)); }, "open", __func__, path);
}

int s_open64(const char *path, int flags, unsigned mode) {
    return open_logged([&] { return open64(path, flags, mode_t(mode)); }, "open64", __func__, path);
}

FILE *s_fopen(const char *path, const char *mode) {
    bool logit;
    FILE *f = with_retry([&] { return fopen(path, mode); }, [](FILE *r) { return r == nullptr; }, logit);
    if (logit) {
        const ErrnoKeeper keep;
        putlog(LOG_ERROR, "[system: fopen:%d:%s], in %s, unable to open file", keep.err, strerror(keep.err), __func__);
    }
    return f;
}

DIR *s_opendir(const char *path) {
    bool logit;
    DIR *d = with_retry([&] { return opendir(path); }, [](DIR *r) { return r == nullptr; }, logit);
    if (logit) {
        const ErrnoKeeper keep;
        putlog(LOG_ERROR, "[system: opendir:%d:%s], in %s, unable to open directory", keep.err, strerror(keep.err),
               __func__);
    }
    return d;
}

int s_socket(int family, int type, int protocol) {
    bool logit;
    const int fd = with_retry([&] { return socket(family, type, protocol); }, [](int r) { return r < 0; }, logit);
    if (logit) {
        const ErrnoKeeper keep;
        putlog(LOG_ERROR, "[system: socket:%d:%s], in %s unable to create socket", keep.err, strerror(keep.err),
               __func__);
    }
    return fd;
}

// TCP hands the errors pending on a new connection to accept itself.
bool accept_found_nothing(int err) {
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED: case EINTR: case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

int s_accept(int listener, struct sockaddr *addr, socklen_t *len) {
    const socklen_t len_in = len ? *len : 0;
    int fd = accept(listener, addr, len);
    if (fd >= 0) return fd;
    int err = errno;
    if (err == ENOTSOCK) return -1;
    if (accept_found_nothing(err)) {
        putlog(LOG_DEBUG, "[system: accept:%d:%s], in %s, no connection to accept", err, strerror(err), __func__);
        errno = err;
        return -1;
    }
    putlog(LOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket", err, strerror(err), __func__);
    if (!table_full(err)) {
        // The listener stays readable while memory or buffers are short: a loop polling straight
        // back would spin and fill the log.
        poll(nullptr, 0, ACCEPT_BACKOFF_MS);
        errno = err;
        return -1;
    }
    fd_failure();
    if (len) *len = len_in;
    fd = accept(listener, addr, len);
    if (fd >= 0) return fd;
    err = errno;
    putlog(LOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket", err, strerror(err), __func__);
    if (table_full(err)) poll(nullptr, 0, ACCEPT_BACKOFF_MS);
    errno = err;
    return -1;
}

int create_recursive_directory(const char *path) {
    std::string running;
    std::string_view rest(path);
    if (rest.starts_with('/')) running = "/";
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (piece.empty()) continue;
        if (!running.empty() && running.back() != '/') running += '/';
        running += piece;
        if (mkdir(running.c_str(), 0755) != 0 && errno != EEXIST) return mkdir_failed(path);
    }
    // EEXIST also comes from a file in the way of the last directory: that is no success.
    struct stat st;
    if (!running.empty() && (stat(running.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        errno = ENOTDIR;
        return mkdir_failed(path);
    }
    return 1;
}

int FileDescriptor::close_now() {
    if (fd < 0) return 0;
    return close(std::exchange(fd, -1));
}
