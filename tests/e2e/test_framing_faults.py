"""Framing a hostile or careless origin cannot break: transfer codings before the chunking, bytes after a
complete response, an oversized header, and pipelined batches mixing large uploads with chunked downloads."""
import email.utils
import gzip
import os
import socket
import threading

import pytest

import fwproc
import scanners
from cacheproxy import CacheProxy, codes_for
from origins import Nginx, RoadProxy, ScriptedOrigin, recv_until

SPLIT = b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nX-Smuggled: yes\r\n\r\nSMUGGLED!"


def chunked(data, size=1000):
    out = b""
    for i in range(0, len(data), size):
        out += b"%x\r\n" % len(data[i:i + size]) + data[i:i + size] + b"\r\n"
    return out + b"0\r\n\r\n"


def read_head(f):
    status = f.readline()
    fields = {}
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        k, _, v = line.decode("latin-1").partition(":")
        fields.setdefault(k.strip().lower(), []).append(v.strip())
    return status, fields


def read_response(f, method=b"GET"):
    """(status line, header fields, body) framed the way a client must frame it (RFC 9112 6.3)."""
    status, fields = read_head(f)
    code = int(status.split()[1])
    if method == b"HEAD" or code in (204, 304) or 100 <= code < 200:
        return status, fields, b""
    codings = [c.strip().lower() for v in fields.get("transfer-encoding", []) for c in v.split(",") if c.strip()]
    if codings and codings[-1] == "chunked":
        body = b""
        for _ in range(1000000):
            size = int(f.readline().split(b";")[0], 16)
            if size == 0:
                while f.readline() not in (b"\r\n", b""):
                    pass
                return status, fields, body
            body += f.read(size)
            assert f.readline() == b"\r\n"
        raise AssertionError("endless chunked body")
    if codings:
        return status, fields, f.read()
    if "content-length" in fields:
        return status, fields, f.read(int(fields["content-length"][0]))
    return status, fields, f.read()


def connect(proxy):
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
    s.settimeout(30)
    return s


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


def token_of(head):
    return head.split(b" ", 2)[1]


