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
from test_profiles import profile_rule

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


@pytest.fixture
def gated_proxy(tmp_path):
    # The writer's relay waits out an origin held until the followers have joined.
    p = CacheProxy(tmp_path, ctimeout=60).start()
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
    with CacheProxy(tmp_path, pause=None) as p:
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
                  + (b"Content-Length: %d\r\n\r\n" % len(body) if method == "POST" or body else b"\r\n") + body)
        data = b""
        for _ in range(100000):
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


CACHEABILITY = [
    # (case, request header lines, URL credentials, method [body], response status, response lines, stored)
    ("authorization", "Authorization: Basic dTpw\r\n", "", "GET", "200 OK", "", False),
    ("range", "Range: bytes=0-1\r\n", "", "GET", "200 OK", "", False),
    ("url user", "", "u:p@", "GET", "200 OK", "", False),
    ("post", "", "", "POST", "200 OK", "", False),
    ("get with a body", "", "", "GET q=alice", "200 OK", "", False),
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
        method, _, sent = method.partition(" ")  # a method with what its body says
        bodies = [raw_get(proxy, target, req, method, sent.encode())[1] for _ in range(2)]
        assert origin.counts["/c"] == (1 if stored else 2), bodies
        assert bodies[1] == (b"body 1" if stored else b"body 2")
    finally:
        origin.stop()


# (Age the origin sent, least Age of the served copy); None: not delta-seconds, so the copy counts
# only its time here. A value too large to hold is the largest age, never dropped.
AGES_ARRIVED_WITH = [("1000", 1000), ("2147483648", 2**31), ("99999999999", 2**31),
                     ("99999999999999999999999", 2**31), ("-1", None), ("1x", None), ("1e3", None)]


@pytest.mark.parametrize("arrived,least", AGES_ARRIVED_WITH)
def test_a_copy_carries_one_age_counting_the_age_it_arrived_with(proxy, arrived, least):
    origin = scripted_origin({"/aged": lambda n: ("200 OK", "Cache-Control: max-age=3000\r\nAge: %s\r\n" % arrived,
                                                  b"aged")})
    try:
        first, _ = raw_get(proxy, origin.url("/aged"))
        head, body = raw_get(proxy, origin.url("/aged"))
        assert body == b"aged" and origin.counts["/aged"] == 1, head
        ages = [l.split(":", 1)[1].strip() for l in head.split("\r\n")[1:] if l.lower().startswith("age:")]
        assert len(ages) == 1, head
        if least is None:
            assert int(ages[0]) < 1000, head
        else:
            assert least <= int(ages[0]) < least + 1000, head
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


def test_a_copy_fetched_in_plain_is_never_served_to_a_request_over_tls(nginx, proxy):
    """A plain answer from the port a client asked to reach over TLS is anyone's on the path: it is
    not what that client gets. Here the port speaks plain HTTP, so the TLS fetch can only fail."""
    plain = nginx.url("a")
    rc, body, _ = curl(proxy, plain)
    assert rc == 0 and body == FILES["a"]
    assert codes_for(proxy, plain, 1) == ["TCP_MISS/200"]
    over_tls = plain.replace("http://127.0.0.1", "http://xx--https.127.0.0.1")
    rc, body, head = curl(proxy, over_tls)
    assert body != FILES["a"]
    assert not (header_value(head, "X-Cache") or "").startswith("HIT"), head
    # The plain copy stays the plain request's.
    rc, body, head = curl(proxy, plain)
    assert rc == 0 and body == FILES["a"] and header_value(head, "X-Cache").startswith("HIT"), head
    # The cache page looks at the copy the request would be served.
    rc, page, _ = curl(proxy, plain.replace("http://127.0.0.1", "http://xx--https.xx--cache.127.0.0.1"))
    assert rc == 0 and b"Nothing found" in page and b"<tr><td>Size</td>" not in page, page
    rc, page, _ = curl(proxy, plain.replace("http://127.0.0.1", "http://xx--cache.127.0.0.1"))
    assert rc == 0 and b"Nothing found" not in page and b"<tr><td>Size</td>" in page, page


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


def cache_directives(head):
    """Every Cache-Control directive of a response header, over all its lines, in order."""
    return [d.strip() for line in head.split("\r\n")[1:] if line.lower().startswith("cache-control:")
            for d in line.split(":", 1)[1].split(",")]


@pytest.mark.parametrize("directive", ["private", "no-store", "no-cache", "must-revalidate"])
def test_a_directive_on_an_earlier_cache_control_line_counts_and_reaches_the_client(proxy, directive):
    """A later line must neither hide the directive from the client nor let the copy be served again
    without asking the origin."""
    origin = scripted_origin({"/cc": lambda n: ("200 OK", "Cache-Control: %s\r\nCache-Control: max-age=600\r\n"
                                                % directive, b"page %d" % n)})
    try:
        for n in (1, 2):
            head, body = raw_get(proxy, origin.url("/cc"))
            assert body == b"page %d" % n, head
            assert cache_directives(head) == [directive, "max-age=600"], head
        assert origin.counts["/cc"] == 2
    finally:
        origin.stop()


# Answers without a status line the proxy could read: two cut inside the status line and one that
# never had one. Each is relayed as the body of a made-up 200.
NO_STATUS_LINE = [b"HTT", b"H", b"<p>an old server's page</p>\n"]


@pytest.mark.parametrize("answer", NO_STATUS_LINE, ids=["cut", "one byte", "http/0.9"])
def test_an_answer_without_a_parsed_status_line_is_relayed_but_never_stored(proxy, answer):
    count = [0]

    def handler(conn, head, body):
        count[0] += 1
        conn.sendall(answer)
        return False

    origin = ScriptedOrigin(handler).start()
    try:
        url = origin.url("/old")
        for n in (1, 2):
            head, body = raw_get(proxy, url)
            assert head.startswith("HTTP/1.1 200") and body == answer, (head, body)
            assert count[0] == n
        # Offline serves any stored copy: there is none.
        head, body = raw_get(proxy, "http://xx--offline.127.0.0.1:%d/old" % origin.port)
        assert head.startswith("HTTP/1.1 404"), head
        assert "create: " + url not in proxy.log_text()
    finally:
        origin.stop()


def test_a_gzip_copy_reaches_a_client_without_the_coding_decoded(tmp_path):
    text = b"fern watch cached text\n" * 2000
    coded = gzip.compress(text)
    origin = scripted_origin({"/z": lambda n: ("200 OK", "Cache-Control: max-age=300\r\nContent-Encoding: gzip\r\n"
                                               "Content-Type: text/plain\r\n", coded)})
    try:
        with CacheProxy(tmp_path, compressin="true") as p:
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
    with CacheProxy(tmp_path, cache=dict(refresh=(dict(cache_allowed=False),))) as p:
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
        with CacheProxy(tmp_path, cache=dict(max_object_size="1000000")) as p:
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


# ---- Clients sharing one download ----

def curl_start(proxy, url, out_path, *args):
    """curl through the proxy in the background, the body into out_path; returns the process."""
    return subprocess.Popen(["curl", "-sS", "--max-time", "60", "-x", "127.0.0.1:%d" % proxy.port, "-o", out_path,
                             "-H", "Expect:"] + list(args) + [url], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def gated_origin(body, gate, cut_at=None, chunked=False, later_whole=True):
    """Sends the first MiB of `body`, waits for `gate`, then the rest (or closes when `cut_at` is
    set, after that many bytes). Later requests get the whole body at once when `later_whole`."""
    def handler(conn, head, _):
        first = len(origin.requests) == 1
        lines = b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\n"
        lines += b"Transfer-Encoding: chunked\r\n\r\n" if chunked else b"Content-Length: %d\r\n\r\n" % len(body)

        def send(part):
            if part:
                conn.sendall(b"%x\r\n%s\r\n" % (len(part), part) if chunked else part)

        conn.sendall(lines)
        if not first and later_whole:
            send(body)
        else:
            send(body[:1 << 20])
            gate.wait(30)
            if cut_at is not None:
                return False
            for i in range(1 << 20, len(body), 1 << 18):
                send(body[i:i + (1 << 18)])
        if chunked:
            conn.sendall(b"0\r\n\r\n")
        return True

    origin = ScriptedOrigin(handler).start()
    return origin


def test_clients_during_a_download_share_one_fetch(gated_proxy, tmp_path):
    proxy = gated_proxy
    body = os.urandom(5 * 1000 * 1000)
    gate = threading.Event()
    origin = gated_origin(body, gate)
    try:
        url = origin.url("/five")
        first = curl_start(proxy, url, str(tmp_path / "first"))
        assert proxy.wait_log("cache: create: " + url, timeout=30)
        followers = [curl_start(proxy, url, str(tmp_path / ("f%d" % i))) for i in range(10)]
        assert fwproc.wait_for(lambda: proxy.log_text().count("cache: sending file while being written") >= 10, 30), \
            proxy.log_text()
        gate.set()
        for c in [first] + followers:
            assert c.wait(timeout=90) == 0
        for name in ["first"] + ["f%d" % i for i in range(10)]:
            assert digest((tmp_path / name).read_bytes()) == digest(body), name
        assert len(origin.requests) == 1
        codes = codes_for(proxy, url, 11)
        assert codes.count("TCP_HIT/200") == 10 and codes.count("TCP_MISS/200") == 1
    finally:
        gate.set()
        origin.stop()


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_a_writer_that_aborts_fails_every_client(gated_proxy, tmp_path, chunked):
    proxy = gated_proxy
    body = os.urandom(5 * 1000 * 1000)
    gate = threading.Event()
    origin = gated_origin(body, gate, cut_at=1 << 20, chunked=chunked)
    try:
        url = origin.url("/cut")
        first = curl_start(proxy, url, str(tmp_path / "first"))
        assert proxy.wait_log("cache: create: " + url, timeout=30)
        followers = [curl_start(proxy, url, str(tmp_path / ("f%d" % i))) for i in range(3)]
        # An HTTP/1.0 follower reads a body of unknown length to the close, so it must see a reset
        # (or, when it waits for the whole body, an error page), never a clean end of a 200.
        old_client = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
        old_client.sendall(("GET %s HTTP/1.0\r\n\r\n" % url).encode())
        following = ("cache: sending file while being written", "cache: reading file while being written")
        assert fwproc.wait_for(lambda: sum(proxy.log_text().count(f) for f in following) >= 4, 30), \
            proxy.log_text()
        gate.set()
        for c in [first] + followers:
            assert c.wait(timeout=90) in (18, 56)
        ending, answer = None, b""
        try:
            for _ in range(100000):
                piece = old_client.recv(1 << 20)
                if not piece:
                    ending = "close"
                    break
                answer += piece
        except ConnectionResetError:
            ending = "reset"
        finally:
            old_client.close()
        assert ending == "reset" or not answer.split(b"\r\n", 1)[0].endswith(b" 200 OK"), answer[:200]
        assert fwproc.wait_for(lambda: "process: transfer failed" in proxy.log_text(), 15)
        rc, got, _ = curl(proxy, url)
        assert rc == 0 and digest(got) == digest(body)
        assert codes_for(proxy, url, 6)[5] == "TCP_MISS/200"
    finally:
        gate.set()
        origin.stop()


# ---- URL commands and request directives ----

def test_fresh_fetches_again(nginx, proxy):
    url = nginx.url("a")
    for _ in range(2):
        assert curl(proxy, url)[0] == 0
    head, body = raw_get(proxy, "http://xx--fresh.127.0.0.1:%d/a" % nginx.port)
    assert head.startswith("HTTP/1.1 200") and body == FILES["a"]
    assert codes_for(proxy, url, 3) == ["TCP_MISS/200", "TCP_HIT/200", "TCP_MISS/200"]


def test_offline_serves_a_stale_copy_with_a_warning_and_nothing_without_one(proxy):
    past = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() - 300))
    origin = scripted_origin({"/old": lambda n: ("200 OK", "Expires: %s\r\n" % past, b"old copy"),
                              "/none": lambda n: ("200 OK", "Cache-Control: max-age=300\r\n", b"x")})
    try:
        head, body = raw_get(proxy, "http://xx--offline.127.0.0.1:%d/none" % origin.port)
        assert head.startswith("HTTP/1.1 404"), head
        assert "/none" not in origin.counts
        assert curl(proxy, origin.url("/old"))[1] == b"old copy"
        head, body = raw_get(proxy, "http://xx--offline.127.0.0.1:%d/old" % origin.port)
        assert head.startswith("HTTP/1.1 200") and body == b"old copy"
        assert header_value(head, "Warning") == "110 stale cache"
        assert header_value(head, "X-Cache").startswith("HIT")
        # The client may take a copy stale for up to ten minutes.
        head, body = raw_get(proxy, origin.url("/old"), "Cache-Control: max-stale=600\r\n")
        assert body == b"old copy" and header_value(head, "Warning") == "110 stale cache"
        assert origin.counts["/old"] == 1
        # Without it the stale copy is fetched again.
        head, body = raw_get(proxy, origin.url("/old"))
        assert header_value(head, "X-Cache").startswith("MISS") and origin.counts["/old"] == 2
    finally:
        origin.stop()


