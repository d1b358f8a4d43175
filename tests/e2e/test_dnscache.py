"""The process-wide DNS cache under more distinct names than it holds. Names of the form 127.N
resolve to 127.0.0.N without any name server, yet are not address literals, so each one is a cache
entry; a port nothing listens on makes every request a quick refusal."""
import socket

import fwproc
from origins import road_config

CACHE_MAX = 16384  # the cache's entry limit
TRIM = 1024        # entries a full cache drops at once


def exchange(conn, host, port):
    """One request on the keep-alive connection `conn`; returns the status line, or None when the
    proxy closed the connection or answered without a length (the connection is then done)."""
    conn.sendall(b"GET http://%s:%d/ HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, port, host, port))
    f = conn.makefile("rb")
    status = f.readline()
    if not status:
        return None
    length = None
    for _ in range(200):
        line = f.readline()
        if line in (b"\r\n", b"\n", b""):
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    if length is None:
        return None  # a close-delimited answer: the connection is done
    f.read(length)
    return status


class RoadProxy(fwproc.Proxy):
    """A proxy on a port picked free, picked again when taken before the bind."""

    def __init__(self, directory):
        self.port = fwproc.free_port()
        super().__init__(directory, road_config(self.port), free_ports=[self.port])

    def port_changed(self, old, new):
        self.port = new


def test_cache_stays_capped_and_serves_beyond_its_limit(tmp_path):
    with fwproc.closed_port() as refused, RoadProxy(tmp_path) as proxy:
        conn = None
        answered = 0
        # Enough names to fill the cache and make it drop a batch twice, but not a third time.
        names = CACHE_MAX + 2 * TRIM
        for n in range(1, names + 1):
            if conn is None:
                conn = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
            status = exchange(conn, b"127.%d" % n, refused)
            answered += status is not None and status.startswith(b"HTTP/1.")
            if status is None:
                conn.close()
                conn = None
        if conn:
            conn.close()
        assert answered == names
        full = "DNS: cache: full at %d entries, dropped 0 expired and %d oldest" % (CACHE_MAX, TRIM)
        assert fwproc.wait_for(lambda: proxy.log_text().count(full) == 2), proxy.log_text()[-3000:]
        assert "DNS: cache: full at %d" % (CACHE_MAX + 1) not in proxy.log_text()
