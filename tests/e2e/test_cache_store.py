"""Disk stores on the request road: the object file a fetch leaves, its re-creation and its
deletion by the unlinker once the object is dropped."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

import fwproc
import netns
from cacheproxy import CacheProxy, codes_for
from origins import Nginx, ScriptedOrigin, curl, digest, header_value
from test_interface_search import page

BIG = os.urandom(2 * 1000 * 1000)


def hash_key(size, key):
    """The table's layout hash of a key (signed bytes, as the proxy reads them)."""
    total = 0
    for b in key.encode():
        c = b - 256 if b > 127 else b
        total = (total + c * 20 + 8111 + (c >> 2) + (c >> 4)) & 0xffffffff
    return total % size


def store_file(store, url):
    return os.path.join(store, "%02x" % hash_key(256, url), hashlib.md5(url.encode()).hexdigest())


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    n = Nginx(tmp_path_factory.mktemp("nginx"), extra="expires 300;")
    n.put("big", BIG)
    n.put("a", b"first body")
    n.start()
    yield n
    n.stop()


@pytest.fixture
def stored(tmp_path):
    store = str(tmp_path / "store")
    p = CacheProxy(tmp_path, cache=dict(stores=[dict(directory=store)])).start()
    yield p, store
    p.stop()


def test_a_miss_leaves_the_response_in_its_store_file(nginx, stored):
    proxy, store = stored
    url = nginx.url("big")
    before = int(time.time())
    rc, body, head = curl(proxy, url)
    assert rc == 0 and digest(body) == digest(BIG)
    path = store_file(store, url)
    assert fwproc.wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > len(BIG)), os.listdir(store)
    data = open(path, "rb").read()
    header, sep, stored_body = data.partition(b"\r\n\r\n")
    assert sep and len(data) == len(header) + 4 + 2000000
    assert header.split(b"\r\n")[0] == b"HTTP/1.1 200 OK"
    assert hashlib.sha256(stored_body).digest() == hashlib.sha256(BIG).digest()
    # The file's modification time is the fetch time (whole seconds, written at the finishing close).
    assert before <= int(os.path.getmtime(path)) <= int(time.time())
    rc, body, head = curl(proxy, url)
    assert rc == 0 and digest(body) == digest(BIG)
    assert (header_value(head, "X-Cache") or "").startswith("HIT from Fernwatch")


def test_a_chunked_response_is_stored_without_its_framing(stored):
    proxy, store = stored
    body = os.urandom(300000)

    def chunked(conn, head, _):
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nTransfer-Encoding: chunked\r\n\r\n")
        for i in range(0, len(body), 70000):
            part = body[i:i + 70000]
            conn.sendall(b"%x\r\n%s\r\n" % (len(part), part))
        conn.sendall(b"0\r\n\r\n")
        return True

    origin = ScriptedOrigin(chunked).start()
    try:
        url = origin.url("/chunked")
        assert curl(proxy, url)[0] == 0
        path = store_file(store, url)
        assert fwproc.wait_for(lambda: os.path.exists(path) and open(path, "rb").read().endswith(body))
        rc, got, head = curl(proxy, url)
        assert rc == 0 and got == body
        assert header_value(head, "Content-Length") == str(len(body))
        assert codes_for(proxy, url, 2) == ["TCP_MISS/200", "TCP_HIT/200"]
    finally:
        origin.stop()


def test_a_fetch_again_rewrites_the_file_and_a_dropped_object_loses_it(stored):
    proxy, store = stored
    bodies = [b"A" * 5000, b"B" * 7000]

    def handler(conn, head, _):
        data = bodies[min(len(origin.requests), 2) - 1]
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Length: %d\r\n\r\n" % len(data)
                     + data)
        return True

    origin = ScriptedOrigin(handler).start()
    try:
        url = origin.url("/x")
        path = store_file(store, url)
        assert curl(proxy, url)[0] == 0
        assert fwproc.wait_for(lambda: os.path.exists(path) and open(path, "rb").read().endswith(bodies[0]))
        # Fetched again under the same name: the unlinker must not take the new file.
        fresh = "http://xx--fresh.127.0.0.1:%d/x" % origin.port
        assert curl(proxy, fresh)[0] == 0
        assert fwproc.wait_for(lambda: os.path.exists(path) and open(path, "rb").read().endswith(bodies[1]))
        assert proxy.wait_log("cache: recreating file")
        rc, body, head = curl(proxy, url)
        assert rc == 0 and body == bodies[1]
        assert (header_value(head, "X-Cache") or "").startswith("HIT from Fernwatch")
        assert os.path.exists(path)
    finally:
        origin.stop()


