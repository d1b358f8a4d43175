"""The "/save" and "/load" pages through the real binary: the running configuration written to a file and a
file (or an http:// URL) loaded back, confined to the configuration directory, atomic and validated, with
curl carrying the interface Referer and the browser doing the administrator's round trip."""
import os
import re
import shutil
import subprocess
import threading
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote

import pytest

import browser
import fwproc
import netns
from origins import Nginx, curl
from policyworld import filter_rule, url_filtering
from test_interface import GOOD_REFERER, IFACE, InterfaceProxy, At

UNKNOWN = "<mystery><kept>1</kept></mystery>"
DENY_SECRET = url_filtering(filter_rule("deny", path="^/secret"))


class ConfDirProxy(InterfaceProxy):
    """An installation's layout: the configuration, the section file and the pid name in one directory D
    (the native log too). Port `ports[2]` has every right and no login."""

    def __init__(self, directory, sections=UNKNOWN + DENY_SECRET):
        self.confdir = str(directory)
        self.section_path = os.path.join(self.confdir, "section.xml")
        shutil.copyfile(fwproc.SECTION_FILE, self.section_path)
        self.pid_path = os.path.join(self.confdir, "fw.pid")
        super().__init__(directory, sections=sections)
        self.args = ["-f", "-c", self.config, "-s", self.section_path, "-l", self.log, "-p", self.pid_path,
                     "-H", "proxy.test"]

    @property
    def open_port(self):
        return self.ports[2]


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    n = Nginx(tmp_path_factory.mktemp("nginx"))
    n.put("secret.txt", b"the secret\n")
    n.put("ok", b"fine\n")
    n.start()
    yield n
    n.stop()


@pytest.fixture
def proxy(tmp_path):
    d = tmp_path / "conf"
    d.mkdir()
    p = ConfDirProxy(d)
    p.start()
    yield p
    p.stop()


