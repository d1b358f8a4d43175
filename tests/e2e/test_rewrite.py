"""The rewriter end to end: search and replace over request and response headers and bodies."""
import gzip
import socket

import pytest

from origins import curl, header_value
from searchreplace import (PolicyProxy, answer, closed_without_answer, head_lines, ok_handler,  # noqa: F401
                           origin_factory, raw_exchange, request_line, rewrite_rule, rewrite_section)


def page_handler(body, content_type=b"text/html", coding=None, chunked=False, extra=b""):
    def handler(conn, head, _):
        data = gzip.compress(body) if coding == b"gzip" else body
        lines = b"HTTP/1.1 200 OK\r\nContent-Type: " + content_type + b"\r\n" + extra
        if coding:
            lines += b"Content-Encoding: " + coding + b"\r\n"
        if chunked:
            half = len(data) // 2
            chunks = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in (data[:half], data[half:]) if p)
            conn.sendall(lines + b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n")
        else:
            conn.sendall(lines + b"Content-Length: %d\r\n\r\n" % len(data) + data)
        return True
    return handler


FOO_BAR = rewrite_section(rewrite_rule("foo", "bar", mime="text/html"))


@pytest.mark.parametrize("content_type, coding, chunked, want", [
    (b"text/html", None, False, b"bar bar bar"),
    (b"text/html; charset=utf-8", None, True, b"bar bar bar"),
    (b"text/html", b"gzip", False, b"bar bar bar"),
    (b"text/html", b"gzip", True, b"bar bar bar"),
    (b"text/plain", None, False, b"foo foo foo"),
])
def test_body_rule(tmp_path, origin_factory, content_type, coding, chunked, want):
    origin = origin_factory(page_handler(b"foo foo foo", content_type, coding, chunked))
    with PolicyProxy(tmp_path, FOO_BAR) as proxy:
        rc, body, head = curl(proxy, origin.url("/p"), "--compressed")
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        assert body == want
        if want != b"foo foo foo":
            assert proxy.wait_log("rewriting: foo matched 3 times in body")
            assert header_value(head, "Transfer-Encoding") is None
            if header_value(head, "Content-Encoding") is None:
                assert header_value(head, "Content-Length") == str(len(want))
        else:
            assert "matched" not in proxy.log_text()


def dechunk(data):
    out = b""
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return out
        out, data = out + data[:size], data[size + 2:]


# Without a buffering vote a chunked answer reaches an HTTP/1.1 client chunked, as it came.
@pytest.mark.parametrize("enabled, command, content_type", [
    (False, b"", b"text/html"),
    (True, b"xx--bypass[w].", b"text/html"),
    (True, b"", b"text/plain"),
])
def test_no_buffering_vote(tmp_path, origin_factory, enabled, command, content_type):
    origin = origin_factory(page_handler(b"foo foo foo", content_type, chunked=True))
    sections = rewrite_section(rewrite_rule("foo", "bar", mime="text/html"), enabled=enabled)
    with PolicyProxy(tmp_path, sections) as proxy:
        head, body = raw_exchange(proxy, b"GET http://%s127.0.0.1:%d/p HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  b"Connection: close\r\n\r\n" % (command, origin.port))
        assert head.startswith("HTTP/1.1 200"), head
        assert header_value(head, "Transfer-Encoding") == "chunked"
        assert dechunk(body) == b"foo foo foo"


@pytest.mark.parametrize("rules, body, want", [
    ([("x*", "-")], b"ab", b"-a-b-"),
    ([(r"\Aa", "b")], b"aaa", b"baa"),
    ([("a", "b"), ("b", "c")], b"ab", b"cc"),
    ([("foo", "bar")], b"x\0foo", b"x\0bar"),
])
def test_body_text_cases(tmp_path, origin_factory, rules, body, want):
    origin = origin_factory(page_handler(body))
    sections = rewrite_section(*[rewrite_rule(p, r, mime="text/html") for p, r in rules])
    with PolicyProxy(tmp_path, sections) as proxy:
        rc, got, head = curl(proxy, origin.url("/p"))
        assert rc == 0, head
        assert got == want
        assert header_value(head, "Content-Length") == str(len(want))


def test_runaway_pattern_leaves_the_page(tmp_path, origin_factory):
    page = b"a" * (100 * 1024) + b"b"
    origin = origin_factory(page_handler(page))
    sections = rewrite_section(rewrite_rule("(a+)+$", "X", mime="text/html"))
    with PolicyProxy(tmp_path, sections) as proxy:
        rc, got, head = curl(proxy, origin.url("/p"))
        assert rc == 0, head
        assert got == page
        assert proxy.wait_log("hit the match limits in body")


def test_request_header_rules(tmp_path, origin_factory):
    origin = origin_factory(ok_handler)
    sections = rewrite_section(
        rewrite_rule(r"User-Agent:[^\r]*", r"User-Agent:\ FernTest", parts="requestheader"),
        rewrite_rule(r"(Host:[^\r]*)", r"$1\r\nX-Added:\ 1", parts="requestheader"))
    with PolicyProxy(tmp_path, sections) as proxy:
        rc, _, head = curl(proxy, origin.url("/h"), "-A", "curl-agent")
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        lines = head_lines(origin.requests[-1][1])
        assert "User-Agent: FernTest" in lines
        assert "X-Added: 1" in lines


def test_a_rewritten_request_is_read_again_for_its_connection_and_url_commands(tmp_path, origin_factory):
    """What the rules make of the request decides as the client's own text would: a Connection
    header they turn to close ends the connection after the answer, and a URL command they add is
    taken out of the URL before it goes on."""
    origin = origin_factory(ok_handler)
    sections = rewrite_section(
        rewrite_rule(r"Connection:\ keep-alive", r"Connection:\ close", parts="requestheader"),
        rewrite_rule(r"http://127\.0\.0\.1:(\d+)/commanded", r"http://xx--fresh.127.0.0.1:$1/commanded",
                     parts="requestheader"))
    with PolicyProxy(tmp_path, sections) as proxy:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
                      % origin.url("/closing").encode())
            got = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                got += piece
        assert got.startswith(b"HTTP/1.1 200") and got.endswith(b"origin page"), got
        assert b"Connection: close" in got.split(b"\r\n\r\n")[0], got

        rc, _, head = curl(proxy, origin.url("/commanded"))
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        assert request_line(origin.requests[-1][1]).split(" ")[1] == "/commanded", origin.requests[-1][1]


@pytest.mark.parametrize("replacement", [r"Content-Length:\ 5", r"Transfer-Encoding:\ chunked"],
                         ids=["shorter-length", "chunked"])
def test_a_rewritten_framing_line_does_not_change_how_the_body_is_read(tmp_path, origin_factory, replacement):
    """The body on the client connection is framed as the client sent it: read by the framing a
    rule made, the rest of it would be taken for a request of its own."""
    origin = origin_factory(ok_handler)
    sections = rewrite_section(rewrite_rule(r"Content-Length:\ \d+", replacement, parts="requestheader"))
    smuggled = b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % origin.url("/smuggled").encode()
    body = b"0\r\n\r\n" + smuggled
    data = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (origin.url("/post").encode(), len(body))
            + body + b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % origin.url("/last").encode())
    with PolicyProxy(tmp_path, sections) as proxy:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
            s.sendall(data)
            got = b""
            for _ in range(1000):
                piece = s.recv(65536)
                if not piece:
                    break
                got += piece
    paths = [request_line(head).split(" ")[1] for _, head, _ in origin.requests]
    assert paths == ["/post", "/last"], (paths, got)
    assert origin.requests[0][2] == body
    assert got.count(b"HTTP/1.1 200") == 2, got


