"""The ICP server end to end: a table of datagrams sent from a raw UDP socket, the server absent with
ICP port 0, and a real squid that has the proxy as its ICP sibling and asks it about its own requests."""
import os
import shutil
import socket
import struct
import subprocess
import tempfile

import pytest

import fwproc
from origins import ScriptedOrigin, road_config

ICP_OP_INVALID, ICP_OP_QUERY, ICP_OP_HIT, ICP_OP_MISS, ICP_OP_SECHO = 0, 1, 2, 3, 10
REPLY_OPCODES = [(0, "ICP_OP_INVALID"), (2, "ICP_OP_HIT"), (3, "ICP_OP_MISS"), (4, "ICP_OP_ERR"),
                 (21, "ICP_OP_MISS_NOFETCH"), (22, "ICP_OP_DENIED"), (23, "ICP_OP_HIT_OBJ")]


def cache_section(icpport):
    return ("<cache><enabled>true</enabled><serve_violations>false</serve_violations><memory_size>64M</memory_size>"
            "<memory_free_extra>8M</memory_free_extra><min_object_size>0</min_object_size>"
            "<max_object_size>8M</max_object_size><prefetch_window>60</prefetch_window>"
            "<icpport>%d</icpport><icptimeout>1000</icptimeout><store_policy>bytes</store_policy>"
            "<journal_lines>0</journal_lines><clean_interval>0</clean_interval></cache>\n" % icpport)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def udp_sockets(pid):
    """Local ports of the UDP sockets process `pid` holds."""
    inodes = {}
    for table in ("/proc/%d/net/udp" % pid, "/proc/%d/net/udp6" % pid):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    inodes[fields[9]] = int(fields[1].rsplit(":", 1)[1], 16)
        except OSError:
            pass
    ports = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            ports.append(inodes[link[8:-1]])
    return ports


class IcpProxy(fwproc.Proxy):
    """A proxy listening on 127.0.0.1 with its ICP server on a UDP port picked free (0: none). A port
    taken between the pick and the bind is picked again."""

    def __init__(self, directory, icpport=None):
        self.port = fwproc.free_port()
        self.icpport = free_udp_port() if icpport is None else icpport
        super().__init__(directory, self._config())
        self.free_ports = [self.port]

    def _config(self):
        return road_config(self.port).replace("</fernwatch>", cache_section(self.icpport) + "</fernwatch>")

    def port_changed(self, old, new):
        self.port = new

    def start(self, ready=None, timeout=fwproc.START_SECS):
        if self.icpport == 0:
            return super().start(ready, timeout)
        for attempt in range(5):
            super().start(ready, timeout)
            listening = "ICP: network: listening on port *:%d" % self.icpport
            failed = "ICP: failed to start ICP thread"
            fwproc.wait_for(lambda: listening in self.log_text() or failed in self.log_text())
            if listening in self.log_text():
                return self
            assert failed in self.log_text(), self.log_text()
            self.stop()
            os.replace(self.log, self.log + ".icp-bind-failed.%d" % attempt)
            self.icpport = free_udp_port()
            self.config_text = self._config()
            fwproc.write_config(self.dir, self.config_text)
        raise AssertionError("ICP server did not start")


@pytest.fixture(scope="module")
def icp_proxy(tmp_path_factory):
    with IcpProxy(tmp_path_factory.mktemp("icp")) as p:
        yield p


def message(opcode, number, payload=b"", version=3, length=None, options=0x80000000, option_data=0xff0,
            sender="127.0.0.9"):
    """An ICP message; `length` overrides the length field."""
    if length is None:
        length = 20 + len(payload)
    return struct.pack("!BBHIII4s", opcode, version, length, number, options, option_data,
                       socket.inet_aton(sender)) + payload


def query(number, url, requester="127.0.0.1", **kw):
    return message(ICP_OP_QUERY, number, socket.inet_aton(requester) + url + b"\0", **kw)


def parse(datagram):
    opcode, version, length, number, options, option_data, sender = struct.unpack("!BBHIII4s", datagram[:20])
    return dict(opcode=opcode, version=version, length=length, number=number, options=options,
                option_data=option_data, sender=socket.inet_ntoa(sender), payload=datagram[20:])


class Client:
    """A UDP socket on 127.0.0.1 talking to the proxy's ICP port."""

    def __init__(self, proxy):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(10)
        self.to = ("127.0.0.1", proxy.icpport)

    def send(self, datagram):
        self.sock.sendto(datagram, self.to)

    def receive(self):
        data, sender = self.sock.recvfrom(70000)
        assert sender == self.to
        return parse(data)

    def close(self):
        self.sock.close()


URL = b"http://origin.test/x"