def page(proxy, path, data=None, referer=GOOD_REFERER, port=None):
    args = []
    if data is not None:
        args += ["--data", "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in data.items())]
    if referer is not None:
        args += ["-H", "Referer: " + referer]
    rc, body, head = curl(At(port or proxy.open_port), "http://%s%s" % (IFACE, path), *args, timeout=60)
    assert rc == 0 and head.startswith("HTTP/1.1 200"), head
    return body.decode("latin-1")


def save(proxy, name, **kw):
    return page(proxy, "/save", {"filename": name}, **kw)


def load(proxy, name, overwrite="yes", **kw):
    return page(proxy, "/load", {"filename": name, "overwrite": overwrite}, **kw)


def secret_blocked(proxy, nginx):
    rc, body, _ = curl(At(proxy.open_port), "http://127.0.0.1:%d/secret.txt" % nginx.port, timeout=60)
    assert rc == 0
    if body == b"the secret\n":
        return False
    assert b"Page Blocked" in body, body
    return True


def deny_entries(path):
    root = ET.parse(path).getroot()
    return len(root.findall("./url-filtering/deny"))


def listing(directory):
    return sorted(os.listdir(directory))


def test_forms_show_the_configuration_file_escaped(proxy):
    for path, title in (("/save", "Save settings"), ("/load", "Load settings")):
        body = page(proxy, path)
        assert title in body
        assert 'name="filename" value="%s"' % os.path.realpath(proxy.config) in body
    assert 'value="yes" checked' in page(proxy, "/load")


def test_save_twice_gives_the_same_bytes_and_keeps_unknown_elements(proxy):
    d = proxy.confdir
    assert "File saved" in save(proxy, "a.xml")
    assert "File saved" in save(proxy, os.path.join(d, "b.xml"))  # absolute, inside the directory
    with open(os.path.join(d, "a.xml"), "rb") as f:
        a = f.read()
    with open(os.path.join(d, "b.xml"), "rb") as f:
        assert f.read() == a
    root = ET.fromstring(a)
    assert root.tag == "fernwatch" and root.find("./mystery/kept").text == "1"
    assert "File loaded" in load(proxy, "a.xml")
    assert "File saved" in save(proxy, "c.xml")
    assert ET.parse(os.path.join(d, "c.xml")).getroot().find("./mystery/kept").text == "1"
    assert not [n for n in listing(d) if ".tmp." in n]


def test_load_without_overwrite_appends_the_entries(proxy, nginx):
    d = proxy.confdir
    assert "File saved" in save(proxy, "one.xml")
    assert deny_entries(os.path.join(d, "one.xml")) == 1
    for expected in (2, 3):
        assert "File loaded" in load(proxy, "one.xml", overwrite="no")
        assert "File saved" in save(proxy, "now.xml")
        assert deny_entries(os.path.join(d, "now.xml")) == expected
        assert page(proxy, "/config", {"section": "url-filtering"}).count(">Edit</a>") == expected
    assert "File loaded" in load(proxy, "one.xml", overwrite="yes")
    assert "File saved" in save(proxy, "now.xml")
    assert deny_entries(os.path.join(d, "now.xml")) == 1
    assert secret_blocked(proxy, nginx)


def test_a_load_changes_the_next_request_and_a_missing_file_changes_nothing(proxy, nginx):
    d = proxy.confdir
    assert secret_blocked(proxy, nginx)
    body = load(proxy, "missing.xml")
    assert "Load failed" in body and "cannot open" in body
    assert secret_blocked(proxy, nginx)
    with open(proxy.config) as f:
        open_text = f.read().replace(DENY_SECRET, url_filtering(enabled="false"))
    with open(os.path.join(d, "open.xml"), "w") as f:
        f.write(open_text)
    assert "File loaded" in load(proxy, "open.xml")
    assert not secret_blocked(proxy, nginx)


def confinement_cases(d, outside, proxy):
    # name, accepted (save and load), made by the test beforehand
    return [
        ("../x.xml", False),
        ("sub/../../x.xml", False),
        (os.path.join(outside, "x.xml"), False),
        (os.path.join(d, "inside.xml"), True),
        ("section.xml", False),
        (proxy.section_path, False),
        ("fw.pid", False),
        (proxy.log, False),
        (".x.xml", False),
        ("x.txt", False),
        ("away.xml", False),  # a link to a file outside
        ("link/x.xml", False),  # a link to a directory outside
        ("sub/x.xml", True),
        ("nosub/x.xml", False),
    ]


def test_names_are_confined_to_the_configuration_directory(proxy, tmp_path):
    d = proxy.confdir
    outside = str(tmp_path / "outside")
    os.mkdir(outside)
    os.mkdir(os.path.join(d, "sub"))
    with open(os.path.join(outside, "x.xml"), "w") as f:
        f.write("<fernwatch></fernwatch>\n")
    os.symlink(os.path.join(outside, "x.xml"), os.path.join(d, "away.xml"))
    os.symlink(outside, os.path.join(d, "link"))
    with open(proxy.section_path, "rb") as f:
        section_before = f.read()

    def snapshot():
        out = {}
        for base in (d, outside, str(tmp_path)):
            for root, dirs, files in os.walk(base, followlinks=False):
                for n in files:
                    p = os.path.join(root, n)
                    if os.path.islink(p) or n in ("native.log", "stdout.txt"):
                        continue
                    with open(p, "rb") as f:
                        out[p] = f.read()
        return out

    for name, accepted in confinement_cases(d, outside, proxy):
        before = snapshot()
        body = save(proxy, name)
        assert ("File saved" in body) == accepted, (name, body)
        after = snapshot()
        if not accepted:
            assert "Saved failed" in body and after == before, name
        else:
            target = name if name.startswith("/") else os.path.join(d, name)
            assert ET.parse(target).getroot().tag == "fernwatch"
            assert set(after) - set(before) <= {target}
        body = load(proxy, name)
        assert ("File loaded" in body) == accepted, (name, body)
        if not accepted:
            assert "Load failed" in body and "<br>" in body, name
    with open(proxy.section_path, "rb") as f:
        assert f.read() == section_before
    assert not os.path.exists(os.path.join(tmp_path, "x.xml"))
    assert proxy.proc.poll() is None


FLAWED = [
    ("bool yes", lambda t: t.replace("<enabled>true</enabled><order>deny</order>",
                                      "<enabled>yes</enabled><order>deny</order>"), "must be true or false"),
    ("missing bool", lambda t: t.replace("<url-filtering><enabled>true</enabled>", "<url-filtering>"),
     "must be true or false"),
    ("file size 4g", lambda t: re.sub(r"<poolsize>\d+</poolsize>", "<poolsize>4g</poolsize>", t), "4g"),
    ("not xml", lambda t: "this is not a document\n", "not well-formed"),
    ("wrong root", lambda t: t.replace("<fernwatch>", "<other>").replace("</fernwatch>", "</other>"),
     "no root element"),
    ("nul byte", lambda t: t.replace("<mystery>", "<mystery>\0"), "NUL"),
]


@pytest.mark.parametrize("what, change, message", FLAWED, ids=[f[0] for f in FLAWED])
def test_a_flawed_document_is_refused_whole(proxy, nginx, what, change, message):
    d = proxy.confdir
    with open(proxy.config) as f:
        text = change(f.read().replace(DENY_SECRET, url_filtering(enabled="true", order="deny")))
    with open(os.path.join(d, "flawed.xml"), "w") as f:
        f.write(text)
    pid = proxy.proc.pid
    assert secret_blocked(proxy, nginx)
    body = load(proxy, "flawed.xml")
    assert "Load failed" in body and message in body, body
    assert secret_blocked(proxy, nginx)  # the deny entry is still there: nothing was applied
    assert proxy.proc.pid == pid and proxy.proc.poll() is None


def test_a_flaw_message_is_escaped(proxy):
    with open(proxy.config) as f:
        text = re.sub(r"<poolsize>\d+</poolsize>", "<poolsize>&lt;b&gt;x&lt;/b&gt;</poolsize>", f.read())
    with open(os.path.join(proxy.confdir, "tag.xml"), "w") as f:
        f.write(text)
    body = load(proxy, "tag.xml")
    assert "Load failed" in body and "&lt;b&gt;x&lt;/b&gt;" in body and "<b>x</b>" not in body


class DocumentServer:
    """python's http.server on 127.0.0.1 serving configuration documents from a directory."""

    def __init__(self, directory):
        self.dir = str(directory)
        self.proc = None
        self.port = None

    def __enter__(self):
        for _ in range(5):
            self.port = fwproc.free_port()
            self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(self.port), "--bind",
                                          "127.0.0.1", "--directory", self.dir], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            if fwproc.wait_for(lambda: self.proc.poll() is not None or fwproc.listening(self.proc.pid, self.port),
                               fwproc.START_SECS) and self.proc.poll() is None:
                return self
        raise AssertionError("http.server did not start")

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)


