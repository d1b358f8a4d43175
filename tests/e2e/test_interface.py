"""The administration interface through the real binary: recognition, rights, the Referer rule, the login
cookie and the lock-out, driven with curl and raw sockets."""
import hashlib
import hmac
import itertools
import re
import select
import socket
import string
import time
import urllib.parse

import pytest

import fwproc
from origins import GENERAL_DEFAULTS, Nginx, curl, header_value
from policyworld import cookie_filtering, cookie_rule
from searchreplace import rewrite_rule, rewrite_section
from test_access import exchange, rule

IFACE = "fernwatch.proxy"
PROXY_HOST = "proxy.test"
MENU_LABELS = ["Active connections", "Statistics", "DNS cache", "Show headers", "View cache entries",
               "Connection pool", "Prefetch queue", "URL blacklist", "Config", "View log entries", "Save settings",
               "Load settings"]
GOOD_REFERER = "http://fernwatch.proxy/connections"
# Header policies that must not undo a login: a deny-all cookie filter, and a rewriter rule that
# replaces the request's Cookie line.
LOGIN_SURVIVES = {
    "cookie-filter": cookie_filtering(cookie_rule("deny", direction="both")),
    "rewriter": rewrite_section(rewrite_rule(r"Cookie:[^\r]*", r"Cookie:\ login=replaced", parts="requestheader")),
}


def iface_config(ports, allow, timeout=10):
    g = dict(GENERAL_DEFAULTS, timeout=timeout, via="false")
    general = "".join("<%s>%s</%s>" % (k, v, k) for k, v in g.items())
    listen = "".join('<listen><enabled>true</enabled><comment></comment><port>%d</port><address>127.0.0.1</address>'
                     '</listen>' % p for p in ports)
    access = "<access><order>allow</order>%s</access>" % "".join("<allow>%s</allow>" % r for r in allow)
    return ('<?xml version="1.0" ?>\n<fernwatch>\n%s\n'
            '<general><hostname>realm.example</hostname><note></note><linelength>80</linelength>'
            '<poolsize>32</poolsize><pooltimeout>30</pooltimeout><general><enabled>true</enabled><comment></comment>'
            '<profile_list></profile_list>%s</general></general>\n'
            '<network>%s</network>\n'
            '<templates><directory></directory></templates>\n'
            '</fernwatch>\n' % (access, general, listen))


class InterfaceProxy(fwproc.Proxy):
    """Rule A on port a (login "adm"/"pw12"), B on port b (no interface right, no URL commands), C on port c
    (every right, no login)."""

    def __init__(self, directory, password="pw12", sections="", timeout=10):
        self.ports = fwproc.free_ports(3)
        self.password = password
        self.sections = sections
        self.timeout = timeout
        super().__init__(directory, self.make_config(), args=["-H", PROXY_HOST], free_ports=list(self.ports))

    def make_config(self):
        a, b, c = self.ports
        rules = [
            rule(local_addresses="*:%d" % a, interface_user="adm", interface_password=self.password),
            rule(local_addresses="*:%d" % b, allow_mask="absolute,origin,hostrouting,connect,bypass"),
            rule(local_addresses="*:%d" % c),
        ]
        return iface_config(self.ports, rules, self.timeout).replace("</fernwatch>", self.sections + "</fernwatch>")

    def port_changed(self, old, new):
        self.ports = [new if p == old else p for p in self.ports]
        self.config_text = self.make_config()

    @property
    def port(self):
        return self.ports[0]


class At:
    """A stand-in for curl()'s proxy argument: only the port is read."""

    def __init__(self, port):
        self.port = port


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    n = Nginx(tmp_path_factory.mktemp("nginx"))
    n.put("page.txt", b"plain\n")
    n.start()
    yield n
    n.stop()


@pytest.fixture
def proxy(tmp_path):
    p = InterfaceProxy(tmp_path)
    p.start()
    yield p
    p.stop()


def login_cookie(head):
    for line in head.split("\r\n"):
        k, _, v = line.partition(":")
        if k.strip().lower() == "set-cookie" and v.strip().startswith("login="):
            return v.strip()
    return None


def cookie_value(set_cookie):
    return set_cookie.split(";", 1)[0][len("login="):]


