"""Access rules, Basic challenges and PAM through the real binary: curl and raw sockets against nginx, and a
PAM service written for the run (pam_exec, pam_deny, pam_permit) with a script that counts its calls."""
import base64
import os
import re
import socket
import subprocess
import threading
import time
from xml.sax.saxutils import escape

import pytest

import fwproc
from origins import GENERAL_DEFAULTS, Nginx, curl, recv_until

ACCESS_FIELDS = ("enabled", "comment", "verbose", "profile_list", "local_addresses", "client_ranges", "use_pam",
                 "user_name", "user_password", "allow_mask", "bypass_mask", "interface_user", "interface_password",
                 "add_profiles")
EVERY_RIGHT = "interface,absolute,origin,hostrouting,connect,bypass,urlcommands"


def rule(**f):
    defaults = dict(enabled="true", verbose="false", use_pam="false", allow_mask=EVERY_RIGHT)
    out = []
    for name in ACCESS_FIELDS:
        v = f.get(name, defaults.get(name, ""))
        out.append("<%s>%s</%s>" % (name, escape(str(v)), name))
    return "".join(out)


def config(port, order, allow=(), deny=(), addresses=("127.0.0.1",), timeout=10):
    g = dict(GENERAL_DEFAULTS, timeout=timeout, via="false")
    general = "".join("<%s>%s</%s>" % (k, v, k) for k, v in g.items())
    listen = "".join('<listen><enabled>true</enabled><comment></comment><port>%d</port><address>%s</address></listen>'
                     % (port, a) for a in addresses)
    access = "<access><order>%s</order>%s%s</access>" % (
        order, "".join("<allow>%s</allow>" % r for r in allow), "".join("<deny>%s</deny>" % r for r in deny))
    return ('<?xml version="1.0" ?>\n<fernwatch>\n%s\n'
            '<general><hostname>realm.example</hostname><note></note><linelength>80</linelength>'
            '<poolsize>32</poolsize><pooltimeout>30</pooltimeout><general><enabled>true</enabled><comment></comment>'
            '<profile_list></profile_list>%s</general></general>\n'
            '<network>%s</network>\n'
            '<templates><directory></directory></templates>\n'
            '</fernwatch>\n' % (access, general, listen))


class AccessProxy(fwproc.Proxy):
    """Rule texts may name the proxy's own port as %(port)d."""

    def __init__(self, directory, order="allow", allow=(), deny=(), args=(), addresses=("127.0.0.1",), timeout=10):
        self.port = fwproc.free_port()
        self.extended_log = os.path.join(str(directory), "extended.log")
        allow = [a % {"port": self.port} for a in allow]
        deny = [d % {"port": self.port} for d in deny]
        super().__init__(directory, config(self.port, order, allow, deny, addresses, timeout),
                         args=["-e", self.extended_log] + list(args))
        self.free_ports = [self.port]

    def port_changed(self, old, new):
        self.port = new
        self.config_text = self.config_text.replace(":%d</local_addresses>" % old, ":%d</local_addresses>" % new)

    def ext_lines(self, marker, count=1):
        def lines():
            found = [l for l in fwproc.read(self.extended_log).splitlines() if marker in l]
            return found if len(found) >= count else None
        return fwproc.wait_for(lines, 10) or []


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    n = Nginx(tmp_path_factory.mktemp("nginx"))
    n.put("page.txt", b"plain\n")
    n.start()
    yield n
    n.stop()


def basic(user_pass):
    return "Basic " + base64.b64encode(user_pass if isinstance(user_pass, bytes) else user_pass.encode()).decode()


def exchange(port, data, address="127.0.0.1", timeout=20):
    """Sends raw bytes and reads one answer's head and its Content-Length body."""
    with socket.create_connection((address, port), timeout=timeout) as s:
        s.sendall(data)
        return read_answer(s)


def read_answer(s):
    head = recv_until(s, b"\r\n\r\n")
    if b"\r\n\r\n" not in head:
        return head
    m = re.search(rb"(?i)content-length: (\d+)", head.split(b"\r\n\r\n")[0])
    n = int(m.group(1)) if m else 0
    while len(head.split(b"\r\n\r\n", 1)[1]) < n:
        piece = s.recv(65536)
        if not piece:
            break
        head += piece
    return head


