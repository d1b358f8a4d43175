"""Origin servers for end-to-end tests of proxied requests: a real nginx and a scripted origin."""
import contextlib
import hashlib
import os
import socket
import subprocess
import threading
import time

import fwproc

NGINX = "/usr/sbin/nginx"

# Every option of one General rule, with the values the tests start from.
GENERAL_DEFAULTS = dict(ctimeout=5, timeout=10, keeptimeout=10, maxdbuffer="4M", maxubuffer="1M", bufferwait=0,
                        cportrange="443", encodemime="", compressout="false", compressin="false",
                        xforwardedfor="false", via="true")


def road_config(port, poolsize=32, pooltimeout=30, **general):
    """A configuration with one listener on 127.0.0.1:port and one General rule for every request."""
    g = dict(GENERAL_DEFAULTS, **general)
    rule = "".join("<%s>%s</%s>" % (k, v, k) for k, v in g.items())
    return ('<?xml version="1.0" ?>\n<fernwatch>\n'
            '<general><hostname>localhost</hostname><note></note><linelength>80</linelength>'
            '<poolsize>%d</poolsize><pooltimeout>%d</pooltimeout>'
            '<general><enabled>true</enabled><comment></comment><profile_list></profile_list>%s</general>'
            '</general>\n'
            '<network><listen><enabled>true</enabled><comment></comment><port>%d</port>'
            '<address>127.0.0.1</address></listen></network>\n'
            '<header-filtering><enabled>true</enabled><order>deny</order></header-filtering>\n'
            '<templates><directory></directory></templates>\n'
            '</fernwatch>\n' % (poolsize, pooltimeout, rule, port))


class RoadProxy(fwproc.Proxy):
    """A proxy listening on its own port with access and extended logs in its directory."""

    def __init__(self, directory, args=(), **config):
        self.port = fwproc.free_port()
        self.access_log = os.path.join(str(directory), "access.log")
        self.extended_log = os.path.join(str(directory), "extended.log")
        super().__init__(directory, road_config(self.port, **config),
                         args=["-a", self.access_log, "-e", self.extended_log] + list(args))
        self.free_ports = [self.port]

    def port_changed(self, old, new):
        self.port = new

    def url(self):
        return "http://127.0.0.1:%d" % self.port


class Nginx:
    """nginx on 127.0.0.1 serving files from `root`, logging each request with its connection number."""

    def __init__(self, directory, extra=""):
        self.dir = str(directory)
        self.root = os.path.join(self.dir, "www")
        os.makedirs(self.root, exist_ok=True)
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        self.access_log = os.path.join(self.dir, "nginx-access.log")
        self.extra = extra
        self.conf = os.path.join(self.dir, "nginx.conf")
        self.proc = None
        self._configure(fwproc.free_port())

    def _configure(self, port):
        self.port = port
        conf = ("user root root;\n" if os.getuid() == 0 else "") + """daemon off;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/nginx-error.log;
events { worker_connections 256; }
http {
  log_format conn '$connection $connection_requests $request_method $uri $status';
  access_log %(d)s/nginx-access.log conn;
  client_body_temp_path %(d)s/tmp; proxy_temp_path %(d)s/tmp; fastcgi_temp_path %(d)s/tmp;
  uwsgi_temp_path %(d)s/tmp; scgi_temp_path %(d)s/tmp;
  default_type application/octet-stream;
  types { text/html html; text/plain txt; }
  keepalive_requests 100000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:%(p)d;
    root %(r)s;
    %(x)s
  }
}
""" % dict(d=self.dir, p=self.port, r=self.root, x=self.extra)
        with open(self.conf, "w") as f:
            f.write(conf)

    def start(self):
        """Starts nginx once its own socket listens; a port taken meanwhile (nginx exits) is picked again."""
        for _ in range(5):
            self.proc = subprocess.Popen([NGINX, "-p", self.dir, "-c", self.conf], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            if fwproc.wait_for(lambda: self.proc.poll() is not None or fwproc.listening(self.proc.pid, self.port),
                               fwproc.START_SECS) and self.proc.poll() is None:
                return self
            self.stop()
            self._configure(fwproc.free_port())
        raise AssertionError("nginx did not start: " + fwproc.read(os.path.join(self.dir, "nginx-error.log")))

    def stop(self):
        fwproc.stop_process(self.proc)

    def put(self, name, data):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def log_records(self):
        """(connection, request number on it, method, uri, status) of every request so far."""
        out = []
        for line in fwproc.read(self.access_log).splitlines():
            c, n, m, u, s = line.split(" ")
            out.append((int(c), int(n), m, u, int(s)))
        return out


def recv_until(sock, marker, limit=1 << 20):
    data = b""
    while marker not in data:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
        if len(data) > limit:
            break
    return data


def read_request(conn, buffered=b""):
    """Reads one request from a socket: (header bytes, body bytes, rest). Handles length and chunked bodies."""
    data = buffered
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None, None, data
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        fields[k.strip().lower()] = v.strip()
    body = b""
    if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
        # One buffer read by an offset: slicing and joining bytes per chunk costs time quadratic in
        # the body, enough on a busy machine for a large upload to outlast the proxy's wait.
        buf, pos, pieces = bytearray(rest), 0, []

        def line():
            nonlocal pos
            while buf.find(b"\r\n", pos) < 0:
                piece = conn.recv(1 << 20)
                if not piece:
                    raise AssertionError("chunked body cut")
                buf.extend(piece)
            end = buf.find(b"\r\n", pos)
            text, pos = bytes(buf[pos:end]), end + 2
            return text

        while True:
            size = int(line().split(b";")[0], 16)
            if size == 0:
                while line() != b"":
                    pass
                break
            while len(buf) < pos + size + 2:
                piece = conn.recv(1 << 20)
                if not piece:
                    raise AssertionError("chunked body cut")
                buf.extend(piece)
            pieces.append(bytes(buf[pos:pos + size]))
            pos += size + 2
            if pos > 1 << 20:
                del buf[:pos]
                pos = 0
        body, rest = b"".join(pieces), bytes(buf[pos:])
    elif b"content-length" in fields:
        n = int(fields[b"content-length"])
        while len(rest) < n:
            piece = conn.recv(1 << 20)
            if not piece:
                raise AssertionError("body cut")
            rest += piece
        body, rest = rest[:n], rest[n:]
    return head + b"\r\n\r\n", body, rest


class ScriptedOrigin:
    """An origin on `address` (127.0.0.1) whose answers are written by the test.

    `handler(conn, head, body)` gets each request (header bytes, body bytes) and writes the answer on
    the socket; it returns True to read the next request on the same connection, False to close it.
    Records every request as (connection number, head, body)."""

    def __init__(self, handler, address="127.0.0.1"):
        self.handler = handler
        self.address = address
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.connections = 0
        self.errors = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def url(self, path="/"):
        return "http://%s:%d%s" % (self.address, self.port, path)

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        deadline = time.monotonic() + 1200  # past any test file's time-out: never the test's limit
        while not self.stopping and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn, self.connections), daemon=True).start()

    def _serve(self, conn, number):
        conn.settimeout(20)
        rest = b""
        try:
            for _ in range(1000):
                head, body, rest = read_request(conn, rest)
                if head is None:
                    break
                self.requests.append((number, head, body))
                if not self.handler(conn, head, body):
                    break
        except Exception as e:  # noqa: BLE001 - reported by the test through self.errors
            self.errors.append(repr(e))
        finally:
            conn.close()

    def stop(self):
        self.stopping = True
        self.sock.close()
        self.thread.join(timeout=5)


