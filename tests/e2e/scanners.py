"""Virus scanners for end-to-end tests: the real clamd with a test signature, and a scripted one."""
import os
import signal
import socket
import struct
import subprocess
import threading
import time

import fwproc

CLAMD = "/usr/sbin/clamd"
# Lower case: clamd also matches it in the normalised text of HTML documents.
MARKER = b"fernwatch-test-virus-marker-5b1e9c"
SIGNATURE = "FWTestSig.UNOFFICIAL"


def ping(address, timeout=1.0):
    """True when the scanner at a UNIX path or (host, port) answers "zPING" with "PONG"."""
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(address)
            s.sendall(b"zPING\0")
            return s.recv(16).startswith(b"PONG")
    except OSError:
        return False


def instream(address, body, timeout=30.0):
    """Has body scanned over INSTREAM; returns the reply without its NUL."""
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(address)
        s.sendall(b"zINSTREAM\0")
        for at in range(0, len(body), 65536):
            piece = body[at:at + 65536]
            s.sendall(struct.pack("!I", len(piece)) + piece)
        s.sendall(struct.pack("!I", 0))
        reply = b""
        while not reply.endswith(b"\0"):
            piece = s.recv(1024)
            if not piece:
                break
            reply += piece
        return reply.rstrip(b"\0")


class Clamd:
    """clamd in the foreground with only the test signature, a UNIX socket in `directory` and a TCP
    socket on 127.0.0.1. Nothing is downloaded."""

    def __init__(self, directory):
        self.dir = str(directory)
        self.socket_path = os.path.join(self.dir, "clamd.sock")
        self.db = os.path.join(self.dir, "db")
        os.makedirs(self.db, exist_ok=True)
        with open(os.path.join(self.db, "test.ndb"), "w") as f:
            f.write("FWTestSig:0:*:%s\n" % MARKER.hex())
        self.proc = None
        self.port = None

    def _config(self):
        path = os.path.join(self.dir, "clamd.conf")
        with open(path, "w") as f:
            f.write("Foreground yes\nLocalSocket %s\nTCPSocket %d\nTCPAddr 127.0.0.1\nDatabaseDirectory %s\n"
                    "StreamMaxLength 1M\nLogFile %s\nPidFile %s\nMaxThreads 20\nMaxQueue 100\n"
                    % (self.socket_path, self.port, self.db, os.path.join(self.dir, "clamd.log"),
                       os.path.join(self.dir, "clamd.pid")))
        return path

    def start(self):
        for _ in range(5):  # a port picked free may be taken before clamd binds it
            self.port = fwproc.free_port()
            out = open(os.path.join(self.dir, "clamd.out"), "w")
            self.proc = subprocess.Popen([CLAMD, "--foreground", "--config-file=" + self._config()], stdout=out,
                                         stderr=subprocess.STDOUT)
            out.close()
            ready = fwproc.wait_for(lambda: self.proc.poll() is not None or
                                    (ping(self.socket_path) and ping(("127.0.0.1", self.port))), timeout=60)
            if ready and self.proc.poll() is None:
                return self
            self.stop()
        raise AssertionError("clamd did not start: " + fwproc.read(os.path.join(self.dir, "clamd.out")))

    def stop(self):
        fwproc.stop_process(self.proc)


