"""What an origin or client acting in bad faith must not achieve: a worker spinning on a vanished client, late
bytes of one response reaching another client, a request sent twice after a stall, memory blown up by a gzip bomb."""
import gzip
import os
import socket
import struct
import threading
import time
import zlib

import pytest

import fwproc
from origins import RoadProxy, ScriptedOrigin, wait_pooled_for_anyone


@pytest.fixture
def origin_factory():
    started = []

    def make(handler):
        o = ScriptedOrigin(handler).start()
        started.append(o)
        return o

    yield make
    for o in started:
        o.stop()


def connect(proxy, timeout=60):
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = s.recv(65536)
        if not piece:
            break
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def read_exact(s, n, rest=b""):
    data = rest
    while len(data) < n:
        piece = s.recv(n - len(data))
        if not piece:
            break
        data += piece
    return data


def target(head):
    return head.split(b" ", 2)[1]


def vm_kib(pid, field):
    for line in fwproc.read("/proc/%d/status" % pid).splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


# ---- a client that vanishes in the middle of a body the proxy re-frames ----

def endless_stream(kind, stop):
    """Chunks of a body that goes on for up to a minute: plain, or a gzip stream of zeros."""
    packer = zlib.compressobj(6, zlib.DEFLATED, 31) if kind == "gzip" else None
    deadline = time.monotonic() + 60
    block = os.urandom(16384) if packer is None else b"\0" * 65536
    while not stop.is_set() and time.monotonic() < deadline:
        data = block if packer is None else packer.compress(block) + packer.flush(zlib.Z_SYNC_FLUSH)
        yield b"%x\r\n" % len(data) + data + b"\r\n"


@pytest.mark.parametrize("kind", ["http10", "gzip"])
def test_vanished_client_of_a_reframed_stream_releases_its_worker(tmp_path, origin_factory, kind):
    state = {"ended": threading.Event(), "sent": 0}
    stop = threading.Event()

    def handler(conn, head, body):
        coding = b"Content-Encoding: gzip\r\n" if kind == "gzip" else b""
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + coding +
                     b"Transfer-Encoding: chunked\r\n\r\n")
        try:
            for piece in endless_stream(kind, stop):
                conn.sendall(piece)
                state["sent"] += len(piece)
        except OSError:
            pass  # the proxy closed the server connection: what the test waits for
        state["ended"].set()
        return False

    origin = origin_factory(handler)
    with RoadProxy(tmp_path, maxdbuffer="1M") as proxy:
        try:
            s = connect(proxy)
            version = b"1.0" if kind == "http10" else b"1.1"
            s.sendall(b"GET %s HTTP/%s\r\nHost: x\r\n\r\n" % (origin.url("/stream").encode(), version))
            head, rest = read_head(s)
            assert b" 200 " in head.split(b"\r\n")[0], head
            read_exact(s, 65536, rest)
            rss_before = vm_kib(proxy.proc.pid, "VmRSS")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()  # a reset: the client is gone
            # The worker notices at its next write, stops reading the origin and closes that connection.
            assert state["ended"].wait(20), "the proxy kept reading the origin after its client vanished"
            assert proxy.wait_log("process: transfer failed")
            assert fwproc.wait_for(lambda: proxy.thread_count() <= proxy.idle_threads, timeout=30)
            assert vm_kib(proxy.proc.pid, "VmRSS") < rss_before + 64 * 1024
        finally:
            stop.set()


# ---- late bytes on a pooled server connection ----

def test_late_bytes_on_a_pooled_connection_reach_no_client(tmp_path, origin_factory):
    late_sent = []

    def handler(conn, head, body):
        token = target(head)
        if head.startswith(b"HEAD "):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(token) + 5))
            # ... and the body a HEAD answer must not have, once the proxy has pooled the connection.
            time.sleep(0.3)
            conn.sendall(b"LATE " + token)
            late_sent.append(token)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(token), token))
        return True

    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy:
        for i in range(5):
            with connect(proxy) as s:
                s.sendall(b"HEAD %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/head-%d" % i).encode())
                head, _ = read_head(s)
                assert b" 200 " in head
            assert fwproc.wait_for(lambda: len(late_sent) == i + 1, timeout=10)
            with connect(proxy) as s:
                own = b"/own-%d" % i
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                          % origin.url(own.decode()).encode())
                head, rest = read_head(s)
                body = read_exact(s, len(own), rest)
                assert body == own, (head, body)
        # Left alone, a pooled connection that turned readable is closed by the pool's own rounds.
        other = origin_factory(handler)
        with connect(proxy) as s:
            s.sendall(b"HEAD %s HTTP/1.1\r\nHost: x\r\n\r\n" % other.url("/last").encode())
            read_head(s)
        assert fwproc.wait_for(lambda: len(late_sent) == 6, timeout=10)
        assert fwproc.wait_for(lambda: origin_closed(proxy, other.port), timeout=30)


