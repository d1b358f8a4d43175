"""The status pages of the administration interface through the real binary: requests in progress and parked
clients, the DNS cache, the server pool, the request's own headers, the statistics and the log page, driven
with curl, http.client and raw sockets against real origins; names resolve inside a private namespace."""
import http.client
import re
import socket
import threading

import pytest

import fwproc
import policyworld
from origins import ScriptedOrigin, curl, recv_until
from test_access import rule
from test_interface import GOOD_REFERER, At, InterfaceProxy, cookie_value, login, login_cookie

LIST_ROW = re.compile(r'<tr class="(listeven|listodd)"><td>')


@pytest.fixture
def proxy(tmp_path):
    # Long enough that a request held in progress by an origin outlasts the pages a test reads meanwhile.
    p = InterfaceProxy(tmp_path, timeout=120)
    p.start()
    yield p
    p.stop()


def logged_in(proxy):
    _, _, head = login(proxy)
    cookie = login_cookie(head)
    assert cookie is not None
    return cookie_value(cookie)


def page(proxy, cookie, path, data=None, referer=GOOD_REFERER):
    args = ["-b", "login=" + cookie]
    if referer:
        args += ["-H", "Referer: " + referer]
    if data is not None:
        args += ["--data", data]
    rc, body, head = curl(At(proxy.port), "http://fernwatch.proxy" + path, *args, timeout=30)
    assert rc == 0 and head.startswith("HTTP/1.1 200"), head
    text = body.decode("latin-1")
    assert "Top Menu" in text
    return text


def rows_of(text, head):
    """The data rows of the list table that follows the head row holding `head`, without the line breaks
    that long values get."""
    start = text.index(head)
    return [r.replace("<br>", "") for r in
            re.findall(r'<tr class="list(?:even|odd)">(.*?)</tr>', text[start:text.index("</table>", start)])]


class HeldOrigin:
    """A scripted origin that holds its answer to "/hold" until released, and keeps connections alive."""

    def __init__(self):
        self.release = threading.Event()

        def handler(conn, head, body):
            if b" /hold" in head.split(b"\r\n", 1)[0]:
                self.release.wait(60)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nheld")
            return True

        self.origin = ScriptedOrigin(handler).start()
        self.port = self.origin.port

    def held(self):
        return any(b" /hold" in head.split(b"\r\n", 1)[0] for _, head, _ in self.origin.requests)

    def stop(self):
        self.release.set()
        self.origin.stop()


@pytest.fixture
def held_origin():
    o = HeldOrigin()
    yield o
    o.stop()


def test_connections_shows_the_request_in_progress_then_the_parked_client(proxy, held_origin):
    cookie = logged_in(proxy)
    url = "http://127.0.0.1:%d/hold?q=1" % held_origin.port
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as client:
        client.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (url, held_origin.port)).encode())
        assert fwproc.wait_for(held_origin.held, 30)
        text = page(proxy, cookie, "/connections")
        assert '<td colspan="7" align="center"><b>Transferring</b></td>' in text
        row = re.search(r'<tr class="list(?:even|odd)"><td>(\d+)</td><td>127\.0\.0\.1</td><td>\d+</td>'
                        r'<td>GET</td><td>%s</td></tr>' % re.escape(url), text)
        assert row, text
        client_id = row.group(1)
        held_origin.release.set()
        reply = recv_until(client, b"held")
        assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"held"), reply

        # The connection stays open: once its worker parks it, the client pool lists it with its idle time.
        parked = re.compile(r'<tr class="list(?:even|odd)"><td>%s</td><td>127\.0\.0\.1</td><td>\d+</td>'
                            r'<td>\d+</td></tr>' % client_id)

        def in_pool():
            t = page(proxy, cookie, "/connections")
            return "<b>Client pool</b>" in t and parked.search(t[t.index("<b>Client pool</b>"):])
        assert fwproc.wait_for(in_pool, 30), page(proxy, cookie, "/connections")