def login(proxy, referer=GOOD_REFERER, user="adm", password="pw12", extra=()):
    args = ["--data", "username=%s&password=%s" % (user, password)] + list(extra)
    if referer is not None:
        args += ["-H", "Referer: " + referer]
    return curl(At(proxy.port), "http://fernwatch.proxy/connections", *args, timeout=30)


def test_login_form_then_login_then_get_query_is_no_login(proxy):
    rc, body, head = curl(At(proxy.port), "http://fernwatch.proxy/connections", timeout=30)
    assert rc == 0 and head.startswith("HTTP/1.1 200")
    page = body.decode()
    assert "Web interface login" in page
    assert '<form action="/connections" method="POST">' in page
    assert 'name="username"' in page and 'type="password" name="password"' in page
    assert "Top Menu" not in page
    assert header_value(head, "Cache-Control") == "no-store"
    assert header_value(head, "X-Frame-Options") == "DENY"
    assert login_cookie(head) is None

    rc, body, head = login(proxy)
    cookie = login_cookie(head)
    assert cookie is not None
    assert re.fullmatch(r"login=[^;]+; path=/; expires=\w{3}, \d\d-\w{3}-\d{4} \d\d:\d\d:\d\d GMT; HttpOnly; "
                        r"SameSite=Strict", cookie), cookie
    assert header_value(head, "Cache-Control") == "no-store"
    assert header_value(head, "X-Frame-Options") == "DENY"
    page = body.decode()
    assert '<tr class="topmenu"><td>Top Menu</td></tr>' in page
    for label in MENU_LABELS:
        assert ">%s</a>" % label in page
    assert "<title>Fernwatch " in page and " web interface for proxy.test</title>" in page

    rc, body, head = curl(At(proxy.port), "http://fernwatch.proxy/connections?username=adm&password=pw12", "-H",
                          "Referer: " + GOOD_REFERER, timeout=30)
    assert "Web interface login" in body.decode()
    assert login_cookie(head) is None


@pytest.mark.parametrize("target, host", [
    (b"http://fernwatch.proxy//evil.example/x?y", b"fernwatch.proxy"),
    (b"//evil.example/", b"fernwatch.proxy"),
    (b"http://fernwatch.proxy///evil.example/", b"fernwatch.proxy"),
    (b"http://fernwatch.proxy/connections", b"fernwatch.proxy"),
])
def test_the_login_form_posts_to_the_interface_host(proxy, target, host):
    """A path that begins with two slashes must not turn the form's target into another host."""
    reply = exchange(proxy.ports[0], b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (target, host))
    assert b"Web interface login" in reply
    action = re.search(rb'<form action="([^"]*)" method="POST">', reply).group(1).decode()
    page = "http://fernwatch.proxy" + target.decode().removeprefix("http://fernwatch.proxy")
    assert urllib.parse.urlsplit(urllib.parse.urljoin(page, action)).netloc == "fernwatch.proxy", action


def referer_cases(port):
    return [
        (GOOD_REFERER, True),
        ("HTTP://FERNWATCH.PROXY/", True),
        ("http://fernwatch.proxy:8080/x", True),
        ("http://proxy.test:%d/fernwatch.proxy/" % port, True),
        (None, False),
        ("http://evil.test/", False),
        ("http://fernwatch.proxy.evil.test/", False),
        ("http://evil.test/fernwatch.proxy/", False),
        ("http://proxy.test:9/", False),
        ("http://u@fernwatch.proxy/", False),
        ("https://fernwatch.proxy/", False),
    ]


def test_referer_rule_decides_whether_the_login_is_read(proxy):
    for referer, passes in referer_cases(proxy.port):
        rc, body, head = login(proxy, referer=referer)
        assert (login_cookie(head) is not None) == passes, referer
        if not passes:
            line = ("web interface request without referer" if referer is None else
                    "web interface request from invalid referer (%s)" % referer)
            assert proxy.wait_log(line), referer
    assert "pw12" not in proxy.log_text()