def test_a_buffered_download_that_outlives_its_wait_answers_with_the_download_page(tmp_path):
    gate = threading.Event()
    body = b"slow text " * 50000

    def slow(conn, head, _):
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Type: text/html\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body))
        conn.sendall(body[:1000])
        sent = 1000
        # A slow origin: a little every tenth of a second until the test lets it finish.
        for _ in range(300):
            if gate.wait(0.1):
                break
            conn.sendall(body[sent:sent + 10])
            sent += 10
        conn.sendall(body[sent:])
        return True

    origin = ScriptedOrigin(slow).start()
    extra = scanners.keyword_section([("nowhere-to-be-found", 1)])
    try:
        with CacheProxy(tmp_path, extra=extra, bufferwait=1) as p:
            url = origin.url("/slow")
            rc, page, _ = curl(p, url)
            assert rc == 0 and b"Transferred " in page and (b" of %d bytes" % len(body)) in page, page[:500]
            rc, page2, _ = curl(p, url)
            assert rc == 0 and b"Transferred " in page2 and (b" of %d bytes" % len(body)) in page2
            gate.set()
            codes_for(p, url, 1)  # written once the download is complete
            rc, got, head = curl(p, url)
            assert rc == 0 and got == body
            assert header_value(head, "X-Cache").startswith("HIT")
            assert len(origin.requests) == 1
    finally:
        gate.set()
        origin.stop()


