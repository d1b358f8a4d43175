#include "socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "performancelog.h"

namespace {

int64_t deadline_after(int timeout_secs) {
    const int secs = timeout_secs < 0 ? SOCKET_WAIT_MAX_SECS : timeout_secs;
    return clock_ms() + int64_t(secs) * 1000;
}

size_t round_step(size_t n) { return (n + SOCKET_BUFFER_STEP - 1) / SOCKET_BUFFER_STEP * SOCKET_BUFFER_STEP; }

size_t read_block() { return block_size_get(); }

// The storage of the last large buffer this thread emptied. A read asks for room for a whole
// block, and a buffer above one step is released once emptied so an idle socket holds none:
// without a spare, every header read would allocate and free a block.
struct SpareStorage {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};
thread_local SpareStorage spare;

// Keeps the larger of the spare and `data`; the other is freed.
void spare_offer(std::unique_ptr<char[]> data, size_t size) {
    if (size <= spare.size) return;
    spare.data = std::move(data);
    spare.size = size;
}

}  // namespace

LimitGroup::LimitGroup(unsigned rate_in)
    : rate(rate_in), quota(std::max(rate_in / 10, 1u)), start(std::chrono::steady_clock::now()) {}

uint64_t LimitGroup::Incr(int n) {
    std::lock_guard guard(lock);
    if (n > 0) used += uint64_t(n);
    return used;
}

int LimitGroup::Throttle() {
    std::chrono::steady_clock::time_point window_end;
    {
        std::lock_guard guard(lock);
        const auto now = std::chrono::steady_clock::now();
        if (now >= start + WINDOW) {
            start = now;
            used = 0;
        }
        if (used < quota) return int(std::min<uint64_t>(quota - used, INT32_MAX));
        window_end = start + WINDOW;
    }
    std::this_thread::sleep_until(window_end);
    std::lock_guard guard(lock);
    // Another holder may have opened the new window meanwhile; then this one shares it.
    const auto now = std::chrono::steady_clock::now();
    if (now >= start + WINDOW) {
        start = now;
        used = 0;
    }
    return used < quota ? int(std::min<uint64_t>(quota - used, INT32_MAX)) : 1;
}

namespace {

int counted(LimitGroup *g, int r) {
    if (g && r > 0) (void)g->Incr(r);
    return r;
}

void group_release(LimitGroup *g) {
    if (g && g->Delete()) delete g;  // the last holder; atomlock is held by the caller
}

}  // namespace

void Socket::SetRate(LimitGroup *read, LimitGroup *write) {
    std::lock_guard guard(atomlock);
    if (read) (void)read->New();
    if (write) (void)write->New();
    group_release(read_group);
    group_release(write_group);
    read_group = read;
    write_group = write;
}

int Socket::Throttle(int direction) {
    LimitGroup *g = direction == 0 ? read_group : write_group;
    return g ? g->Throttle() : 0;
}

Socket::Socket(int fd_in) : fd(fd_in) {
    if (fd >= 0) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0) fd_flags = fl | O_NONBLOCK;
    }
}

bool Socket::fd_blocking_set(bool on) {
    if (fd < 0) return false;
    if (fd_flags >= 0 && fd_blocks == on) return true;
    if (fd_flags < 0) {
        fd_flags = fcntl(fd, F_GETFL);
        if (fd_flags < 0) return false;
    }
    const int want = on ? fd_flags & ~O_NONBLOCK : fd_flags | O_NONBLOCK;
    if (fcntl(fd, F_SETFL, want) != 0) {
        fd_flags = -1;  // read again next time
        return false;
    }
    fd_flags = want;
    fd_blocks = on;
    return true;
}

int Socket::fd_nonblocking() { return fd_blocking_set(false) ? fd : -1; }

bool Socket::recv_wait_arm(int64_t left_ms) {
    // The kernel rounds the time-out up to its tick, so the wait asked for ends that much early.
    constexpr int64_t SLACK_MS = 10;
    constexpr int64_t SHORTEST_MS = 50;  // below this a poll waits out the rest
    const int64_t want = std::min<int64_t>(left_ms - SLACK_MS, int64_t(SOCKET_WAIT_MAX_SECS) * 1000);
    if (want < SHORTEST_MS || tls) return false;
    // A time-out in force that is no longer than the wait serves, unless it is short enough to
    // wake the read often: a wait that outlasts it goes round again. So a socket whose reads wait
    // for different spans (the next request, then its body) does not set it before each.
    constexpr int64_t OFTEN_MS = 500;
    if (recv_timeout_ms == 0 || recv_timeout_ms > want || recv_timeout_ms < std::min(want / 2, OFTEN_MS)) {
        const struct timeval tv = {time_t(want / 1000), suseconds_t(want % 1000 * 1000)};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
        recv_timeout_ms = want;
    }
    return fd_blocking_set(true);
}

