"""Peer choice by ICP and CARP end to end, inside a private namespace: the proxy listens on
127.0.0.4:3128 and its client comes from 127.0.0.5; scripted ICP responders (icppeers.py) on
127.0.0.2 and 127.0.0.3 port 3130 answer as each test asks, beside HTTP parents on port 3128 that
tag their answers; a real squid takes the place of a peer for the sibling tests."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

import pytest

import cacheproxy
import fwproc
import netns
import origins
from scanners import DEBUG_LOGLEVEL

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY = "127.0.0.4"
CLIENT = "127.0.0.5"
PORT = 3128
OWN_NAME = "localhost"  # the general section's host name in the road configuration

# Sends each URL of a JSON list through the proxy on one keep-alive connection from CLIENT and
# prints a JSON list of [status, X-Parent or "direct", body] per URL.
BATCH_CLIENT = r"""
import http.client, json, sys
proxy, client, urls = sys.argv[1], sys.argv[2], json.loads(sys.stdin.read())
out, conn = [], None
for url in urls:
    for attempt in range(2):
        if conn is None:
            conn = http.client.HTTPConnection(proxy, 3128, timeout=20, source_address=(client, 0))
        try:
            conn.request("GET", url, headers={"Host": url.split("/")[2]})
            r = conn.getresponse()
            body = r.read().decode("latin-1")
            out.append([r.status, r.getheader("X-Parent") or "direct", body])
            if r.getheader("Connection", "").lower() == "close":
                conn.close(); conn = None
            break
        except (http.client.HTTPException, OSError):
            conn.close(); conn = None
            if attempt:
                out.append([0, "", ""])
print(json.dumps(out))
"""

# Sends raw request bytes (hex) from CLIENT; prints what came back within a few seconds.
RAW_CLIENT = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], 3128), timeout=10, source_address=(sys.argv[2], 0))
s.sendall(bytes.fromhex(sys.argv[3]))
data = b""
try:
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    pass
sys.stdout.write(data.decode("latin-1"))
"""


def icp_rule(host, icp="parent", protocols="http,ftp,connect"):
    return ("<forward><enabled>true</enabled><peer_name>peer</peer_name><profile_list></profile_list>"
            "<proxy_host>%s</proxy_host><user></user><password></password><domain></domain><port>3128</port>"
            "<icp_type>%s</icp_type><peer_icp_port>3130</peer_icp_port><forward_type>http</forward_type>"
            "<protocol_mask>%s</protocol_mask></forward>" % (escape(host), icp, protocols))


def sections(*rules, carp=False, icptimeout=500, caching=False):
    cache = ("<cache><enabled>false</enabled><serve_violations>false</serve_violations><memory_size>64M</memory_size>"
             "<memory_free_extra>8M</memory_free_extra><min_object_size>0</min_object_size>"
             "<max_object_size>8M</max_object_size><prefetch_window>60</prefetch_window><icpport>0</icpport>"
             "<icptimeout>%d</icptimeout><store_policy>bytes</store_policy><journal_lines>0</journal_lines>"
             "<clean_interval>0</clean_interval></cache>\n" % icptimeout)
    if caching:
        cache = cacheproxy.cache_section(icptimeout=icptimeout)
    forward = ("<forward><enabled>true</enabled><carp>%s</carp><carp_modulus>0</carp_modulus>%s</forward>\n"
               % ("true" if carp else "false", "".join(rules)))
    return cache + forward


def carp(url, member):
    """The CARP score, computed here independently of the proxy."""
    mask = 0xFFFFFFFF

    def rotl(x, n):
        return ((x << n) | (x >> (32 - n))) & mask

    def string_hash(s):
        h = 0
        for b in s.encode("latin-1"):
            h = (h + rotl(h, 19) + (b - 256 if b > 127 else b)) & mask
        return h
    m = string_hash(member)
    if member:
        m = rotl((m * 0x62531966) & mask, 21)
    return rotl(((string_hash(url) ^ m) * 0x62531966) & mask, 21)


def parse_query(data):
    opcode, version, length, number, options, option_data = struct.unpack("!BBHIII", data[:16])
    return {"opcode": opcode, "version": version, "length": length, "number": number, "options": options,
            "option_data": option_data, "sender": ".".join(str(b) for b in data[16:20]),
            "requester": ".".join(str(b) for b in data[20:24]), "url": data[24:-1].decode("latin-1"),
            "size": len(data), "nul": data.endswith(b"\0")}