def paused_chunks_origin(first, rest, mime="text/html", sent_first=None):
    """An origin answering every request with a chunked body: `first`, a pause past a one-second
    buffering wait, then `rest`."""

    def handler(conn, head, _):
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Type: %s\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n" % (mime.encode(), len(first), first))
        if sent_first:
            sent_first.set()
        time.sleep(2)  # the pause the tests are about, not a wait for readiness
        conn.sendall(b"%x\r\n%s\r\n0\r\n\r\n" % (len(rest), rest))
        return False

    return ScriptedOrigin(handler).start()


def buffering_proxy(tmp_path):
    """A caching proxy that buffers pages (for a keyword rule) up to 1 KiB and waits one second."""
    extra = scanners.keyword_section([("nowhere-to-be-found", 1)])
    return CacheProxy(tmp_path, extra=extra, bufferwait=1, maxdbuffer="1K")


def test_a_download_past_its_wait_and_its_buffer_limit_is_completed_into_the_cache(tmp_path):
    # The client gets the download page; the body then grows past the buffering limit, and still
    # goes whole into the cache for the client told to come back.
    first, rest = b"A" * 500, b"B" * 3000
    origin = paused_chunks_origin(first, rest)
    try:
        with buffering_proxy(tmp_path) as p:
            url = origin.url("/slow")
            rc, page, _ = curl(p, url)
            assert rc == 0 and b"Transferred " in page, page[:300]
            assert codes_for(p, url, 1) == ["TCP_MISS/200"]  # written once the download is complete
            assert "transfer failed" not in p.log_text()
            rc, got, head = curl(p, url)
            assert rc == 0 and got == first + rest
            assert header_value(head, "X-Cache").startswith("HIT")
            assert len(origin.requests) == 1
    finally:
        origin.stop()


