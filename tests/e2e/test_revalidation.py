"""Revalidation of stale cached copies: the conditional request, a confirmation serving the stored
copy, a changed answer replacing it, and the stale copy when the server cannot be reached."""
import http.client
import time

import pytest

import fwproc

from cacheproxy import CacheProxy, codes_for
from origins import ScriptedOrigin, header_value
from test_cache import raw_get

LM = "Sun, 06 Nov 1994 08:49:37 GMT"


def http_date(t):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(t))


class Origin:
    """A scripted origin answering every path: the first request with 200 and `first` header lines,
    each conditional one by `answer` ("304", "200 same", "200 new"), counting conditional requests."""

    def __init__(self, first, answer, keep=True):
        self.first, self.answer, self.conditional, self.keep = first, answer, 0, keep
        self.origin = ScriptedOrigin(self._handle).start()
        self.port = self.origin.port

    def _handle(self, conn, head, body):
        conditional = b"\r\nif-modified-since:" in head.lower()
        if conditional:
            self.conditional += 1
        if conditional and self.answer == "304":
            conn.sendall(b"HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n")
            return True
        if conditional and self.answer == "200 same":
            lines, data = self.first, b"same body"
        elif conditional:
            lines, data = self.answer_lines, b"new body"
        else:
            lines, data = self.first, b"first body"
        conn.sendall(("HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n%s\r\n"
                      % (lines, len(data), "" if self.keep else "Connection: close\r\n")).encode() + data)
        return self.keep

    answer_lines = "Cache-Control: max-age=300\r\nLast-Modified: Mon, 07 Nov 1994 08:49:37 GMT\r\n"

    def url(self, path):
        return self.origin.url(path)

    def stop(self):
        self.origin.stop()


def get(client, url, extra=None):
    client.request("GET", url, headers=extra or {})
    r = client.getresponse()
    return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()


@pytest.fixture
def proxy(tmp_path):
    p = CacheProxy(tmp_path).start()
    yield p
    p.stop()


PAST = "Expires: %s\r\n" % http_date(time.time() - 3600)  # stale from the start: every request asks
ANSWERS = [
    # (case, stored header lines, answer to the conditional request, body served, cache code, next
    #  code, whether the next request finds the server connection of the previous one)
    ("304 confirms", PAST + "Last-Modified: %s\r\n" % LM, "304", b"first body", "TCP_REFRESH_HIT/200",
     "TCP_REFRESH_HIT/200", True),
    ("equal date confirms", PAST + "Last-Modified: %s\r\n" % LM, "200 same", b"first body",
     "TCP_REFRESH_HIT/200", "TCP_REFRESH_HIT/200", False),
    ("no validators", PAST, "200 new", b"new body", "TCP_REFRESH_MISS/200", "TCP_HIT/200", True),
    ("changed date", PAST + "Last-Modified: %s\r\n" % LM, "200 new", b"new body", "TCP_REFRESH_MISS/200",
     "TCP_HIT/200", True),
]