Socket::Socket() = default;

Socket::~Socket() {
    Flush(SOCKET_CLOSE_FLUSH_MS);
    if (tls && ssl) {
        // The descriptor is non-blocking, so shutdown never waits for the peer's answer.
        for (int i = 0; i < 5; i++)
            if (SSL_shutdown(ssl.get()) == 1) break;
        ERR_clear_error();
    }
    ssl.reset();
    if (fd >= 0) close(fd);
    if (read_group || write_group) SetRate(nullptr, nullptr);
    if (performance_log) {
        performance_log->set_bytes_in(bytes_in);
        performance_log->set_bytes_out(bytes_out);
    }
    if (Stats *g = globalstats_get()) {
        if (bytes_out) (void)g->Increment("network", "bytes out", bytes_out);
        if (bytes_in) (void)g->Increment("network", "bytes in", bytes_in);
    }
}

void Socket::reserve(Buffer &b, size_t held, size_t more) {
    FW_ASSERT(more <= SIZE_MAX - held);
    if (b.size - b.pos - held >= more) return;
    if (b.pos > 0 && b.size - held >= more) {
        memmove(b.data.get(), b.data.get() + b.pos, held);
        b.pos = 0;
        return;
    }
    size_t size = round_step(held + more);
    std::unique_ptr<char[]> grown;
    if (spare.size >= size) {
        grown = std::move(spare.data);
        size = spare.size;
        spare.size = 0;
    } else {
        grown = std::make_unique_for_overwrite<char[]>(size);
        FW_ASSERT_ALLOC(grown.get(), size);
    }
    if (held) memcpy(grown.get(), b.data.get() + b.pos, held);
    if (b.size > SOCKET_BUFFER_STEP) spare_offer(std::move(b.data), b.size);
    b.data = std::move(grown);
    b.size = size;
    b.pos = 0;
}

void Socket::consume(Buffer &b, size_t &held, size_t n) {
    FW_ASSERT(n <= held);
    held -= n;
    b.pos = held == 0 ? 0 : b.pos + n;
    if (held == 0 && b.size > SOCKET_BUFFER_STEP) clear(b, held);
}

void Socket::clear(Buffer &b, size_t &held) {
    held = 0;
    b.pos = 0;
    if (b.size > SOCKET_BUFFER_STEP) {
        spare_offer(std::move(b.data), b.size);
        b.data.reset();
        b.size = 0;
    }
}

int Socket::wait_ready(short events, int64_t deadline_ms) const {
    if (fd < 0) return -1;
    // A deadline already passed still gets its one look: a zero wait taken as "now" may have become
    // the past by the next millisecond, and must not fail a read whose bytes are waiting.
    short revents = 0;
    const int r = fd_wait(fd, events, deadline_ms, &revents);
    if (r != 1) return r;
    return (revents & events) ? 1 : -1;
}

int64_t Socket::Deadline::ms() {
    if (!known) {
        at = deadline_after(secs);
        known = true;
    }
    return at;
}

int64_t Socket::Deadline::left_ms() {
    if (known) return at - clock_ms();
    const int64_t span = int64_t(secs < 0 ? SOCKET_WAIT_MAX_SECS : secs) * 1000;
    at = clock_ms() + span;
    known = true;
    return span;
}

int Socket::raw_read(Deadline &deadline) {
    if (fd < 0) return -1;
    size_t n = read_block();
    if (const int q = Throttle(0); q > 0) n = std::min(n, size_t(q));
    reserve(in_buf, in_len, n);
    return raw_read_into(in_buf.data.get() + in_buf.pos + in_len, n, deadline);
}

