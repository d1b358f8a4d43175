"""The URL filter end to end: a proxy in a private namespace whose names resolve through a counting
responder, with origins on 127.0.0.1 and 127.0.0.2."""
import os

import pytest

import fwproc
from policyworld import close_world, filter_rule, make_world, road, url_filtering

NAMES = {"blocked.test": "127.0.0.1", "passing.test": "127.0.0.1"}


@pytest.fixture
def world(tmp_path):
    w = make_world(tmp_path, names=NAMES)
    yield w
    close_world(w)


def blocked(body):
    return "Page Blocked" in body and "is blocked" in body


def test_deny_rule_blocks_with_the_page_and_log_records(world):
    world.start_proxy(road(url_filtering(filter_rule("deny", host=r"blocked\.test"))))
    rc, body, head, _ = world.curl("http://blocked.test/x")
    assert rc == 0 and head.startswith("HTTP/1.1 200"), head
    assert blocked(body), body
    assert world.wait_access("TCP_DENIED/200")
    assert world.wait_extended('"url-filter -"')
    assert world.wait_native("url filter: blocked: blocked.test/x")
    rc, body, head, err = world.curl("https://blocked.test:443/", "-p")
    assert rc != 0 and "CONNECT tunnel failed, response 404" in err, err
    rc, body, _, _ = world.curl("http://origin.test/ok")
    assert rc == 0 and body == "origin 127.0.0.1\n"
    assert [r.split()[2] for r in world.origin_requests()] == ["/ok"]


@pytest.mark.parametrize("option, want", [("nofile", "<title>File not found</title>"), ("", "Page Blocked")])
def test_allow_first_with_an_empty_allow_list_blocks_everything(world, option, want):
    world.start_proxy(road(url_filtering(order="allow", template=option)))
    rc, body, head, _ = world.curl("http://origin.test/any")
    assert rc == 0 and want in body, head + body
    assert world.origin_requests() == []


@pytest.mark.parametrize("order, passes", [("deny", True), ("allow", False)])
def test_request_matched_by_both_lists(world, order, passes):
    rules = filter_rule("allow", host="origin") + filter_rule("deny", path="^/both", template="nofile")
    world.start_proxy(road(url_filtering(rules, order=order)))
    rc, body, _, _ = world.curl("http://origin.test/both")
    if passes:
        assert body == "origin 127.0.0.1\n"
    else:
        assert "<title>File not found</title>" in body and world.origin_requests() == []


RANGE_CASES = [
    # order, rules, host, blocked
    ("deny", filter_rule("deny", ranges="127.0.0.2"), "other.test", True),
    ("deny", filter_rule("deny", ranges="127.0.0.2"), "origin.test", False),
    ("deny", filter_rule("deny", ranges="127.0.0.2"), "nothing.test", True),
    ("allow", filter_rule("allow", ranges="127.0.0.0-127.255.255.255"), "origin.test", False),
    ("allow", filter_rule("allow", ranges="127.0.0.0-127.255.255.255"), "nothing.test", True),
]


@pytest.mark.parametrize("order, rules, host, want_blocked", RANGE_CASES)
def test_address_ranges(world, order, rules, host, want_blocked):
    world.start_proxy(road(url_filtering(rules, order=order)))
    rc, body, _, _ = world.curl("http://%s/r" % host)
    assert blocked(body) == want_blocked, body


def test_one_lookup_per_check_and_the_dns_cache(world):
    rules = "".join(filter_rule("deny", path="^/never%d" % i, ranges="10.0.0.%d" % i) for i in range(2)) + \
        filter_rule("deny", ranges="10.0.0.9")
    # An allow rule with ranges after the deny match must not ask again either.
    rules += filter_rule("allow", ranges="10.0.0.0-10.0.0.255")
    world.start_proxy(road(url_filtering(rules)))
    rc, body, _, _ = world.curl("http://nothing.test/")
    assert blocked(body)
    assert [q for q in world.ns.queries() if q.lower() == "nothing.test"] == ["nothing.test"]
    for _ in range(3):
        rc, body, _, _ = world.curl("http://counted.test/")
        assert body == "origin 127.0.0.1\n"
    assert [q for q in world.ns.queries() if q.lower() == "counted.test"] == ["counted.test"]


def test_offline_command_matches_a_range_rule_without_a_lookup(world):
    world.start_proxy(road(url_filtering(filter_rule("deny", ranges="10.0.0.1"))))
    rc, body, _, _ = world.curl("http://xx--offline.counted.test/")
    assert blocked(body), body
    assert world.ns.queries() == []