class World:
    def __init__(self, directory, peers=("127.0.0.2", "127.0.0.3")):
        self.dir = str(directory)
        self.ns = netns.Namespace(directory, names={"origin.test": "127.0.0.1"}, hosts="127.0.0.1 origin.test\n")
        self.ns.__enter__()
        self.proxy = self.peers = None
        self.native_log = os.path.join(self.dir, "native.log")
        self.access_log = os.path.join(self.dir, "access.log")
        for a in peers:
            self.mode(a, answer="silent")
        self.peers = self.ns.popen([sys.executable, os.path.join(HERE, "icppeers.py"), self.dir] + list(peers),
                                   stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "peers.err"), "w"))
        if not fwproc.wait_for(lambda: os.path.exists(os.path.join(self.dir, "peers.ready")) or
                               self.peers.poll() is not None, fwproc.START_SECS) or self.peers.poll() is not None:
            self.stop()
            raise AssertionError("peers did not start: " + fwproc.read(os.path.join(self.dir, "peers.err")))

    def mode(self, address, **mode):
        tmp = os.path.join(self.dir, "mode.tmp")
        with open(tmp, "w") as f:
            json.dump(mode, f)
        os.replace(tmp, os.path.join(self.dir, "mode-%s" % address))

    def queries(self, address):
        out = []
        for line in fwproc.read(os.path.join(self.dir, "queries-%s.log" % address)).splitlines():
            peer, _, data = line.partition(" ")
            out.append((peer, bytes.fromhex(data)))
        return out

    def http_log(self):
        return fwproc.read(os.path.join(self.dir, "http.log")).splitlines()

    def origin_log(self):
        return fwproc.read(os.path.join(self.dir, "origin.log")).splitlines()

    def native(self):
        return fwproc.read(self.native_log)

    def access(self):
        return fwproc.read(self.access_log)

    def listening(self, address, port, proto="tcp"):
        want = "%s:%04X" % ("".join("%02X" % int(b) for b in reversed(address.split("."))), port)
        state = "0A" if proto == "tcp" else "07"
        try:
            with open("/proc/%d/net/%s" % (self.ns.proc.pid, proto)) as f:
                return any(l.split()[1] == want and l.split()[3] == state for l in f.readlines()[1:])
        except OSError:
            return False

    def start_proxy(self, config_sections, args=(), env=None):
        self.stop_proxy()
        for path in (self.native_log, self.access_log):
            if os.path.exists(path):
                os.unlink(path)
        config = origins.road_config(PORT).replace("<address>127.0.0.1</address>", "<address>%s</address>" % PROXY)
        config = config.replace("</fernwatch>", config_sections + "</fernwatch>")
        path = fwproc.write_config(self.dir, config)
        cmd = [fwproc.BIN, "-f", "-c", path, "-s", fwproc.SECTION_FILE, "-l", self.native_log, "-a",
               self.access_log, "-e", os.path.join(self.dir, "extended.log")] + list(args)
        self.out = open(os.path.join(self.dir, "stdout.txt"), "w")
        self.proxy = self.ns.popen(cmd, stdout=self.out, stderr=subprocess.STDOUT, env=env or fwproc.ENV)
        if not fwproc.wait_for(lambda: self.proxy.poll() is not None or self.listening(PROXY, PORT), fwproc.START_SECS) or \
                self.proxy.poll() is not None:
            raise AssertionError("proxy did not start: " + fwproc.read(os.path.join(self.dir, "stdout.txt")))

    def stop_proxy(self):
        fwproc.stop_process(self.proxy)
        self.proxy = None

    def stop(self):
        self.stop_proxy()
        if self.peers and self.peers.poll() is None:
            self.peers.terminate()
            self.peers.wait(timeout=10)
        self.ns.__exit__()

    def get(self, urls):
        """[status, tag, body] per URL, each sent from CLIENT through the proxy."""
        r = self.ns.run([sys.executable, "-c", BATCH_CLIENT, PROXY, CLIENT], input=json.dumps(list(urls)),
                        timeout=300)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def raw(self, request):
        r = self.ns.run([sys.executable, "-c", RAW_CLIENT, PROXY, CLIENT, request.hex()], timeout=60)
        return r.stdout


@pytest.fixture
def world(tmp_path):
    if not netns.available():
        pytest.skip("private namespaces are not available here")
    w = World(tmp_path)
    yield w
    w.stop()


def wait_access(world, text):
    return fwproc.wait_for(lambda: text in world.access(), 10)


