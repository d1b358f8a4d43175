"""The administration interface in headless Chromium with FernWatch as its proxy: login form, login, the
cookie's attributes, the tooltip script, framing by another origin and logging out by clearing cookies."""
import http.server
import re
import threading

import pytest

import browser
from forwarding import TaggingParent, forward_rule, forward_section
from policyworld import filter_rule, url_filtering
from test_access import exchange
from test_interface import LOGIN_SURVIVES, InterfaceProxy

PAGE = "http://fernwatch.proxy/connections"


@pytest.fixture
def proxy(tmp_path, request):
    (tmp_path / "proxy").mkdir()
    # A request held in progress by an origin outlasts the browser's start and login.
    p = InterfaceProxy(tmp_path / "proxy", sections=LOGIN_SURVIVES.get(getattr(request, "param", ""), ""),
                       timeout=120)
    p.start()
    yield p
    p.stop()


@pytest.fixture
def chrome(proxy, tmp_path):
    b = browser.start(proxy.port, tmp_path)
    yield b
    b.quit()


class FramingOrigin:
    """A 127.0.0.1 origin whose page frames the interface."""

    def __init__(self):
        body = ('<html><body><p id="outer">outer page</p><iframe id="f" src="%s" width="600" height="400">'
                '</iframe></body></html>' % PAGE).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.timeout = 10
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def log_in(chrome):
    d = chrome.driver
    d.get(PAGE)
    chrome.wait_text("Web interface login")
    assert "Top Menu" not in d.find_element("tag name", "body").text
    chrome.screenshot("login-form")
    d.find_element("name", "username").send_keys("adm")
    d.find_element("name", "password").send_keys("pw12")
    d.find_element("css selector", "input[type=submit]").click()
    chrome.wait_text("Top Menu")
    chrome.screenshot("menu")


def test_login_shows_the_menu_and_sets_a_strict_http_only_cookie(chrome):
    from selenium.webdriver.common.action_chains import ActionChains
    log_in(chrome)
    d = chrome.driver
    body = d.find_element("tag name", "body").text
    for label in ("Active connections", "Load settings"):
        assert label in body
    cookies = [c for c in d.get_cookies() if c["name"] == "login"]
    assert len(cookies) == 1, d.get_cookies()
    c = cookies[0]
    assert c["httpOnly"] is True and c.get("sameSite") == "Strict"
    assert not c.get("domain", "").startswith("."), c  # host-only
    assert "login" not in d.execute_script("return document.cookie")

    ActionChains(d).move_to_element(d.find_element("tag name", "table")).move_by_offset(5, 5).perform()
    ActionChains(d).move_by_offset(20, 20).perform()
    assert d.execute_script("return typeof overhere === 'function' && typeof EnterContent === 'function' "
                            "&& typeof Activate === 'function' && typeof deActivate === 'function'")
    d.execute_script("EnterContent('<b>t</b>', '<img src=x onerror=window.tipHit=1>'); Activate();")
    tip = d.find_element("id", "ToolTip")
    assert "<img src=x onerror=window.tipHit=1>" in tip.text
    assert d.execute_script("return window.tipHit === undefined")
    assert len(d.find_elements("id", "ToolTip")) == 1
    chrome.screenshot("tooltip")
    errors = [e for e in chrome.console_log() if e.get("level") == "SEVERE"]
    assert errors == []

    # Clearing the cookies is logging out: the interface keeps no session.
    d.delete_all_cookies()
    d.get(PAGE)
    chrome.wait_text("Web interface login")
    assert "Top Menu" not in d.find_element("tag name", "body").text
    chrome.screenshot("logged-out")


def test_another_origin_cannot_frame_the_interface(chrome):
    log_in(chrome)
    origin = FramingOrigin()
    try:
        d = chrome.driver
        d.get("http://127.0.0.1:%d/" % origin.port)
        chrome.wait_text("outer page")
        frame = d.find_element("id", "f")
        chrome.screenshot("framed")
        d.switch_to.frame(frame)
        inner = d.execute_script("return document.body ? document.body.innerText : ''")
        assert "Top Menu" not in inner and "Web interface login" not in inner
        d.switch_to.default_content()
    finally:
        origin.stop()


@pytest.mark.parametrize("proxy", sorted(LOGIN_SURVIVES), indirect=True)
def test_header_policies_do_not_undo_a_login(chrome):
    log_in(chrome)
    d = chrome.driver
    d.get(PAGE)
    chrome.wait_text("Top Menu")
    assert [c["name"] for c in d.get_cookies()] == ["login"]
    chrome.screenshot("second-page")


HOSTILE_USER = "<img src=x onerror=window.__p=1>"
HOSTILE_PATH = '/hold/"><svg/onload=window.__c=1>'
HOSTILE_HEADER = "<b onmouseover=window.__h=1>x</b>"
HOSTILE_PATTERN = '"><script>window.__l=1</script>'


@pytest.fixture
def held_origin():
    from test_interface_status import HeldOrigin
    o = HeldOrigin()
    yield o
    o.stop()


def sweep_mouse(d, css="table.list"):
    from selenium.webdriver.common.action_chains import ActionChains
    for table in d.find_elements("css selector", css):
        for cell in table.find_elements("tag name", "td")[:40]:
            ActionChains(d).move_to_element(cell).perform()


def nothing_ran(d):
    return d.execute_script("return [window.__p, window.__c, window.__h, window.__l].every(v => v === undefined)")


