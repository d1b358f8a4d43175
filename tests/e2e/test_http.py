"""Proxied requests to a real nginx: methods, keep-alive on both sides, codings, failure pages, logs."""
import gzip
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import fwproc
from origins import Nginx, RoadProxy, curl, digest, header_value, recv_until, wait_pooled_for_anyone
from policyworld import close_world, make_world, road

FILES = {"1k.bin": os.urandom(1024), "64k.bin": os.urandom(65536), "1m.bin": os.urandom(1 << 20),
         "page.html": b"<html><body>" + b"fern watch " * 4000 + b"</body></html>",
         "note.txt": b"plain text line\n" * 5000,
         "big.txt": b"".join(b"line %d of a long text\n" % i for i in range(150000))}


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    n = Nginx(tmp_path_factory.mktemp("nginx"), extra="gzip on; gzip_proxied any; gzip_types text/plain; gzip_min_length 1;")
    for name, data in FILES.items():
        n.put(name, data)
    n.start()
    yield n
    n.stop()


@pytest.fixture
def proxy(tmp_path):
    p = RoadProxy(tmp_path).start()
    yield p
    p.stop()


@pytest.mark.parametrize("name", ["1k.bin", "64k.bin", "1m.bin", "page.html"])
def test_get_returns_the_exact_file(nginx, proxy, name):
    rc, body, head = curl(proxy, nginx.url(name))
    assert rc == 0
    assert head.startswith("HTTP/1.1 200")
    assert digest(body) == digest(FILES[name])
    assert header_value(head, "Content-Length") == str(len(FILES[name]))
    assert "Fernwatch" in (header_value(head, "X-Cache") or "")


def test_head_gets_the_header_and_the_connection_stays(nginx, proxy):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(("HEAD %s HTTP/1.1\r\nHost: x\r\n\r\n" % nginx.url("64k.bin")).encode())
        head = recv_until(s, b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200")
        assert b"Content-Length: 65536" in head
        # The next request on the same connection gets its own answer, with no stray body before it.
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % nginx.url("1k.bin")).encode())
        data = recv_until(s, b"\r\n\r\n")
        assert data.startswith(b"HTTP/1.1 200")


def test_keepalive_both_sides_origin_sees_one_connection(nginx, proxy):
    before = len(nginx.log_records())
    urls = [nginx.url("1k.bin"), nginx.url("64k.bin"), nginx.url("1k.bin")]
    p = subprocess.run(["curl", "-sS", "-x", "127.0.0.1:%d" % proxy.port, "-o", "/dev/null", "-o", "/dev/null",
                        "-o", "/dev/null", "-w", "%{num_connects}\n"] + urls, capture_output=True, timeout=30)
    assert p.returncode == 0
    # curl made one connection to the proxy and reused it.
    assert p.stdout.split() == [b"1", b"0", b"0"]
    # A second client gets the pooled server connection too, once it has idled past the grace.
    wait_pooled_for_anyone(proxy, 1)
    rc, body, _ = curl(proxy, nginx.url("1k.bin"))
    assert rc == 0 and body == FILES["1k.bin"]
    records = nginx.log_records()[before:]
    assert len(records) == 4
    assert len({r[0] for r in records}) == 1
    assert [r[1] for r in records] == [1, 2, 3, 4]


def test_pipelined_requests_are_answered_in_order(nginx, proxy):
    names = ["1k.bin", "note.txt", "64k.bin"]
    req = b"".join(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % nginx.url(n)).encode() for n in names)
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(req)
        data = b""
        for name in names:
            while True:
                head, sep, rest = data.partition(b"\r\n\r\n")
                if sep:
                    m = re.search(rb"Content-Length: (\d+)", head)
                    n = int(m.group(1))
                    if len(rest) >= n:
                        break
                data += s.recv(1 << 20)
            assert rest[:n] == FILES[name]
            data = rest[n:]


def test_idle_client_connections_hold_no_thread(nginx, proxy):
    count = 30
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % nginx.url("1k.bin")).encode())
            socks.append(s)
        for s in socks:
            assert recv_until(s, b"\r\n\r\n").startswith(b"HTTP/1.1 200")
        # Idle workers end after the thread time-out; the connections wait in the client pool.
        assert fwproc.wait_for(lambda: proxy.thread_count() < count, timeout=15)
        for s in socks:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % nginx.url("1k.bin")).encode())
        for s in socks:
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
            assert data.count(b"HTTP/1.1 200") >= 1
            assert data.endswith(FILES["1k.bin"])
    finally:
        for s in socks:
            s.close()