def test_connections_shows_none_for_a_next_request_not_read_yet(proxy, held_origin):
    cookie = logged_in(proxy)
    origin = "127.0.0.1:%d" % held_origin.port
    first = "http://%s/first?q=1" % origin
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as client:
        # The first request and the start of the next in one write: once the first is answered, the
        # same worker goes on to read the rest of the second, whose method and URL it does not know yet.
        client.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\nGET http://%s/second HTTP/1.1\r\n"
                        % (first, origin, origin)).encode())
        reply = recv_until(client, b"held")
        assert reply.startswith(b"HTTP/1.1 200"), reply
        second = re.compile(r'<tr class="list(?:even|odd)"><td>\d+</td><td>127\.0\.0\.1</td><td>1</td>'
                            r'<td>(.*?)</td><td>(.*?)</td></tr>')
        shown = []

        def second_begun():
            t = page(proxy, cookie, "/connections")
            shown[:] = second.findall(t[t.index("<b>Transferring</b>"):t.index("<b>Client pool</b>")])
            return bool(shown)
        assert fwproc.wait_for(second_begun, 30), page(proxy, cookie, "/connections")
        assert shown == [("NONE", "NONE")]


HEADER_FILTERS = {
    "keeps-everything": "<header-filtering><enabled>true</enabled><order>deny</order></header-filtering>",
    "drops-cookie": "<header-filtering><enabled>true</enabled><order>deny</order><deny><enabled>true</enabled>"
                    "<comment></comment><profile_list></profile_list><name_regex>^Cookie$</name_regex>"
                    "<value_regex></value_regex><direction>request</direction></deny></header-filtering>",
}


@pytest.mark.parametrize("policy", sorted(HEADER_FILTERS))
def test_headers_page_shows_what_header_filtering_kept(tmp_path, policy):
    with InterfaceProxy(tmp_path, sections=HEADER_FILTERS[policy]) as proxy:
        cookie = logged_in(proxy)
        text = page(proxy, cookie, "/headers", referer=None)
        cookie_row = '<td>Cookie</td><td>login=%s</td>' % cookie
        assert cookie_row in rows_of(text, ">Unfiltered<")
        filtered = rows_of(text, ">Filtered<")
        assert (cookie_row in filtered) == (policy == "keeps-everything")
        assert any("<td>Host</td>" in r for r in filtered)
        classes = LIST_ROW.findall(text[text.index(">Unfiltered<"):])
        assert classes[0] == "listeven"
        assert all(a != b for a, b in zip(classes, classes[1:])), classes


class Session:
    """One kept-alive connection to the proxy carrying the login cookie and the interface Referer, so
    no other connection of the test ends (and logs) between two pages."""

    def __init__(self, proxy, cookie):
        self.conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
        self.cookie = cookie

    def log(self, body=None, referer=GOOD_REFERER):
        headers = {"Cookie": "login=" + self.cookie, "Host": "fernwatch.proxy"}
        if referer:
            headers["Referer"] = referer
        if body is None:
            self.conn.request("GET", "http://fernwatch.proxy/log", headers=headers)
        else:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            self.conn.request("POST", "http://fernwatch.proxy/log", body=body, headers=headers)
        r = self.conn.getresponse()
        text = r.read().decode("latin-1")
        assert r.status == 200 and "Top Menu" in text, text
        return text

    def close(self):
        self.conn.close()


def log_rows(text):
    return re.findall(r'<tr class="list(?:even|odd)"><td>(.*?)</td></tr>', text[text.index('name="clear"'):])


SIZE_ERROR = "Log buffer size must be between 1 and 100000"


def test_log_page_clears_resizes_filters_and_refuses_bad_sizes(proxy):
    cookie = logged_in(proxy)
    # The login's connection has ended and said so: no line of another connection can come between the
    # clearing and the list of the first page.
    assert proxy.wait_log(" disconnected after making ", 30)
    s = Session(proxy, cookie)
    try:
        text = s.log("size=50&clear=on")
        assert 'name="size" value="50"' in text
        assert log_rows(text) == []
        assert SIZE_ERROR not in text

        s.log(referer="http://evil.test/")  # logs its refusal, and its arguments are not read
        text = s.log("pattern=REFERER")
        rows = log_rows(text)
        assert rows and all("referer" in r.lower() for r in rows), rows
        assert "web interface request from invalid referer (http://evil.test/)" in rows[0]

        held = len(log_rows(s.log("pattern=")))
        assert held >= 4
        text = s.log("pattern=(")
        assert len(log_rows(text)) >= held
        assert proxy.wait_log("failed to compile regular expression")

        for size in ("abc", "0", "-5", "1000000", "50x"):
            text = s.log("size=%s&clear=on" % size)
            assert SIZE_ERROR in text, size
            assert 'name="size" value="50"' in text, size
            assert len(log_rows(text)) >= held, size

        # Without the interface Referer nothing is cleared, and the hostile pattern comes back as text.
        text = s.log("clear=on&size=7", referer="http://evil.test/")
        assert len(log_rows(text)) >= held and 'name="size" value="50"' in text
        text = s.log("pattern=%22%3E%3Cscript%3Ewindow.__l%3D1%3C%2Fscript%3E")
        assert 'value="&quot;&gt;&lt;script&gt;window.__l=1&lt;/script&gt;"' in text
        assert "<script>window.__l" not in text
    finally:
        s.close()


