#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "atom.h"
#include "ssl.h"

class Filebuf;

// Observer events.
constexpr int SOCKET_READ = 1;   // bytes delivered to a reader
constexpr int SOCKET_WRITE = 2;  // a write call
constexpr int SOCKET_ERROR = 4;  // a failed read or write

constexpr size_t SOCKET_BUFFER_STEP = 65536;  // buffers grow and shrink in these steps
constexpr int SOCKET_WAIT_MAX_SECS = 300;     // bound of a read without time-out and of a write
constexpr int SOCKET_CLOSE_FLUSH_MS = 1000;   // what the destructor waits to deliver queued bytes
constexpr size_t SOCKET_QUEUE_MAX = 256 * 1024;  // output queued beyond this makes a write wait
constexpr size_t SOCKET_LINE_MAX = 65536;     // longest line GetLine waits for

// An observer: called with its user pointer, a length and the bytes (length -1 and null for
// errors and queue drains). Returning -1 stops the walk and fails the read that fired it.
using SocketCallBackFn = int (*)(void *user_data, int len, const char *data);

struct SocketCallBack {
    SocketCallBackFn callback = nullptr;
    int id = 0;
    int mask = 0;
    void *user_data = nullptr;
};

// One connected stream descriptor with read-ahead, line reading, an output queue for what a write
// left undelivered, observers, and client-side TLS. It owns the descriptor and closes it when
// destroyed. One thread at a time uses it; it has no lock.
//
// No wait on the peer is unbounded: a read without time-out waits at most SOCKET_WAIT_MAX_SECS, a
// write at most that long for the peer to take the bytes. Every call that must not wait says so
// itself (MSG_DONTWAIT) and waits, when it may, with poll; only a plain read that may wait sleeps
// in the read itself, under a receive time-out no longer than what is left of its deadline, which
// spares the poll before it. That read needs the descriptor in blocking mode, so the mode is
// switched on demand: TLS and splice get it non-blocking (fd_nonblocking). Blocking(false) makes
// reads and writes try once without waiting.
// A rate limit shared by the sockets attached to it: `rate` bytes per second, granted as a quota
// per 100 ms window. Reference-counted through Atom; the last holder destroys it under atomlock.
class LimitGroup : public Atom {
public:
    static constexpr auto WINDOW = std::chrono::milliseconds(100);

    explicit LimitGroup(unsigned rate);
    // Adds transferred bytes to the current window; returns the window's new total.
    uint64_t Incr(int n);
    // The bytes the next system call may move: what is left of the window's quota. When nothing
    // is left it sleeps (outside its lock) until the window ends and grants a fresh window.
    int Throttle();
    [[nodiscard]] unsigned quota_get() const { return quota; }

private:
    std::mutex lock;  // guards used and start; a leaf lock, never held while sleeping
    unsigned rate;
    unsigned quota;  // per window: a tenth of the rate, at least one byte
    uint64_t used = 0;
    std::chrono::steady_clock::time_point start;
};

class Socket {
public:
    explicit Socket(int fd);
    Socket();
    // Flushes for at most SOCKET_CLOSE_FLUSH_MS, shuts TLS down without waiting, closes.
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Bytes delivered to buf, 0 at end of data, -1 on error or time-out (buffered bytes stay).
    // len -1 reads what is available into the input buffer and returns the count read.
    // timeout in seconds, -1 none. At most BLOCKSIZE bytes are read from the descriptor per call.
    [[nodiscard]] int Read(char *buf, int len, int timeout = -1);
    // Read(nullptr, -1, ...) waiting at most until deadline_ms on clock_ms instead of whole seconds.
    [[nodiscard]] int ReadAhead(int64_t deadline_ms);
    // One line ending in "\n" into dst: at most max - 1 characters and a NUL; returns the bytes
    // copied (max when the line was cut, the rest of the line is dropped). max -1 skips the line.
    // The time-out bounds the wait for the whole line. Returns a read's result below 1 as it is,
    // keeping the partial line; -1 also when no newline comes within SOCKET_LINE_MAX bytes.
    [[nodiscard]] int GetLine(char *dst, int max, int timeout = -1);
    // A line read ahead whole, appended to `out` when it has at most max bytes: returns its length;
    // 0 and nothing taken when no whole line is buffered; -1 when it is longer (it is dropped, as
    // GetLine drops the rest of a cut line). Never reads or waits, so it needs no time-out.
    [[nodiscard]] int GetBufferedLine(std::string &out, size_t max);
    // Puts bytes back in front of the input; returns the buffered length before the call.
    int PushFront(const char *data, int len);
    // The bytes read ahead and not yet delivered; valid until the next call that reads or drops.
    [[nodiscard]] std::string_view in_view_get() const {
        return in_len ? std::string_view(in_buf.data.get() + in_buf.pos, in_len) : std::string_view();
    }
    // Shows the first n bytes read ahead to the read observers as a Read delivering them would,
    // leaving them buffered, so they can be passed on from where they lie and dropped after.
    // Returns n; -1 when fewer are held or an observer returned -1. n 0 fires nothing.
    [[nodiscard]] int ReadObserve(size_t n);
    // Drops the first n bytes read ahead without showing them to anyone; n must be held.
    void Discard(size_t n);