def test_a_validator_of_the_client_does_not_confirm_the_stored_copy(tmp_path):
    # The client holds version 2 and says so; the stored copy is version 1. A 304 earned by the
    # client's validator must not renew the proxy's old copy.
    old, new = b"old version body", b"NEW version body"

    def handler(conn, head, _):
        if len(origin.requests) == 1:
            conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=1\r\nETag: \"v1\"\r\n"
                         b"Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(old), old))
        elif b'if-none-match: "v2"' in head.lower():
            conn.sendall(b"HTTP/1.1 304 Not Modified\r\nETag: \"v2\"\r\nCache-Control: max-age=300\r\n\r\n")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nETag: \"v2\"\r\n"
                         b"Last-Modified: Tue, 02 Jan 2024 00:00:00 GMT\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(new), new))
        return False

    origin = ScriptedOrigin(handler).start()
    try:
        with CacheProxy(tmp_path) as p:
            url = origin.url("/e")
            head, body = raw_get(p, url)
            assert body == old
            codes_for(p, url, 1)
            # Stale after its second: not a wait for readiness, the age has to pass.
            time.sleep(2.1)
            head, body = raw_get(p, url, 'If-None-Match: "v2"\r\n')
            assert body == new, head
            assert all(b"if-none-match" not in r[1].lower() for r in origin.requests[1:])
            head, body = raw_get(p, url)
            assert body == new
    finally:
        origin.stop()