@pytest.mark.parametrize("compressin, accept, want_coding", [
    ("true", "gzip", "gzip"),  # the client's coding passes through, streamed
    ("true", None, None),      # the proxy asked for gzip itself and decodes it for the client
    ("false", "gzip", None),   # without compressin the server is never asked for a coding
])
def test_gzip_from_the_origin(nginx, tmp_path, compressin, accept, want_coding):
    with RoadProxy(tmp_path, compressin=compressin) as proxy:
        args = ["-H", "Accept-Encoding: " + accept] if accept else []
        rc, body, head = curl(proxy, nginx.url("note.txt"), *args)
        assert rc == 0
        assert header_value(head, "Content-Encoding") == want_coding
        assert (gzip.decompress(body) if want_coding else body) == FILES["note.txt"]


def test_coding_asked_by_the_proxy_is_decoded_while_streaming(nginx, tmp_path):
    # Larger than the buffering limit once decoded: the body is decoded on the way, not held.
    with RoadProxy(tmp_path, compressin="true", maxdbuffer="64K") as proxy:
        rc, body, head = curl(proxy, nginx.url("big.txt"))
        assert rc == 0
        assert header_value(head, "Content-Encoding") is None
        assert header_value(head, "Transfer-Encoding") == "chunked"
        assert body == FILES["big.txt"]
        rc, body, head = curl(proxy, nginx.url("big.txt"), "-0")
        assert rc == 0
        assert header_value(head, "Content-Encoding") is None
        assert body == FILES["big.txt"]


@pytest.mark.parametrize("accept", ["gzip", None])
def test_output_compression_by_a_general_rule(nginx, tmp_path, accept):
    with RoadProxy(tmp_path, compressout="true", encodemime="text/html") as proxy:
        args = ["-H", "Accept-Encoding: " + accept] if accept else []
        rc, body, head = curl(proxy, nginx.url("page.html"), *args)
        assert rc == 0
        if accept:
            assert header_value(head, "Content-Encoding") == "gzip"
            assert int(header_value(head, "Content-Length")) == len(body) < len(FILES["page.html"])
            assert gzip.decompress(body) == FILES["page.html"]
        else:
            assert header_value(head, "Content-Encoding") is None
            assert body == FILES["page.html"]


def raw_exchange(proxy, request, timeout=10):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        while True:
            try:
                piece = s.recv(65536)
            except socket.timeout:
                break
            if not piece:
                break
            data += piece
        return data


@pytest.mark.parametrize("request_line, status, text", [
    (b"GET http://nonexistent.invalid/ HTTP/1.0", 503, b"DNS Lookup"),
    (b"GET http://127.0.0.1:%(closed)d/ HTTP/1.0", 503, b"Connection to"),
    (b"GET gopher://127.0.0.1:%(closed)d/ HTTP/1.0", 501, None),
    (b"CONNECT 127.0.0.1:%(closed)d HTTP/1.0", 404, None),
])
def test_failure_pages(proxy, request_line, status, text):
    with fwproc.closed_port() as closed:
        reply = raw_exchange(proxy, request_line % {b"closed": closed} + b"\r\nHost: x\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 %d" % status), reply[:200]
    if text:
        assert text in reply


def test_failure_page_keeps_the_client_connection(nginx, proxy):
    with fwproc.closed_port() as closed, socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" % closed)
        head = recv_until(s, b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 503")
        n = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        rest = head.split(b"\r\n\r\n", 1)[1]
        while len(rest) < n:
            rest += s.recv(65536)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % nginx.url("1k.bin")).encode())
        assert recv_until(s, b"\r\n\r\n").startswith(b"HTTP/1.1 200")


def test_connect_port_refusal_is_logged(proxy):
    reply = raw_exchange(proxy, b"CONNECT 127.0.0.1:25 HTTP/1.1\r\nHost: 127.0.0.1:25\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 404")
    assert proxy.wait_log("denied CONNECT request from 127.0.0.1 to port 25")


@pytest.mark.parametrize("host", [b"127.0.0.1:0", b"127.0.0.1:65536", b"127.0.0.1:8x", b"bad host", b""])
def test_origin_form_with_bad_host_is_refused(proxy, host):
    line = b"Host: %s\r\n" % host if host else b""
    reply = raw_exchange(proxy, b"GET /1k.bin HTTP/1.1\r\n" + line + b"\r\n")
    assert reply.startswith(b"HTTP/1.1 404")
    assert proxy.wait_log("tried to make a malformatted request")