@pytest.mark.parametrize("coding", [b"gzip, chunked", b"chunked"])
def test_bytes_after_a_chunked_response_reach_no_client(tmp_path, origin_factory, coding):
    """The origin answers /split/... with a chunked body followed by a whole second response; every other
    path gets a body naming it. The smuggled response must reach nobody, on any later request."""

    def handler(conn, head, body):
        path = token_of(head)
        if path.startswith(b"/split/"):
            payload = path * 50
            if coding.startswith(b"gzip"):
                payload = gzip.compress(payload)
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding + b"\r\n\r\n" + chunked(payload) + SPLIT)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(path), path))
        return True

    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy:
        for round_ in range(3):
            with connect(proxy) as s:
                f = s.makefile("rb")
                path = b"/split/%d" % round_
                s.sendall(b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: x\r\n\r\n" % (origin.port, path))
                status, fields, body = read_response(f)
                assert b" 200 " in status
                if coding.startswith(b"gzip"):
                    # The body still carries its gzip coding, and the client is told so.
                    assert fields["transfer-encoding"] == ["gzip, chunked"]
                    body = gzip.decompress(body)
                assert body == path * 50
                # The next requests, on this client connection and on a new one, get their own bodies.
                for n in range(3):
                    own = b"/own/%d/%d" % (round_, n)
                    s.sendall(b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: x\r\n\r\n" % (origin.port, own))
                    status, fields, body = read_response(f)
                    assert body == own, (body, fields)
            with connect(proxy) as s:
                own = b"/fresh/%d" % round_
                s.sendall(b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                          % (origin.port, own))
                data = recv_until(s, b"\x00")  # to the close
                assert data.endswith(b"\r\n\r\n" + own), data
                assert b"SMUGGLED" not in data


def test_transfer_coding_without_final_chunked_goes_out_close_delimited(tmp_path, origin_factory):
    payload = gzip.compress(b"close framed " * 1000)
    raw = chunked(payload)  # chunked first, gzip last: the chunk lines are body bytes to the close

    def handler(conn, head, body):
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + raw)
        return False

    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy, connect(proxy) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/c").encode())
        status, fields, body = read_response(s.makefile("rb"))
        assert fields["transfer-encoding"] == ["chunked, gzip"]
        assert "content-length" not in fields
        assert body == raw


@pytest.mark.parametrize("buffered", [False, True], ids=["streamed", "buffered"])
def test_a_cached_copy_under_a_transfer_coding_keeps_its_framing(tmp_path, origin_factory, buffered):
    """A stored response whose body still carries a transfer coding has no length to give: its copy
    goes out chunked or ends with the connection, and a request pipelined after it is never read
    as part of its body."""
    payload = gzip.compress(b"coded copy " * 200)

    def handler(conn, head, body):
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Type: text/html\r\n"
                     b"Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(payload))
        return True

    origin = origin_factory(handler)
    url = origin.url("/coded").encode()
    # The keyword filter makes the proxy buffer a page before it sends it.
    extra = scanners.keyword_section([("nowhere-to-be-found", 1)]) if buffered else ""
    with CacheProxy(tmp_path, extra=extra) as proxy:
        def served_from_cache():
            with connect(proxy) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url)
                status, fields, body = read_response(s.makefile("rb"))
            assert body == payload, (status, fields)
            return fields.get("x-cache", [""])[0].startswith("HIT")

        assert fwproc.wait_for(served_from_cache, 30)
        with connect(proxy) as s:
            f = s.makefile("rb")
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url
                      + b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/next").encode())
            status, fields, body = read_response(f)
            assert fields["x-cache"][0].startswith("HIT") and body == payload, (status, fields, body[-200:])
            assert "content-length" not in fields
            # Chunked, the connection goes on to the next answer; otherwise the close ended the copy.
            if fields["transfer-encoding"] == ["gzip, chunked"]:
                status, fields, body = read_response(f)
                assert b" 200 " in status and body == payload
            else:
                assert fields["transfer-encoding"] == ["gzip"] and fields["connection"] == ["close"]


@pytest.mark.parametrize("answer", [b"no header at all\nonly text\n",
                                    b"HTTP/1 200 OK\r\nX-Shape: not a status line\r\n\r\nthe rest"],
                         ids=["text", "misshapen-status-line"])
def test_an_answer_without_a_status_line_reaches_the_client_whole(tmp_path, origin_factory, answer):
    def handler(conn, head, body):
        conn.sendall(answer)
        return False

    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy, connect(proxy) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/old").encode())
        status, fields, body = read_response(s.makefile("rb"))
        assert status.startswith(b"HTTP/1.1 200 ") and body == answer, (status, fields, body)


def test_server_header_over_the_limit_is_a_bad_response(tmp_path, origin_factory):
    def handler(conn, head, body):
        filler = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"v" * 1000) for i in range(70))
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + filler + b"Content-Length: 2\r\n\r\nok")
        return True

    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy, connect(proxy) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/big").encode())
        status, fields, body = read_response(s.makefile("rb"))
        assert status.startswith(b"HTTP/1.1 400 "), status
        assert proxy.wait_log("Bad response from server")
        assert "failed" not in body.decode("latin-1").lower()


@pytest.mark.parametrize("coding_lines", [b"Transfer-Encoding: chunked, chunked\r\n",
                                          b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"],
                         ids=["one-line", "two-lines"])
@pytest.mark.parametrize("version", [b"HTTP/1.1", b"HTTP/1.0"], ids=["http11", "http10"])
def test_chunked_applied_twice_is_a_bad_response(tmp_path, origin_factory, coding_lines, version):
    def handler(conn, head, body):
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + coding_lines + b"\r\n" + chunked(b"CHUNKED-ONCE " * 10))
        return True

    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy, connect(proxy) as s:
        s.sendall(b"GET %s %s\r\nHost: x\r\n\r\n" % (origin.url("/twice").encode(), version))
        status, fields, body = read_response(s.makefile("rb"))
        assert status.startswith(b"HTTP/1.1 400 "), (status, fields)
        assert "transfer-encoding" not in fields or fields["transfer-encoding"] == ["chunked"], fields
        assert b"CHUNKED-ONCE" not in body
        assert proxy.wait_log("Bad response from server")


