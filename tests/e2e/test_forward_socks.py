"""SOCKS routes end to end: forward rules send requests through danted (SOCKS4) and microsocks
(SOCKS5 with a user and password); failures of the SOCKS server give 503."""
import os
import subprocess
import sys

import pytest

import fwproc
import netns
import nsroad
from forwarding import NS_ORIGIN_SCRIPT, SilentListener, SocksServer, forward_rule, forward_section, \
    ns_origin_body, start_peer, stop_process
from origins import curl, digest
from searchreplace import PolicyProxy, answer, origin_factory, raw_exchange  # noqa: F401
from test_profiles import profile_rule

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


def test_profile_rules_choose_the_socks_server(tmp_path):
    """Inside a namespace with its own names: profiles by host send s4.origin.test through danted
    (SOCKS4, the proxy resolves the name) and s5.origin.test through microsocks (SOCKS5, the server
    resolves it); origin.test itself goes direct. The origin sees each SOCKS server as its peer."""
    nsroad.skip_unless_available(pytest)
    names = {n: "127.0.0.1" for n in ("origin.test", "s4.origin.test", "s5.origin.test")}
    size = 300 * 1024
    expected = ns_origin_body(11, size)
    with netns.Namespace(tmp_path, names=names) as ns:
        origin_log = os.path.join(str(tmp_path), "origin.log")
        open(origin_log, "w").close()
        origin = start_peer([sys.executable, "-c", NS_ORIGIN_SCRIPT, origin_log, "11", str(size)], "127.0.0.1", 80,
                            ns=ns, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert origin, "origin did not start"
        dante = micro = proxy = None
        try:
            dante = SocksServer(tmp_path, "dante", "127.0.0.4", bind="127.0.0.4", ns=ns, port=1080)
            micro = SocksServer(tmp_path, "microsocks", "127.0.0.5", bind="127.0.0.5", ns=ns, port=1080)
            sections = ("<profiles>%s%s</profiles>" % (
                profile_rule(host_regex=r"^s4\.origin\.test$", add_profiles="s4"),
                profile_rule(host_regex=r"^s5\.origin\.test$", add_profiles="s5")) +
                forward_section(forward_rule("127.0.0.4", port=1080, kind="socks4", profiles="s4"),
                                forward_rule("127.0.0.5", port=1080, kind="socks5", profiles="s5")))
            proxy = nsroad.NsProxy(ns, tmp_path, sections).start()
            routes = [("s4.origin.test", "127.0.0.4"), ("s5.origin.test", "127.0.0.5"), ("origin.test", "127.0.0.1"),
                      ("s5.origin.test", "127.0.0.5"), ("s4.origin.test", "127.0.0.4")]
            for i, (host, _) in enumerate(routes):
                status, body, head = proxy.curl("http://%s/blob%d" % (host, i))
                assert status == 200, head
                assert body == expected, (host, len(body))
            assert fwproc.wait_for(lambda: len(fwproc.read(origin_log).splitlines()) == len(routes))
            seen = [line.split() for line in fwproc.read(origin_log).splitlines()]
            assert [(peer, host, path) for peer, host, path in seen] == \
                [(peer, host, "/blob%d" % i) for i, (host, peer) in enumerate(routes)], seen
            assert proxy.wait_log("forwarding: forwarding to 127.0.0.4:1080")
            assert proxy.wait_log("forwarding: forwarding to 127.0.0.5:1080")
        finally:
            if proxy:
                proxy.stop()
            for peer in (dante, micro):
                if peer:
                    peer.stop()
            stop_process(origin)
