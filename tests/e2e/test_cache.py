"""The object cache on the request road: hits from memory, what is never stored, followers of a
download, the URL commands and the modules that see a served copy again."""
import gzip
import os
import socket
import subprocess
import threading
import time

import pytest

import fwproc
import scanners
from cacheproxy import CacheProxy, access_records, codes_for
from origins import Nginx, ScriptedOrigin, curl, digest, header_value, recv_until

FILES = {"a": os.urandom(3000), "b.bin": os.urandom(1 << 20), "img.png": os.urandom(2000),
         "big": os.urandom(2 * 1000 * 1000)}


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    n = Nginx(tmp_path_factory.mktemp("nginx"), extra="expires 300;")
    for name, data in FILES.items():
        n.put(name, data)
    n.start()
    yield n
    n.stop()


def origin_count(nginx, uri):
    return sum(1 for r in nginx.log_records() if r[3] == uri)


@pytest.fixture
def proxy(tmp_path):
    p = CacheProxy(tmp_path).start()
    yield p
    p.stop()


def test_second_request_is_a_hit_from_memory(nginx, proxy):
    url = nginx.url("a")
    rc, body, head = curl(proxy, url)
    assert rc == 0 and digest(body) == digest(FILES["a"])
    assert (header_value(head, "X-Cache") or "").startswith("MISS from Fernwatch")
    rc, body2, head2 = curl(proxy, url)
    assert rc == 0 and digest(body2) == digest(FILES["a"])
    assert (header_value(head2, "X-Cache") or "").startswith("HIT from Fernwatch"), head2
    assert header_value(head2, "Age") is not None
    assert header_value(head2, "Content-Length") == str(len(FILES["a"]))
    assert codes_for(proxy, url, 2) == ["TCP_MISS/200", "TCP_HIT/200"]
    assert origin_count(nginx, "/a") == 1
    assert proxy.wait_log("cache: test build: caching pause 0:0 seconds")


def test_without_the_test_pause_nothing_is_cached_after_start(nginx, tmp_path):
    with CacheProxy(tmp_path, pause=None).start() as p:
        url = nginx.url("img.png")
        before = origin_count(nginx, "/img.png")
        for _ in range(2):
            rc, body, _ = curl(p, url)
            assert rc == 0 and body == FILES["img.png"]
        assert codes_for(p, url, 2) == ["TCP_MISS/200", "TCP_MISS/200"]
        assert fwproc.wait_for(lambda: origin_count(nginx, "/img.png") == before + 2)
        assert "caching pause" not in p.log_text()


# ---- What is never stored ----

def scripted_origin(routes):
    """An origin answering each path by routes[path](n) -> (status line, header lines, body) for its
    n-th request (1 first); counts requests per path in `origin.counts`."""
    counts = {}

    def handler(conn, head, body):
        path = head.split(b" ", 2)[1].decode()
        path = path[path.index("/", path.index("//") + 2):] if path.startswith("http") else path
        counts[path] = counts.get(path, 0) + 1
        status, lines, data = routes[path.split("?")[0]](counts[path])
        conn.sendall(("HTTP/1.1 %s\r\n%sContent-Length: %d\r\n\r\n" % (status, lines, len(data))).encode() + data)
        return True

    origin = ScriptedOrigin(handler).start()
    origin.counts = counts
    return origin