# ---- coded bodies for a client that does not take the coding ----

PLAIN = b"".join(b"plain line %07d of a body the origin sends gzip coded\n" % i for i in range(40000))  # ~2 MB
GOOD = gzip.compress(PLAIN)
CORRUPT = GOOD[:40] + bytes(b ^ 0x55 for b in GOOD[40:80]) + GOOD[80:]
TRUNCATED = GOOD[:len(GOOD) // 2]


@pytest.mark.parametrize("coded", [CORRUPT, TRUNCATED, GOOD], ids=["corrupt", "truncated", "over-the-limit"])
def test_coded_body_for_a_client_without_accept_encoding(tmp_path, origin_factory, coded):
    """A body that does not decode goes on as it came, with its coding and length; one that decodes to
    more than the buffer limit goes on decoded and chunked. Either way the connection carries the next
    request."""
    assert len(coded) < (1 << 20) < len(PLAIN)  # buffered whole while coded, over the limit decoded

    def handler(conn, head, body):
        if token_of(head) == b"/coded":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(coded) + coded)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext")
        return True

    origin = origin_factory(handler)
    with RoadProxy(tmp_path, maxdbuffer="1M") as proxy, connect(proxy) as s:
        f = s.makefile("rb")
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/coded").encode())
        status, fields, body = read_response(f)
        assert status.startswith(b"HTTP/1.1 200 "), status
        if coded is GOOD:
            assert "content-encoding" not in fields, fields
            assert "content-length" not in fields, fields
            assert fields["transfer-encoding"] == ["chunked"], fields
            assert body == PLAIN
        else:
            assert fields["content-encoding"] == ["gzip"], fields
            assert fields["content-length"] == [str(len(coded))], fields
            assert "transfer-encoding" not in fields, fields
            assert body == coded
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/next").encode())
        status, fields, body = read_response(f)
        assert status.startswith(b"HTTP/1.1 200 ") and body == b"next", (status, fields, body)


# ---- a buffered body the origin cuts short ----

# (trigger, how the origin cuts the body): a gzip body for a client that does not take the coding and
# a chunked body for an HTTP/1.0 client are both held whole before anything of them goes out.
BODY_CUTS = [("gzip-without-accept", "close-mid-chunk"), ("gzip-without-accept", "short-content-length"),
             ("http10-client", "close-mid-chunk")]


@pytest.mark.parametrize("trigger,cut", BODY_CUTS)
def test_a_buffered_body_cut_short_gets_the_error_page_and_no_200_record(tmp_path, origin_factory, trigger, cut):
    """Nothing of a buffered response has gone out when its body breaks off, so the client gets the
    error page rather than a bare close, and the access record shows that page, not the server's 200."""
    body = b"".join(b"line %05d of a body the origin never finishes\n" % i for i in range(2000))
    coding = b""
    if trigger.startswith("gzip"):
        body = gzip.compress(body)
        coding = b"Content-Encoding: gzip\r\n"
    part = body[:len(body) // 2]
    if cut == "close-mid-chunk":
        framing, sent = b"Transfer-Encoding: chunked\r\n", b"%x\r\n" % len(body) + part
    else:
        framing, sent = b"Content-Length: %d\r\n" % len(body), part

    def handler(conn, head, _):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + coding + framing + b"\r\n" + sent)
        return False

    origin = origin_factory(handler)
    url = origin.url("/cut")
    version = b"HTTP/1.0" if trigger == "http10-client" else b"HTTP/1.1"
    with RoadProxy(tmp_path) as proxy, connect(proxy) as s:
        s.sendall(b"GET %s %s\r\nHost: x\r\n\r\n" % (url.encode(), version))
        f = s.makefile("rb")
        status, fields = read_head(f)
        assert status.startswith(b"HTTP/1.1 502 "), status  # a bare close gives no status line at all
        page = f.read(int(fields["content-length"][0]))
        assert b"Bad Response" in page and part[:200] not in page
        assert codes_for(proxy, url, 1) == ["TCP_MISS/502"], fwproc.read(proxy.access_log)


