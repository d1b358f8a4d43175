"""CONNECT tunnels through the proxy to real local peers: TLS inside the tunnel, who speaks first, large
transfers both ways, many tunnels at once, and the refusals before a tunnel is opened."""
import hashlib
import os
import random
import re
import socket
import subprocess
import threading
import time

import pytest

import fwproc
import origins
from origins import RoadProxy, recv_until

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"

# The access rule of the shipped configuration: clients on this host may tunnel.
ACCESS = ('<access><order>allow</order><allow><enabled>true</enabled><comment></comment><verbose>false</verbose>'
          '<profile_list></profile_list><local_addresses></local_addresses>'
          '<client_ranges>127.0.0.1</client_ranges><use_pam>false</use_pam><user_name></user_name>'
          '<user_password></user_password><allow_mask>absolute,connect</allow_mask><bypass_mask></bypass_mask>'
          '<interface_user></interface_user><interface_password></interface_password><add_profiles></add_profiles>'
          '</allow></access>\n')

# Local peers listen on ephemeral ports, so the tunnels' port range must hold them.
PEER_PORTS = "1024-65535"


class TunnelProxy(RoadProxy):
    """The road proxy with the shipped access rule and a chosen CONNECT port range."""

    def __init__(self, directory, cportrange=PEER_PORTS, args=()):
        super().__init__(directory, args=args, cportrange=cportrange)
        text = fwproc.read(self.config).replace("<fernwatch>\n", "<fernwatch>\n" + ACCESS, 1)
        self.config = fwproc.write_config(self.dir, text)


class Peer:
    """A TCP server on 127.0.0.1 running `serve(sock)` for every connection in its own thread."""

    def __init__(self, serve):
        self.serve = serve
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.opened = 0
        self.closed = 0
        self.errors = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        deadline = time.monotonic() + 1200  # past any test file's time-out: never the test's limit
        while not self.stopping and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.opened += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(30)
        try:
            self.serve(conn)
        except Exception as e:  # noqa: BLE001 - reported by the test through self.errors
            self.errors.append(repr(e))
        finally:
            conn.close()
            with self.lock:
                self.closed += 1

    def stop(self):
        self.stopping = True
        self.sock.close()
        self.thread.join(timeout=5)


def echo(conn):
    """Echoes until the other side closes."""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(min(1 << 20, n - len(data)))
        if not piece:
            break
        data += piece
    return data


def recv_to_end(sock, limit=1 << 20):
    data = b""
    while len(data) <= limit:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    return data


