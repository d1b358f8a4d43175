"""Cleaning the cache on the request road: memory and stores brought back under their sizes, the
warnings of a clean that comes too soon, and the cache's part of the orderly stop."""
import collections
import http.client
import os
import re
import signal
import subprocess
import threading
import time

import pytest

import fwproc
import scanners
from cacheproxy import CacheProxy, codes_for
from origins import ScriptedOrigin, curl, digest, header_value
from test_cache_journal import completed, last_state
from test_cache_store import bodies_origin, store_file

STOP_WATCHDOG_SECS = 30  # the proxy's own constant

# -o 0: the pause that memory pressure pushes takes no overload share, so a paused cache resumes
# within the clean interval.
ARGS = ["-o", "0"]


def sized_origin(bodies):
    """An origin answering each path of `bodies` with its bytes, fresh for an hour."""
    return bodies_origin(bodies, max_age=3600)


# The sanitizer's allocator keeps freed blocks in a quarantine and records a stack per block: off
# for a process whose resident size is measured, so its heap is reused as a plain one would be.
ASAN_RSS_OPTIONS = ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:malloc_context_size=0"
# What a round touches for the first time and keeps besides the cached objects, which have mappings
# of their own: heap the allocator keeps once freed (the sanitizer's never goes back to the system),
# its shadow (an eighth) and redzones, buffers of reading back and of the journal, stacks of workers
# the round adds. 0.3 to 0.6 MiB measured; a mapping kept after its object left memory adds 300 kB
# for each object stored and again for each read back, several MiB in a round.
RSS_MARGIN = 1 << 20


def resident_bytes(pid):
    """VmRSS of the process, in bytes."""
    for line in fwproc.read("/proc/%d/status" % pid).splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def is_hit(head):
    return (header_value(head, "X-Cache") or "").startswith("HIT from Fernwatch")


def fetch_ok(proxy, url, want, *args):
    rc, body, head = curl(proxy, url, *args)
    assert rc == 0 and digest(body) == digest(want), url
    return head


def hit_within(proxy, url, want, timeout=60):
    """Whether `url` is served from the cache before the deadline; every answer meanwhile (a miss
    while caching pauses after a clean) carries the origin's body."""
    return fwproc.wait_for(lambda: is_hit(fetch_ok(proxy, url, want)), timeout, step=0.2)


def store_files(store):
    """Paths of the object files in a store (its journal files are not among them)."""
    out = []
    for root, _, files in os.walk(store):
        out += [os.path.join(root, f) for f in files if root != store]
    return out


def store_bytes(store):
    """Bytes of the store's files: what du -sb counts, less the bucket directories."""
    return sum(os.path.getsize(p) for p in store_files(store) if os.path.exists(p))