LATE_DELAYS_MS = [0, 5, 20, 50]


@pytest.mark.parametrize("delay_ms", LATE_DELAYS_MS)
def test_late_answer_for_one_client_never_reaches_the_next(tmp_path, origin_factory, delay_ms):
    """A little after a complete response the origin sends a whole second one carrying the first
    client's token; the next client, on its own connection right after, gets only its own answer."""
    late_sent = []

    def handler(conn, head, body):
        path = target(head)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(path), path))
        if path.startswith(b"/first-"):
            time.sleep(delay_ms / 1000)
            foreign = b"secret of " + path
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(foreign), foreign))
            late_sent.append(path)
        return True

    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy:
        for i in range(3):
            first = b"/first-%d-%d" % (delay_ms, i)
            with connect(proxy) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                          % origin.url(first.decode()).encode())
                head, rest = read_head(s)
                assert read_exact(s, len(first), rest) == first, head
            own = b"/second-%d-%d" % (delay_ms, i)
            with connect(proxy) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                          % origin.url(own.decode()).encode())
                head, rest = read_head(s)
                body = read_exact(s, 1 << 16, rest)  # to the close
            assert first not in head + body, "the second client got the first one's bytes: %r" % (head + body)
            assert b" 200 " in head.split(b"\r\n")[0] and body == own, "the second client got %r" % (head + body)
            assert fwproc.wait_for(lambda: first in late_sent, timeout=10)


def test_late_answers_reach_no_other_client_under_concurrency(tmp_path, origin_factory):
    """Every answer is followed, after one of the table's delays, by a second one carrying its
    request's token; clients in parallel, each request on its own connection, never get another's."""

    late_after = {}  # path -> seconds between its answer and the late one, as sent

    def handler(conn, head, body):
        path = target(head)
        # Taken before the answer goes out: a loaded machine may hold this thread after the send
        # while the proxy has long returned the connection, and the grace runs from that return.
        answered = time.monotonic()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(path), path))
        time.sleep(LATE_DELAYS_MS[len(path) % len(LATE_DELAYS_MS)] / 1000)
        foreign = b"secret of " + path
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(foreign), foreign))
        late_after[path] = time.monotonic() - answered
        return True

    def within_grace(answer):
        # The proxy promises only that bytes sent within its reuse grace (100 ms) of the answer
        # never reach another client; a loaded machine may hold this origin's thread for longer.
        if not isinstance(answer, bytes) or b"secret of " not in answer:
            return True
        owner = answer.split(b"secret of ", 1)[1]
        return late_after.get(owner, 0) < 0.1

    origin = origin_factory(handler)
    wrong = []

    def client(n):
        for i in range(8):
            own = b"/c%d-%d%s" % (n, i, b"x" * i)
            try:
                with connect(proxy, timeout=20) as s:
                    s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                              % origin.url(own.decode()).encode())
                    head, rest = read_head(s)
                    body = read_exact(s, 1 << 16, rest)
            except OSError as e:
                wrong.append((own, repr(e)))
                continue
            if body != own:
                wrong.append((own, head + body))

    with RoadProxy(tmp_path) as proxy:
        threads = [threading.Thread(target=client, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert not any(t.is_alive() for t in threads)
    wrong = [(own, answer) for own, answer in wrong if within_grace(answer)]
    assert wrong == [], "clients got answers not theirs: %r" % wrong


def origin_closed(proxy, origin_port):
    """True when the proxy holds no connection to the origin's port."""
    text = fwproc.read("/proc/net/tcp")
    for line in text.splitlines()[1:]:
        fields = line.split()
        remote_port = int(fields[2].rsplit(":", 1)[1], 16)
        if remote_port == origin_port and fields[3] == "01":  # ESTABLISHED from the proxy's side
            inode = fields[9]
            fd_dir = "/proc/%d/fd" % proxy.proc.pid
            for fd in os.listdir(fd_dir):
                try:
                    if os.readlink(os.path.join(fd_dir, fd)) == "socket:[%s]" % inode:
                        return False
                except OSError:
                    pass
    return True


# ---- when a request goes to the server a second time ----

def test_stalled_response_on_a_reused_connection_is_not_sent_again(tmp_path, origin_factory):
    release = threading.Event()

    def handler(conn, head, body):
        if target(head) == b"/stall":
            release.wait(60)
            return False
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        return True

    origin = origin_factory(handler)
    try:
        with RoadProxy(tmp_path, timeout=3) as proxy:
            with connect(proxy) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/first").encode())
                head, _ = read_head(s)
                assert b" 200 " in head
            wait_pooled_for_anyone(proxy, 1)
            with connect(proxy) as s:  # takes the pooled connection
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/stall").encode())
                head, _ = read_head(s)
                assert b" 200 " not in head.split(b"\r\n")[0]
            stalls = [r for r in origin.requests if target(r[1]) == b"/stall"]
            assert len(stalls) == 1, stalls
    finally:
        release.set()


def test_status_line_begun_and_never_finished_ends_at_the_time_out(tmp_path, origin_factory):
    """The first bytes of a status line come late in the wait and nothing follows: the wait for the rest
    still ends at the General time-out (3 s), not at the next whole second after it."""
    release = threading.Event()
    asked = []

    def handler(conn, head, body):
        asked.append(time.monotonic())
        time.sleep(0.95)
        conn.sendall(b"HT")
        release.wait(60)
        return False

    origin = origin_factory(handler)
    try:
        with RoadProxy(tmp_path, timeout=3) as proxy, connect(proxy) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/late").encode())
            head, _ = read_head(s)
            # Counted from the origin's receipt of the request, where the proxy's wait starts: the
            # proxy's work before it, slow on a busy machine, is no part of the wait.
            waited = time.monotonic() - asked[0]
            assert b" 200 " not in head.split(b"\r\n")[0], head
            # Rounded up to a whole second, the 2.05 s left after the bytes would be 3 s: 3.95 s in all.
            assert 2.8 <= waited < 3.9, waited
    finally:
        release.set()


@pytest.mark.parametrize("framing", [b"Content-Length: 5000\r\n", b"", b"Transfer-Encoding: chunked\r\n"],
                         ids=["content-length", "close-delimited", "chunked"])
def test_a_silent_origin_is_dropped_while_its_client_keeps_talking(tmp_path, origin_factory, framing):
    """The origin sends part of a body and goes silent; the client trickles its next request meanwhile.
    The silence limit (ctimeout, 2 s) is timed from the origin's last bytes, not from the client's."""
    release = threading.Event()

    def handler(conn, head, body):
        part = b"7d0\r\n" + b"x" * 100 if framing.startswith(b"Transfer") else b"x" * 100
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + framing + b"\r\n" + part)
        release.wait(60)
        return False

    origin = origin_factory(handler)
    try:
        with RoadProxy(tmp_path, ctimeout=2) as proxy, connect(proxy, timeout=5) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/part").encode())
            head, rest = read_head(s)
            assert b" 200 " in head.split(b"\r\n")[0], head
            ended = False
            for byte in (b"GET / HTTP/1.1\r\nHost: x\r\n" * 2)[:40]:  # one byte every 0.5 s for 20 s
                try:
                    s.sendall(bytes([byte]))
                    s.settimeout(0.5)
                    if not s.recv(65536):
                        ended = True
                        break
                except socket.timeout:
                    continue
                except OSError:
                    ended = True
                    break
            assert ended, "the proxy kept waiting on a silent origin while its client talked"
    finally:
        release.set()


def test_reused_connection_closed_before_answering_is_retried_once(tmp_path, origin_factory):
    seen = {}

    def handler(conn, head, body):
        path = target(head)
        seen[path] = seen.get(path, 0) + 1
        if path == b"/again" and seen[path] == 1:
            return False  # closes the pooled connection without a byte of answer
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(path), path))
        return True

    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy:
        with connect(proxy) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/first").encode())
            read_head(s)
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/again").encode())
            head, rest = read_head(s)
            assert b" 200 " in head.split(b"\r\n")[0], head
            assert read_exact(s, 6, rest) == b"/again"
        assert seen[b"/again"] == 2