def test_status_pages_show_hostile_values_as_text(chrome, proxy, held_origin):
    import socket
    import urllib.parse

    import fwproc
    from origins import recv_until
    from test_interface_status import page

    log_in(chrome)
    d = chrome.driver
    d.execute_cdp_cmd("Network.enable", {})
    d.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"X-T": HOSTILE_HEADER}})

    # A pooled server connection whose URL user is markup, percent-encoded as a URL carries it; made
    # after the browser's start, so it is still pooled when the page is read.
    user = urllib.parse.quote(HOSTILE_USER, safe="")
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
        s.sendall(("GET http://%s:pw@127.0.0.1:%d/pooled HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                   % (user, held_origin.port, held_origin.port)).encode())
        assert recv_until(s, b"held").endswith(b"held")
    # The connection goes back to the pool just after its answer: the page is opened once it is there.
    cookie = d.get_cookie("login")["value"]
    assert fwproc.wait_for(lambda: "&lt;img src=x" in page(proxy, cookie, "/pool"), 30)
    d.get("http://fernwatch.proxy/pool")
    chrome.wait_text("Username")
    assert HOSTILE_USER in d.find_element("tag name", "body").text
    sweep_mouse(d)
    assert nothing_ran(d)
    chrome.screenshot("pool")

    # A request whose target is markup, held in progress by the origin.
    held = socket.create_connection(("127.0.0.1", proxy.port), timeout=60)
    try:
        held.sendall(("GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                      % (held_origin.port, HOSTILE_PATH, held_origin.port)).encode())
        assert fwproc.wait_for(held_origin.held, 30)
        d.get("http://fernwatch.proxy/connections")
        chrome.wait_text("Transferring")
        text = d.find_element("tag name", "body").text
        assert "http://127.0.0.1:%d%s" % (held_origin.port, HOSTILE_PATH) in text, text
        sweep_mouse(d)
        assert nothing_ran(d)
    finally:
        held_origin.release.set()
        held.close()

    d.get("http://fernwatch.proxy/headers")
    chrome.wait_text("Unfiltered")
    assert HOSTILE_HEADER in d.find_element("tag name", "body").text
    sweep_mouse(d)
    assert nothing_ran(d)

    d.get("http://fernwatch.proxy/log")
    chrome.wait_text("Regular expression match")
    field = d.find_element("name", "pattern")
    field.send_keys(HOSTILE_PATTERN)
    d.find_element("css selector", "input[type=submit]").click()
    chrome.wait(lambda drv: drv.find_element("name", "pattern").get_attribute("value") == HOSTILE_PATTERN,
                "the pattern did not come back in its field")
    assert nothing_ran(d)
    chrome.screenshot("log")
    errors = [e for e in chrome.console_log() if e.get("level") == "SEVERE"]
    assert errors == []


def test_connections_and_stats_pages_render_their_tables(chrome):
    log_in(chrome)
    d = chrome.driver
    d.get("http://fernwatch.proxy/connections")
    chrome.wait_text("Transferring")
    body = d.find_element("tag name", "body").text
    for head in ("Client ID", "Method", "URL", "Client pool", "Idle"):
        assert head in body, head
    chrome.screenshot("connections")
    d.get("http://fernwatch.proxy/stats")
    chrome.wait_text("DNS cache")
    body = d.find_element("tag name", "body").text
    for head in ("requests", "network", "hit", "miss"):
        assert head in body, head
    chrome.screenshot("stats")


# A page of another site that reads the interface's path route same-origin and shows what it got.
READER_PAGE = b"""<html><head><title>reading</title></head><body><pre id="out">waiting</pre><script>
fetch("/fernwatch.proxy/log").then(function (r) { return r.text(); }).then(
  function (t) { document.getElementById("out").textContent = t; document.title = "read"; },
  function (e) { document.getElementById("out").textContent = "failed: " + e; document.title = "read"; });
</script></body></html>"""


def test_a_page_of_another_site_cannot_read_the_interface_through_an_intercepting_listener(tmp_path):
    """Chromium reaches evil.test:80 at the proxy's listener, as intercepted traffic does; the proxy
    fetches the site's pages from a parent. The listener's rule gives the interface without a login."""
    def answer(head):
        line = head.split(b"\r\n", 1)[0]
        body = READER_PAGE if line.split(b" ")[1].endswith(b"/") else b"the site's own answer to " + line
        return (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(body)) + body

    parent = TaggingParent("127.0.0.1", "site", answer=answer)
    (tmp_path / "proxy").mkdir()
    sections = forward_section(forward_rule("127.0.0.1", parent.port)) + \
        url_filtering(filter_rule("deny", path="^/account"))
    p = InterfaceProxy(tmp_path / "proxy", sections=sections)
    try:
        p.start()
        c = p.ports[2]
        # Another client's request, with its session token, reaches the log.
        exchange(c, b"GET http://bank.test/account?session=SECRET4711 HTTP/1.1\r\nHost: bank.test\r\n\r\n")
        assert p.wait_log("SECRET4711")
        own = exchange(c, b"GET /fernwatch.proxy/log HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % c)
        assert b"SECRET4711" in own  # under the proxy's own name the page is there

        # The browser's name rule sends http://evil.test/ to the listener, as an intercepting route does.
        chrome = browser.start(None, tmp_path, ["--host-resolver-rules=MAP evil.test 127.0.0.1:%d" % c])
        try:
            d = chrome.driver
            d.get("http://evil.test/")
            chrome.wait(lambda d: d.title == "read", "the page's read did not end")
            got = d.find_element("id", "out").get_attribute("textContent")
            chrome.screenshot("evil-page")
        finally:
            chrome.quit()
        assert "SECRET4711" not in got and "Top Menu" not in got, got[:500]
        assert re.fullmatch(r"the site's own answer to GET http://evil\.test(:80)?/fernwatch\.proxy/log HTTP/1\.1", got), \
            got[:500]
    finally:
        p.stop()
        parent.stop()