@contextlib.contextmanager
def tls_server(directory):
    """(port, certificate path) of an `openssl s_server` on 127.0.0.1 with a fresh certificate for that address."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    for _ in range(5):
        port = fwproc.free_port()  # taken meanwhile, s_server exits and another is tried
        proc = subprocess.Popen(["openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:%d" % port,
                                 "-cert", cert, "-key", key], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if fwproc.wait_for(lambda: proc.poll() is not None or fwproc.listening(proc.pid, port), fwproc.START_SECS) \
                and proc.poll() is None:
            break
        proc.kill()
        proc.wait(timeout=10)
    else:
        raise AssertionError("openssl s_server did not start")
    try:
        yield port, cert
    finally:
        fwproc.stop_process(proc)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def curl(proxy, url, *args, timeout=60, data_out=True):
    """Runs curl through the proxy. Returns (exit status, body bytes, header text)."""
    cmd = ["curl", "-sS", "--max-time", str(timeout - 5), "-x", "127.0.0.1:%d" % proxy.port, "-D", "-",
           "-H", "Expect:"] + list(args) + [url]
    p = subprocess.run(cmd, capture_output=True, timeout=timeout)
    out = p.stdout
    # Headers of every response (interim included) come first; the body follows the last blank line.
    heads = []
    while out.startswith(b"HTTP/"):
        head, _, out = out.partition(b"\r\n\r\n")
        heads.append(head.decode("latin-1"))
    return p.returncode, out, "\r\n\r\n".join(heads)


def header_value(head, name):
    """Value of the last line called `name` in the last header of `head`, or None."""
    value = None
    for line in head.split("\r\n\r\n")[-1].split("\r\n")[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == name.lower():
            value = v.strip()
    return value


# How long a pooled server connection idles before a client other than the one that returned it may
# take it: the proxy's own constant.
POOL_REUSE_GRACE_SECS = 0.1


def wait_pooled_for_anyone(proxy, clients, timeout=10):
    """Returns once `clients` client connections have ended, each after its server connection went
    back to the pool (the proxy logs the end after that), and the last has idled past the grace, so
    that any client may take it."""
    assert fwproc.wait_for(lambda: proxy.log_text().count(" disconnected after making ") >= clients, timeout), \
        proxy.log_text()
    # Not a wait for readiness: the grace is idle time that has to pass, and a sleep is its lower bound.
    time.sleep(POOL_REUSE_GRACE_SECS * 1.5)