def test_bypass_letter_f_passes_the_filter(world):
    world.start_proxy(road(url_filtering(filter_rule("deny", host=r"blocked\.test"))))
    out = world.raw(b"GET http://xx--bypass[f].blocked.test/b HTTP/1.1\r\nHost: blocked.test\r\n"
                    b"Connection: close\r\n\r\n")
    assert out.startswith("HTTP/1.1 200") and out.endswith("origin 127.0.0.1\n"), out
    out = world.raw(b"GET http://xx--bypass[-f].blocked.test/b HTTP/1.1\r\nHost: blocked.test\r\n"
                    b"Connection: close\r\n\r\n")
    assert "Page Blocked" in out, out


def test_filter_page(world):
    rules = filter_rule("deny", host=r"blocked\.test", path="^/", template="nofile")
    world.start_proxy(road(url_filtering(rules)))
    rc, body, head, _ = world.curl("http://xx--filter.blocked.test/")
    assert rc == 0 and head.startswith("HTTP/1.1 200"), head
    assert "<title>URL filter match for blocked.test/</title>" in body
    assert '<table class="dialog">' in body
    for title, value in [("Host pattern", r"blocked\.test"), ("Path pattern", "^/"), ("Template", "nofile")]:
        assert '<td width="20%%">%s</td><td>%s</td>' % (title, value) in body, body
    assert "None" not in body
    assert world.origin_requests() == []
    rc, body, _, _ = world.curl("http://xx--filter.origin.test/a<script>")
    assert "URL filter match for origin.test/a&lt;script&gt;" in body and "<script>" not in body
    assert '<td colspan="2" align="center">None</td>' in body


@pytest.mark.parametrize("config, want", [
    (url_filtering(filter_rule("deny", host="."), enabled="false"), "None"),
    (url_filtering(order="allow"), "Default rule: no allow rule matched"),
])
def test_filter_page_disabled_and_default_rule(world, config, want):
    world.start_proxy(road(config))
    rc, body, _, _ = world.curl("http://xx--filter.origin.test/")
    assert '<td colspan="2" align="center">%s</td>' % want in body, body


def test_configured_template_and_missing_template(world):
    page = os.path.join(world.dir, "mine.html")
    with open(page, "w") as f:
        f.write("<p>stopped by @FILTER@</p>\n")
    template = ("<templates><directory></directory><template><enabled>true</enabled><comment></comment>"
                "<profile_list></profile_list><name>mine</name><file>%s</file><mime_type>text/html</mime_type>"
                "<code>200</code><type>false</type><parse>true</parse></template></templates>" % page)
    rules = filter_rule("deny", host="origin", template="mine") + filter_rule("deny", host="other",
                                                                             template="no-such-page")
    world.start_proxy(road(url_filtering(rules)).replace("<templates><directory></directory></templates>",
                                                         template))
    rc, body, _, _ = world.curl("http://origin.test/")
    assert "stopped by URL Filter" in body, body
    rc, body, head, _ = world.curl("http://other.test/")
    assert head.startswith("HTTP/1.1 200") and blocked(body), head + body
    assert world.wait_native("no-such-page")
    assert world.origin_requests() == []


def test_silent_name_server_is_bounded(tmp_path):
    w = make_world(tmp_path, silent=["silent.test"], resolver="timeout:30 attempts:5")
    try:
        w.start_proxy(road(url_filtering(filter_rule("deny", ranges="10.0.0.1"))))
        import threading
        result = {}

        def slow():
            result["slow"] = w.curl("http://silent.test/", timeout=15)
        t = threading.Thread(target=slow)
        t.start()
        # Another client is served while the silent look-up waits.
        assert fwproc.wait_for(lambda: "silent.test" in w.ns.queries(), 10)
        assert w.curl("http://origin.test/meanwhile")[1] == "origin 127.0.0.1\n"
        t.join(timeout=20)
        rc, body, _, _ = result["slow"]
        assert rc == 0 and blocked(body), body
    finally:
        close_world(w)