# ---- pipelined batches against nginx ----

TEXT = b"".join(b"line %06d of a text served chunked through sub_filter\n" % i for i in range(3700))  # ~200 KB


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    n = Nginx(tmp_path_factory.mktemp("nginx"),
              extra="location /sub/ { sub_filter 'line' 'LINE'; sub_filter_once off; sub_filter_types text/plain; }")
    n.put("1k.bin", os.urandom(1024))
    os.makedirs(os.path.join(n.root, "sub"), exist_ok=True)
    n.put("sub/text.txt", TEXT)
    n.start()
    yield n
    n.stop()


def batch(nginx, mtime):
    base = "http://127.0.0.1:%d" % nginx.port
    since = email.utils.formatdate(int(mtime), usegmt=True)  # nginx answers 304 to its exact Last-Modified
    reqs = [
        (b"GET", b"GET %s/1k.bin HTTP/1.1\r\nHost: x\r\n\r\n" % base.encode()),
        (b"GET", b"GET %s/sub/text.txt HTTP/1.1\r\nHost: x\r\n\r\n" % base.encode()),
        (b"HEAD", b"HEAD %s/1k.bin HTTP/1.1\r\nHost: x\r\n\r\n" % base.encode()),
        (b"PUT", b"PUT %s/put-small HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" % base.encode()
         + b"p" * 3000),
        (b"PUT", b"PUT %s/put-large HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
         % (base.encode(), (1 << 20) + 1) + b"q" * ((1 << 20) + 1)),
        (b"GET", b"GET %s/1k.bin HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: %s\r\n\r\n"
         % (base.encode(), since.encode())),
        (b"GET", b"GET %s/sub/text.txt HTTP/1.0\r\nHost: x\r\n\r\n" % base.encode()),
    ]
    return reqs


