"""Forward rules end to end: requests go direct or to the parent the first passing rule names, which
receives the absolute URL; the tagging parents on 127.0.0.2 and 127.0.0.3 tell which one answered."""
import socket

import pytest

import fwproc
from forwarding import TaggingParent, forward_rule, forward_section
from origins import curl, header_value, wait_pooled_for_anyone
from searchreplace import PolicyProxy, answer, ok_handler, origin_factory, raw_exchange  # noqa: F401
from test_profiles import profile_rule


@pytest.fixture
def parents():
    made = [TaggingParent("127.0.0.2", "p2"), TaggingParent("127.0.0.3", "p3")]
    yield made
    for p in made:
        p.stop()
        assert not p.errors, p.errors


def tag(head):
    return header_value(head, "X-Parent") or "direct"


# Rules by name: "p2"/"p3" the tagging parents, "self" a rule naming this proxy (-H 127.0.0.2 on a
# port nobody listens on), "end" an empty host. Every rule before an empty host is a candidate,
# so each case leaves one.
@pytest.mark.parametrize("rules, url_kind, want", [
    (["p2", "end", "p3"], "http", "p2"),           # candidates end at an empty host
    (["self", "p3"], "http", "p3"),                 # a rule naming this proxy is never used
    (["end", "p2"], "http", "direct"),              # an empty host first: direct
    (["p2/ftp", "p3"], "http", "p3"),               # protocol_mask 2 does not take HTTP
    (["p2/ftp"], "http", "direct"),
    (["p2/off", "p3"], "http", "p3"),               # a disabled rule
    (["p2/staff", "p3"], "http", "p3"),             # a profile the request does not carry
])
def test_rule_walk(tmp_path, origin_factory, parents, rules, url_kind, want):
    origin = origin_factory(ok_handler)
    p2, p3 = parents
    built = []
    for r in rules:
        name, _, opt = r.partition("/")
        if name == "end":
            built.append(forward_rule(""))
            continue
        parent = {"p2": p2, "p3": p3, "self": p2}[name]
        built.append(forward_rule("127.0.0.2" if name == "self" else parent.address,
                                  port=fwproc.free_port() if name == "self" else parent.port,
                                  protocols="ftp" if opt == "ftp" else "http,ftp,connect",
                                  enabled=opt != "off", profiles="staff" if opt == "staff" else ""))
    args = ["-H", "127.0.0.2"] if "self" in rules else []
    with PolicyProxy(tmp_path, forward_section(*built), args=args) as proxy:
        rc, body, head = curl(proxy, origin.url("/page"))
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        assert tag(head) == want
        if want == "direct":
            assert body == b"origin page"
        else:
            # The parent gets the request with its absolute URL.
            assert body == ("GET %s HTTP/1.1" % origin.url("/page")).encode()
            parent = p2 if want == "p2" else p3
            assert proxy.wait_log("forwarding: forwarding to %s:%d" % (parent.address, parent.port))
            assert fwproc.wait_for(lambda: "DEFAULT_PARENT/%s" % parent.address in fwproc.read(proxy.access_log)), \
                fwproc.read(proxy.access_log)