# A page for the keyword filter is relayed by chunks; other types went through a writer that the
# buffering wait freed the client socket under.
@pytest.mark.parametrize("mime", ["text/html", "text/plain"])
def test_a_body_streamed_after_buffering_is_not_cut_by_the_buffering_wait(tmp_path, mime):
    # The body passes the buffering limit and goes on streamed; its next block comes after the
    # buffering wait has run out, when the client already holds the header and part of the body.
    first, rest = b"A" * 2000, b"B" * 10
    sent_first = threading.Event()
    origin = paused_chunks_origin(first, rest, mime, sent_first)
    try:
        with buffering_proxy(tmp_path) as p:
            with socket.create_connection(("127.0.0.1", p.port), timeout=30) as s:
                s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % origin.url("/slow").encode())
                data = fwproc.read_to_close(s)
            head, _, body = data.partition(b"\r\n\r\n")
            assert sent_first.is_set() and head.startswith(b"HTTP/1.1 200"), data[:500]
            assert body == first + rest, body[-500:]
            assert p.proc.poll() is None
    finally:
        origin.stop()


# ---- Modules that see a served copy ----

def test_an_icp_query_for_a_cached_url_gets_a_hit(nginx, tmp_path):
    from test_icp_server import ICP_OP_HIT, ICP_OP_MISS, Client, free_udp_port, query
    for attempt in range(5):  # a UDP port picked free may be taken before the proxy binds it
        icpport = free_udp_port()
        directory = tmp_path / str(attempt)
        directory.mkdir()
        p = CacheProxy(directory, cache=dict(icpport=icpport)).start()
        p.icpport = icpport
        fwproc.wait_for(lambda: "ICP: network: listening" in p.log_text() or "failed to start ICP" in p.log_text())
        if "ICP: network: listening" in p.log_text():
            break
        p.stop()
    try:
        url = nginx.url("a")
        assert curl(p, url)[0] == 0
        client = Client(p)
        try:
            client.send(query(1, url.encode()))
            assert client.receive()["opcode"] == ICP_OP_HIT
            client.send(query(2, nginx.url("img.png").encode()))
            assert client.receive()["opcode"] == ICP_OP_MISS
        finally:
            client.close()
    finally:
        p.stop()


def test_a_clean_copy_is_not_scanned_again(tmp_path_factory, tmp_path):
    clamd = scanners.Clamd(tmp_path_factory.mktemp("clamd")).start()
    page = b"<html>" + b"clean text " * 1000 + b"</html>"
    origin = scripted_origin({"/clean": lambda n: ("200 OK", "Cache-Control: max-age=300\r\nContent-Type: text/html\r\n",
                                                   page)})
    try:
        with CacheProxy(tmp_path, extra=scanners.clamav_section(clamd.socket_path)) as p:
            for _ in range(2):
                rc, body, _ = curl(p, origin.url("/clean"))
                assert rc == 0 and body == page
            assert p.wait_log("ClamAV: cached file already checked for viruses")
            assert p.log_text().count("ClamAV: no viruses found") == 1
            assert codes_for(p, origin.url("/clean"), 2) == ["TCP_MISS/200", "TCP_HIT/200"]
    finally:
        origin.stop()
        clamd.stop()


def test_a_copy_whose_scan_failed_is_scanned_again(tmp_path):
    page = b"<html>" + b"unscanned text " * 1000 + b"</html>"
    origin = scripted_origin({"/unscanned": lambda n: ("200 OK", "Cache-Control: max-age=300\r\n"
                                                       "Content-Type: text/html\r\n", page)})
    try:
        # No scanner answers: the page passes, but is not taken for a clean one.
        with fwproc.closed_port() as closed, \
                CacheProxy(tmp_path, extra=scanners.clamav_section("127.0.0.1", port=closed)) as p:
            for _ in range(2):
                rc, body, _ = curl(p, origin.url("/unscanned"))
                assert rc == 0 and body == page
            assert codes_for(p, origin.url("/unscanned"), 2) == ["TCP_MISS/200", "TCP_HIT/200"]
            assert p.log_text().count("ClamAV: failed to check file for viruses") == 2
            assert "already checked for viruses" not in p.log_text()
    finally:
        origin.stop()



