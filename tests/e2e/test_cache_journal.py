"""The store journal on the request road: objects stored before a stop or a crash are served again
after the restart, nothing half-written is, and files no object owns are reclaimed."""
import collections
import email.utils
import hashlib
import http.client
import os
import random
import signal
import socket
import threading
import time

import pytest

import fwproc
from cacheproxy import CacheProxy, access_records
from origins import Nginx, ScriptedOrigin, curl, digest, header_value
from test_cache_store import store_file

BODIES = {"small": b"s" * 1000, "mid": os.urandom(70000), "big": os.urandom(1500000)}


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    n = Nginx(tmp_path_factory.mktemp("nginx"), extra="expires 300;")
    for name, data in BODIES.items():
        n.put(name, data)
    n.start()
    yield n
    n.stop()


@pytest.fixture
def stored(tmp_path):
    store = str(tmp_path / "store")
    p = CacheProxy(tmp_path, cache=dict(stores=[dict(directory=store)]))
    yield p, store
    p.stop()


def journal_lines(store):
    return fwproc.read(os.path.join(store, "journal")).splitlines()


def last_state(store, url):
    """The flags of the last journal line of `url`, or None."""
    flags = None
    for line in journal_lines(store):
        f = line.split("\t")
        if len(f) == 10 and f[1] == url:
            flags = int(f[0])
    return flags


def completed(store, url):
    """Whether the journal holds the writer's finishing line of `url`: on disk, no longer written."""
    flags = last_state(store, url)
    return flags is not None and flags & 0x80 and not flags & 0x1


def codes(proxy, url):
    return [r[0] for r in access_records(proxy) if r[3] == url]


def code_of(proxy, url, nth):
    """The cache code of the `nth` access record of `url` (0-based, across restarts), waiting for it."""
    def find():
        found = codes(proxy, url)
        return found[nth] if len(found) > nth else None
    code = fwproc.wait_for(find, timeout=15)
    assert code, fwproc.read(proxy.access_log)
    return code


def origin_count(nginx, name):
    return sum(1 for r in nginx.log_records() if r[3] == "/" + name)


def restart(proxy, how):
    if how == "kill":
        proxy.signal(signal.SIGKILL)
        proxy.wait(timeout=20)
        proxy._out.close()
    else:
        proxy.stop()
    proxy.start()


@pytest.mark.parametrize("how", ["term", "kill"])
def test_objects_stored_before_a_stop_are_hits_after_the_restart(nginx, stored, how):
    proxy, store = stored
    proxy.start()
    urls = {name: nginx.url(name) for name in BODIES}
    for name, url in urls.items():
        for _ in range(2):
            rc, body, _ = curl(proxy, url)
            assert rc == 0 and digest(body) == digest(BODIES[name])
        assert code_of(proxy, url, 1) == "TCP_HIT/200"
    for url in urls.values():
        assert fwproc.wait_for(lambda: completed(store, url), 15), journal_lines(store)
    fetched = {name: origin_count(nginx, name) for name in BODIES}
    restart(proxy, how)
    for name, url in urls.items():
        rc, body, head = curl(proxy, url)
        assert rc == 0 and digest(body) == digest(BODIES[name]), name
        assert (header_value(head, "X-Cache") or "").startswith("HIT from Fernwatch"), name
        assert code_of(proxy, url, 2) == "TCP_HIT/200"
        assert origin_count(nginx, name) == fetched[name]
    lines = journal_lines(store)
    assert lines and all(len(line.split("\t")) == 10 for line in lines), lines


def test_the_rewrite_file_stands_in_for_a_missing_journal(nginx, stored):
    proxy, store = stored
    proxy.start()
    url = nginx.url("mid")
    assert curl(proxy, url)[0] == 0
    assert fwproc.wait_for(lambda: completed(store, url), 15)
    proxy.stop()
    os.replace(os.path.join(store, "journal"), os.path.join(store, "journal.new"))
    proxy.start()
    rc, body, head = curl(proxy, url)
    assert rc == 0 and digest(body) == digest(BODIES["mid"])
    assert code_of(proxy, url, 1) == "TCP_HIT/200"


