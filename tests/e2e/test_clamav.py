"""Virus scanning of response bodies through the real proxy: against the real clamd with a test
signature, and against a scripted scanner for what clamd will not do on demand."""
import concurrent.futures
import gzip
import os
import socket

import pytest

import fwproc
from origins import ScriptedOrigin, curl, recv_until
from scanners import (MARKER, SIGNATURE, Clamd, PolicyProxy, ScriptedClamd, clamav_section, instream_bytes,
                      keyword_section, templates_section)

INFECTED = b"<html><body>before " + MARKER + b" after</body></html>\n"
CLEAN = bytes((i * 7 + i // 251) % 256 for i in range(200000))
BIG = b"x" * (1536 * 1024)  # above clamd's StreamMaxLength of 1M, below the buffering limit

# path -> (body, coding: "plain", "gzip" or "chunked")
PAGES = {
    "/infected": (INFECTED, "plain"),
    "/infected-gzip": (INFECTED, "gzip"),
    "/clean": (CLEAN, "plain"),
    "/clean-chunked": (CLEAN, "chunked"),
    "/big": (BIG, "plain"),
    "/keyword": (b"<html>forbiddenword " + MARKER + b"</html>", "plain"),
    "/both-words": (b"<html>forbiddenword antidote</html>", "plain"),
}


def answer(conn, head, body):
    path = head.split(b" ")[1].decode()
    data, coding = PAGES[path]
    lines = ["HTTP/1.1 200 OK", "Content-Type: text/html"]
    if coding == "gzip":
        data = gzip.compress(data)
        lines.append("Content-Encoding: gzip")
    if coding == "chunked":
        lines.append("Transfer-Encoding: chunked")
        payload = b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)
    else:
        lines.append("Content-Length: %d" % len(data))
        payload = data
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + payload)
    return True


@pytest.fixture(scope="module")
def origin():
    o = ScriptedOrigin(answer).start()
    yield o
    o.stop()


@pytest.fixture(scope="module")
def clamd(tmp_path_factory):
    c = Clamd(tmp_path_factory.mktemp("clamd")).start()
    yield c
    c.stop()


def scanner_address(scanner, transport):
    if transport == "unix":
        return dict(address=getattr(scanner, "socket_path", None) or scanner.path)
    return dict(address="127.0.0.1", port=scanner.port)


def last_line(path, needle):
    lines = [l for l in fwproc.read(path).splitlines() if needle in l]
    return lines[-1] if lines else ""


# ---- the real clamd ----

@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_infected_and_clean_bodies(origin, clamd, tmp_path, transport):
    with PolicyProxy(tmp_path, clamav_section(**scanner_address(clamd, transport))) as proxy:
        rc, body, head = curl(proxy, origin.url("/infected"))
        assert rc == 0 and head.startswith("HTTP/1.1 200")
        assert SIGNATURE.encode() in body and MARKER not in body
        assert proxy.wait_log("antivirus: ClamAV: detected %s virus" % SIGNATURE)
        assert fwproc.wait_for(lambda: '"ClamAV %s"' % SIGNATURE in last_line(proxy.extended_log, "/infected"))
        assert "TCP_DENIED/200" in last_line(proxy.access_log, "/infected")

        rc, body, _ = curl(proxy, origin.url("/infected-gzip"))
        assert rc == 0 and SIGNATURE.encode() in body

        rc, body, _ = curl(proxy, origin.url("/clean"))
        assert rc == 0 and body == CLEAN
        assert proxy.wait_log("debug: ClamAV: no viruses found")
        assert "failed to check file" not in proxy.log_text()


