"""Message framing through the proxy against a scripted origin: bodies, chunks, interim answers, cuts."""
import os
import re
import socket
import subprocess
import time

import pytest

import fwproc
from origins import RoadProxy, ScriptedOrigin, curl, digest, header_value, recv_until, wait_pooled_for_anyone

BIG = os.urandom(10 * 1024 * 1024)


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
        assert not o.errors, o.errors


def answer(conn, body, status=b"200 OK", extra=b""):
    conn.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\n" % len(body) + extra + b"\r\n" + body)
    return True


def digest_answer(conn, head, body):
    """Answers with the digest and length of the request body and how it was framed."""
    framing = b"chunked" if b"transfer-encoding: chunked" in head.lower() else b"length"
    return answer(conn, ("%s %d " % (digest(body), len(body))).encode() + framing)


def chunked(data, size=10000):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


@pytest.mark.parametrize("maxubuffer, framing_seen", [("16M", b"length"), ("1M", b"length")])
def test_post_with_length_streamed_and_buffered(tmp_path, origin_factory, maxubuffer, framing_seen):
    origin = origin_factory(digest_answer)
    body_file = tmp_path / "body.bin"
    body_file.write_bytes(BIG)
    # Kernel-sized socket buffers (-b 0:0): with the 8191-byte default a 10 MiB upload crawls on a
    # loaded machine, and the time limit of its client, not the proxy, would decide the test.
    with RoadProxy(tmp_path, args=["-d", str(0xFFFFFFF), "-b", "0:0"], maxubuffer=maxubuffer) as proxy:
        rc, reply, _ = curl(proxy, origin.url("/upload"), "--data-binary", "@%s" % body_file)
        assert rc == 0
        assert reply == ("%s %d " % (digest(BIG), len(BIG))).encode() + framing_seen
        streamed = "exceeds maximum upload buffer size" in proxy.log_text()
        assert streamed == (maxubuffer == "1M")


@pytest.mark.parametrize("size, maxubuffer, framing_seen", [
    (5000, "1M", b"length"),            # fits the upload buffer: sent with its length
    (len(BIG), "1M", b"chunked"),       # too large to hold: relayed chunked
    (0, "1M", b"length"),               # an empty chunked body
])
def test_chunked_upload_reaches_the_server_whole(tmp_path, origin_factory, size, maxubuffer, framing_seen):
    origin = origin_factory(digest_answer)
    data = BIG[:size]
    body_file = tmp_path / "body.bin"
    body_file.write_bytes(data)
    with RoadProxy(tmp_path, args=["-b", "0:0"], maxubuffer=maxubuffer) as proxy:
        rc, reply, _ = curl(proxy, origin.url("/upload"), "-H", "Transfer-Encoding: chunked",
                            "--data-binary", "@%s" % body_file)
        assert rc == 0
        assert reply == ("%s %d " % (digest(data), len(data))).encode() + framing_seen



@pytest.mark.parametrize("body", [
    b"zz\r\nhello\r\n0\r\n\r\n",          # a size that is no number
    b"5\r\nhelloXX\r\n0\r\n\r\n",         # data longer than its size
    b"%s\r\n" % (b"1" * 5000),             # a size line past any length
    b"-5\r\nhello\r\n0\r\n\r\n",          # a negative size
])
def test_a_malformed_chunked_upload_is_answered_400(tmp_path, origin_factory, body):
    origin = origin_factory(digest_answer)
    with RoadProxy(tmp_path) as proxy:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
            s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" % origin.url("/up").encode()
                      + body)
            reply = fwproc.read_to_close(s)
        assert reply.startswith(b"HTTP/1.1 400 "), reply[:200]
        assert b"Connection: close" in reply.split(b"\r\n\r\n")[0], reply[:300]
        assert origin.requests == []


def chunked_answer(data, trailers=b""):
    def handler(conn, head, body):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n" + chunked(data)[:-2] + trailers + b"\r\n")
        return True
    return handler


@pytest.mark.parametrize("size, maxdbuffer", [(300000, "4M"), (300000, "64K")])
@pytest.mark.parametrize("version", ["1.1", "1.0"])
def test_chunked_response(tmp_path, origin_factory, version, size, maxdbuffer):
    data = os.urandom(size)
    origin = origin_factory(chunked_answer(data))
    with RoadProxy(tmp_path, maxdbuffer=maxdbuffer) as proxy:
        args = ["--raw"] + (["-0"] if version == "1.0" else [])
        rc, body, head = curl(proxy, origin.url("/c"), *args)
        assert rc == 0
        if version == "1.1":
            assert header_value(head, "Transfer-Encoding") == "chunked"
            assert body == chunked(data)
        else:
            assert header_value(head, "Transfer-Encoding") is None
            assert body == data
            # Small enough to hold: sent with a length; too large: the close ends it.
            want = str(size) if maxdbuffer == "4M" else None
            assert header_value(head, "Content-Length") == want


