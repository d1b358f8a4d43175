"""Profile rules through the real binary: labels chosen by request, response, proxy name and time, seen through
header insert rules, General rules by profile and the extended log's profiles field."""
import os
import re
import socket
import subprocess
import threading
import time
from xml.sax.saxutils import escape

import pytest

import fwproc
from origins import GENERAL_DEFAULTS, Nginx, ScriptedOrigin, curl, header_value, recv_until

RANGES = ("month_range", "day_range", "weekday_range", "hour_range", "minute_range")
PROFILE_FIELDS = ("enabled", "comment", "verbose", "profile_list", "protocol_regex", "host_regex", "path_regex",
                  "mime_regex", "ports", "url_commands", "proxy_host_regex", "request_header_regex",
                  "response_header_regex") + RANGES + ("range_mode", "add_profiles", "remove_profiles")


def profile_rule(**f):
    """A profile rule element; ranges are given as (from, to) and are inactive otherwise."""
    out = []
    for name in PROFILE_FIELDS:
        v = f.get(name)
        if name in RANGES:
            if v is None:
                out.append('<%s active="false">0,0</%s>' % (name, name))
            else:
                out.append('<%s active="true">%d,%d</%s>' % (name, v[0], v[1], name))
            continue
        if v is None:
            v = {"enabled": "true", "verbose": "false", "range_mode": "within"}.get(name, "")
        out.append("<%s>%s</%s>" % (name, escape(str(v)), name))
    return "<profile>%s</profile>" % "".join(out)


def insert_rule(profiles, name, value, direction):
    return ("<insert><enabled>true</enabled><comment></comment><profile_list>%s</profile_list><name_regex>%s"
            "</name_regex><value_regex>%s</value_regex><direction>%s</direction></insert>"
            % (escape(profiles), name, value, direction))


def general_rule(profiles="", **values):
    g = dict(GENERAL_DEFAULTS, **values)
    return ("<general><enabled>true</enabled><comment></comment><profile_list>%s</profile_list>%s</general>"
            % (profiles, "".join("<%s>%s</%s>" % (k, v, k) for k, v in g.items())))


def config(port, profiles=(), inserts=(), generals=None):
    generals = generals if generals is not None else [general_rule(via="false")]
    return ('<?xml version="1.0" ?>\n<fernwatch>\n'
            '<general><hostname>localhost</hostname><note></note><linelength>80</linelength>'
            '<poolsize>32</poolsize><pooltimeout>30</pooltimeout>%s</general>\n'
            '<network><listen><enabled>true</enabled><comment></comment><port>%d</port>'
            '<address>127.0.0.1</address></listen></network>\n'
            '<header-filtering><enabled>true</enabled><order>deny</order>%s</header-filtering>\n'
            '<templates><directory></directory></templates>\n'
            '<profiles>%s</profiles>\n'
            '</fernwatch>\n' % ("".join(generals), port, "".join(inserts), "".join(profiles)))


class ProfileProxy(fwproc.Proxy):
    def __init__(self, directory, args=(), **kw):
        self.port = fwproc.free_port()
        self.extended_log = os.path.join(str(directory), "extended.log")
        super().__init__(directory, config(self.port, **kw), args=["-e", self.extended_log] + list(args))
        self.free_ports = [self.port]

    def port_changed(self, old, new):
        self.port = new

    def profiles_of(self, marker, count=1):
        """The profiles field of the extended-log lines whose URL holds `marker`, once `count` are written."""
        def lines():
            found = [l for l in fwproc.read(self.extended_log).splitlines() if marker in l]
            return found if len(found) >= count else None
        found = fwproc.wait_for(lines, 10) or []
        return [re.search(r'"([^"]*)" "[^"]*:\d+"?$', l).group(1) for l in found]


def answer(conn, head, body):
    path = head.split(b" ", 2)[1]
    ctype = b"image/png" if path.endswith(b".png") else b"text/plain"
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: " + ctype + b"\r\nX-Origin: scripted\r\nContent-Length: 2\r\n\r\nok")
    return True


@pytest.fixture(scope="module")
def origin():
    o = ScriptedOrigin(answer).start()
    yield o
    o.stop()


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    n = Nginx(tmp_path_factory.mktemp("nginx"))
    n.put("page.txt", b"plain\n")
    n.start()
    yield n
    n.stop()


