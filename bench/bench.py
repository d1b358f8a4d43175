#!/usr/bin/env python3
"""Loopback benchmark: wrk against nginx directly and through FernWatch, side by side.

Starts nginx serving files of 1 KiB, 64 KiB and 1 MiB and a FernWatch (release build) with the
access log on, runs wrk with keep-alive connections for each size, through the proxy with
absolute-URL requests and then directly (each after a one-second warm-up run), and prints requests per
second, latency percentiles, the ratio proxy/direct and the proxy's CPU time (user plus system, from
/proc) per request. With --baseline BINARY a second proxy with the same options runs that binary and
is measured beside the first, size by size, so two builds compare within one run. With --rounds N
every size is measured N times, direct nginx and the proxies taking turns, and the medians are printed
(a ratio is the median of the ratios of the turns). Then it times a 100 MiB GET directly and
through a CONNECT tunnel of each proxy and prints both bandwidths and their ratio. The origin is as
strong as the machine allows: nginx with 4 workers, sendfile off, tcp_nodelay on, open_file_cache.
An FTP row compares curl fetching a 64 MiB file from a pyftpdlib server directly and through the
proxy, and counts the logins 200 small files in a row cost. With --policy FILE a second proxy runs
with FILE's configuration sections added
and is measured in the same run (ratio policy/plain). With --clamd a clamd with only a test signature is
started for the policy (its UNIX socket replaces @CLAMD_SOCKET@ in FILE), and the rate at which this script
gets the 64 KiB file scanned by that clamd over INSTREAM, with wrk's concurrency, is measured beside it.
A policy naming @ICP_PORT@ gets an ICP peer on 127.0.0.2 that answers every query with a MISS; its UDP
port replaces @ICP_PORT@.
With --cache the origin marks its files fresh for 300 s and two more proxies run: one with the object cache
off (misses) and one with it on (hits), measured beside direct for each size once the hits proxy has waited
out its caching pause (180 s after its start) and fetched each file once; the run then caches 20,000 objects
of 1 KiB in the hits proxy and prints its resident memory growth per object beyond the object's bytes.
A third cache proxy with a disk store gives the 1 KiB hit row again: its objects are served from memory,
but every hit journals a line and sets the file's times.
Everything listens on 127.0.0.1 and stops when the run ends.
With --namespace everything runs in a private network namespace (tests/e2e/netns.py) whose /etc/hosts
and DNS responder know the benchmark host "bench.test", so sections that consult the DNS meet a local
server: the blacklist zone dnsbl.test answers 127.0.0.3 for it and the category zone publishes five
category scores for it.
"""
import argparse
import os
import re
import shutil
import statistics
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import netns  # noqa: E402

BENCH_HOST = "bench.test"
CATEGORY_ZONE = "categories.fernwatch.org"
BENCH_NAMES = {
    BENCH_HOST + ".dnsbl.test": "127.0.0.3",
    BENCH_HOST + "." + CATEGORY_ZONE: netns.MX([(10, "c1"), (20, "c2"), (30, "c3"), (40, "c4"), (50, "c5")]),
}
NS = None  # the namespace everything runs in, with --namespace
SIZES = [("1k", 1024), ("64k", 65536), ("1m", 1 << 20)]
TUNNEL_FILE = ("100m", 100 << 20)
WARMUP_SECONDS = 1
RUN_ARGS = "-C 2 -b 1048576:1048576"  # the options scripts/run passes