# (what, datagram, reply opcode or None for no reply, the log line the server writes)
DATAGRAMS = [
    ("length field 19", message(ICP_OP_QUERY, 1, length=19), None, "ICP: error: ICP packet too short"),
    ("datagram of 12 bytes", message(ICP_OP_QUERY, 2)[:12], None, "ICP: error: ICP packet too short"),
    ("length field beyond the datagram", query(3, URL, length=60), None,
     "ICP: error: ICP packet length field 60 differs from its datagram of 45 bytes"),
    ("length field short of the datagram", query(4, URL, length=30), None,
     "ICP: error: ICP packet length field 30 differs from its datagram of 45 bytes"),
    ("length 24", message(ICP_OP_QUERY, 5, socket.inet_aton("127.0.0.1")), ICP_OP_INVALID,
     "ICP: error: received ICP QUERY with no payload"),
    ("URL without its NUL", message(ICP_OP_QUERY, 6, socket.inet_aton("127.0.0.1") + URL), ICP_OP_INVALID,
     "ICP: error: received ICP QUERY with no payload"),
    ("opcode SECHO", message(ICP_OP_SECHO, 7, URL + b"\0"), ICP_OP_INVALID,
     "ICP: error: unhandled ICP opcode: ICP_OP_SECHO"),
    ("opcode 99", message(99, 8), ICP_OP_INVALID, "ICP: error: unhandled ICP opcode: ICP_OP_UNKNOWN"),
    ("URL that does not parse", query(9, b"no url at all"), ICP_OP_INVALID,
     "ICP: error: received invalid URL in query"),
] + [
    # An answer is never answered: the answer to it would be one too, and two servers, or one
    # datagram forged with the server's own address, would bounce messages without end.
    ("reply opcode %s" % name, message(op, 0x100 + op, URL + b"\0"), None,
     "ICP: error: ICP %s from 127.0.0.1:" % name)
    for op, name in REPLY_OPCODES
]


@pytest.mark.parametrize("what,datagram,want,line", DATAGRAMS, ids=[d[0] for d in DATAGRAMS])
def test_datagram_table(icp_proxy, what, datagram, want, line):
    client = Client(icp_proxy)
    try:
        before = icp_proxy.log_text().count(line)
        client.send(datagram)
        # The server handles datagrams in order: the next reply to arrive answers either this
        # datagram or, when it gets none, the query sent after it.
        follow_up = 0x7000 + len(what)
        client.send(query(follow_up, b"http://origin.test/follow-up"))
        reply = client.receive()
        if want is None:
            assert reply["number"] == follow_up and reply["opcode"] == ICP_OP_MISS
        else:
            number = struct.unpack("!I", datagram[4:8])[0]
            assert reply == dict(opcode=want, version=3, length=20, number=number, options=0x80000000,
                                 option_data=0xff0, sender="127.0.0.9", payload=b"")
            assert client.receive()["number"] == follow_up
        assert icp_proxy.wait_log("ICP: miss: http://origin.test:80/follow-up")
        assert fwproc.wait_for(lambda: icp_proxy.log_text().count(line) > before), icp_proxy.log_text()
    finally:
        client.close()


def forged_from_itself(port, datagram):
    """Sends `datagram` to 127.0.0.1:`port` as if it came from that very address and port."""
    udp = struct.pack("!HHHH", port, port, 8 + len(datagram), 0)  # checksum 0: none
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP) as raw:
        raw.settimeout(10)
        raw.sendto(udp + datagram, ("127.0.0.1", port))


@pytest.mark.skipif(os.geteuid() != 0, reason="forging a source address needs a raw socket")
def test_invalid_from_its_own_address_is_dropped_once(tmp_path):
    with IcpProxy(tmp_path) as proxy:
        dropped = "ICP: error: ICP ICP_OP_INVALID from 127.0.0.1:%d is not a request, dropped" % proxy.icpport
        forged_from_itself(proxy.icpport, message(ICP_OP_INVALID, 0x4242))
        assert proxy.wait_log(dropped), proxy.log_text()[-2000:]
        # Still serving: a query sent after the forged message is answered.
        client = Client(proxy)
        try:
            client.send(query(0x4343, b"http://origin.test/after-the-loop"))
            reply = client.receive()
            assert (reply["number"], reply["opcode"]) == (0x4343, ICP_OP_MISS)
            assert proxy.wait_log("ICP: miss: http://origin.test:80/after-the-loop")
        finally:
            client.close()
        text = proxy.log_text()
        assert text.count(dropped) == 1 and "unhandled ICP opcode" not in text, text[-2000:]


def test_query_answered_miss_with_the_url_as_sent(icp_proxy):
    assert "ICP: network: listening on port *:%d" % icp_proxy.icpport in icp_proxy.log_text()
    client = Client(icp_proxy)
    try:
        client.send(query(0x12345678, URL, version=2, options=0x1, option_data=0x2, sender="127.0.0.7"))
        assert client.receive() == dict(opcode=ICP_OP_MISS, version=2, length=20 + len(URL) + 1, number=0x12345678,
                                        options=0x1, option_data=0x2, sender="127.0.0.7", payload=URL + b"\0")
        assert icp_proxy.wait_log("ICP: miss: http://origin.test:80/x")
        # The reply names the URL as the peer wrote it; the look-up and the log use its normal form.
        odd = b"HTTP://Origin.TEST:8080/y"
        client.send(query(0x1, odd + b"\0trailing bytes"))
        reply = client.receive()
        assert (reply["opcode"], reply["payload"], reply["length"]) == (ICP_OP_MISS, odd + b"\0", 20 + len(odd) + 1)
        assert icp_proxy.wait_log("ICP: miss: http://origin.test:8080/y")
    finally:
        client.close()