def absolute(host, path):
    return ("GET http://%s%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (host, path, host)).encode()


def origin_form(host, path):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode()


# Each request names a resource the rules cover, spelled so that a plain match on the request's
# text misses it, while the resolver reads it as that resource.
DENY_HOST = filter_rule("deny", host=r"^blocked\.test$")
DENY_ADDRESS = filter_rule("deny", host=r"^127\.0\.0\.2$")
HOST_SPELLINGS = [
    pytest.param(DENY_HOST, absolute("blocked.test.", "/x"), id="trailing-dot"),
    pytest.param(DENY_HOST, origin_form("blocked.test.", "/x"), id="trailing-dot-host-header"),
    pytest.param(DENY_HOST, absolute("BLOCKED.test.:80", "/x"), id="upper-case-dot-default-port"),
    pytest.param(DENY_HOST, absolute("xx--nothing.blocked.test.", "/x"), id="after-a-command-label"),
    pytest.param(DENY_ADDRESS, absolute("2130706434", "/x"), id="decimal"),
    pytest.param(DENY_ADDRESS, absolute("0177.0.0.2", "/x"), id="octal"),
    pytest.param(DENY_ADDRESS, absolute("127.2", "/x"), id="two-parts"),
    pytest.param(DENY_ADDRESS, absolute("xx--nothing.2130706434", "/x"), id="decimal-after-a-command-label"),
    pytest.param(DENY_ADDRESS, origin_form("2130706434:80", "/x"), id="decimal-host-header"),
]


@pytest.mark.parametrize("rule, request_bytes", HOST_SPELLINGS)
def test_other_spellings_of_a_denied_host_are_blocked(world, rule, request_bytes):
    world.start_proxy(road(url_filtering(rule)))
    out = world.raw(request_bytes)
    assert blocked(out), out
    assert world.origin_requests() == []


def test_a_denied_address_blocks_only_itself(world):
    world.start_proxy(road(url_filtering(DENY_ADDRESS)))
    out = world.raw(absolute("2130706433", "/x"))
    assert out.startswith("HTTP/1.1 200") and out.endswith("origin 127.0.0.1\n"), out


# Paths the origin reads as one the rules cover: escapes of plain characters, dot segments,
# doubled slashes and backslashes.
PATH_SPELLINGS = [
    pytest.param("deny", filter_rule("deny", path="^/ads/"), absolute("origin.test", "/%61ds/x"), id="escaped-letter"),
    pytest.param("deny", filter_rule("deny", path="^/ads/"), absolute("origin.test", "/x/../ads/x"), id="dot-dot"),
    pytest.param("deny", filter_rule("deny", path="^/ads/"), absolute("origin.test", "/%2e/x/%2E%2E/ads/x"),
                 id="escaped-dots"),
    pytest.param("deny", filter_rule("deny", path="^/ads/"), absolute("origin.test", "//ads//x"), id="double-slash"),
    pytest.param("deny", filter_rule("deny", path="^/ads/"), absolute("origin.test", "/x\\..\\ads/x"),
                 id="backslashes"),
    pytest.param("deny", filter_rule("deny", path="^/ads/"), origin_form("origin.test", "/../ads/x"),
                 id="above-the-root-origin-form"),
    pytest.param("deny", filter_rule("deny", path="^/ads/x$"), absolute("origin.test", "/ads/./x"), id="dot"),
    # An allow rule must not take a path that its server reads as another one.
    pytest.param("allow", filter_rule("allow", path="^/public/"), absolute("origin.test", "/public/../secret"),
                 id="allow-first"),
    pytest.param("deny", filter_rule("deny", path="^/") + filter_rule("allow", path="^/public/"),
                 absolute("origin.test", "/public/%2E%2E/secret"), id="allow-after-deny"),
]


@pytest.mark.parametrize("order, rules, request_bytes", PATH_SPELLINGS)
def test_other_spellings_of_a_covered_path_are_blocked(world, order, rules, request_bytes):
    world.start_proxy(road(url_filtering(rules, order=order)))
    out = world.raw(request_bytes)
    assert blocked(out), out
    assert world.origin_requests() == []


@pytest.mark.parametrize("order, rules, request_bytes", [
    pytest.param("deny", filter_rule("deny", path="^/ads/"), absolute("origin.test", "/x/ads/../y"), id="resolved-away"),
    pytest.param("deny", filter_rule("deny", path="^/ads/"), absolute("origin.test", "/%2561ds/x"),
                 id="escaped-percent"),
    pytest.param("allow", filter_rule("allow", path="^/public/"), absolute("origin.test", "/public/./a/%7Eb"),
                 id="allowed-either-way"),
])
def test_spellings_of_another_path_pass(world, order, rules, request_bytes):
    world.start_proxy(road(url_filtering(rules, order=order)))
    out = world.raw(request_bytes)
    assert out.startswith("HTTP/1.1 200") and out.endswith("origin 127.0.0.1\n"), out
    # The request goes on spelled as the client spelled it.
    sent = "/" + request_bytes.split()[1].decode().split("/", 3)[3]
    assert [r.split()[2] for r in world.origin_requests()] == [sent]