# Prints one machine-readable line at the end of a wrk run; latencies in microseconds.
LUA_REPORT = """
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT %.1f %d %d %d %d %d %d\\n", summary.requests / secs, latency:percentile(50),
    latency:percentile(90), latency:percentile(99), summary.bytes, summary.errors.status + summary.errors.read
    + summary.errors.connect + summary.errors.write + summary.errors.timeout, summary.requests))
end
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proxy_pid(proc, binary):
    """The pid of the proxy that `proc` started: the process itself, or inside a namespace the
    descendant of the entering command that runs `binary`."""
    want = os.path.realpath(binary)
    todo = [proc.pid]
    while todo:
        pid = todo.pop(0)
        try:
            if os.path.realpath("/proc/%d/exe" % pid) == want:
                return pid
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            continue
    return proc.pid


def cpu_seconds(pid):
    """User plus system CPU seconds the process has used so far (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if NS is not None:
            r = NS.run(["ss", "-Hltn", "sport = :%d" % port], timeout=10)
            if r.stdout.strip():
                return True
        else:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    return True
        time.sleep(0.05)
    return False


def command(args):
    """`args` as run inside the namespace, when there is one."""
    return NS.command(args) if NS is not None else list(args)


CACHE_PAUSE_SECONDS = 180  # nothing is cached this long after a release build starts
CACHE_OBJECTS = 20000  # objects of 1 KiB cached for the memory row
CACHE_OBJECT_BUDGET = 2048  # bytes per object beyond its own the memory row may cost


def cache_section(enabled, store=""):
    rule = ("<store><enabled>true</enabled><comment></comment><profile_list></profile_list>"
            "<store_directory>%s</store_directory><store_max_size>1G</store_max_size>"
            "<store_free_extra>0</store_free_extra><verify_md5>false</verify_md5></store>" % store) if store else ""
    return ("<cache><enabled>%s</enabled><serve_violations>false</serve_violations><memory_size>512M</memory_size>"
            "<memory_free_extra>8M</memory_free_extra><min_object_size>0</min_object_size>"
            "<max_object_size>8M</max_object_size><prefetch_window>60</prefetch_window><icpport>0</icpport>"
            "<icptimeout>1000</icptimeout><store_policy>bytes</store_policy><journal_lines>0</journal_lines>"
            "<clean_interval>0</clean_interval>%s<refresh><enabled>true</enabled><comment></comment>"
            "<profile_list></profile_list><cache_allowed>true</cache_allowed><min_age>0</min_age>"
            "<max_age>86400</max_age><default_age>3600</default_age><lm_factor>10</lm_factor></refresh></cache>"
            % ("true" if enabled else "false", rule))


def resident_bytes(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def x_cache_of(proxy_port, url):
    """The X-Cache value of one GET through the proxy."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=30) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
        data = b""
        for _ in range(100000):
            piece = s.recv(1 << 20)
            if not piece:
                break
            data += piece
    m = re.search(rb"\r\nX-Cache: ([^\r]*)", data.partition(b"\r\n\r\n")[0] + b"\r\n")
    return m.group(1).decode() if m else ""


def fill_cache(proxy_port, url, count, workers=8):
    """GETs url?0 .. url?count-1 through the proxy on keep-alive connections; returns the failures."""
    failures = [0]
    lock = threading.Lock()

    def client(first):
        with socket.create_connection(("127.0.0.1", proxy_port), timeout=30) as s:
            for i in range(first, count, workers):
                s.sendall(("GET %s?%d HTTP/1.1\r\nHost: x\r\n\r\n" % (url, i)).encode())
                head, extra = recv_head(s)
                m = re.search(rb"Content-Length: (\d+)", head)
                left = (int(m.group(1)) if m else 0) - extra
                while left > 0:
                    piece = s.recv(min(left, 1 << 16))
                    if not piece:
                        break
                    left -= len(piece)
                if not head.startswith(b"HTTP/1.1 200") or left:
                    with lock:
                        failures[0] += 1
                    return

    threads = [threading.Thread(target=client, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures[0]


def start_nginx(work, port, expires=False):
    www = os.path.join(work, "www")
    os.makedirs(www)
    os.makedirs(os.path.join(work, "tmp"))
    for name, size in SIZES + [TUNNEL_FILE]:
        with open(os.path.join(www, name), "wb") as f:
            f.write(os.urandom(size))
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(("user root root;\n" if os.getuid() == 0 else "") + """daemon off;
worker_processes 4;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(w)s/tmp; proxy_temp_path %(w)s/tmp; fastcgi_temp_path %(w)s/tmp;
  uwsgi_temp_path %(w)s/tmp; scgi_temp_path %(w)s/tmp;
  default_type application/octet-stream;
  sendfile off;
  tcp_nodelay on;
  open_file_cache max=64 inactive=60s;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:%(p)d; root %(w)s/www; %(e)s}
}
""" % dict(w=work, p=port, e="expires 300; " if expires else ""))
    proc = subprocess.Popen(command(["nginx", "-p", work, "-c", conf]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port):
        proc.kill()
        sys.exit("nginx did not start")
    return proc


def start_proxy(binary, work, port, extra_args, cport, policy="", tag="plain"):
    conf = os.path.join(work, "fernwatch-%s.xml" % tag)
    with open(conf, "w") as f:
        f.write("""<?xml version="1.0" ?>