def test_cookie_construction_and_refusals(proxy):
    _, _, head = login(proxy)
    value = cookie_value(login_cookie(head))
    parts = value.split("-")
    assert len(parts) == 3
    interface_token, expiry, mac = parts
    assert abs(int(expiry) - (time.time() + 3600)) < 600
    assert mac == hmac.new(b"adm:pw12", ("%s-%s" % (interface_token, expiry)).encode(), hashlib.sha256).hexdigest()
    _, _, head2 = login(proxy)
    assert cookie_value(login_cookie(head2)).split("-")[0] == interface_token

    def page_with(cookie):
        return curl(At(proxy.port), "http://fernwatch.proxy/connections", "-b", "login=" + cookie, timeout=30)

    # A fresh connection with the cookie alone is logged in, and the cookie is renewed.
    _, body, head = page_with(value)
    assert "Top Menu" in body.decode() and login_cookie(head) is not None

    now = int(time.time())
    key = b"adm:pw12"

    def signed(tok, exp):
        return "%s-%d-%s" % (tok, exp, hmac.new(key, ("%s-%d" % (tok, exp)).encode(), hashlib.sha256).hexdigest())

    refused = [
        signed(interface_token, now - 100),
        signed(interface_token, now + 3660 + 600),
        "%s-%d-%s" % (interface_token, int(expiry) - 5, mac),
        interface_token,
        "",
        value + "-0",
    ]
    for cookie in refused:
        _, body, head = page_with(cookie)
        assert "Web interface login" in body.decode(), cookie
        assert "Top Menu" not in body.decode(), cookie
        assert login_cookie(head) is None, cookie

    # A restart keeps the cookie valid; another password takes every cookie away.
    proxy.stop()
    proxy.start()
    _, body, _ = page_with(value)
    assert "Top Menu" in body.decode()
    proxy.stop()
    proxy.password = "pw13"
    proxy.config_text = proxy.make_config()
    fwproc.write_config(proxy.dir, proxy.config_text)
    proxy.start()
    _, body, _ = page_with(value)
    assert "Web interface login" in body.decode()
    _, _, head = login(proxy, password="pw13")
    assert cookie_value(login_cookie(head)).split("-")[0] != interface_token


def test_lockout_after_five_failures_per_address(proxy):
    for _ in range(5):
        _, body, head = login(proxy, password="wrong1")
        assert login_cookie(head) is None
    assert proxy.wait_log("web interface login failed for adm from 127.0.0.1")
    _, body, head = login(proxy)
    assert login_cookie(head) is None and "Web interface login" in body.decode()
    assert proxy.wait_log("web interface login from 127.0.0.1 refused for 60 seconds")
    _, body, head = login(proxy, extra=["--interface", "127.0.0.2"])
    assert login_cookie(head) is not None
    text = proxy.log_text()
    assert "wrong1" not in text and "pw12" not in text


