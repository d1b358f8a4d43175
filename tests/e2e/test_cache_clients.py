"""Clients of one object while it is fetched: a first client that leaves, reads nothing or reads
slowly never holds the others, and a stored copy goes out as fast as the relay sends a fetch."""
import gzip
import os
import socket
import statistics
import threading
import time

import pytest

import fwproc
from cacheproxy import CacheProxy, codes_for
from origins import ScriptedOrigin, curl, digest, header_value, recv_until
from searchreplace import rewrite_rule, rewrite_section
from test_cache import curl_start
from test_ftp_cache import ftp_section, held_ftpd

FIRST_PART = 1 << 20


def held_origin(body, gate, headers=b""):
    """Sends the first MiB of `body` with its length, waits for `gate`, then the rest; later
    requests get the whole body at once."""
    def handler(conn, head, _):
        first = len(origin.requests) == 1
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\n" + headers +
                     b"Content-Length: %d\r\n\r\n" % len(body))
        if not first:
            conn.sendall(body)
            return True
        conn.sendall(body[:FIRST_PART])
        gate.wait(60)
        for i in range(FIRST_PART, len(body), 1 << 18):
            conn.sendall(body[i:i + (1 << 18)])
        return True

    origin = ScriptedOrigin(handler).start()
    return origin


