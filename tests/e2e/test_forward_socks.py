"""SOCKS routes end to end: forward rules send requests through danted (SOCKS4) and microsocks
(SOCKS5 with a user and password); failures of the SOCKS server give 503."""
import os

import pytest

import fwproc
from forwarding import SilentListener, SocksServer, forward_rule, forward_section
from origins import curl, digest
from searchreplace import PolicyProxy, answer, origin_factory, raw_exchange  # noqa: F401

BODY = os.urandom(300 * 1024)


@pytest.fixture
def peer_origin(origin_factory):
    """An origin that records the address each request came from and answers with BODY."""
    peers = []

    def handler(conn, head, body):
        peers.append(conn.getpeername()[0])
        return answer(conn, BODY, extra=b"Content-Type: application/octet-stream\r\n")

    origin = origin_factory(handler)
    origin.peers = peers
    return origin


def test_socks4_through_danted(tmp_path, peer_origin):
    socks = SocksServer(tmp_path, "dante", "127.0.0.4")
    try:
        rules = forward_section(forward_rule(socks.address, port=socks.port, kind="socks4"))
        with PolicyProxy(tmp_path, rules) as proxy:
            rc, body, head = curl(proxy, peer_origin.url("/blob"))
            assert rc == 0 and head.startswith("HTTP/1.1 200"), head
            assert digest(body) == digest(BODY)
            assert proxy.wait_log("forwarding: forwarding to 127.0.0.4:%d" % socks.port)
        # danted relayed the connection to the origin.
        assert fwproc.wait_for(lambda: "127.0.0.1.%d" % peer_origin.port in fwproc.read(socks.log)), \
            fwproc.read(socks.log)
    finally:
        socks.stop()


def test_socks5_through_microsocks_with_password(tmp_path, peer_origin):
    socks = SocksServer(tmp_path, "microsocks", "127.0.0.5", user="fw", password="pw", bind="127.0.0.5")
    try:
        rules = forward_section(forward_rule(socks.address, port=socks.port, kind="socks5", user="fw", password="pw"))
        with PolicyProxy(tmp_path, rules) as proxy:
            rc, body, head = curl(proxy, peer_origin.url("/blob"))
            assert rc == 0 and head.startswith("HTTP/1.1 200"), head
            assert digest(body) == digest(BODY)
            assert peer_origin.peers == ["127.0.0.5"]
            # Direct and SOCKS-routed requests to one origin never share a pooled connection.
            for i in range(4):
                prefix = b"xx--bypass[p]." if i % 2 == 0 else b""
                head, body = raw_exchange(proxy, b"GET http://%s127.0.0.1:%d/b%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                          % (prefix, peer_origin.port, i))
                assert head.startswith("HTTP/1.1 200"), head
                assert digest(body) == digest(BODY)
                assert peer_origin.peers[-1] == ("127.0.0.1" if i % 2 == 0 else "127.0.0.5")
    finally:
        socks.stop()


def test_socks5_wrong_password(tmp_path, peer_origin):
    socks = SocksServer(tmp_path, "microsocks", "127.0.0.5", user="fw", password="pw")
    try:
        rules = forward_section(forward_rule(socks.address, port=socks.port, kind="socks5", user="fw",
                                             password="wrong"))
        with PolicyProxy(tmp_path, rules) as proxy:
            rc, _, head = curl(proxy, peer_origin.url("/blob"))
            assert head.startswith("HTTP/1.1 503"), head
            assert proxy.wait_log("network: connection to socks5 server failed")
        assert peer_origin.peers == []
    finally:
        socks.stop()


@pytest.mark.parametrize("kind", ["socks4", "socks5"])
def test_silent_socks_server(tmp_path, peer_origin, kind):
    silent = SilentListener("127.0.0.4")
    try:
        rules = forward_section(forward_rule(silent.address, port=silent.port, kind=kind))
        with PolicyProxy(tmp_path, rules) as proxy:
            # Bounded by the connect time-out (5 s here); curl's own limit is well above it.
            rc, _, head = curl(proxy, peer_origin.url("/blob"), timeout=25)
            assert rc == 0 and head.startswith("HTTP/1.1 503"), head
            assert proxy.wait_log("network: connection to %s server failed" % kind)
    finally:
        silent.stop()
