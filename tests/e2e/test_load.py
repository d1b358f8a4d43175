"""Bounded concurrent load through the proxy against a local nginx: every body that arrives is whole,
clients that vanish mid-response cost nothing afterwards (threads and descriptors back to their
baseline), and the stop and HUP signals behave while many connections are busy."""
import collections
import hashlib
import os
import random
import re
import signal
import socket
import struct
import threading
import time

import pytest

import fwproc
from origins import Nginx, RoadProxy

FILES = {"1k": 1024, "64k": 65536, "1m": 1 << 20, "8m": 8 << 20}
LOAD_SECS = 3.0
LOAD_THREADS = 24
OPS_PER_THREAD = 400  # a bound on top of the time limit


@pytest.fixture
def nginx(tmp_path):
    n = Nginx(tmp_path / "nginx")
    n.digests = {}
    for name, size in FILES.items():
        data = random.Random(name).randbytes(size)
        n.put(name, data)
        n.digests[name] = hashlib.md5(data).hexdigest()
    n.start()
    yield n
    n.stop()


# With a hundred 8 MiB downloads starting at once, nginx's one worker and the proxy have been seen
# to take more than ten seconds to get every answer's header out on a loaded machine, and the proxy
# then rightly answers 503 for the rest. Nothing here tests a time-out: the waits are ones that hold
# under load, and the clients wait longer than the proxy.
SERVER_WAIT_SECS = 60
CLIENT_WAIT_SECS = 120
POOL_SECS = 30  # how long an idle server connection stays pooled


def load_proxy(tmp_path, nginx):
    """A proxy (not started yet) that may tunnel to the nginx port."""
    return RoadProxy(tmp_path, cportrange=str(nginx.port), poolsize=64, pooltimeout=POOL_SECS,
                     ctimeout=SERVER_WAIT_SECS, timeout=SERVER_WAIT_SECS)


def read_head(f):
    status = f.readline()
    fields = {}
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        k, _, v = line.decode("latin-1").partition(":")
        fields[k.strip().lower()] = v.strip()
    return status, fields


def read_response(f):
    """(status line, body) of one response with a Content-Length or chunked body."""
    status, fields = read_head(f)
    if "content-length" in fields:
        return status, f.read(int(fields["content-length"]))
    body = b""
    for _ in range(100000):
        size = int(f.readline().split(b";")[0], 16)
        if size == 0:
            while f.readline() not in (b"\r\n", b""):
                pass
            return status, body
        body += f.read(size)
        f.readline()
    raise AssertionError("endless chunked body")


def connect(proxy):
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=CLIENT_WAIT_SECS)
    s.settimeout(CLIENT_WAIT_SECS)
    return s


def reset_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def get_line(nginx, name, version="1.1"):
    return b"GET %s HTTP/%s\r\nHost: 127.0.0.1\r\n\r\n" % (nginx.url(name).encode(), version.encode())


def op_keepalive(proxy, nginx, rnd):
    with connect(proxy) as s:
        f = s.makefile("rb")
        for _ in range(4):
            name = rnd.choice(["1k", "64k", "1m"])
            s.sendall(get_line(nginx, name))
            status, body = read_response(f)
            assert b" 200 " in status and hashlib.md5(body).hexdigest() == nginx.digests[name], (name, status)


def op_http10(proxy, nginx, rnd):
    name = rnd.choice(["1k", "64k", "1m"])
    with connect(proxy) as s:
        s.sendall(get_line(nginx, name, "1.0"))
        status, body = read_response(s.makefile("rb"))
        assert b" 200 " in status and hashlib.md5(body).hexdigest() == nginx.digests[name], (name, status)


def op_pipelined(proxy, nginx, rnd):
    names = [rnd.choice(["1k", "64k"]) for _ in range(3)]
    with connect(proxy) as s:
        s.sendall(b"".join(get_line(nginx, n) for n in names))
        f = s.makefile("rb")
        for n in names:
            status, body = read_response(f)
            assert hashlib.md5(body).hexdigest() == nginx.digests[n], (n, status)


def op_tunnel(proxy, nginx, rnd):
    name = rnd.choice(["1k", "64k", "1m"])
    with connect(proxy) as s:
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                  b"GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % (nginx.port, name.encode()))
        f = s.makefile("rb")
        status, _ = read_head(f)
        assert b" 200 " in status, status
        status, body = read_response(f)
        assert hashlib.md5(body).hexdigest() == nginx.digests[name], (name, status)