def get(proxy, url, creds=None, extra=b"", address="127.0.0.1"):
    line = b"GET %s HTTP/1.1\r\nHost: x\r\n" % url.encode()
    if creds is not None:
        line += b"Proxy-Authorization: " + (creds if isinstance(creds, bytes) else basic(creds).encode()) + b"\r\n"
    return exchange(proxy.port, line + extra + b"\r\n", address)


def status(reply):
    """The status code, or "denied" for the "noaccess" page (the access check sends it with status 200, the
    pipeline's rights tests with 404)."""
    if not reply.startswith(b"HTTP/"):
        return None
    code = int(reply.split(b" ", 2)[1])
    return "denied" if b"Access denied" in reply and code in (200, 404) else code


# (order, allow rules, deny rules, listener address, expected status)
DECISIONS = [
    ("deny", [], [], "127.0.0.1", 200),
    ("allow", [], [], "127.0.0.1", "denied"),
    ("deny", [rule(client_ranges="127.0.0.1", allow_mask="origin")], [rule(client_ranges="127.0.0.9")], "127.0.0.1",
     200),
    ("allow", [rule(local_addresses="*:%(port)d")], [], "127.0.0.1", 200),
    ("allow", [rule(local_addresses="*:%(port)d")], [], "127.0.0.2", 200),
    ("allow", [rule(local_addresses="127.0.0.2:%(port)d")], [], "127.0.0.1", "denied"),
]


@pytest.mark.parametrize("order,allow,deny,address,want", DECISIONS)
def test_decision_table(tmp_path, nginx, order, allow, deny, address, want):
    with AccessProxy(tmp_path, order, allow, deny, addresses=("127.0.0.1", "127.0.0.2")) as p:
        reply = get(p, nginx.url("page.txt"), address=address)
        assert status(reply) == want, reply[:300]
        if want == "denied":
            assert p.wait_log("access policy has refused connection from 127.0.0.1 on port %d" % p.port)


# Listener entries no listener can match: a deny rule naming one would deny nothing, and in deny-first
# order everyone would get every right. The document keeps the blank after a comma.
UNMATCHABLE_LOCAL_ADDRESSES = ["*:%(port)d, *:%(port)d", "*:http", "*:99999", "*:", "127.0.0.2"]


@pytest.mark.parametrize("entry", UNMATCHABLE_LOCAL_ADDRESSES)
def test_rule_naming_no_listener_stops_start_up(tmp_path, entry):
    p = AccessProxy(tmp_path, "deny", deny=[rule(local_addresses=entry)])
    done = subprocess.run([fwproc.BIN] + p.args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=fwproc.ENV, timeout=60)
    out = done.stdout.decode("utf-8", "replace") + fwproc.read(p.log)
    assert done.returncode == 1, out
    assert ("flawed XML file, section access, element deny: local_addresses must be a list of address:port pairs "
            "(* for any address), but it is given value %s" % (entry % {"port": p.port})) in out, out


def test_deny_rule_without_user_does_not_match_credentials(tmp_path, nginx):
    with AccessProxy(tmp_path, "deny", allow=[], deny=[rule(client_ranges="127.0.0.1")]) as p:
        assert status(get(p, nginx.url("page.txt"))) == "denied"
        assert status(get(p, nginx.url("page.txt"), creds="bob:x")) == 200


def test_challenge_then_retry_on_the_same_connection(tmp_path, nginx):
    with AccessProxy(tmp_path, allow=[rule(user_name="alice", user_password="pw")], args=["-H", "other.example"]) as p:
        with socket.create_connection(("127.0.0.1", p.port), timeout=20) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % nginx.url("page.txt").encode())
            first = read_answer(s)
            head = first.split(b"\r\n\r\n")[0].decode()
            assert head.startswith("HTTP/1.1 407")
            assert 'Proxy-Authenticate: Basic realm="realm.example"' in head
            assert "Content-Length: 0" in head
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nProxy-Authorization: %s\r\n\r\n"
                      % (nginx.url("page.txt").encode(), basic("alice:pw").encode()))
            second = read_answer(s)
            assert status(second) == 200 and second.endswith(b"plain\n")
        assert p.ext_lines('"alice@127.0.0.1"')


