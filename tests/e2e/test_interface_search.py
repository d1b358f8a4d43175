"""The "/cache" and "/urlbl" pages through the real binary: the cache's fill and a search over its
objects (listing and deleting), the URL blacklist's categories searched, every value escaped, and
the Referer rule, with curl, raw sockets and the browser."""
import re
from urllib.parse import quote, unquote

import pytest

import browser
import fwproc
from cacheproxy import CacheProxy
from origins import ScriptedOrigin, curl, header_value, tls_server
from test_cache import raw_get
from test_interface import GOOD_REFERER, IFACE
from test_urlbl import urlbl, write_tree

SIZES = {"/a": 1000, "/b": 5000}


def sized_origin():
    def handler(conn, head, _):
        path = head.split(b" ", 2)[1].decode()
        path = path[path.index("/", path.index("//") + 2):] if path.startswith("http") else path
        data = b"x" * SIZES.get(path, 10)
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Length: %d\r\n\r\n" % len(data)
                     + data)
        return True

    return ScriptedOrigin(handler).start()


@pytest.fixture
def origin():
    o = sized_origin()
    yield o
    o.stop()


@pytest.fixture
def proxy(tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    p = CacheProxy(tmp_path, cache=dict(stores=[dict(directory=str(store))]))
    p.store = str(store)
    p.start()
    yield p
    p.stop()


def page(proxy, path, data=None, referer=GOOD_REFERER):
    args = []
    if data is not None:
        args += ["--data", "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in data.items())]
    if referer is not None:
        args += ["-H", "Referer: " + referer]
    rc, body, head = curl(proxy, "http://%s%s" % (IFACE, path), *args, timeout=60)
    assert rc == 0 and head.startswith("HTTP/1.1 200"), head
    return body.decode("latin-1")


ROW_RE = re.compile(r'<tr class="(list(?:even|odd))"><td><a href="([^"]*)">([^<]*)</a></td>'
                    r'<td align="right">(\d+)</td><td align="center">(yes|no)</td><td align="center">(yes|no)</td>')


def rows(body):
    return [dict(cls=m[0], href=m[1], text=m[2], size=int(m[3]), mem=m[4], disk=m[5]) for m in ROW_RE.findall(body)]


def listed(proxy, **args):
    return {r["text"]: r for r in rows(page(proxy, "/cache", dict(show="yes", **args)))}


def cached(proxy, url):
    rc, _, head = curl(proxy, url)
    assert rc == 0
    return (header_value(head, "X-Cache") or "").startswith("HIT")


def fill(proxy, origin):
    urls = [origin.url(p) for p in SIZES]
    for url in urls:
        assert curl(proxy, url)[0] == 0
    for url in urls:
        assert fwproc.wait_for(lambda: cached(proxy, url), 30), url
    return urls


def memory_entries(body):
    m = re.search(r"Memory cache</td><td>(\d+) entries / (\d+) bytes / (\d+)% used", body)
    assert m, body
    return int(m[1])


def test_without_arguments_the_information_and_the_defaults(proxy):
    body = page(proxy, "/cache")
    assert memory_entries(body) == 0
    assert "Disk cache %s</td>" % proxy.store in body
    assert '<option value="January" selected>January' in body
    assert 'name="mayear" value="1970"' in body and 'name="mahour" value="00"' in body
    assert 'name="minsize" value="0"' in body and 'name="maxsize" value="4294967295"' in body
    assert 'class="listhead"' not in body


def test_search_lists_by_pattern_size_and_date_and_deletes(proxy, origin):
    a, b = fill(proxy, origin)
    found = listed(proxy)
    assert set(found) == {a, b}
    for url, size in ((a, 1000), (b, 5000)):
        r = found[url]
        assert r["href"] == url.replace("http://", "http://xx--cache.")
        assert r["size"] > size and r["mem"] == "yes" and r["disk"] == "yes"
    assert [r["cls"] for r in rows(page(proxy, "/cache", dict(show="yes")))] == ["listeven", "listodd"]
    assert set(listed(proxy, pattern="/a$")) == {a}
    assert set(listed(proxy, minsize="2k", maxsize="10k")) == {b}
    assert set(listed(proxy, minsize="2k", maxsize="10k", allsizes="on")) == {a, b}
    past = dict(abmonth="January", abday="1", abyear="2000", abhour="0", abminute="0")
    assert set(listed(proxy, **past)) == set()
    assert set(listed(proxy, abcurtime="on", **past)) == {a, b}

    before = memory_entries(page(proxy, "/cache"))
    body = page(proxy, "/cache", dict(show="yes", delete="on", pattern="/a$"), referer="http://evil.test/")
    assert not rows(body) and set(listed(proxy)) == {a, b}  # no Referer of the interface: nothing deleted
    body = page(proxy, "/cache", dict(show="yes", delete="on", pattern="/a$"))
    assert rows(body) == []
    assert memory_entries(page(proxy, "/cache")) == before - 1
    assert not cached(proxy, a)
    assert cached(proxy, b)


@pytest.mark.parametrize("args, message", [
    (dict(minsize="1.5m"), "Minimum file size must be a file size"),
    (dict(maxsize="abc"), "Maximum file size must be a file size"),
    (dict(mamonth="Smarch"), "Modified after must be a date"),
    (dict(mayear="99999"), "Modified after must be a date"),
    (dict(mbmonth="February", mbday="30", mbyear="2020"), "Modified before must be a date"),
    (dict(aahour="25"), "Accessed after must be a date"),
    (dict(abminute="1.5"), "Accessed before must be a date"),
    (dict(pattern="("), "not a valid regular expression"),
])
def test_arguments_that_do_not_parse_search_nothing_and_delete_nothing(proxy, origin, args, message):
    a, b = fill(proxy, origin)
    pid = proxy.proc.pid
    body = page(proxy, "/cache", dict(show="yes", delete="on", **args))
    assert message in body
    assert "Cache information" in body
    assert proxy.proc.pid == pid and proxy.proc.poll() is None
    assert set(listed(proxy)) == {a, b}


def test_with_no_memory_size_the_percentages_are_zero(tmp_path):
    p = CacheProxy(tmp_path, cache=dict(memory_size="0"))
    p.start()
    try:
        body = page(p, "/cache", dict(show="yes"))
        assert re.search(r"Memory cache</td><td>0 entries / 0 bytes / 0% used", body), body
        assert "Cache information" in page(p, "/cache")
    finally:
        p.stop()


def test_a_journal_key_of_another_scheme_is_listed_without_a_link(tmp_path):
    # Keys the proxy makes are http or ftp URLs; one read back from a damaged journal could name a
    # scheme the browser would run when the administrator clicks it.
    store = tmp_path / "store"
    store.mkdir()
    line = "128\t%s\t100\t1000\t1000\t0\t86400\t3600\t10\t0\n"
    (store / "journal").write_text(line % "javascript://%250Aalert(document.cookie)"
                                   + line % "http://o.test:80/kept")
    p = CacheProxy(tmp_path, cache=dict(stores=[dict(directory=str(store))]))
    p.start()
    try:
        body = page(p, "/cache", dict(show="yes"))
        assert [r["href"] for r in rows(body)] == ["http://xx--cache.o.test:80/kept"], body
        assert re.search(r'<tr class="list(even|odd)"><td>javascript://%0Aalert\(document.cookie\)</td>', body), body
        assert "javascript://xx--cache" not in body
    finally:
        p.stop()


def test_a_copy_fetched_over_tls_is_linked_to_the_cache_command_that_finds_it(tmp_path):
    # The copy is kept under "https"; a browser would open such a link through a tunnel the proxy
    # cannot answer, so the link asks for the same key over plain HTTP with the https command.
    tls_dir = tmp_path / "tls"
    tls_dir.mkdir()
    with tls_server(str(tls_dir)) as (port, cert):
        p = CacheProxy(tmp_path)
        p.env = dict(p.env, SSL_CERT_FILE=cert)  # the proxy verifies the server against the test's authority
        with p:
            head, _ = raw_get(p, "http://xx--https.127.0.0.1:%d/" % port)
            assert head.startswith("HTTP/1.1 200"), head
            key = "https://127.0.0.1:%d/" % port
            assert fwproc.wait_for(lambda: key in listed(p), 30), page(p, "/cache", dict(show="yes"))
            href = listed(p)[key]["href"]
            assert href == "http://xx--https.xx--cache.127.0.0.1:%d/" % port
            rc, body, head = curl(p, href)
            assert rc == 0 and head.startswith("HTTP/1.1 200"), head
            assert b"Cache information for" in body and b"<tr><td>Size</td>" in body, body
            assert b"Nothing found" not in body, body


HOSTILE_KEY_PATH = '/"><svg/onload=window.__k=1>'
HOSTILE_PATTERN = '"><script>window.__q=1</script>'


def test_hostile_keys_and_patterns_stay_text_in_the_browser(proxy, origin, tmp_path):
    target = origin.url(HOSTILE_KEY_PATH)
    head, _ = raw_get(proxy, target)
    assert head.startswith("HTTP/1.1 200"), head

    def stored():
        return any(HOSTILE_KEY_PATH in unquote(r["href"]) or "svg" in r["href"]
                   for r in rows(page(proxy, "/cache", dict(show="yes"))))

    assert fwproc.wait_for(stored, 30)
    body = page(proxy, "/cache", dict(show="yes", pattern=HOSTILE_PATTERN))
    assert "<script>window.__q" not in body and "&lt;script&gt;" in body

    chrome = browser.start(proxy.port, tmp_path)
    try:
        d = chrome.driver
        d.get("http://%s/cache" % IFACE)
        chrome.wait_text("Cache information")
        d.find_element("css selector", "input[type=submit][value=Submit]").click()
        chrome.wait_text("URL")
        links = [a for a in d.find_elements("tag name", "a") if "svg" in (a.text or "")]
        assert links, d.page_source[:2000]
        assert links[0].text.endswith(HOSTILE_KEY_PATH)
        href = links[0].get_attribute("href")
        assert unquote(href).endswith(HOSTILE_KEY_PATH) and "xx--cache." in href
        assert d.execute_script("return window.__k === undefined")
        chrome.screenshot("hostile-key")
        box = d.find_element("name", "pattern")
        box.send_keys(HOSTILE_PATTERN)
        d.find_element("css selector", "input[type=submit][value=Submit]").click()
        chrome.wait_text("Cache information")
        assert d.find_element("name", "pattern").get_attribute("value") == HOSTILE_PATTERN
        assert d.execute_script("return window.__q === undefined")
        chrome.screenshot("hostile-pattern")
    finally:
        chrome.quit()


# ---- URL blacklist ----

CATEGORIES = ["ads", "porn", "c3", "c4", "c5", "c6", "c7", "c8", "c9"]
TREE = {"ads/domains": b"example.org\n", "ads/urls": b"example.net/ads\nexample.net/banner/x\n",
        "porn/domains": b"ample.test\n"}
TREE.update({"%s/domains" % c: b"%s.test\n" % c.encode() for c in CATEGORIES[2:]})

BOX_RE = re.compile(r'<td><input type="checkbox" name="([^"]*)"( checked)?></td><td>([^<]*)</td>')
BL_ROW_RE = re.compile(r'<tr class="(list(?:even|odd))"><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>')


def blacklist_proxy(tmp_path, tree):
    root = tmp_path / "bl"
    root.mkdir()
    write_tree(str(root), tree)
    p = CacheProxy(tmp_path, extra=urlbl(str(root)))
    p.start()
    return p


@pytest.fixture
def bl_proxy(tmp_path):
    p = blacklist_proxy(tmp_path, TREE)
    yield p
    p.stop()


def boxes(body):
    return [(m[0], bool(m[1])) for m in BOX_RE.findall(body)]


def bl_rows(body):
    return [(m[1], m[2], m[3]) for m in BL_ROW_RE.findall(body)]


def test_blacklist_boxes_and_search(bl_proxy):
    body = page(bl_proxy, "/urlbl")
    assert boxes(body) == [(c, True) for c in sorted(CATEGORIES)]
    assert "</tr>\n<tr>" in body.split('class="checklist"')[1]  # a second row for the ninth box
    assert "Category</td><td>Domain" not in body

    body = page(bl_proxy, "/urlbl", dict(show="true", ads="on"))
    assert [b for b in boxes(body) if b[1]] == [("ads", True)]
    got = bl_rows(body)
    assert got == [("ads", "example.net", "/ads"), ("ads", "example.net", "/banner/x"), ("ads", "example.org", "/")]
    assert [m[0] for m in BL_ROW_RE.findall(body)] == ["listeven", "listodd", "listeven"]
    assert bl_rows(page(bl_proxy, "/urlbl", dict(show="true", ads="on", file="^/$"))) == [
        ("ads", "example.org", "/")]
    assert bl_rows(page(bl_proxy, "/urlbl", dict(show="true", ads="on", file="banner"))) == [
        ("ads", "example.net", "/banner/x")]
    assert len(bl_rows(page(bl_proxy, "/urlbl", dict(show="true", ads="on", domain="(")))) == 3
    two = page(bl_proxy, "/urlbl", dict(show="true", ads="on", porn="on"))
    assert {c for c, _, _ in bl_rows(two)} == {"ads", "porn"}
    assert [m[0] for m in BL_ROW_RE.findall(two) if m[1] == "porn"] == ["listeven"]  # restarts per category

    body = page(bl_proxy, "/urlbl", dict(show="true", ads="on"), referer=None)
    assert all(ticked for _, ticked in boxes(body)) and not bl_rows(body)


def test_an_empty_blacklist(tmp_path):
    p = blacklist_proxy(tmp_path, {})
    try:
        body = page(p, "/urlbl", dict(show="true"))
        assert boxes(body) == []
        assert "<td>Category</td><td>Domain</td><td>Path</td>" in body and bl_rows(body) == []
    finally:
        p.stop()


HOSTILE_CATEGORY = 'x"><svg onload=window.__c=1>'
HOSTILE_DOMAIN = "<img src=x onerror=window.__d=1>.test"


def test_hostile_blacklist_entries_stay_text(tmp_path):
    p = blacklist_proxy(tmp_path, {"%s/domains" % HOSTILE_CATEGORY: HOSTILE_DOMAIN.encode() + b"\n",
                                   "ads/domains": b"example.org\n"})
    chrome = None
    try:
        body = page(p, "/urlbl", dict(show="true", **{HOSTILE_CATEGORY: "on", "ads": "on"}))
        assert "<svg onload" not in body and "<img src=x" not in body
        assert "&lt;svg onload=window.__c=1&gt;" in body and "&lt;img src=x onerror=window.__d=1&gt;" in body
        chrome = browser.start(p.port, tmp_path)
        d = chrome.driver
        d.get("http://%s/urlbl" % IFACE)
        chrome.wait_text("Search URL blacklist")
        names = [e.get_attribute("name") for e in d.find_elements("css selector", "input[type=checkbox]")]
        assert HOSTILE_CATEGORY in names
        d.find_element("css selector", "input[type=submit]").click()
        chrome.wait_text("Category")
        assert HOSTILE_DOMAIN.lower() in d.find_element("tag name", "body").text
        assert d.execute_script("return window.__c === undefined && window.__d === undefined")
        chrome.screenshot("hostile-blacklist")
    finally:
        if chrome:
            chrome.quit()
        p.stop()