<fernwatch>
<general><hostname>localhost</hostname><note></note><linelength>80</linelength><poolsize>256</poolsize>
<pooltimeout>30</pooltimeout><general><enabled>true</enabled><comment></comment><profile_list></profile_list>
<ctimeout>30</ctimeout><timeout>60</timeout><keeptimeout>30</keeptimeout><maxdbuffer>4M</maxdbuffer>
<maxubuffer>1M</maxubuffer><bufferwait>0</bufferwait><cportrange>%s</cportrange><encodemime></encodemime>
<compressout>false</compressout><compressin>false</compressin><xforwardedfor>false</xforwardedfor><via>true</via>
</general></general>
<network><listen><enabled>true</enabled><comment></comment><port>%d</port><address>127.0.0.1</address></listen>
</network>
<ftp><passive>true</passive><timeout>60</timeout><default_user>anonymous</default_user>
<default_password>bench@</default_password><sortorder>ascending</sortorder><sortfield>name</sortfield></ftp>
%s
</fernwatch>
""" % (cport, port, policy))
    args = [binary, "-f", "-d", "0", "-c", conf, "-s", os.path.join(ROOT, "etc", "section.xml"),
            "-l", os.path.join(work, "native-%s.log" % tag), "-a", os.path.join(work, "access-%s.log" % tag)] + extra_args
    proc = subprocess.Popen(command(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port):
        proc.kill()
        sys.exit("fernwatch did not start")
    return proc


def start_clamd(work):
    """clamd in the foreground with one test signature and no downloaded database; returns (process, socket)."""
    db = os.path.join(work, "clamdb")
    os.makedirs(db)
    with open(os.path.join(db, "test.ndb"), "w") as f:
        f.write("FWTestSig:0:*:%s\n" % b"fernwatch-bench-virus-marker".hex())
    path = os.path.join(work, "clamd.sock")
    conf = os.path.join(work, "clamd.conf")
    with open(conf, "w") as f:
        f.write("Foreground yes\nLocalSocket %s\nDatabaseDirectory %s\nStreamMaxLength 4M\nLogFile %s\n"
                "MaxThreads 16\nMaxQueue 200\n" % (path, db, os.path.join(work, "clamd.log")))
    proc = subprocess.Popen(["clamd", "--foreground", "--config-file=" + conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            if instream(path, b"ping") == b"stream: OK":
                return proc, path
        except OSError:
            time.sleep(0.1)
    proc.kill()
    sys.exit("clamd did not start")


def instream(path, body):
    """One INSTREAM scan over a new UNIX connection; the reply without its NUL."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(path)
        out = [b"zINSTREAM\0"]
        for at in range(0, len(body), 65536):
            out += [struct.pack("!I", len(body[at:at + 65536])), body[at:at + 65536]]
        s.sendall(b"".join(out) + struct.pack("!I", 0))
        reply = b""
        while not reply.endswith(b"\0"):
            piece = s.recv(1024)
            if not piece:
                break
            reply += piece
        return reply.rstrip(b"\0")


