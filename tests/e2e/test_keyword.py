"""Keyword scoring of response bodies through the real proxy, against a scripted origin."""
import gzip
import re
import socket
import struct
import threading

import pytest

import fwproc
from origins import ScriptedOrigin, curl, recv_until
from scanners import PolicyProxy, keyword_section, templates_section

BOTH = b"<html><body><p>forbiddenword</p><p>antidote</p></body></html>\n"
REPEATED = b"<html><body>" + b"forbiddenword " * 10 + b"</body></html>\n"
CLEAN = b"<html><body>nothing to see</body></html>\n"
NUL_FIRST = b"<html>\0<body>forbiddenword</body></html>\n"
BACKTRACK = b"a" * (1 << 20) + b"b"
# Clean bodies of the largest size that goes out with its header in one write, and one byte more.
EDGE = (b"<p>nothing to see</p>\n" * 3000)[:65536]
EDGE_PLUS = EDGE + b"."

# path -> (Content-Type, body, coding: "plain", "gzip", "chunked" or "gzip-chunked")
PAGES = {
    "/both": ("text/html", BOTH, "plain"),
    "/both-plain": ("text/plain", BOTH, "plain"),
    "/both-gzip-chunked": ("text/html", BOTH, "gzip-chunked"),
    "/both-gzip": ("text/html", BOTH, "gzip"),
    "/both-chunked": ("text/html", BOTH, "chunked"),
    "/repeated": ("text/html", REPEATED, "plain"),
    "/clean": ("text/html", CLEAN, "plain"),
    "/nul": ("text/html", NUL_FIRST, "plain"),
    "/backtrack": ("text/plain", BACKTRACK, "plain"),
    "/edge": ("text/html", EDGE, "plain"),
    "/edge-plus": ("text/html", EDGE_PLUS, "plain"),
    "/edge-chunked": ("text/html", EDGE, "chunked"),
}


def answer(conn, head, body):
    path = head.split(b" ")[1].decode()
    ctype, data, coding = PAGES[path]
    lines = ["HTTP/1.1 200 OK", "Content-Type: " + ctype]
    if coding.startswith("gzip"):
        data = gzip.compress(data)
        lines.append("Content-Encoding: gzip")
    if coding.endswith("chunked"):
        lines.append("Transfer-Encoding: chunked")
        half = len(data) // 2
        payload = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in (data[:half], data[half:]) if p) + b"0\r\n\r\n"
    else:
        lines.append("Content-Length: %d" % len(data))
        payload = data
    if head.startswith(b"HEAD "):
        payload = b""
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + payload)
    return True


@pytest.fixture(scope="module")
def origin():
    o = ScriptedOrigin(answer).start()
    yield o
    o.stop()


def proxy_with(tmp_path, rules, **kw):
    templates = kw.pop("templates", None)
    extra = keyword_section(rules, **kw)
    if templates:
        extra += templates_section(tmp_path, templates)
    return PolicyProxy(tmp_path, extra)


def last_line(path, needle):
    lines = [l for l in fwproc.read(path).splitlines() if needle in l]
    return lines[-1] if lines else ""


@pytest.mark.parametrize("threshold, blocked", [(30, True), (31, False)])
def test_scores_add_up_and_block_at_the_threshold(origin, tmp_path, threshold, blocked):
    with proxy_with(tmp_path, [("forbiddenword", 60), ("antidote", -30)], threshold=threshold) as proxy:
        rc, body, head = curl(proxy, origin.url("/both"))
        assert rc == 0 and head.startswith("HTTP/1.1 200")
        if blocked:
            assert b"Page Blocked" in body
            assert proxy.wait_log("keyword filter: blocked: score:30 threshold:30")
            assert fwproc.wait_for(lambda: last_line(proxy.access_log, "/both"))
            assert "TCP_DENIED/200" in last_line(proxy.access_log, "/both")
            assert fwproc.wait_for(lambda: '"keyword-filter 30"' in last_line(proxy.extended_log, "/both"))
        else:
            assert body == BOTH
            assert "blocked: score" not in proxy.log_text()


@pytest.mark.parametrize("threshold", [30, 31])
def test_template_sees_score_and_threshold(origin, tmp_path, threshold):
    page = "<html><body>score=@SCORE@ threshold=@THRESHOLD@ filter=@FILTER@</body></html>"
    rules = [("forbiddenword", 60), ("antidote", -30)]
    with proxy_with(tmp_path, rules, threshold=threshold, template="kwblock",
                    templates={"kwblock": page}) as proxy:
        rc, body, _ = curl(proxy, origin.url("/both"))
        assert rc == 0
        if threshold == 30:
            assert body == b"<html><body>score=30 threshold=30 filter=KeyWord Filter</body></html>"
        else:
            assert body == BOTH  # SCORE and THRESHOLD were set, but the page passes unchanged