def test_failed_credentials_leave_no_challenge_for_anonymous_requests(tmp_path, nginx):
    # Credentials meant for the origin fail, as no rule takes them; the requests after them on the
    # same connection carry none, and the anonymous rule admits them.
    with AccessProxy(tmp_path, allow=[rule()]) as p:
        with socket.create_connection(("127.0.0.1", p.port), timeout=20) as s:
            origin = b"GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % nginx.port
            s.sendall(origin + b"Authorization: %s\r\n\r\n" % basic("bob:x").encode())
            assert status(read_answer(s)) == 401
            s.sendall(origin + b"\r\n")
            reply = read_answer(s)
            assert status(reply) == 200 and reply.endswith(b"plain\n"), reply[:300]
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % nginx.url("page.txt").encode())
            reply = read_answer(s)
            assert status(reply) == 200 and reply.endswith(b"plain\n"), reply[:300]


def test_origin_form_is_challenged_with_401(tmp_path, nginx):
    with AccessProxy(tmp_path, allow=[rule(user_name="alice", user_password="pw")]) as p:
        reply = exchange(p.port, b"GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % nginx.port)
        assert status(reply) == 401
        assert b'WWW-Authenticate: Basic realm="realm.example"' in reply
        ok = exchange(p.port, b"GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n\r\n"
                      % (nginx.port, basic("alice:pw").encode()))
        assert status(ok) == 200


def test_large_post_without_credentials_is_challenged_and_closed(tmp_path, nginx):
    with AccessProxy(tmp_path, allow=[rule(user_name="alice", user_password="pw")]) as p:
        with socket.create_connection(("127.0.0.1", p.port), timeout=20) as s:
            s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                      % (nginx.url("page.txt").encode(), 10 << 20))
            chunk = b"GET http://x/ HTTP/1.1\r\n\r\n" * 1000
            sent = 0
            try:
                while sent < (10 << 20):
                    s.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            data = b""
            while True:
                try:
                    piece = s.recv(65536)
                except OSError:
                    break
                if not piece:
                    break
                data += piece
            assert data.startswith(b"HTTP/1.1 407")
            assert data.count(b"HTTP/1.1") == 1  # nothing of the body was read as a request


# (request bytes whose connection must end after the challenge); %(url)s is the page on nginx
CLOSING_REQUESTS = [
    b"GET %(url)s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    # Both framings: the chunked body is read, but what follows it may be a request smuggled past a
    # hop that went by the length.
    b"POST %(url)s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 60\r\n\r\n"
    b"5\r\nhello\r\n0\r\n\r\nGET %(url)s HTTP/1.1\r\nHost: x\r\n\r\n",
    # A body beyond the upload buffer is not read before the challenge.
    b"POST %(url)s HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n",
]


@pytest.mark.parametrize("request_bytes", CLOSING_REQUESTS, ids=["connection-close", "te-and-cl", "unread-body"])
def test_challenge_keeps_the_decision_to_close(tmp_path, nginx, request_bytes):
    with AccessProxy(tmp_path, allow=[rule(user_name="alice", user_password="pw")]) as p:
        with socket.create_connection(("127.0.0.1", p.port), timeout=20) as s:
            s.sendall(request_bytes % {b"url": nginx.url("page.txt").encode()})
            data = fwproc.read_to_close(s)
        assert data.startswith(b"HTTP/1.1 407"), data[:300]
        assert data.count(b"HTTP/1.1 ") == 1, data
        assert re.search(rb"(?m)^Connection: close\r$", data.split(b"\r\n\r\n")[0]), data


# (credentials header value, expected status on a new connection)
CREDENTIALS = [
    (basic("alice:pw"), 200),
    ("basic " + basic("alice:pw")[6:], 200),
    (basic("alice:bad"), 407),
    (basic("alice::pw"), 200),
    ("Digest " + basic("alice:pw")[6:], "denied"),
    (basic("alice:pw") + "junk", "denied"),    # bytes after the padding
    (basic("alice:pw")[:-2] + "d=", "denied"),  # "d" leaves bits set that no byte takes
    (basic("a:b:c"), "denied"),
    (basic(":pw"), "denied"),
    (base64.b64encode(b"alice:pw").decode(), "denied"),
    ("Basic !!!!", "denied"),
    (basic(b"ali\r\nce:pw"), "denied"),
    ("Basic " + "A" * 4000, "denied"),
]


