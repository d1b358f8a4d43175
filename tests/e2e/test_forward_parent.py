"""HTTP parents that authenticate, and CONNECT through parents, end to end: a real squid with Basic
authentication (basic_ncsa_auth), scripted parents answering chosen challenges, and openssl s_server
behind the tunnels."""
import base64
import os
import re
import struct
import subprocess

import pytest

import fwproc
import origins
from forwarding import Squid, TaggingParent, forward_rule, forward_section
from ftpservers import PyFtpd
from origins import curl, digest, header_value
from searchreplace import PolicyProxy, answer, ok_handler, origin_factory, raw_exchange  # noqa: F401
from test_profiles import profile_rule

ALL_PORTS = "1-65535"


@pytest.fixture
def basic_squid(tmp_path):
    s = Squid(tmp_path, auth="basic")
    yield s
    s.cleanup()


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    with origins.tls_server(str(tmp_path_factory.mktemp("tls"))) as server:
        yield server


def squid_lines(squid, predicate, count):
    """Waits until `count` lines of squid's access log satisfy `predicate`; returns them."""
    found = []

    def enough():
        found[:] = [line for line in squid.log().splitlines() if predicate(line)]
        return len(found) >= count
    fwproc.wait_for(enough, timeout=15)
    return found


def test_basic_parent_get(tmp_path, origin_factory, basic_squid):
    origin = origin_factory(ok_handler)
    rules = forward_section(forward_rule(basic_squid.address, port=basic_squid.port, user="fw", password="pw"))
    with PolicyProxy(tmp_path, rules) as proxy:
        rc, body, head = curl(proxy, origin.url("/page"))
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        assert body == b"origin page"
    lines = squid_lines(basic_squid, lambda l: "TCP_MISS/200" in l and origin.url("/page") in l, 1)
    assert lines and lines[0].split()[7] == "fw", basic_squid.log()


def test_basic_parent_wrong_password_retried_once(tmp_path, origin_factory, basic_squid):
    origin = origin_factory(ok_handler)
    rules = forward_section(forward_rule(basic_squid.address, port=basic_squid.port, user="fw", password="bad"))
    with PolicyProxy(tmp_path, rules) as proxy:
        rc, _, head = curl(proxy, origin.url("/page"))
        assert rc == 0 and head.startswith("HTTP/1.1 407"), head
    denied = squid_lines(basic_squid, lambda l: "/407 " in l, 2)
    assert len(denied) == 2, basic_squid.log()
    assert origin.requests == []


# Past 64 KiB squid keeps the connection of a refused body open but reads no further request from it.
@pytest.mark.parametrize("size", [16 * 1024, 100 * 1024])
def test_basic_parent_post_buffered_body_once(tmp_path, origin_factory, basic_squid, size):
    origin = origin_factory(ok_handler)
    data = os.urandom(size)
    rules = forward_section(forward_rule(basic_squid.address, port=basic_squid.port, user="fw", password="pw"))
    with PolicyProxy(tmp_path, rules) as proxy:
        payload = tmp_path / "payload"
        payload.write_bytes(data)
        rc, body, head = curl(proxy, origin.url("/post"), "--data-binary", "@%s" % payload)
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
    assert len(origin.requests) == 1
    assert digest(origin.requests[0][2]) == digest(data)


def test_basic_parent_streamed_post_never_hangs(tmp_path, origin_factory, basic_squid):
    """A body past the upload buffer is streamed on a fresh connection: it cannot be sent twice, so
    the parent's 407 is served without its challenge (or the transfer fails when squid closes)."""
    origin = origin_factory(ok_handler)
    data = os.urandom(2 * 1024 * 1024)
    rules = forward_section(forward_rule(basic_squid.address, port=basic_squid.port, user="fw", password="pw"))
    with PolicyProxy(tmp_path, rules, maxubuffer="64k") as proxy:
        payload = tmp_path / "payload"
        payload.write_bytes(data)
        rc, _, head = curl(proxy, origin.url("/post"), "--data-binary", "@%s" % payload, timeout=40)
        if rc == 0:
            assert head.startswith("HTTP/1.1 407"), head
            assert header_value(head, "Proxy-Authenticate") is None
    assert origin.requests == []


