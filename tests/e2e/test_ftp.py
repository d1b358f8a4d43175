"""End to end: ftp:// requests through the proxy against a real pyftpdlib server and a scripted
FTP server for the replies pyftpdlib never gives."""
import hashlib
import html.parser
import os
import re
import socket
import urllib.parse

import pytest

import fwproc
import origins
from forwarding import SocksServer, forward_rule, forward_section
from ftpservers import FtpProxy, PyFtpd, ScriptedFtpd
from scanners import DEBUG_LOGLEVEL, keyword_section
from searchreplace import raw_exchange

WEIRD = 'we<i>rd "n" & co.txt'
WEIRD_DIR = '<b>"d" & co'
# A path whose CWD and RETR commands are well over 255 characters.
DEEP = "/pub/" + "/".join(["deep-" + "d" * 95] * 3) + "/" + "f" * 100 + ".txt"
BIG = 50 * 1024 * 1024
HUGE = 5 * 1024 ** 3


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    base = tmp_path_factory.mktemp("ftp")
    root = base / "root"
    pub = root / "pub"
    for d in (pub / "empty", pub / "match" / "sub", root / "home", root / "rw", pub / WEIRD_DIR):
        d.mkdir(parents=True)
    (pub / "kw.txt").write_bytes(b"plain text holding forbiddenword in the middle\n")
    deep = root / DEEP.lstrip("/")
    deep.parent.mkdir(parents=True)
    deep.write_bytes(b"deep down\n")
    (pub / "a b.txt").write_bytes(b"blank in the name\n")
    (pub / "b.txt").write_bytes(b"bee\n")
    os.symlink("b.txt", str(pub / "link.txt"))
    (pub / WEIRD).write_bytes(b"escaped\n")
    (pub / "small.dat").write_bytes(b"x" * 10)
    (pub / "larger.dat").write_bytes(b"y" * 5000)
    for name in ("A.TXT", "b.txt", "c.dat"):
        (pub / "match" / name).write_bytes(b"m\n")
    (root / "home" / "mine.txt").write_bytes(b"user's own file\n")
    (root / "home" / "victim").write_bytes(b"must survive\n")
    with open(str(pub / "big.bin"), "wb") as f:
        block = hashlib.sha256(b"seed").digest() * 4096
        while f.tell() < BIG:
            f.write(block[:BIG - f.tell()])
    with open(str(pub / "huge.bin"), "wb") as f:
        f.truncate(HUGE)
    return base


@pytest.fixture(scope="module")
def ftpd(tree):
    server = PyFtpd(str(tree), str(tree / "root")).start()
    yield server
    server.stop()


@pytest.fixture(scope="module", params=["passive", "active"])
def proxy(request, tree):
    d = tree / ("proxy-" + request.param)
    d.mkdir()
    p = FtpProxy(d, passive=request.param == "passive").start()
    yield p
    p.stop()


@pytest.fixture(scope="module")
def passive_proxy(tree):
    d = tree / "proxy-plain"
    d.mkdir()
    # Socket buffers for bulk transfers: the endless listing runs to its 16 MiB limit quickly.
    p = FtpProxy(d, args=["-b", "1048576:1048576"], timeout=3).start()
    yield p
    p.stop()


def get(proxy, url, *args):
    return origins.curl(proxy, url, *args, timeout=60)


