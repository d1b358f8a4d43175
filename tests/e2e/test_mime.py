"""The MIME filter end to end: responses of chosen Content-Type from an origin in a private
namespace, judged before their bodies are passed on."""
import os
import socket

import pytest

import fwproc
from policyworld import close_world, make_world, mime_filtering, mime_rule, road


@pytest.fixture
def world(tmp_path):
    w = make_world(tmp_path)
    yield w
    close_world(w)


def blocked(body):
    return "Page Blocked" in body and "is blocked" in body


@pytest.mark.parametrize("order, query, want_blocked", [
    ("deny", "ct=text/html;%20charset=utf-8", True),
    ("deny", "ct=TEXT/HTML", True),
    ("deny", "ct=text/plain", False),
    ("deny", "ct=-", False),
    ("allow", "ct=-", True),
])
def test_content_types(world, order, query, want_blocked):
    rules = mime_rule("deny", "text/html")
    world.start_proxy(road(mime_filtering(rules if order == "deny" else "", order=order)))
    rc, body, head, _ = world.curl("http://origin.test/p?" + query)
    assert rc == 0 and head.startswith("HTTP/1.1 200"), head
    assert blocked(body) == want_blocked, body


@pytest.mark.parametrize("path, want_blocked", [("/%61ds/p", True), ("/x/../ads/p", True), ("/x/ads/../p", False)])
def test_path_rule_sees_the_path_as_the_origin_reads_it(world, path, want_blocked):
    world.start_proxy(road(mime_filtering(mime_rule("deny", "text/plain", path="^/ads/"))))
    out = world.raw(b"GET http://origin.test%s HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n"
                    % path.encode())
    assert out.startswith("HTTP/1.1 200"), out
    assert blocked(out) == want_blocked, out


def test_large_png_is_blocked_without_its_body(world):
    world.start_proxy(road(mime_filtering(mime_rule("deny", "^image/"))))
    rc, body, head, _ = world.curl("http://origin.test/a.png", timeout=60)
    assert rc == 0 and head.startswith("HTTP/1.1 200") and blocked(body), head
    assert world.wait_access("TCP_DENIED/200")
    assert world.wait_extended('"mime-filter image/png"')
    assert world.wait_native("mime filter: blocked: mime-type image/png from origin.test/a.png")
    assert fwproc.wait_for(lambda: "send cut" in world.origin_requests(), 60)


@pytest.mark.parametrize("method, query", [("HEAD", ""), ("GET", "?status=204"), ("GET", "?status=304")])
def test_header_only_answers_are_never_blocked(world, method, query):
    world.start_proxy(road(mime_filtering(mime_rule("deny", ""))))
    out = world.raw(("%s http://origin.test/h%s HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n"
                     % (method, query)).encode())
    assert out.startswith("HTTP/1.1 " + ("200" if not query else query[-3:])), out
    assert "Page Blocked" not in out


def test_next_request_after_a_block_uses_a_new_server_connection(world):
    world.start_proxy(road(mime_filtering(mime_rule("deny", "^image/"))))
    out = world.raw(b"GET http://origin.test/a.png HTTP/1.1\r\nHost: origin.test\r\n\r\n"
                    b"GET http://origin.test/after HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n",
                    timeout=60)
    assert "Page Blocked" in out and out.endswith("origin 127.0.0.1\n"), out[-300:]
    assert any(r.endswith(" /after") for r in world.origin_requests())


def test_template_variables_and_missing_content_type(world):
    page = os.path.join(world.dir, "mime.html")
    with open(page, "w") as f:
        f.write("<p>@MIME@ by @FILTER@</p>\n")
    template = ("<templates><directory></directory><template><enabled>true</enabled><comment></comment>"
                "<profile_list></profile_list><name>mine</name><file>%s</file><mime_type>text/html</mime_type>"
                "<code>200</code><type>false</type><parse>true</parse></template></templates>" % page)
    world.start_proxy(road(mime_filtering(order="allow", template="mine")).replace(
        "<templates><directory></directory></templates>", template))
    assert "image/png by MiMe Filter" in world.curl("http://origin.test/a.png", timeout=60)[1]
    assert "(UNKNOWN) by MiMe Filter" in world.curl("http://origin.test/n?ct=-")[1]
    assert world.wait_extended('"mime-filter (none)"')
    assert world.wait_native("blocked: mime-type (none) from origin.test/n")


def test_mime_page_and_bypass(world):
    world.start_proxy(road(mime_filtering(mime_rule("deny", "^image/", template="nofile"))))
    rc, body, _, _ = world.curl("http://xx--mime.origin.test/a.png", timeout=60)
    assert "<title>MIME filter match for origin.test/a.png</title>" in body, body
    assert '<td width="20%">MIME pattern</td><td>^image/</td>' in body
    rc, body, _, _ = world.curl("http://xx--mime.origin.test/p")
    assert '<td colspan="2" align="center">None</td>' in body
    out = world.raw(b"GET http://xx--bypass[m].origin.test/p?ct=image/gif HTTP/1.1\r\nHost: origin.test\r\n"
                    b"Connection: close\r\n\r\n")
    assert out.endswith("origin 127.0.0.1\n"), out