@pytest.mark.parametrize("case,lines,answer,want,code,next_code,kept", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_a_stale_copy_is_revalidated(proxy, case, lines, answer, want, code, next_code, kept):
    origin = Origin(lines, answer)
    client = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
    try:
        url = origin.url("/r")
        status, _, body = get(client, url)
        assert status == 200 and body == b"first body"
        status, head, body = get(client, url)
        assert status == 200 and body == want
        assert origin.conditional == 1
        assert codes_for(proxy, url, 2) == ["TCP_MISS/200", code]
        if code == "TCP_REFRESH_HIT/200":
            assert head["x-cache"].startswith("HIT from Fernwatch") and "age" in head
            assert "warning" not in head
            assert proxy.wait_log("validated: " + url)
        else:
            assert head["x-cache"].startswith("MISS from Fernwatch")
            assert proxy.wait_log("failed validation: " + url)
        before = origin.origin.connections
        status, head, body = get(client, url)
        assert status == 200 and body == want
        assert head["x-cache"].startswith("HIT from Fernwatch")
        assert codes_for(proxy, url, 3)[2] == next_code
        assert (origin.origin.connections == before) == kept
        assert origin.conditional == (2 if next_code == "TCP_REFRESH_HIT/200" else 1)
    finally:
        client.close()
        origin.stop()


def test_a_fresh_copy_asked_to_revalidate(proxy):
    origin = Origin("Cache-Control: max-age=300\r\nLast-Modified: %s\r\n" % LM, "304")
    try:
        url = origin.url("/f")
        assert raw_get(proxy, url)[1] == b"first body"
        head, body = raw_get(proxy, url, "Cache-Control: no-cache\r\n")
        assert body == b"first body" and origin.conditional == 1
        confirmed = time.time()
        # max-age=0 asks once the copy is a second old.
        assert fwproc.wait_for(lambda: time.time() >= confirmed + 2, 10)
        head, body = raw_get(proxy, url, "Cache-Control: max-age=0\r\n")
        assert body == b"first body" and origin.conditional == 2
        head, body = raw_get(proxy, url)
        assert body == b"first body" and origin.conditional == 2
        assert codes_for(proxy, url, 4) == ["TCP_MISS/200", "TCP_REFRESH_HIT/200", "TCP_REFRESH_HIT/200",
                                            "TCP_HIT/200"]
    finally:
        origin.stop()


def test_a_stale_copy_within_max_stale_is_served_without_asking(proxy):
    origin = Origin("Expires: %s\r\n" % http_date(time.time() - 300), "200 new")
    try:
        url = origin.url("/s")
        raw_get(proxy, url)
        head, body = raw_get(proxy, url, "Cache-Control: max-stale=600\r\n")
        assert body == b"first body" and header_value(head, "Warning") == "110 stale cache"
        assert origin.conditional == 0
        # must-revalidate is not waived by the client's max-stale.
        origin2 = Origin("Cache-Control: max-age=60, must-revalidate\r\nLast-Modified: %s\r\n" % LM, "304")
        try:
            url2 = origin2.url("/m")
            raw_get(proxy, url2)
            head, body = raw_get(proxy, url2, "Cache-Control: max-stale=600\r\n")
            assert body == b"first body" and origin2.conditional == 1
        finally:
            origin2.stop()
    finally:
        origin.stop()


def test_a_server_that_cannot_be_reached_gets_the_stale_copy_served(proxy):
    # The origin closes every connection, so none waits in the proxy's pool once it is stopped.
    origin = Origin(PAST + "Last-Modified: %s\r\n" % LM, "304", keep=False)
    url = origin.url("/gone")
    head, body = raw_get(proxy, url)
    assert body == b"first body"
    origin.stop()
    head, body = raw_get(proxy, url)
    assert head.startswith("HTTP/1.1 200") and body == b"first body", head
    assert header_value(head, "Warning") == "110 stale cache"
    assert header_value(head, "X-Cache").startswith("HIT")
    assert proxy.wait_log("cache: using unvalidated cache for failed connection")
    # Nothing cached: the server's absence is reported.
    head, _ = raw_get(proxy, origin.url("/never"))
    assert head.startswith("HTTP/1.1 503"), head


NGINX_MODES = [
    # (if_modified_since mode, nginx status of the revalidation, server connection kept)
    ("before", 304, True),
    ("exact", 200, False),
]


@pytest.mark.parametrize("mode,status,kept", NGINX_MODES, ids=[m[0] for m in NGINX_MODES])
def test_nginx_confirms_an_expired_copy(tmp_path, proxy, mode, status, kept):
    import hashlib
    import os
    from origins import Nginx
    n = Nginx(tmp_path / "nginx", extra="expires 5s; if_modified_since %s;" % mode)
    data = os.urandom(5000)
    path = n.put("f", data)
    n.put("other", b"other")
    day_back = time.time() - 86400
    os.utime(path, (day_back, day_back))
    n.start()
    client = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
    try:
        url = n.url("f")
        status1, _, body = get(client, url)
        fetched = time.time()
        assert status1 == 200 and body == data
        status2, head, body = get(client, url)
        assert body == data and head["x-cache"].startswith("HIT")
        assert fwproc.wait_for(lambda: time.time() >= fetched + 7, 20)
        status3, head, body = get(client, url)
        assert hashlib.sha256(body).digest() == hashlib.sha256(data).digest()
        assert head["x-cache"].startswith("HIT from Fernwatch") and "age" in head and "warning" not in head
        assert codes_for(proxy, url, 3) == ["TCP_MISS/200", "TCP_HIT/200", "TCP_REFRESH_HIT/200"]
        assert proxy.wait_log("validated: " + url)
        assert fwproc.wait_for(lambda: len([r for r in n.log_records() if r[3] == "/f"]) == 2, 10)
        revalidation = [r for r in n.log_records() if r[3] == "/f"][1]
        assert revalidation[4] == status
        assert get(client, n.url("other"))[2] == b"other"
        assert fwproc.wait_for(lambda: any(r[3] == "/other" for r in n.log_records()), 10)
        other = [r for r in n.log_records() if r[3] == "/other"][0]
        assert (other[0] == revalidation[0]) == kept
        if mode == "exact":
            # A changed file is no confirmation: the new body replaces the copy.
            new = os.urandom(4000)
            n.put("f", new)
            os.utime(path, (day_back + 3600, day_back + 3600))
            _, head, body = get(client, url, {"Cache-Control": "no-cache"})
            assert body == new and head["x-cache"].startswith("MISS")
            assert codes_for(proxy, url, 4)[3] == "TCP_REFRESH_MISS/200"
            assert proxy.wait_log("failed validation: " + url)
            _, head, body = get(client, url)
            assert body == new and head["x-cache"].startswith("HIT")
            assert codes_for(proxy, url, 5)[4] == "TCP_HIT/200"
    finally:
        client.close()
        n.stop()