@pytest.mark.parametrize("memory_size, objects", [(1000000, 6), (700000, 10)])
def test_memory_pressure_leaves_objects_on_disk_to_be_read_back(tmp_path, memory_size, objects):
    """The objects leave memory in the cleans and come back from their files, and the process
    holds no more than the memory's size in them: its resident size, taken once a warm-up round
    of the same transfers (not cached) has made it steady, grows by no more than memory_size, an
    object in use and RSS_MARGIN."""
    store = str(tmp_path / "store")
    size = 300000
    bodies = {"/m%d" % i: os.urandom(size) for i in range(objects)}
    origin = sized_origin(bodies)
    cache = dict(memory_size=str(memory_size), memory_free_extra="0", clean_interval=1,
                 stores=[dict(directory=store)])
    # The last object opened may still be held while its client reads the end.
    limit = memory_size + size + RSS_MARGIN
    try:
        proxy = CacheProxy(tmp_path, cache=cache, args=ARGS)
        proxy.env = dict(proxy.env, ASAN_OPTIONS=proxy.env["ASAN_OPTIONS"] + ASAN_RSS_OPTIONS)
        with proxy:
            pid = proxy.proc.pid
            # Credentials make the requests uncachable; in parallel, they start the workers the
            # sequential rounds below reuse.
            for _ in range(2):
                clients = [subprocess.Popen(["curl", "-sS", "--max-time", "60", "-x", "127.0.0.1:%d" % proxy.port,
                                             "-H", "Authorization: Basic eDp5", "-o", os.devnull, origin.url(path)])
                           for path in bodies]
                assert [c.wait(90) for c in clients] == [0] * len(clients)
            baseline = resident_bytes(pid)
            # A fetch while caching pauses after a refused clean is not kept: fetched again later, it is.
            for path, data in bodies.items():
                url = origin.url(path)
                assert fwproc.wait_for(lambda: fetch_ok(proxy, url, data) and os.path.exists(store_file(store, url)),
                                       60, step=0.2), path
            for line in ("cleaning triggered", "before cleaning: memory:", "after cleaning: memory:",
                         "before cleaning: disk store: " + store, "after cleaning: disk store: " + store):
                assert proxy.wait_log(line), line
            grown = resident_bytes(pid) - baseline
            assert grown <= limit, ("after the stores", grown, limit)
            # Memory holds only a few of them: the others are read back from their files.
            for path, data in bodies.items():
                assert hit_within(proxy, origin.url(path), data), path
            grown = resident_bytes(pid) - baseline
            assert grown <= limit, ("after the reads back", grown, limit)
            assert proxy.proc.pid == pid and proxy.proc.poll() is None
    finally:
        origin.stop()


def test_a_store_over_its_size_loses_its_least_recently_used_files(tmp_path):
    store = str(tmp_path / "store")
    bodies = {"/s%d" % i: os.urandom(1000000) for i in range(60)}
    origin = sized_origin(bodies)
    cache = dict(clean_interval=1, stores=[dict(directory=store, max_size="50000000", free_extra=1000)])
    try:
        with CacheProxy(tmp_path, cache=cache, args=ARGS) as proxy:
            early = origin.url("/s2")
            cleaned = False
            for i, (path, data) in enumerate(bodies.items()):
                fetch_ok(proxy, origin.url(path), data)
                if i == 10:
                    assert is_hit(fetch_ok(proxy, early, bodies["/s2"]))
                if "after cleaning: disk store: " + store in proxy.log_text():
                    cleaned = True
                    break
            assert cleaned, proxy.log_text()
            m = re.search(r"before cleaning: disk store: \S+, entries: \d+ entries, bytes: (\d+)", proxy.log_text())
            at_trigger = int(m.group(1))
            assert at_trigger > 50000000
            # The object being written when the clean ran is in use and completes after it.
            in_flight = 1000000 + 100
            assert fwproc.wait_for(lambda: store_bytes(store) <= at_trigger - 10000000 + in_flight, 30), \
                store_bytes(store)
            assert hit_within(proxy, early, bodies["/s2"])
            for path in ("/s0", "/s1", "/s3"):
                assert not os.path.exists(store_file(store, origin.url(path))), path
                assert not is_hit(fetch_ok(proxy, origin.url(path), bodies[path])), path
    finally:
        origin.stop()


CACHE_DISCARD = 0x1000  # the proxy's flag of a discard-only object


def cleans(proxy):
    return proxy.log_text().count("after cleaning: memory:")


def clean_by_fillers(proxy, origin, fillers):
    """Fetches the fillers until a clean has run; returns whether one did."""
    before = cleans(proxy)
    names = iter(sorted(fillers) * 10)

    def cleaned():
        name = next(names, None)
        if name is None:
            return True
        fetch_ok(proxy, origin.url(name), fillers[name])
        return cleans(proxy) > before
    fwproc.wait_for(cleaned, 90, step=0.2)
    return cleans(proxy) > before


