"""Listeners, the network section's Listen rules and the client pool, driven over loopback."""
import os
import re
import socket
import struct
import time

import pytest

import fwproc

# Port 1 on loopback refuses at once, so every request gets a quick 503 without asking a resolver.
REQUEST = b"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"


def listen_rule(port, address="127.0.0.1", enabled=True):
    return ("<listen><enabled>%s</enabled><comment>c</comment><port>%d</port><address>%s</address></listen>"
            % ("true" if enabled else "false", port, address))


def config(rules, general=""):
    return ('<?xml version="1.0" ?>\n<fernwatch>\n<network>%s</network>\n%s</fernwatch>\n'
            % ("".join(rules), general))


def general_rule(timeout, keeptimeout):
    return ("<general><hostname>proxy.test</hostname><note></note><linelength>80</linelength>"
            "<poolsize>32</poolsize><pooltimeout>30</pooltimeout><general><enabled>true</enabled>"
            "<comment>all</comment><profile_list></profile_list><ctimeout>30</ctimeout>"
            "<timeout>%d</timeout><keeptimeout>%d</keeptimeout><maxdbuffer>4M</maxdbuffer>"
            "<maxubuffer>1M</maxubuffer><bufferwait>20</bufferwait><cportrange></cportrange>"
            "<encodemime></encodemime><compressout>false</compressout><compressin>false</compressin>"
            "<xforwardedfor>false</xforwardedfor><via>true</via></general></general>\n" % (timeout, keeptimeout))


def start(tmp_path, rules, ports, args=(), general="", fixed=()):
    """Starts a proxy with these Listen rules once every listener is open; a port of `ports` (picked free, not in
    `fixed`) whose bind fails meanwhile is replaced. Returns the proxy and the ports as they are now."""
    proxy = fwproc.Proxy(tmp_path, config=config(rules, general), args=args)
    proxy.free_ports = [p for p in ports if p not in fixed]
    proxy.start()
    return proxy, [proxy.moved_port(p) for p in ports]