@pytest.mark.parametrize("value,want", CREDENTIALS)
def test_credentials_table(tmp_path, nginx, value, want):
    with AccessProxy(tmp_path, allow=[rule(user_name="alice", user_password="pw")]) as p:
        reply = get(p, nginx.url("page.txt"), creds=value.encode())
        assert status(reply) == want, reply[:200]
        if want == 200:
            assert p.ext_lines('"alice@127.0.0.1"')


def test_oversized_credentials_line_is_refused_by_the_parser(tmp_path, nginx):
    with AccessProxy(tmp_path, allow=[rule(user_name="alice", user_password="pw")]) as p:
        assert status(get(p, nginx.url("page.txt"), creds=("Basic " + "A" * 20000).encode())) == 400
        assert status(get(p, nginx.url("page.txt"), creds="alice:pw")) == 200


def test_user_rule_without_password_and_anonymous_fallback(tmp_path, nginx):
    with AccessProxy(tmp_path, allow=[rule(user_name="alice", allow_mask="absolute"),
                                      rule(client_ranges="127.0.0.1", allow_mask="absolute")]) as p:
        assert status(get(p, nginx.url("page.txt?anon"))) == 200
        assert status(get(p, nginx.url("page.txt?alice"), creds="alice:whatever")) == 200
        assert status(get(p, nginx.url("page.txt?bob"), creds="bob:x")) == 200
        assert '"anonymous@127.0.0.1"' in p.ext_lines("page.txt?anon")[0]
        assert '"alice@127.0.0.1"' in p.ext_lines("page.txt?alice")[0]
        assert '"anonymous@127.0.0.1"' in p.ext_lines("page.txt?bob")[0]