def test_pipelined_batches_with_uploads_keep_every_response_whole(tmp_path, nginx):
    expected_text = TEXT.replace(b"line", b"LINE")
    mtime = os.path.getmtime(os.path.join(nginx.root, "1k.bin"))
    failures = []

    def client(n):
        try:
            for b in range(3):
                reqs = batch(nginx, mtime)
                with connect(proxy) as s:
                    s.sendall(b"".join(r for _, r in reqs))
                    f = s.makefile("rb")
                    results = [read_response(f, m) for m, _ in reqs]
                codes = [int(st.split()[1]) for st, _, _ in results]
                assert codes[0] == 200 and codes[1] == 200 and codes[2] == 200, codes
                assert codes[5] == 304 and codes[6] == 200, codes
                assert results[1][2] == expected_text and results[6][2] == expected_text
                assert len(results[0][2]) == 1024 and results[2][2] == b""
        except Exception as e:  # noqa: BLE001 - gathered and reported below
            failures.append("client %d: %r" % (n, e))

    with RoadProxy(tmp_path, maxubuffer="1M") as proxy:
        threads = [threading.Thread(target=client, args=(n,)) for n in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        assert not any(t.is_alive() for t in threads)
        assert failures == [], failures[:3]
        assert "transfer failed" not in proxy.log_text()


def own_body_handler(conn, head, body):
    """Answers every request with a body naming its path; a HEAD gets the header alone."""
    path = token_of(head)
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(path)
    conn.sendall(answer if head.startswith(b"HEAD ") else answer + path)
    return True


@pytest.mark.parametrize("method", [b"HEAD", b"head", b"Head"])
def test_a_head_in_any_case_reaches_the_origin_as_head(tmp_path, origin_factory, method):
    """A "head" is answered without a body here, so the origin must be asked the same: sent on as
    "head" it would answer with a body that lands in front of the next answer."""
    origin = origin_factory(own_body_handler)
    with RoadProxy(tmp_path) as proxy, connect(proxy) as s:
        f = s.makefile("rb")
        s.sendall(b"%s http://127.0.0.1:%d/first HTTP/1.1\r\nHost: x\r\n\r\n" % (method, origin.port))
        status, fields, body = read_response(f, b"HEAD")
        assert b" 200 " in status and body == b""
        s.sendall(b"GET http://127.0.0.1:%d/second HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port)
        assert read_response(f)[2] == b"/second"
    assert [h.split(b" ", 2)[:2] for _, h, _ in origin.requests] == [[b"HEAD", b"/first"], [b"GET", b"/second"]]


class RawListener:
    """A TCP peer on 127.0.0.1 that records every byte it gets, for tunnels."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.got = b""
        self.connected = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self.connected.set()
        with conn:
            conn.settimeout(30)
            try:
                while True:
                    piece = conn.recv(65536)
                    if not piece:
                        return
                    self.got += piece
            except OSError:
                return

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes an accept still waiting
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=30)


@pytest.mark.parametrize("framing", [b"Content-Length: 5\r\n", b"Transfer-Encoding: chunked\r\n"],
                         ids=["content-length", "chunked"])
def test_what_follows_a_connect_header_goes_through_the_tunnel(tmp_path, framing):
    """A CONNECT has no content: bytes after its header are the tunnel's, whatever framing it claims."""
    peer = RawListener()
    try:
        with RoadProxy(tmp_path, cportrange=str(peer.port)) as proxy, connect(proxy) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n%s\r\nhelloRAW" % (peer.port, framing))
            reply = recv_until(s, b"\r\n\r\n")
            assert b" 200 " in reply.split(b"\r\n")[0], reply
            assert fwproc.wait_for(lambda: peer.got == b"helloRAW", timeout=20), peer.got
    finally:
        peer.close()


@pytest.mark.parametrize("status", [b"204 No Content", b"103 Early Hints"])
@pytest.mark.parametrize("framing", [b"Content-Length: 38\r\n", b"Transfer-Encoding: chunked\r\n", b""],
                         ids=["content-length", "chunked", "none"])
def test_a_bodiless_answer_goes_out_without_a_framing_line(tmp_path, origin_factory, status, framing):
    def handler(conn, head, body):
        path = token_of(head)
        if path == b"/empty":
            conn.sendall(b"HTTP/1.1 " + status + b"\r\n" + framing + b"\r\n")
            if status.startswith(b"103"):
                conn.sendall(b"HTTP/1.1 204 No Content\r\n" + framing + b"\r\n")
            return True
        return own_body_handler(conn, head, body)

    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy, connect(proxy) as s:
        f = s.makefile("rb")
        s.sendall(b"GET http://127.0.0.1:%d/empty HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port)
        line, fields = read_head(f)
        while b" 1" in line[8:11]:  # interim answers the proxy passes on
            assert "content-length" not in fields and "transfer-encoding" not in fields, fields
            line, fields = read_head(f)
        assert b" 204 " in line, line
        assert "content-length" not in fields and "transfer-encoding" not in fields, fields
        s.sendall(b"GET http://127.0.0.1:%d/next HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port)
        assert read_response(f)[2] == b"/next"


def test_fields_named_by_connection_go_no_further(tmp_path, origin_factory):
    """Both ways: a field a Connection line names is for that hop only; the others pass."""
    def handler(conn, head, body):
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: X-Resp\r\nX-Resp: secret\r\nX-Keep: 1\r\n"
                     b"Content-Length: 2\r\n\r\nok")
        return True

    origin = origin_factory(handler)
    with RoadProxy(tmp_path) as proxy, connect(proxy) as s:
        f = s.makefile("rb")
        s.sendall(b"GET http://127.0.0.1:%d/hop HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, X-Hop, cookie\r\n"
                  b"X-Hop: 1\r\nCookie: a=b\r\nX-Other: 2\r\n\r\n" % origin.port)
        status, fields, body = read_response(f)
        assert body == b"ok"
        assert "x-resp" not in fields and fields.get("x-keep") == ["1"], fields
    [(_, head, _)] = origin.requests
    names = [l.split(b":")[0].lower() for l in head.split(b"\r\n")[1:] if b":" in l]
    assert b"x-other" in names and b"x-hop" not in names and b"cookie" not in names, head