@pytest.mark.parametrize("unscanned_by", ["profile without a scan rule", "bypass command"])
def test_a_copy_stored_unscanned_is_scanned_for_a_client_whose_rules_ask(tmp_path, unscanned_by):
    """The first client's rules ask for no scan (its profile has no scan rule, or it bypasses the
    scanner), yet its page is buffered for its keyword rule and stored. A later client whose only
    buffering rule is a scan must get the copy scanned, not taken for one already checked."""
    page = b"<html>" + b"stored text " * 1000 + b"</html>"
    origin = scripted_origin({"/page": lambda n: ("200 OK", "Cache-Control: max-age=300\r\n"
                                                  "Content-Type: text/html\r\n", page)})
    scanner = scanners.ScriptedClamd(tmp_path, "found").start()
    try:
        rules = (("scanned", ""),) if unscanned_by == "profile without a scan rule" else (("", ""),)
        sections = ("<profiles>%s%s</profiles>" % (
                        profile_rule(request_header_regex="X-Scan: yes", add_profiles="scanned"),
                        profile_rule(request_header_regex="X-Keywords: yes", add_profiles="keywords")) +
                    scanners.clamav_section(scanner.path, rules=rules) +
                    scanners.keyword_section([("neverpresentword", 1)]).replace(
                        "<profile_list></profile_list>", "<profile_list>keywords</profile_list>"))
        with CacheProxy(tmp_path, extra=sections) as p:
            url = origin.url("/page")
            first = url.replace("//127.0.0.1", "//xx--bypass[a].127.0.0.1") if unscanned_by == "bypass command" \
                else url
            head, body = raw_get(p, first, "X-Keywords: yes\r\n")
            assert head.startswith("HTTP/1.1 200") and body == page, head
            assert scanner.connections == 0
            head, body = raw_get(p, url, "X-Scan: yes\r\n")
            assert b"Win Test" in body and page not in body, head
            assert scanner.connections == 1
            assert "already checked for viruses" not in p.log_text()
        assert origin.counts["/page"] == 1
    finally:
        scanner.stop()
        origin.stop()


# ---- Many clients ----

def test_many_clients_on_many_urls_get_every_byte(tmp_path_factory, tmp_path):
    n = Nginx(tmp_path_factory.mktemp("many"), extra="expires 300;")
    files = {"f%d" % i: os.urandom(100 + 997 * i) for i in range(200)}
    for name, data in files.items():
        n.put(name, data)
    n.start()
    try:
        with CacheProxy(tmp_path) as p:
            names = sorted(files)
            procs = []
            for c in range(50):
                picked = [names[(c * 37 + k * 11) % len(names)] for k in range(8)]
                args = ["curl", "-sS", "--max-time", "120", "-x", "127.0.0.1:%d" % p.port]
                for k, name in enumerate(picked):
                    args += ["-o", str(tmp_path / ("c%d-%d" % (c, k))), n.url(name)]
                procs.append((subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), picked))
            for c, (proc, picked) in enumerate(procs):
                assert proc.wait(timeout=180) == 0
                for k, name in enumerate(picked):
                    assert digest((tmp_path / ("c%d-%d" % (c, k))).read_bytes()) == digest(files[name]), name
            assert "TCP_HIT/200" in [r[0] for r in access_records(p)]
    finally:
        n.stop()


def test_a_follower_that_stops_reading_holds_only_itself(tmp_path):
    body = os.urandom(5 * 1000 * 1000)
    gate = threading.Event()
    origin = gated_origin(body, gate)
    stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.settimeout(30)
    try:
        with CacheProxy(tmp_path, timeout=3, ctimeout=60) as p:
            url = origin.url("/five")
            first = curl_start(p, url, str(tmp_path / "first"))
            assert p.wait_log("cache: create: " + url, timeout=30)
            stalled.connect(("127.0.0.1", p.port))
            stalled.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url).encode())
            assert fwproc.wait_for(lambda: "cache: sending file while being written" in p.log_text(), 30)
            gate.set()
            assert first.wait(timeout=90) == 0
            # Later clients are served while the stalled one still holds its copy.
            for i in range(3):
                rc, got, head = curl(p, url)
                assert rc == 0 and digest(got) == digest(body)
                assert header_value(head, "X-Cache").startswith("HIT")
            # The stalled follower is dropped after the General time-out: its worker ends the
            # connection like the four others.
            assert fwproc.wait_for(lambda: p.log_text().count(" disconnected after making ") >= 5, 60), \
                p.log_text()
            assert len(origin.requests) == 1
    finally:
        stalled.close()
        gate.set()
        origin.stop()