def test_parent_hit_wins_over_parent_miss(world):
    world.mode("127.0.0.2", answer="miss")
    world.mode("127.0.0.3", answer="hit")
    world.start_proxy(sections(icp_rule("127.0.0.2"), icp_rule("127.0.0.3")))
    [(status, tag, body)] = world.get(["http://origin.test/page"])
    assert (status, tag) == (200, "127.0.0.3")
    assert body.startswith("GET http://origin.test") and body.endswith("/page HTTP/1.1"), body
    assert wait_access(world, "PARENT_HIT/127.0.0.3"), world.access()
    native = world.native()
    assert "ICP: response opcode from 127.0.0.3:3130: ICP_OP_HIT" in native
    assert "ICP: response opcode from 127.0.0.2:3130: ICP_OP_MISS" in native
    assert "forwarding: forwarding to 127.0.0.3:3128" in native


def test_silent_peer_is_marked_down(world):
    """A peer that does not answer is logged once and not asked again while it is marked down; the
    traffic goes through the one that answered. (Asking it again after 30 seconds is shown by the
    unit test of the status expiry.)"""
    world.mode("127.0.0.2", answer="miss")
    world.start_proxy(sections(icp_rule("127.0.0.2"), icp_rule("127.0.0.3")))
    results = world.get(["http://origin.test/r%d" % i for i in range(4)])
    assert [(s, t) for s, t, _ in results] == [(200, "127.0.0.2")] * 4
    assert len(world.queries("127.0.0.3")) == 1
    assert len(world.queries("127.0.0.2")) == 4
    assert fwproc.wait_for(lambda: world.access().count("FIRST_PARENT_MISS/127.0.0.2") == 4, 10), world.access()
    assert world.native().count("forwarding: error: no ICP response received from 127.0.0.3") == 1
    assert "no ICP response received from 127.0.0.2" not in world.native()


@pytest.mark.parametrize("url, want_url", [
    ("http://origin.test/x", "http://origin.test/x"),                 # the default port is left out
    ("http://origin.test:8080/x?a=1", "http://origin.test:8080/x?a=1"),  # another port: the full URL
])
def test_query_as_sent(world, url, want_url):
    world.mode("127.0.0.2", answer="miss")
    world.start_proxy(sections(icp_rule("127.0.0.2")))
    [(status, tag, _)] = world.get([url])
    assert (status, tag) == (200, "127.0.0.2")
    [(peer, data)] = world.queries("127.0.0.2")
    q = parse_query(data)
    assert (q["opcode"], q["version"], q["options"], q["option_data"]) == (1, 3, 0, 0)
    assert q["url"] == want_url and q["nul"]
    assert q["length"] == q["size"] == 25 + len(want_url)
    assert (q["sender"], q["requester"]) == (PROXY, CLIENT)
    assert peer.startswith("127.0.0.")  # the query comes from the proxy's own socket


def test_long_url_sends_no_query(world):
    world.mode("127.0.0.2", answer="hit")
    world.start_proxy(sections(icp_rule("127.0.0.2")))
    path = "/" + "a" * (2000 - len("http://origin.test/"))
    [(status, tag, body)] = world.get(["http://origin.test" + path])
    assert (status, tag) == (200, "direct")
    assert body == "origin %s\n" % path
    assert world.queries("127.0.0.2") == []
    assert "no ICP response" not in world.native()


# Replies that must not be taken for the answer they imitate, and the answer that counts.
@pytest.mark.parametrize("mode2, mode3, rules, want_tag, want_code, want_logs", [
    # A HIT with the right number but from another address changes nothing.
    ({"answer": "miss", "foreign": True}, None, ["127.0.0.2"], "127.0.0.2", "FIRST_PARENT_MISS",
     ["ICP: response opcode from 127.0.0.9:3130: ICP_OP_HIT", "ICP: error: received unknown ICP response number"]),
    # A repeated MISS from .2 does not end the wait for .3's later HIT.
    ({"answer": "miss", "repeat": 2}, {"answer": "hit", "after": "127.0.0.2"}, ["127.0.0.2", "127.0.0.3"], "127.0.0.3",
     "PARENT_HIT", ["ICP: error: received unknown ICP response number"]),
    # Two datagrams sent back to back are read as two messages: the wrong number, then the MISS.
    ({"answer": "miss", "unknown": True}, None, ["127.0.0.2"], "127.0.0.2", "FIRST_PARENT_MISS",
     ["ICP: error: received unknown ICP response number", "ICP: response opcode from 127.0.0.2:3130: ICP_OP_MISS"]),
    # A HIT whose length field exceeds its size is dropped; the honest MISS after it counts.
    ({"answer": "miss", "lie": True}, None, ["127.0.0.2"], "127.0.0.2", "FIRST_PARENT_MISS",
     ["ICP: error: failed to receive ICP packet"]),
])
def test_replies_matched_strictly(world, mode2, mode3, rules, want_tag, want_code, want_logs):
    world.mode("127.0.0.2", **mode2)
    if mode3:
        world.mode("127.0.0.3", **mode3)
    # Every peer answers, so a long wait costs nothing and a busy machine's late reply still counts.
    world.start_proxy(sections(*[icp_rule(r) for r in rules], icptimeout=5000))
    [(status, tag, _)] = world.get(["http://origin.test/m"])
    assert (status, tag) == (200, want_tag)
    assert wait_access(world, "%s/%s" % (want_code, want_tag)), world.access()
    native = world.native()
    for line in want_logs:
        assert line in native, native
    assert "no ICP response received" not in native