def origin_heads(origin, marker):
    return [h.decode("latin-1") for _, h, _ in list(origin.requests) if marker.encode() in h.split(b"\r\n", 1)[0]]


def test_rules_chain_within_a_pass(tmp_path, origin):
    rules = [profile_rule(add_profiles="a"), profile_rule(profile_list="a", add_profiles="b"),
             profile_rule(remove_profiles="a"), profile_rule(profile_list="!b", add_profiles="never")]
    inserts = [insert_rule("a", "X-Profile-a", "1", "request"), insert_rule("b", "X-Profile-b", "1", "request")]
    with ProfileProxy(tmp_path, profiles=rules, inserts=inserts) as p:
        rc, body, _ = curl(p, origin.url("/chain"))
        assert rc == 0 and body == b"ok"
        assert p.profiles_of("/chain") == ["b"]
    (head,) = origin_heads(origin, "/chain")
    assert "X-Profile-b: 1" in head
    assert "X-Profile-a" not in head


def condition_rules(nginx_port):
    return [profile_rule(ports=str(nginx_port), add_profiles="port"),
            profile_rule(protocol_regex="^http$", add_profiles="scheme"),
            profile_rule(protocol_regex="^ftp$", add_profiles="ftpscheme"),
            profile_rule(host_regex="^localhost$", add_profiles="host"),
            profile_rule(path_regex="^/team/", add_profiles="path"),
            profile_rule(request_header_regex="X-Team: red", add_profiles="red"),
            profile_rule(response_header_regex="X-Origin: scripted", add_profiles="scripted"),
            profile_rule(url_commands="fresh", add_profiles="freshcmd"),
            profile_rule(proxy_host_regex="^proxy-a\\.example$", add_profiles="named"),
            profile_rule(mime_regex="image/", add_profiles="img")]


LABELS = ("port", "scheme", "ftpscheme", "host", "path", "red", "scripted", "freshcmd", "named", "img")


def shown_labels(head):
    return {l for l in LABELS if header_value(head, "X-P-" + l) == "1"}


@pytest.fixture(scope="module")
def conditions_proxies(tmp_path_factory, nginx):
    inserts = [insert_rule(l, "X-P-" + l, "1", "response") for l in LABELS]
    plain = ProfileProxy(tmp_path_factory.mktemp("plain"), profiles=condition_rules(nginx.port), inserts=inserts)
    named = ProfileProxy(tmp_path_factory.mktemp("named"), args=["-H", "proxy-a.example"],
                         profiles=condition_rules(nginx.port), inserts=inserts)
    plain.start()
    named.start()
    yield plain, named
    plain.stop()
    named.stop()


# (which proxy, URL kind, extra curl arguments, labels expected)
CONDITION_CASES = [
    ("plain", "nginx:/page.txt", [], {"port", "scheme"}),
    ("plain", "origin:/page.txt", [], {"scheme", "scripted"}),
    ("plain", "origin-localhost:/page.txt", [], {"scheme", "scripted", "host"}),
    ("plain", "origin:/team/page.txt", [], {"scheme", "scripted", "path"}),
    ("plain", "origin:/page.txt", ["-H", "X-Team: red"], {"scheme", "scripted", "red"}),
    ("plain", "origin:/page.txt", ["-H", "X-Team: blue"], {"scheme", "scripted"}),
    ("plain", "origin-fresh:/page.txt", [], {"scheme", "scripted", "freshcmd"}),
    ("plain", "origin:/picture.png", [], {"scheme", "scripted", "img"}),
    ("named", "origin:/page.txt", [], {"scheme", "scripted", "named"}),
    ("named", "nginx:/page.txt", [], {"port", "scheme", "named"}),
]


@pytest.mark.parametrize("which,target,args,want", CONDITION_CASES)
def test_each_condition_drives_its_rule(conditions_proxies, nginx, origin, which, target, args, want):
    proxy = conditions_proxies[0 if which == "plain" else 1]
    kind, path = target.split(":", 1)
    host = {"nginx": "127.0.0.1:%d" % nginx.port, "origin": "127.0.0.1:%d" % origin.port,
            "origin-localhost": "localhost:%d" % origin.port,
            "origin-fresh": "xx--fresh.127.0.0.1:%d" % origin.port}[kind]
    rc, _, head = curl(proxy, "http://%s%s" % (host, path), *args)
    assert rc == 0 and head.startswith("HTTP/1.1 200")
    assert shown_labels(head) == want


