"""Caching of files fetched by FTP: anonymous files are stored, served again with their age,
revalidated by the date of their listing, and replaced when that date changes; files of named
users, files the listing does not describe and transfers that went wrong are never stored."""
import hashlib
import os
import threading
import time

import pytest

import fwproc
import origins
from cacheproxy import CacheProxy, REFRESH, codes_for
from ftpservers import PyFtpd, ScriptedFtpd
from test_ftp import scripted

ZONES = ["UTC", "America/New_York", "Asia/Kolkata"]
DAY = 86400


def ftp_section(timeout=10, login=("anonymous", "fernwatch@")):
    return ('<ftp><passive>true</passive><timeout>%d</timeout><default_user>%s</default_user>'
            '<default_password>%s</default_password><sortorder>ascending</sortorder>'
            '<sortfield>name</sortfield></ftp>\n' % ((timeout,) + login))


def ftp_cache_proxy(directory, tz="UTC", ftp_timeout=10, login=("anonymous", "fernwatch@"), **refresh):
    """A caching proxy with the ftp section (default user and password `login`), one refresh rule
    (REFRESH with `refresh` over it) and the zone `tz` for the process."""
    os.makedirs(str(directory), exist_ok=True)
    p = CacheProxy(directory, cache=dict(refresh=(dict(REFRESH, **refresh),)),
                   extra=ftp_section(ftp_timeout, login))
    p.env = dict(p.env, TZ=tz)
    return p


def get(proxy, url, *args):
    return origins.curl(proxy, url, *args, timeout=60)


def settled(proxy, requests):
    """Waits until the proxy has ended the connections of `requests` requests: each ends after
    its request let go of its cache object, so the next one finds it finished or gone."""
    assert fwproc.wait_for(lambda: proxy.log_text().count("disconnected after making") >= requests, 15), \
        proxy.log_text()


def retrs(server, name):
    return len([c for c in server.commands() if c == "RETR " + name])


def put(path, data, mtime):
    with open(str(path), "wb") as f:
        f.write(data)
    os.utime(str(path), (mtime, mtime))


@pytest.fixture
def root(tmp_path):
    r = tmp_path / "root"
    (r / "pub").mkdir(parents=True)
    (r / "home").mkdir()  # the named user's
    return r


@pytest.fixture
def ftpd(tmp_path, root):
    server = PyFtpd(str(tmp_path), str(root)).start()
    yield server
    server.stop()


@pytest.mark.parametrize("tz", ZONES)
def test_an_anonymous_file_is_stored_and_served_again(tmp_path, root, ftpd, tz):
    data = os.urandom(3 * 1024 * 1024 + 7)  # many blocks of the relay
    put(root / "pub" / "day.bin", data, time.time() - DAY)
    url = ftpd.url("/pub/day.bin")
    # A day-old date keeps the copy fresh for hours by the Last-Modified rule.
    with ftp_cache_proxy(tmp_path / "proxy", tz) as p:
        rc, body, head = get(p, url)
        assert rc == 0 and body == data, head
        assert origins.header_value(head, "X-Cache").startswith("MISS from Fernwatch")
        assert p.wait_log("ftp: create: " + url)
        rc, body, head = get(p, url)
        assert rc == 0 and hashlib.sha256(body).digest() == hashlib.sha256(data).digest(), head
        assert origins.header_value(head, "X-Cache").startswith("HIT from Fernwatch")
        assert origins.header_value(head, "Age") is not None
        assert origins.header_value(head, "Content-Length") == str(len(data))
        assert codes_for(p, url, 2) == ["TCP_MISS/200", "TCP_HIT/200"]
        assert retrs(ftpd, "/pub/day.bin") == 1