def test_forwarding_off_or_bypassed_goes_direct(tmp_path, origin_factory, parents):
    origin = origin_factory(ok_handler)
    p2 = parents[0]
    with PolicyProxy(tmp_path, forward_section(forward_rule(p2.address, port=p2.port), enabled=False)) as proxy:
        rc, body, head = curl(proxy, origin.url("/"))
        assert rc == 0 and tag(head) == "direct" and body == b"origin page"
    (tmp_path / "b").mkdir()
    with PolicyProxy(tmp_path / "b", forward_section(forward_rule(p2.address, port=p2.port))) as proxy:
        head, body = raw_exchange(proxy, b"GET http://xx--bypass[p].127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                  % origin.port)
        assert head.startswith("HTTP/1.1 200"), head
        assert tag(head) == "direct" and body == b"origin page"
    assert p2.requests == []


def test_port_minus_one_means_3128(tmp_path, origin_factory):
    origin = origin_factory(ok_handler)
    try:
        parent = TaggingParent("127.0.0.3", "p3", port=3128)
    except OSError:
        pytest.skip("127.0.0.3:3128 is taken on this host")
    try:
        with PolicyProxy(tmp_path, forward_section(forward_rule("127.0.0.3"))) as proxy:
            rc, _, head = curl(proxy, origin.url("/"))
            assert rc == 0 and tag(head) == "p3", head
            assert proxy.wait_log("forwarding: forwarding to 127.0.0.3:3128")
    finally:
        parent.stop()


def test_other_schemes_reach_an_http_parent_or_are_refused(tmp_path, parents):
    p2 = parents[0]
    request = b"GET gopher://origin.test/1 HTTP/1.1\r\nHost: origin.test\r\n\r\n"
    with PolicyProxy(tmp_path, forward_section(forward_rule(p2.address, port=p2.port, protocols="http"))) as proxy:
        head, body = raw_exchange(proxy, request)
        assert head.startswith("HTTP/1.1 200"), head
        assert tag(head) == "p2" and body.startswith(b"GET gopher://origin.test")
    (tmp_path / "b").mkdir()
    with PolicyProxy(tmp_path / "b", forward_section()) as proxy:
        head, _ = raw_exchange(proxy, request)
        assert head.startswith("HTTP/1.1 501"), head


def test_parent_connection_reused_only_for_its_route(tmp_path, origin_factory, parents):
    """Requests alternating between a parent and the direct route each keep their own pooled
    connection: the parent never sees a request meant for the origin and the origin never one
    meant for the parent."""
    origin = origin_factory(ok_handler)
    p2 = parents[0]
    rules = forward_section(forward_rule(p2.address, port=p2.port, profiles="!nobody"))
    with PolicyProxy(tmp_path, rules) as proxy:
        for i in range(4):
            prefix = b"xx--bypass[p]." if i % 2 else b""
            head, body = raw_exchange(proxy, b"GET http://%s127.0.0.1:%d/x%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                      % (prefix, origin.port, i))
            assert head.startswith("HTTP/1.1 200"), head
            assert tag(head) == ("direct" if i % 2 else "p2")
    assert all(not h.startswith(b"GET /") for h, _ in p2.requests)
    assert all(b"/x0" not in h and b"/x2" not in h for _, h, _ in origin.requests)


def test_server_connection_is_reused_only_from_the_address_it_left_from(tmp_path, origin_factory):
    """Interface rules give profiles their own source addresses, which origins may trust by address:
    a pooled connection that left from one is never taken for a request that must leave from another."""
    origin = origin_factory(lambda conn, head, body: answer(conn, conn.getpeername()[0].encode()))
    interface = ("<interface><enabled>true</enabled><comment></comment><profile_list>%s</profile_list>"
                 "<address>%s</address></interface>")
    profiles = "<profiles>%s</profiles>\n" % profile_rule(request_header_regex="X-Who: bob", add_profiles="bob")
    proxy = PolicyProxy(tmp_path, profiles)
    proxy.config_text = proxy.config_text.replace(
        "</listen></network>", "</listen>%s%s</network>" % (interface % ("bob", "127.0.0.6"),
                                                           interface % ("", "127.0.0.5")))
    fwproc.write_config(proxy.dir, proxy.config_text)
    with proxy:
        rc, body, head = curl(proxy, origin.url("/bob"), "-H", "X-Who: bob")
        assert head.startswith("HTTP/1.1 200") and body == b"127.0.0.6", head
        wait_pooled_for_anyone(proxy, 1)
        rc, body, head = curl(proxy, origin.url("/other"))
        assert head.startswith("HTTP/1.1 200") and body == b"127.0.0.5", (head, body)
        wait_pooled_for_anyone(proxy, 2)
        # The same address still finds its connection.
        rc, body, head = curl(proxy, origin.url("/bob"), "-H", "X-Who: bob")
        assert head.startswith("HTTP/1.1 200") and body == b"127.0.0.6", head
    assert origin.connections == 2, origin.requests