@pytest.mark.parametrize("life, expired", [(600, False), (2, True)], ids=["young", "expired"])
def test_a_buffered_response_lives_in_the_cache_only_as_long_as_a_discard_only_object(tmp_path, life, expired):
    """A page that the keyword filter reads whole is buffered; above the largest object size it
    is kept only as a discard-only object. A clean keeps it while it is younger than its life and
    removes it (its file too) once older, while an ordinary object fetched beside it stays on disk
    and is a HIT. A discard-only object never comes back after a restart."""
    store = str(tmp_path / "store")
    # A young discard-only object stays in memory through a clean, so the sizes leave a clean room
    # to end below the memory's threshold: no caching pause follows it to turn a HIT into a MISS.
    buffered = os.urandom(250000)
    bodies = {"/n": os.urandom(50000)}
    fillers = {"/f%d" % i: os.urandom(190000) for i in range(5)}
    bodies.update(fillers)

    def handler(conn, head, _):
        target = head.split(b" ")[1].decode()
        path = target[target.rfind("/"):]
        data, kind = (buffered, b"text/html") if path == "/b" else (bodies[path], b"application/octet-stream")
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nContent-Type: %s\r\n"
                     b"Content-Length: %d\r\n\r\n" % (kind, len(data)) + data)
        return True

    origin = ScriptedOrigin(handler).start()
    cache = dict(memory_size="1000000", memory_free_extra="0", max_object_size="200000", clean_interval=1,
                 stores=[dict(directory=store)])
    extra = scanners.keyword_section([("nowhere-to-be-found", 1, "text/html")])
    proxy = CacheProxy(tmp_path, cache=cache, extra=extra, args=ARGS)
    proxy.env = dict(proxy.env, FERNWATCH_TEST_CACHE_DISCARD_SECS=str(life))
    b_url, n_url = origin.url("/b"), origin.url("/n")

    def origin_asked(path):
        return sum(1 for _, head, _ in origin.requests if head.split(b" ")[1].decode().endswith(path))

    def fetch_buffered():
        rc, body, head = curl(proxy, b_url)
        assert rc == 0 and digest(body) == digest(buffered), head
        return head

    try:
        proxy.start()
        assert proxy.wait_log("cache: test build: discard-only objects kept %d seconds" % life)
        fetch_buffered()
        fetch_ok(proxy, n_url, bodies["/n"])
        assert fwproc.wait_for(lambda: completed(store, b_url) and completed(store, n_url), 30), \
            fwproc.read(os.path.join(store, "journal"))
        fetched = time.time()  # after the finishing close that dates the object
        assert last_state(store, b_url) & CACHE_DISCARD and not last_state(store, n_url) & CACHE_DISCARD
        if not expired:
            # Only a life far above the test's own pace makes this look certain to come while the
            # object is young: with 2 s, a loaded machine may take longer to get here.
            assert is_hit(fetch_buffered()) and origin_asked("/b") == 1
        else:
            # The life is time that has to pass, not an event to wait for: the clock is the condition.
            assert fwproc.wait_for(lambda: time.time() > fetched + life + 1, life + 10)
        assert clean_by_fillers(proxy, origin, fillers), proxy.log_text()
        if expired:
            # Gone by the clean itself, before any lookup could drop it: its file is unlinked.
            assert fwproc.wait_for(lambda: not os.path.exists(store_file(store, b_url)), 30), store_files(store)
        assert os.path.exists(store_file(store, n_url)), store_files(store)
        head = fetch_buffered()
        assert is_hit(head) != expired and origin_asked("/b") == (2 if expired else 1), head
        assert is_hit(fetch_ok(proxy, n_url, bodies["/n"])) and origin_asked("/n") == 1
        if not expired:
            proxy.stop()
            proxy.start()
            head = fetch_buffered()
            assert not is_hit(head) and origin_asked("/b") == 2, head
            assert is_hit(fetch_ok(proxy, n_url, bodies["/n"])) and origin_asked("/n") == 1
    finally:
        proxy.stop()
        origin.stop()