def test_request_line_deleted_is_an_invalid_request(tmp_path, origin_factory):
    origin = origin_factory(ok_handler)
    sections = rewrite_section(rewrite_rule(r"\AGET[^\n]*\n", "", parts="requestheader"))
    with PolicyProxy(tmp_path, sections) as proxy:
        assert closed_without_answer(proxy, b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     b"X-Other: 1\r\n\r\n" % origin.port)
        assert proxy.wait_log("request: invalid header received from 127.0.0.1")
    assert origin.requests == []


def test_response_header_rule(tmp_path, origin_factory):
    origin = origin_factory(page_handler(b"page", b"text/plain", extra=b"X-Origin: plain\r\n"))
    sections = rewrite_section(rewrite_rule(r"X-Origin:\ plain", r"X-Origin:\ changed", parts="responseheader"))
    with PolicyProxy(tmp_path, sections) as proxy:
        rc, body, head = curl(proxy, origin.url("/r"))
        assert rc == 0 and body == b"page"
        assert header_value(head, "X-Origin") == "changed"
        assert proxy.wait_log("rewriting: X-Origin:\\ plain matched 1 times in server header")


# An empty body is not given to the rules, even to one that matches the empty text.
@pytest.mark.parametrize("pattern, replacement, data, want", [
    ("1", "111", b"a=1&b=2", b"a=111&b=2"),
    ("x*", "Z", b"", b""),
])
def test_request_body_rule(tmp_path, origin_factory, pattern, replacement, data, want):
    origin = origin_factory(ok_handler)
    sections = rewrite_section(rewrite_rule(pattern, replacement, parts="requestbody"))
    with PolicyProxy(tmp_path, sections) as proxy:
        rc, _, head = curl(proxy, origin.url("/post"), "--data-binary", data.decode())
        assert rc == 0, head
        _, seen, body = origin.requests[-1]
        assert body == want
        assert "Content-Length: %d" % len(want) in head_lines(seen)