def raw_get(proxy, target, extra="", method="GET", body=b""):
    """One request on its own connection; returns (header text, body bytes)."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s" % (method, target, extra)).encode()
                  + (b"Content-Length: %d\r\n\r\n" % len(body) if method == "POST" else b"\r\n") + body)
        data = b""
        for _ in range(100000):
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


CACHEABILITY = [
    # (case, request header lines, URL credentials, method, response status, response lines, stored)
    ("authorization", "Authorization: Basic dTpw\r\n", "", "GET", "200 OK", "", False),
    ("range", "Range: bytes=0-1\r\n", "", "GET", "200 OK", "", False),
    ("url user", "", "u:p@", "GET", "200 OK", "", False),
    ("post", "", "", "POST", "200 OK", "", False),
    ("status 404", "", "", "GET", "404 Not Found", "", False),
    ("private", "", "", "GET", "200 OK", "Cache-Control: private, max-age=300\r\n", False),
    ("no-store", "", "", "GET", "200 OK", "Cache-Control: no-store, max-age=300\r\n", False),
    ("vary any", "", "", "GET", "200 OK", "Vary: *\r\n", False),
    ("vary user agent", "", "", "GET", "200 OK", "Vary: User-Agent\r\n", False),
    ("anonymous", "", "anonymous:x@", "GET", "200 OK", "", True),
    ("ANONYMOUS", "", "ANONYMOUS:x@", "GET", "200 OK", "", True),
    ("vary coding", "", "", "GET", "200 OK", "Vary: Accept-Encoding\r\n", True),
]


@pytest.mark.parametrize("case,req,creds,method,status,lines,stored", CACHEABILITY,
                         ids=[c[0] for c in CACHEABILITY])
def test_what_is_stored(proxy, case, req, creds, method, status, lines, stored):
    origin = scripted_origin({"/c": lambda n: (status, "Cache-Control: max-age=300\r\n" + lines
                                               if "Cache-Control" not in lines else lines, b"body %d" % n)})
    try:
        target = "http://%s127.0.0.1:%d/c" % (creds, origin.port)
        bodies = [raw_get(proxy, target, req, method)[1] for _ in range(2)]
        assert origin.counts["/c"] == (1 if stored else 2), bodies
        assert bodies[1] == (b"body 1" if stored else b"body 2")
    finally:
        origin.stop()


def test_a_cookie_for_one_client_never_reaches_another(proxy):
    cookies = {1: "s=alice"}
    origin = scripted_origin({"/p": lambda n: ("200 OK", "Cache-Control: max-age=60\r\nSet-Cookie: %s; Secure; HttpOnly\r\n"
                                               % cookies.get(n, "s=other%d" % n), b"page")})
    try:
        rc, body, head_a = curl(proxy, origin.url("/p"))
        assert rc == 0 and "s=alice; Secure; HttpOnly" in header_value(head_a, "Set-Cookie")
        rc, body, head_b = curl(proxy, origin.url("/p"))
        assert rc == 0 and "alice" not in head_b
        assert header_value(head_b, "X-Cache").startswith("MISS")
        assert origin.counts["/p"] == 2
    finally:
        origin.stop()


@pytest.mark.parametrize("directive", ["private", "no-store"])
def test_private_pages_are_never_served_from_the_cache(proxy, directive):
    origin = scripted_origin({"/q": lambda n: ("200 OK", "Cache-Control: max-age=300, %s\r\n" % directive,
                                               b"for one %d" % n)})
    try:
        for _ in range(2):
            rc, _, head = curl(proxy, origin.url("/q"))
            assert rc == 0 and header_value(head, "X-Cache").startswith("MISS")
        # Offline serves any stored copy: there is none.
        head, body = raw_get(proxy, "http://xx--offline.127.0.0.1:%d/q" % origin.port)
        assert head.startswith("HTTP/1.1 404"), head
        assert b"for one" not in body
        assert origin.counts["/q"] == 2
    finally:
        origin.stop()


def test_a_gzip_copy_reaches_a_client_without_the_coding_decoded(tmp_path):
    text = b"fern watch cached text\n" * 2000
    coded = gzip.compress(text)
    origin = scripted_origin({"/z": lambda n: ("200 OK", "Cache-Control: max-age=300\r\nContent-Encoding: gzip\r\n"
                                               "Content-Type: text/plain\r\n", coded)})
    try:
        with CacheProxy(tmp_path, compressin="true").start() as p:
            for _ in range(2):
                rc, body, head = curl(p, origin.url("/z"))
                assert rc == 0 and body == text, head
                assert header_value(head, "Content-Encoding") is None
            rc, body, head = curl(p, origin.url("/z"), "-H", "Accept-Encoding: gzip")
            assert rc == 0 and gzip.decompress(body) == text
            assert header_value(head, "X-Cache").startswith("HIT")
            assert origin.counts["/z"] == 1
            assert codes_for(p, origin.url("/z"), 3)[1:] == ["TCP_HIT/200", "TCP_HIT/200"]
    finally:
        origin.stop()


# ---- The section's rules ----

def test_cache_allowed_off_never_hits(nginx, tmp_path):
    with CacheProxy(tmp_path, cache=dict(refresh=(dict(cache_allowed=False),))).start() as p:
        url = nginx.url("img.png")
        for _ in range(2):
            rc, body, head = curl(p, url)
            assert rc == 0 and body == FILES["img.png"]
            assert header_value(head, "X-Cache").startswith("MISS")
        assert codes_for(p, url, 2) == ["TCP_MISS/200", "TCP_MISS/200"]
        assert p.wait_log("cache: uncachable: " + url)


def test_objects_above_the_largest_size_are_not_kept(nginx, tmp_path):
    big = os.urandom(2 * 1000 * 1000)

    def chunked(conn, head, body):
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nTransfer-Encoding: chunked\r\n\r\n")
        for i in range(0, len(big), 100000):
            part = big[i:i + 100000]
            conn.sendall(b"%x\r\n%s\r\n" % (len(part), part))
        conn.sendall(b"0\r\n\r\n")
        return True

    origin = ScriptedOrigin(chunked).start()
    try:
        with CacheProxy(tmp_path, cache=dict(max_object_size="1000000")).start() as p:
            url = nginx.url("big")
            for _ in range(2):
                rc, body, _ = curl(p, url)
                assert rc == 0 and digest(body) == digest(FILES["big"])
            assert p.wait_log("cache: file size: 2000000 exceeds maxsize: 1000000")
            assert codes_for(p, url, 2) == ["TCP_MISS/200", "TCP_MISS/200"]
            for _ in range(2):
                rc, body, _ = curl(p, origin.url("/chunked"))
                assert rc == 0 and digest(body) == digest(big)
            assert p.wait_log("cache: invalidating object: file size: ")
            assert len(origin.requests) == 2
    finally:
        origin.stop()
