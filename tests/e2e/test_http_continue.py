"""Uploads that wait for "100 Continue", from a raw-socket client through the proxy to nginx storing the body
(WebDAV PUT), which answers a forwarded expectation with its own 100."""
import os
import re
import socket

import pytest

import fwproc

from origins import Nginx, RoadProxy, recv_until

CLIENT_TIMEOUT = 30

# /up/ stores the body and tells, in X-Expect, whether the request it got still carried the expectation;
# /tiny/ refuses every body larger than 1 KiB before reading it.
NGINX_LOCATIONS = """
    location /up/ { dav_methods PUT; client_max_body_size 64m; add_header X-Expect "$http_expect" always; }
    location /tiny/ { dav_methods PUT; client_max_body_size 1k; }
"""


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    n = Nginx(tmp_path_factory.mktemp("nginx"), extra=NGINX_LOCATIONS)
    os.makedirs(os.path.join(n.root, "up"), exist_ok=True)
    os.makedirs(os.path.join(n.root, "tiny"), exist_ok=True)
    n.start()
    yield n
    n.stop()


def put_head(url, size):
    return (b"PUT %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
            b"Expect: 100-continue\r\n\r\n" % (url.encode(), size))


def read_head(s, data=b""):
    """One header block, starting from the bytes already received: (head, rest)."""
    while b"\r\n\r\n" not in data:
        piece = s.recv(65536)
        if not piece:
            raise AssertionError("connection ended before a whole header: %r" % data[:300])
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    return head + b"\r\n\r\n", rest


def field(head, name):
    m = re.search(rb"(?im)^%s:[ \t]*(.*?)\r$" % re.escape(name), head)
    return m.group(1) if m else None


# (body size, whether the proxy reads the body itself (maxubuffer 1M) or streams it to the origin)
UPLOADS = [(1000, "read by the proxy"), (3 << 20, "streamed to the origin")]


@pytest.mark.parametrize("size,road", UPLOADS)
def test_upload_waits_for_one_continue(tmp_path, nginx, size, road):
    body = os.urandom(size)
    name = "u%d.bin" % size
    with RoadProxy(tmp_path, args=["-b", "0:0"], maxubuffer="1M") as proxy:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=CLIENT_TIMEOUT) as s:
            s.sendall(put_head(nginx.url("up/" + name), size))
            # The body goes only once the 100 is there; a proxy that never sends one ends in its time-out.
            interim, rest = read_head(s)
            assert interim == b"HTTP/1.1 100 Continue\r\n\r\n", interim
            s.sendall(body)
            final, rest = read_head(s, rest)
            assert re.match(rb"HTTP/1\.1 20[14] ", final), final
            n = int(field(final, b"Content-Length") or b"0")
            while len(rest) < n:
                piece = s.recv(65536)
                assert piece, "answer body cut"
                rest += piece
        with open(os.path.join(nginx.root, "up", name), "rb") as f:
            assert f.read() == body
        # The expectation reaches the origin only when its 100 is the one the client gets: the proxy
        # that answers it takes it off, so no second 100 is on its way.
        want = b"100-continue" if road == "streamed to the origin" else None
        assert field(final, b"X-Expect") == want


def test_origin_refusing_before_the_body_is_passed_on_and_closes(tmp_path, nginx):
    with RoadProxy(tmp_path, args=["-b", "0:0"], maxubuffer="1M") as proxy:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=CLIENT_TIMEOUT) as s:
            s.sendall(put_head(nginx.url("tiny/big.bin"), 3 << 20))
            final, rest = read_head(s)
            assert final.startswith(b"HTTP/1.1 413 "), final
            assert field(final, b"Connection") == b"close"
            # The body never sent stays where a next request would be read: the proxy closes.
            fwproc.read_to_close(s, rest)
        assert not os.path.exists(os.path.join(nginx.root, "tiny", "big.bin"))