def raw_request(proxy, url, extra=b"", rcvbuf=None, version=b"HTTP/1.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(("127.0.0.1", proxy.port))
    s.sendall(b"GET " + url.encode() + b" " + version + b"\r\nHost: x\r\n" + extra + b"\r\n")
    return s


# (a) FTP, (b) an HTTP body the proxy decodes for its first client, (c) a plain HTTP body.
LEAVING = ["ftp", "gzip-decoded", "plain"]


@pytest.mark.parametrize("kind", LEAVING)
def test_a_first_client_that_leaves_leaves_its_followers_the_whole_object(tmp_path, kind):
    gate = threading.Event()
    if kind == "ftp":
        body = os.urandom(5 * 1000 * 1000)
        server = held_ftpd(body, gate, FIRST_PART)
        url = server.url("/f.bin")
        proxy = CacheProxy(tmp_path, extra=ftp_section(timeout=60), ctimeout=60)
        created = "ftp: create: " + url
        wire, follower_args, fetches = body, [], lambda: len(server.retrieved)
    else:
        # Text that does not compress to almost nothing, so the coded body is megabytes long and
        # passes the buffering limit: the first client has its header while most is still to come.
        text = os.urandom(5 * 1000 * 1000) + b"".join(b"%08x fern watch line\n" % i for i in range(400000)) \
            if kind == "gzip-decoded" else None
        wire = gzip.compress(text, 1) if text else os.urandom(5 * 1000 * 1000)
        body = text if text else wire
        server = held_origin(wire, gate, b"Content-Encoding: gzip\r\n" if text else b"")
        url = server.url("/leaving")
        proxy = CacheProxy(tmp_path, ctimeout=60, compressin="true" if text else "false")
        created = "cache: create: " + url
        # The follower takes the coding, so it reads the stored bytes as they arrive.
        follower_args = ["-H", "Accept-Encoding: gzip"] if text else []
        fetches = lambda: len(server.requests)
    try:
        with proxy as p:
            first = raw_request(p, url)
            assert p.wait_log(created, timeout=30)
            got = recv_until(first, b"\r\n\r\n")
            assert got.startswith(b"HTTP/1.1 200"), got[:200]
            follower = curl_start(p, url, str(tmp_path / "follower"), *follower_args)
            assert fwproc.wait_for(lambda: "cache: sending file while being written" in p.log_text(), 30), \
                p.log_text()
            # The first client goes with most of the body still to come.
            first.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            first.close()
            gate.set()
            assert follower.wait(timeout=90) == 0
            assert digest((tmp_path / "follower").read_bytes()) == digest(wire)
            # The object was kept whole: the next client gets it from the cache.
            assert fwproc.wait_for(lambda: p.log_text().count(" disconnected after making ") >= 2, 30)
            rc, again, head = curl(p, url, *follower_args)
            assert rc == 0 and digest(again) == digest(wire), head
            assert header_value(head, "X-Cache").startswith("HIT"), head
            assert fetches() == 1
            assert "process: transfer failed" not in p.log_text()
    finally:
        gate.set()
        server.stop()


def slow_reader(sock, stop):
    """Reads 64 KiB every two seconds until `stop`."""
    while not stop.wait(2):
        try:
            left = 65536
            while left > 0:
                n = len(sock.recv(left))
                if n == 0:
                    return
                left -= n
        except OSError:
            return


def framed(body, framing):
    """The response carrying `body` with a length, in chunks of 64 KiB, or to the close; and
    whether the origin closes after it."""
    head = b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\n"
    if framing == "length":
        return head + b"Content-Length: %d\r\n\r\n" % len(body) + body, False
    if framing == "close":
        return head + b"Connection: close\r\n\r\n" + body, True
    step = 1 << 16
    chunks = (b"%x\r\n" % len(body[i:i + step]) + body[i:i + step] + b"\r\n" for i in range(0, len(body), step))
    return head + b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(chunks) + b"0\r\n\r\n", False


# The chunked body goes to the HTTP/1.1 client chunked, the one to the close to the close.
@pytest.mark.parametrize("framing", ["length", "chunked", "close"])
@pytest.mark.parametrize("reading", ["nothing", "slowly"])
def test_a_first_client_reading_nothing_or_slowly_holds_no_follower(tmp_path, reading, framing):
    body = os.urandom(5 * 1000 * 1000)
    wire, closes = framed(body, framing)
    origin = ScriptedOrigin(lambda conn, head, _: conn.sendall(wire) or not closes).start()
    timeout = 20
    stop = threading.Event()
    first = None
    try:
        with CacheProxy(tmp_path, timeout=timeout, ctimeout=60) as p:
            url = origin.url("/five")
            first = raw_request(p, url, rcvbuf=4096)
            assert p.wait_log("cache: create: " + url, timeout=30)
            reader = threading.Thread(target=slow_reader, args=(first, stop), daemon=True)
            if reading == "slowly":
                reader.start()
            # A hang bound, not a speed test: the first client's pace would take minutes, and a
            # follower held by it waits past the time-out.
            followers = [curl_start(p, url, str(tmp_path / ("f%d" % i)), "--max-time", str(timeout * 3 // 4))
                         for i in range(3)]
            for c in followers:
                assert c.wait(timeout=60) == 0
            for i in range(3):
                assert digest((tmp_path / ("f%d" % i)).read_bytes()) == digest(body)
            assert len(origin.requests) == 1
            codes = codes_for(p, url, 3)
            assert codes.count("TCP_HIT/200") == 3
            if reading == "nothing":
                # The client that took nothing is dropped after its time-out, while the object stays.
                assert fwproc.wait_for(lambda: p.log_text().count(" disconnected after making ") >= 4,
                                       timeout * 3), p.log_text()
                rc, got, head = curl(p, url)
                assert rc == 0 and digest(got) == digest(body)
                assert header_value(head, "X-Cache").startswith("HIT")
                assert len(origin.requests) == 1
    finally:
        stop.set()
        if first:
            first.close()
        origin.stop()


# The roads on which the proxy does not send the body on as it came, each for a first client that
# reads nothing: (server, coding, framing, the first client's version, General options). A body
# the client cannot take coded is decoded for it (past the buffering limit with its length known at
# once, or once the buffered part passed it); a chunked body to an HTTP/1.0 client is buffered, and
# goes on streamed past the limit or is sent whole under it; a file a response rule may rewrite
# is buffered whole.
ROADS = {
    "decoded": ("http", "gzip", "length", b"HTTP/1.1", {}),
    "decoded-past-the-buffer": ("http", "gzip", "chunked", b"HTTP/1.1", dict(maxdbuffer="1M")),
    "http1.0-past-the-buffer": ("http", None, "chunked", b"HTTP/1.0", dict(maxdbuffer="1M")),
    "http1.0-buffered-whole": ("http", None, "chunked", b"HTTP/1.0", dict(maxdbuffer="8M")),
    "ftp-buffered-whole": ("ftp", None, None, b"HTTP/1.1", dict(maxdbuffer="8M")),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_a_first_client_reading_nothing_holds_no_follower_on_any_road(tmp_path, road):
    server_kind, coding, framing, version, general = ROADS[road]
    body = os.urandom(5 * 1000 * 1000)
    # Long enough that a busy machine serves the followers well within it.
    timeout = 30
    first = None
    if server_kind == "ftp":
        gate = threading.Event()
        gate.set()
        server = held_ftpd(body, gate, FIRST_PART)
        url = server.url("/f.bin")
        # A rule that never matches random bytes, but has every file buffered for it.
        extra = ftp_section(timeout=60) + rewrite_section(rewrite_rule("fernwatch never sends this", "x"))
        created, follower_args, fetches = "ftp: create: ", [], lambda: len(server.retrieved)
    else:
        if coding:
            body = gzip.compress(b"".join(b"%08x fern watch line\n" % i for i in range(300000)) + body, 1)
        wire, closes = framed(body, framing)
        if coding:
            wire = wire.replace(b"\r\n", b"\r\nContent-Encoding: gzip\r\n", 1)
        server = ScriptedOrigin(lambda conn, head, _: conn.sendall(wire) or not closes).start()
        url = server.url("/road")
        extra, created = "", "cache: create: "
        # The followers take the coding, so each reads the stored bytes as they arrive.
        follower_args, fetches = ["-H", "Accept-Encoding: gzip"], lambda: len(server.requests)
    try:
        with CacheProxy(tmp_path, extra=extra, timeout=timeout, ctimeout=60, **general) as p:
            first = raw_request(p, url, rcvbuf=4096, version=version)
            assert p.wait_log(created + url, timeout=30)
            # A hang bound, not a speed test: a follower held by the first client waits past its
            # time-out.
            followers = [curl_start(p, url, str(tmp_path / ("f%d" % i)), *follower_args,
                                    "--max-time", str(timeout * 5 // 6)) for i in range(3)]
            for c in followers:
                assert c.wait(timeout=60) == 0, p.log_text()
            for i in range(3):
                assert digest((tmp_path / ("f%d" % i)).read_bytes()) == digest(body)
            assert fetches() == 1
            assert codes_for(p, url, 3).count("TCP_HIT/200") == 3
            # The client that took nothing is dropped after its time-out, while the object stays.
            assert fwproc.wait_for(lambda: p.log_text().count(" disconnected after making ") >= 4,
                                   timeout * 3), p.log_text()
            rc, got, head = curl(p, url, *follower_args)
            assert rc == 0 and digest(got) == digest(body)
            assert header_value(head, "X-Cache").startswith("HIT")
            assert fetches() == 1
    finally:
        if first:
            first.close()
        server.stop()


def hit_times(proxy, url, count):
    """Seconds each of `count` HITs of `url` took on one kept connection, from the request to the
    last byte of the body."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
    times = []
    try:
        request = b"GET " + url.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n"
        rest = b""
        for _ in range(count):
            start = time.monotonic()
            s.sendall(request)
            data = rest
            while b"\r\n\r\n" not in data:
                piece = s.recv(1 << 16)
                assert piece
                data += piece
            head, data = data.split(b"\r\n\r\n", 1)
            length = int(header_value(head.decode("latin-1"), "Content-Length"))
            assert header_value(head.decode("latin-1"), "X-Cache").startswith("HIT")
            while len(data) < length:
                piece = s.recv(1 << 16)
                assert piece
                data += piece
            times.append(time.monotonic() - start)
            rest = data[length:]
    finally:
        s.close()
    return times


def test_a_large_hit_answers_as_quickly_as_a_small_one_at_the_default_buffers(tmp_path):
    bodies = {"/small": os.urandom(1024), "/large": os.urandom(65536)}
    def handler(conn, head, _):
        data = bodies["/large" if b"/large " in head.split(b"\r\n", 1)[0] else "/small"]
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Length: %d\r\n\r\n" % len(data)
                     + data)
        return True

    origin = ScriptedOrigin(handler).start()
    try:
        # No options: the built-in socket buffer sizes.
        with CacheProxy(tmp_path) as p:
            median = {}
            for path, data in bodies.items():
                rc, got, _ = curl(p, origin.url(path))
                assert rc == 0 and got == data
                assert fwproc.wait_for(lambda: p.log_text().count(" disconnected after making ") >= len(median) + 1, 15)
                median[path] = statistics.median(hit_times(p, origin.url(path), 25))
            # A segment left waiting for a delayed acknowledgement costs 40 ms per answer; anything
            # else the larger copy costs is a small fraction of that.
            assert median["/large"] < median["/small"] + 0.025, median
    finally:
        origin.stop()