def test_untracked_files_are_reclaimed_and_nothing_else(nginx, stored):
    proxy, store = stored
    proxy.start()
    url = nginx.url("small")
    assert curl(proxy, url)[0] == 0
    assert fwproc.wait_for(lambda: completed(store, url), 15)
    proxy.stop()
    bucket = os.path.join(store, "7f")
    os.makedirs(bucket, exist_ok=True)
    stray = os.path.join(bucket, "0123456789abcdef0123456789abcdef")
    keep = [os.path.join(store, "README"), os.path.join(bucket, "notes.txt"),
            os.path.join(bucket, "0123456789ABCDEF0123456789ABCDEF")]
    for path in [stray] + keep:
        with open(path, "w") as f:
            f.write("x")
    proxy.start()
    assert fwproc.wait_for(lambda: not os.path.exists(stray), 20)
    assert all(os.path.exists(p) for p in keep)
    assert os.path.exists(store_file(store, url)) and os.path.exists(os.path.join(store, "journal"))
    # A store whose journal is gone loses its objects, and their files with them.
    proxy.stop()
    os.remove(os.path.join(store, "journal"))
    proxy.start()
    assert proxy.wait_log("all cached objects have been lost")
    assert fwproc.wait_for(lambda: not os.path.exists(store_file(store, url)), 20)
    assert all(os.path.exists(p) for p in keep)