def test_request_numbers_are_unpredictable(world):
    world.mode("127.0.0.2", answer="miss")
    world.start_proxy(sections(icp_rule("127.0.0.2")))
    results = world.get(["http://origin.test/n%d" % i for i in range(1000)])
    assert all(s == 200 and t == "127.0.0.2" for s, t, _ in results)
    numbers = [parse_query(d)["number"] for _, d in world.queries("127.0.0.2")]
    assert len(numbers) == 1000
    assert len(set(numbers)) == 1000
    steps = {(b - a) & 0xFFFFFFFF for a, b in zip(numbers, numbers[1:])}
    assert len(steps) > 1


def test_connect_sends_no_query(world):
    world.mode("127.0.0.2", answer="hit")
    world.start_proxy(sections(icp_rule("127.0.0.2"), icp_rule("127.0.0.3", icp="none")))
    head = world.raw(b"CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n")
    assert head.startswith("HTTP/1.1 200"), head
    # Only the rule without ICP can take it.
    assert "127.0.0.3 CONNECT origin.test:443 HTTP/1.1" in world.http_log()
    assert world.queries("127.0.0.2") == [] and world.queries("127.0.0.3") == []
    # With the ICP rule alone it goes direct (nothing listens on 443 there) and still asks nobody.
    world.start_proxy(sections(icp_rule("127.0.0.2")))
    world.raw(b"CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n")
    assert not any(l.startswith("127.0.0.2 CONNECT") for l in world.http_log())
    assert world.queries("127.0.0.2") == []
    assert "forwarding to" not in world.native()


def test_carp_sends_each_url_where_the_hash_says(world):
    world.start_proxy(sections(icp_rule("127.0.0.2", icp="none"), icp_rule("127.0.0.3", icp="none"), carp=True))
    urls = ["http://origin.test/c%d" % i for i in range(100)]
    want = []
    for url in urls:
        key = url.replace("origin.test/", "origin.test:80/")  # the request's full URL
        scores = {m: carp(key, m) for m in ("127.0.0.2", "127.0.0.3")}
        best = max(scores, key=scores.get)
        want.append("direct" if carp(key, OWN_NAME) >= scores[best] else best)
    assert len(set(want)) == 3, want  # the fixture shows all three outcomes
    for _ in range(2):
        got = world.get(urls)
        assert [t for _, t, _ in got] == want
        assert all(s == 200 for s, _, _ in got)
    assert fwproc.wait_for(lambda: world.access().count("NONE/127.0.0.") == 2 * (100 - want.count("direct")), 10)
    assert world.queries("127.0.0.2") == [] and world.queries("127.0.0.3") == []
    head = world.raw(b"CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n")
    assert not any("CONNECT" in l for l in world.http_log()), head