    // Bytes written now, 0 when everything went to the queue, -1 on failure (nothing queued).
    // A non-empty queue is drained first so byte order holds; a queue that cannot be drained, or a
    // waiting write cut short, is a failure. The queue is capped at SOCKET_QUEUE_MAX: past it a
    // waiting write waits for the peer (bounded) and a non-waiting one fails. len -1 only drains.
    [[nodiscard]] int Write(const char *data, int len);
    // Writes `first` then `second` as one Write of the two joined would, with one system call
    // for both when the descriptor takes them, without joining them first on a plain socket.
    // The write observers see each piece in turn (on TLS or under a rate group, where the pieces
    // are joined, the joined run). Pieces longer together than INT32_MAX: -1.
    [[nodiscard]] int Write(std::string_view first, std::string_view second);
    // Formats and writes the whole text (no terminator); returns Write's result.
    [[nodiscard]] int PutSock(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Drains the queue until it is empty, a write fails or timeout_ms passes. Returns 0.
    int Flush(int timeout_ms = SOCKET_WAIT_MAX_SECS * 1000);
    // Writes the buffer's content, then flushes; returns Write's result.
    [[nodiscard]] int WriteFilebuf(const Filebuf *fb);

    // true: calls wait (bounded) for the peer, false: they try once. Returns 0.
    int Blocking(bool on);
    // With `on`, plain writes tell the kernel more bytes follow at once, so a relay moving full
    // blocks sends full segments instead of one per block; a write made with `on` false sends
    // everything held. Push sends what corked writes left held, for a relay about to wait.
    void Cork(bool on) { corked = on; }
    void Push();
    // Mode 1 starts client-side TLS towards `host` (sent as server name, checked against the
    // certificate), waiting at most timeout seconds (-1: SOCKET_WAIT_MAX_SECS). Returns 1 with
    // TLS on, 0 with the socket left plain (failure logged at network level). Other modes: 0.
    [[nodiscard]] int Encrypt(int mode, std::string_view host, int timeout = -1);

    // Observers. An id the socket does not hold is a fatal assertion.
    int CallBackAdd(SocketCallBackFn fn, void *user_data, int mask);
    [[nodiscard]] int CallBackMaskGet(int id) const;
    int CallBackMaskSet(int id, int mask);
    int CallBackRemove(int id);
    // Calls every observer whose mask shares a bit with event; -1 when one returned -1.
    int CallBackEvent(int event, int len, const char *data);

    [[nodiscard]] int fd_get() const { return fd; }
    // The descriptor in non-blocking mode, for calls made on it directly that must not wait
    // (splice); -1 when the mode cannot be set.
    [[nodiscard]] int fd_nonblocking();
    [[nodiscard]] int tls_get() const { return tls; }
    [[nodiscard]] size_t in_len_get() const { return in_len; }
    [[nodiscard]] size_t out_len_get() const { return out_len; }
    [[nodiscard]] uint64_t bytes_in_get() const { return bytes_in; }
    [[nodiscard]] uint64_t bytes_out_get() const { return bytes_out; }
    // Replaces both rate groups (null: unlimited), taking references to the new ones and dropping
    // those to the old, under atomlock. Nothing in the proxy attaches a group yet.
    void SetRate(LimitGroup *read, LimitGroup *write);
    // The byte quota for the next read (direction 0) or write (1); 0 when no group is attached.
    int Throttle(int direction);

private:
    // A byte range [pos, pos + len) inside storage of `size` bytes.
    struct Buffer {
        std::unique_ptr<char[]> data;
        size_t size = 0;
        size_t pos = 0;
    };

    // A deadline read from the clock when a wait first needs it, so a call served at once never
    // reads the clock: `timeout_secs` from then (-1: SOCKET_WAIT_MAX_SECS), or a fixed instant.
    class Deadline {
    public:
        explicit Deadline(int timeout_secs) : secs(timeout_secs) {}
        static Deadline fixed(int64_t at_ms) {
            Deadline d(0);
            d.at = at_ms;
            d.known = true;
            return d;
        }
        int64_t ms();
        // Milliseconds left; reading the clock only when the deadline is already known.
        int64_t left_ms();

    private:
        int secs;
        bool known = false;
        int64_t at = 0;
    };

    // Makes room for `more` bytes after the held ones, in 64 KiB steps.
    static void reserve(Buffer &b, size_t held, size_t more);
    static void consume(Buffer &b, size_t &held, size_t n);
    static void clear(Buffer &b, size_t &held);
    // Waits until the descriptor is ready for `events`, at most until deadline_ms (monotonic);
    // 1 ready, 0 timed out, -1 error or hang-up without input.
    int wait_ready(short events, int64_t deadline_ms) const;
    // Readies a plain read to wait in the kernel for at most left_ms (less its slack): the
    // descriptor in blocking mode with a receive time-out in force. False when the wait is too
    // short for that or the descriptor refused; the caller then polls.
    bool recv_wait_arm(int64_t left_ms);
    // Puts the descriptor in blocking (true) or non-blocking mode; false when fcntl failed.
    bool fd_blocking_set(bool on);
    // What Read does, until `deadline`; `timed` false for a read without time-out.
    int read_by(char *buf, int len, Deadline &deadline, bool timed);
    // One read into the input buffer's tail; count, 0 at end, -1 error or time-out.
    int raw_read(Deadline &deadline);
    // One read of at most n bytes into dst; count, 0 at end, -1 error or time-out.
    int raw_read_into(char *dst, size_t n, Deadline &deadline);
    // Reads what is available into the input buffer, waiting until the deadline first when
    // wait_first; count, 0 at end, -1 error or time-out.
    int fill(Deadline &deadline, bool wait_first);
    // Writes up to n bytes, waiting while the peer is slow; count, or -1 when nothing went.
    int raw_write(const char *data, size_t n, Deadline &deadline);
    // raw_write of two pieces as one run of bytes, gathered by the kernel; plain sockets only.
    int raw_write_pair(std::string_view first, std::string_view second, Deadline &deadline);
    // What Write does with one piece or two (drain_only: the queue only, as Write with len -1).
    int write_parts(std::string_view first, std::string_view second, bool drain_only);
    // Queues the bytes of first and second that follow their first `skip` bytes.
    void queue_append(std::string_view first, std::string_view second, size_t skip);

    int tls = 0;
    int next_id = 0;
    bool is_blocking = true;
    bool fd_blocks = false;       // the descriptor is in blocking mode
    int fd_flags = -1;            // its status flags as last set (-1: not read yet)
    int64_t recv_timeout_ms = 0;  // the receive time-out in force (0: none set)
    bool corked = false;        // plain writes carry MSG_MORE
    bool held_segment = false;  // a corked write may have left bytes unsent
    Buffer in_buf, out_buf;
    size_t in_len = 0, out_len = 0;
    size_t scan_from = 0;  // bytes of in_buf already searched for a newline
    std::vector<SocketCallBack> callbacks;
    ssl_ptr ssl;
    LimitGroup *read_group = nullptr, *write_group = nullptr;
    int fd = -1;
    uint64_t bytes_in = 0, bytes_out = 0;
};
