"""Pages of the diagnostic URL commands end to end: curl through the proxy inside a private
namespace against an origin whose pages, headers and interim answers the tests write; the cache
page after a hit on a caching proxy."""
import calendar
import html
import re
import socket
import sys
import time

import pytest

import browser
import cacheproxy
import fwproc
import netns
import nsroad
from forwarding import TaggingParent, forward_rule, forward_section, start_peer, stop_process
from origins import ScriptedOrigin, curl
from scanners import PolicyProxy

ORIGIN_PORT = 8080
MARK = "<svg/onload=window.__v=1>"
ATTRIBUTE_PAGE = '<p title="<img src=x onerror=window.__h=1>">x</p>\n'

# Pages by path; every answer carries a header holding markup. "/continue" sends an interim 100
# before its final answer, which has a header of its own.
NS_PAGES_SCRIPT = r'''
import http.server, socketserver, sys
MARK = sys.argv[1]
PAGES = {
    "/page": "<h1>" + MARK + "</h1>\n<p>a < b & c</p>\n",
    "/tree": "<html><body>t</body></html>",
    "/attr": sys.argv[2],
    "/continue": "after continue\n",
    # 256 KiB each: many small nodes, one tag of many attributes, one long text.
    "/many-tags": "<a>x" * 65536,
    "/many-attributes": "<a" + " b" * 131071 + ">x",
    "/long-text": "plain text, " * 21845,
}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        path = self.path.split("?")[0]
        body = PAGES.get(path, "other\n").encode()
        if path == "/continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("X-Mark", MARK)
        if path == "/continue":
            self.send_header("X-Final", "yes")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
S(("127.0.0.1", int(sys.argv[3])), H).serve_forever()
'''

ACCESS_FIELDS = ("enabled", "comment", "verbose", "profile_list", "local_addresses", "client_ranges", "use_pam",
                 "user_name", "user_password", "allow_mask", "bypass_mask", "interface_user", "interface_password",
                 "add_profiles")


def access_section(rights, add_profiles=""):
    """One allow rule for every client with `rights` and the profiles it adds."""
    f = dict(enabled="true", verbose="false", use_pam="false", allow_mask=rights, add_profiles=add_profiles)
    rule = "".join("<%s>%s</%s>" % (n, f.get(n, ""), n) for n in ACCESS_FIELDS)
    return "<access><order>allow</order><allow>%s</allow></access>" % rule


EVERY_RIGHT = "interface,absolute,origin,hostrouting,connect,bypass,urlcommands"


@pytest.fixture
def ns(tmp_path):
    nsroad.skip_unless_available(pytest)
    with netns.Namespace(tmp_path, names={"origin.test": "127.0.0.1"}, hosts="127.0.0.1 origin.test\n") as space:
        origin = start_peer([sys.executable, "-c", NS_PAGES_SCRIPT, MARK, ATTRIBUTE_PAGE, str(ORIGIN_PORT)], "127.0.0.1", ORIGIN_PORT,
                            ns=space)
        assert origin, "origin did not start"
        try:
            yield space
        finally:
            stop_process(origin)


def start(ns, tmp_path, sections=""):
    return nsroad.NsProxy(ns, tmp_path, sections).start()


def url(command, path):
    return "http://%sorigin.test:%d%s" % ("xx--%s." % command if command else "", ORIGIN_PORT, path)


def one_page(status, body, head):
    page = body.decode("latin-1")
    assert status == 200, head + page
    assert page.count("<!DOCTYPE") == 1, page
    assert "Content-Type: text/html" in head and "Cache-Control: no-cache" in head, head
    return page