# How a complete gzip copy reaches a client: (its Accept-Encoding line, General options).
COPY_ROADS = {
    "as stored": ("Accept-Encoding: gzip\r\n", {}),
    "decoded whole": ("", {}),
    "decoded streaming": ("", dict(maxdbuffer="1M")),
}


@pytest.mark.parametrize("road", list(COPY_ROADS))
def test_a_client_that_stops_reading_a_copy_is_dropped_after_the_time_out(tmp_path, road):
    accept, general = COPY_ROADS[road]
    body = os.urandom(4 * 1000 * 1000)
    coded = gzip.compress(body, compresslevel=1)
    origin = scripted_origin({"/z": lambda n: ("200 OK", "Cache-Control: max-age=300\r\nContent-Encoding: gzip\r\n"
                                               "Content-Type: application/octet-stream\r\n", coded)})
    stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.settimeout(30)
    try:
        with CacheProxy(tmp_path, timeout=3, compressin="true", **general) as p:
            url = origin.url("/z")
            rc, got, head = curl(p, url, "-H", "Accept-Encoding: gzip")
            assert rc == 0 and got == coded, head
            assert fwproc.wait_for(lambda: " disconnected after making " in p.log_text(), 30), p.log_text()
            stalled.connect(("127.0.0.1", p.port))
            stalled.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (url, accept)).encode())
            assert p.wait_log("hit: " + url, timeout=30)
            # Reading nothing, it is given up after the General time-out, not a socket's.
            assert fwproc.wait_for(lambda: p.log_text().count(" disconnected after making ") >= 2, 30), \
                p.log_text()
            # A client that reads gets the copy whole on the same road.
            rc, got, head = curl(p, url, *(["-H", accept.strip()] if accept else []))
            assert rc == 0 and got == (coded if accept else body), head
            assert header_value(head, "X-Cache").startswith("HIT")
            assert origin.counts["/z"] == 1
    finally:
        stalled.close()
        origin.stop()


def test_a_mime_rule_for_one_client_blocks_its_hit_and_drops_the_copy(tmp_path):
    from test_profiles import profile_rule
    image = os.urandom(3000)
    origin = scripted_origin({"/img": lambda n: ("200 OK", "Cache-Control: max-age=300\r\nContent-Type: image/png\r\n",
                                                 image)})
    deny = ("<deny><enabled>true</enabled><comment></comment><profile_list>bob</profile_list><host_regex></host_regex>"
            "<path_regex></path_regex><mime_regex>^image/png$</mime_regex><template></template></deny>")
    extra = ("<profiles>%s</profiles>\n<mime-filtering><enabled>true</enabled><order>deny</order><template></template>"
             "%s</mime-filtering>\n" % (profile_rule(request_header_regex="X-Who: bob", add_profiles="bob"), deny))
    try:
        with CacheProxy(tmp_path, extra=extra) as p:
            url = origin.url("/img")
            rc, body, _ = curl(p, url)
            assert rc == 0 and body == image
            rc, body, head = curl(p, url, "-H", "X-Who: bob")
            assert body != image and header_value(head, "Content-Type") != "image/png", head
            codes = codes_for(p, url, 2)
            assert codes[0] == "TCP_MISS/200" and codes[1].startswith("TCP_DENIED/"), codes
            # The copy went with the block: the next client fetches it again.
            rc, body, head = curl(p, url)
            assert rc == 0 and body == image and header_value(head, "X-Cache").startswith("MISS")
            assert origin.counts["/img"] == 2
    finally:
        origin.stop()


def test_a_response_through_a_carp_peer_is_not_stored(tmp_path):
    from forwarding import forward_rule
    from origins import RoadProxy
    origin = scripted_origin({"/c": lambda n: ("200 OK", "Cache-Control: max-age=300\r\n", b"carp %d" % n)})
    (tmp_path / "peer").mkdir()
    (tmp_path / "own").mkdir()
    peer = RoadProxy(tmp_path / "peer").start()  # another FernWatch, in its caching pause
    try:
        forward = ("<forward><enabled>true</enabled><carp>true</carp><carp_modulus>0</carp_modulus>%s</forward>\n"
                   % forward_rule("127.0.0.1", peer.port))
        with CacheProxy(tmp_path / "own", extra=forward) as p:
            urls = [origin.url("/c?%d" % i) for i in range(20)]
            for url in urls:
                for _ in range(2):
                    assert curl(p, url)[0] == 0
            via_peer = {r[3] for r in access_records(peer)}
            own = [u for u in urls if u not in via_peer]
            through = [u for u in urls if u in via_peer]
            assert own and through, via_peer
            for url in through:
                assert codes_for(p, url, 2) == ["TCP_MISS/200", "TCP_MISS/200"], url
            for url in own:
                assert codes_for(p, url, 2) == ["TCP_MISS/200", "TCP_HIT/200"], url
            assert sum(origin.counts.values()) == 2 * len(through) + len(own)
    finally:
        peer.stop()
        origin.stop()