def op_abort(proxy, nginx, rnd):
    s = connect(proxy)
    s.sendall(get_line(nginx, "8m"))
    s.recv(rnd.choice([1, 4096, 100000]))
    if rnd.random() < 0.5:
        reset_close(s)
    else:
        s.close()


def op_tunnel_abort(proxy, nginx, rnd):
    s = connect(proxy)
    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
              b"GET /8m HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % nginx.port)
    s.recv(rnd.choice([10, 50000]))
    reset_close(s)


def op_half_header(proxy, nginx, rnd):
    s = connect(proxy)
    s.sendall(get_line(nginx, "1k")[:rnd.randrange(1, 30)])
    s.close()


OPS = [op_keepalive, op_http10, op_pipelined, op_tunnel, op_abort, op_tunnel_abort, op_half_header]


def run_load(proxy, nginx, secs=LOAD_SECS, threads=LOAD_THREADS):
    """Runs random operations from OPS on `threads` client threads; returns (counts, failures)."""
    counts, failures = {}, []
    lock = threading.Lock()

    def client(seed):
        rnd = random.Random(seed)
        deadline = time.monotonic() + secs
        for _ in range(OPS_PER_THREAD):
            if time.monotonic() > deadline:
                break
            op = rnd.choice(OPS)
            try:
                op(proxy, nginx, rnd)
                with lock:
                    counts[op.__name__] = counts.get(op.__name__, 0) + 1
            except Exception as e:  # noqa: BLE001 - every failure is reported by the test
                with lock:
                    failures.append((op.__name__, repr(e)))

    workers = [threading.Thread(target=client, args=(i,)) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(timeout=secs + 120)
    return counts, failures


def pool_socket_inodes(pid, origin_port):
    """Inodes of the proxy's TCP connections to the origin: idle ones are server pool entries."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        for line in fwproc.read("/proc/%d/net/%s" % (pid, table)).splitlines()[1:]:
            fields = line.split()
            if int(fields[2].rsplit(":", 1)[1], 16) == origin_port:
                inodes.add(fields[9])
    return inodes


def descriptors_besides_pool(proxy, origin_port):
    return len(descriptor_targets_besides_pool(proxy, origin_port))


def descriptor_targets_besides_pool(proxy, origin_port):
    pool = {"socket:[%s]" % i for i in pool_socket_inodes(proxy.proc.pid, origin_port)}
    fd_dir = "/proc/%d/fd" % proxy.proc.pid
    targets = {}
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:
            continue
        if target not in pool:
            targets[int(fd)] = target
    return targets


def client_connections(proxy):
    """TCP table lines of the proxy's own descriptors for connections accepted on its port."""
    fd_dir = "/proc/%d/fd" % proxy.proc.pid
    owned = set()
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            owned.add(target[len("socket:["):-1])
    lines = []
    for table in ("tcp", "tcp6"):
        for line in fwproc.read("/proc/%d/net/%s" % (proxy.proc.pid, table)).splitlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == proxy.port and fields[3] != "0A" and fields[9] in owned:
                lines.append(line)
    return lines


def leftover_report(proxy, origin_port, targets_before):
    """The descriptors opened or closed since the baseline, with the TCP table lines of new sockets."""
    now = descriptor_targets_besides_pool(proxy, origin_port)
    extra = {fd: t for fd, t in now.items() if targets_before.get(fd) != t}
    gone = ["gone: %d -> %s" % (fd, t) for fd, t in sorted(targets_before.items()) if now.get(fd) != t]
    inodes = {t[len("socket:["):-1] for t in extra.values() if t.startswith("socket:[")}
    lines = [line for table in ("tcp", "tcp6")
             for line in fwproc.read("/proc/%d/net/%s" % (proxy.proc.pid, table)).splitlines()[1:]
             if line.split()[9] in inodes]
    return "\n".join(gone + ["%d -> %s" % kv for kv in sorted(extra.items())] + lines)


def sanitizer_reports(proxy):
    out = fwproc.read(proxy.stdout_path)
    return [line for line in out.splitlines() if "Sanitizer" in line or "runtime error" in line]


def test_mixed_load_keeps_bodies_whole_and_returns_to_baseline(tmp_path, nginx):
    with load_proxy(tmp_path, nginx) as proxy:
        op_http10(proxy, nginx, random.Random(0))
        # The baseline is taken once the proxy has closed its side of that request's connection.
        assert fwproc.wait_for(lambda: not client_connections(proxy), timeout=30), client_connections(proxy)
        threads_before = proxy.idle_threads
        fds_before = descriptors_besides_pool(proxy, nginx.port)
        targets_before = descriptor_targets_besides_pool(proxy, nginx.port)
        counts, failures = run_load(proxy, nginx)
        assert failures == []
        assert set(counts) == {op.__name__ for op in OPS}, counts
        # Idle workers end after their wait; nothing a vanished client left may keep a thread or a descriptor.
        assert fwproc.wait_for(lambda: proxy.thread_count() == threads_before, timeout=30), proxy.thread_count()
        # A pooled connection the origin reset has left the TCP table, so it no longer counts as a pool
        # entry, yet it is the pool's until the pool lets it go: the wait covers the pool's time-out.
        last_report = []

        def back_to_baseline():
            if descriptors_besides_pool(proxy, nginx.port) == fds_before:
                return True
            last_report[:] = [leftover_report(proxy, nginx.port, targets_before)]
            return False

        assert fwproc.wait_for(back_to_baseline, timeout=POOL_SECS + 30), last_report
        assert len(pool_socket_inodes(proxy.proc.pid, nginx.port)) <= 64
        op_keepalive(proxy, nginx, random.Random(0))
        assert proxy.proc.poll() is None
        assert sanitizer_reports(proxy) == []


def start_downloads(proxy, nginx, n, name="8m"):
    """n connections whose response to a large file has begun and which read no further."""
    socks = []
    for _ in range(n):
        s = connect(proxy)
        s.sendall(get_line(nginx, name))
        socks.append(s)
    heads = []
    for s in socks:
        f = s.makefile("rb")
        heads.append((s, f, read_head(f)))
    return heads


def status_summary(heads, shown=3):
    """What came back for a batch from start_downloads: the status lines counted, and the first few
    answers that were not a 200 with the text of their pages (the proxy's error page says why)."""
    counts = collections.Counter(status.strip().decode("latin-1") or "(closed before a status line)"
                                 for _, _, (status, _) in heads)
    errors = []
    for _, f, (status, fields) in heads:
        if b" 200 " in status or len(errors) >= shown:
            continue
        try:
            page = f.read(min(int(fields.get("content-length") or 0), 65536)).decode("latin-1")
        except (OSError, ValueError) as e:
            page = repr(e)
        text = " ".join(re.sub(r"(?s)<style.*?</style>|<[^>]*>", " ", page).split())
        errors.append("%s: %s" % (status.strip().decode("latin-1"), text[:300]))
    return "statuses %s; first errors: %s" % (dict(counts), errors)


def test_sigterm_with_busy_connections_exits_zero(tmp_path, nginx):
    proxy = load_proxy(tmp_path, nginx).start()
    busy, idle = [], []
    try:
        busy = start_downloads(proxy, nginx, 100)
        assert all(b" 200 " in status for _, _, (status, _) in busy), status_summary(busy)
        idle = [connect(proxy) for _ in range(50)]
        proxy.signal(signal.SIGTERM)
        assert proxy.wait(timeout=30) == 0
        assert sanitizer_reports(proxy) == []
    finally:
        proxy.stop()
        for s, _, _ in busy:
            s.close()
        for s in idle:
            s.close()


def test_sighup_under_load_finishes_transfers_and_keeps_running(tmp_path, nginx):
    with load_proxy(tmp_path, nginx) as proxy:
        busy = start_downloads(proxy, nginx, 30, name="1m")
        assert all(b" 200 " in status for _, _, (status, _) in busy), status_summary(busy)
        proxy.signal(signal.SIGHUP)
        assert proxy.wait_log("Recieved HUP Signal for cleaning cache and closing all FDs")
        for s, f, (status, fields) in busy:
            body = f.read(int(fields["content-length"]))
            assert hashlib.md5(body).hexdigest() == nginx.digests["1m"]
            # The connection that was busy during the HUP serves its next request.
            s.sendall(get_line(nginx, "1k"))
            status, body = read_response(f)
            assert b" 200 " in status and hashlib.md5(body).hexdigest() == nginx.digests["1k"]
            s.close()
        assert proxy.proc.poll() is None
        assert sanitizer_reports(proxy) == []