def test_rights_with_absolute_url_only(tmp_path, nginx):
    with AccessProxy(tmp_path, allow=[rule(allow_mask="absolute")]) as p:
        reply = exchange(p.port, b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n")
        assert status(reply) == "denied"
        assert p.wait_log("Blocked Security Breach: 127.0.0.1 attempted a CONNECT request")
        assert status(exchange(p.port, b"GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % nginx.port)) == "denied"
        assert status(get(p, nginx.url("page.txt"))) == 200


def test_a_url_naming_the_proxy_itself_is_refused(tmp_path, nginx):
    """The proxy's own connection to its listener comes from this host: the request would get the rights of
    127.0.0.1, here the interface that the client on 127.0.0.5 is refused."""
    allow = [rule(client_ranges="127.0.0.1", allow_mask="interface,absolute,origin"),
             rule(client_ranges="127.0.0.5", allow_mask="absolute")]
    with AccessProxy(tmp_path, allow=allow) as p:
        def ask(url):
            with socket.create_connection(("127.0.0.1", p.port), timeout=20, source_address=("127.0.0.5", 0)) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url.encode())
                return read_answer(s)
        assert status(ask("http://fernwatch.proxy/")) == 403
        for host in ("127.0.0.1", "2130706433"):
            reply = ask("http://%s:%d/fernwatch.proxy/" % (host, p.port))
            assert status(reply) == "denied" and b"web interface" not in reply, reply[:300]
        assert p.wait_log("denied request from 127.0.0.5 to this proxy's own port %d" % p.port)
        assert status(ask(nginx.url("page.txt"))) == 200


def test_add_profiles_reach_the_log(tmp_path, nginx):
    with AccessProxy(tmp_path, allow=[rule(add_profiles="staff,vip", verbose="true")]) as p:
        assert status(get(p, nginx.url("page.txt"))) == 200
        assert '"staff,vip"' in p.ext_lines("page.txt")[0]
        assert p.wait_log("profiles: Added Profile: staff")


def test_forwarded_for_never_widens_access(tmp_path, nginx):
    with AccessProxy(tmp_path, allow=[rule(client_ranges="127.0.0.9")]) as p:
        assert status(get(p, nginx.url("page.txt"), extra=b"X-Forwarded-For: 127.0.0.9\r\n")) == "denied"
    os.makedirs(str(tmp_path / "second"))
    with AccessProxy(tmp_path / "second", allow=[rule(client_ranges="127.0.0.1")]) as p:
        assert status(get(p, nginx.url("page.txt?xff"), extra=b"X-Forwarded-For: 127.0.0.9\r\n")) == 200
        assert '"anonymous@127.0.0.9"' in p.ext_lines("page.txt?xff")[0]


# ---- PAM ----

PAM_DIR = "/etc/pam.d"
needs_root = pytest.mark.skipif(os.getuid() != 0 or not os.path.isdir(PAM_DIR),
                                reason="writing a PAM service needs root")

CHECK_SCRIPT = """#!/usr/bin/python3
import os, sys, time
password = sys.stdin.buffer.read().split(b"\\0")[0].rstrip(b"\\n")
with open(%(counter)r, "a") as f:
    f.write(os.environ.get("PAM_USER", "") + "\\n")
if %(sleep)d:
    time.sleep(%(sleep)d)
sys.exit(0 if os.environ.get("PAM_USER") == "alice" and password == b"Secret" else 1)
"""


class PamService:
    """A PAM service file named for the run in /etc/pam.d and the script it runs; removed by stop()."""

    def __init__(self, directory, stack="full", sleep=0):
        self.name = "fwtest-%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000000)
        self.counter = os.path.join(str(directory), "pam-calls")
        self.script = os.path.join(str(directory), "pam-check.py")
        with open(self.script, "w") as f:
            f.write(CHECK_SCRIPT % dict(counter=self.counter, sleep=sleep))
        os.chmod(self.script, 0o755)
        if stack == "full":
            text = ("auth    [success=1 default=ignore] pam_exec.so expose_authtok quiet %s\n"
                    "auth    requisite pam_deny.so\n"
                    "auth    required  pam_permit.so\n"
                    "account required  pam_permit.so\n" % self.script)
        else:
            text = "auth required pam_exec.so expose_authtok quiet %s\naccount required pam_permit.so\n" % self.script
        self.path = os.path.join(PAM_DIR, self.name)
        with open(self.path, "w") as f:
            f.write(text)

    def calls(self):
        return len(fwproc.read(self.counter).splitlines())

    def stop(self):
        if os.path.exists(self.path):
            os.unlink(self.path)


@pytest.fixture
def pam(tmp_path):
    services = []

    def make(**kw):
        s = PamService(tmp_path, **kw)
        services.append(s)
        return s
    yield make
    for s in services:
        s.stop()


PASSWORDS = ("Secret", "wrong", "secret", "pw-not-logged")


@needs_root
def test_pam_success_is_cached(tmp_path, nginx, pam):
    svc = pam()
    with AccessProxy(tmp_path, allow=[rule(use_pam="true", user_name="^alice$")], args=["-x", svc.name]) as p:
        assert status(get(p, nginx.url("page.txt?1"), creds="alice:Secret")) == 200
        assert p.wait_log("PAM authentication succeeded for alice")
        assert svc.calls() == 1
        assert status(get(p, nginx.url("page.txt?2"), creds="alice:Secret")) == 200
        assert svc.calls() == 1
        assert status(get(p, nginx.url("page.txt?3"), creds="alice:wrong")) == 407
        assert status(get(p, nginx.url("page.txt?4"), creds="alice:wrong")) == 407
        assert svc.calls() == 2
        assert p.wait_log("security: authentication failed for alice@127.0.0.1 by cache")
        assert status(get(p, nginx.url("page.txt?5"), creds="ALice:Secret")) == 407
        assert status(get(p, nginx.url("page.txt?6"), creds="Alice:secret")) == 407
        assert svc.calls() == 4
        log = p.log_text()
    for pw in PASSWORDS:
        assert pw not in log


@needs_root
def test_pam_system_error_is_never_cached(tmp_path, nginx, pam):
    svc = pam(stack="exec")
    with AccessProxy(tmp_path, allow=[rule(use_pam="true")], args=["-x", svc.name]) as p:
        for i in range(2):
            assert status(get(p, nginx.url("page.txt?%d" % i), creds="alice:wrong")) == 407
        assert svc.calls() == 2
        assert p.wait_log("security: system: [pam: 4: PAM_SYSTEM_ERR] System error")


@needs_root
@pytest.mark.parametrize("cache,expect_calls", [("100:2", 2), ("0:0", 3)])
def test_pam_cache_age_and_switch(tmp_path, nginx, pam, cache, expect_calls):
    svc = pam()
    with AccessProxy(tmp_path, allow=[rule(use_pam="true")], args=["-x", svc.name, "-P", cache]) as p:
        if cache == "0:0":
            for i in range(3):
                assert status(get(p, nginx.url("page.txt?%d" % i), creds="alice:Secret")) == 200
        else:
            assert status(get(p, nginx.url("page.txt?a"), creds="alice:Secret")) == 200
            # Used once a second, the entry still ages out: PAM is asked again within a few seconds.
            for i in range(8):
                assert status(get(p, nginx.url("page.txt?b%d" % i), creds="alice:Secret")) == 200
                if svc.calls() >= 2:
                    break
                time.sleep(1)
        assert svc.calls() == expect_calls


@needs_root
def test_pam_long_user_and_bad_pattern(tmp_path, nginx, pam):
    svc = pam()
    with AccessProxy(tmp_path, allow=[rule(use_pam="true")], args=["-x", svc.name]) as p:
        assert status(get(p, nginx.url("page.txt"), creds="u" * 257 + ":Secret")) == 407
        assert p.wait_log("security: authentication failed either username or password is more than 128 characters")
        assert svc.calls() == 0
    with AccessProxy(tmp_path, allow=[rule(use_pam="true", user_name="([")], args=["-x", svc.name]) as p:
        assert status(get(p, nginx.url("page.txt"), creds="alice:Secret")) == "denied"
        assert status(get(p, nginx.url("page.txt"))) == "denied"


@needs_root
def test_pam_is_bounded_in_time(tmp_path, nginx, pam):
    svc = pam(sleep=60)
    with AccessProxy(tmp_path, allow=[rule(use_pam="true", client_ranges="127.0.0.1"),
                                      rule(client_ranges="127.0.0.2")],
                     addresses=("127.0.0.1",), timeout=3, args=["-x", svc.name]) as p:
        results = [None] * 9

        def client(i):
            try:
                results[i] = status(get(p, nginx.url("page.txt?%d" % i), creds="alice:Secret%d" % i))
            except OSError as e:
                results[i] = repr(e)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(9)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        assert results == [407] * 9
        assert p.wait_log("security: authentication timed out for alice@127.0.0.1")


@pytest.mark.parametrize("rights,want_template", [("absolute", False), ("absolute,urlcommands", True)])
def test_url_commands_need_their_right(tmp_path, nginx, rights, want_template):
    with AccessProxy(tmp_path, allow=[rule(allow_mask=rights)]) as p:
        reply = exchange(p.port, b"GET http://xx--template[nofile].127.0.0.1:%d/page.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                         % nginx.port)
        assert status(reply) == 200
        assert reply.endswith(b"plain\n") != want_template



def user_count(proxy, user):
    """The "users" statistic of one identity, read from the statistics page (a request of that user itself)."""
    reply = get(proxy, "http://fernwatch.proxy/stats", creds="alice:pw").decode(errors="replace")
    group = reply[reply.index(">users</td>"):]
    group = group[:group.index("</table>")]
    counts = dict(re.findall(r'<td width="40%">([^<]+)</td><td>(\d+)', group))
    return int(counts.get(user, 0))


def test_a_request_no_rule_admits_is_not_counted_as_the_last_user(tmp_path, nginx):
    # Credentials under another scheme apply no rule; on a connection where alice logged in before,
    # the refused request must not go down as hers.
    with AccessProxy(tmp_path, allow=[rule(user_name="alice", user_password="pw")]) as p:
        before = user_count(p, "alice@127.0.0.1")
        with socket.create_connection(("127.0.0.1", p.port), timeout=20) as s:
            for creds, want in ((basic("alice:pw"), 200), ("Digest " + basic("alice:pw")[6:], "denied")):
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nProxy-Authorization: %s\r\n\r\n"
                          % (nginx.url("page.txt").encode(), creds.encode()))
                assert status(read_answer(s)) == want
        # Her one request on that connection, and the page's own.
        assert user_count(p, "alice@127.0.0.1") == before + 2
