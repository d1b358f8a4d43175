"""The cookie filter end to end: Set-Cookie lines from an origin in a private namespace and Cookie
lines of clients, kept byte for byte or dropped by the header writer."""
import urllib.parse

import pytest

from origins import RoadProxy, ScriptedOrigin, curl
from policyworld import close_world, cookie_filtering, cookie_rule, make_world, road


@pytest.fixture
def world(tmp_path):
    w = make_world(tmp_path)
    yield w
    close_world(w)


def sc(*values, name="sc"):
    return "&".join("%s=%s" % (name, urllib.parse.quote(v, safe="")) for v in values)


def set_cookies(head):
    return [l for l in head.split("\r\n") if l.lower().startswith("set-cookie")]


def test_direction_rules(world):
    world.start_proxy(road(cookie_filtering(cookie_rule("deny", direction="response"))))
    rc, body, head, _ = world.curl("http://origin.test/c?" + sc("a=b"), "-H", "Cookie: k=v")
    assert set_cookies(head) == [] and body == "origin 127.0.0.1\n"
    assert world.wait_native("cookie filter: blocked: incoming from origin.test")
    assert "hdr Cookie: k=v" in world.origin_requests()

    world.start_proxy(road(cookie_filtering(cookie_rule("deny", direction="request"))))
    rc, body, head, _ = world.curl("http://origin.test/d?" + sc("a=b"), "-H", "Cookie: k=v")
    assert set_cookies(head) == ["Set-Cookie: a=b"]
    assert world.origin_requests().count("hdr Cookie: k=v") == 1
    assert world.wait_native("cookie filter: blocked: outgoing to origin.test")


@pytest.mark.parametrize("value, kept", [
    ("a=b; domain=.Example.ORG; expires=Thu, 01-Jan-2009 00:00:00 GMT", False),
    ("a=b; domain=.Example.ORG; expires=Tue, 01-Jan-2030 00:00:00 GMT", True),
    ("a=b; domain=.other.test; expires=Thu, 01-Jan-2009 00:00:00 GMT", True),
    ("a=b; domain=.Example.ORG", True),
])
def test_domain_and_expiry_years(world, value, kept):
    rule = cookie_rule("deny", domain="example.org", years=(2000, 2010), mode="within")
    world.start_proxy(road(cookie_filtering(rule)))
    rc, body, head, _ = world.curl("http://origin.test/y?" + sc(value))
    assert set_cookies(head) == (["Set-Cookie: " + value] if kept else [])


def test_allow_first_with_no_allow_rule_drops_both_directions_unless_bypassed(world):
    world.start_proxy(road(cookie_filtering(order="allow")))
    rc, body, head, _ = world.curl("http://origin.test/o?" + sc("a=b"), "-H", "Cookie: k=v")
    assert set_cookies(head) == []
    assert not any(r.startswith("hdr ") for r in world.origin_requests())
    assert world.wait_native("blocked: incoming from origin.test")
    assert world.wait_native("blocked: outgoing to origin.test")
    out = world.raw(("GET http://xx--bypass[c].origin.test/o?%s HTTP/1.1\r\nHost: origin.test\r\nCookie: k=v\r\n"
                     "Connection: close\r\n\r\n" % sc("a=b")).encode())
    assert "\r\nSet-Cookie: a=b\r\n" in out, out
    assert "hdr Cookie: k=v" in world.origin_requests()


RESPONSE_LINE = "id=7; Secure; HttpOnly; Max-Age=60; SameSite=Lax; Partitioned"
REQUEST_LINE = "version=abc; path=x; a=; $t=1"


@pytest.mark.parametrize("config", [
    cookie_filtering(enabled="false"),
    cookie_filtering(cookie_rule("deny", domain="^never$")),
])
def test_kept_lines_are_written_byte_for_byte(world, config):
    world.start_proxy(road(config))
    out = world.raw(("GET http://origin.test/b?%s&%s HTTP/1.1\r\nHost: origin.test\r\nCookie: %s\r\n"
                     "Cookie2: $Version=1\r\nConnection: close\r\n\r\n"
                     % (sc(RESPONSE_LINE), sc("x=1", name="sc2"), REQUEST_LINE)).encode())
    assert "\r\nSet-Cookie: %s\r\n" % RESPONSE_LINE in out, out
    assert "\r\nSet-Cookie2: x=1\r\n" in out, out
    assert "hdr Cookie: %s" % REQUEST_LINE in world.origin_requests()
    assert "hdr Cookie2: $Version=1" in world.origin_requests()


def test_set_cookie2_and_cookie2_are_judged(world):
    world.start_proxy(road(cookie_filtering(cookie_rule("deny", direction="both"))))
    out = world.raw(("GET http://origin.test/j?%s HTTP/1.1\r\nHost: origin.test\r\nCookie2: a=1\r\n"
                     "Connection: close\r\n\r\n" % sc("x=1", name="sc2")).encode())
    assert "Set-Cookie2" not in out and out.endswith("origin 127.0.0.1\n"), out
    assert not any(r.startswith("hdr ") for r in world.origin_requests())


def test_cookies_page(world):
    world.start_proxy(road(cookie_filtering()))
    value = "r=1; domain=.origin.test; path=/p; expires=Thu, 01-Jan-2009 00:00:00 GMT"
    rc, body, head, _ = world.curl("http://xx--cookies.origin.test/?" + sc(value), "-H", "Cookie: s=<script>",
                                   "-H", "cookie: lowercase_line=1")
    assert "<title>Cookies for origin.test/?" in body
    assert "Sent cookie" in body and "&lt;script&gt;" in body and "<script>" not in body
    assert "Received cookie" in body
    for row in ("<td>Expires</td><td>Thu, 01-Jan-2009 00:00:00 GMT</td>", "<td>Domain</td><td>.origin.test</td>",
                "<td>Path</td><td>/p</td>", "<td>r</td><td>1</td>"):
        assert row in body, body
    assert "lowercase_line" not in body


EXPIRY_WARNING = "failed to parse cookie expiry time"


@pytest.mark.parametrize("lines, pieces", [(1, 1), (1, 380), (15, 380)])
def test_unreadable_expiries_cost_one_log_line_per_response(tmp_path, lines, pieces):
    cookie = "Set-Cookie: a=b" + ";expires=x" * pieces + "\r\n"
    answer = ("HTTP/1.1 200 OK\r\n" + cookie * lines + "Content-Length: 2\r\nConnection: close\r\n\r\nok").encode()

    def handler(conn, head, body):
        conn.sendall(answer)
        return False

    origin = ScriptedOrigin(handler).start()
    try:
        with RoadProxy(tmp_path) as proxy:
            rc, body, head = curl(proxy, origin.url("/c"))
            assert rc == 0 and body == b"ok", head
            assert len(set_cookies(head)) == lines
            # The client's end is logged after the response went out, so every warning is in by then.
            assert proxy.wait_log(" disconnected after making "), proxy.log_text()
            assert proxy.log_text().count(EXPIRY_WARNING) == 1, proxy.log_text()[-2000:]
    finally:
        origin.stop()