# (command, path, extra curl arguments, texts the page holds, texts it must not hold)
PAGES = [
    ("headers", "/page", ["-H", "X-Probe: <b>"],
     ["<title>HTTP headers to/from origin.test/page</title>", "Client header", "Server header",
      "X-Probe: &lt;b&gt;", "X-Mark: " + html.escape(MARK)],
     ["<b>", "<svg"]),
    ("variables", "/page", ["-A", "agent <i>"],
     ["<title>Variables for origin.test/page</title>",
      '<tr class="listhead"><td><b>Name</b></td><td><b>Value</b></td></tr>',
      "<td>HTTP_HOST</td><td>origin.test</td>", "<td>CLIENT[user-agent]</td><td>agent&nbsp;&lt;i&gt;</td>"],
     ["<i>", "<svg"]),
    ("limits", "/page", [],
     ["<title>Transfer limits for origin.test/page</title>",
      "<tr><td>Download limit</td><td>4.0 GB</td></tr>", "<tr><td>Upload limit</td><td>4.0 GB</td></tr>"],
     []),
    ("cache", "/page", [],
     ["<title>Cache information for http://origin.test:%d/page</title>" % ORIGIN_PORT,
      '<tr><td colspan="2">Nothing found</td></tr>'],
     ["Size"]),
    ("raw", "/page", [],
     ["<title>Raw contents of origin.test/page</title>",
      "<pre>\n&lt;h1&gt;%s&lt;/h1&gt;\n&lt;p&gt;a &lt; b &amp; c&lt;/p&gt;\n</pre>\n" % html.escape(MARK, quote=False)
      .replace("<", "&lt;").replace(">", "&gt;")],
     ["<svg", "<h1>"]),
    ("htmltree", "/tree", [],
     ["<title>HTML tree for origin.test/tree</title>",
      '<td width="0"></td><td>html </td>', '<td width="36"></td><td>body </td>', '<td width="36"></td><td>"t"</td>'],
     []),
    ("htmltree", "/attr", [],
     # The stream cuts the attribute's markup into nodes of its own; each stays text here.
     ['<td width="0"></td><td>"p&nbsp;title=&quot;"</td>', '<td width="0"></td><td>img src="x" onerror="window.__h" </td>',
      '<td width="0"></td><td>"&quot;&gt;x"</td>'],
     ["<img", "<p"]),
]


@pytest.mark.parametrize("command,path,args,want,never", PAGES, ids=[p[0] + p[1] for p in PAGES])
def test_command_pages(ns, tmp_path, command, path, args, want, never):
    proxy = start(ns, tmp_path)
    try:
        page = one_page(*proxy.curl(url(command, path), *args))
        for text in want:
            assert text in page, page
        for text in never:
            assert text not in page, page
    finally:
        proxy.stop()


LARGE_BODY = 256 * 1024
TOO_LARGE = "Document too large for a tree"


# (path, whether the tree is refused as too large)
LARGE_TREES = [("/many-tags", True), ("/many-attributes", True), ("/long-text", False)]


@pytest.mark.parametrize("path,refused", LARGE_TREES, ids=[t[0] for t in LARGE_TREES])
def test_htmltree_of_a_large_body_is_bounded(ns, tmp_path, path, refused):
    proxy = start(ns, tmp_path)
    try:
        page = one_page(*proxy.curl(url("htmltree", path), timeout=120))
        if refused:
            # A tree cut short is never shown as if it were the whole document.
            assert TOO_LARGE in page and '<td width="0"></td>' not in page, page[:2000]
            assert len(page) < 64 * 1024, len(page)
        else:
            assert TOO_LARGE not in page and '"plain&nbsp;text,&nbsp;plain' in page, page[:2000]
            assert len(page) <= 8 * LARGE_BODY + 64 * 1024, len(page)
    finally:
        proxy.stop()