# ---- gzip bombs decoded for clients that do not take gzip ----

def test_gzip_bombs_hold_no_more_than_the_buffer_limit_each(tmp_path, origin_factory):
    bomb = gzip.compress(b"\0" * (96 << 20), 9)  # ~100 KB inflating to 96 MiB

    def handler(conn, head, body):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(bomb) + bomb)
        return True

    origin = origin_factory(handler)
    clients = 10
    proxy = RoadProxy(tmp_path, maxdbuffer="1M")
    # Freed memory is handed back at once, so the peak shows what the requests held, not the
    # sanitizer's quarantine of what they freed.
    proxy.env = dict(fwproc.ENV, ASAN_OPTIONS=fwproc.ENV.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    with proxy:
        # The baseline of a proxy that has served one such request.
        with connect(proxy) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % origin.url("/warm").encode())
            read_head(s)
        base = vm_kib(proxy.proc.pid, "VmHWM")
        socks = []
        try:
            for i in range(clients):
                s = connect(proxy)
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/bomb-%d" % i).encode())
                socks.append(s)
            for s in socks:
                head, rest = read_head(s)
                assert b" 200 " in head.split(b"\r\n")[0]
                assert b"content-encoding" not in head.lower()
                read_exact(s, 1 << 20, rest)
        finally:
            for s in socks:
                s.close()
        grown = vm_kib(proxy.proc.pid, "VmHWM") - base
        # Each request holds at most its buffer limit of decoded data (1 MiB) plus working room.
        assert grown < clients * 4 * 1024, grown