def test_url_loads(proxy, nginx, tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    with open(proxy.config) as f:
        good = f.read().replace(DENY_SECRET, url_filtering(enabled="false"))
    (docs / "good.xml").write_text(good)
    (docs / "text.xml").write_text("plain words\n")
    (docs / "root.xml").write_text(good.replace("fernwatch>", "other>"))
    with DocumentServer(docs) as server:
        for name in ("missing.xml", "text.xml", "root.xml"):
            body = load(proxy, server.url(name))
            assert "Load failed" in body, (name, body)
            assert secret_blocked(proxy, nginx)
        # A failed fetch says why.
        assert "the fetch failed: the server answered with status 404" in load(proxy, server.url("missing.xml"))
        with fwproc.closed_port() as port:
            body = load(proxy, "http://127.0.0.1:%d/good.xml" % port)
        assert "the fetch failed: the server refused the connection" in body, body
        body = load(proxy, server.url("good.xml").replace("http://", "https://"))
        assert "Load failed" in body and "only http://" in body
        assert "File loaded" in load(proxy, server.url("good.xml"))
        assert not secret_blocked(proxy, nginx)


def test_changes_need_the_interface_referer(proxy, nginx):
    d = proxy.confdir
    with open(proxy.config) as f:
        open_text = f.read().replace(DENY_SECRET, url_filtering(enabled="false"))
    with open(os.path.join(d, "open.xml"), "w") as f:
        f.write(open_text)
    before = listing(d)
    for referer in (None, "http://evil.test/", "http://proxy.test:1/connections"):
        body = save(proxy, "made.xml", referer=referer)
        assert "Save settings" in body and "File saved" not in body
        body = load(proxy, "open.xml", referer=referer)
        assert "Load settings" in body and "File loaded" not in body
        assert listing(d) == before
        assert secret_blocked(proxy, nginx)
    assert "File saved" in save(proxy, "made.xml", referer="http://proxy.test:%d/save" % proxy.open_port)


def nested(levels):
    return "<a>" * levels + "</a>" * levels


def test_a_deeply_nested_document_is_refused_by_file_and_by_url(proxy, nginx, tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    with open(proxy.config) as f:
        open_text = f.read().replace(DENY_SECRET, url_filtering(enabled="false"))
    deep = open_text.replace("</fernwatch>", nested(100000) + "</fernwatch>")
    for d in (proxy.confdir, docs):
        with open(os.path.join(d, "deep.xml"), "w") as f:
            f.write(deep)
    pid = proxy.proc.pid
    with DocumentServer(docs) as server:
        for name in ("deep.xml", server.url("deep.xml")):
            body = load(proxy, name)
            assert "Load failed" in body and "elements nested deeper than 256 levels" in body, (name, body)
            assert proxy.proc.pid == pid and proxy.proc.poll() is None
            assert secret_blocked(proxy, nginx)
    # The deepest document taken (the root and 255 levels below it) is parsed, applied and saved back
    # on a worker's stack.
    with open(os.path.join(proxy.confdir, "deepest.xml"), "w") as f:
        f.write(open_text.replace("</fernwatch>", nested(255) + "</fernwatch>"))
    assert "File loaded" in load(proxy, "deepest.xml")
    assert not secret_blocked(proxy, nginx)
    assert "File saved" in save(proxy, "deepest-saved.xml")
    assert proxy.proc.pid == pid and proxy.proc.poll() is None


def test_with_the_configuration_from_a_url_save_is_refused(tmp_path, nginx):
    d = tmp_path / "conf"
    d.mkdir()
    with DocumentServer(d) as server:
        p = ConfDirProxy(d)
        with open(p.config) as f:
            (d / "open.xml").write_text(f.read().replace(DENY_SECRET, url_filtering(enabled="false")))
        url = server.url("fernwatch.xml")
        local = tmp_path / url  # start-up checks that the -c value exists as a path
        local.parent.mkdir(parents=True, exist_ok=True)
        local.write_text("fetched, not read\n")
        p.args[p.args.index("-c") + 1] = url

        def launch():
            p._out = open(p.stdout_path, "w")
            p.proc = subprocess.Popen([fwproc.BIN] + p.args, cwd=str(tmp_path), stdout=p._out,
                                      stderr=subprocess.STDOUT, env=p.env)

        p._launch = launch
        p.start()
        try:
            assert secret_blocked(p, nginx)
            assert url in page(p, "/load")  # the forms' default
            before = listing(d)
            body = save(p, "x.xml")
            assert "Saved failed" in body and "<br>" in body
            body = save(p, url)
            assert "Saved failed" in body
            assert listing(d) == before
            assert "Load failed" in load(p, "open.xml")
            assert "File loaded" in load(p, server.url("open.xml"))
            assert not secret_blocked(p, nginx)
        finally:
            p.stop()


@pytest.mark.skipif(not netns.available(), reason="needs private mount namespaces")
def test_a_save_that_cannot_be_written_leaves_the_old_file(tmp_path):
    d = tmp_path / "conf"
    d.mkdir()
    full = d / "full"
    full.mkdir()
    p = ConfDirProxy(d)
    script = 'mount -t tmpfs -o size=64k fwfull "$0" && exec "$@"'

    def launch():
        p._out = open(p.stdout_path, "w")
        p.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, str(full),
                                   fwproc.BIN] + p.args, cwd=str(d), stdout=p._out, stderr=subprocess.STDOUT,
                                  env=p.env)

    p._launch = launch
    p.start()
    try:
        seen = "/proc/%d/root%s" % (p.proc.pid, full)
        old = b"<?xml version=\"1.0\" ?>\n<fernwatch>\n</fernwatch>\n"
        with open(os.path.join(seen, "old.xml"), "wb") as f:
            f.write(old)
        fd = os.open(os.path.join(seen, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            for _ in range(64):  # the file system holds 64 KiB
                os.write(fd, b"\0" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
        body = save(p, "full/old.xml")
        assert "Saved failed" in body, body
        with open(os.path.join(seen, "old.xml"), "rb") as f:
            assert f.read() == old
        assert sorted(os.listdir(seen)) == ["filler", "old.xml"]
        assert p.proc.poll() is None
    finally:
        p.stop()


def test_browser_round_trip_survives_a_restart(tmp_path, nginx):
    from test_config_browser import choose_section
    d = tmp_path / "conf"
    d.mkdir()
    p = ConfDirProxy(d, sections=UNKNOWN + url_filtering(enabled="false"))
    p.start()
    chrome = browser.start(p.port, tmp_path)
    secret = "http://127.0.0.1:%d/secret.txt" % nginx.port
    try:
        dr = chrome.driver

        def submit(path, filename, title, outcome):
            dr.get("http://%s%s" % (IFACE, path))
            chrome.wait_text(title)
            box = dr.find_element("name", "filename")
            assert box.get_attribute("value") == os.path.realpath(p.config)
            box.clear()
            box.send_keys(filename)
            dr.find_element("css selector", "input[type=submit]").click()
            chrome.wait_text(outcome)
            chrome.screenshot("%s-%s" % (path.strip("/"), filename.replace(".", "-")))

        visits = []

        def visit_secret(expect):
            visits.append(1)
            dr.get("%s?visit=%d" % (secret, len(visits)))  # never an answer the browser kept
            chrome.wait_text(expect)
            chrome.screenshot("secret")

        def url_filter_page():
            dr.get("http://%s/config" % IFACE)
            chrome.wait_text("Select a Section to Configure")
            choose_section(chrome, "url-filtering")
            return dr.find_element("tag name", "body").text

        dr.get("http://%s/connections" % IFACE)
        chrome.wait_text("Web interface login")
        dr.find_element("name", "username").send_keys("adm")
        dr.find_element("name", "password").send_keys("pw12")
        dr.find_element("css selector", "input[type=submit]").click()
        chrome.wait_text("Top Menu")
        chrome.screenshot("logged-in")

        visit_secret("the secret")
        submit("/save", "pre.xml", "Save settings", "File saved")
        assert ET.parse(str(d / "pre.xml")).getroot().tag == "fernwatch"

        url_filter_page()
        options = dr.find_element("xpath", "//form[input[@name='action' and @value='global']]")
        options.find_element("css selector", "input[name=F0][value=true]").click()
        options.find_element("css selector", "input[type=submit]").click()
        chrome.wait(lambda b: b.find_element("css selector", "input[name=F0][value=true]").is_selected(),
                    "the option was not taken")
        dr.find_element("xpath", "//a[text()='Add' and contains(@href, 'subsection=deny')]").click()
        chrome.wait(lambda b: b.find_elements("css selector", "input[name=action][value=add]"), "no entry dialog")
        dialog = dr.find_element("xpath", "//form[input[@name='action' and @value='add']]")
        dialog.find_element("name", "F4").send_keys("^/secret")
        dialog.find_element("css selector", "input[type=submit]").click()
        chrome.wait(lambda b: "^/secret" in b.find_element("tag name", "body").text, "the entry was not added")
        chrome.screenshot("entry-added")
        visit_secret("is blocked")

        submit("/save", "after.xml", "Save settings", "File saved")
        submit("/load", "pre.xml", "Load settings", "File loaded")
        assert "^/secret" not in url_filter_page()
        chrome.screenshot("entry-gone")
        visit_secret("the secret")

        p.stop()
        p.args[p.args.index("-c") + 1] = str(d / "after.xml")
        p.start()
        dr.get("http://%s/connections" % IFACE)
        chrome.wait_text("Top Menu")  # the cookie still logs the browser in
        assert "Web interface login" not in dr.find_element("tag name", "body").text
        chrome.screenshot("after-restart")
        assert "^/secret" in url_filter_page()
        visit_secret("is blocked")
    finally:
        chrome.quit()
        p.stop()


def test_what_a_form_set_is_saved_as_it_shows_and_loads_back(proxy, nginx):
    # A yes/no option posted with neither radio checked is "No", and a save must say so in words a
    # load accepts; a text other than "true" is "No" too.
    for enabled in (None, "TRUE"):
        fields = {"section": "url-filtering", "action": "global", "F1": "deny", "F2": ""}
        if enabled is not None:
            fields["F0"] = enabled
        page(proxy, "/config", fields)
        assert not secret_blocked(proxy, nginx)
        assert "File saved" in save(proxy, "formed.xml")
        root = ET.parse(os.path.join(proxy.confdir, "formed.xml")).getroot()
        assert root.find("./url-filtering/enabled").text == "false"
        body = load(proxy, "formed.xml")
        assert "File loaded" in body, body
        assert not secret_blocked(proxy, nginx)
        page(proxy, "/config", dict(fields, F0="true"))
        assert secret_blocked(proxy, nginx)


@pytest.mark.parametrize("comment, saved", [(b"caf\xc3\xa9 & co", True), (b"caf\xe9", False), (b"caf\xe9 & co", False)],
                         ids=["utf8", "latin1-before-the-end-tag", "latin1-before-an-escape"])
def test_a_value_that_would_not_load_back_is_not_saved(proxy, comment, saved):
    # A page without a declared charset gets a Latin-1 letter from many browsers as one byte, which
    # the document, read as UTF-8, takes for the start of a longer character.
    target = os.path.join(proxy.confdir, "typed.xml")
    with open(target, "wb") as f:
        f.write(b"previous")
    fields = {"section": "url-filtering", "subsection": "deny", "action": "add", "F0": "true", "F1": comment}
    page(proxy, "/config", fields)
    body = save(proxy, "typed.xml")
    with open(target, "rb") as f:
        written = f.read()
    if not saved:
        assert "Saved failed" in body and "would" in body, body
        assert written == b"previous"
        return
    assert "File saved" in body, body
    assert "File loaded" in load(proxy, "typed.xml")
    assert "File saved" in save(proxy, "again.xml")
    comments = [e.text for e in ET.parse(os.path.join(proxy.confdir, "again.xml")).getroot().findall(
        "./url-filtering/deny/comment")]
    assert comments[-1] == comment.decode("utf-8")
