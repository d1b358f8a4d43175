"""Hermetic name resolution: a private mount and network namespace with only loopback, a test
/etc/hosts, /etc/nsswitch.conf and /etc/resolv.conf bind-mounted over the real ones, and a small
UDP DNS responder on 127.0.0.1:53 inside it that answers from a table and logs every query.

    with Namespace(tmp_path, names={"*.fw.test": "127.0.0.1"}) as ns:
        result = ns.run([binary, ...], env=...)
        ns.queries()   # query names in arrival order, as sent

A name's answer is an IPv4 address text (an A record), MX([(preference, exchange), ...]) for MX
records, Raw(...) for answer bytes the test builds itself, or SILENT for no reply at all; names
not in the table get NXDOMAIN. set_names() replaces the table while the responder runs.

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


SILENT = "silent"


class MX:
    """MX records in this order; `compress` writes each exchange name with pointers to names
    already in the message, as servers usually do."""

    def __init__(self, records, compress=True):
        self.records = [(int(p), e) for p, e in records]
        self.compress = compress

    def line(self):
        return "MX %d %s" % (1 if self.compress else 0, " ".join("%d:%s" % (p, e) for p, e in self.records))


class TruncatedMX(MX):
    """MX records in an answer marked truncated (TC), which asks the resolver to try TCP; the
    responder's TCP port takes connections and never answers."""

    def line(self):
        return "TC" + super().line()[2:]


class TruncatedA:
    """An A record in an answer marked truncated (TC); the responder's TCP port takes connections
    and never answers."""

    def __init__(self, address):
        self.address = address

    def line(self):
        return "TCA " + self.address


class Raw:
    """An answer the test builds: `records` (bytes) follow the echoed question, and the header
    claims `ancount` records; `cut` keeps only that many bytes of the whole message."""

    def __init__(self, records, ancount, cut=None):
        self.records = bytes(records)
        self.ancount = int(ancount)
        self.cut = cut

    def line(self):
        return "RAW %d %d %s" % (self.ancount, -1 if self.cut is None else self.cut, self.records.hex() or "-")


def encode_name(name, offsets=None, base=0):
    """Wire form of a dotted name; with `offsets` (suffix -> message offset) known suffixes become
    pointers and new ones are entered, as if the name started at message offset `base`."""
    labels = [l for l in name.rstrip(".").split(".") if l]
    out = b""
    for i in range(len(labels)):
        suffix = ".".join(labels[i:]).lower()
        if offsets is not None and suffix in offsets:
            return out + struct.pack("!H", 0xC000 | offsets[suffix])
        if offsets is not None and base + len(out) < 0x3FFF:
            offsets[suffix] = base + len(out)
        raw = labels[i].encode("latin-1")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def _entry_line(name, answer):
    if answer == SILENT:
        return "%s SILENT\n" % name.lower()
    if isinstance(answer, (MX, TruncatedMX, TruncatedA, Raw)):
        return "%s %s\n" % (name.lower(), answer.line())
    return "%s %s\n" % (name.lower(), answer)


class Namespace:
    """A namespace helper with its files in `directory`. `names` maps lower-case names (a leading
    "*." matches any name below) to answers (see the module text); `hosts` is extra /etc/hosts
    text; queries for the names in `silent` are logged and never answered (as SILENT answers);
    `resolver` is the options line of resolv.conf."""

    def __init__(self, directory, names=None, hosts="", silent=(), resolver="timeout:2 attempts:1"):
        self.dir = os.path.join(str(directory), "netns")
        self.names = dict(names or {})
        self.names.update({n.lower(): SILENT for n in silent})
        self.hosts = hosts
        self.resolver = resolver
        self.query_log = os.path.join(self.dir, "queries.log")
        self.typed_log = os.path.join(self.dir, "queries-typed.log")
        self.proc = None

    def _write_names(self):
        tmp = os.path.join(self.dir, "names.tmp")
        with open(tmp, "w") as f:
            for name, answer in self.names.items():
                f.write(_entry_line(name, answer))
        os.replace(tmp, os.path.join(self.dir, "names"))

    def set_names(self, names):
        """Replaces the answer table; the responder uses it from its next query on."""
        self.names = dict(names)
        self._write_names()

    def __enter__(self):
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n" + self.hosts)
        with open(os.path.join(self.dir, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions %s\n" % self.resolver)
        with open(os.path.join(self.dir, "nsswitch.conf"), "w") as f:
            f.write("hosts: files dns\n")
        self._write_names()
        open(self.query_log, "w").close()
        open(self.typed_log, "w").close()
        ready = os.path.join(self.dir, "ready")
        self.proc = subprocess.Popen(["unshare", "-nm", "--propagation", "private", sys.executable, HERE, "--serve",
                                      self.dir], stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir,
                                      "helper.err"), "w"))
        deadline = time.monotonic() + 120  # a start-up deadline, as the fixtures' own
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

    def typed_queries(self, qtype=None):
        """(type number, name) of every query in arrival order; only `qtype` when given."""
        out = []
        with open(self.typed_log) as f:
            for line in f:
                t, _, name = line.rstrip("\n").partition(" ")
                if t and (qtype is None or int(t) == qtype):
                    out.append((int(t), name))
        return out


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