def run_instream(path, body, args):
    """Scans per second with args.connections clients scanning body back to back for args.seconds."""
    counts = [0] * args.connections
    errors = [0]
    deadline = time.monotonic() + args.seconds

    def client(i):
        while time.monotonic() < deadline:
            try:
                if instream(path, body) == b"stream: OK":
                    counts[i] += 1
                else:
                    errors[0] += 1
            except OSError:
                errors[0] += 1

    threads = [threading.Thread(target=client, args=(i,)) for i in range(args.connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return dict(rps=sum(counts) / args.seconds, errors=errors[0])


def lua_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def recv_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = s.recv(65536)
        if not piece:
            sys.exit("connection closed before a header")
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, len(rest)


def timed_get(port, nginx_port, tunnel, headers=()):
    """MB/s of one GET of the tunnel file: directly, or inside a CONNECT tunnel through the proxy, whose
    CONNECT request carries `headers` (lines such as a proxy's credentials)."""
    name, size = TUNNEL_FILE
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start = time.perf_counter()
        if tunnel:
            extra = b"".join(h.encode() + b"\r\n" for h in headers)
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (nginx_port, nginx_port, extra))
            head, extra = recv_head(s)
            if b" 200 " not in head.split(b"\r\n")[0] or extra:
                sys.exit("CONNECT refused: %r" % head[:100])
        s.sendall(b"GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % name.encode())
        head, got = recv_head(s)
        while got < size:
            n = s.recv_into(view)
            if n == 0:
                sys.exit("body cut after %d bytes" % got)
            got += n
        return size / (time.perf_counter() - start) / 1e6


def best_of(runs, fn):
    return max(fn() for _ in range(runs))


def run_wrk(target_port, path, args, work, seconds=None):
    script = os.path.join(work, "bench.lua")
    with open(script, "w") as f:
        f.write('wrk.path = "%s"\n' % path)
        for h in args.header:
            name, _, value = h.partition(":")
            f.write('wrk.headers[%s] = %s\n' % (lua_quote(name.strip()), lua_quote(value.strip())))
        f.write(LUA_REPORT)
    seconds = seconds or args.seconds
    cmd = ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", "%ds" % seconds,
           "--timeout", "10s", "-s", script, "http://127.0.0.1:%d/" % target_port]
    out = subprocess.run(command(cmd), capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.search(r"^RESULT (\S+) (\d+) (\d+) (\d+) (\d+) (\d+) (\d+)$", out, re.M)
    if not m:
        sys.exit("wrk gave no result:\n" + out)
    rps, p50, p90, p99, nbytes, errors, requests = m.groups()
    return dict(rps=float(rps), p50=int(p50) / 1000, p90=int(p90) / 1000, p99=int(p99) / 1000,
                mbps=int(nbytes) / seconds / 1e6, errors=int(errors), requests=int(requests))


def median_result(results):
    """Each figure of several runs of one proxy as its median."""
    return {k: statistics.median(r[k] for r in results) for k in results[0]}


def turn_ratio(rounds, top, bottom, key="rps"):
    """The median over the rounds of figure `key` of run `top` over that of run `bottom` in the same round."""
    return statistics.median([r[top][key] / r[bottom][key] for r in rounds if r[bottom][key]] or [0.0])


def measured_wrk(target_port, path, args, work, pid=None):
    """One counted wrk run after a warm-up; with `pid`, also the CPU that process spent per request
    (cpu_us) over the counted run."""
    run_wrk(target_port, path, args, work, WARMUP_SECONDS)  # warm-up, not counted
    before = cpu_seconds(pid) if pid else 0.0
    r = run_wrk(target_port, path, args, work)
    if pid:
        served = r["requests"]
        r["cpu_us"] = (cpu_seconds(pid) - before) * 1e6 / served if served else 0.0
    return r


FTP_BIG = 64 << 20
FTP_SMALL_FILES = 200

# An anonymous read-only pyftpdlib server: argv = port, root, command log.
FTPD_SCRIPT = """
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, root, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class H(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        with open(log, "a") as f:
            f.write(line + "\\n")
        return super().pre_process_command(line, cmd, arg)
a = DummyAuthorizer()
a.add_anonymous(root)
H.authorizer = a
FTPServer(("127.0.0.1", port), H).serve_forever(handle_exit=True)
"""


def curl_speed(url, proxy_port=None):
    """Bytes per second of one curl download, or 0 when it failed."""
    cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", "--max-time", "120"]
    if proxy_port:
        cmd += ["-x", "127.0.0.1:%d" % proxy_port]
    p = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=150)
    speed, size = (p.stdout.split() + ["0", "0"])[:2]
    return float(speed) if p.returncode == 0 and int(float(size)) == FTP_BIG else 0.0


def run_ftp(work, proxy_port, runs=11):
    """(direct MB/s, proxy MB/s, logins for the small files) with a pyftpdlib server, or None."""
    if subprocess.run(["/usr/bin/python3", "-c", "import pyftpdlib"], capture_output=True).returncode != 0:
        return None
    root = os.path.join(work, "ftp")
    os.makedirs(root)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(os.urandom(FTP_BIG))
    for i in range(FTP_SMALL_FILES):
        with open(os.path.join(root, "s%03d.txt" % i), "wb") as f:
            f.write(b"%d\n" % i)
    log = os.path.join(work, "ftpd-commands.log")
    port = free_port()
    ftpd = subprocess.Popen(["/usr/bin/python3", "-c", FTPD_SCRIPT, str(port), root, log],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_port(port):
            return None
        url = "ftp://127.0.0.1:%d/big.bin" % port
        # Runs alternate so both paths see the same machine load, and the median of each counts. A
        # run takes a few tens of milliseconds, so one scheduling hiccup moves it by a third either
        # way: the best of a few runs says more about the hiccups than about the paths.
        direct_runs, through_runs = [], []
        for _ in range(runs):
            direct_runs.append(curl_speed(url))
            through_runs.append(curl_speed(url, proxy_port))
        direct, through = statistics.median(direct_runs), statistics.median(through_runs)
        def logins():
            with open(log) as f:
                return sum(1 for line in f if line.startswith("USER"))
        before = logins()
        urls = ["ftp://127.0.0.1:%d/s%03d.txt" % (port, i) for i in range(FTP_SMALL_FILES)]
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "--max-time", "120", "-x", "127.0.0.1:%d" % proxy_port]
                       + urls, capture_output=True, timeout=150)
        return direct / 1e6, through / 1e6, logins() - before
    finally:
        ftpd.terminate()
        ftpd.wait(timeout=10)