def test_a_download_cut_short_leaves_no_file(stored):
    proxy, store = stored
    body = os.urandom(400000)
    cut = threading.Event()

    def handler(conn, head, _):
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Length: %d\r\n\r\n" % len(body)
                     + body[:200000])
        cut.set()
        return False

    origin = ScriptedOrigin(handler).start()
    try:
        url = origin.url("/cut")
        path = store_file(store, url)
        curl(proxy, url)
        assert cut.wait(30)
        # The bucket was made for the file, and the file went with the object.
        assert fwproc.wait_for(lambda: os.path.isdir(os.path.dirname(path)), 30)
        assert fwproc.wait_for(lambda: not os.path.exists(path), 30), os.listdir(os.path.dirname(path))
    finally:
        origin.stop()


def bodies_origin(bodies, max_age=300):
    """An origin answering each path's last segment with its body from `bodies`, fresh for `max_age`."""
    def handler(conn, head, _):
        target = head.split(b" ")[1].decode()
        data = bodies[target[target.rfind("/"):]]
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=%d\r\nContent-Length: %d\r\n\r\n"
                     % (max_age, len(data)) + data)
        return True

    return ScriptedOrigin(handler).start()


@pytest.mark.parametrize("policy, second_in", [("bytes", "b"), ("percent", "a")])
def test_the_store_is_chosen_by_the_policy(tmp_path, policy, second_in):
    """Both stores start empty, so the first object goes to the earlier one; then "bytes" picks the
    store with fewer bytes (b) and "percent" the smaller share (300 kB of 1 GB rounds to 0%, a tie
    that keeps a)."""
    stores = {"a": str(tmp_path / "a"), "b": str(tmp_path / "b")}
    bodies = {"/x": os.urandom(300000), "/y": os.urandom(300000)}

    origin = bodies_origin(bodies)
    cache = dict(store_policy=policy, stores=[dict(directory=stores["a"], max_size="1G"),
                                              dict(directory=stores["b"], max_size="1M")])
    try:
        with CacheProxy(tmp_path, cache=cache) as p:
            for path, want in (("/x", "a"), ("/y", second_in)):
                url = origin.url(path)
                rc, body, _ = curl(p, url)
                assert rc == 0 and body == bodies[path]
                assert fwproc.wait_for(lambda: os.path.exists(store_file(stores[want], url))), path
                assert not os.path.exists(store_file(stores["b" if want == "a" else "a"], url))
    finally:
        origin.stop()


def test_a_store_with_a_profile_list_takes_only_the_objects_of_its_clients(tmp_path):
    """The store for bob comes first and is empty: another client's object still goes elsewhere."""
    from test_profiles import profile_rule
    stores = {"bob": str(tmp_path / "bob"), "all": str(tmp_path / "all")}
    bodies = {"/x": os.urandom(30000), "/y": os.urandom(30000)}

    origin = bodies_origin(bodies)
    cache = dict(stores=[dict(directory=stores["bob"], profiles="bob"), dict(directory=stores["all"])])
    extra = "<profiles>%s</profiles>\n" % profile_rule(request_header_regex="X-Who: bob", add_profiles="bob")
    try:
        with CacheProxy(tmp_path, cache=cache, extra=extra) as p:
            for path, who, want in (("/x", [], "all"), ("/y", ["-H", "X-Who: bob"], "bob")):
                url = origin.url(path)
                rc, body, _ = curl(p, url, *who)
                assert rc == 0 and body == bodies[path]
                assert fwproc.wait_for(lambda: os.path.exists(store_file(stores[want], url))), path
                other = stores["bob" if want == "all" else "all"]
                assert not os.path.exists(store_file(other, url)), path
    finally:
        origin.stop()


class TmpfsStoreProxy:
    """Starts a cache proxy in a private mount namespace where its store is a 1 MiB tmpfs; the
    process's view of the store is /proc/<pid>/root/<store>."""

    def __init__(self, proxy, store):
        self.proxy = proxy
        self.store = store
        script = 'mount -t tmpfs -o size=1M fwstore "$0" && exec "$@"'

        def launch():
            proxy._out = open(proxy.stdout_path, "w")
            proxy.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, store,
                                           fwproc.BIN] + proxy.args, stdout=proxy._out, stderr=subprocess.STDOUT,
                                          env=proxy.env)

        proxy._launch = launch

    def path(self, url):
        return "/proc/%d/root%s" % (self.proxy.proc.pid, store_file(self.store, url))