MEMORY_LINES = ("can not clean for next",
                "Memory cache size: 1000000 bytes, Memory free extra: 0 bytes maybe too less, if system has more "
                "free memory - increase Memory cache size, else increase Memory free extra")
STORE_LINES = ("cache: disk store: {store}, entries: ",
               "cache: disk store {store} is underdimensioned, please consider increasing it")


@pytest.mark.parametrize("memory_size, store_size, lines, absent", [
    ("1000000", "1G", MEMORY_LINES, STORE_LINES),
    ("256M", "500000", STORE_LINES, MEMORY_LINES),
], ids=["memory", "store"])
def test_a_clean_too_soon_warns_once_and_pauses_caching(tmp_path, memory_size, store_size, lines, absent):
    """The start counts as a clean: within the interval after it, a clean is refused."""
    store = str(tmp_path / "store")
    bodies = {"/w%d" % i: os.urandom(300000) for i in range(8)}
    origin = sized_origin(bodies)
    cache = dict(memory_size=memory_size, memory_free_extra="0", clean_interval=600,
                 stores=[dict(directory=store, max_size=store_size)])
    try:
        with CacheProxy(tmp_path, cache=cache, args=ARGS) as proxy:
            first = origin.url("/w0")
            fetch_ok(proxy, first, bodies["/w0"])
            assert is_hit(fetch_ok(proxy, first, bodies["/w0"]))
            for path, data in list(bodies.items())[1:]:
                fetch_ok(proxy, origin.url(path), data)
            assert proxy.wait_log(lines[0].format(store=store))
            # Caching pauses: a stored object is fetched anew, and what it fetches is not kept.
            for _ in range(2):
                fetch_ok(proxy, first, bodies["/w0"])
            assert codes_for(proxy, first, 4)[2:] == ["TCP_MISS/200", "TCP_MISS/200"]
            log = proxy.log_text()
            for line in lines:
                assert log.count(line.format(store=store)) == 1, line
            for line in absent:
                assert line.format(store=store) not in log, line
            assert "cleaning triggered" not in log
    finally:
        origin.stop()


def test_sigterm_deletes_the_queued_files_before_the_exit(tmp_path):
    """Every clean evicts all files of a store over its size that is below 10,000,000 bytes, so the
    files of all objects but the one in use are queued when the proxy is told to stop."""
    store = str(tmp_path / "store")
    bodies = {"/q%d" % i: os.urandom(20000) for i in range(400)}
    origin = sized_origin(bodies)
    cache = dict(clean_interval=1, stores=[dict(directory=store, max_size="100000")])
    try:
        proxy = CacheProxy(tmp_path, cache=cache, args=ARGS).start()
        paths = iter(bodies)
        for _ in range(60):
            path = next(paths)
            fetch_ok(proxy, origin.url(path), bodies[path])
        assert proxy.wait_log("after cleaning: disk store")
        # One more clean, as late as possible, then the stop at once.
        cleans = proxy.log_text().count("after cleaning: disk store")
        last = None
        for path in paths:
            last = path
            fetch_ok(proxy, origin.url(path), bodies[path])
            if proxy.log_text().count("after cleaning: disk store") > cleans:
                break
        assert proxy.log_text().count("after cleaning: disk store") > cleans
        proxy.signal(signal.SIGTERM)
        assert proxy.wait(30) == 0
        proxy.stop()
        log = proxy.log_text()
        assert "cache: starting graceful exit" in log and "cache: starting graceful done" in log
        assert log.index("cache: starting graceful exit") < log.index("cache: starting graceful done")
        left = store_files(store)
        assert set(left) <= {store_file(store, origin.url(last))}, left
        # The journal was rewritten at the finish: no "journal.new", one ten-field line per object.
        assert not os.path.exists(os.path.join(store, "journal.new"))
        lines = fwproc.read(os.path.join(store, "journal")).splitlines()
        keys = [line.split("\t")[1] for line in lines]
        assert all(len(line.split("\t")) == 10 for line in lines), lines
        assert len(keys) == len(set(keys)) and len(keys) <= 1, lines
    finally:
        origin.stop()