class Page(html.parser.HTMLParser):
    """Collects the tags, links (href, text), check box values and the title of a page."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.links, self.boxes, self.title, self.actions = [], [], [], "", []
        self._href, self._text, self._in_title = None, "", False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append(tag)
        if tag == "a":
            self._href, self._text = a.get("href"), ""
        if tag == "form":
            self.actions.append(a.get("action"))
        if tag == "input" and a.get("type") == "checkbox":
            self.boxes.append(a.get("value"))
        if tag == "title":
            self._in_title = True

    def handle_endtag(self, tag):
        if tag == "a" and self._href is not None:
            self.links.append((self._href, self._text))
            self._href = None
        if tag == "title":
            self._in_title = False

    def handle_data(self, data):
        if self._href is not None:
            self._text += data
        if self._in_title:
            self.title += data


def entry_names(page):
    return page.boxes


def test_directory_listing_escapes_names_and_links_work(proxy, ftpd):
    rc, body, head = get(proxy, ftpd.url("/pub/"))
    assert rc == 0 and head.startswith("HTTP/1.1 200"), head
    assert origins.header_value(head, "Content-Type") == "text/html"
    page = Page(body.decode())
    assert page.title == "Directory listing for ftp://127.0.0.1:%d/pub/" % ftpd.port
    names = entry_names(page)
    for name in ("a b.txt", "b.txt", "link.txt", WEIRD, WEIRD_DIR + "/", "empty/", "match/", "big.bin", "huge.bin"):
        assert name in names, names
    assert "i" not in page.tags and "b" not in page.tags  # the "<i>" of a name is text, never an element
    links = dict((text, href) for href, text in page.links)
    assert urllib.parse.unquote(links[WEIRD]) == WEIRD
    assert urllib.parse.unquote(links["a b.txt"]) == "a b.txt"
    # The listed link of the name with blanks fetches that file.
    rc, body, head = get(proxy, ftpd.url("/pub/" + links["a b.txt"]))
    assert rc == 0 and body == b"blank in the name\n", head
    rc, body, head = get(proxy, ftpd.url("/pub/" + links[WEIRD]))
    assert rc == 0 and body == b"escaped\n", head
    # A link's listed size is the link's own: the file it names still arrives whole.
    rc, body, head = get(proxy, ftpd.url("/pub/link.txt"))
    assert rc == 0 and body == b"bee\n", head


def test_request_path_is_escaped_in_title_breadcrumb_and_form(passive_proxy, ftpd):
    # The path as a client may send it, with "<", '"' and "&" unencoded.
    path = '/pub/<b>"d"%20&%20co/'
    head, body = raw_exchange(passive_proxy, b"GET ftp://127.0.0.1:%d%s HTTP/1.1\r\nHost: x\r\n\r\n"
                              % (ftpd.port, path.encode()), timeout=30)
    assert head.startswith("HTTP/1.1 200"), head
    page = Page(body.decode())
    assert "b" not in page.tags
    assert page.title == "Directory listing for ftp://127.0.0.1:%d%s" % (ftpd.port, path)
    assert page.actions == [path]
    crumbs = [href for href, text in page.links if text.startswith("<b>")]
    assert crumbs and urllib.parse.unquote(crumbs[0]) == "/pub/" + WEIRD_DIR + "/"


def test_directory_without_slash_redirects(passive_proxy, ftpd):
    rc, body, head = get(passive_proxy, ftpd.url("/pub"))
    assert head.startswith("HTTP/1.1 302"), head
    assert origins.header_value(head, "Location") == "/pub/"
    assert origins.header_value(head, "Content-Length") == "0"
    assert body == b""


def test_a_path_that_begins_with_two_slashes_stays_on_the_server(passive_proxy, ftpd):
    """"//pub" reads as "/pub" to the server, but as a link or a redirect it would name the host "pub"."""
    base = "ftp://127.0.0.1:%d" % ftpd.port
    head, body = raw_exchange(passive_proxy, b"GET %s//pub HTTP/1.1\r\nHost: x\r\n\r\n" % base.encode(), timeout=30)
    assert head.startswith("HTTP/1.1 302"), head
    target = urllib.parse.urljoin(base + "//pub", origins.header_value(head, "Location"))
    assert target == base + "//pub/"
    head, body = raw_exchange(passive_proxy, b"GET %s//pub/ HTTP/1.1\r\nHost: x\r\n\r\n" % base.encode(), timeout=30)
    assert head.startswith("HTTP/1.1 200"), head
    [action] = Page(body.decode()).actions
    assert urllib.parse.urljoin(base + "//pub/", action) == base + "//pub/"


def test_sorting_filtering_empty_and_raw(passive_proxy, ftpd):
    _, body, _ = get(passive_proxy, ftpd.url("/pub/?order=descending&field=size"))
    names = entry_names(Page(body.decode()))
    dirs = [n for n in names if n.endswith("/")]
    files = [n for n in names if not n.endswith("/")]
    assert names == files + dirs
    assert files.index("huge.bin") < files.index("big.bin") < files.index("larger.dat") < files.index("small.dat")
    # An unknown field falls back to the section's order: names ascending.
    _, body, _ = get(passive_proxy, ftpd.url("/pub/?order=descending&field=owner"))
    names = entry_names(Page(body.decode()))
    assert names == sorted(names, key=str.lower)
    _, body, _ = get(passive_proxy, ftpd.url("/pub/match/?action=rematch&argument=%5C.txt%24"))
    assert sorted(entry_names(Page(body.decode()))) == ["A.TXT", "b.txt"]
    rc, body, head = get(passive_proxy, ftpd.url("/pub/empty/"))
    text = body.decode()
    page = Page(text)
    assert rc == 0 and page.boxes == []
    assert "field=name" in text and "field=size" in text and "field=date" in text
    assert 'name="action"' in text and 'name="argument"' in text
    rc, body, head = get(passive_proxy, "ftp://xx--raw.127.0.0.1:%d/pub/match/" % ftpd.port)
    page = Page(body.decode())
    assert page.title.startswith("Raw contents of ")
    assert "c.dat" in body.decode() and "rw" in body.decode()


def test_mkdir_and_rename_change_the_tree(passive_proxy, ftpd, tree):
    user = "user:secret"
    rc, body, _ = get(passive_proxy, ftpd.url("/?action=mkdir&argument=made+here", user))
    assert rc == 0 and "made here/" in entry_names(Page(body.decode()))
    assert (tree / "root" / "home" / "made here").is_dir()
    rc, body, _ = get(passive_proxy, ftpd.url("/?action=rename&filename=mine.txt&argument=renamed.txt", user))
    names = entry_names(Page(body.decode()))
    assert "renamed.txt" in names and "mine.txt" not in names
    assert (tree / "root" / "home" / "renamed.txt").exists()


def test_big_file_arrives_whole(proxy, ftpd):
    rc, body, head = get(proxy, ftpd.url("/pub/big.bin"))
    assert rc == 0, head
    with open(os.path.join(ftpd.root, "pub", "big.bin"), "rb") as f:
        assert origins.digest(body) == origins.digest(f.read())
    assert origins.header_value(head, "Content-Length") == str(BIG)
    assert origins.header_value(head, "Last-Modified").endswith(" GMT")


def test_commands_longer_than_255_characters(passive_proxy, ftpd):
    rc, body, head = get(passive_proxy, ftpd.url(DEEP))
    assert rc == 0 and body == b"deep down\n", head
    assert "RETR " + DEEP in ftpd.commands()


def test_keyword_rule_buffers_the_file_and_its_page_answers(tree, ftpd):
    d = tree / "proxy-keyword"
    d.mkdir()
    rules = keyword_section([("forbiddenword", 60)], threshold=50)
    with FtpProxy(d, args=["-d", DEBUG_LOGLEVEL], extra=rules) as p:
        rc, body, head = get(p, ftpd.url("/pub/kw.txt"))
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        assert b"Page Blocked" in body and b"forbiddenword" not in body
        assert p.wait_log("buffering: 1 processing: 1")
        assert p.wait_log("keyword filter: blocked: score:60 threshold:50")
        assert fwproc.wait_for(lambda: "TCP_DENIED" in fwproc.read(p.access_log))
        # A file without the word takes the same buffered road and arrives whole, with its length.
        rc, body, head = get(p, ftpd.url("/pub/larger.dat"))
        assert rc == 0 and body == b"y" * 5000, head
        assert origins.header_value(head, "Content-Length") == "5000"
        assert origins.header_value(head, "Last-Modified")
        assert fwproc.read(p.log).count("buffering: 1 processing: 1") == 2


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_socks5_route_lists_and_data_goes_to_the_server_itself(tree, passive):
    # The server names 127.0.0.9 in its PASV replies and microsocks listens on 127.0.0.5: the data
    # connections work only when they go to the server's own address, 127.0.0.1.
    d = tree / ("proxy-socks-" + ("passive" if passive else "active"))
    d.mkdir()
    server = PyFtpd(str(d), str(tree / "root"), masquerade="127.0.0.9").start()
    socks = SocksServer(d, "microsocks", "127.0.0.5")
    try:
        rules = forward_section(forward_rule(socks.address, port=socks.port, kind="socks5"))
        with FtpProxy(d, passive=passive, extra=rules) as p:
            rc, body, head = get(p, server.url("/pub/"))
            assert rc == 0 and head.startswith("HTTP/1.1 200"), head
            assert "b.txt" in entry_names(Page(body.decode()))
            rc, body, head = get(p, server.url("/pub/b.txt"))
            assert rc == 0 and body == b"bee\n", head
            assert p.wait_log("forwarding: forwarding to 127.0.0.5:%d" % socks.port)
        assert ["PASV" if passive else "PORT"] == sorted({c.split()[0] for c in server.commands()
                                                          if c.split()[0] in ("PASV", "PORT")})
        data = server.data_connections()
        assert len(data) == 3  # two listings and the file
        assert all(own == "127.0.0.1" and peer == "127.0.0.1" for own, peer in data), data
    finally:
        socks.stop()
        server.stop()


def test_head_of_huge_file_never_retrieves(passive_proxy, ftpd):
    before = len(ftpd.commands())
    rc, body, head = get(passive_proxy, ftpd.url("/pub/huge.bin"), "-I")
    assert rc == 0 and head.startswith("HTTP/1.1 200"), head
    assert origins.header_value(head, "Content-Length") == "5368709120"
    assert origins.header_value(head, "Last-Modified")
    assert not [c for c in ftpd.commands()[before:] if c.startswith("RETR")]


def test_control_connection_is_reused_per_user(tree):
    server = PyFtpd(str(tree), str(tree / "root")).start()
    d = tree / "proxy-pool"
    d.mkdir()
    try:
        with FtpProxy(d) as p:
            for i in range(2):
                rc, body, _ = get(p, server.url("/pub/b.txt"))
                assert rc == 0 and body == b"bee\n"
                origins.wait_pooled_for_anyone(p, 1 + i)
            assert [c for c in server.commands() if c.startswith("USER")] == ["USER anonymous"]
            for i in range(2):
                rc, body, _ = get(p, server.url("/victim", "user:secret"))
                assert rc == 0 and body == b"must survive\n"
                origins.wait_pooled_for_anyone(p, 3 + i)
            assert [c for c in server.commands() if c.startswith("USER")] == ["USER anonymous", "USER user"]
    finally:
        server.stop()


@pytest.mark.parametrize("reply", ["421", "530"])
def test_a_pooled_control_connection_whose_session_ended_is_replaced(tree, reply):
    # The server ended the session while the connection sat in the pool: its answer to the check
    # on reuse says so, and the request logs in again instead of failing on the dead session.
    server = PyFtpd(str(tree), str(tree / "root"), later_type_reply=reply).start()
    d = tree / ("proxy-ended-%s" % reply)
    d.mkdir()
    try:
        with FtpProxy(d) as p:
            for i, (path, want) in enumerate([("/pub/b.txt", b"bee\n"), ("/pub/larger.dat", b"y" * 5000)]):
                rc, body, head = get(p, server.url(path))
                assert rc == 0 and head.startswith("HTTP/1.1 200") and body == want, (head, server.commands())
                origins.wait_pooled_for_anyone(p, 1 + i)
            assert [c for c in server.commands() if c.startswith(("USER", "TYPE"))] == \
                ["USER anonymous", "TYPE I", "TYPE I", "USER anonymous", "TYPE I"], server.commands()
    finally:
        server.stop()


def test_a_control_connection_that_ran_a_client_command_is_not_pooled(tree):
    server = PyFtpd(str(tree), str(tree / "root")).start()
    d = tree / "proxy-raw"
    d.mkdir()
    try:
        with FtpProxy(d) as p:
            # A restart offset left on the connection would make the next RETR start at byte 7.
            rc, _, head = get(p, server.url("/pub/?action=raw&argument=REST%207"))
            assert rc == 0 and head.startswith("HTTP/1.1 200"), head
            assert "REST 7" in server.commands()
            origins.wait_pooled_for_anyone(p, 1)
            rc, body, head = get(p, server.url("/pub/larger.dat"))
            assert rc == 0 and body == b"y" * 5000, head
            assert [c for c in server.commands() if c.startswith("USER")] == ["USER anonymous"] * 2
    finally:
        server.stop()


def test_named_user_and_wrong_password(passive_proxy, ftpd):
    rc, body, head = get(passive_proxy, ftpd.url("/", "user:secret"))
    assert head.startswith("HTTP/1.1 200")
    assert "victim" in entry_names(Page(body.decode()))
    rc, body, head = get(passive_proxy, ftpd.url("/", "user:wrong"))
    assert head.startswith("HTTP/1.1 404") and b"Authorization failed" in body
    assert passive_proxy.wait_log("ftp: authentication failed for user: user, reason: invalid password")


def test_missing_and_unreadable_files(proxy, ftpd):
    passive_proxy = proxy
    rc, body, head = get(passive_proxy, ftpd.url("/nodir/file.txt"))
    assert head.startswith("HTTP/1.1 404"), head
    assert passive_proxy.wait_log("ftp: file not found GET ftp://127.0.0.1:%d/nodir/file.txt" % ftpd.port)
    rc, body, head = get(passive_proxy, ftpd.url("/pub/missing.txt"))
    assert head.startswith("HTTP/1.1 404"), head
    assert passive_proxy.wait_log("ftp: failed to retrieve FTP file information GET ftp://127.0.0.1:%d/pub/missing.txt"
                                  % ftpd.port)
    assert passive_proxy.wait_log("ftp: failed to retrieve FTP file GET ftp://127.0.0.1:%d/pub/missing.txt" % ftpd.port)
    rc, body, head = get(passive_proxy, ftpd.url("/pub/b.txt", "noread:pw"))
    assert head.startswith("HTTP/1.1 404") and body != b"bee\n", head


def test_line_breaks_never_reach_a_command(passive_proxy, ftpd, tree):
    for path in ("/x%0d%0aDELE%20victim", "/?action=mkdir&argument=x%0d%0aDELE%20victim", "/x%00y"):
        rc, body, head = get(passive_proxy, ftpd.url(path, "user:secret"))
        assert head.startswith("HTTP/1.1 400"), (path, head)
    assert (tree / "root" / "home" / "victim").exists()
    assert not [c for c in ftpd.commands() if "DELE" in c]


def test_masqueraded_passive_address_is_not_followed(tree):
    server = PyFtpd(str(tree), str(tree / "root"), masquerade="127.0.0.9").start()
    d = tree / "proxy-masq"
    d.mkdir()
    try:
        with FtpProxy(d) as p:
            rc, body, head = get(p, server.url("/pub/"))
            assert head.startswith("HTTP/1.1 200") and "b.txt" in entry_names(Page(body.decode()))
            rc, body, head = get(p, server.url("/pub/b.txt"))
            assert body == b"bee\n"
        data = server.data_connections()
        assert len(data) == 3 and all(own == "127.0.0.1" for own, _ in data), data
    finally:
        server.stop()


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_data_connections_use_the_interface_address_of_outgoing_connections(tree, passive):
    """pyftpdlib refuses a data connection from another address than the control connection's, as
    servers commonly do: both leave from the address an Interface rule gives."""
    server = PyFtpd(str(tree), str(tree / "root")).start()
    d = tree / ("proxy-interface-%s" % passive)
    d.mkdir()
    p = FtpProxy(d, passive=passive)
    p.config_text = p.config_text.replace(
        "</listen></network>", "</listen><interface><enabled>true</enabled><comment></comment><profile_list>"
        "</profile_list><address>127.0.0.5</address></interface></network>")
    fwproc.write_config(p.dir, p.config_text)
    try:
        with p:
            rc, body, head = get(p, server.url("/pub/"))
            assert head.startswith("HTTP/1.1 200") and "b.txt" in entry_names(Page(body.decode())), head
            rc, body, head = get(p, server.url("/pub/b.txt"))
            assert rc == 0 and body == b"bee\n", head
        data = server.data_connections()
        assert len(data) == 3 and all(peer == "127.0.0.5" for _, peer in data), data
    finally:
        server.stop()


LISTING = "-rw-r--r-- 1 u g 5 Jan 02 2020 f.txt\r\n"


def scripted(behaviour):
    """A handler answering login and the usual commands, with `behaviour` for the rest."""

    def handler(cmd, arg, session):
        if cmd == "USER":
            return "331 password please"
        if cmd == "PASS":
            return "230 in"
        if cmd == "TYPE":
            return "200 binary"
        if cmd == "PASV":
            return session.data_listener()
        if cmd == "PORT":
            return session.data_target(arg)
        special = behaviour(cmd, arg, session)
        if special is not False:
            return special
        if cmd == "CWD":
            return "250 ok" if arg.endswith("/") else "550 not a directory"
        if cmd == "LIST":
            return lambda s: (s.send("150 here"), s.data_send(LISTING.encode()), s.send("226 done"))
        if cmd == "RETR":
            return lambda s: (s.send("150 here"), s.data_send(b"12345"), s.send("226 done"))
        return "502 no"

    return handler


def endless(chunk):
    while True:
        yield chunk


HOSTILE = [
    ("retr-refused", lambda c, a, s: "550 no access" if c == "RETR" else False, "/f.txt", "404",
     "ftp: failed to retrieve FTP file GET"),
    ("list-refused", lambda c, a, s: "550 no listing" if c == "LIST" else False, "/d/", "404",
     "ftp: failed to LIST GET"),
    ("cwd-odd-code", lambda c, a, s: "421 odd" if c == "CWD" else False, "/d/", "404",
     "ftp: Bad response from FTP server for GET"),
    ("silent-cwd", lambda c, a, s: None if c == "CWD" else False, "/d/", "404",
     "ftp: failed to change directory to /d/"),
    # The path is a file; the CWD to its directory is never answered.
    ("silent-file-cwd", lambda c, a, s: (None if a.endswith("/") else "550 a file") if c == "CWD" else False,
     "/f.txt", "404", "ftp: connection failed to GET"),
    ("endless-listing", lambda c, a, s: (lambda s: (s.send("150 here"), s.data_send(endless(b"x" * 65536))))
     if c == "LIST" else False, "/d/", "404", "ftp: failed to LIST GET"),
    ("endless-reply", lambda c, a, s: "250-start\r\n" + "more\r\n" * 20000 if c == "CWD" else False, "/d/", "404",
     "ftp: failed to change directory to /d/"),
]


@pytest.mark.parametrize("name,behaviour,path,status,logged", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_servers_get_a_page(passive_proxy, name, behaviour, path, status, logged):
    server = ScriptedFtpd(scripted(behaviour)).start()
    try:
        rc, body, head = get(passive_proxy, server.url(path))
        assert head.startswith("HTTP/1.1 " + status), head
        assert passive_proxy.wait_log("%s ftp://127.0.0.1:%d%s" % (logged, server.port, path)
                                      if logged.endswith("GET") else logged)
        # The proxy serves on.
        rc, body, head = get(passive_proxy, server.url("/f.txt"))
        assert head.startswith("HTTP/1.1 "), head
    finally:
        server.stop()


TRANSFER_FAULTS = [
    ("longer", b"1234567890", "226 done"),
    ("shorter", b"123", "226 done"),
    ("aborted", b"12345", "426 connection closed; transfer aborted"),
]


@pytest.mark.parametrize("name,data,completion", TRANSFER_FAULTS, ids=[t[0] for t in TRANSFER_FAULTS])
def test_failed_transfer_is_never_whole_and_not_reused(passive_proxy, name, data, completion):
    def behaviour(cmd, arg, session):
        if cmd == "RETR":
            return lambda s: (s.send("150 here"), s.data_send(data), s.send(completion))
        return False

    server = ScriptedFtpd(scripted(behaviour)).start()
    try:
        rc, body, head = get(passive_proxy, server.url("/f.txt"))
        assert head.startswith("HTTP/1.1 200") and origins.header_value(head, "Content-Length") == "5", head
        assert rc != 0, head
        assert len(body) < 5  # never a body that looks whole
        rc, body, head = get(passive_proxy, server.url("/d/"))
        assert head.startswith("HTTP/1.1 200")
        assert len([c for c in server.commands if c.startswith("USER")]) == 2
    finally:
        server.stop()


@pytest.mark.parametrize("listing, path", [
    ("lrwxrwxrwx 1 u g 5 Jan 02 2020 f.txt -> elsewhere\r\n", "/f.txt"),
    (LISTING, "/unlisted.txt"),
], ids=["symlink", "unlisted"])
def test_a_failed_transfer_of_unknown_length_is_not_ended_as_whole(passive_proxy, listing, path):
    """With no length the close ends the body, so a transfer that failed must end in a reset."""
    def behaviour(cmd, arg, session):
        if cmd == "LIST":
            return lambda s: (s.send("150 here"), s.data_send(listing.encode()), s.send("226 done"))
        if cmd == "RETR":
            return lambda s: (s.send("150 here"), s.data_send(b"12345"),
                              s.send("426 connection closed; transfer aborted"))
        return False

    server = ScriptedFtpd(scripted(behaviour)).start()
    try:
        rc, body, head = get(passive_proxy, server.url(path))
        assert head.startswith("HTTP/1.1 200") and origins.header_value(head, "Content-Length") is None, head
        assert rc != 0, (head, body)
    finally:
        server.stop()


def test_active_data_connection_from_another_address_is_refused(tree):
    # The server first connects from 127.0.0.7 with a body of its own, then from its own address.
    def behaviour(cmd, arg, session):
        if cmd == "RETR":
            def run(s):
                s.send("150 here")
                intruder = s.data_connect("127.0.0.7")
                try:
                    intruder.sendall(b"EVIL!")
                    s.data_send(b"12345")
                finally:
                    intruder.close()
                s.send("226 done")
            return run
        return False

    server = ScriptedFtpd(scripted(behaviour)).start()
    d = tree / "proxy-active-foreign"
    d.mkdir()
    try:
        with FtpProxy(d, passive=False) as p:
            rc, body, head = get(p, server.url("/f.txt"))
            assert rc == 0 and body == b"12345", head
            assert p.wait_log("ftp: data connection from 127.0.0.7 refused: not the FTP server")
    finally:
        server.stop()


@pytest.mark.parametrize("listed", ["9223372036854775808", "18446744073709551615"], ids=["2^63", "2^64-1"])
def test_listed_size_beyond_a_signed_length_is_unknown(tmp_path, listed):
    """A size no signed 64-bit length holds promises no length: the body is framed so that a request
    pipelined behind it can never be read as part of it."""
    root = tmp_path / "root"
    (root / "home").mkdir(parents=True)
    (root / "huge.bin").write_bytes(b"listed as huge, really 32 bytes\n")
    (root / "next.txt").write_bytes(b"the second answer\n")
    server = PyFtpd(str(tmp_path), str(root), listed_sizes={"huge.bin": listed}).start()
    d = tmp_path / "proxy"
    d.mkdir()
    try:
        with FtpProxy(d) as p, socket.create_connection(("127.0.0.1", p.port), timeout=30) as s:
            s.settimeout(30)
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\nGET %s HTTP/1.1\r\nHost: x\r\n\r\n"
                      % (server.url("/huge.bin").encode(), server.url("/next.txt").encode()))
            f = s.makefile("rb")
            status = f.readline()
            fields = {}
            for _ in range(100):
                line = f.readline()
                if line in (b"\r\n", b""):
                    break
                k, _, v = line.decode("latin-1").partition(":")
                fields[k.strip().lower()] = v.strip()
            assert status.startswith(b"HTTP/1.1 200 "), status
            assert "content-length" not in fields, fields
            assert fields.get("last-modified")
            if fields.get("transfer-encoding", "").lower() == "chunked":
                body = b""
                for _ in range(1000):
                    size = int(f.readline().split(b";")[0], 16)
                    body += f.read(size)
                    f.readline()
                    if size == 0:
                        break
                assert body == b"listed as huge, really 32 bytes\n"
                assert f.readline().startswith(b"HTTP/1.1 200 ")
            else:
                # Framed by the close: everything up to it is this one body, nothing of the second answer.
                assert f.read() == b"listed as huge, really 32 bytes\n"
    finally:
        server.stop()


def test_directory_rows_show_sizes_kinds_dates_and_sort_images(passive_proxy, ftpd, tree):
    sized = tree / "root" / "sized"
    (sized / "sub").mkdir(parents=True, exist_ok=True)
    (sized / "a.txt").write_bytes(b"s" * 1536)
    rc, body, _ = get(passive_proxy, ftpd.url("/sized/"))
    text = body.decode()
    assert rc == 0
    for field in ("name", "size", "date"):
        assert ('<a href="?order=descending&field=%s"><img src="http://fernwatch.proxy/template/uparrow" border="0">'
                '</a><a href="?order=ascending&field=%s"><img src="http://fernwatch.proxy/template/downarrow" '
                'border="0"></a>' % (field, field)) in text, text
    date = r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT"
    assert re.search(r'<a href="a\.txt">a\.txt</a></td><td>1\.5 KB</td><td>%s</td></tr>' % date, text), text
    assert re.search(r'<a href="sub/">sub/</a></td><td>DIR</td><td>%s</td></tr>' % date, text), text