@pytest.mark.parametrize("rule_template, section_template, want", [
    ("rulepage", "sectionpage", b"rule saw " + SIGNATURE.encode()),
    ("", "sectionpage", b"section saw " + SIGNATURE.encode()),
    ("", "", SIGNATURE.encode() + b" </font>"),  # the built-in "virus" page
    ("nosuchpage", "sectionpage", SIGNATURE.encode() + b" </font>"),  # a name without template: built-in
])
def test_template_precedence(origin, clamd, tmp_path, rule_template, section_template, want):
    templates = {"rulepage": "rule saw @VIRUSNAME@", "sectionpage": "section saw @VIRUSNAME@"}
    extra = clamav_section(clamd.socket_path, template=section_template, rules=(("", rule_template),))
    extra += templates_section(tmp_path, templates)
    with PolicyProxy(tmp_path, extra) as proxy:
        rc, body, _ = curl(proxy, origin.url("/infected"))
        assert rc == 0
        assert want in body, body[:300]
        if rule_template == "nosuchpage":
            assert proxy.wait_log("error: template nosuchpage not found, sending virus")


def test_body_above_stream_limit_passes(origin, clamd, tmp_path):
    with PolicyProxy(tmp_path, clamav_section(clamd.socket_path)) as proxy:
        rc, body, _ = curl(proxy, origin.url("/big"))
        assert rc == 0 and body == BIG
        assert proxy.wait_log("antivirus: error: ClamAV: failed to check file for viruses")


def test_concurrent_clients_get_their_own_verdicts(origin, clamd, tmp_path):
    with PolicyProxy(tmp_path, clamav_section(clamd.socket_path)) as proxy:
        paths = ["/infected" if i % 2 else "/clean" for i in range(20)]
        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            results = list(pool.map(lambda p: curl(proxy, origin.url(p)), paths))
        for path, (rc, body, _) in zip(paths, results):
            assert rc == 0
            if path == "/infected":
                assert SIGNATURE.encode() in body
            else:
                assert body == CLEAN


# ---- off switches: no vote, no connection ----

def raw_get(proxy, url):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
        return recv_until(s, b"\0never\0", limit=1 << 22)


@pytest.mark.parametrize("how", ["disabled", "bypass", "no-rule"])
def test_off_switches_make_no_vote_and_no_connection(origin, tmp_path, how):
    scanner = ScriptedClamd(tmp_path, "found").start()
    try:
        extra = clamav_section(scanner.path, enabled=how != "disabled",
                               rules=(("nosuchprofile", ""),) if how == "no-rule" else (("", ""),))
        with PolicyProxy(tmp_path, extra) as proxy:
            host = "xx--bypass[a].127.0.0.1" if how == "bypass" else "127.0.0.1"
            reply = raw_get(proxy, "http://%s:%d/clean-chunked" % (host, origin.port))
            head = reply.split(b"\r\n\r\n", 1)[0].lower()
            assert head.startswith(b"http/1.1 200") and b"transfer-encoding: chunked" in head
        assert scanner.connections == 0
    finally:
        scanner.stop()


# ---- the scripted scanner ----

@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_exact_bytes_sent_to_the_scanner(origin, tmp_path, transport):
    scanner = ScriptedClamd(tmp_path, "ok").start()
    try:
        with PolicyProxy(tmp_path, clamav_section(**scanner_address(scanner, transport))) as proxy:
            rc, body, _ = curl(proxy, origin.url("/clean"))
            assert rc == 0 and body == CLEAN
            assert proxy.wait_log("ClamAV: no viruses found")
        assert scanner.received == [instream_bytes(CLEAN)]
    finally:
        scanner.stop()


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_found_with_a_two_word_name_blocks(origin, tmp_path, transport):
    scanner = ScriptedClamd(tmp_path, "found").start()
    try:
        extra = clamav_section(template="named", **scanner_address(scanner, transport))
        extra += templates_section(tmp_path, {"named": "[@VIRUSNAME@]"})
        with PolicyProxy(tmp_path, extra) as proxy:
            rc, body, _ = curl(proxy, origin.url("/clean"))
            assert rc == 0 and body == b"[Win Test]"
            assert proxy.wait_log("ClamAV: detected Win Test virus")
    finally:
        scanner.stop()