@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 0), (signal.SIGABRT, 1), (signal.SIGHUP, None)])
def test_the_stopping_signals_let_the_cache_finish(tmp_path, sig, status):
    store = str(tmp_path / "store")
    body = os.urandom(50000)
    origin = sized_origin({"/f": body})
    proxy = CacheProxy(tmp_path, cache=dict(stores=[dict(directory=store)]), args=ARGS).start()
    try:
        fetch_ok(proxy, origin.url("/f"), body)
        pid = proxy.proc.pid
        proxy.signal(sig)
        assert proxy.wait_log("cache: starting graceful done", 30), proxy.log_text()
        assert "cache: starting graceful exit" in proxy.log_text()
        if status is None:
            # The process lives on without listeners.
            assert proxy.proc.poll() is None and proxy.proc.pid == pid
            assert fwproc.wait_for(lambda: not fwproc.listening(pid, proxy.port), 10)
        else:
            assert proxy.wait(30) == status
    finally:
        proxy.stop()
        origin.stop()


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGABRT], ids=["hup", "abrt"])
def test_a_signal_under_load_lets_the_cache_finish_beside_the_transfers_in_flight(tmp_path, sig):
    """Slow streams held half-sent across the signal, and cleans of a tiny memory meanwhile. After
    SIGHUP the process stays, accepts no one new, and every stream in flight completes with its
    body; SIGABRT ends it with status 1 within the stop watchdog's time."""
    store = str(tmp_path / "store")
    streams = 8
    bodies = {"/h%d" % i: os.urandom(400000) for i in range(streams)}
    go = threading.Event()
    half_sent = threading.Semaphore(0)

    def handler(conn, head, _):
        target = head.split(b" ")[1].decode()
        data = bodies[target[target.rfind("/"):]]
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nContent-Length: %d\r\n\r\n" % len(data)
                     + data[:len(data) // 2])
        half_sent.release()
        go.wait(60)
        conn.sendall(data[len(data) // 2:])
        return False

    origin = ScriptedOrigin(handler).start()
    done_bodies = {"/d%d" % i: os.urandom(30000) for i in range(4)}
    done_origin = sized_origin(done_bodies)
    cache = dict(memory_size="1000000", memory_free_extra="0", clean_interval=1, stores=[dict(directory=store)])
    # The relays' silence limit outlasts the hold of the slow streams.
    proxy = CacheProxy(tmp_path, cache=cache, args=ARGS, ctimeout=150, timeout=150).start()
    out = [str(tmp_path / ("body%d" % i)) for i in range(streams)]
    clients = []

    def restart_serves_what_completed(also_completed=()):
        """After a restart every object whose completion reached the journal before the signal is a
        HIT with its origin's body, and none that completed reads back as invalid."""
        proxy.stop()
        seen = len(proxy.log_text())
        proxy.start()
        for path, body in done_bodies.items():
            url = done_origin.url(path)
            rc, got, head = curl(proxy, url)
            assert rc == 0 and got == body, path
            assert (header_value(head, "X-Cache") or "").startswith("HIT"), (path, head)
        invalid = [line for line in proxy.log_text()[seen:].splitlines() if "final state was invalid" in line]
        for url in [done_origin.url(p) for p in done_bodies] + list(also_completed):
            assert not any(url in line for line in invalid), invalid

    try:
        for path, body in done_bodies.items():
            fetch_ok(proxy, done_origin.url(path), body)
        assert fwproc.wait_for(lambda: all(completed(store, done_origin.url(p)) for p in done_bodies), 30)
        pid = proxy.proc.pid
        for i, path in enumerate(bodies):
            clients.append(subprocess.Popen(
                ["curl", "-sS", "--max-time", "120", "-x", "127.0.0.1:%d" % proxy.port, "-o", out[i],
                 origin.url(path)]))
        for _ in range(streams):
            assert half_sent.acquire(timeout=60)
        proxy.signal(sig)
        assert proxy.wait_log("cache: starting graceful done", 30)
        if sig == signal.SIGABRT:
            assert proxy.wait(STOP_WATCHDOG_SECS + 30) == 1
            assert "cache: starting graceful exit" in proxy.log_text()
            restart_serves_what_completed()
            return
        assert fwproc.wait_for(lambda: fwproc.connect_result(proxy.port) == "refused", 10)
        go.set()
        for c in clients:
            assert c.wait(120) == 0
        for i, path in enumerate(bodies):
            assert digest(open(out[i], "rb").read()) == digest(bodies[path]), path
        assert proxy.proc.poll() is None and proxy.proc.pid == pid
        assert fwproc.connect_result(proxy.port) == "refused"
        lines = fwproc.read(os.path.join(store, "journal")).splitlines()
        assert lines and all(len(line.split("\t")) == 10 for line in lines), lines
        proxy.signal(signal.SIGTERM)
        assert proxy.wait(30) == 0
        restart_serves_what_completed([origin.url(p) for p in bodies])
    finally:
        go.set()
        for c in clients:
            if c.poll() is None:
                c.kill()
                c.wait(10)
        proxy.stop()
        origin.stop()
        done_origin.stop()


LOAD_CLIENTS = 50
LOAD_REQUESTS = 100  # at most, each client's, one connection each; refused at once after the signal
LOAD_PATHS = ["/l%d" % i for i in range(200)]
SLOW_PATHS = ["/l0", "/l43", "/l80", "/l123", "/l160"]  # held half-sent across the signal


def load_request(proxy, url):
    """One request on a new connection: ("whole", body), ("refused", None) when the connect was
    refused, ("unanswered", None) when the connection ended before any byte of an answer, or a
    description of anything else."""
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=150)
    try:
        try:
            conn.connect()
        except ConnectionRefusedError:
            return "refused", None
        except ConnectionResetError:
            # Still in the listen queue when the listener closed: the proxy never took it.
            return "unanswered", None
        except OSError as e:
            return "connect failed: %r" % e, None
        try:
            conn.putrequest("GET", url, skip_host=True)
            conn.putheader("Host", url.split("/")[2])
            conn.putheader("Connection", "close")
            conn.endheaders()
            resp = conn.getresponse()
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
            return "unanswered", None
        except OSError as e:
            return "no answer: %r" % e, None
        try:
            body = resp.read()
        except (http.client.HTTPException, OSError) as e:
            return "cut after %d: %r" % (resp.status, e), None
        return ("whole", body) if resp.status == 200 else ("status %d" % resp.status, body)
    finally:
        conn.close()


def test_sighup_under_load_finishes_the_cache_while_every_request_begun_ends_whole(tmp_path):
    """Fifty clients loop over 200 URLs (a quarter uncachable) through a memory cache a quarter of
    their bodies' size and a store, some held half-sent by the origin, when SIGHUP comes. The
    process stays, closes its listeners and lets the cache finish: every request it accepted, the
    held ones included, ends with its whole body; the others were refused, or never accepted
    (ended by the closing listener); the journal is rewritten at the finish, and a stop and
    restart read it back without losing a completed object."""
    store = str(tmp_path / "store")
    bodies = {p: os.urandom(1000 + (i * 7919) % 40000) for i, p in enumerate(LOAD_PATHS)}
    go = threading.Event()
    half_sent = threading.Semaphore(0)

    def handler(conn, head, _):
        target = head.split(b" ")[1].decode()
        path = target[target.rfind("/"):]
        data = bodies[path]
        control = b"no-store" if int(path[2:]) % 4 == 3 else b"max-age=3600"
        answer = b"HTTP/1.1 200 OK\r\nCache-Control: %s\r\nContent-Length: %d\r\n\r\n" % (control, len(data))
        if path not in SLOW_PATHS:
            conn.sendall(answer + data)
            return True
        conn.sendall(answer + data[:len(data) // 2])
        half_sent.release()
        go.wait(150)
        conn.sendall(data[len(data) // 2:])
        return False

    origin = ScriptedOrigin(handler).start()
    cache = dict(memory_size="1000000", memory_free_extra="0", clean_interval=1, stores=[dict(directory=store)])
    # The relays' silence limit outlasts the hold of the slow streams.
    proxy = CacheProxy(tmp_path, cache=cache, args=ARGS, ctimeout=150, timeout=150).start()
    signalled = threading.Event()  # set before the signal is sent
    results = []  # (client, path, signal sent by its end, outcome)
    lock = threading.Lock()

    def client(c):
        # The first ten clients begin with a held stream, two on each; the rest never ask for one.
        fast = [p for p in LOAD_PATHS if p not in SLOW_PATHS]
        paths = [fast[(c * 37 + k * 11) % len(fast)] for k in range(LOAD_REQUESTS)]
        if c < 2 * len(SLOW_PATHS):
            paths[0] = SLOW_PATHS[c % len(SLOW_PATHS)]
        for path in paths:
            outcome, body = load_request(proxy, origin.url(path))
            late = signalled.is_set()  # read after the end: a refusal seen before the signal is one too early
            if outcome == "whole" and digest(body) != digest(bodies[path]):
                outcome = "whole with another body"
            with lock:
                results.append((c, path, late, outcome))

    threads = [threading.Thread(target=client, args=(c,), daemon=True) for c in range(LOAD_CLIENTS)]
    try:
        pid = proxy.proc.pid
        for t in threads:
            t.start()
        for _ in SLOW_PATHS:
            assert half_sent.acquire(timeout=120)
        # Under way: the cache serves hits and cleans its memory again and again.
        def busy():
            log = proxy.log_text()
            return log.count("cache: hit: ") >= 50 and log.count("cleaning triggered") >= 2
        assert fwproc.wait_for(busy, 120, step=0.2), len(results)
        signalled.set()
        proxy.signal(signal.SIGHUP)
        assert proxy.wait_log("cache: starting graceful done", 60), proxy.log_text()[-3000:]
        assert fwproc.wait_for(lambda: fwproc.connect_result(proxy.port) == "refused", 30)
        go.set()
        for t in threads:
            t.join(300)
        assert not any(t.is_alive() for t in threads)
        assert len(results) == LOAD_CLIENTS * LOAD_REQUESTS, collections.Counter(r[3] for r in results)

        # What each request got, by what it got.
        tally = collections.Counter(r[3] for r in results)
        odd = [r for r in results if r[3] not in ("whole", "refused", "unanswered")]
        assert not odd, (tally, odd)
        refused_early = [r for r in results if r[3] == "refused" and not r[2]]
        assert not refused_early, refused_early
        held = [r for r in results if r[1] in SLOW_PATHS]
        assert [r[3] for r in held] == ["whole"] * len(held), held
        # The held clients went on after their streams ended, with the listeners closed.
        assert tally["refused"] >= 2 * len(SLOW_PATHS) * (LOAD_REQUESTS - 1), tally
        # Every connection the proxy took carried one request, and it ended whole.
        log = proxy.log_text()
        accepted = log.count("allowed connect from 127.0.0.1")
        assert accepted == tally["whole"], (accepted, tally)

        assert proxy.proc.poll() is None and proxy.proc.pid == pid
        assert fwproc.connect_result(proxy.port) == "refused"
        finish = log[log.index("cache: starting graceful exit"):log.index("cache: starting graceful done")]
        assert "writing journal for " + store in finish, finish
        assert not os.path.exists(os.path.join(store, "journal.new"))
        lines = fwproc.read(os.path.join(store, "journal")).splitlines()
        assert lines and all(len(line.split("\t")) == 10 for line in lines), lines
        done = [origin.url(p) for p in LOAD_PATHS if completed(store, origin.url(p))]
        assert done

        proxy.signal(signal.SIGTERM)
        assert proxy.wait(60) == 0
        out = fwproc.read(proxy.stdout_path)
        assert "Sanitizer" not in out and "runtime error" not in out, out[-3000:]
        seen = len(proxy.log_text())
        proxy.start()
        invalid = [line for line in proxy.log_text()[seen:].splitlines() if "final state was invalid" in line]
        assert not [u for u in done if any(u in line for line in invalid)], invalid
    finally:
        go.set()
        signalled.set()
        proxy.stop()
        for t in threads:
            t.join(30)
        origin.stop()


def test_memory_held_by_slow_streams_pauses_caching_as_undersized(tmp_path):
    """Streams held half-sent keep their objects in use above the threshold with the bytes they
    hold (half of each body, not the length announced): the clean can free none of them, warns,
    and nothing new is stored for the interval; the streams finish whole."""
    streams = 4
    bodies = {"/u%d" % i: os.urandom(400000) for i in range(streams)}
    small = {"/n%d" % i: os.urandom(2000) for i in range(400)}
    go = threading.Event()
    half_sent = threading.Semaphore(0)

    def handler(conn, head, _):
        target = head.split(b" ")[1].decode()
        path = target[target.rfind("/"):]
        data = bodies.get(path) or small[path]
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nContent-Length: %d\r\n\r\n" % len(data)
                     + data[:len(data) // 2])
        if path in bodies:
            half_sent.release()
            go.wait(120)
        conn.sendall(data[len(data) // 2:])
        return False

    origin = ScriptedOrigin(handler).start()
    cache = dict(memory_size="600000", memory_free_extra="0", clean_interval=10)
    # The relays' silence limit lets the held streams wait out the interval.
    proxy = CacheProxy(tmp_path, cache=cache, args=ARGS, ctimeout=150, timeout=150).start()
    out = [str(tmp_path / ("body%d" % i)) for i in range(streams)]
    clients = []
    names = iter(small)
    try:
        # One object without users, for the clean to find.
        idle = next(names)
        fetch_ok(proxy, origin.url(idle), small[idle])
        for i, path in enumerate(bodies):
            clients.append(subprocess.Popen(
                ["curl", "-sS", "--max-time", "150", "-x", "127.0.0.1:%d" % proxy.port, "-o", out[i],
                 origin.url(path)]))
        for _ in range(streams):
            assert half_sent.acquire(timeout=60)
        # Every open asks for a clean; the first one allowed frees the idle object, but the
        # objects in use still fill the memory.
        line = "cache: memory cache: underdimensioned, please consider increasing memory cache size"

        def warned():
            name = next(names)
            fetch_ok(proxy, origin.url(name), small[name])
            return line in proxy.log_text()
        assert fwproc.wait_for(warned, 90, step=0.2), proxy.log_text()
        assert "new responses after 10 seconds will be cached" in proxy.log_text()
        # That clean dropped the memory-only object nobody was using: asked again, it is fetched.
        fetch_ok(proxy, origin.url(idle), small[idle])
        assert codes_for(proxy, origin.url(idle), 2) == ["TCP_MISS/200", "TCP_MISS/200"]
        name = next(names)
        for _ in range(2):
            fetch_ok(proxy, origin.url(name), small[name])
        assert codes_for(proxy, origin.url(name), 2) == ["TCP_MISS/200", "TCP_MISS/200"]
        go.set()
        for c in clients:
            assert c.wait(150) == 0
        for i, path in enumerate(bodies):
            assert digest(open(out[i], "rb").read()) == digest(bodies[path]), path
    finally:
        go.set()
        for c in clients:
            if c.poll() is None:
                c.kill()
                c.wait(10)
        proxy.stop()
        origin.stop()
