"""The process-wide DNS cache under more distinct names than it holds. The proxy runs in a private
namespace whose responder answers every name below fw.test, so each name is a cache entry: the
resolver takes only names of digits and dots for addresses, and the proxy writes those as dotted
quads before it looks anything up. A port nothing listens on makes every request a quick refusal."""
import sys

import pytest

import fwproc
import netns
import nsroad

CACHE_MAX = 16384  # the cache's entry limit
TRIM = 1024        # entries a full cache drops at once
CLIENTS = 8        # requests in flight at once
CLOSED_PORT = 9    # nothing listens inside the namespace but the proxy and the responder

# Runs inside the namespace: one request per name, from several clients at once (names n, n +
# clients, ...) on keep-alive connections, each opening a new one whenever the proxy closed one;
# prints how many got a status line.
CLIENT = r"""
import socket, sys, threading
port, names, closed, clients = (int(a) for a in sys.argv[1:5])
answered = []

def client(first):
    conn = f = None
    count = 0
    for n in range(first, names + 1, clients):
        if conn is None:
            conn = socket.create_connection(("127.0.0.1", port), timeout=60)
            f = conn.makefile("rb")
        host = b"n%d.fw.test" % n
        conn.sendall(b"GET http://%s:%d/ HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, closed, host, closed))
        status = f.readline()
        length = None
        for _ in range(200):
            line = f.readline()
            if line in (b"\r\n", b"\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        count += status.startswith(b"HTTP/1.")
        if length is None:  # a close-delimited answer, or none: the connection is done
            f.close()
            conn.close()
            conn = None
        else:
            f.read(length)
    answered.append(count)

threads = [threading.Thread(target=client, args=(i + 1,)) for i in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sum(answered))
"""


def test_cache_stays_capped_and_serves_beyond_its_limit(tmp_path):
    nsroad.skip_unless_available(pytest)
    with netns.Namespace(tmp_path, names={"*.fw.test": "127.0.0.1"}) as ns:
        (tmp_path / "proxy").mkdir()
        proxy = nsroad.NsProxy(ns, tmp_path / "proxy").start()
        try:
            # Enough names to fill the cache and make it drop a batch twice, but not a third time.
            names = CACHE_MAX + 2 * TRIM
            r = ns.run([sys.executable, "-c", CLIENT, str(proxy.port), str(names), str(CLOSED_PORT),
                        str(CLIENTS)], timeout=480)
            assert r.returncode == 0 and r.stdout.strip() == str(names), (r.stdout, r.stderr[-2000:])
            full = "DNS: cache: full at %d entries, dropped 0 expired and %d oldest" % (CACHE_MAX, TRIM)
            assert fwproc.wait_for(lambda: proxy.log_text().count(full) == 2), proxy.log_text()[-3000:]
            assert "DNS: cache: full at %d" % (CACHE_MAX + 1) not in proxy.log_text()
            assert len(ns.queries()) == names
        finally:
            proxy.stop()