# Answers every ICP QUERY with a MISS echoing its version, number and URL; several copies share the
# port (SO_REUSEPORT) so the responder is never the bottleneck.
ICP_MISS_RESPONDER = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.settimeout(1)
deadline = time.monotonic() + float(sys.argv[3])
while time.monotonic() < deadline:
    try:
        d, peer = s.recvfrom(65536)
    except socket.timeout:
        continue
    if len(d) < 25 or d[0] != 1:
        continue
    url = d[24:].split(b"\0", 1)[0] + b"\0"
    s.sendto(struct.pack("!BBH", 3, d[1], 20 + len(url)) + d[4:20] + url, peer)
"""
ICP_RESPONDERS = 3
ICP_RESPONDER_LIFE = 3600  # seconds


def start_icp_responder():
    """ICP responders on 127.0.0.2 that answer MISS to every query; returns (processes, port). A
    scripted peer, since Debian's squid 5.7 dies right after answering a version 3 query."""
    port = free_udp_port("127.0.0.2")
    procs = [subprocess.Popen(command([sys.executable, "-c", ICP_MISS_RESPONDER, "127.0.0.2", str(port),
                                       str(ICP_RESPONDER_LIFE)])) for _ in range(ICP_RESPONDERS)]
    url = b"http://bench.invalid/\0"
    probe = struct.pack("!BBHIIII", 1, 3, 24 + len(url), 1, 0, 0, 0) + b"\0\0\0\0" + url
    deadline = time.monotonic() + 20
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        while time.monotonic() < deadline:
            # Ready once a query gets its MISS.
            s.sendto(probe, ("127.0.0.2", port))
            try:
                if s.recvfrom(2048)[0][0] == 3:
                    return procs, port
            except socket.timeout:
                continue
    for p in procs:
        p.kill()
    sys.exit("the ICP responder did not start")