def open_tunnel(proxy, port):
    """A client socket past the proxy's answer to CONNECT."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (port, port))
    data = recv_exact(s, len(ESTABLISHED))
    assert data == ESTABLISHED
    return s


def access_records(proxy):
    """(cache code/status, size, method, url) of every access-log record."""
    out = []
    for line in fwproc.read(proxy.access_log).splitlines():
        f = line.split()
        if len(f) >= 6 and not line.startswith("#"):
            out.append((f[3], int(f[4]), f[5], f[6]))
    return out


def connect_record(proxy, port):
    """The access-log record of the CONNECT to `port`, waiting for it to be written."""
    def find():
        for r in access_records(proxy):
            if r[2] == "CONNECT" and (":%d" % port) in r[3]:
                return r
        return None
    return fwproc.wait_for(find, timeout=15)


@pytest.fixture
def proxy(tmp_path):
    p = TunnelProxy(tmp_path).start()
    yield p
    p.stop()


@pytest.fixture
def echo_peer():
    peer = Peer(echo)
    yield peer
    peer.stop()


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    with origins.tls_server(str(tmp_path_factory.mktemp("tls"))) as server:
        yield server


def test_curl_speaks_tls_through_the_tunnel(proxy, tls_server):
    port, cert = tls_server
    p = subprocess.run(["curl", "-sS", "--max-time", "30", "-p", "-x", "127.0.0.1:%d" % proxy.port, "--cacert", cert,
                        "https://127.0.0.1:%d/" % port], capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    # s_server's status page tells what was negotiated inside the tunnel.
    assert b"Ciphers supported" in p.stdout
    assert b"New, TLS" in p.stdout
    record = connect_record(proxy, port)
    assert record is not None
    assert record[0] == "TCP_MISS/200"
    assert record[1] > len(p.stdout)  # the whole TLS exchange, both ways, went through
    assert proxy.wait_log("request: CONNECT 127.0.0.1:%d" % port)


@pytest.mark.parametrize("payload", [
    b"hello",
    b"\x16\x03\x01\x00\x05\x00\r\n\r\nGET / HTTP/1.1\r\n\r\n\x00\xff",  # binary, with header-like bytes
    bytes(range(256)) * 256,  # 64 KiB: more than one relay block
], ids=["text", "binary", "64k"])
def test_client_bytes_sent_with_the_request_are_relayed_first(proxy, echo_peer, payload):
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
    with s:
        # One write: the payload reaches the proxy together with the request header.
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % echo_peer.port + payload)
        got = recv_exact(s, len(ESTABLISHED) + len(payload))
        assert got == ESTABLISHED + payload
    record = connect_record(proxy, echo_peer.port)
    assert record is not None
    assert record[1] == 2 * len(payload)
    assert echo_peer.errors == []


def test_server_banner_follows_the_answer_and_its_close_ends_the_tunnel(proxy):
    def banner(conn):
        conn.sendall(b"220 fern ready\r\n")
        assert recv_until(conn, b"\r\n") == b"QUIT\r\n"
        conn.sendall(b"221 bye\r\n")

    peer = Peer(banner)
    try:
        s = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
        with s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % peer.port)
            # The client says nothing yet: the server's greeting must come right after the answer.
            got = recv_exact(s, len(ESTABLISHED) + 16)
            assert got == ESTABLISHED + b"220 fern ready\r\n"
            s.sendall(b"QUIT\r\n")
            # The server's close ends the tunnel and the proxy closes the client connection.
            assert recv_to_end(s) == b"221 bye\r\n"
        assert peer.errors == []
        assert connect_record(proxy, peer.port)[1] == 16 + 6 + 9
        assert proxy.wait_log("127.0.0.1 disconnected after making 1 requests")
    finally:
        peer.stop()


def test_client_close_ends_the_tunnel_and_the_server_connection(proxy, echo_peer):
    s = open_tunnel(proxy, echo_peer.port)
    with s:
        s.sendall(b"ping")
        assert recv_exact(s, 4) == b"ping"
    # The server side sees the end too: its echo loop returns.
    assert fwproc.wait_for(lambda: echo_peer.closed == 1, timeout=15)
    assert connect_record(proxy, echo_peer.port)[1] == 8


TUNNEL_BYTES = 100 << 20


def test_100_mib_each_way_arrive_whole(tmp_path):
    # Kernel-sized socket buffers: with the 8191-byte default the two 100 MiB crawl on a loaded
    # machine, and the peers' bounds, not the proxy, would decide the test.
    proxy = TunnelProxy(tmp_path, args=["-b", "0:0"]).start()
    up = random.Random(1).randbytes(TUNNEL_BYTES)
    down = random.Random(2).randbytes(TUNNEL_BYTES)
    server_got = {}

    def receive(sock, n, out):
        h = hashlib.sha256()
        left = n
        while left > 0:
            piece = sock.recv(min(1 << 20, left))
            if not piece:
                break
            h.update(piece)
            left -= len(piece)
        out["digest"], out["count"] = h.hexdigest(), n - left

    def serve(conn):
        # Reading and writing at once, as a real peer would, so neither direction waits for the other.
        t = threading.Thread(target=receive, args=(conn, TUNNEL_BYTES, server_got))
        t.start()
        conn.sendall(down)
        t.join(timeout=300)

    peer = Peer(serve)
    try:
        s = open_tunnel(proxy, peer.port)
        with s:
            client_got = {}
            t = threading.Thread(target=receive, args=(s, TUNNEL_BYTES, client_got))
            t.start()
            s.sendall(up)
            t.join(timeout=300)
            assert not t.is_alive()
            assert client_got["count"] == TUNNEL_BYTES
            assert client_got["digest"] == hashlib.sha256(down).hexdigest()
            # The server closes once both directions are done; the client connection follows.
            assert recv_to_end(s) == b""
        assert fwproc.wait_for(lambda: peer.closed == 1, timeout=30)
        assert peer.errors == []
        assert server_got["count"] == TUNNEL_BYTES
        assert server_got["digest"] == hashlib.sha256(up).hexdigest()
        assert connect_record(proxy, peer.port)[1] == 2 * TUNNEL_BYTES
    finally:
        peer.stop()
        proxy.stop()


def test_concurrent_tunnels_each_hold_a_worker_until_closed(proxy, echo_peer):
    count = 50
    baseline = proxy.idle_threads  # the idle process: its service threads, no worker
    socks = []
    try:
        for _ in range(count):
            s = open_tunnel(proxy, echo_peer.port)
            socks.append(s)
        for i, s in enumerate(socks):
            msg = b"tunnel %d\n" % i
            s.sendall(msg)
            assert recv_exact(s, len(msg)) == msg
        assert echo_peer.opened == count
        assert proxy.thread_count() >= baseline + count
    finally:
        for s in socks:
            s.close()
    assert fwproc.wait_for(lambda: echo_peer.closed == count, timeout=30)
    # Every worker went back to its loop and, idle, ended after the thread time-out.
    assert fwproc.wait_for(lambda: proxy.thread_count() <= baseline, timeout=30), proxy.thread_count()
    assert echo_peer.errors == []
    assert fwproc.wait_for(lambda: len([r for r in access_records(proxy) if r[2] == "CONNECT"]) == count, 15)


def test_port_outside_the_connect_ranges_is_refused_without_contact(tmp_path, echo_peer):
    with TunnelProxy(tmp_path, cportrange="443") as proxy:
        s = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
        with s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\nhello" % echo_peer.port)
            answer = recv_to_end(s)
        assert re.match(rb"HTTP/1\.[01] 404 ", answer), answer[:100]
        assert proxy.wait_log("denied CONNECT request from 127.0.0.1 to port %d" % echo_peer.port)
        assert echo_peer.opened == 0


def test_unreachable_port_gets_noconnect(proxy):
    with fwproc.closed_port() as port, socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % port)
        answer = recv_to_end(s)
    assert re.match(rb"HTTP/1\.[01] 503 ", answer), answer[:100]
    assert ESTABLISHED not in answer
    assert proxy.wait_log("error: reading header from 127.0.0.1")


def test_a_tunnel_into_the_proxy_itself_is_refused(proxy):
    """A tunnel to the proxy's own listener could carry another CONNECT to it, and so on: each level
    would hold a worker for as long as the client likes."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % proxy.port)
        answer = recv_to_end(s)
    assert re.match(rb"HTTP/1\.[01] 404 ", answer), answer[:100]
    assert ESTABLISHED not in answer
    assert proxy.wait_log("denied CONNECT request from 127.0.0.1 to this proxy's own port %d" % proxy.port)