@pytest.mark.parametrize("damage", ["empty", "shortened"])
def test_a_damaged_store_file_is_fetched_again_after_a_restart(nginx, stored, damage):
    proxy, store = stored
    proxy.start()
    url = nginx.url("mid")
    assert curl(proxy, url)[0] == 0
    assert fwproc.wait_for(lambda: completed(store, url), 15)
    proxy.stop()
    path = store_file(store, url)
    os.truncate(path, 0 if damage == "empty" else os.path.getsize(path) // 2)
    fetched = origin_count(nginx, "mid")
    proxy.start()
    pid = proxy.proc.pid
    for nth in range(2):
        rc, body, _ = curl(proxy, url)
        assert rc == 0 and digest(body) == digest(BODIES["mid"])
    assert code_of(proxy, url, 1) == "TCP_MISS/200"
    assert code_of(proxy, url, 2) == "TCP_HIT/200"
    assert origin_count(nginx, "mid") == fetched + 1
    assert proxy.proc.pid == pid and proxy.proc.poll() is None


def raw_get(proxy, target):
    """Sends a GET for `target` as is on a raw socket; returns the status line."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            data += part
    return data.split(b"\r\n", 1)[0]


def test_every_target_the_road_lets_through_adds_one_ten_field_line(stored):
    proxy, store = stored

    def handler(conn, head, _):
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Length: 2\r\n\r\nok")
        return True

    origin = ScriptedOrigin(handler).start()
    try:
        proxy.start()
        base = ("http://127.0.0.1:%d/" % origin.port).encode()
        longest = base + b"long" + b"x" * (2047 - len(base) - 4)  # the longest target the road takes
        targets = [base + b"tab\there", base + b"literal%0a", base + b"fake%0a128%09http://evil/", longest]
        through = []
        for t in targets:
            before = len(journal_lines(store))
            if b" 200 " not in raw_get(proxy, t) + b" ":
                continue
            through.append(t)
            # One creation line and one finishing line, each of ten fields.
            assert fwproc.wait_for(lambda: len(journal_lines(store)) == before + 2, 15), journal_lines(store)
        assert through[-3:] == targets[1:], through
        lines = journal_lines(store)
        assert lines and all(len(line.split("\t")) == 10 for line in lines), lines
        assert not any(line.split("\t")[1].startswith("http://evil") for line in lines)
        proxy.stop()
        proxy.start()
        for t in through:
            assert b" 200 " in raw_get(proxy, t) + b" "
            assert code_of(proxy, t.decode(), 1) == "TCP_HIT/200", t[:80]
    finally:
        origin.stop()

CRASH_URLS = 200
CRASH_LOOPS = 40
CRASH_REQUESTS = 5000  # per loop, at most: the kill ends the loops


def crash_body(i, version=0):
    size = (2000, 90000, 400000)[i % 3]
    seed = hashlib.sha256(b"%d:%d" % (i, version)).digest()
    return (seed * (size // len(seed) + 1))[:size]


class CrashOrigin:
    """200 objects of mixed sizes: every tenth streams slowly, every seventh changes at each fetch
    (max-age=0 and a new Last-Modified, so the proxy re-creates it)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.version = {}
        self.origin = ScriptedOrigin(self.handler)

    def recreated(self, i):
        return i % 7 == 0

    def current(self, i):
        with self.lock:
            return crash_body(i, self.version.get(i, 0))

    def handler(self, conn, head, _):
        target = head.split(b" ")[1].decode()
        i = int(target[target.rfind("/") + 2:])
        with self.lock:
            if self.recreated(i):
                self.version[i] = self.version.get(i, 0) + 1
            v = self.version.get(i, 0)
        body = crash_body(i, v)
        control = b"max-age=0" if self.recreated(i) else b"max-age=300"
        head_out = (b"HTTP/1.1 200 OK\r\nCache-Control: %s\r\nLast-Modified: %s\r\nContent-Length: %d\r\n\r\n"
                    % (control, email.utils.formatdate(1600000000 + v, usegmt=True).encode(), len(body)))
        if i % 10 != 0:
            conn.sendall(head_out + body)
            return True
        conn.sendall(head_out + body[:len(body) // 2])
        # A slow stream: the rest comes in small pieces, so a kill finds it half-written.
        rest = body[len(body) // 2:]
        for k in range(0, len(rest), 20000):
            time.sleep(0.05)
            conn.sendall(rest[k:k + 20000])
        return True


def fetch(proxy, url, timeout=60, confirm=False):
    """(status, body, X-Cache) of a GET through the proxy; (None, b"", "") when the connection failed.
    With `confirm`, a whole miss is followed by a second request on the same connection, and the
    status is None unless it is answered: the worker takes it only after closing the first, and
    the writer's close journals its object."""
    c = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=timeout)
    try:
        c.request("GET", url)
        r = c.getresponse()
        body = r.read()
        xcache = r.getheader("X-Cache") or ""
        if confirm and r.status == 200 and xcache.startswith("MISS"):
            c.request("GET", url)
            again = c.getresponse()
            again.read()
        return r.status, body, xcache
    except (OSError, http.client.HTTPException):
        return None, b"", ""
    finally:
        c.close()


@pytest.mark.parametrize("moment", ["writing", "rewrite", "invalidations"])
def test_a_kill_at_any_moment_loses_only_what_it_cut(tmp_path, moment):
    store = str(tmp_path / "store")
    co = CrashOrigin()
    co.origin.start()
    cache = dict(stores=[dict(directory=store)])
    proxy = CacheProxy(tmp_path, cache=cache)
    proxy.config_text = proxy.config_text.replace("<journal_lines>0</journal_lines>",
                                                  "<journal_lines>10</journal_lines>")
    fwproc.write_config(proxy.dir, proxy.config_text)
    urls = [co.origin.url("/o%d" % i) for i in range(CRASH_URLS)]
    done = set()  # urls whose object's writer has closed it, whole
    busy = collections.Counter()  # fetches in flight, by url: loops often fetch one url at once
    cut = set()  # urls with a fetch in flight at the kill: taken when it nears, then every one started
    killing = False
    fresh_fetched = set()
    state = threading.Lock()
    stop = threading.Event()
    try:
        proxy.start()
        rewrites_before = proxy.log_text().count("writing journal for")

        def loop(n):
            rnd = random.Random(n)
            for _ in range(CRASH_REQUESTS):
                if stop.is_set():
                    return
                i = rnd.randrange(CRASH_URLS)
                with state:
                    busy[urls[i]] += 1
                    if killing:
                        cut.add(urls[i])
                status, body, xcache = fetch(proxy, urls[i], confirm=True)
                with state:
                    busy[urls[i]] -= 1
                    # An object is made by its writer's fetch, the miss; later ones are hits that
                    # leave it be. A reader that follows the writer can have every byte before the
                    # writer has closed the object, so only the writer's confirmed miss counts.
                    # Two loops that miss at once both count; the one whose object was not kept
                    # follows the other's, and can be answered before that writer's close is
                    # journalled: that writer is still in flight, so the kill cuts it.
                    if status == 200 and xcache.startswith("MISS") and (co.recreated(i) or body == crash_body(i)):
                        done.add(urls[i])

        def settled():
            # Objects whose writer has closed them and that nothing fetches again.
            with state:
                return sum(1 for u in done if not co.recreated(urls.index(u)))

        loops = [threading.Thread(target=loop, args=(n,), daemon=True) for n in range(CRASH_LOOPS)]
        for t in loops:
            t.start()
        if moment == "writing":
            assert fwproc.wait_for(lambda: settled() >= 40, 120)
        elif moment == "rewrite":
            assert fwproc.wait_for(lambda: settled() >= 40, 120)
            assert fwproc.wait_for(lambda: proxy.log_text().count("writing journal for") > rewrites_before, 120)
        else:
            assert fwproc.wait_for(lambda: settled() >= 60, 120)
            # A burst of re-fetches under the same names: each invalidates the object it replaces.
            burst = [u for u in urls[:40]]
            with state:
                fresh_fetched.update(burst)

            def fresh(u):
                fetch(proxy, u.replace("http://127.0.0.1", "http://xx--fresh.127.0.0.1"))

            threads = [threading.Thread(target=fresh, args=(u,), daemon=True) for u in burst]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        with state:
            survivors = {u for u in done if u not in fresh_fetched and not co.recreated(urls.index(u))}
            cut.update(u for u, n in busy.items() if n > 0)
            killing = True
        assert len(survivors) >= 20, (len(done), len(survivors))
        proxy.signal(signal.SIGKILL)
        proxy.wait(timeout=20)
        proxy._out.close()
        stop.set()
        for t in loops:
            t.join(90)
        lines = journal_lines(store)
        last = {}
        for line in lines:
            f = line.split("\t")
            if len(f) == 10:
                last[f[1]] = int(f[0])
        # Objects the kill cut while their files were written: never served, their files reclaimed.
        with state:
            half = {u for u in cut if last.get(u, 0) & 0x1}
        # A survivor can be cut too: a loop that missed before its object existed re-creates it
        # when its answer comes after the first writer's close.
        survivors -= half
        proxy.start()
        for u in half:
            assert fwproc.wait_for(lambda: not os.path.exists(store_file(store, u)), 20), u
        for u in sorted(survivors):
            i = urls.index(u)
            status, body, xcache = fetch(proxy, u)
            assert status == 200 and body == crash_body(i), u
            # On a failure, the object's journal lines and what the log says of it.
            assert xcache.startswith("HIT from Fernwatch"), (
                u, moment, u in cut, [line for line in lines if line.split("\t")[1:2] == [u]],
                [line for line in proxy.log_text().splitlines() if line.endswith(u) or u + " " in line][-60:])
        # Every other object: whatever the proxy kept, the answer is the origin's current body, whole.
        for i, u in enumerate(urls):
            if u in survivors:
                continue
            status, body, xcache = fetch(proxy, u)
            assert status == 200 and body == co.current(i), u
            if u in half:
                assert not xcache.startswith("HIT"), u
        log = proxy.log_text()
        assert "malformed lines skipped" not in log or "the first at line %d" % len(lines) in log, log[-3000:]
        for u in survivors:
            assert "final state was invalid" not in log or ("object %s final state" % u) not in log
    finally:
        stop.set()
        proxy.stop()
        co.origin.stop()


def test_a_creation_whose_journal_line_failed_leaves_the_old_file_alone(tmp_path):
    """The journal refuses every append (a full disk, injected by the test build) while an object
    is fetched again under its key: its file must not be rewritten under the old object's line,
    or a kill while the new body comes in leaves a cut body that the old line calls complete."""
    store = str(tmp_path / "store")
    failing = str(tmp_path / "journal-fails")
    head = b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nConnection: close\r\n\r\n"
    bodies = [b"A" * 3000, b"B" * 3000, b"C" * 2000]
    release = threading.Event()

    def handler(conn, _head, _):
        n = len(origin.requests)
        conn.sendall(head + bodies[min(n, 3) - 1])
        if n == 2:
            release.wait(60)  # the second answer never ends: its length is the old file's
        return False

    origin = ScriptedOrigin(handler).start()
    proxy = CacheProxy(tmp_path, cache=dict(stores=[dict(directory=store)]))
    proxy.env = dict(proxy.env, FERNWATCH_TEST_JOURNAL_FAIL=failing)
    url = origin.url("/x")
    path = store_file(store, url)
    try:
        proxy.start()
        rc, body, _ = curl(proxy, url)
        assert rc == 0 and body == bodies[0]
        assert fwproc.wait_for(lambda: completed(store, url), 15), journal_lines(store)
        old = open(path, "rb").read()
        open(failing, "w").close()
        refetch = threading.Thread(target=curl, args=(proxy, url.replace("http://127.0.0.1", "http://xx--fresh.127.0.0.1")),
                                   kwargs=dict(timeout=40), daemon=True)
        refetch.start()
        assert proxy.wait_log("failed to write to")

        def rewritten():
            return fwproc.read(path) != old.decode() and fwproc.read(path).endswith("B" * 3000)
        assert fwproc.wait_for(lambda: rewritten() or "kept in memory only" in proxy.log_text(), 30)
        proxy.signal(signal.SIGKILL)
        proxy.wait(timeout=20)
        proxy._out.close()
        release.set()
        os.remove(failing)
        proxy.start()
        rc, body, head_out = curl(proxy, url)
        assert rc == 0
        # The old object whole (its file not yet deleted at the kill), or the origin's answer now.
        assert body in (bodies[0], bodies[2]), body[:20]
        if body == bodies[0]:
            assert (header_value(head_out, "X-Cache") or "").startswith("HIT from Fernwatch")
    finally:
        release.set()
        proxy.stop()
        origin.stop()