def test_http09_origin(tmp_path, origin_factory):
    def handler(conn, head, body):
        conn.sendall(b"<html>old school</html>\n")
        return False
    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy:
        rc, body, head = curl(proxy, origin.url("/"))
        assert rc == 0
        assert head.startswith("HTTP/1.1 200")
        assert body == b"<html>old school</html>\n"


def test_several_interim_answers_are_skipped(tmp_path, origin_factory):
    def handler(conn, head, body):
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n" * 3 + b"HTTP/1.1 102 Processing\r\n\r\n")
        return digest_answer(conn, head, body)
    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy:
        rc, reply, head = curl(proxy, origin.url("/"), "--data-binary", "hello", "-H", "Expect: 100-continue")
        assert rc == 0
        # The one 100 the client sees is the proxy's own, sent as it reads the body; the origin's are dropped.
        heads = head.split("\r\n\r\n")
        assert [h.split("\r\n")[0] for h in heads] == ["HTTP/1.1 100 Continue", "HTTP/1.1 200 OK"], head
        assert reply == ("%s 5 length" % digest(b"hello")).encode()


def test_close_delimited_origin(tmp_path, origin_factory):
    data = os.urandom(200000)

    def handler(conn, head, body):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + data)
        return False
    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy:
        rc, body, head = curl(proxy, origin.url("/"))
        assert rc == 0
        assert body == data
        assert header_value(head, "Connection") == "close"


@pytest.mark.parametrize("reply", [
    b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 50000,
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000\r\n" + b"y" * 0x4000 + b"\r\n4000\r\n" + b"y" * 10,
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + b"z" * 16 + b"\r\nzz\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"w" * 5000,  # ended by a reset, not a close
])
def test_truncated_bodies_are_failures(tmp_path, origin_factory, reply):
    def handler(conn, head, body):
        conn.sendall(reply)
        if b"Content-Type" in reply:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        return False
    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy:
        rc, _, _ = curl(proxy, origin.url("/"))
        assert rc in (18, 56), rc
        assert proxy.wait_log("process: transfer failed")


def test_trailers_then_next_request_on_the_pooled_connection(tmp_path, origin_factory):
    first, second = os.urandom(30000), os.urandom(2000)
    answers = [chunked_answer(first, b"X-Check: 1\r\nX-More: 2\r\n"), lambda c, h, b: answer(c, second)]

    def handler(conn, head, body):
        return answers.pop(0)(conn, head, body) if answers else False
    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy:
        rc, body, _ = curl(proxy, origin.url("/1"))
        assert rc == 0 and body == first
        wait_pooled_for_anyone(proxy, 1)
        rc, body, _ = curl(proxy, origin.url("/2"))
        assert rc == 0 and body == second
    assert origin.connections == 1


@pytest.mark.parametrize("status, method", [(b"204 No Content", "GET"), (b"304 Not Modified", "GET"),
                                            (b"200 OK", "HEAD")])
def test_bodiless_answers_keep_both_connections(tmp_path, origin_factory, status, method):
    def handler(conn, head, body):
        if head.startswith(b"HEAD") or head.split(b" ")[1].endswith(b"/a"):
            # A length that announces nothing here: no body follows a bodiless answer.
            conn.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: 1234\r\n\r\n")
            return True
        return answer(conn, b"second")
    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
            s.sendall(("%s %s HTTP/1.1\r\nHost: x\r\n\r\n" % (method, origin.url("/a"))).encode())
            head = recv_until(s, b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 " + status.split(b" ")[0])
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/b")).encode())
            data = recv_until(s, b"second")
            assert data.startswith(b"HTTP/1.1 200") and data.endswith(b"second")
    assert origin.connections == 1


def test_stale_pooled_connection_is_replaced(tmp_path, origin_factory):
    def handler(conn, head, body):
        answer(conn, b"once")
        return False  # closes the connection the proxy has pooled
    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy:
        for _ in range(3):
            rc, body, _ = curl(proxy, origin.url("/"))
            assert rc == 0 and body == b"once"


def test_unread_request_body_is_never_taken_for_a_request(tmp_path, origin_factory):
    # A body too large to buffer is only read when it is relayed; when the request is answered
    # without a server, its bytes must not be parsed as the next request on the connection.
    origin = origin_factory(lambda c, h, b: answer(c, b"reached " + h.split(b" ")[1]))
    inner = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/smuggled")).encode()
    body = inner + b"A" * (4000 - len(inner))
    with RoadProxy(tmp_path, maxubuffer="1K") as proxy:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
            s.sendall(b"POST http://127.0.0.1:1/x HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body)
                      + body)
            data = recv_until(s, b"\0")  # everything until the proxy closes
        assert data.startswith(b"HTTP/1.1 503")
        assert b"reached" not in data
    assert origin.requests == []