def _mx_records(entry, question_end, qname):
    """(answer bytes, count) of an "MX <compress> p:exchange ..." entry."""
    fields = entry.split()
    compress = fields[0] == "1"
    offsets = {qname.lower(): 12} if compress else None
    out = b""
    count = 0
    for item in fields[1:]:
        pref, _, exchange = item.partition(":")
        head = b"\xc0\x0c" + struct.pack("!HHI", 15, 1, 60)
        data_base = question_end + len(out) + len(head) + 2 + 2
        name = encode_name(exchange, offsets, data_base)
        out += head + struct.pack("!HH", 2 + len(name), int(pref)) + name
        count += 1
    return out, count


def _answer(packet, table, log, typed_log):
    q = _parse_question(packet)
    if not q:
        return None
    qid, flags, qname, qtype, end = q
    with open(log, "a") as f:
        f.write(qname + "\n")
    with open(typed_log, "a") as f:
        f.write("%d %s\n" % (qtype, qname))
    entry = _lookup(table, qname)
    rd = flags & 0x0100
    if entry is None:
        return struct.pack("!HHHHHH", qid, 0x8080 | rd | 3, 1, 0, 0, 0) + packet[12:end]
    if entry in ("SILENT", "-"):
        return None
    question = packet[12:end]
    answers, count = b"", 0
    if entry.startswith(("MX ", "TC ")):
        if qtype == 15:
            answers, count = _mx_records(entry[3:], end, qname)
        if entry.startswith("TC "):
            return struct.pack("!HHHHHH", qid, 0x8280 | rd, 1, count, 0, 0) + question + answers
    elif entry.startswith("TCA "):
        if qtype == 1:
            answers, count = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(entry[4:]), 1
        return struct.pack("!HHHHHH", qid, 0x8280 | rd, 1, count, 0, 0) + question + answers
    elif entry.startswith("RAW "):
        _, ancount, cut, data = entry.split(" ", 3)
        message = struct.pack("!HHHHHH", qid, 0x8080 | rd, 1, int(ancount), 0, 0) + question + \
            (b"" if data == "-" else bytes.fromhex(data))
        return message if int(cut) < 0 else message[:int(cut)]
    elif qtype == 1:
        answers, count = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(entry), 1
    return struct.pack("!HHHHHH", qid, 0x8080 | rd, 1, count, 0, 0) + question + answers


def _stamp(path):
    st = os.stat(path)
    return st.st_ino, st.st_mtime_ns


def _read_table(path):
    table = {}
    with open(path) as f:
        for line in f:
            name, _, answer = line.rstrip("\n").partition(" ")
            if name and answer:
                table[name] = answer
    return table


def _serve(directory):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for name in ("hosts", "resolv.conf", "nsswitch.conf"):
        subprocess.run(["mount", "--bind", os.path.join(directory, name), "/etc/" + name], check=True)
    names = os.path.join(directory, "names")
    table, stamp = _read_table(names), _stamp(names)
    log = os.path.join(directory, "queries.log")
    typed_log = os.path.join(directory, "queries-typed.log")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    sock.settimeout(0.2)
    # A resolver that retries a truncated answer over TCP connects (the backlog completes it) and
    # then waits for an answer that never comes.
    silent_tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent_tcp.bind(("127.0.0.1", 53))
    silent_tcp.listen(64)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    open(os.path.join(directory, "ready"), "w").close()
    deadline = time.monotonic() + MAX_LIFE
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            packet, peer = sock.recvfrom(4096)
        except socket.timeout:
            continue
        now = _stamp(names)
        if now != stamp:
            table, stamp = _read_table(names), now
        reply = _answer(packet, table, log, typed_log)
        if reply:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        _serve(sys.argv[2])
    else:
        sys.exit("usage: netns.py --serve DIRECTORY")