def free_udp_port(address):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=os.path.join(ROOT, "build-rel", "fernwatch"),
                    help="FernWatch binary (a release build)")
    ap.add_argument("--seconds", type=int, default=5, help="length of each wrk run")
    ap.add_argument("--connections", type=int, default=50, help="keep-alive connections of wrk")
    ap.add_argument("--threads", type=int, default=4, help="wrk threads")
    ap.add_argument("--proxy-args", default=RUN_ARGS,
                    help="extra FernWatch options (default: those of scripts/run; \"\" for the built-in defaults)")
    ap.add_argument("--baseline", metavar="BINARY",
                    help="a second FernWatch binary with the same options, measured beside the first in the same "
                         "run (each size and the tunnel alternate between the two)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="measure each size this many times, the proxies (plain, baseline, policy) and direct "
                         "nginx taking turns; every figure is the median of the rounds, and a ratio the median "
                         "of the ratios within each turn")
    ap.add_argument("--policy", metavar="FILE",
                    help="configuration sections for a second proxy, measured beside the plain one")
    ap.add_argument("--header", action="append", default=[], metavar='"Name: value"',
                    help="a request header line added to every request (repeatable)")
    ap.add_argument("--clamd", action="store_true",
                    help="start a clamd for the policy (@CLAMD_SOCKET@) and measure its own INSTREAM rate")
    ap.add_argument("--no-ftp", action="store_true", help="leave out the FTP row")
    ap.add_argument("--cache", action="store_true",
                    help="add the rows of a proxy with the cache off (misses) and one serving hits, and the "
                         "memory row (waits out the caching pause of a release build first)")
    ap.add_argument("--namespace", action="store_true",
                    help="run in a private network namespace with its own DNS responder (needs root)")
    args = ap.parse_args()
    policy = None
    if args.policy:
        with open(args.policy) as f:
            policy = f.read()
    for binary in [args.binary] + ([args.baseline] if args.baseline else []):
        if not os.access(binary, os.X_OK):
            sys.exit("no binary at %s: build one with\n  cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release "
                     "-DFW_SANITIZE= -DFW_TEST_HOOKS=OFF\n  cmake --build build-rel --target fernwatch" % binary)
    for tool in ("nginx", "wrk"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("%s is not installed" % tool)
    os.environ["PATH"] += os.pathsep + "/usr/sbin"

    work = tempfile.mkdtemp(prefix="fw-bench-")
    global NS
    namespace = None
    if args.namespace:
        if not netns.available():
            sys.exit("private namespaces are not available (root, unshare and nsenter are needed)")
        namespace = netns.Namespace(work, names=BENCH_NAMES, hosts="127.0.0.1 %s\n" % BENCH_HOST).__enter__()
        NS = namespace
    host = BENCH_HOST if args.namespace else "127.0.0.1"
    nginx_port, proxy_port, policy_port, baseline_port = free_port(), free_port(), free_port(), free_port()
    nginx = start_nginx(work, nginx_port, expires=args.cache)
    cport = str(nginx_port)
    proxy = start_proxy(args.binary, work, proxy_port, args.proxy_args.split(), cport)
    procs = [nginx, proxy]
    pids = {"proxy": proxy_pid(proxy, args.binary)}
    if args.baseline:
        baseline = start_proxy(args.baseline, work, baseline_port, args.proxy_args.split(), cport, tag="baseline")
        procs.append(baseline)
        pids["baseline"] = proxy_pid(baseline, args.baseline)
    clamd_path = None
    if args.clamd:
        clamd, clamd_path = start_clamd(work)
        procs.append(clamd)
        if policy is not None:
            policy = policy.replace("@CLAMD_SOCKET@", clamd_path)
    if policy is not None and "@ICP_PORT@" in policy:
        responders, icp_port = start_icp_responder()
        procs += responders
        policy = policy.replace("@ICP_PORT@", str(icp_port))
    if policy is not None:
        policy_proc = start_proxy(args.binary, work, policy_port, args.proxy_args.split(), cport, policy, "policy")
        procs.append(policy_proc)
        pids["policy"] = proxy_pid(policy_proc, args.binary)
    if args.cache:
        misses_port, hits_port = free_port(), free_port()
        misses = start_proxy(args.binary, work, misses_port, args.proxy_args.split(), cport, cache_section(False),
                             "misses")
        hits_started = time.monotonic()
        hits = start_proxy(args.binary, work, hits_port, args.proxy_args.split(), cport, cache_section(True), "hits")
        # Hits served from memory by a proxy with a disk store: each one journals a line and sets file times.
        stored_port = free_port()
        stored = start_proxy(args.binary, work, stored_port, args.proxy_args.split(), cport,
                             cache_section(True, os.path.join(work, "store")), "stored")
        procs += [misses, hits, stored]
        pids["stored"] = proxy_pid(stored, args.binary)
        pids["misses"] = proxy_pid(misses, args.binary)
        pids["hits"] = proxy_pid(hits, args.binary)
    rows = []
    cache_rows = []
    stored_hit = None
    cache_memory = None
    ftp = None
    scanned = None
    try:
        for name, _ in SIZES:
            url = "http://%s:%d/%s" % (host, nginx_port, name)
            # Direct nginx and the proxies take turns, so a change of the machine's state between runs
            # touches all of them, and a ratio to direct compares runs of the same turn.
            rounds = []
            for _ in range(args.rounds):
                rounds.append((measured_wrk(proxy_port, url, args, work, pids["proxy"]),
                               measured_wrk(baseline_port, url, args, work, pids["baseline"]) if args.baseline
                               else None,
                               measured_wrk(policy_port, url, args, work, pids["policy"]) if policy is not None
                               else None,
                               measured_wrk(nginx_port, "/" + name, args, work)))
            direct = median_result([r[3] for r in rounds])
            through = median_result([r[0] for r in rounds])
            through["direct_ratio"] = turn_ratio(rounds, 0, 3)
            before = median_result([r[1] for r in rounds]) if args.baseline else None
            with_policy = median_result([r[2] for r in rounds]) if policy is not None else None
            if before:
                before["direct_ratio"] = turn_ratio(rounds, 1, 3)
                before["cpu_ratio"] = turn_ratio(rounds, 0, 1, "cpu_us")
            if with_policy:
                with_policy["rps_ratio"] = turn_ratio(rounds, 2, 0)
            rows.append((name, direct, through, with_policy, before))
        if args.cache:
            # The caching pause of the binary a user runs: nothing is stored before it ends.
            time.sleep(max(0.0, hits_started + CACHE_PAUSE_SECONDS + 2 - time.monotonic()))
            for name, _ in SIZES:
                url = "http://%s:%d/%s" % (host, nginx_port, name)
                x_cache_of(hits_port, url)
                warmed = x_cache_of(hits_port, url)
                if not warmed.startswith("HIT"):
                    sys.exit("the hits proxy did not serve %s from its cache: X-Cache %r" % (name, warmed))
                direct = measured_wrk(nginx_port, "/" + name, args, work)
                missed = measured_wrk(misses_port, url, args, work, pids["misses"])
                hit = measured_wrk(hits_port, url, args, work, pids["hits"])
                cache_rows.append((name, direct, missed, hit))
                if name == "1k":
                    x_cache_of(stored_port, url)
                    if not x_cache_of(stored_port, url).startswith("HIT"):
                        sys.exit("the proxy with a store did not serve %s from its cache" % name)
                    stored_hit = (hit, measured_wrk(stored_port, url, args, work, pids["stored"]))
            before_rss = resident_bytes(pids["hits"])
            failed = fill_cache(hits_port, "http://%s:%d/1k" % (host, nginx_port), CACHE_OBJECTS)
            grown = resident_bytes(pids["hits"]) - before_rss
            cache_memory = (grown, failed)
        if clamd_path:
            with open(os.path.join(work, "www", "64k"), "rb") as f:
                scanned = run_instream(clamd_path, f.read(), args)
        tunnel = [("direct", best_of(3, lambda: timed_get(nginx_port, nginx_port, False))),
                  ("CONNECT", best_of(3, lambda: timed_get(proxy_port, nginx_port, True, args.header)))]
        if args.baseline:
            tunnel.append(("base", best_of(3, lambda: timed_get(baseline_port, nginx_port, True, args.header))))
        if policy is not None:
            tunnel.append(("policy", best_of(3, lambda: timed_get(policy_port, nginx_port, True, args.header))))
        ftp = None if args.no_ftp else run_ftp(work, proxy_port)
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if namespace is not None:
            namespace.__exit__(None, None, None)
        shutil.rmtree(work, ignore_errors=True)

    print("wrk -t%d -c%d -d%ds on 127.0.0.1, access log on, fernwatch %s; latencies in ms" %
          (args.threads, args.connections, args.seconds, args.proxy_args or "(default options)"))
    if args.baseline:
        print("baseline: %s with the same options" % args.baseline)
    print("%-5s %-7s %10s %9s %8s %8s %8s %7s %10s" % ("size", "path", "req/s", "MB/s", "p50", "p90", "p99", "errors",
                                                      "CPU us/req"))
    for name, direct, through, with_policy, before in rows:
        measured = [("direct", direct), ("proxy", through)] + ([("base", before)] if before else []) + \
                   ([("policy", with_policy)] if with_policy else [])
        for label, r in measured:
            print("%-5s %-7s %10.0f %9.1f %8.2f %8.2f %8.2f %7d %10s" %
                  (name, label, r["rps"], r["mbps"], r["p50"], r["p90"], r["p99"], r["errors"],
                   "%.1f" % r["cpu_us"] if "cpu_us" in r else "-"))
        print("%-5s %-7s %9.1f%%" % (name, "ratio", 100.0 * through["direct_ratio"]))
        if before:
            print("%-5s %-7s %9.1f%%  (base/direct); CPU per request new/base %.1f%%" %
                  (name, "ratio", 100.0 * before["direct_ratio"], 100.0 * before["cpu_ratio"]))
        if with_policy:
            print("%-5s %-7s %9.1f%%  (policy/plain)" % (name, "ratio", 100.0 * with_policy["rps_ratio"]))
    if cache_rows:
        print("object cache: direct, a proxy with the cache off (misses) and one serving from memory (hits)")
        for name, direct, missed, hit in cache_rows:
            for label, r in (("direct", direct), ("misses", missed), ("hits", hit)):
                print("%-5s %-7s %10.0f %9.1f %8.2f %8.2f %8.2f %7d %10s" %
                      (name, label, r["rps"], r["mbps"], r["p50"], r["p90"], r["p99"], r["errors"],
                       "%.1f" % r["cpu_us"] if "cpu_us" in r else "-"))
            print("%-5s %-7s %9.1f%%  (hits/direct), %.1f%% (hits/misses)" %
                  (name, "ratio", 100.0 * hit["rps"] / direct["rps"] if direct["rps"] else 0,
                   100.0 * hit["rps"] / missed["rps"] if missed["rps"] else 0))
    if stored_hit:
        hit, r = stored_hit
        print("%-5s %-7s %10.0f %9.1f %8.2f %8.2f %8.2f %7d %10s" %
              ("1k", "stored", r["rps"], r["mbps"], r["p50"], r["p90"], r["p99"], r["errors"],
               "%.1f" % r["cpu_us"] if "cpu_us" in r else "-"))
        print("%-5s %-7s %9.1f%%  (hits with a disk store/hits from memory only, at least 80%%)" %
              ("1k", "ratio", 100.0 * r["rps"] / hit["rps"] if hit["rps"] else 0))
    if cache_memory:
        grown, failed = cache_memory
        per_object = grown / CACHE_OBJECTS - 1024
        print("cache memory: %d objects of 1 KiB grew the resident set by %d bytes: %.0f bytes per object beyond "
              "its own (budget %d), %d failed" % (CACHE_OBJECTS, grown, per_object, CACHE_OBJECT_BUDGET, failed))
    if scanned:
        print("64k   clamd   %10.0f  INSTREAM scans/s by this script, %d errors" % (scanned["rps"], scanned["errors"]))
        policy64 = [r[3] for r in rows if r[0] == "64k" and r[3]]
        if policy64 and scanned["rps"]:
            print("64k   ratio   %9.1f%%  (policy/clamd)" % (100.0 * policy64[0]["rps"] / scanned["rps"]))
    print("one GET of %s, best of 3: directly and inside a CONNECT tunnel" % TUNNEL_FILE[0])
    for label, mbps in tunnel:
        print("%-7s %9.1f MB/s  %6.1f%%" % (label, mbps, 100.0 * mbps / tunnel[0][1]))
    if args.no_ftp:
        pass
    elif ftp is None:
        print("ftp   (pyftpdlib not installed: no FTP row)")
    else:
        direct_mbps, proxy_mbps, logins = ftp
        print("ftp   64 MiB file with curl, median of 11: direct %.1f MB/s, proxy %.1f MB/s, ratio %.1f%%; "
              "%d small files through the proxy needed %d new login(s)" %
              (direct_mbps, proxy_mbps, 100.0 * proxy_mbps / direct_mbps if direct_mbps else 0, FTP_SMALL_FILES,
               logins))


if __name__ == "__main__":
    main()
