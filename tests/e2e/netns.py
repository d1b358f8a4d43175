"""Hermetic name resolution: a private mount and network namespace with only loopback, a test
/etc/hosts, /etc/nsswitch.conf and /etc/resolv.conf bind-mounted over the real ones, and a small
UDP DNS responder on 127.0.0.1:53 inside it that answers from a table and logs every query.

    with Namespace(tmp_path, names={"*.fw.test": "127.0.0.1"}) as ns:
        result = ns.run([binary, ...], env=...)
        ns.queries()   # query names in arrival order, as sent

Commands run inside through nsenter, so a proxy and its clients started with ns.popen() share the
namespace's loopback. The helper process holding the namespace ends itself after MAX_LIFE seconds.
Run as a script with --serve it is that helper (started by Namespace through unshare).
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

MAX_LIFE = 600  # seconds a namespace helper lives at most
HERE = os.path.abspath(__file__)


def available():
    """True when private mount and network namespaces can be made here (root, unshare, nsenter)."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        return False
    try:
        r = subprocess.run(["unshare", "-nm", "true"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


class Namespace:
    """A namespace helper with its files in `directory`. `names` maps lower-case names (a leading
    "*." matches any name below) to IPv4 addresses; `hosts` is extra /etc/hosts text; queries for
the names in `silent` are logged and never answered; `resolver` is the options line of resolv.conf."""

    def __init__(self, directory, names=None, hosts="", silent=(), resolver="timeout:2 attempts:1"):
        self.dir = os.path.join(str(directory), "netns")
        self.names = dict(names or {})
        self.hosts = hosts
        self.silent = [n.lower() for n in silent]
        self.resolver = resolver
        self.query_log = os.path.join(self.dir, "queries.log")
        self.proc = None

    def __enter__(self):
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n" + self.hosts)
        with open(os.path.join(self.dir, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions %s\n" % self.resolver)
        with open(os.path.join(self.dir, "nsswitch.conf"), "w") as f:
            f.write("hosts: files dns\n")
        with open(os.path.join(self.dir, "names"), "w") as f:
            for name, addr in self.names.items():
                f.write("%s %s\n" % (name.lower(), addr))
            for name in self.silent:
                f.write("%s -\n" % name)
        open(self.query_log, "w").close()
        ready = os.path.join(self.dir, "ready")
        self.proc = subprocess.Popen(["unshare", "-nm", "--propagation", "private", sys.executable, HERE, "--serve",
                                      self.dir], stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir,
                                      "helper.err"), "w"))
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError("namespace helper did not start: " + open(os.path.join(self.dir,
                                   "helper.err")).read())
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def command(self, args):
        """The argument list that runs `args` inside the namespace."""
        return ["nsenter", "-t", str(self.proc.pid), "-n", "-m", "--"] + list(args)

    def popen(self, args, **kw):
        return subprocess.Popen(self.command(args), **kw)

    def run(self, args, timeout=120, **kw):
        return subprocess.run(self.command(args), capture_output=True, text=True, timeout=timeout, **kw)

    def queries(self):
        with open(self.query_log) as f:
            return [line.rstrip("\n") for line in f if line.strip()]


# ---- the helper inside the namespace ----

def _lookup(table, name):
    name = name.lower()
    if name in table:
        return table[name]
    for key, addr in table.items():
        if key.startswith("*.") and name.endswith(key[1:]):
            return addr
    return None


def _parse_question(packet):
    """(id, flags, qname as sent, qtype, end of question) or None."""
    if len(packet) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount != 1:
        return None
    pos, labels = 12, []
    while pos < len(packet):
        n = packet[pos]
        pos += 1
        if n == 0:
            break
        if n > 63 or pos + n > len(packet):
            return None
        labels.append(packet[pos:pos + n].decode("latin-1"))
        pos += n
    if pos + 4 > len(packet):
        return None
    qtype = struct.unpack("!H", packet[pos:pos + 2])[0]
    return qid, flags, ".".join(labels), qtype, pos + 4


def _answer(packet, table, log):
    q = _parse_question(packet)
    if not q:
        return None
    qid, flags, qname, qtype, end = q
    with open(log, "a") as f:
        f.write(qname + "\n")
    addr = _lookup(table, qname)
    if addr == "-":
        return None
    rd = flags & 0x0100
    if addr is None:
        return struct.pack("!HHHHHH", qid, 0x8080 | rd | 3, 1, 0, 0, 0) + packet[12:end]
    answers = b""
    if qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(addr)
    return struct.pack("!HHHHHH", qid, 0x8080 | rd, 1, 1 if answers else 0, 0, 0) + packet[12:end] + answers


def _serve(directory):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for name in ("hosts", "resolv.conf", "nsswitch.conf"):
        subprocess.run(["mount", "--bind", os.path.join(directory, name), "/etc/" + name], check=True)
    table = {}
    with open(os.path.join(directory, "names")) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                table[parts[0]] = parts[1]
    log = os.path.join(directory, "queries.log")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    sock.settimeout(0.2)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    open(os.path.join(directory, "ready"), "w").close()
    deadline = time.monotonic() + MAX_LIFE
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            packet, peer = sock.recvfrom(4096)
        except socket.timeout:
            continue
        reply = _answer(packet, table, log)
        if reply:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        _serve(sys.argv[2])
    else:
        sys.exit("usage: netns.py --serve DIRECTORY")