@pytest.mark.parametrize("tz", ZONES)
def test_the_listing_date_validates_or_replaces_the_copy(tmp_path, root, ftpd, tz):
    path = root / "pub" / "v.txt"
    day_back = time.time() - DAY
    put(path, b"first content\n", day_back)
    url = ftpd.url("/pub/v.txt")
    with ftp_cache_proxy(tmp_path / "proxy", tz, max_age=0) as p:
        rc, body, _ = get(p, url)
        assert rc == 0 and body == b"first content\n"
        assert p.wait_log("ftp: create: " + url)
        settled(p, 1)
        fetched = time.time()
        # With no freshness at all the copy is stale once its second has passed.
        assert fwproc.wait_for(lambda: time.time() >= fetched + 2, 10)
        rc, body, head = get(p, url)
        assert rc == 0 and body == b"first content\n", head
        assert origins.header_value(head, "X-Cache").startswith("HIT from Fernwatch")
        assert origins.header_value(head, "Age") is not None
        assert p.wait_log("ftp: validated: " + url)
        assert codes_for(p, url, 2) == ["TCP_MISS/200", "TCP_REFRESH_HIT/200"]
        assert retrs(ftpd, "/pub/v.txt") == 1

        put(path, b"second, longer content\n", day_back + 3600)
        settled(p, 2)
        validated = time.time()
        assert fwproc.wait_for(lambda: time.time() >= validated + 2, 10)
        rc, body, head = get(p, url)
        assert rc == 0 and body == b"second, longer content\n", head
        assert origins.header_value(head, "X-Cache").startswith("MISS from Fernwatch")
        assert p.wait_log("ftp: validation failed: " + url)
        assert codes_for(p, url, 3)[2] == "TCP_REFRESH_MISS/200"
        assert retrs(ftpd, "/pub/v.txt") == 2
        # The new content was stored in the old one's place.
        settled(p, 3)
        now = time.time()
        assert fwproc.wait_for(lambda: time.time() >= now + 2, 10)
        rc, body, _ = get(p, url)
        assert rc == 0 and body == b"second, longer content\n"
        assert codes_for(p, url, 4)[3] == "TCP_REFRESH_HIT/200"
        assert retrs(ftpd, "/pub/v.txt") == 2


def test_only_files_of_anonymous_users_that_the_listing_describes_are_stored(tmp_path, root, ftpd):
    home = root / "home"
    put(home / "mine.txt", b"user's own\n", time.time() - DAY)
    put(root / "pub" / "b.txt", b"bee\n", time.time() - DAY)
    os.symlink("b.txt", str(root / "pub" / "link.txt"))
    with ftp_cache_proxy(tmp_path / "proxy") as p:
        cases = [
            # (path, user, stored)
            ("/pub/b.txt", "", True),
            ("/mine.txt", "user:secret", False),
            # A link is listed with its own size and date, not those of the file.
            ("/pub/link.txt", "", False),
        ]
        for path, user, stored in cases:
            url = ftpd.url(path)  # as the logs show it
            for _ in range(2):
                rc, body, head = get(p, ftpd.url(path, user))
                assert rc == 0 and body in (b"bee\n", b"user's own\n"), head
            want = ["TCP_MISS/200", "TCP_HIT/200"] if stored else ["TCP_MISS/200", "TCP_MISS/200"]
            assert codes_for(p, url, 2) == want, url
            assert ("ftp: create: " + url in p.log_text()) == stored, url
        assert retrs(ftpd, "/pub/b.txt") == 1
        assert retrs(ftpd, "/mine.txt") == 2
        assert retrs(ftpd, "/pub/link.txt") == 2


def test_a_copy_an_anonymous_fetch_stored_never_reaches_the_default_user(tmp_path, root, ftpd):
    # The default user logs in to a home of its own, where the same path names another file.
    put(root / "pub" / "same.txt", b"anonymous copy\n", time.time() - DAY)
    (root / "home" / "pub").mkdir()
    put(root / "home" / "pub" / "same.txt", b"the user's own file\n", time.time() - DAY)
    url = ftpd.url("/pub/same.txt")
    # The user is named in the URL alone (curl would repeat it in an Authorization line).
    anonymous = (ftpd.url("/pub/same.txt", "anonymous:guest"), "-H", "Authorization:")
    with ftp_cache_proxy(tmp_path / "proxy", login=("user", "secret")) as p:
        rc, body, _ = get(p, *anonymous)
        assert rc == 0 and body == b"anonymous copy\n"
        assert p.wait_log("ftp: create: " + url)
        settled(p, 1)
        for i in range(2):
            rc, body, head = get(p, url)
            assert rc == 0 and body == b"the user's own file\n", head
            assert origins.header_value(head, "X-Cache").startswith("MISS from Fernwatch")
        assert codes_for(p, url, 3) == ["TCP_MISS/200"] * 3
        # The anonymous copy still serves anonymous fetches.
        rc, body, head = get(p, *anonymous)
        assert rc == 0 and body == b"anonymous copy\n", head
        assert codes_for(p, url, 4)[3] == "TCP_HIT/200"
        assert retrs(ftpd, "/pub/same.txt") == 3