@pytest.mark.skipif(not netns.available(), reason="needs private mount namespaces")
def test_a_full_disk_fails_only_the_objects_that_do_not_fit(tmp_path):
    store = str(tmp_path / "store")
    os.makedirs(store)
    big = os.urandom(3 * 1000 * 1000)
    small = {"/s%d" % i: os.urandom(40000) for i in range(50)}

    def handler(conn, head, _):
        target = head.split(b" ")[1].decode()
        data = big if target.endswith("/big") else small[target[target.rfind("/"):]]
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Length: %d\r\n\r\n" % len(data)
                     + data)
        return True

    origin = ScriptedOrigin(handler).start()
    proxy = CacheProxy(tmp_path, cache=dict(stores=[dict(directory=store)]))
    fs = TmpfsStoreProxy(proxy, store)
    try:
        proxy.start()
        pid = proxy.proc.pid
        rc, body, _ = curl(proxy, origin.url("/big"))
        assert rc == 0 and digest(body) == digest(big)
        assert proxy.wait_log("disk is full")
        for path, data in small.items():
            rc, body, _ = curl(proxy, origin.url(path))
            assert rc == 0 and digest(body) == digest(data), path
        fitted = [p for p in small if os.path.exists(fs.path(origin.url(p)))
                  and os.path.getsize(fs.path(origin.url(p))) > len(small[p])]
        assert fitted, proxy.log_text()
        for path in fitted:
            rc, body, head = curl(proxy, origin.url(path))
            assert rc == 0 and digest(body) == digest(small[path]), path
            assert (header_value(head, "X-Cache") or "").startswith("HIT from Fernwatch"), path
        assert proxy.proc.pid == pid and proxy.proc.poll() is None
    finally:
        proxy.stop()
        origin.stop()


def small_response(body):
    return b"HTTP/1.1 200 OK\r\nCache-Control: max-age=86400\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def write_store(store, objects):
    """Leaves `objects` (url -> stored response bytes) as the proxy does: one file each in its bucket
    and the finishing line of each (on disk, complete) in the journal."""
    now = int(time.time())
    for b in range(256):
        os.makedirs(os.path.join(store, "%02x" % b), exist_ok=True)
    with open(os.path.join(store, "journal"), "w") as journal:
        for url, data in objects.items():
            with open(store_file(store, url), "wb") as f:
                f.write(data)
            journal.write("128\t%s\t%d\t%d\t%d\t0\t86400\t3600\t10\t0\n" % (url, len(data), now, now))


def test_a_store_of_130000_small_objects_keeps_caching(tmp_path):
    """130,000 objects of 79 bytes on disk, read back at the start with the shipped memory size: the
    stored ones are hits and new ones are cached, as the records they add never fill that size."""
    store = str(tmp_path / "store")
    fresh = {"/new%d" % i: b"new body %d" % i for i in range(3)}

    def handler(conn, head, _):
        target = head.split(b" ")[1].decode()
        conn.sendall(small_response(fresh.get(target[target.rfind("/"):], b"origin")))
        return True

    origin = ScriptedOrigin(handler).start()
    count = 130000
    # Paths of many lengths: the table's hash of keys this alike would put them in a few hundred chains.
    paths = ["/" + hashlib.md5(b"%d" % i).hexdigest()[:8 + i % 24] for i in range(count)]
    objects = {origin.url(paths[i]): small_response(b"body%06d" % i) for i in range(count)}
    assert len(next(iter(objects.values()))) == 79
    write_store(store, objects)
    proxy = CacheProxy(tmp_path, cache=dict(memory_size="64M", stores=[dict(directory=store)]))
    try:
        # The reading of 130,000 lines comes before the listener opens.
        proxy.start(timeout=300)
        assert proxy.wait_log("writing journal for %s" % store, timeout=120)
        for i in range(0, count, 6500):
            url = origin.url(paths[i])
            rc, body, head = curl(proxy, url)
            assert rc == 0 and body == b"body%06d" % i, url
            assert (header_value(head, "X-Cache") or "").startswith("HIT from Fernwatch"), (url, head)
        for path, data in fresh.items():
            url = origin.url(path)
            for _ in range(2):
                rc, body, _ = curl(proxy, url)
                assert rc == 0 and body == data
            assert codes_for(proxy, url, 2) == ["TCP_MISS/200", "TCP_HIT/200"], path
        assert all(b"/new" in r[1].split(b" ")[1] for r in origin.requests)
        assert "underdimensioned" not in proxy.log_text()
        # The cache page names the records and their bound: 64M / 512.
        info = re.search(r"Records</td><td>(\d+) entries / (\d+) at most", page(proxy, "/cache"))
        assert info and (int(info.group(1)), int(info.group(2))) == (count + len(fresh), 131072)
    finally:
        proxy.stop()
        origin.stop()


def stored_response_of(proxy, store, url, body):
    """Fetches `url` once and waits until its file holds the whole response."""
    rc, got, _ = curl(proxy, url)
    assert rc == 0 and got == body
    path = store_file(store, url)
    assert fwproc.wait_for(lambda: os.path.exists(path) and open(path, "rb").read().endswith(body))
    return path


def make_fifo(path):
    os.remove(path)
    os.mkfifo(path)