class SquidSibling:
    """A real squid on 127.0.0.2 (HTTP 3128, ICP 3130) inside the namespace, caching in memory."""

    def __init__(self, world):
        self.world = world
        # squid's unprivileged user must reach its files: the test's own directory is private.
        self.dir = tempfile.mkdtemp(prefix="fw-squid-icp-")
        os.chmod(self.dir, 0o777)
        self.access_log = os.path.join(self.dir, "access.log")
        conf = os.path.join(self.dir, "squid.conf")
        user = ["cache_effective_user proxy"] if os.getuid() == 0 else []
        with open(conf, "w") as f:
            f.write("\n".join(user + [
                "http_port 127.0.0.2:3128", "icp_port 3130", "udp_incoming_address 127.0.0.2",
                "icp_access allow all", "http_access allow all", "cache_mem 16 MB",
                "maximum_object_size_in_memory 1 MB", "pid_filename %s/squid.pid" % self.dir,
                "cache_log %s/cache.log" % self.dir, "access_log stdio:%s squid" % self.access_log,
                "cache_store_log none", "coredump_dir %s" % self.dir,
                "visible_hostname squid-sibling", "pinger_enable off", "client_db off", "log_icp_queries off", "shutdown_lifetime 1 seconds", "logfile_rotate 0",
                "dns_nameservers 127.0.0.1", "hosts_file /etc/hosts",
            ]) + "\n")
        self.proc = world.ns.popen(["/usr/sbin/squid", "-N", "-f", conf], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        up = fwproc.wait_for(lambda: self.proc.poll() is not None or (
            world.listening("127.0.0.2", 3128) and world.listening("127.0.0.2", 3130, "udp")), fwproc.START_SECS)
        if not up or self.proc.poll() is not None:
            self.stop()
            raise AssertionError("squid did not start: " + fwproc.read(os.path.join(self.dir, "cache.log"))[-2000:])

    def log(self):
        return fwproc.read(self.access_log)

    def stop(self):
        fwproc.stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def squid_world(tmp_path):
    if not netns.available():
        pytest.skip("private namespaces are not available here")
    if not os.path.exists("/usr/sbin/squid"):
        pytest.skip("squid is not installed")
    w = World(tmp_path, peers=())
    squid = None
    try:
        squid = SquidSibling(w)
        yield w, squid
    finally:
        if squid:
            squid.stop()
        w.stop()


def test_squid_sibling_hit(squid_world):
    world, squid = squid_world
    # Warm squid's cache through squid itself; the origin allows an hour of freshness.
    r = world.ns.run(["curl", "-sS", "--max-time", "20", "-x", "127.0.0.2:3128", "-o", "/dev/null", "-w",
                      "%{http_code}", "http://origin.test/warm"])
    assert (r.returncode, r.stdout) == (0, "200"), r.stderr
    assert fwproc.wait_for(lambda: "origin.test/warm" in squid.log(), 10)
    world.start_proxy(sections(icp_rule("127.0.0.2", icp="sibling")))

    [(status, _, body)] = world.get(["http://origin.test/warm"])
    assert "ICP: response opcode from 127.0.0.2:3130: ICP_OP_HIT" in world.native()
    assert "forwarding: forwarding to 127.0.0.2:3128" in world.native()
    assert world.origin_log() == ["127.0.0.1 /warm"]  # only squid's own fetch reached the origin
    # Debian's squid 5.7 dies right after it answers a version 3 query, before the request that
    # follows the HIT reaches it; a squid that survives serves the copy it holds.
    if squid.proc.poll() is None:
        assert (status, body) == (200, "origin /warm\n")
        assert wait_access(world, "SIBLING_HIT/127.0.0.2"), world.access()
        assert fwproc.wait_for(lambda: squid.log().count("origin.test/warm") == 2, 10), squid.log()


def test_squid_sibling_miss_goes_direct(squid_world):
    world, squid = squid_world
    world.start_proxy(sections(icp_rule("127.0.0.2", icp="sibling")))
    [(status, tag, body)] = world.get(["http://origin.test/cold"])
    assert (status, body) == (200, "origin /cold\n")
    assert "ICP: response opcode from 127.0.0.2:3130: ICP_OP_MISS" in world.native()
    assert "forwarding to" not in world.native()
    assert "origin.test/cold" not in squid.log()


def test_a_revalidation_asks_no_icp_peer_and_goes_direct(world):
    world.mode("127.0.0.2", answer="hit")
    world.start_proxy(sections(icp_rule("127.0.0.2"), caching=True), args=["-d", DEBUG_LOGLEVEL],
                      env=dict(fwproc.ENV, FERNWATCH_TEST_CACHE_PAUSE="0:0"))
    # The parent's answer carries no dates: its stored copy is stale at once.
    [(status, tag, body)] = world.get(["http://origin.test/v"])
    assert (status, tag) == (200, "127.0.0.2")
    assert len(world.queries("127.0.0.2")) == 1
    assert "create: http://origin.test" in world.native()
    # The connection's end comes after the request let go of the object it filled.
    assert fwproc.wait_for(lambda: "disconnected after making" in world.native(), 10), world.native()
    [(status, tag, body)] = world.get(["http://origin.test/v"])
    # The conditional request went to the origin itself, without a query first.
    assert (status, tag, body) == (200, "direct", "origin /v\n")
    assert [l.split()[1] for l in world.origin_log()] == ["/v"]
    assert len(world.queries("127.0.0.2")) == 1
    assert len([l for l in world.http_log() if "/v " in l]) == 1
    assert wait_access(world, "TCP_REFRESH_MISS/200"), world.access()