def test_variables_rows_in_name_order(ns, tmp_path):
    proxy = start(ns, tmp_path)
    try:
        page = one_page(*proxy.curl(url("variables", "/page")))
        names = re.findall(r'<tr class="list(?:even|odd)"><td>(.*?)</td>', page)
        assert len(names) > 3 and names == sorted(names), names
        classes = re.findall(r'<tr class="(list(?:even|odd))">', page)
        assert classes == ["listeven", "listodd"] * (len(classes) // 2) + ["listeven"] * (len(classes) % 2)
    finally:
        proxy.stop()


@pytest.mark.parametrize("command", ["profiles", "mimeprofiles"])
def test_profiles_in_list_order(ns, tmp_path, command):
    proxy = start(ns, tmp_path, access_section(EVERY_RIGHT, "zeta,alpha"))
    try:
        page = one_page(*proxy.curl(url(command, "/page")))
        assert "<title>Active profiles for origin.test/page</title>" in page
        assert re.findall(r"<tr><td>(.*?)</td></tr>", page) == ["zeta", "alpha"], page
    finally:
        proxy.stop()


@pytest.mark.parametrize("command,want", [("mimeprofiles", "<tr><td>zeta</td></tr>"),
                                          ("variables", "<td>SERVER[x-final]</td><td>yes</td>")])
def test_pages_after_an_interim_answer_show_the_final_one(ns, tmp_path, command, want):
    proxy = start(ns, tmp_path, access_section(EVERY_RIGHT, "zeta"))
    try:
        page = one_page(*proxy.curl(url(command, "/continue")))
        assert want in page, page
    finally:
        proxy.stop()


RIGHTS_WITHOUT_COMMANDS = "interface,absolute,origin,hostrouting,connect,bypass"


@pytest.mark.parametrize("command", ["headers", "variables", "limits", "raw", "htmltree", "cache", "profiles"])
@pytest.mark.parametrize("rights", [EVERY_RIGHT, RIGHTS_WITHOUT_COMMANDS])
def test_pages_need_the_url_command_right(ns, tmp_path, command, rights):
    proxy = start(ns, tmp_path, access_section(rights))
    try:
        status, body, head = proxy.curl(url(command, "/page"))
        assert status == 200, head
        if rights == EVERY_RIGHT:
            one_page(status, body, head)
        else:
            assert body.decode() == "<h1>%s</h1>\n<p>a < b & c</p>\n" % MARK
    finally:
        proxy.stop()


RETRIEVED = re.compile(r"<tr><td>Retrieved</td><td>(\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d) GMT</td></tr>")


@pytest.mark.parametrize("zone", [None, "America/New_York"])
def test_cache_page_after_a_hit(tmp_path, zone):
    body = b"<b>cached & kept</b>\n" * 8

    def answer(conn, head, _body):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: max-age=3600\r\n"
                     b"X-Stored: <i>\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        return True

    origin = ScriptedOrigin(answer).start()
    proxy = cacheproxy.CacheProxy(tmp_path)
    if zone:
        proxy.env = dict(proxy.env, TZ=zone)
    try:
        proxy.start()
        target = origin.url("/obj")
        before = int(time.time())
        rc, got, _ = curl(proxy, target)
        after = int(time.time())
        assert rc == 0 and got == body
        rc, got, _ = curl(proxy, target)
        assert rc == 0 and got == body
        assert cacheproxy.codes_for(proxy, target, 2)[1].startswith("TCP_HIT"), fwproc.read(proxy.access_log)

        rc, got, head = curl(proxy, target.replace("http://", "http://xx--cache."))
        page = got.decode("latin-1")
        assert rc == 0 and "200" in head.split("\r\n")[0], head + page
        assert "<title>Cache information for http://127.0.0.1:%d/obj</title>" % origin.port in page
        size = re.search(r"<tr><td>Size</td><td>(\d+) bytes</td></tr>", page)
        assert size and int(size.group(1)) > len(body), page
        assert re.search(r"<tr><td>MD5 sum</td><td>[0-9a-f]+</td></tr>", page), page
        assert re.search(r"<tr><td>Flags</td><td>[A-Z_, ]*CACHE_MEM[A-Z_, ]*</td></tr>", page), page
        assert "<tr><td>Maximum age</td><td>86400</td></tr>" in page
        assert ">Header</td></tr>" in page and "X-Stored: &lt;i&gt;" in page and "<i>" not in page, page
        shown = RETRIEVED.search(page)
        assert shown, page
        retrieved = calendar.timegm(time.strptime(shown.group(1), "%a, %d %b %Y %H:%M:%S"))
        assert before - 1 <= retrieved <= after + 1, (shown.group(1), before, after)
    finally:
        proxy.stop()
        origin.stop()


CONNECT_BACK = re.compile(rb"^GET http://(127\.0\.0\.1):(\d+)/ HTTP/1\.1\r\n")


def test_proxytest_shows_the_parents_request_escaped(tmp_path):
    """The parent connects back with header lines the test writes; markup in them stays text."""
    def answer(head):
        m = CONNECT_BACK.match(head)
        if m:
            with socket.create_connection((m.group(1).decode(), int(m.group(2))), timeout=10) as back:
                back.sendall(b"GET / HTTP/1.1\r\nHost: back.test\r\nX-T: <svg/onload=alert(1)>\r\n\r\n")
        return b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"

    parent = TaggingParent("127.0.0.3", "p3", answer=answer)
    proxy = PolicyProxy(tmp_path, forward_section(forward_rule("127.0.0.3", port=parent.port)))
    try:
        proxy.start()
        rc, body, head = curl(proxy, "http://xx--proxytest.127.0.0.1:9/<b>")
        page = body.decode("latin-1")
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head + page
        assert "<title>Proxy test for 127.0.0.1/&lt;b&gt;</title>" in page, page
        assert "<tr><td>Headers received from 127.0.0.3:%d</td></tr>" % parent.port in page, page
        shown = re.search(r"<tr><td><pre>(.*)</pre></td></tr>", page, re.S)
        assert shown, page
        assert shown.group(1) == "GET / HTTP/1.1\r\nHost: back.test\r\nX-T: &lt;svg/onload=alert(1)&gt;\r\n\r\n"
        assert "<svg" not in page and "<b>" not in page
        # The proxy never reads the parent's own answer: it closes that connection, which may
        # reset the parent's write.
        assert len(parent.requests) == 1
    finally:
        proxy.stop()
        parent.stop()


def test_pages_stay_inert_in_the_browser(tmp_path):
    """Markup from the origin's attributes, header and body must not run on the pages, which the
    browser shows under the origin's own name."""
    def answer(conn, head, _body):
        path = head.split(b" ", 2)[1]
        page = ATTRIBUTE_PAGE.encode() if path.endswith(b"/attr") else b"<p>" + MARK.encode() + b"</p>\n"
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Mark: " + MARK.encode() +
                     b"\r\nContent-Length: %d\r\n\r\n" % len(page) + page)
        return True

    origin = ScriptedOrigin(answer).start()
    proxy = PolicyProxy(tmp_path, "")
    chrome = None
    try:
        proxy.start()
        chrome = browser.start(proxy.port, tmp_path)
        d = chrome.driver
        visits = [("htmltree", "/attr", "onerror", "__h"), ("headers", "/mark", "Client header", "__v"),
                  ("variables", "/mark", "SERVER[x-mark]", "__v"), ("raw", "/mark", "svg/onload", "__v")]
        for command, path, shown, flag in visits:
            # A host ending in a number is an IPv4 address to the browser, which refuses the
            # command label in front of it: the origin is reached by name.
            d.get("http://xx--%s.localhost:%d%s" % (command, origin.port, path))
            chrome.wait_text(shown)
            assert d.execute_script("return window.%s === undefined" % flag), (command, d.page_source[:2000])
            errors = [e for e in chrome.console_log() if e.get("level") == "SEVERE"]
            assert not errors, (command, errors)
        chrome.screenshot("htmltree-and-headers")
    finally:
        if chrome:
            chrome.quit()
        proxy.stop()
        origin.stop()