int Socket::raw_read_into(char *dst, size_t n, Deadline &deadline) {
    if (fd < 0) return -1;
    for (;;) {
        if (tls) {
            const int r = SSL_read(ssl.get(), dst, int(n));
            if (r > 0) return counted(read_group, r);
            const int err = SSL_get_error(ssl.get(), r);
            if (err == SSL_ERROR_ZERO_RETURN) return 0;
            short want = 0;
            if (err == SSL_ERROR_WANT_READ) want = POLLIN;
            if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
            if (!want) {
                ERR_clear_error();
                return -1;
            }
            if (!is_blocking || wait_ready(want, deadline.ms()) != 1) return -1;
            continue;
        }
        if (is_blocking && recv_wait_arm(deadline.left_ms())) {
            // Bytes already there come back at once; otherwise the read sleeps until they come
            // or the time-out ends, and a wait cut short by it goes round again.
            const ssize_t r = recv(fd, dst, n, 0);
            if (r >= 0) return counted(read_group, int(r));
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            continue;
        }
        const ssize_t r = recv(fd, dst, n, MSG_DONTWAIT);
        if (r >= 0) return counted(read_group, int(r));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // With the deadline gone this read was the one look a zero wait is owed.
        if (!is_blocking || deadline.ms() <= clock_ms() || wait_ready(POLLIN, deadline.ms()) != 1) return -1;
    }
}

