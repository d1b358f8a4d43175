"""Shared pieces of the forwarding end-to-end tests: the "forward" section and scripted parents that
tag their answers."""
import os
import socket
import shutil
import subprocess
import tempfile
import threading
import time
from xml.sax.saxutils import escape

import fwproc
import nsroad
from origins import read_request


def forward_rule(host, port=-1, kind="http", protocols="http,ftp,connect", profiles="", user="", password="",
                 domain="", enabled=True, name="peer"):
    return ("<forward><enabled>%s</enabled><peer_name>%s</peer_name><profile_list>%s</profile_list>"
            "<proxy_host>%s</proxy_host><user>%s</user><password>%s</password><domain>%s</domain>"
            "<port>%d</port><icp_type>none</icp_type><peer_icp_port>3130</peer_icp_port>"
            "<forward_type>%s</forward_type><protocol_mask>%s</protocol_mask></forward>"
            % ("true" if enabled else "false", escape(name), escape(profiles), escape(host), escape(user),
               escape(password), escape(domain), port, kind, protocols))


def forward_section(*rules, enabled=True):
    return ("<forward><enabled>%s</enabled><carp>false</carp><carp_modulus>0</carp_modulus>%s</forward>\n"
            % ("true" if enabled else "false", "".join(rules)))


class TaggingParent:
    """An HTTP parent proxy on `address` that answers every request itself, with an X-Parent header
    naming itself and the request line it received as the body. Records (head, body) per request."""

    def __init__(self, address, name, port=0, answer=None):
        """`answer(head)` may replace the tagged answer: bytes to send, or None to close."""
        self.address, self.name, self.answer = address, name, answer
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.errors = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        deadline = time.monotonic() + 1200  # past any test file's time-out: never the test's limit
        while not self.stopping and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(20)
        rest = b""
        try:
            for _ in range(1000):
                head, body, rest = read_request(conn, rest)
                if head is None:
                    break
                self.requests.append((head, body))
                if self.answer:
                    reply = self.answer(head)
                    if reply is None:
                        break
                    conn.sendall(reply)
                    continue
                line = head.split(b"\r\n", 1)[0]
                conn.sendall(b"HTTP/1.1 200 OK\r\nX-Parent: " + self.name.encode() +
                             b"\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(line) + line)
        except Exception as e:  # noqa: BLE001 - reported by the test through self.errors
            self.errors.append(repr(e))
        finally:
            conn.close()

    def stop(self):
        self.stopping = True
        self.sock.close()
        self.thread.join(timeout=5)


def free_port_on(address):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def start_peer(cmd, address, port, ns=None, timeout=fwproc.START_SECS, **kw):
    """Starts `cmd` (in the namespace when given) and waits until it listens on address:port or
    exits; returns the process, or None when it did not come up (then it is stopped)."""
    proc = ns.popen(cmd, **kw) if ns else subprocess.Popen(cmd, **kw)

    def up():
        if proc.poll() is not None:
            return True
        return nsroad.listening_at(ns, address, port) if ns else fwproc.listening(proc.pid, port)
    if fwproc.wait_for(up, timeout=timeout) and proc.poll() is None:
        return proc
    stop_process(proc)
    return None


stop_process = fwproc.stop_process


class SocksServer:
    """A real SOCKS server in the foreground on its own port, stopped by its PID. `kind` "dante"
    (SOCKS4 and 5 without authentication, outgoing connections from `bind` or lo's address) or
    "microsocks" (SOCKS5, optional user and password, outgoing connections bound to `bind`). Inside
    the namespace `ns` it keeps the fixed `port`."""

    def __init__(self, directory, kind, address, user="", password="", bind="", ns=None, port=None):
        self.dir, self.kind, self.address = str(directory), kind, address
        self.user, self.password, self.bind = user, password, bind
        self.log = os.path.join(self.dir, "%s.log" % kind)
        self.proc = None
        for _ in range(5 if port is None else 1):  # a port taken between the pick and the bind is picked again
            self.port = port or free_port_on(address)
            self.proc = start_peer(self._command(), address, self.port, ns=ns, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            if self.proc:
                return
        raise AssertionError("%s did not start" % kind)

    def _command(self):
        if self.kind == "microsocks":
            cmd = ["/usr/bin/microsocks", "-i", self.address, "-p", str(self.port)]
            if self.user:
                cmd += ["-u", self.user, "-P", self.password]
            if self.bind:
                cmd += ["-b", self.bind]
            return cmd
        conf = os.path.join(self.dir, "danted.conf")
        with open(conf, "w") as f:
            f.write("logoutput: %s\ninternal: %s port = %d\nexternal: %s\nsocksmethod: none\nclientmethod: none\n"
                    "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n"
                    % (self.log, self.address, self.port, self.bind or "lo"))
        return ["/usr/sbin/danted", "-f", conf, "-N", "1", "-p", os.path.join(self.dir, "danted.pid")]

    def stop(self):
        stop_process(self.proc)


class SilentListener:
    """Accepts connections and never answers."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((address, 0))
        self.sock.listen(16)
        self.address, self.port = address, self.sock.getsockname()[1]

    def stop(self):
        self.sock.close()


class Squid:
    """A real squid parent on `address`, in the foreground with its own configuration, logs and pid
    file in `directory`, no cache directory; stopped by its PID. `auth` "basic" (basic_ncsa_auth on
    a password file of `users`), "ntlm" (ntlm_fake_auth) or "" (none); `deny_ports` refused to
    CONNECT."""

    def __init__(self, directory, address="127.0.0.2", auth="", users=(("fw", "pw"),), deny_ports=(), ns=None,
                 port=None):
        # squid's unprivileged user must reach its files: the test's own directory is private.
        self.dir = tempfile.mkdtemp(prefix="fw-squid-")
        os.chmod(self.dir, 0o777)
        self.address = address
        self.access_log = os.path.join(self.dir, "access.log")
        self.proc = None
        lines = []
        if auth == "basic":
            passwd = os.path.join(self.dir, "passwd")
            with open(passwd, "w") as f:
                for user, password in users:
                    hashed = subprocess.run(["openssl", "passwd", "-apr1", password], capture_output=True,
                                            text=True, check=True, timeout=20).stdout.strip()
                    f.write("%s:%s\n" % (user, hashed))
            os.chmod(passwd, 0o644)
            lines += ["auth_param basic program /usr/lib/squid/basic_ncsa_auth %s" % passwd,
                      "auth_param basic realm fwtest", "auth_param basic children 2"]
        elif auth == "ntlm":
            lines += ["auth_param ntlm program /usr/lib/squid/ntlm_fake_auth", "auth_param ntlm children 2"]
        if auth:
            lines += ["acl authed proxy_auth REQUIRED"]
        if deny_ports:
            lines += ["acl denied_ports port %s" % " ".join(str(p) for p in deny_ports),
                      "http_access deny CONNECT denied_ports"]
        lines += ["http_access allow authed" if auth else "http_access allow all", "http_access deny all"]
        self.auth_lines = lines
        for _ in range(5 if port is None else 1):
            self.port = port or free_port_on(address)
            self._write_config()
            self.proc = start_peer(["/usr/sbin/squid", "-N", "-f", self.conf], address, self.port, ns=ns,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self.proc:
                if auth == "ntlm" and ns is None:
                    self._wait_ntlm_ready()
                return
        raise AssertionError("squid did not start: " + fwproc.read(os.path.join(self.dir, "cache.log"))[-2000:])

    def _wait_ntlm_ready(self):
        """squid starts its NTLM helpers on demand, and on a loaded machine answers a first handshake
        with a bare 407 until one runs: ready once a whole handshake gets past authentication (to
        an error for the unreachable destination)."""
        def authenticated():
            p = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                "--proxy-ntlm", "-U", "ready:pw", "-x", "%s:%d" % (self.address, self.port),
                                "http://127.0.0.1:9/"], capture_output=True, timeout=30)
            return p.stdout not in (b"", b"000", b"407")
        if not fwproc.wait_for(authenticated, timeout=60, step=0.2):
            raise AssertionError("squid's NTLM helper never answered: " +
                                 fwproc.read(os.path.join(self.dir, "cache.log"))[-2000:])

    def _write_config(self):
        self.conf = os.path.join(self.dir, "squid.conf")
        user = ["cache_effective_user proxy"] if os.getuid() == 0 else []
        with open(self.conf, "w") as f:
            f.write("\n".join(user + [
                "http_port %s:%d" % (self.address, self.port),
                "pid_filename %s/squid.pid" % self.dir,
                "cache_log %s/cache.log" % self.dir,
                "access_log stdio:%s squid" % self.access_log,
                "cache_store_log none", "coredump_dir %s" % self.dir, "netdb_filename none",
                "cache deny all", "cache_mem 8 MB", "visible_hostname squid-parent",
                "shutdown_lifetime 1 seconds", "logfile_rotate 0", "forwarded_for on",
                "acl CONNECT method CONNECT",
            ] + self.auth_lines) + "\n")

    def log(self):
        return fwproc.read(self.access_log)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stop(self):
        stop_process(self.proc)


# A parent inside a namespace that records each request line it gets and never answers nor
# connects anywhere; a connection stays open until the proxy closes it.
MUTE_PARENT_SCRIPT = r'''
import socket, sys, threading, time
address, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((address, port))
srv.listen(16)
srv.settimeout(0.5)
def serve(c):
    c.settimeout(60)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < 65536:
            d = c.recv(65536)
            if not d:
                break
            data += d
        with open(log, "a") as f:
            f.write(data.split(b"\r\n", 1)[0].decode("latin-1") + "\n")
        while c.recv(65536):
            pass
    except OSError:
        pass
    c.close()
deadline = time.monotonic() + 1200  # past any test file's time-out: never the test's limit
while time.monotonic() < deadline:
    try:
        c, _ = srv.accept()
    except socket.timeout:
        continue
    threading.Thread(target=serve, args=(c,), daemon=True).start()
'''

# An origin inside a namespace on 127.0.0.1:80: every GET gets the same `size` bytes made from
# `seed`; each request is logged as "peer-address host path".
NS_ORIGIN_SCRIPT = r'''
import http.server, random, socketserver, sys
log, seed, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = random.Random(seed).randbytes(size)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        with open(log, "a") as f:
            f.write("%s %s %s\n" % (self.client_address[0], self.headers.get("Host"), self.path))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
S(("127.0.0.1", 80), H).serve_forever()
'''


def ns_origin_body(seed, size):
    import random
    return random.Random(seed).randbytes(size)