def test_a_path_that_became_a_directory_drops_the_copy(tmp_path, root, ftpd):
    path = root / "pub" / "x"
    put(path, b"a file for now\n", time.time() - DAY)
    url = ftpd.url("/pub/x")
    with ftp_cache_proxy(tmp_path / "proxy", max_age=0) as p:
        rc, body, _ = get(p, url)
        assert rc == 0 and body == b"a file for now\n"
        assert p.wait_log("ftp: create: " + url)
        settled(p, 1)
        os.unlink(str(path))
        path.mkdir()
        fetched = time.time()
        assert fwproc.wait_for(lambda: time.time() >= fetched + 2, 10)
        rc, body, head = get(p, url)
        assert head.startswith("HTTP/1.1 302"), head
        assert p.wait_log("cache: invalidated: " + url)
        rc, body, head = get(p, url)
        assert head.startswith("HTTP/1.1 302"), head
        # The next request finds no copy to revalidate.
        assert codes_for(p, url, 3)[2] == "TCP_MISS/302"


LISTED = "-rw-r--r-- 1 u g 10 Jan 02 2020 f.txt\r\n"
TRANSFERS = [
    # (case, bytes sent on the data connection, completion reply, stored)
    ("whole", b"0123456789", "226 done", True),
    ("shorter", b"01234", "226 done", False),
    ("longer", b"0123456789AB", "226 done", False),
    ("aborted", b"0123456789", "426 connection closed; transfer aborted", False),
]


@pytest.mark.parametrize("case,data,completion,stored", TRANSFERS, ids=[t[0] for t in TRANSFERS])
def test_only_a_confirmed_whole_transfer_is_stored(tmp_path, case, data, completion, stored):
    def behaviour(cmd, arg, session):
        if cmd == "LIST":
            return lambda s: (s.send("150 here"), s.data_send(LISTED.encode()), s.send("226 done"))
        if cmd == "RETR":
            return lambda s: (s.send("150 here"), s.data_send(data), s.send(completion))
        return False

    server = ScriptedFtpd(scripted(behaviour)).start()
    try:
        url = server.url("/f.txt")
        with ftp_cache_proxy(tmp_path / "proxy") as p:
            get(p, url)
            assert p.wait_log("ftp: create: " + url)
            # The next request comes once the failed transfer's object is gone.
            assert stored or p.wait_log("cache: invalidated: " + url)
            settled(p, 1)
            rc, body, head = get(p, url)
            retrieved = len([c for c in server.commands if c.startswith("RETR")])
            if stored:
                assert body == b"0123456789" and retrieved == 1, head
                assert codes_for(p, url, 2)[1] == "TCP_HIT/200"
            else:
                assert retrieved == 2, head
                assert codes_for(p, url, 2)[1] == "TCP_MISS/200"
    finally:
        server.stop()


def test_a_file_rewritten_within_its_listed_date_is_fetched_again(tmp_path):
    # A listing gives an older file's date to the day: the rewrite keeps the date, not the size.
    versions = [b"0123456789", b"0123456789AB"]
    listed = []

    def behaviour(cmd, arg, session):
        if cmd == "LIST":
            data = versions[min(len(listed), 1)]
            listed.append(arg)
            line = "-rw-r--r-- 1 u g %d Jan 02 2020 f.txt\r\n" % len(data)
            return lambda s: (s.send("150 here"), s.data_send(line.encode()), s.send("226 done"))
        if cmd == "RETR":
            data = versions[min(len(listed), 2) - 1]
            return lambda s: (s.send("150 here"), s.data_send(data), s.send("226 done"))
        return False

    server = ScriptedFtpd(scripted(behaviour)).start()
    try:
        url = server.url("/f.txt")
        with ftp_cache_proxy(tmp_path / "proxy") as p:
            rc, body, _ = get(p, url)
            assert rc == 0 and body == versions[0]
            assert p.wait_log("ftp: create: " + url)
            settled(p, 1)
            rc, body, head = get(p, url, "-H", "Cache-Control: no-cache")
            assert rc == 0 and body == versions[1], head
            assert origins.header_value(head, "Content-Length") == str(len(versions[1]))
            assert p.wait_log("ftp: validation failed: " + url)
            assert codes_for(p, url, 2)[1] == "TCP_REFRESH_MISS/200"
            assert len([c for c in server.commands if c.startswith("RETR")]) == 2
    finally:
        server.stop()


BUFFERED = [
    # (file content, blocked by the keyword rule)
    (b"plain words only\n" * 100, False),
    (b"plain text holding forbiddenword in the middle\n", True),
]


