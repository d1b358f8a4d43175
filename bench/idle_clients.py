#!/usr/bin/env python3
"""Idle keep-alive clients: parks N clients (default 10,000) on a FernWatch (release build), each after one
request, and reports the resident memory each parked client costs, the threads the idle process keeps, the
latency of requests made on random parked clients while the others stay idle, and whether the threads go back
to the baseline afterwards. Raises the descriptor limit for itself and the proxy; everything is on 127.0.0.1.
"""
import argparse
import os
import random
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(fn, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.05)
    return fn()


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def start_proxy(binary, work, port, extra):
    conf = os.path.join(work, "fernwatch.xml")
    with open(conf, "w") as f:
        f.write("""<?xml version="1.0" ?>
<fernwatch>
<general><hostname>localhost</hostname><note></note><linelength>80</linelength><poolsize>32</poolsize>
<pooltimeout>30</pooltimeout><general><enabled>true</enabled><comment></comment><profile_list></profile_list>
<ctimeout>30</ctimeout><timeout>60</timeout><keeptimeout>600</keeptimeout><maxdbuffer>4M</maxdbuffer>
<maxubuffer>1M</maxubuffer><bufferwait>0</bufferwait><cportrange>443</cportrange><encodemime></encodemime>
<compressout>false</compressout><compressin>false</compressin><xforwardedfor>false</xforwardedfor><via>true</via>
</general></general>
<network><listen><enabled>true</enabled><comment></comment><port>%d</port><address>127.0.0.1</address></listen>
</network>
</fernwatch>
""" % port)
    proc = subprocess.Popen([binary, "-f", "-d", "0", "-c", conf, "-s", os.path.join(ROOT, "etc", "section.xml"),
                             "-l", os.path.join(work, "native.log"), "-a", os.path.join(work, "access.log")] + extra,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 20):
        proc.kill()
        sys.exit("fernwatch did not start")
    time.sleep(0.5)  # a benchmark, not a test: the service threads settle
    return proc


def request(port_target):
    # Port 1 on loopback refuses at once: every request gets a quick 503 without any origin.
    return b"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = s.recv(65536)
        if not piece:
            raise ConnectionError("closed")
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += s.recv(65536)
    return head


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=os.path.join(ROOT, "build-rel", "fernwatch"))
    ap.add_argument("--clients", type=int, default=10000)
    ap.add_argument("--probes", type=int, default=200, help="requests on random parked clients")
    ap.add_argument("--proxy-args", default="-b 0:0")
    args = ap.parse_args()
    need = args.clients + 1000  # each side holds one descriptor per client
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        sys.exit("the descriptor limit (hard %d) is below %d" % (hard, need))
    resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))  # the proxy inherits it

    work = tempfile.mkdtemp(prefix="fw-idle-")
    port = free_port()
    proxy = start_proxy(args.binary, work, port, args.proxy_args.split())
    clients = []
    try:
        base_threads = threads(proxy.pid)
        base_rss = status_kib(proxy.pid, "VmRSS")
        started = time.monotonic()
        for _ in range(args.clients):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(request(port))
            read_answer(s)
            clients.append(s)
        park_secs = time.monotonic() - started
        # Idle workers end after their wait; then only the pool holds the clients.
        settled = wait_for(lambda: threads(proxy.pid) <= base_threads, 60)
        idle_threads = threads(proxy.pid)
        rss = status_kib(proxy.pid, "VmRSS")
        rnd = random.Random(1)
        lat = []
        for s in rnd.sample(clients, min(args.probes, len(clients))):
            t = time.perf_counter()
            s.sendall(request(port))
            read_answer(s)
            lat.append((time.perf_counter() - t) * 1000)
            time.sleep(0.005)
        lat.sort()
        alive = sum(1 for s in clients if not selectors_closed(s))
        for s in clients:
            s.close()
        back = wait_for(lambda: threads(proxy.pid) <= base_threads, 60)
        print("%d clients parked in %.1f s, one request each; proxy %s" % (args.clients, park_secs, args.proxy_args))
        print("threads: idle baseline %d, with every client parked %d (%s), after closing %d (%s)" %
              (base_threads, idle_threads, "settled" if settled else "NOT settled", threads(proxy.pid),
               "back to baseline" if back else "NOT back"))
        print("resident memory: %d KiB before, %d KiB parked: %.1f KiB per parked client" %
              (base_rss, rss, (rss - base_rss) / args.clients))
        print("requests on %d random parked clients: p50 %.2f ms, p99 %.2f ms, max %.2f ms; %d clients still open" %
              (len(lat), lat[len(lat) // 2], lat[int(len(lat) * 0.99) - 1], lat[-1], alive))
    finally:
        for s in clients:
            s.close()
        proxy.send_signal(signal.SIGTERM)
        try:
            proxy.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proxy.kill()
        shutil.rmtree(work, ignore_errors=True)


def selectors_closed(s):
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ)
    ready = sel.select(0)
    sel.close()
    return bool(ready)


if __name__ == "__main__":
    main()