def test_rights_and_routes(proxy, nginx):
    a, b, c = proxy.ports
    _, body, head = curl(At(b), "http://fernwatch.proxy/connections", timeout=30)
    assert head.startswith("HTTP/1.1 403") and "Access denied" in body.decode()
    _, body, head = curl(At(b), "http://fernwatch.proxy/template/interface.css", timeout=30)
    assert head.startswith("HTTP/1.1 200") and b"topmenu" in body
    _, body, head = curl(At(b), "http://fernwatch.proxy/userstats", timeout=30)
    assert head.startswith("HTTP/1.1 200") and "Top Menu" not in body.decode()
    _, body, head = curl(At(c), "http://fernwatch.proxy/connections", timeout=30)
    assert "Top Menu" in body.decode() and login_cookie(head) is None

    reply = exchange(a, b"GET /fernwatch.proxy HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % a)
    assert reply.startswith(b"HTTP/1.1 302")
    assert b"\r\nLocation: fernwatch.proxy/\r\n" in reply and b"\r\nContent-Length: 0\r\n" in reply

    reply = exchange(a, b"GET /fernwatch.proxy/userstats HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % a)
    assert b"Web interface login" in reply and b"Top Menu" not in reply
    reply = exchange(b, b"GET /fernwatch.proxy/userstats HTTP/1.1\r\nHost: proxy.test\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 403")

    seen = proxy.log_text().count("request for web interface")
    reply = exchange(a, b"GET /fernwatch.proxyx/page.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % nginx.port)
    assert reply.startswith(b"HTTP/1.1 404") and b"nginx" in reply
    assert proxy.log_text().count("request for web interface") == seen

    # Nothing follows the path: the answer comes without the client sending more.
    reply = exchange(a, b"GET http://fernwatch.proxy/template HTTP/1.1\r\nHost: x\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 ")


@pytest.mark.parametrize("path, status", [("/template/interface.css", 200), ("/template", 404),
                                          ("/templatex", 404), ("/template/", 404), ("/template/?x=1", 404),
                                          ("/template/no-such-template", 404), ("/TEMPLATE/interface.css", 200)])
def test_a_template_is_named_only_after_template_slash(proxy, path, status):
    b = proxy.ports[1]  # templates are open to a client without the interface right
    reply = exchange(b, b"GET http://fernwatch.proxy%s HTTP/1.1\r\nHost: fernwatch.proxy\r\n\r\n" % path.encode())
    assert reply.startswith(b"HTTP/1.1 %d " % status), reply[:200]


def test_the_path_route_answers_only_under_the_proxys_own_name(proxy, nginx):
    """Through an intercepting listener a page of any site reaches the path same-origin: under another
    site's name the path is an ordinary request for that site (here nginx, which has no such page)."""
    c = proxy.ports[2]
    cases = [("127.0.0.1:%d" % c, True), ("proxy.test", True), ("PROXY.test:%d" % nginx.port, True),
             ("fernwatch.proxy", True), ("127.0.0.1:%d" % nginx.port, False)]
    for host, is_interface in cases:
        for page in ("/log", "/connections", "/save", "/pool"):
            reply = exchange(c, b"GET /fernwatch.proxy%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (page.encode(), host.encode()))
            if is_interface:
                assert reply.startswith(b"HTTP/1.1 200") and b"Top Menu" in reply, (host, page, reply[:300])
            else:
                assert reply.startswith(b"HTTP/1.1 404") and b"nginx" in reply, (host, page, reply[:300])
                assert b"Top Menu" not in reply


def test_oversized_body_is_refused_unread(proxy, nginx):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
        s.sendall(b"POST http://fernwatch.proxy/connections HTTP/1.1\r\nHost: fernwatch.proxy\r\n"
                  b"Referer: http://fernwatch.proxy/connections\r\nContent-Length: 3000000000\r\n\r\nusername=a")
        reply = fwproc.read_to_close(s)
    assert reply.startswith(b"HTTP/1.1 413 Content Too Large\r\n"), reply[:100]
    rc, body, head = curl(proxy, "http://127.0.0.1:%d/page.txt" % nginx.port, timeout=30)
    assert rc == 0 and body == b"plain\n"


INTERFACE_BODY_MAX = 1 << 20


def distinct_pairs(count):
    """A form body of `count` empty pairs of distinct four-letter names: "aaaa=&aaab=&..."."""
    names = ("".join(t) for t in itertools.product(string.ascii_lowercase, repeat=4))
    return "&".join(n + "=" for n in itertools.islice(names, count)).encode()


def vm_hwm_kib(proxy):
    for line in fwproc.read("/proc/%d/status" % proxy.proc.pid).splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def post_form(port, path, body):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"POST http://fernwatch.proxy%s HTTP/1.1\r\nHost: fernwatch.proxy\r\nReferer: %s\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (path.encode(), GOOD_REFERER.encode(), len(body))
                  + body)
        return fwproc.read_to_close(s)


MANY_PAIRS = distinct_pairs(INTERFACE_BODY_MAX // 6)  # as many as the body limit holds
ONE_BIG_PAIR = b"unused=" + b"x" * (INTERFACE_BODY_MAX - 7)
# (path, the rule's port: "b" has no interface right, "c" every one; body; status; text the page holds)
FORM_SIZES = [
    ("/log", "c", MANY_PAIRS, 413, None),
    ("/log", "c", ONE_BIG_PAIR, 200, b'<form action="log" method="POST">'),
    ("/log", "c", b"pattern=probe-argument", 200, b'name="pattern" value="probe-argument"'),
    # Any client may have its statistics, which read no arguments: the pairs are never parsed.
    ("/userstats", "b", MANY_PAIRS, 200, b"</body></html>"),
    ("/userstats", "b", ONE_BIG_PAIR, 200, b"</body></html>"),
]


@pytest.mark.parametrize("path,port,body,status,shown", FORM_SIZES,
                         ids=["%s-%d" % (f[0], len(f[2])) for f in FORM_SIZES])
def test_forms_of_many_pairs_are_refused_and_memory_stays_bounded(tmp_path, path, port, body, status, shown):
    proxy = InterfaceProxy(tmp_path)
    # Freed memory is reused at once, so the peak shows what one request holds together.
    proxy.env = dict(fwproc.ENV, ASAN_OPTIONS=fwproc.ENV.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    proxy.start()
    try:
        port = dict(zip("abc", proxy.ports))[port]
        assert post_form(port, path, b"pattern=warm").startswith(b"HTTP/1.1 200")  # one-time costs go first
        base = vm_hwm_kib(proxy)
        reply = post_form(port, path, body)
        assert reply.startswith(b"HTTP/1.1 %d" % status), reply[:300]
        if shown is not None:
            assert shown in reply, reply[:300]
        # The body is held twice at most (as read and as text) with working room: parsing every
        # pair of a full body took over 30 MiB.
        grown = vm_hwm_kib(proxy) - base
        assert grown < 12 * 1024, grown
        rc, page, head = curl(At(proxy.ports[2]), "http://fernwatch.proxy/log", "--data", "pattern=probe-argument",
                              "-H", "Referer: " + GOOD_REFERER, timeout=30)
        assert rc == 0 and b'name="pattern" value="probe-argument"' in page, head
    finally:
        proxy.stop()


@pytest.mark.parametrize("policy", sorted(LOGIN_SURVIVES))
def test_header_policies_do_not_undo_a_login(tmp_path, policy):
    with InterfaceProxy(tmp_path, sections=LOGIN_SURVIVES[policy]) as proxy:
        _, _, head = login(proxy)
        cookie = login_cookie(head)
        assert cookie is not None
        _, body, head = curl(At(proxy.port), "http://fernwatch.proxy/connections", "-b",
                             "login=" + cookie_value(cookie), timeout=30)
        assert "Top Menu" in body.decode()
        assert login_cookie(head) is not None


# What each page of the table puts into the frame; a page shows its own and no other.
PAGE_MARKS = {
    "/connections": "<b>Transferring</b>",
    "/dnscache": "<td>Hostname</td><td>IP address</td>",
    "/headers": ">Unfiltered</td>",
    "/log": '<form action="log" method="POST">',
    "/cache": '<form action="cache" method="POST">',
    "/pool": "<td>Protocol</td><td>Host</td>",
    "/stats": ">DNS cache</td>",
}


@pytest.mark.parametrize("path,shown", [
    ("/connections?x=1", "/connections"),
    ("/LOG?pattern=x", "/log"),
    ("/stats", "/stats"),
    ("/pool?", "/pool"),
    ("/cache?pattern=x", "/cache"),
    ("/c?x=1", None),
    ("/prefetch", None),
])
def test_the_page_row_is_chosen_by_the_path_up_to_its_query(proxy, path, shown):
    _, _, head = login(proxy)
    cookie = cookie_value(login_cookie(head))
    _, body, head = curl(At(proxy.port), "http://fernwatch.proxy" + path, "-b", "login=" + cookie, "-H",
                         "Referer: " + GOOD_REFERER, timeout=30)
    page = body.decode()
    assert head.startswith("HTTP/1.1 200") and "Top Menu" in page
    for name, mark in PAGE_MARKS.items():
        assert (mark in page) == (name == shown), (name, path)


def test_referer_rule_decides_whether_a_logged_in_page_reads_its_arguments(proxy):
    _, _, head = login(proxy)
    cookie = cookie_value(login_cookie(head))
    for referer, passes in referer_cases(proxy.port):
        args = ["-b", "login=" + cookie, "--data", "pattern=probe-argument"]
        if referer is not None:
            args += ["-H", "Referer: " + referer]
        _, body, _ = curl(At(proxy.port), "http://fernwatch.proxy/log", *args, timeout=30)
        page = body.decode()
        assert "Top Menu" in page, referer
        assert ('name="pattern" value="probe-argument"' in page) == passes, referer
        if not passes:
            line = ("web interface request without referer" if referer is None else
                    "web interface request from invalid referer (%s)" % referer)
            assert proxy.wait_log(line), referer


def test_chunked_body_is_read_no_further_than_the_cap(proxy, nginx):
    # A first chunk just under the cap, then the header of one that would pass it, whose bytes never come:
    # the answer arrives without them, so the proxy did not wait to read past the cap.
    first = 1024 * 1024 - 16
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
        s.sendall(b"POST http://fernwatch.proxy/connections HTTP/1.1\r\nHost: fernwatch.proxy\r\n"
                  b"Referer: http://fernwatch.proxy/connections\r\nTransfer-Encoding: chunked\r\n\r\n"
                  + b"%x\r\n" % first + b"u" * first + b"\r\n" + b"20\r\n")
        reply = fwproc.read_to_close(s)
    assert reply.startswith(b"HTTP/1.1 413"), reply[:200]
    rc, body, head = curl(proxy, "http://127.0.0.1:%d/page.txt" % nginx.port, timeout=30)
    assert rc == 0 and body == b"plain\n"


SHORT_TIMEOUT = 3  # the General timeout of the slow-body tests: the deadline of a whole body


@pytest.fixture
def quick_proxy(tmp_path):
    p = InterfaceProxy(tmp_path, timeout=SHORT_TIMEOUT)
    p.start()
    yield p
    p.stop()


def post_head(path, referer, extra=b""):
    head = b"POST http://fernwatch.proxy%s HTTP/1.1\r\nHost: fernwatch.proxy\r\nContent-Length: 1000\r\n" % path
    if referer:
        head += b"Referer: %s\r\n" % referer
    return head + extra + b"\r\n"


def test_a_slow_body_gets_one_deadline_for_the_whole_of_it(quick_proxy):
    """Each byte comes well within the time-out of one read; the body as a whole does not."""
    c = quick_proxy.ports[2]
    with socket.create_connection(("127.0.0.1", c), timeout=20) as s:
        s.sendall(post_head(b"/log", GOOD_REFERER.encode()))
        reply = b""
        # One byte per half second, for up to ten times the deadline; the pace is the test's, not a wait
        # for the proxy.
        for _ in range(SHORT_TIMEOUT * 20):
            try:
                s.sendall(b"x")
            except OSError:
                break
            if select.select([s], [], [], 0.5)[0]:
                # The proxy reads no more of the body, so a byte still on its way resets the connection.
                reply = fwproc.read_to_close(s, reset_ends=True)
                break
    assert reply.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), reply[:200]
    assert quick_proxy.wait_log("web interface request body from 127.0.0.1 not received within %d seconds"
                                % SHORT_TIMEOUT)


@pytest.mark.parametrize("referer", [None, b"http://evil.test/"], ids=["no referer", "foreign referer"])
def test_a_body_the_request_may_not_act_on_is_not_read(quick_proxy, referer):
    """The answer comes before any byte of the body, and the connection ends after it."""
    for port, marker in ((quick_proxy.ports[2], b"Top Menu"), (quick_proxy.ports[0], b"Web interface login")):
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(post_head(b"/log", referer))
            reply = fwproc.read_to_close(s)
        assert reply.startswith(b"HTTP/1.1 200") and marker in reply, reply[:300]
        assert b"\r\nConnection: close\r\n" in reply.split(b"\r\n\r\n", 1)[0] + b"\r\n"


def test_a_malformed_chunked_body_is_a_bad_request(quick_proxy):
    c = quick_proxy.ports[2]
    with socket.create_connection(("127.0.0.1", c), timeout=20) as s:
        s.sendall(b"POST http://fernwatch.proxy/log HTTP/1.1\r\nHost: fernwatch.proxy\r\nReferer: %s\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\nzz\r\npattern=x\r\n0\r\n\r\n" % GOOD_REFERER.encode())
        reply = fwproc.read_to_close(s)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n") and b"Bad Request" in reply, reply[:300]
    assert b"Bad Response" not in reply
    # A well-formed one still acts.
    with socket.create_connection(("127.0.0.1", c), timeout=20) as s:
        s.sendall(b"POST http://fernwatch.proxy/log HTTP/1.1\r\nHost: fernwatch.proxy\r\nReferer: %s\r\n"
                  b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  b"8\r\npattern=\r\n6;x=y\r\nzqxjkv\r\n0\r\nTrailer: 1\r\n\r\n" % GOOD_REFERER.encode())
        reply = fwproc.read_to_close(s)
    assert reply.startswith(b"HTTP/1.1 200") and b'name="pattern" value="zqxjkv"' in reply, reply[:300]