class ScriptedClamd:
    """A scanner on a UNIX path and on a TCP port whose behaviour the test picks:
    "silent" (reads all, never answers), "unknown" ("UNKNOWN COMMAND"), "close-mid" (closes after
    the first chunk), "found" ("stream: Win Test FOUND"), "ok" ("stream: OK").
    Records the exact bytes each connection sent and counts connections."""

    def __init__(self, directory, mode):
        self.mode = mode
        self.path = os.path.join(str(directory), "scripted.sock")
        self.unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.unix.bind(self.path)
        self.unix.listen(32)
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(32)
        self.port = self.tcp.getsockname()[1]
        self.received = []
        self.connections = 0
        self.lock = threading.Lock()
        self.stopping = False
        self.threads = [threading.Thread(target=self._accept, args=(s,), daemon=True) for s in (self.unix, self.tcp)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def _accept(self, listener):
        listener.settimeout(0.2)
        deadline = time.monotonic() + 1200  # past any test file's time-out: never the test's limit
        while not self.stopping and time.monotonic() < deadline:
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(30)
        data = b""
        try:
            while True:
                # Reads chunk by chunk so the stream's end (a zero length) is seen.
                done, first_chunk = self._parse(data)
                if self.mode == "close-mid" and first_chunk:
                    return
                if done:
                    break
                piece = conn.recv(65536)
                if not piece:
                    break
                data += piece
            if self.mode == "silent":
                while conn.recv(65536):
                    pass
            elif self.mode == "unknown":
                conn.sendall(b"UNKNOWN COMMAND\n")
            elif self.mode == "found":
                conn.sendall(b"stream: Win Test FOUND\0")
            elif self.mode == "ok":
                conn.sendall(b"stream: OK\0")
        except OSError:
            pass
        finally:
            with self.lock:
                self.received.append(data)
            conn.close()

    @staticmethod
    def _parse(data):
        """(stream complete, at least one whole chunk received)."""
        prefix = b"zINSTREAM\0"
        if not data.startswith(prefix):
            return False, False
        at, chunks = len(prefix), 0
        while len(data) >= at + 4:
            n = struct.unpack("!I", data[at:at + 4])[0]
            if n == 0:
                return True, chunks > 0
            if len(data) < at + 4 + n:
                break
            at += 4 + n
            chunks += 1
        return False, chunks > 0

    def stop(self):
        self.stopping = True
        self.unix.close()
        self.tcp.close()
        for t in self.threads:
            t.join(timeout=5)


def instream_bytes(body, chunk=65536):
    """What a client sends for body over INSTREAM with chunks of `chunk` bytes."""
    out = b"zINSTREAM\0"
    for at in range(0, len(body), chunk):
        piece = body[at:at + chunk]
        out += struct.pack("!I", len(piece)) + piece
    return out + struct.pack("!I", 0)


DEBUG_LOGLEVEL = "268435455"  # every level up to and including debug


class PolicyProxy:
    """A RoadProxy whose configuration carries extra sections (keyword filter, scanner, templates)."""

    def __new__(cls, directory, extra, args=(), **general):
        import origins
        proxy = origins.RoadProxy(directory, args=["-d", DEBUG_LOGLEVEL] + list(args), **general)
        text = origins.road_config(proxy.port, **general)
        if "<templates>" in extra:
            text = text.replace("<templates><directory></directory></templates>\n", "")
        text = text.replace("</fernwatch>", extra + "</fernwatch>")
        proxy.config_text = text  # what a start on a newly picked port rewrites
        fwproc.write_config(proxy.dir, text)
        return proxy


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def keyword_section(rules, threshold=100, enabled=True, template=""):
    """rules: (keyword pattern, score[, Content-Type pattern])."""
    items = ""
    for rule in rules:
        keyword, score = rule[0], rule[1]
        mime = rule[2] if len(rule) > 2 else ""
        items += ("<keyword><enabled>true</enabled><comment></comment><profile_list></profile_list>"
                  "<mime_regex>%s</mime_regex><keyword_regex>%s</keyword_regex><score>%d</score></keyword>"
                  % (xml_escape(mime), xml_escape(keyword), score))
    return ("<keywords-filtering><enabled>%s</enabled><threshold>%d</threshold><template>%s</template>%s"
            "</keywords-filtering>\n" % ("true" if enabled else "false", threshold, template, items))


def clamav_section(address, port=3310, enabled=True, template="", rules=(("", ""),)):
    """rules: (profile list, template) of each scan rule."""
    items = "".join("<clamav><enabled>true</enabled><comment></comment><profile_list>%s</profile_list>"
                    "<template>%s</template></clamav>" % r for r in rules)
    return ("<clamav><enabled>%s</enabled><address>%s</address><port>%d</port><template>%s</template>%s"
            "</clamav>\n" % ("true" if enabled else "false", address, port, template, items))


def templates_section(directory, templates):
    """templates: name -> file content (text/html, markers replaced)."""
    items = ""
    for name, content in templates.items():
        with open(os.path.join(str(directory), name + ".html"), "w") as f:
            f.write(content)
        items += ("<template><enabled>true</enabled><comment></comment><profile_list></profile_list>"
                  "<name>%s</name><file>%s.html</file><mime_type>text/html</mime_type><code>200</code>"
                  "<type>false</type><parse>true</parse></template>" % (name, name))
    return "<templates><directory>%s</directory>%s</templates>\n" % (directory, items)