def test_credentials_a_header_rule_adds_for_one_profile_keep_its_page_from_others(tmp_path):
    """An insert rule that logs one profile's clients in at the origin makes their answers theirs: the
    origin's page for those credentials is never stored, so a client outside the profile never gets it."""
    from test_profiles import insert_rule, profile_rule

    def page(conn, head, body):
        staff = b"\r\nauthorization: basic c3rhzmy6cw==" in head.lower()
        data = b"staff only page" if staff else b"public page"
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(data), data))
        return True

    origin = ScriptedOrigin(page).start()
    profiles = "<profiles>%s</profiles>\n" % profile_rule(request_header_regex="X-Who: staff", add_profiles="staff")
    try:
        p = CacheProxy(tmp_path, extra=profiles)
        p.config_text = p.config_text.replace(
            "<order>deny</order></header-filtering>",
            "<order>deny</order>%s</header-filtering>" % insert_rule("staff", "Authorization", "Basic c3RhZmY6cw==",
                                                                     "request"))
        fwproc.write_config(p.dir, p.config_text)
        with p:
            url = origin.url("/desk")
            rc, body, _ = curl(p, url, "-H", "X-Who: staff")
            assert rc == 0 and body == b"staff only page"
            rc, body, head = curl(p, url)
            assert rc == 0 and body == b"public page", head
            assert len(origin.requests) == 2
    finally:
        origin.stop()


def test_a_page_a_parent_served_to_one_client_under_its_own_credentials_is_not_served_to_another(tmp_path):
    """A parent that authenticates clients answers each as the user it knows: what it gave one client
    for its own Proxy-Authorization is never given from the cache to a client the parent would refuse.
    What it answers without a login is stored, and served to a client with one, as ever."""
    from forwarding import forward_rule, forward_section

    def parent(conn, head, body):
        fields = dict(line.split(b": ", 1) for line in head.rstrip(b"\r\n").split(b"\r\n")[1:] if b": " in line)
        login = fields.get(b"Proxy-Authorization", b"")
        if b"/open" in head.split(b"\r\n", 1)[0]:
            status, lines, data = b"200 OK", b"Cache-Control: max-age=300\r\n", b"for anyone"
        elif login == b"Basic YWxpY2U6cHc=":  # alice:pw
            status, lines, data = b"200 OK", b"Cache-Control: max-age=300\r\n", b"alice's page"
        else:
            status, lines, data = b"407 Proxy Authentication Required", b"Proxy-Authenticate: Basic realm=\"p\"\r\n", \
                b"who?"
        conn.sendall(b"HTTP/1.1 " + status + b"\r\n" + lines + b"Content-Length: %d\r\n\r\n" % len(data) + data)
        return True

    peer = ScriptedOrigin(parent).start()
    try:
        with CacheProxy(tmp_path, extra=forward_section(forward_rule("127.0.0.1", port=peer.port))) as p:
            rc, body, head = curl(p, "http://127.0.0.9/desk", "-U", "alice:pw")
            assert head.startswith("HTTP/1.1 200") and body == b"alice's page", head
            rc, body, head = curl(p, "http://127.0.0.9/desk")
            assert head.startswith("HTTP/1.1 407") and body == b"who?", (head, body)
            rc, body, head = curl(p, "http://127.0.0.9/desk", "-U", "mallory:pw")
            assert head.startswith("HTTP/1.1 407") and b"alice" not in body, (head, body)
            for login in ([], ["-U", "alice:pw"]):
                rc, body, head = curl(p, "http://127.0.0.9/open", *login)
                assert rc == 0 and body == b"for anyone"
            assert header_value(head, "X-Cache").startswith("HIT"), head
            assert sum(1 for _, h, _ in peer.requests if b"/open" in h.split(b"\r\n", 1)[0]) == 1
    finally:
        peer.stop()