def test_forced_buffering_after_parent_credentials(tmp_path, origin_factory, basic_squid):
    origin = origin_factory(ok_handler)
    data = os.urandom(16 * 1024)
    rules = forward_section(forward_rule(basic_squid.address, port=basic_squid.port, user="fw", password="pw"))
    with PolicyProxy(tmp_path, rules, maxubuffer="8k") as proxy:
        payload = tmp_path / "payload"
        payload.write_bytes(data)
        # One curl, two requests on one connection: a GET, then the POST past the upload buffer.
        p = subprocess.run(["curl", "-sS", "--max-time", "40", "-x", "127.0.0.1:%d" % proxy.port, "-H", "Expect:",
                            "-o", "/dev/null", origin.url("/first"), "--next", "-x", "127.0.0.1:%d" % proxy.port,
                            "-H", "Expect:", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                            "@%s" % payload, origin.url("/post")], capture_output=True, timeout=60)
        assert p.returncode == 0 and p.stdout == b"200", p.stderr
        assert proxy.wait_log("forced buffering of POST request for proxy that requries authentication")
    posts = [r for r in origin.requests if r[1].startswith(b"POST")]
    assert len(posts) == 1 and digest(posts[0][2]) == digest(data)


def test_digest_challenge_reaches_client_without_it(tmp_path):
    def digest_407(head):
        return (b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"x\", nonce=\"n\""
                b"\r\nContent-Length: 0\r\n\r\n")
    parent = TaggingParent("127.0.0.3", "p3", answer=digest_407)
    try:
        rules = forward_section(forward_rule(parent.address, port=parent.port, user="fw", password="pw"))
        with PolicyProxy(tmp_path, rules) as proxy:
            head, _ = raw_exchange(proxy, b"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert head.startswith("HTTP/1.1 407"), head
            assert header_value(head, "Proxy-Authenticate") is None
        assert len(parent.requests) == 1
    finally:
        parent.stop()


def curl_connect(proxy, port, cert):
    return subprocess.run(["curl", "-sS", "--max-time", "30", "-p", "-x", "127.0.0.1:%d" % proxy.port, "--cacert",
                           cert, "-o", "/dev/null", "-w", "%{http_code}", "https://127.0.0.1:%d/" % port],
                          capture_output=True, timeout=60)


def test_connect_through_basic_squid(tmp_path, basic_squid, tls_server):
    port, cert = tls_server
    rules = forward_section(forward_rule(basic_squid.address, port=basic_squid.port, user="fw", password="pw"))
    with PolicyProxy(tmp_path, rules, cportrange=ALL_PORTS) as proxy:
        p = curl_connect(proxy, port, cert)
        assert p.returncode == 0 and p.stdout == b"200", p.stderr
    target = "127.0.0.1:%d" % port
    assert len(squid_lines(basic_squid, lambda l: "/407 " in l and target in l, 1)) == 1
    assert len(squid_lines(basic_squid, lambda l: "/200 " in l and "CONNECT " + target in l, 1)) == 1


def test_connect_refused_port(tmp_path, tls_server):
    port, cert = tls_server
    squid = Squid(tmp_path, deny_ports=(port,))
    try:
        rules = forward_section(forward_rule(squid.address, port=squid.port))
        with PolicyProxy(tmp_path, rules, cportrange=ALL_PORTS) as proxy:
            p = curl_connect(proxy, port, cert)
            assert p.returncode != 0
            head, _ = raw_exchange(proxy, b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % port)
            assert head.startswith("HTTP/1.1 503"), head
            assert proxy.wait_log("request: failed CONNECT to 127.0.0.1:%d" % port)
    finally:
        squid.cleanup()


@pytest.mark.parametrize("behaviour, log", [
    ("407 twice", "request: failed CONNECT to 127.0.0.1:9"),
    ("close after retry", "error: failed CONNECT to 127.0.0.1:9"),
    ("403", "request: failed CONNECT to 127.0.0.1:9"),
])
def test_connect_parent_failures(tmp_path, behaviour, log):
    seen = []

    def reply(head):
        seen.append(head)
        if behaviour == "403":
            return b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
        if behaviour == "close after retry" and len(seen) > 1:
            return None
        return b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n"
    parent = TaggingParent("127.0.0.3", "p3", answer=reply)
    try:
        rules = forward_section(forward_rule(parent.address, port=parent.port, user="fw", password="pw"))
        with PolicyProxy(tmp_path, rules, cportrange=ALL_PORTS) as proxy:
            head, _ = raw_exchange(proxy, b"CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert head.startswith("HTTP/1.1 503"), head
            assert proxy.wait_log(log)
        assert len(seen) == (1 if behaviour == "403" else 2)
        if behaviour != "403":
            assert b"Proxy-Authorization: Basic Znc6cHc=" in seen[1]
    finally:
        parent.stop()


ENDLESS_CAP = 64 << 20


def endless_challenge(granted, heads, page_ends):
    """A parent's handler whose 407 to a request without credentials has a chunked page without end:
    it sends until the proxy closes the connection, or until ENDLESS_CAP bytes. A request with
    credentials gets `granted`. Records each request head and how each endless page ended."""

    def handler(conn, head, body):
        heads.append(head)
        if b"proxy-authorization:" in head.lower():
            conn.sendall(granted)
            return True
        conn.sendall(b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        chunk = b"%x\r\n%s\r\n" % (65536, b"x" * 65536)
        try:
            for _ in range(ENDLESS_CAP // 65536):
                conn.sendall(chunk)
        except OSError:
            page_ends.append("closed by the proxy")
            return False
        page_ends.append("cap reached")
        return False

    return handler


@pytest.mark.parametrize("method", ["CONNECT", "GET"])
def test_a_challenge_page_without_end_costs_a_new_connection_not_the_worker(tmp_path, method):
    """The page of a 407 is read only so far: one without end is left on its connection, and the
    credentials go to the parent over a new one."""
    heads, page_ends = [], []
    granted = (b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ngranted" if method == "GET"
               else b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    parent = origins.ScriptedOrigin(endless_challenge(granted, heads, page_ends), "127.0.0.3").start()
    try:
        rules = forward_section(forward_rule("127.0.0.3", port=parent.port, user="fw", password="pw"))
        with PolicyProxy(tmp_path, rules, cportrange=ALL_PORTS) as proxy:
            if method == "CONNECT":
                head, _ = raw_exchange(proxy, b"CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                       timeout=120)
                assert head.startswith("HTTP/1.1 503"), head
            else:
                head, body = raw_exchange(proxy, b"GET http://127.0.0.1:9/x HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n",
                                          timeout=120)
                assert head.startswith("HTTP/1.1 200") and body == b"granted", head
        assert page_ends == ["closed by the proxy"]
        assert len(heads) == 2 and b"Proxy-Authorization: Basic Znc6cHc=" in heads[1]
    finally:
        parent.stop()


@pytest.mark.parametrize("kind", ["http", "tunnel"])
def test_a_parent_answer_without_a_status_line_opens_no_tunnel(tmp_path, origin_factory, kind):
    """A CONNECT is answered with a status line; bytes without one (here a server that is no proxy at
    all) are no 200, whatever an origin's answer without a status line would be taken for."""
    origin = origin_factory(ok_handler)
    parent = TaggingParent("127.0.0.3", "p3", answer=lambda h: b"SSH-2.0-not-a-proxy\r\n\r\n")
    try:
        rules = forward_section(forward_rule(parent.address, port=parent.port, kind=kind))
        with PolicyProxy(tmp_path, rules, cportrange=ALL_PORTS) as proxy:
            if kind == "http":
                head, _ = raw_exchange(proxy, b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                       % origin.port)
                assert head.startswith("HTTP/1.1 503"), head
                assert proxy.wait_log("error: failed CONNECT to 127.0.0.1:%d" % origin.port)
            else:
                rc, body, head = curl(proxy, origin.url("/page"))
                assert head.startswith("HTTP/1.1 503"), (head, body)
                assert proxy.wait_log("network: connection to proxy failed")
        assert parent.requests[0][0].startswith(b"CONNECT 127.0.0.1:%d HTTP/1.1" % origin.port)
        assert origin.requests == []
    finally:
        parent.stop()


def test_tunnel_rule_get_through_squid(tmp_path, origin_factory, basic_squid):
    origin = origin_factory(ok_handler)
    rules = forward_section(forward_rule(basic_squid.address, port=basic_squid.port, kind="tunnel", user="fw",
                                         password="pw"))
    with PolicyProxy(tmp_path, rules) as proxy:
        rc, body, head = curl(proxy, origin.url("/page"))
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        assert body == b"origin page"
    # The origin got an origin-form request through squid's tunnel.
    assert origin.requests[0][1].startswith(b"GET /page HTTP/1.1")
    assert squid_lines(basic_squid, lambda l: "CONNECT 127.0.0.1:%d" % origin.port in l and "/200 " in l, 1)


def test_tunnel_rule_refused(tmp_path, origin_factory):
    origin = origin_factory(ok_handler)
    parent = TaggingParent("127.0.0.3", "p3", answer=lambda h: b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    try:
        rules = forward_section(forward_rule(parent.address, port=parent.port, kind="tunnel"))
        with PolicyProxy(tmp_path, rules) as proxy:
            rc, _, head = curl(proxy, origin.url("/page"))
            assert head.startswith("HTTP/1.1 503"), head
            assert proxy.wait_log("network: connection to proxy failed")
        assert origin.requests == []
        assert parent.requests[0][0].startswith(b"CONNECT 127.0.0.1:%d HTTP/1.1" % origin.port)
    finally:
        parent.stop()


def test_tunnel_rule_skips_http_rule_for_https(tmp_path, basic_squid, tls_server, monkeypatch):
    """An "https" request is not sent to an HTTP parent: it reaches s_server through the tunnel rule
    with TLS inside, the server's certificate verified against the test's own authority."""
    port, cert = tls_server
    monkeypatch.setitem(fwproc.ENV, "SSL_CERT_FILE", cert)
    http_parent = TaggingParent("127.0.0.3", "p3")
    try:
        rules = forward_section(forward_rule(http_parent.address, port=http_parent.port),
                                forward_rule(basic_squid.address, port=basic_squid.port, kind="tunnel", user="fw",
                                             password="pw"))
        with PolicyProxy(tmp_path, rules, cportrange=ALL_PORTS) as proxy:
            head, body = raw_exchange(proxy, b"GET http://xx--https.127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                      % port)
            assert head.startswith("HTTP/1.1 200"), head
            assert b"Ciphers supported" in body
        assert http_parent.requests == []
    finally:
        http_parent.stop()


def test_ntlm_parent_get_and_post(tmp_path, origin_factory):
    origin = origin_factory(ok_handler)
    squid = Squid(tmp_path, auth="ntlm")
    try:
        rules = forward_section(forward_rule(squid.address, port=squid.port, user="alice", password="pw",
                                             domain="LAB"))
        data = os.urandom(100 * 1024)
        with PolicyProxy(tmp_path, rules, maxubuffer="1M") as proxy:
            rc, body, head = curl(proxy, origin.url("/page"))
            assert rc == 0 and head.startswith("HTTP/1.1 200"), head
            payload = tmp_path / "payload"
            payload.write_bytes(data)
            rc, body, head = curl(proxy, origin.url("/post"), "--data-binary", "@%s" % payload)
            assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        posts = [r for r in origin.requests if r[1].startswith(b"POST")]
        assert len(posts) == 1 and digest(posts[0][2]) == digest(data)
        assert len(squid_lines(squid, lambda l: "TCP_MISS/200" in l, 2)) == 2, squid.log()
        # The fake helper logs the user it was given, cut at the first byte of its UTF-16 text.
        assert all(l.split()[7].endswith("a") for l in squid_lines(squid, lambda l: "TCP_MISS/200" in l, 2)), \
            squid.log()
    finally:
        squid.cleanup()


def test_ntlm_users_of_two_rules_never_share_a_connection(tmp_path, origin_factory):
    """Two rules name one NTLM parent with different users; requests alternate between them on one
    client connection. NTLM authenticates the parent connection itself, so each request must reach
    squid under its own rule's user, never on a connection authenticated for the other."""
    origin = origin_factory(ok_handler)
    squid = Squid(tmp_path, auth="ntlm")
    try:
        sections = ("<profiles>%s%s</profiles>" % (profile_rule(path_regex="^/a/", add_profiles="ua"),
                                                  profile_rule(path_regex="^/b/", add_profiles="ub")) +
                    forward_section(forward_rule(squid.address, port=squid.port, user="alice", password="pw",
                                                 profiles="ua"),
                                    forward_rule(squid.address, port=squid.port, user="bob", password="pw",
                                                 profiles="ub")))
        paths = ["/a/1", "/b/2", "/a/3", "/b/4", "/b/5", "/a/6"]
        with PolicyProxy(tmp_path, sections) as proxy:
            cmd = ["curl", "-sS"]
            for i, path in enumerate(paths):
                cmd += (["--next"] if i else []) + ["--max-time", "40", "-x", "127.0.0.1:%d" % proxy.port, "-o",
                                                   "/dev/null", "-w", "%{http_code} ", origin.url(path)]
            p = subprocess.run(cmd, capture_output=True, timeout=60)
            assert p.returncode == 0 and p.stdout.split() == [b"200"] * len(paths), p.stdout + p.stderr
        lines = squid_lines(squid, lambda l: "TCP_MISS/200" in l, len(paths))
        assert len(lines) == len(paths), squid.log()
        # The fake helper logs the user it was given, cut at the first byte of its UTF-16 text.
        users = {l.split()[6]: l.split()[7] for l in lines}
        for path in paths:
            assert users[origin.url(path)].endswith(path[1]), squid.log()
    finally:
        squid.cleanup()


@pytest.mark.parametrize("length", [0, 20, 47, 4096])
def test_ntlm_bad_challenges_give_the_407(tmp_path, length):
    """Challenges too short or longer than the message structure holds are refused: the client
    gets the parent's 407, and the sanitizers stay silent."""
    import base64
    challenge = base64.b64encode(b"NTLMSSP\0\2" + b"\x41" * max(0, length - 9))[:max(4, length * 4 // 3)]

    def reply(head):
        if b"Proxy-Authorization: NTLM" in head:
            return (b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + challenge +
                    b"\r\nContent-Length: 0\r\n\r\n")
        return b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"
    parent = TaggingParent("127.0.0.3", "p3", answer=reply)
    try:
        rules = forward_section(forward_rule(parent.address, port=parent.port, user="alice", password="pw"))
        with PolicyProxy(tmp_path, rules) as proxy:
            head, _ = raw_exchange(proxy, b"GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert head.startswith("HTTP/1.1 407"), head
            assert proxy.proc.poll() is None
        assert "ERROR: AddressSanitizer" not in fwproc.read(proxy.stdout_path)
    finally:
        parent.stop()


def ntlm_message(head):
    """The NTLM message of a request's Proxy-Authorization line, or None."""
    m = re.search(rb"\r\nProxy-Authorization: NTLM (\S+)", head)
    return base64.b64decode(m.group(1)) if m else None


def ntlm_field(msg, header_at):
    length, _, offset = struct.unpack_from("<HHI", msg, header_at)
    return msg[offset:offset + length]


# A challenge with no domain: its fixed part only.
NTLM_PLAIN_CHALLENGE = base64.b64encode(b"NTLMSSP\0" + struct.pack("<IHHI", 2, 0, 0, 48) + bytes(28))


@pytest.mark.parametrize("length", [160, 161, 244, 245, 256, 600])
def test_ntlm_user_goes_whole_or_not_at_all(tmp_path, length):
    """libntlm converts at most 160 characters of a name for its answer and cuts what does not fit its
    message buffer, which a parent would take for another account or for nobody: the name goes whole,
    or no NTLM message is sent and the client gets the 407."""
    user = "u" * length

    def reply(head):
        msg = ntlm_message(head)
        if msg is None:
            return b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"
        if msg[8] == 1:
            return (b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + NTLM_PLAIN_CHALLENGE +
                    b"\r\nContent-Length: 0\r\n\r\n")
        return b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    parent = TaggingParent("127.0.0.3", "p3", answer=reply)
    try:
        rules = forward_section(forward_rule(parent.address, port=parent.port, user=user, password="pw"))
        with PolicyProxy(tmp_path, rules) as proxy:
            head, _ = raw_exchange(proxy, b"GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            messages = [m for m in (ntlm_message(h) for h, _ in parent.requests) if m]
            if length <= 160:
                assert head.startswith("HTTP/1.1 200"), head
                assert len(messages) == 2
                negotiation, answer = messages
                assert ntlm_field(negotiation, 16) == user.encode()
                assert ntlm_field(answer, 36) == user.encode("utf-16-le")  # user
                assert ntlm_field(answer, 44) == user.encode("utf-16-le")  # workstation
                assert len(ntlm_field(answer, 12)) == 24 and len(ntlm_field(answer, 20)) == 24  # LM and NT
            else:
                assert head.startswith("HTTP/1.1 407"), head
                assert messages == []
                assert proxy.wait_log("NTLM to parent 127.0.0.3 not tried: user of %d" % length)
    finally:
        parent.stop()


def test_ntlm_parent_closing_after_the_negotiation(tmp_path):
    """The parent's first 407 had a body, which the exchange consumed; when the parent then closes
    instead of sending its challenge, the client gets that 407 without a body at once, not a
    response whose announced body never comes."""
    def reply(head):
        if b"Proxy-Authorization: NTLM" in head:
            return None
        return b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 6\r\n\r\ndenied"
    parent = TaggingParent("127.0.0.3", "p3", answer=reply)
    try:
        rules = forward_section(forward_rule(parent.address, port=parent.port, user="alice", password="pw"))
        with PolicyProxy(tmp_path, rules) as proxy:
            head, body = raw_exchange(proxy, b"GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert head.startswith("HTTP/1.1 407"), head
            assert header_value(head, "Content-Length") == "0" and body == b""
            assert header_value(head, "Proxy-Authenticate") is None
        assert len(parent.requests) == 2
    finally:
        parent.stop()


def test_ftp_url_fetched_by_squid(tmp_path):
    """A rule for FTP alone sends an ftp:// URL to the parent, which fetches it from pyftpdlib."""
    root = tmp_path / "ftproot"
    (root / "home").mkdir(parents=True)  # the server's named user lives there
    data = os.urandom(200 * 1024)
    (root / "file.bin").write_bytes(data)
    ftpd = PyFtpd(tmp_path, str(root)).start()
    squid = Squid(tmp_path)
    try:
        rules = forward_section(forward_rule(squid.address, port=squid.port, protocols="ftp"))
        with PolicyProxy(tmp_path, rules) as proxy:
            rc, body, head = curl(proxy, ftpd.url("/file.bin"))
            assert rc == 0 and head.startswith("HTTP/1.1 200"), head
            assert digest(body) == digest(data)
            assert proxy.wait_log("forwarding: forwarding to %s:%d" % (squid.address, squid.port))
        assert squid_lines(squid, lambda l: "GET %s " % ftpd.url("/file.bin") in l, 1), squid.log()
        assert "RETR file.bin" in ftpd.commands() or "RETR /file.bin" in ftpd.commands(), ftpd.commands()
    finally:
        squid.cleanup()
        ftpd.stop()


def test_a_parent_connection_a_client_authenticated_serves_no_other_client(tmp_path, origin_factory):
    """A parent that authenticates the connection (as connection-bound schemes do) answers every later
    request on it as that user: a connection that carried one client's own Proxy-Authorization is
    never another client's."""
    users = {}

    def parent(conn, head, body):
        fields = dict(line.split(b": ", 1) for line in head.rstrip(b"\r\n").split(b"\r\n")[1:] if b": " in line)
        credentials = fields.get(b"Proxy-Authorization", b"")
        if credentials.startswith(b"Basic "):
            users[conn] = base64.b64decode(credentials[len(b"Basic "):]).split(b":")[0]
        if conn not in users:
            answer(conn, b"who?", b"407 Proxy Authentication Required", b"Proxy-Authenticate: Basic realm=\"p\"\r\n")
        else:
            answer(conn, b"served as " + users[conn])
        return True

    origin = origin_factory(parent)
    rules = forward_section(forward_rule("127.0.0.1", port=origin.port))
    with PolicyProxy(tmp_path, rules) as proxy:
        rc, body, head = curl(proxy, "http://127.0.0.9/alice", "-U", "alice:pw")
        assert head.startswith("HTTP/1.1 200") and body == b"served as alice", head
        origins.wait_pooled_for_anyone(proxy, 1)
        rc, body, head = curl(proxy, "http://127.0.0.9/nobody")
        assert head.startswith("HTTP/1.1 407") and body == b"who?", (head, body)
        origins.wait_pooled_for_anyone(proxy, 2)
        # The same credentials still find their connection.
        rc, body, head = curl(proxy, "http://127.0.0.9/alice", "-U", "alice:pw")
        assert head.startswith("HTTP/1.1 200") and body == b"served as alice", head
    assert origin.connections == 2, origin.requests
