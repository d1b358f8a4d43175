#pragma once

#include <cstdio>
#include <utility>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/types.h>

// Owns one descriptor and closes it when it goes; move-only, so no descriptor has two owners.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd(fd) {}
    FileDescriptor(FileDescriptor &&other) noexcept : fd(other.release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept {
        if (this != &other) {
            (void)close_now();
            fd = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { (void)close_now(); }

    [[nodiscard]] int get() const { return fd; }
    // Gives the descriptor up to the caller, who then closes it.
    [[nodiscard]] int release() { return std::exchange(fd, -1); }
    // Closes now and reports close's result (a delayed write error shows up here); 0 when closed.
    int close_now();

private:
    int fd;
};

// Wrappers for every call that creates a descriptor. When the system's or the process's file
// table is full (ENFILE or EMFILE) they free descriptors by flushing the idle connections of the
// client and server pools and try once more. Any other first failure returns at once without a
// log line, for the caller to report in its own words. Callable from any thread; the caller must
// hold no pool lock, since the flush takes each pool's own lock.

// Flush hooks, registered by the pools when they are created. A hook closes the pool's idle
// connections; it takes the pool's lock itself. Registering again replaces the hook; null removes it.
using failsafe_flush_fn = void (*)();
void failsafe_register_client_flush(failsafe_flush_fn flush);
void failsafe_register_server_flush(failsafe_flush_fn flush);

// Each returns what the system call returns: the descriptor (stream, directory) or -1 (null) with
// errno set. A retry that fails too is logged with the wrapper's line.
[[nodiscard]] int s_open(const char *path, int flags, unsigned mode = 0);
[[nodiscard]] int s_open64(const char *path, int flags, unsigned mode = 0);
[[nodiscard]] FILE *s_fopen(const char *path, const char *mode);
[[nodiscard]] DIR *s_opendir(const char *path);
[[nodiscard]] int s_socket(int family, int type, int protocol);

// accept: a full file table is logged, flushed and retried once; when the retry fails too it is
// logged again and the call sleeps ACCEPT_BACKOFF_MS before returning -1, so a listener loop that
// polls straight back does not spin while descriptors stay short. ENOTSOCK returns -1 silently; a
// connection that was gone before it was taken (its pending network error) returns -1 as when
// there was nothing to accept; any other error (no memory, no buffers) is logged once and backs
// off the same way. `len` is in/out as for accept.
constexpr int ACCEPT_BACKOFF_MS = 100;
// Whether an accept error only means there was no connection to take: another thread took it
// first, or the client was gone before it was taken.
[[nodiscard]] bool accept_found_nothing(int err);
[[nodiscard]] int s_accept(int listener, struct sockaddr *addr, socklen_t *len);

// Logs "failure opening file descriptor, attempting to free resources" and flushes both pools
// (client pool first). Blocks for as long as the flushes take.
void fd_failure();
// Log and flush of one pool alone.
void client_pool_failure();
void server_pool_failure();

// Makes every directory of `path` (mode 0755); a relative path stays relative to the current
// directory and repeated slashes count as one. Returns 1 when every directory exists afterwards,
// -1 after logging the first mkdir that failed for another reason than EEXIST (directories made
// before it stay).
[[nodiscard]] int create_recursive_directory(const char *path);