@pytest.mark.parametrize("content,blocked", BUFFERED, ids=["clean", "forbidden"])
def test_a_validated_copy_goes_through_the_response_checks(tmp_path, root, ftpd, content, blocked):
    from scanners import keyword_section
    put(root / "pub" / "k.txt", content, time.time() - DAY)
    url = ftpd.url("/pub/k.txt")
    rules = keyword_section([("forbiddenword", 60)], threshold=50)
    os.makedirs(str(tmp_path / "proxy"))
    p = CacheProxy(tmp_path / "proxy", cache=dict(refresh=(dict(REFRESH, max_age=0),)), extra=ftp_section() + rules)
    with p:
        for i in range(2):
            rc, body, head = get(p, url)
            assert rc == 0 and head.startswith("HTTP/1.1 200"), head
            if blocked:
                assert b"Page Blocked" in body and b"forbiddenword" not in body
            else:
                assert body == content
                assert origins.header_value(head, "Content-Length") == str(len(content))
            settled(p, i + 1)
            done = time.time()
            assert fwproc.wait_for(lambda: time.time() >= done + 2, 10)
        assert p.wait_log("ftp: validated: " + url)
        assert p.log_text().count("buffering: 1 processing: 1") == 2
        assert retrs(ftpd, "/pub/k.txt") == 1


def test_a_server_that_cannot_be_reached_gets_the_stale_copy_served(tmp_path, root):
    put(root / "pub" / "s.txt", b"stale but here\n", time.time() - DAY)
    server = PyFtpd(str(tmp_path), str(root)).start()
    url = server.url("/pub/s.txt")
    try:
        with ftp_cache_proxy(tmp_path / "proxy", max_age=0) as p:
            rc, body, _ = get(p, url)
            assert rc == 0 and body == b"stale but here\n"
            settled(p, 1)
            server.stop()
            fetched = time.time()
            assert fwproc.wait_for(lambda: time.time() >= fetched + 2, 10)
            rc, body, head = get(p, url)
            assert rc == 0 and body == b"stale but here\n", head
            assert origins.header_value(head, "Warning") == "110 stale cache"
            assert origins.header_value(head, "X-Cache").startswith("HIT from Fernwatch")
            assert p.wait_log("cache: using unvalidated cache for failed connection")
    finally:
        server.stop()


def held_ftpd(data, gate, first_part):
    """An FTP server listing f.bin with its size whose first RETR sends `first_part` bytes, waits
    for `gate`, then the rest; later ones send the whole file. `retrieved` lists the RETR arguments."""
    listing = "-rw-r--r-- 1 u g %d Jan 02 2020 f.bin\r\n" % len(data)
    retrieved = []

    def held_back():
        yield data[:first_part]
        gate.wait(60)
        for i in range(first_part, len(data), 1 << 18):
            yield data[i:i + (1 << 18)]

    def behaviour(cmd, arg, session):
        if cmd == "LIST":
            return lambda s: (s.send("150 here"), s.data_send(listing.encode()), s.send("226 done"))
        if cmd == "RETR":
            retrieved.append(arg)
            chunks = held_back() if len(retrieved) == 1 else iter([data])
            return lambda s: (s.send("150 here"), s.data_send(chunks), s.send("226 done"))
        return False

    server = ScriptedFtpd(scripted(behaviour)).start()
    server.retrieved = retrieved
    return server


def test_a_copy_still_being_written_is_validated_and_followed(tmp_path):
    data = os.urandom(256 * 1024)
    release = threading.Event()
    server = held_ftpd(data, release, 1000)
    retrieved = server.retrieved
    try:
        url = server.url("/f.bin")
        # The held-back transfer stays silent until the second client is served: time enough.
        with ftp_cache_proxy(tmp_path / "proxy", ftp_timeout=50) as p:
            first, second = {}, {}
            a = threading.Thread(target=lambda: first.update(r=get(p, url)))
            a.start()
            assert p.wait_log("ftp: create: " + url)
            # A client that asks for a check gets the copy that is still arriving.
            b = threading.Thread(target=lambda: second.update(r=get(p, url, "-H", "Cache-Control: no-cache")))
            b.start()
            assert p.wait_log("ftp: validated: " + url)
            release.set()
            a.join(60)
            b.join(60)
            assert first["r"][1] == data and second["r"][1] == data
            assert "ftp: validation failed" not in p.log_text()
            settled(p, 2)
            rc, body, _ = get(p, url)
            assert body == data
            # The follower need not wait for the first client, so either may be logged first.
            codes = codes_for(p, url, 3)
            assert sorted(codes[:2]) == ["TCP_MISS/200", "TCP_REFRESH_HIT/200"] and codes[2] == "TCP_HIT/200", codes
            assert len(retrieved) == 1
    finally:
        release.set()
        server.stop()