# ---- pages that need host names: a private namespace with origin.test on 127.0.0.1:80 ----

def iface_section():
    return "<access><order>allow</order><allow>%s</allow></access>" % rule(
        local_addresses="*:%d" % policyworld.PROXY_PORT, interface_user="adm", interface_password="pw12")


@pytest.fixture
def world(tmp_path):
    w = policyworld.make_world(tmp_path)
    w.start_proxy(policyworld.road(iface_section()))
    yield w
    policyworld.close_world(w)


def world_page(w, cookie, path):
    rc, body, head, err = w.curl("http://fernwatch.proxy" + path, "-b", "login=" + cookie)
    assert rc == 0 and head.startswith("HTTP/1.1 200"), head + err
    assert "Top Menu" in body
    return body


def world_login(w):
    _, _, head, err = w.curl("http://fernwatch.proxy/connections", "--data", "username=adm&password=pw12", "-H",
                             "Referer: " + GOOD_REFERER)
    cookie = login_cookie(head)
    assert cookie is not None, head + err
    return cookie_value(cookie)


def dns_hits(text):
    group = text[text.index(">DNS cache</td>"):]
    group = group[:group.index("</table>")]
    return {name: int(n) for name, n in re.findall(r'<td width="40%">(\w+)</td><td>(\d+)', group)}


def test_dnscache_pool_and_stats_pages(world):
    cookie = world_login(world)
    rc, body, _, err = world.curl("http://origin.test/first")
    assert rc == 0 and body == "origin 127.0.0.1\n", err

    text = world_page(world, cookie, "/dnscache")
    rows = rows_of(text, "<td>Hostname</td><td>IP address</td><td>Age</td>")
    assert any(re.fullmatch(r"<td>origin\.test</td><td>127\.0\.0\.1</td><td>\d+</td>", r) for r in rows), rows
    rc, _, _, _ = world.curl("http://127.0.0.1/literal")
    assert rc == 0
    hosts = [r.split("</td>")[0] for r in rows]
    assert [r.split("</td>")[0] for r in rows_of(world_page(world, cookie, "/dnscache"), "<td>Hostname</td>")] \
        == hosts

    plain = re.compile(r"<td>http</td><td>origin\.test</td><td>80</td><td>\(none\)</td><td>\d+</td>")
    assert fwproc.wait_for(lambda: any(plain.fullmatch(r) for r in rows_of(
        world_page(world, cookie, "/pool"), "<td>Protocol</td>")), 20), world_page(world, cookie, "/pool")

    hits = dns_hits(world_page(world, cookie, "/stats"))
    assert "hit" in hits and hits["miss"] >= 1, hits
    # Credentials in the URL (curl would move them into a header) make another key: no pooled connection
    # fits, so this request connects, and resolves the name from the cache.
    reply = world.raw(b"GET http://u:p@origin.test/second HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n")
    assert reply.startswith("HTTP/1.1 200") and reply.endswith("origin 127.0.0.1\n"), reply
    assert dns_hits(world_page(world, cookie, "/stats"))["hit"] == hits["hit"] + 1

    with_user = re.compile(r"<td>http</td><td>origin\.test</td><td>80</td><td>u</td><td>\d+</td>")
    assert fwproc.wait_for(lambda: any(with_user.fullmatch(r) for r in rows_of(
        world_page(world, cookie, "/pool"), "<td>Protocol</td>")), 20), world_page(world, cookie, "/pool")