def test_unknown_template_falls_back_to_the_builtin_page(origin, tmp_path):
    with proxy_with(tmp_path, [("forbiddenword", 60)], threshold=10, template="no-such-template") as proxy:
        rc, body, _ = curl(proxy, origin.url("/both"))
        assert rc == 0 and b"Page Blocked" in body
        assert proxy.wait_log("template no-such-template not found, sending blocked")


@pytest.mark.parametrize("path, rules, threshold, blocked", [
    ("/repeated", [("forbiddenword", 60)], 100, False),              # ten occurrences count once
    ("/both-gzip-chunked", [("forbiddenword", 60)], 60, True),       # decoded before scoring
    ("/both-gzip", [("forbiddenword", 60)], 60, True),
    ("/nul", [("forbiddenword", 60)], 60, True),                     # a NUL does not hide what follows
    ("/both-plain", [("forbiddenword", 60, "text/html")], 60, False),  # Content-Type condition
    ("/both", [("forbiddenword", 60, "text/html")], 60, True),
    ("/clean", [("absent", 10), ("", 50)], 50, True),                # no keyword: counts on a buffered body
    ("/clean", [("forbiddenword", 60)], 0, False),                   # score 0 passes threshold 0
    ("/both", [("forbiddenword", 60)], 0, True),
    ("/clean", [("forbiddenword", 60)], -5, False),
    ("/both", [("forbiddenword", 1)], -5, True),
])
def test_scoring_table(origin, tmp_path, path, rules, threshold, blocked):
    with proxy_with(tmp_path, rules, threshold=threshold) as proxy:
        rc, body, _ = curl(proxy, origin.url(path))
        assert rc == 0
        assert (b"Page Blocked" in body) == blocked, body[:200]
        if not blocked:
            assert body == PAGES[path][1]


