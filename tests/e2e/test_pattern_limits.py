"""Patterns that backtrack catastrophically: a filter rule's match that gives up on its limit refuses
the request as a deny rule would, and a client's FTP listing pattern is bounded by the request's
time budget and by the client staying connected."""
import socket

import pytest

import fwproc
from ftpservers import FtpProxy, PyFtpd
from origins import curl
from policyworld import filter_rule, url_filtering
from searchreplace import PolicyProxy, ok_handler, origin_factory  # noqa: F401

# (a+)+$ on twenty "a" and a "!" needs between one and ten million steps: past the proxy's limit,
# short of the library's own.
RUNAWAY = "a" * 20 + "!"
# Enough such names that filtering them all takes seconds even JIT-compiled on a fast machine.
RUNAWAY_NAMES = 4000


def test_url_deny_rule_that_gives_up_refuses(tmp_path, origin_factory):
    origin = origin_factory(ok_handler)
    sections = url_filtering(filter_rule("deny", path="(a+)+$"))
    with PolicyProxy(tmp_path, sections) as proxy:
        for _ in range(2):
            rc, body, head = curl(proxy, origin.url("/" + RUNAWAY), timeout=30)
            assert rc == 0 and head.startswith("HTTP/1.1 200"), head
            assert b"Page Blocked" in body, body
        rc, body, _ = curl(proxy, origin.url("/plain"), timeout=30)
        assert rc == 0 and body == b"origin page"
        assert [h.split(b"\r\n", 1)[0] for _, h, _ in origin.requests] == [b"GET /plain HTTP/1.1"]
        line = "url-filtering: deny rule pattern (a+)+$ reached its matching limit: the rule applies"
        assert fwproc.wait_for(lambda: proxy.log_text().count("url filter: blocked:") == 2)
        assert proxy.log_text().count(line) == 1


@pytest.fixture(scope="module")
def runaway_tree(tmp_path_factory):
    base = tmp_path_factory.mktemp("runaway")
    many = base / "root" / "many"
    many.mkdir(parents=True)
    for i in range(RUNAWAY_NAMES):
        (many / ("%s%d" % (RUNAWAY, i))).touch()
    (base / "root" / "few").mkdir()
    (base / "root" / "home").mkdir()  # the ftpd's user account lives there
    (base / "root" / "few" / "plain.txt").write_bytes(b"x\n")
    return base


@pytest.fixture(scope="module")
def runaway_ftpd(runaway_tree):
    server = PyFtpd(str(runaway_tree), str(runaway_tree / "root")).start()
    yield server
    server.stop()


REMATCH = "/many/?action=rematch&argument=%28a%2B%29%2B%24"


def test_listing_filter_ends_at_the_request_budget(tmp_path, runaway_ftpd):
    with FtpProxy(tmp_path, timeout=30, general_timeout=1) as proxy:
        rc, body, head = curl(proxy, runaway_ftpd.url(REMATCH), timeout=60)
        assert rc == 0 and head.startswith("HTTP/1.1 400"), head
        assert proxy.wait_log("ftp: filter (a+)+$ of ftp://127.0.0.1:%d/many/" % runaway_ftpd.port)
        assert "ended after 1 s" in proxy.log_text()
        # The worker is free again and the listing without a pattern is served whole.
        rc, body, head = curl(proxy, runaway_ftpd.url("/few/"), timeout=30)
        assert rc == 0 and head.startswith("HTTP/1.1 200") and b"plain.txt" in body, head


def test_listing_filter_stops_when_the_client_hangs_up(tmp_path, runaway_ftpd):
    with FtpProxy(tmp_path, timeout=30) as proxy:
        client = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
        client.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % runaway_ftpd.url(REMATCH)).encode())
        # The listing is fetched before the filter runs; the filter is still at its first names.
        assert fwproc.wait_for(lambda: any(c.startswith("LIST") for c in runaway_ftpd.commands()), 30)
        client.close()
        assert proxy.wait_log("stopped after", timeout=30)
        assert "the client has gone" in proxy.log_text()
        rc, body, head = curl(proxy, runaway_ftpd.url("/few/"), timeout=30)
        assert rc == 0 and head.startswith("HTTP/1.1 200") and b"plain.txt" in body, head