int Socket::raw_write(const char *data, size_t n, Deadline &deadline) {
    if (fd < 0) return -1;
    size_t done = 0;
    const size_t chunk_max = size_t(INT32_MAX);
    while (done < n) {
        size_t chunk = std::min(n - done, chunk_max);
        if (const int q = Throttle(1); q > 0) chunk = std::min(chunk, size_t(q));
        short want = 0;
        if (tls) {
            const int r = SSL_write(ssl.get(), data + done, int(chunk));
            if (r > 0) {
                done += size_t(counted(write_group, r));
                continue;
            }
            const int err = SSL_get_error(ssl.get(), r);
            if (err == SSL_ERROR_WANT_READ) want = POLLIN;
            if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
            if (!want) {
                ERR_clear_error();
                break;
            }
        } else {
            const ssize_t r = send(fd, data + done, chunk, MSG_NOSIGNAL | MSG_DONTWAIT | (corked ? MSG_MORE : 0));
            held_segment = corked;
            if (r >= 0) {
                done += size_t(counted(write_group, int(r)));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            want = POLLOUT;
        }
        if (!is_blocking) return int(done);  // nothing more fits now; the rest is queued
        if (wait_ready(want, deadline.ms()) != 1) break;
    }
    if (done == 0 && n > 0) return -1;
    return int(std::min(done, chunk_max));
}

int Socket::raw_write_pair(std::string_view first, std::string_view second, Deadline &deadline) {
    if (fd < 0) return -1;
    const size_t n = first.size() + second.size();
    size_t done = 0;
    while (done < n) {
        struct iovec iov[2];
        int count = 0;
        if (done < first.size()) iov[count++] = {const_cast<char *>(first.data()) + done, first.size() - done};
        const size_t in_second = done > first.size() ? done - first.size() : 0;
        iov[count++] = {const_cast<char *>(second.data()) + in_second, second.size() - in_second};
        struct msghdr msg {};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        const ssize_t r = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (corked ? MSG_MORE : 0));
        held_segment = corked;
        if (r >= 0) {
            done += size_t(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (!is_blocking) return int(done);  // nothing more fits now; the rest is queued
        if (wait_ready(POLLOUT, deadline.ms()) != 1) break;
    }
    if (done == 0) return -1;
    return int(done);
}

int Socket::Read(char *buf, int len, int timeout) {
    Deadline deadline(timeout);
    return read_by(buf, len, deadline, timeout >= 0);
}

int Socket::ReadAhead(int64_t deadline_ms) {
    Deadline deadline = Deadline::fixed(deadline_ms);
    return read_by(nullptr, -1, deadline, true);
}

int Socket::read_by(char *buf, int len, Deadline &deadline, bool timed) {
    if (len < -1 || (len > 0 && !buf)) return -1;
    if (len == 0) return 0;
    const bool need_more = len == -1 || in_len < size_t(len);
    // With nothing buffered a waiting socket reads first and waits only when nothing is there
    // (raw_read_into), which spares a poll per read whenever the bytes have already arrived. With
    // a part buffered the wait comes first, so a time-out leaves those bytes where they are.
    if (need_more && timed && (!is_blocking || in_len > 0) && !(tls && SSL_pending(ssl.get()) > 0)) {
        if (wait_ready(POLLIN, deadline.ms()) != 1) return -1;
    }
    size_t delivered = 0;
    if (len != -1) {
        delivered = std::min(in_len, size_t(len));
        if (delivered) {
            memcpy(buf, in_buf.data.get() + in_buf.pos, delivered);
            consume(in_buf, in_len, delivered);
            scan_from = 0;
        }
        if (delivered == size_t(len)) return CallBackEvent(SOCKET_READ, len, buf) == -1 ? -1 : len;
    }
    if (len != -1 && delivered == 0 && in_len == 0 && size_t(len) >= std::min<size_t>(read_block(), 8192)) {
        // Nothing buffered: the block goes straight to the caller, with no buffer to allocate,
        // fill and copy out of (for blocks above 64 KiB that buffer was freed after every read).
        size_t n = std::min(size_t(len), read_block());
        if (const int q = Throttle(0); q > 0) n = std::min(n, size_t(q));
        const int r = raw_read_into(buf, n, deadline);
        if (r <= 0) return r;
        bytes_in += uint64_t(r);
        return CallBackEvent(SOCKET_READ, r, buf) == -1 ? -1 : r;
    }
    const int r = raw_read(deadline);
    if (r > 0) {
        bytes_in += uint64_t(r);
        in_len += size_t(r);
        if (len == -1) return r;
        const size_t take = std::min(size_t(len) - delivered, in_len);
        memcpy(buf + delivered, in_buf.data.get() + in_buf.pos, take);
        consume(in_buf, in_len, take);
        scan_from = 0;
        delivered += take;
    }
    if (delivered == 0) return r;
    int result = int(delivered);
    if (CallBackEvent(SOCKET_READ, result, buf) == -1) result = -1;
    if (r < 0) CallBackEvent(SOCKET_ERROR, -1, nullptr);
    return result;
}

int Socket::fill(Deadline &deadline, bool wait_first) {
    if (wait_first && !is_blocking && !(tls && SSL_pending(ssl.get()) > 0) && wait_ready(POLLIN, deadline.ms()) != 1)
        return -1;
    const int r = raw_read(deadline);
    if (r > 0) {
        bytes_in += uint64_t(r);
        in_len += size_t(r);
    }
    return r;
}

int Socket::GetLine(char *dst, int max, int timeout) {
    if (max < -1 || (max > 0 && !dst)) return -1;
    // One deadline for the line: a peer sending a byte at a time gets no fresh wait per byte.
    Deadline deadline(timeout);
    int last = 0;
    size_t from = std::min(scan_from, in_len);
    const char *nl = nullptr;
    for (;;) {
        const char *start = in_buf.data ? in_buf.data.get() + in_buf.pos : nullptr;
        if (start && in_len > from) nl = static_cast<const char *>(memchr(start + from, '\n', in_len - from));
        if (nl) break;
        from = in_len;
        scan_from = in_len;
        if (in_len >= SOCKET_LINE_MAX) return -1;
        last = fill(deadline, timeout >= 0);
        if (last < 1) return last;
    }
    const char *start = in_buf.data.get() + in_buf.pos;
    const size_t line = size_t(nl - start) + 1;
    int result = last;
    if (max > 0) {
        const size_t n = std::min(line, size_t(max));
        memcpy(dst, start, n);
        if (line < size_t(max)) {
            dst[line] = '\0';
        } else {
            dst[max - 1] = '\0';
        }
        result = int(n);
    } else if (max == 0) {
        result = 0;
    }
    consume(in_buf, in_len, line);
    scan_from = 0;
    return result;
}

int Socket::GetBufferedLine(std::string &out, size_t max) {
    const size_t from = std::min(scan_from, in_len);
    if (!in_buf.data || in_len <= from) return 0;
    const char *start = in_buf.data.get() + in_buf.pos;
    const char *nl = static_cast<const char *>(memchr(start + from, '\n', in_len - from));
    if (!nl) {
        scan_from = in_len;
        return 0;
    }
    const size_t line = size_t(nl - start) + 1;
    int result = -1;
    if (line <= max && line <= size_t(INT32_MAX)) {
        out.append(start, line);
        result = int(line);
    }
    consume(in_buf, in_len, line);
    scan_from = 0;
    return result;
}

int Socket::PushFront(const char *data, int len) {
    const int before = int(std::min(in_len, size_t(INT32_MAX)));
    if (len <= 0 || !data) return before;
    const size_t n = size_t(len);
    if (in_buf.pos >= n) {
        in_buf.pos -= n;
    } else {
        reserve(in_buf, in_len, n);
        char *base = in_buf.data.get();
        memmove(base + n, base + in_buf.pos, in_len);
        in_buf.pos = 0;
    }
    memcpy(in_buf.data.get() + in_buf.pos, data, n);
    in_len += n;
    scan_from = 0;
    return before;
}

int Socket::ReadObserve(size_t n) {
    if (n > in_len || n > size_t(INT32_MAX)) return -1;
    if (n == 0) return 0;
    return CallBackEvent(SOCKET_READ, int(n), in_buf.data.get() + in_buf.pos) == -1 ? -1 : int(n);
}

void Socket::Discard(size_t n) {
    FW_ASSERT(n <= in_len);
    if (n == 0) return;
    consume(in_buf, in_len, n);
    scan_from = 0;
}

int Socket::Write(const char *data, int len) {
    if (len < -1 || (len > 0 && !data)) return -1;
    if (len == -1) return write_parts({}, {}, true);
    return write_parts(std::string_view(data, size_t(len)), {}, false);
}

int Socket::Write(std::string_view first, std::string_view second) {
    if (first.size() > size_t(INT32_MAX) || second.size() > size_t(INT32_MAX) - first.size()) return -1;
    if (first.empty()) return write_parts(second, {}, false);
    if (second.empty() || tls || write_group) {
        if (second.empty()) return write_parts(first, {}, false);
        // A TLS record and a rate quota are cut from one run of bytes: joined, the pieces go out
        // exactly as one Write of them would send them.
        std::string joined;
        joined.reserve(first.size() + second.size());
        joined.append(first).append(second);
        return write_parts(joined, {}, false);
    }
    return write_parts(first, second, false);
}

void Socket::queue_append(std::string_view first, std::string_view second, size_t skip) {
    const size_t rest = first.size() + second.size() - skip;
    reserve(out_buf, out_len, rest);
    char *to = out_buf.data.get() + out_buf.pos + out_len;
    if (skip < first.size()) {
        memcpy(to, first.data() + skip, first.size() - skip);
        to += first.size() - skip;
        skip = 0;
    } else {
        skip -= first.size();
    }
    if (second.size() > skip) memcpy(to, second.data() + skip, second.size() - skip);
    out_len += rest;
}

int Socket::write_parts(std::string_view first, std::string_view second, bool drain_only) {
    Deadline deadline(-1);
    // A queue that cannot be flushed is a peer that is gone or stuck: the write fails, so a relay
    // stops instead of reading on and queueing its source without end.
    auto failed = [this]() {
        CallBackEvent(SOCKET_ERROR, -1, nullptr);
        return -1;
    };
    int drained = 0;
    if (out_len > 0) {
        drained = raw_write(out_buf.data.get() + out_buf.pos, out_len, deadline);
        if (drained == -1) return failed();
        bytes_out += uint64_t(drained);
        consume(out_buf, out_len, size_t(drained));
    }
    if (drain_only) {
        CallBackEvent(SOCKET_WRITE, -1, nullptr);
        return drained;
    }
    const int len = int(first.size() + second.size());
    int result;
    if (out_len > 0) {
        queue_append(first, second, 0);
        result = 0;
    } else {
        if (len == 0) {
            result = 0;
        } else if (second.empty()) {
            result = raw_write(first.data(), first.size(), deadline);
        } else {
            result = raw_write_pair(first, second, deadline);
        }
        if (result == -1) return failed();
        // A waiting write stops short only when the peer failed or the wait ran out.
        if (is_blocking && result < len) return failed();
        bytes_out += uint64_t(result);
        if (result < len) queue_append(first, second, size_t(result));
    }
    // The queue holds a few blocks at most: past that a waiting write waits for the peer, bounded,
    // and one that must not wait fails.
    if (out_len > SOCKET_QUEUE_MAX) {
        if (is_blocking) Flush(SOCKET_WAIT_MAX_SECS * 1000);
        if (out_len > SOCKET_QUEUE_MAX) return failed();
    }
    CallBackEvent(SOCKET_WRITE, int(first.size()), first.data());
    if (!second.empty()) CallBackEvent(SOCKET_WRITE, int(second.size()), second.data());
    return result;
}

int Socket::PutSock(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const auto text = string_vformat(fmt, ap);
    va_end(ap);
    if (!text) return -1;
    return Write(text->data(), int(text->size()));
}

int Socket::Flush(int timeout_ms) {
    if (out_len == 0 || fd < 0) return 0;
    Deadline deadline = Deadline::fixed(clock_ms() + std::max(timeout_ms, 0));
    while (out_len > 0 && fd >= 0) {
        if (wait_ready(POLLOUT, deadline.ms()) != 1) break;
        const int r = raw_write(out_buf.data.get() + out_buf.pos, out_len, deadline);
        if (r == -1) {
            CallBackEvent(SOCKET_ERROR, -1, nullptr);
            break;
        }
        bytes_out += uint64_t(r);
        consume(out_buf, out_len, size_t(r));
        CallBackEvent(SOCKET_WRITE, -1, nullptr);
    }
    return 0;
}

int Socket::WriteFilebuf(const Filebuf *fb) {
    if (!fb) return -1;
    const uint64_t size = fb->size_get();
    const char *p = fb->data_get();
    int result = 0;
    // Write takes an int length, so larger buffers go out in pieces.
    for (uint64_t off = 0; off < size;) {
        const int n = int(std::min<uint64_t>(size - off, uint64_t(INT32_MAX)));
        result = Write(p + off, n);
        if (result == -1) return -1;
        off += uint64_t(n);
    }
    Flush();
    return result;
}

void Socket::Push() {
    if (!held_segment || fd < 0) return;
    held_segment = false;
    // Uncorking sends the held partial segment; TCP_NODELAY and Nagle stay as they were.
    const int off = 0;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

int Socket::Blocking(bool on) {
    is_blocking = on;
    return 0;
}

int Socket::Encrypt(int mode, std::string_view host, int timeout) {
    if (mode != 1 || tls || fd < 0) return 0;
    // The TLS library reads and writes the descriptor itself and must never wait in it.
    if (!fd_blocking_set(false)) return 0;
    ssl_ptr session = ssl_client_session(fd, host);
    if (!session) {
        ERR_clear_error();
        putlog(LOG_NETWORK, "TLS session towards %.*s cannot be set up", int(host.size()), host.data());
        return 0;
    }
    const int64_t deadline = deadline_after(timeout);
    for (;;) {
        const int r = SSL_connect(session.get());
        if (r == 1) break;
        const int err = SSL_get_error(session.get(), r);
        short want = 0;
        if (err == SSL_ERROR_WANT_READ) want = POLLIN;
        if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        if (want && wait_ready(want, deadline) == 1) continue;
        const std::string why = want ? std::string("time-out") : ssl_failure_text(session.get());
        ERR_clear_error();
        putlog(LOG_NETWORK, "TLS handshake with %.*s failed: %s", int(host.size()), host.data(), why.c_str());
        return 0;
    }
    ssl = std::move(session);
    tls = 1;
    return 1;
}

int Socket::CallBackAdd(SocketCallBackFn fn, void *user_data, int mask) {
    const int id = next_id++;
    callbacks.push_back({fn, id, mask, user_data});
    return id;
}

int Socket::CallBackMaskGet(int id) const {
    for (const auto &c : callbacks)
        if (c.id == id) return c.mask;
    fatal_assertion(__FILE__, __LINE__, __func__);
}

int Socket::CallBackMaskSet(int id, int mask) {
    for (auto &c : callbacks)
        if (c.id == id) return c.mask = mask;
    fatal_assertion(__FILE__, __LINE__, __func__);
}

int Socket::CallBackRemove(int id) {
    const auto it = std::find_if(callbacks.begin(), callbacks.end(), [id](const auto &c) { return c.id == id; });
    FW_ASSERT(it != callbacks.end());
    callbacks.erase(it);
    return 1;
}

int Socket::CallBackEvent(int event, int len, const char *data) {
    // By index and by copy: an observer may add or remove observers while it runs.
    for (size_t i = 0; i < callbacks.size(); i++) {
        const SocketCallBack c = callbacks[i];
        if (!(c.mask & event) || !c.callback) continue;
        if (c.callback(c.user_data, len, data) == -1) return -1;
    }
    return 0;
}