def time_far_ahead(path):
    os.utime(path, (2 ** 63 - 1000, 2 ** 63 - 1000))


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="needs a tmpfs, which keeps any file time")
@pytest.mark.parametrize("damage, logged", [(make_fifo, "is not a regular file"), (time_far_ahead, "out of range")])
def test_a_store_file_that_is_no_object_file_is_fetched_again(tmp_path, damage, logged):
    """Anyone who can write the store can put a FIFO in place of an object file (opened as one, it
    would hold the worker for good) or give a file a time near 2^63 (the sums of ages done on it
    would overflow): either is a missing file, and the object is fetched and kept again."""
    store = tempfile.mkdtemp(dir="/dev/shm", prefix="fwstore")
    body = os.urandom(5000)
    origin = bodies_origin({"/d": body})
    proxy = CacheProxy(tmp_path, cache=dict(stores=[dict(directory=store)]))
    try:
        proxy.start()
        url = origin.url("/d")
        path = stored_response_of(proxy, store, url, body)
        proxy.stop()
        damage(path)
        proxy.start()
        pid = proxy.proc.pid
        rc, got, head = curl(proxy, url, timeout=30)
        assert rc == 0 and got == body
        assert not (header_value(head, "X-Cache") or "").startswith("HIT")
        assert proxy.wait_log(logged)
        rc, got, head = curl(proxy, url, timeout=30)
        assert rc == 0 and got == body
        assert (header_value(head, "X-Cache") or "").startswith("HIT from Fernwatch")
        assert proxy.proc.pid == pid and proxy.proc.poll() is None
    finally:
        proxy.stop()
        origin.stop()
        shutil.rmtree(store, ignore_errors=True)


def test_a_fifo_named_journal_leaves_the_store_alone_and_the_proxy_serving(tmp_path):
    store = str(tmp_path / "store")
    os.makedirs(store)
    os.mkfifo(os.path.join(store, "journal"))
    body = os.urandom(5000)
    origin = bodies_origin({"/j": body})
    proxy = CacheProxy(tmp_path, cache=dict(stores=[dict(directory=store)]))
    try:
        proxy.start(timeout=60)
        assert proxy.wait_log("the journal of store %s is not a regular file" % store)
        url = origin.url("/j")
        for _ in range(2):
            rc, got, _ = curl(proxy, url, timeout=30)
            assert rc == 0 and got == body
        # No line can be written, so no file is made: the object lives in memory.
        assert codes_for(proxy, url, 2) == ["TCP_MISS/200", "TCP_HIT/200"]
        assert not os.path.exists(store_file(store, url))
    finally:
        proxy.stop()
        origin.stop()


def test_a_bucket_that_links_out_of_the_store_is_neither_swept_nor_read(tmp_path):
    store = str(tmp_path / "store")
    outside = str(tmp_path / "outside")
    os.makedirs(outside)
    origin = bodies_origin({"/linked": b"from the origin"})
    url = origin.url("/linked")
    linked = os.path.dirname(store_file(store, url))
    # Outside the store: a response under the name of the key's file, and a file no key owns.
    owned = os.path.join(outside, os.path.basename(store_file(store, url)))
    stray = os.path.join(outside, "0123456789abcdef0123456789abcdef")
    write_store(store, {})
    os.rmdir(linked)
    os.symlink(outside, linked)
    with open(owned, "wb") as f:
        f.write(small_response(b"from outside"))
    with open(stray, "w") as f:
        f.write("x")
    # A file no key owns in a real bucket: its deletion tells that the sweep has run.
    other = "%02x" % ((int(os.path.basename(linked), 16) + 1) % 256)
    marker = os.path.join(store, other, "fedcba9876543210fedcba9876543210")
    with open(marker, "w") as f:
        f.write("x")
    with open(os.path.join(store, "journal"), "w") as f:
        f.write("128\t%s\t%d\t%d\t%d\t0\t86400\t3600\t10\t0\n"
                % (url, os.path.getsize(owned), int(time.time()), int(time.time())))
    proxy = CacheProxy(tmp_path, cache=dict(stores=[dict(directory=store)]))
    try:
        proxy.start()
        assert fwproc.wait_for(lambda: not os.path.exists(marker), 30)
        assert os.path.exists(stray)
        assert proxy.wait_log("%s is not a directory, skipped" % linked)
        rc, body, head = curl(proxy, url, timeout=30)
        assert rc == 0 and body == b"from the origin"
        assert not (header_value(head, "X-Cache") or "").startswith("HIT")
        # The object's file is queued for deletion with its object; through the link it stays.
        assert proxy.wait_log("failed to delete file")
        assert os.path.exists(stray) and open(owned, "rb").read() == small_response(b"from outside")
        assert os.path.islink(linked)
    finally:
        proxy.stop()
        origin.stop()