def test_weekday_window_follows_the_local_clock(tmp_path, origin):
    today = int(time.strftime("%w"))
    other = (today + 3) % 7
    rules = [profile_rule(weekday_range=(today, today), add_profiles="today"),
             profile_rule(weekday_range=(other, other), add_profiles="otherday")]
    with ProfileProxy(tmp_path, profiles=rules) as p:
        assert curl(p, origin.url("/weekday"))[0] == 0
        assert p.profiles_of("/weekday") == ["today"]


def test_response_rules_act_on_the_response_only(tmp_path, origin):
    rules = [profile_rule(mime_regex="image/", add_profiles="img")]
    inserts = [insert_rule("img", "X-Img", "1", "response"), insert_rule("img", "X-Img-Req", "1", "request")]
    with ProfileProxy(tmp_path, profiles=rules, inserts=inserts) as p:
        with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/one.png")).encode())
            first = recv_until(s, b"\r\n\r\nok")
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/two.txt")).encode())
            second = recv_until(s, b"\r\n\r\nok")
        assert first.startswith(b"HTTP/1.1 200") and b"X-Img: 1" in first
        assert second.startswith(b"HTTP/1.1 200") and b"X-Img" not in second
        assert p.profiles_of("/one.png") == ["img"]
        assert p.profiles_of("/two.txt") == ["-"]
    for head in origin_heads(origin, "/one.png") + origin_heads(origin, "/two.txt"):
        assert "X-Img-Req" not in head


def test_general_rule_chosen_by_profile(tmp_path, origin):
    rules = [profile_rule(request_header_regex="X-Via: yes", add_profiles="v")]
    generals = [general_rule("v", via="true"), general_rule(via="false")]
    with ProfileProxy(tmp_path, profiles=rules, generals=generals) as p:
        assert curl(p, origin.url("/via-yes"), "-H", "X-Via: yes")[0] == 0
        assert curl(p, origin.url("/via-no"))[0] == 0
    (yes,) = origin_heads(origin, "/via-yes")
    (no,) = origin_heads(origin, "/via-no")
    assert re.search(r"(?im)^via: ", yes)
    assert not re.search(r"(?im)^via: ", no)


def test_verbose_rules_log_each_change(tmp_path, origin):
    rules = [profile_rule(verbose="true", add_profiles="b", remove_profiles="x")]
    with ProfileProxy(tmp_path, profiles=rules) as p:
        for i in range(2):
            assert curl(p, origin.url("/verbose%d" % i))[0] == 0
        p.profiles_of("/verbose1")
        log = p.log_text()
    # Three passes per absolute-URL request: after intake, before routing, on the response header.
    assert log.count("profiles: Added Profile: b") == 2
    assert log.count("profiles: Removed Profile: x") == 6


def test_long_label_is_logged_whole(tmp_path, origin):
    label = "L" * 300
    with ProfileProxy(tmp_path, profiles=[profile_rule(add_profiles=label + ",short")]) as p:
        assert curl(p, origin.url("/long"))[0] == 0
        assert p.profiles_of("/long") == [label + ",short"]


def test_concurrent_clients_keep_their_own_labels(tmp_path, origin):
    n = 50
    rules = [profile_rule(request_header_regex="X-Client: c%d\\r" % i, add_profiles="c%d" % i) for i in range(n)]
    with ProfileProxy(tmp_path, profiles=rules) as p:
        results = [None] * n

        def client(i):
            results[i] = curl(p, origin.url("/many?%d" % i), "-H", "X-Client: c%d" % i, timeout=60)[0]

        threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=90)
        assert results == [0] * n
        for i in range(n):
            assert p.profiles_of("/many?%d\"" % i) == ["c%d" % i]


def test_origin_form_rules_see_the_host_header(tmp_path, origin):
    # Only the pass after Host routing sees the host; the General rule it selects adds Via.
    rules = [profile_rule(host_regex="^localhost$", add_profiles="routed")]
    generals = [general_rule("routed", via="true"), general_rule(via="false")]
    with ProfileProxy(tmp_path, profiles=rules, generals=generals) as p:
        with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
            s.sendall(("GET /routed HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % origin.port).encode())
            assert recv_until(s, b"\r\n\r\nok").startswith(b"HTTP/1.1 200")
        assert p.profiles_of("/routed") == ["routed"]
    (head,) = origin_heads(origin, "/routed")
    assert re.search(r"(?im)^via: ", head)