def connect(port, timeout=5):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def read_response(s):
    """Reads one answer (a 503: nothing listens on the port asked for); returns its bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def is_closed(s):
    """True once the proxy has closed the connection (end of data or reset), without waiting."""
    saved = s.gettimeout()
    s.settimeout(0)  # a socket with a time-out would first wait for readability
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
    finally:
        s.settimeout(saved)


def threads_of(proxy):
    return len(os.listdir("/proc/%d/task" % proxy.proc.pid))


@pytest.mark.parametrize("enabled,port_kind,address,opens", [
    (True, "port", "127.0.0.1", True),
    (False, "port", "127.0.0.1", False),
    (True, "inactive", "127.0.0.1", False),
    (True, "port", "", True),
])
def test_listen_rules(tmp_path, enabled, port_kind, address, opens):
    port, marker = fwproc.free_ports(2)
    rule_port = port if port_kind == "port" else -1
    # A second, plain rule shows start-up has finished with the rules.
    proxy, (port, marker) = start(tmp_path, [listen_rule(rule_port, address, enabled), listen_rule(marker)],
                                  [port, marker], fixed=() if enabled and port_kind == "port" else (port,))
    try:
        log = proxy.log_text()
        line = "listening on %s:%d" % (address, port)
        assert (line in log) == opens, log
        if opens:
            with connect(port) as s:
                s.sendall(REQUEST)
                assert read_response(s).startswith(b"HTTP/1.1 503 ")
        else:
            with pytest.raises(ConnectionRefusedError):
                connect(port).close()
        assert "listening on %s:-1" % address not in log
    finally:
        proxy.stop()


def test_socket_option_lines(tmp_path):
    port, = fwproc.free_ports(1)
    with open("/proc/sys/net/core/somaxconn") as f:
        somaxconn = int(f.read())
    proxy, (port,) = start(tmp_path, [listen_rule(port)], [port], args=["-b", "16384:32768", "-k", "600:30:5"])
    try:
        log = proxy.log_text()
        for text in [
            "network: default system somaxconn: %d\n" % somaxconn,
            "network: TCP Buffer size for client->fernwatch->website in bytes Requested[16384], Allowed[",
            "network: TCP Buffer size for client<-fernwatch<-website in bytes Requested[32768], Allowed[",
            "network: Changed TCP_KEEPIDLE to 600 seconds\n",
            "network: Changed TCP_KEEPINTVL to 30 seconds\n",
            "network: Changed TCP_KEEPCNT to 5 probes\n",
        ]:
            assert text in log, text
        assert re.search(r"network: System Default TCP Buffer size for client->fernwatch->website \d+ bytes\n", log)
        assert re.search(r"network: System Default TCP Buffer size for client<-fernwatch<-website \d+ bytes \n", log)
        for name, unit in (("TCP_KEEPIDLE", "seconds"), ("TCP_KEEPINTVL", "seconds"), ("TCP_KEEPCNT", "probes")):
            assert re.search(r"network: System Default %s \d+ %s\n" % (name, unit), log)
    finally:
        proxy.stop()


@pytest.mark.parametrize("option,first,second", [("0:0", False, False), ("0:65536", False, True)])
def test_buffer_size_zero_leaves_that_side_to_the_kernel(tmp_path, option, first, second):
    port, = fwproc.free_ports(1)
    proxy, (port,) = start(tmp_path, [listen_rule(port)], [port], args=["-b", option])
    try:
        log = proxy.log_text()
        assert "System Default TCP Buffer size for client->fernwatch->website" in log
        assert ("TCP Buffer size for client->fernwatch->website in bytes Requested[" in log) == first
        assert ("TCP Buffer size for client<-fernwatch<-website in bytes Requested[65536]" in log) == second
        with connect(port) as s:
            s.sendall(REQUEST)
            assert read_response(s).startswith(b"HTTP/1.1 503")
    finally:
        proxy.stop()


def test_taken_port_fails_and_others_serve(tmp_path):
    taken, good = fwproc.free_ports(2)
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", taken))
    blocker.listen(1)
    try:
        proxy, (taken, good) = start(tmp_path, [listen_rule(taken), listen_rule(good)], [taken, good], fixed=(taken,))
        try:
            assert "network: error: failed to bind to 127.0.0.1:%d\n" % taken in proxy.log_text()
            with connect(good) as s:
                s.sendall(REQUEST)
                assert read_response(s).startswith(b"HTTP/1.1 503")
        finally:
            proxy.stop()
    finally:
        blocker.close()


def test_twenty_one_rules_open_twenty(tmp_path):
    ports = fwproc.free_ports(21)
    # The 21st rule finds no free listener slot: its failure is the point, not a taken port.
    proxy, ports = start(tmp_path, [listen_rule(p) for p in ports], ports, fixed=(ports[20],))
    try:
        log = proxy.log_text()
        assert log.count("network: listening on ") == 20
        assert "network: error: failed to bind to 127.0.0.1:%d\n" % ports[20] in log
        with pytest.raises(ConnectionRefusedError):
            connect(ports[20]).close()
        with connect(ports[0]) as a, connect(ports[19]) as b:
            for s in (a, b):
                s.sendall(REQUEST)
                assert read_response(s).startswith(b"HTTP/1.1 503")
    finally:
        proxy.stop()


def test_pool_timeouts_first_request_and_keepalive(tmp_path):
    port, = fwproc.free_ports(1)
    proxy, (port,) = start(tmp_path, [listen_rule(port)], [port],
                  general=general_rule(timeout=1, keeptimeout=8))
    try:
        kept = connect(port, timeout=20)
        kept.sendall(REQUEST)
        assert b"Connection: keep-alive" in read_response(kept)
        fresh = connect(port, timeout=20)
        # The silent new client goes after the first-request time-out ...
        assert fwproc.wait_for(lambda: is_closed(fresh), timeout=15)
        # ... while the client that made a request is still held for its keep-alive time-out.
        assert not is_closed(kept)
        assert fwproc.wait_for(lambda: is_closed(kept), timeout=30)
        log = proxy.log_text()
        assert "network: 127.0.0.1 disconnected after making 0 requests\n" in log
        assert "network: 127.0.0.1 disconnected after making 1 requests\n" in log
        fresh.close()
        kept.close()
    finally:
        proxy.stop()


def test_pooled_connection_is_handed_over_promptly(tmp_path):
    port, = fwproc.free_ports(1)
    proxy, (port,) = start(tmp_path, [listen_rule(port)], [port], args=["-C", "5"])
    try:
        with connect(port) as s:
            s.sendall(REQUEST)
            read_response(s)
            times = []
            for _ in range(5):
                time.sleep(0.3)  # parked again, the pool thread inside a 5 s poll
                t = time.monotonic()
                s.sendall(REQUEST)
                assert read_response(s).startswith(b"HTTP/1.1 503")
                times.append(time.monotonic() - t)
        # Far below the pool thread's 5 s poll: the wake-up handed the connection over, not a time-out.
        assert min(times) < 2.5, times
    finally:
        proxy.stop()


def rss_kib(proxy):
    for line in fwproc.read("/proc/%d/status" % proxy.proc.pid).splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_five_hundred_idle_keepalive_connections_need_no_workers(tmp_path):
    """The bounded form of bench/idle_clients.py: parked clients hold no thread and little memory."""
    port, = fwproc.free_ports(1)
    proxy = fwproc.Proxy(tmp_path, config=config([listen_rule(port)], general_rule(timeout=60, keeptimeout=120)),
                         free_ports=[port])
    # Freed memory goes back at once, so resident memory shows what the parked clients hold.
    proxy.env = dict(fwproc.ENV, ASAN_OPTIONS=fwproc.ENV.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    proxy.start()
    port = proxy.moved_port(port)
    clients = []
    try:
        with connect(port, timeout=20) as s:  # the first request's one-time costs go into the baseline
            s.sendall(REQUEST)
            read_response(s)
        assert fwproc.wait_for(lambda: threads_of(proxy) <= proxy.idle_threads, timeout=20)
        before = rss_kib(proxy)
        for _ in range(500):
            s = connect(port, timeout=20)
            s.sendall(REQUEST)
            assert b"keep-alive" in read_response(s)
            clients.append(s)
        # Idle workers end after their one-second wait; the pool alone holds the 500 clients.
        assert fwproc.wait_for(lambda: threads_of(proxy) <= proxy.idle_threads, timeout=20), threads_of(proxy)
        assert rss_kib(proxy) - before < 500 * 50, (before, rss_kib(proxy))
        assert not any(is_closed(s) for s in clients)
        for s in clients[::100]:
            s.sendall(REQUEST)
            assert read_response(s).startswith(b"HTTP/1.1 503")
    finally:
        for s in clients:
            s.close()
    try:
        assert fwproc.wait_for(lambda: threads_of(proxy) <= proxy.idle_threads, timeout=20), threads_of(proxy)
    finally:
        proxy.stop()


def test_reset_while_pooled_closes_without_worker(tmp_path):
    port, = fwproc.free_ports(1)
    proxy, (port,) = start(tmp_path, [listen_rule(port)], [port], args=["-d", "268435455"])
    try:
        s = connect(port)
        assert proxy.wait_log("poll received wakeup")  # parked in the pool
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # sends a reset
        assert proxy.wait_log("disconnected after making 0 requests")
        log = proxy.log_text()
        line = [l for l in log.splitlines() if "disconnected after making 0 requests" in l][0]
        client_id = fwproc.LINE_RE.match(line).group(1)
        assert client_id == "1"
        assert not any("process: keepalive_client" in l for l in log.splitlines()
                       if fwproc.LINE_RE.match(l) and fwproc.LINE_RE.match(l).group(1) == client_id)
    finally:
        proxy.stop()


def test_thread_exhaustion_closes_extra_clients(tmp_path):
    port, = fwproc.free_ports(1)
    proxy, (port,) = start(tmp_path, [listen_rule(port)], [port], args=["-t", "8"],
                  general=general_rule(timeout=30, keeptimeout=30))
    clients = []
    try:
        # Each client sends half a request, so its worker stays busy reading; eight slots cannot
        # hold a worker for every one of twelve clients.
        for _ in range(12):
            s = connect(port, timeout=20)
            s.sendall(b"GET / HTTP/1.1\r\n")
            clients.append(s)
        assert fwproc.wait_for(lambda: sum(is_closed(s) for s in clients) >= 5, timeout=15)
        closed = [s for s in clients if is_closed(s)]
        assert 5 <= len(closed) < 12
        # The busy ones are still served once their requests are complete.
        busy = [s for s in clients if s not in closed]
        busy[0].sendall(b"Host: x\r\n\r\n")
        assert read_response(busy[0]).startswith(b"HTTP/1.1 503")
    finally:
        for s in clients:
            s.close()
        proxy.stop()
