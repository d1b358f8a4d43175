"""Outgoing connections resolve names through the process-wide DNS cache: the network unit tests
that need names run here, inside a private namespace whose only DNS server counts the queries."""
import os

import pytest

import fwproc
import netns
import nsroad

UNIT_TESTS = os.path.join(os.path.dirname(fwproc.BIN), "unit_tests")
NAMES = {"*.fw.test": "127.0.0.1"}


@pytest.fixture
def namespace(tmp_path):
    if not netns.available():
        pytest.skip("private namespaces are not available here")
    if not os.access(UNIT_TESTS, os.X_OK):
        pytest.skip("unit test binary not built")
    with netns.Namespace(tmp_path, names=NAMES) as ns:
        yield ns


def test_namespace_resolves_only_through_the_test_responder(namespace):
    r = namespace.run(["getent", "hosts", "probe.fw.test"])
    assert r.returncode == 0 and r.stdout.split()[0] == "127.0.0.1", r.stdout + r.stderr
    r = namespace.run(["getent", "hosts", "elsewhere.example"])
    assert r.returncode != 0
    assert set(namespace.queries()) == {"probe.fw.test", "elsewhere.example"}


def test_dns_cache_behaviour(namespace):
    env = dict(fwproc.ENV, FW_TEST_DNS_LOG=namespace.query_log)
    r = namespace.run([UNIT_TESTS, "--gtest_filter=NetDnsHermetic.*", "--gtest_brief=1"], env=env)
    output = r.stdout + r.stderr
    assert r.returncode == 0, output
    assert "SKIPPED" not in output, output
    queries = [q.lower() for q in namespace.queries()]
    # Two spellings of one name, one query; an address literal, none; a failed name, asked each time.
    assert queries.count("mixed.fw.test") == 1
    assert queries.count("origin.fw.test") == 1
    assert queries.count("nowhere.fw.invalid") == 2
    assert not any(q.startswith("x") and len(q) > 253 for q in queries)


@pytest.mark.parametrize("names, resolver", [
    ({"tc.fw.test": netns.TruncatedA("127.0.0.1")}, "timeout:2 attempts:1"),
    ({"tc.fw.test": "127.0.0.1"}, "timeout:2 attempts:1 use-vc"),
], ids=["answer-marked-truncated", "use-vc"])
def test_a_look_up_never_turns_to_tcp(tmp_path, names, resolver):
    """Over TCP the resolver's wait has no bound; the responder's TCP port accepts and stays silent."""
    nsroad.skip_unless_available(pytest)
    with netns.Namespace(tmp_path, names=names, resolver=resolver) as ns:
        nginx = nsroad.NsNginx(ns, tmp_path / "nginx")
        nginx.put("index.html", b"origin page\n")
        nginx.start()
        (tmp_path / "p").mkdir()
        proxy = nsroad.NsProxy(ns, tmp_path / "p").start()
        try:
            status, body, _ = proxy.curl("http://tc.fw.test/", timeout=30)
            assert (status, body) == (200, b"origin page\n")
            assert ns.queries() == ["tc.fw.test"]
        finally:
            proxy.stop()
            nginx.stop()