def raw_get(proxy, url, host_line):
    """An HTTP/1.1 GET through the proxy on a raw socket; returns the whole answer's bytes."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, host_line)).encode())
        return recv_until(s, b"\0never\0")


def read_answer(sock, rest, has_body):
    """One answer with a Content-Length from a kept connection: (header, body, bytes after it)."""
    data = rest
    for _ in range(10000):
        if b"\r\n\r\n" in data:
            break
        piece = sock.recv(65536)
        assert piece, "connection closed before a header"
        data += piece
    head, _, data = data.partition(b"\r\n\r\n")
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    assert m, head
    length = int(m.group(1)) if has_body else 0
    for _ in range(10000):
        if len(data) >= length:
            break
        piece = sock.recv(65536)
        assert piece, "connection closed inside a body"
        data += piece
    return head, data[:length], data[length:], int(m.group(1))


# Scored but passed bodies of every size around the one-write limit, the coded and chunked ones
# answered decoded with a length, and a HEAD between them, one after another on one connection.
KEPT_SEQUENCE = [("GET", "/clean"), ("GET", "/edge"), ("HEAD", "/edge"), ("GET", "/edge-plus"),
                 ("GET", "/both"), ("GET", "/edge-chunked"), ("GET", "/both-gzip"), ("GET", "/clean")]


def test_buffered_answers_keep_their_bytes_and_framing_on_a_kept_connection(origin, tmp_path):
    with proxy_with(tmp_path, [("forbiddenword", 60)], threshold=1000) as proxy:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
            rest = b""
            for method, path in KEPT_SEQUENCE:
                s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                           % (method, origin.url(path), origin.port)).encode())
                head, body, rest, length = read_answer(s, rest, method == "GET")
                want = PAGES[path][1]
                assert head.startswith(b"HTTP/1.1 200"), (path, head)
                assert length == len(want), (path, head)
                assert body == (want if method == "GET" else b""), path
                assert b"transfer-encoding" not in head.lower() and b"content-encoding" not in head.lower()
            assert rest == b""


def test_rule_without_keyword_never_makes_the_body_buffered(origin, tmp_path):
    # Only a vote makes the chunked answer buffered; without one it reaches the HTTP/1.1 client
    # chunked and unscored.
    with proxy_with(tmp_path, [("", 60)], threshold=10) as proxy:
        reply = raw_get(proxy, origin.url("/both-chunked"), "127.0.0.1:%d" % origin.port)
        head = reply.split(b"\r\n\r\n", 1)[0].lower()
        assert b"transfer-encoding: chunked" in head
        assert b"Page Blocked" not in reply


@pytest.mark.parametrize("how", ["bypass", "disabled"])
def test_no_vote_when_bypassed_or_disabled(origin, tmp_path, how):
    with proxy_with(tmp_path, [("forbiddenword", 60)], threshold=10, enabled=how == "bypass") as proxy:
        if how == "bypass":
            url = "http://xx--bypass[k].127.0.0.1:%d/both-chunked" % origin.port
        else:
            url = origin.url("/both-chunked")
        reply = raw_get(proxy, url, "127.0.0.1:%d" % origin.port)
        head = reply.split(b"\r\n\r\n", 1)[0].lower()
        assert head.startswith(b"http/1.1 200")
        assert b"transfer-encoding: chunked" in head
        assert b"forbiddenword" in reply and b"Page Blocked" not in reply


def test_score_page(origin, tmp_path):
    rules = [("forbiddenword", 60), ("antidote", -30)]
    with proxy_with(tmp_path, rules, threshold=1000) as proxy:
        rc, body, head = curl(proxy, "http://xx--score.127.0.0.1:%d/both" % origin.port)
        assert rc == 0 and head.startswith("HTTP/1.1 200")
        assert "text/html" in head
        text = body.decode()
        assert "<title>Keyword score for 127.0.0.1/both</title>" in text
        assert re.search(r'<table class="bigdialog">.*Keyword score for 127\.0\.0\.1/both.*'
                         r'<td align="center">30</td>', text, re.S), text


def test_score_page_when_disabled_shows_zero(origin, tmp_path):
    # The gzip page is buffered for a client without Accept-Encoding even with no vote.
    with proxy_with(tmp_path, [("forbiddenword", 60)], threshold=1000, enabled=False) as proxy:
        rc, body, _ = curl(proxy, "http://xx--score.127.0.0.1:%d/both-gzip" % origin.port)
        assert rc == 0
        assert re.search(r'<td align="center">0</td>', body.decode()), body


def test_score_page_escapes_the_path(origin, tmp_path):
    with proxy_with(tmp_path, [("", 5)], threshold=1000) as proxy:
        PAGES["/<b>x"] = ("text/html", CLEAN, "gzip")
        try:
            reply = raw_get(proxy, "http://xx--score.127.0.0.1:%d/<b>x" % origin.port, "127.0.0.1")
        finally:
            del PAGES["/<b>x"]
        assert b"<b>x" not in reply
        assert b"&lt;b&gt;x" in reply


def test_a_page_built_to_exhaust_a_pattern_is_blocked_by_it(origin, tmp_path):
    # Cut by the match limit, the search counts as found: bait that makes the pattern backtrack
    # cannot carry a page past the rule.
    with proxy_with(tmp_path, [("(a+)+$", 60), ("(a+)+$", -60)], threshold=10) as proxy:
        rc, body, _ = curl(proxy, origin.url("/backtrack"))
        assert rc == 0 and b"Page Blocked" in body
        assert proxy.wait_log("keyword filter: blocked: score:60 threshold:10")
        assert proxy.log_text().count("pattern (a+)+$ reached its matching limit, counted as found") == 1
        assert proxy.log_text().count("pattern (a+)+$ reached its matching limit, counted as not found") == 1


def tcp_entry_present(local_port, remote_port):
    """True while /proc/net/tcp holds a connection from 127.0.0.1:local_port to 127.0.0.1:remote_port."""
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote = fields[1].rsplit(":", 1), fields[2].rsplit(":", 1)
            if int(local[1], 16) == local_port and int(remote[1], 16) == remote_port:
                return True
    return False


def test_page_for_a_client_that_reset_is_not_taken_for_a_missing_template(tmp_path):
    # The origin answers only once the client has reset its connection, so the page write is the
    # first thing the proxy sends to a dead socket.
    release = threading.Event()

    def slow(conn, head, body):
        if not release.wait(30):
            return False
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n%s" % (len(BOTH), BOTH))
        return True

    slow_origin = ScriptedOrigin(slow).start()
    try:
        with proxy_with(tmp_path, [("forbiddenword", 60)], threshold=10, template="kwpage",
                        templates={"kwpage": "<html><body>score @SCORE@</body></html>"}) as proxy:
            s = socket.create_connection(("127.0.0.1", proxy.port), timeout=20)
            client_port = s.getsockname()[1]
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                       % (slow_origin.url("/reset"), slow_origin.port)).encode())
            assert fwproc.wait_for(lambda: slow_origin.requests, timeout=20)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()  # a reset
            # The proxy's end leaves the table once the reset has reached it.
            assert fwproc.wait_for(lambda: not tcp_entry_present(proxy.port, client_port), timeout=20)
            release.set()

            assert proxy.wait_log("sending kwpage failed", timeout=20)
            assert fwproc.wait_for(lambda: "/reset" in fwproc.read(proxy.access_log), timeout=20)
            assert fwproc.wait_for(lambda: proxy.thread_count() <= proxy.idle_threads, timeout=30)
            log = proxy.log_text()
            assert "not found" not in log, log
            assert "sending blocked" not in log and "sent blocked" not in log

            # The worker took no other request's time: the next one is answered.
            rc, body, _ = curl(proxy, slow_origin.url("/next"), timeout=40)
            assert rc == 0 and b"Page Blocked" not in body and b"score 60" in body
    finally:
        release.set()
        slow_origin.stop()