FAILURES = [
    # (scanner mode or None, transport, address override, lines that must appear)
    ("unknown", "unix", None, []),
    ("unknown", "tcp", None, []),
    ("close-mid", "unix", None, ["Please Verify the Socket"]),
    ("close-mid", "tcp", None, ["Please Verify the Socket"]),
    (None, "unix", "none.sock", ["advice: ClamAV: Please Verify that ClamAV is listening on {path}"]),
    (None, "tcp", "port", ["advice: ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:{port}"]),
    (None, "unix", "long", ["is longer than the 107 a UNIX socket takes: {path}"]),
]


@pytest.mark.parametrize("mode, transport, override, lines", FAILURES)
def test_scanner_failures_let_the_body_pass(origin, tmp_path, mode, transport, override, lines):
    scanner = ScriptedClamd(tmp_path, mode).start() if mode else None
    try:
        with fwproc.closed_port() as closed:
            if scanner:
                where = scanner_address(scanner, transport)
            elif override == "none.sock":
                where = dict(address=os.path.join(str(tmp_path), "none.sock"))
            elif override == "port":
                where = dict(address="127.0.0.1", port=closed)
            else:
                where = dict(address="/" + "d" * 199)
            with PolicyProxy(tmp_path, clamav_section(**where)) as proxy:
                rc, body, _ = curl(proxy, origin.url("/clean"))
                assert rc == 0 and body == CLEAN
                assert proxy.wait_log("antivirus: error: ClamAV: failed to check file for viruses")
                text = proxy.log_text()
                for line in lines:
                    assert line.format(path=where["address"], port=where.get("port")) in text, text[-3000:]
                if mode == "unknown":
                    assert "Please Verify" not in text
    finally:
        if scanner:
            scanner.stop()


def test_silent_scanner_is_bounded_and_others_are_served(origin, tmp_path):
    scanner = ScriptedClamd(tmp_path, "silent").start()
    try:
        with PolicyProxy(tmp_path, clamav_section(scanner.path), timeout=3) as proxy:
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                stuck = pool.submit(curl, proxy, origin.url("/clean"), timeout=30)
                # A request that skips the scanner is served while the other waits on it.
                other = raw_get(proxy, "http://xx--bypass[a].127.0.0.1:%d/clean" % origin.port)
                assert other.endswith(CLEAN)
                rc, body, _ = stuck.result()
            assert rc == 0 and body == CLEAN
            assert proxy.wait_log("advice: ClamAV: Please Verify the Socket Read Permissions")
            assert proxy.wait_log("antivirus: error: ClamAV: failed to check file for viruses")
    finally:
        scanner.stop()


def test_keyword_block_comes_before_the_scan(origin, tmp_path):
    scanner = ScriptedClamd(tmp_path, "found").start()
    try:
        extra = keyword_section([("forbiddenword", 60)], threshold=10) + clamav_section(scanner.path)
        with PolicyProxy(tmp_path, extra) as proxy:
            rc, body, _ = curl(proxy, origin.url("/keyword"))
            assert rc == 0 and b"Page Blocked" in body
        assert scanner.connections == 0
    finally:
        scanner.stop()


def test_keyword_score_stays_set_when_the_page_passes(origin, tmp_path):
    # The keyword filter lets the page through (30 below 31) and the scanner's page still shows
    # the score and the threshold it set.
    scanner = ScriptedClamd(tmp_path, "found").start()
    try:
        extra = keyword_section([("forbiddenword", 60), ("antidote", -30)], threshold=31)
        extra += clamav_section(scanner.path, template="scores")
        extra += templates_section(tmp_path, {"scores": "score=@SCORE@ threshold=@THRESHOLD@ virus=@VIRUSNAME@"})
        with PolicyProxy(tmp_path, extra) as proxy:
            rc, body, _ = curl(proxy, origin.url("/both-words"))
            assert rc == 0 and body == b"score=30 threshold=31 virus=Win Test"
    finally:
        scanner.stop()