def test_origin_form_is_routed_by_host(nginx, proxy):
    reply = raw_exchange(proxy, b"GET /1k.bin HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % nginx.port)
    assert reply.startswith(b"HTTP/1.1 200")
    assert reply.endswith(FILES["1k.bin"])
    reply = raw_exchange(proxy, b"GET /1k.bin HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % proxy.port)
    assert reply.startswith(b"HTTP/1.1 404")
    assert proxy.wait_log("tried to make a request to website on %d" % proxy.port)


def test_https_command_on_a_host_routed_request_goes_to_443(tmp_path, monkeypatch):
    """A Host value without a port names no port of the client's: "xx--https." takes TLS to 443, as it does for an
    absolute URL, not to the plain server on 80."""
    world = make_world(tmp_path)
    server = None
    try:
        cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=origin.test", "-addext", "subjectAltName=DNS:origin.test"],
                       check=True, capture_output=True, timeout=60)
        server = world.ns.popen(["openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:443", "-cert", cert,
                                 "-key", key], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        def listening():  # in the namespace's own table
            with open("/proc/%d/net/tcp" % world.ns.proc.pid) as f:
                return any(l.split()[1].endswith(":01BB") and l.split()[3] == "0A" for l in f.readlines()[1:])
        assert fwproc.wait_for(lambda: server.poll() is not None or listening(), fwproc.START_SECS)
        assert server.poll() is None
        monkeypatch.setitem(fwproc.ENV, "SSL_CERT_FILE", cert)
        world.start_proxy(road())
        reply = world.raw(b"GET / HTTP/1.1\r\nHost: xx--https.origin.test\r\nConnection: close\r\n\r\n")
        assert reply.startswith("HTTP/1.1 200") and "Ciphers supported" in reply, reply[:400]
        assert world.origin_requests() == []
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        close_world(world)


def test_access_and_extended_log_records(nginx, proxy):
    rc, body, _ = curl(proxy, nginx.url("64k.bin"), "-A", "road-agent", "-e", "http://ref.example/")
    assert rc == 0
    url = nginx.url("64k.bin").replace("/64k.bin", "") + "/64k.bin"
    # The extended record is written after the access record, so both are there once it is.
    assert fwproc.wait_for(lambda: "64k.bin" in fwproc.read(proxy.extended_log))
    access = fwproc.read(proxy.access_log).splitlines()
    assert access[0].startswith("#start_time_in_seconds.milliseconds")
    rec = [l for l in access if "64k.bin" in l][-1]
    assert re.fullmatch(r"\d+\.\d{3} \d+ 127\.0\.0\.1 TCP_MISS/200 65536 GET %s anonymous@127\.0\.0\.1 "
                        r"DIRECT/127\.0\.0\.1 application/octet-stream" % re.escape(url), rec), rec
    extended = [l for l in fwproc.read(proxy.extended_log).splitlines() if "64k.bin" in l][-1]
    assert re.fullmatch(r'"[^"]+" \d+ 127\.0\.0\.1 "anonymous@127\.0\.0\.1" "\d+" \[[^\]]+\] "GET %s" 200 65536 '
                        r'"http://ref\.example/" "road-agent" application/octet-stream "- -" "-" '
                        r'"127\.0\.0\.1:%d"' % (re.escape(url), proxy.port), extended), extended


def test_sigusr1_rotates_access_and_extended_logs(nginx, proxy):
    rc, _, _ = curl(proxy, nginx.url("1k.bin"))
    assert rc == 0
    assert fwproc.wait_for(lambda: "1k.bin" in fwproc.read(proxy.extended_log))
    legends = {path: fwproc.read(path).splitlines()[0] for path in (proxy.access_log, proxy.extended_log)}
    proxy.signal(signal.SIGUSR1)
    # Any later line of the native log rotates it, so the advice may already sit in the rotated copy.
    assert fwproc.wait_for(lambda: any("Recieved Signal for Log Rotation" in line
                                       for line in fwproc.log_lines(proxy.dir)))
    rc, _, _ = curl(proxy, nginx.url("64k.bin"))
    assert rc == 0
    for path in (proxy.access_log, proxy.extended_log):
        assert fwproc.wait_for(lambda: "64k.bin" in fwproc.read(path))
        base = os.path.basename(path)
        rotated = [f for f in fwproc.log_files(proxy.dir, base) if f != path]
        assert len(rotated) == 1 and re.match(r"^\d{14}-%s$" % re.escape(base), os.path.basename(rotated[0]))
        old = fwproc.read(rotated[0]).splitlines()
        assert old[0] == legends[path] and "1k.bin" in old[-1] and "64k.bin" not in "".join(old)
        # The fresh file starts with its legend, then (each record leading with its newline) the
        # record of the request after the signal.
        fresh = fwproc.read(path).splitlines()
        assert fresh[0] == legends[path] and fresh[1] == "" and len(fresh) == 3 and "64k.bin" in fresh[2], fresh