def test_no_udp_socket_with_port_zero(tmp_path):
    with IcpProxy(tmp_path, icpport=0) as proxy:
        assert udp_sockets(proxy.proc.pid) == []
        assert "ICP: network: listening" not in proxy.log_text()
        assert "failed to start ICP thread" not in proxy.log_text()


def test_icp_socket_is_the_only_udp_socket(icp_proxy):
    assert udp_sockets(icp_proxy.proc.pid) == [icp_proxy.icpport]


class SiblingSquid:
    """A real squid on `address` that has the proxy as its ICP sibling, caching in memory, with its
    own configuration, logs and pid file; stopped by its PID."""

    def __init__(self, address, proxy):
        # squid's unprivileged user must reach its files: the test's own directory is private.
        self.dir = tempfile.mkdtemp(prefix="fw-squid-icp-")
        os.chmod(self.dir, 0o777)
        self.address = address
        self.access_log = os.path.join(self.dir, "access.log")
        self.proc = None
        for _ in range(5):  # ports taken between the pick and the bind are picked again
            self.port = free_port_on(address, socket.SOCK_STREAM)
            self.icp_port = free_port_on(address, socket.SOCK_DGRAM)
            self._write_config(proxy)
            self.proc = subprocess.Popen(["/usr/sbin/squid", "-N", "-f", self.conf], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            if fwproc.wait_for(lambda: self.proc.poll() is not None or
                               (fwproc.listening(self.proc.pid, self.port) and
                                "Accepting ICP messages" in self.cache_log()), timeout=30) \
                    and self.proc.poll() is None:
                return
            self.stop()
        raise AssertionError("squid did not start: " + self.cache_log()[-2000:])

    def _write_config(self, proxy):
        self.conf = os.path.join(self.dir, "squid.conf")
        user = ["cache_effective_user proxy"] if os.getuid() == 0 else []
        with open(self.conf, "w") as f:
            f.write("\n".join(user + [
                "http_port %s:%d" % (self.address, self.port),
                "icp_port %d" % self.icp_port,
                "udp_incoming_address %s" % self.address,
                "icp_access allow all",
                # The proxy answers from 127.0.0.1, the address squid asks.
                "cache_peer 127.0.0.1 sibling %d %d no-digest" % (proxy.port, proxy.icpport),
                # Ask the sibling about every request, and wait for its answer: no going direct on a
                # short round-trip time, no query time-out guessed from earlier answers.
                "pinger_enable off", "minimum_direct_rtt 0", "icp_query_timeout 10000", "digest_generation off",
                # Section 12 logs each ICP answer squid receives.
                "debug_options ALL,1 12,3",
                "pid_filename %s/squid.pid" % self.dir,
                "cache_log %s/cache.log" % self.dir,
                "access_log stdio:%s squid" % self.access_log,
                "cache_store_log none", "coredump_dir %s" % self.dir, "netdb_filename none",
                "cache_mem 8 MB", "visible_hostname squid-icp",
                "shutdown_lifetime 1 seconds", "logfile_rotate 0",
                "http_access allow all",
            ]) + "\n")

    def cache_log(self):
        return fwproc.read(os.path.join(self.dir, "cache.log"))

    def log(self):
        return fwproc.read(self.access_log)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stop(self):
        fwproc.stop_process(self.proc)


def free_port_on(address, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def cacheable_origin():
    def handler(conn, head, body):
        path = head.split(b" ")[1]
        conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Type: text/plain\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(path) + path)
        return True
    return ScriptedOrigin(handler).start()


def test_squid_sibling_gets_miss_answers(icp_proxy):
    origin = cacheable_origin()
    errors = icp_proxy.log_text().count("ICP: error")
    squid = SiblingSquid("127.0.0.3", icp_proxy)
    try:
        for n in range(3):
            url = "http://127.0.0.1:%d/sibling-%d" % (origin.port, n)
            p = subprocess.run(["curl", "-sS", "--max-time", "20", "-x", "127.0.0.3:%d" % squid.port, url],
                               capture_output=True, timeout=30)
            assert p.returncode == 0 and p.stdout == b"/sibling-%d" % n, p.stderr
            # squid's own query reached the server, squid received the MISS, and went direct.
            assert icp_proxy.wait_log("ICP: miss: http://127.0.0.1:%d/sibling-%d" % (origin.port, n))
            assert fwproc.wait_for(lambda: "ICP_MISS from 127.0.0.1:%d for '%s'" % (icp_proxy.icpport, url)
                                   in squid.cache_log()), squid.cache_log()[-3000:]
            assert fwproc.wait_for(lambda: url in squid.log()), squid.log()
            line = [l for l in squid.log().splitlines() if url in l][-1]
            assert "TCP_MISS/200" in line and "HIER_DIRECT/" in line, line
        assert icp_proxy.log_text().count("ICP: error") == errors
    finally:
        squid.cleanup()
        origin.stop()
