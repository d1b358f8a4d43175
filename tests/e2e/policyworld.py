"""A hermetic world for the request and response filters: a private namespace whose names resolve
through the test responder, small origins on 127.0.0.1 and 127.0.0.2 port 80 that log every request,
and the proxy on 127.0.0.1:3128, all inside it. Clients (curl, raw sockets) run inside it too."""
import os
import subprocess
import sys
import time

import pytest

import fwproc
import netns
import origins

PROXY_PORT = 3128

HOSTS = "127.0.0.1 origin.test\n127.0.0.2 other.test\n"

# Serves every request with 200 and a body naming the address, and logs "address path" per request.
ORIGIN_SCRIPT = r'''
import http.server, socketserver, sys, threading, os, time, urllib.parse
log = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_HEAD(self):
        self.do_GET(head=True)
    def do_GET(self, head=False):
        with open(log, "a") as f:
            f.write("%s %s %s\n" % (self.server.server_address[0], self.headers.get("Host"), self.path))
        path, _, query = self.path.partition("?")
        if path.endswith(".png"):
            # A large body sent slowly enough that a proxy which stops reading cuts it short.
            size = 50 << 20
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if head:
                return
            chunk = b"\x89PNG" * 16384
            try:
                for _ in range(size // len(chunk)):
                    self.wfile.write(chunk)
                    time.sleep(0.01)
                note = "complete"
            except OSError:
                note = "cut"
            with open(log, "a") as f:
                f.write("send %s\n" % note)
            return
        with open(log, "a") as f:
            for name, value in self.headers.items():
                if name.lower().startswith("cookie"):
                    f.write("hdr %s: %s\n" % (name, value))
        status = int(query[7:]) if query.startswith("status=") else 200
        body = ("origin %s\n" % self.server.server_address[0]).encode()
        self.send_response(status)
        for name, value in urllib.parse.parse_qsl(query, keep_blank_values=True):
            if name in ("sc", "sc2"):
                self.send_header("Set-Cookie" if name == "sc" else "Set-Cookie2", value)
        if query.startswith("ct="):
            ct = urllib.parse.unquote(query[3:])
            if ct != "-":
                self.send_header("Content-Type", ct)
        else:
            self.send_header("Content-Type", "text/plain")
        if status in (204, 304):
            self.end_headers()
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
servers = [S((a, 80), H) for a in sys.argv[2:]]
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
open(log + ".ready", "w").close()
servers[0].serve_forever()
'''


def road(extra=""):
    """A configuration with the listener on PROXY_PORT, one General rule and `extra` sections."""
    text = origins.road_config(PROXY_PORT)
    return text.replace("</fernwatch>\n", extra + "\n</fernwatch>\n")


def filter_rule(kind, host="", path="", ranges="", template="", enabled="true", profiles=""):
    return ("<%s><enabled>%s</enabled><comment></comment><profile_list>%s</profile_list><host_regex>%s</host_regex>"
            "<path_regex>%s</path_regex><address_ranges>%s</address_ranges><template>%s</template></%s>"
            % (kind, enabled, profiles, host, path, ranges, template, kind))


def mime_rule(kind, mime="", host="", path="", template=""):
    return ("<%s><enabled>true</enabled><comment></comment><profile_list></profile_list><host_regex>%s</host_regex>"
            "<path_regex>%s</path_regex><mime_regex>%s</mime_regex><template>%s</template></%s>"
            % (kind, host, path, mime, template, kind))


def mime_filtering(rules="", order="deny", template="", enabled="true"):
    return ("<mime-filtering><enabled>%s</enabled><order>%s</order><template>%s</template>%s</mime-filtering>"
            % (enabled, order, template, rules))


def cookie_rule(kind, direction="response", domain="", path="", years=None, mode="between"):
    year = ("<year_range active=\"true\">%d,%d</year_range>" % years) if years else \
        "<year_range active=\"false\">1970,9999</year_range>"
    inactive = "".join("<%s active=\"false\">%s</%s>" % (n, v, n) for n, v in (
        ("month_range", "0,11"), ("day_range", "1,31"), ("weekday_range", "0,6"), ("hour_range", "0,23"),
        ("minute_range", "0,59")))
    return ("<%s><enabled>true</enabled><comment></comment><profile_list></profile_list>%s%s"
            "<domain_regex>%s</domain_regex><path_regex>%s</path_regex><direction>%s</direction>"
            "<range_mode>%s</range_mode></%s>" % (kind, year, inactive, domain, path, direction, mode, kind))


def cookie_filtering(rules="", order="deny", enabled="true"):
    return ("<cookies-filtering><enabled>%s</enabled><order>%s</order>%s</cookies-filtering>"
            % (enabled, order, rules))


def url_filtering(rules="", order="deny", template="", enabled="true"):
    return ("<url-filtering><enabled>%s</enabled><order>%s</order><template>%s</template>%s</url-filtering>"
            % (enabled, order, template, rules))


class World:
    def __init__(self, ns, directory):
        self.ns = ns
        self.dir = str(directory)
        self.origin_log = os.path.join(self.dir, "origin.log")
        self.origin = None
        self.proxy = None
        self.access_log = os.path.join(self.dir, "access.log")
        self.extended_log = os.path.join(self.dir, "extended.log")
        self.native_log = os.path.join(self.dir, "native.log")

    def start_origins(self):
        open(self.origin_log, "w").close()
        self.origin = self.ns.popen([sys.executable, "-c", ORIGIN_SCRIPT, self.origin_log, "127.0.0.1", "127.0.0.2"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not fwproc.wait_for(lambda: os.path.exists(self.origin_log + ".ready") or self.origin.poll() is not None,
                               fwproc.START_SECS):
            raise AssertionError("origin did not start")

    def start_proxy(self, config, args=()):
        self.stop_proxy()
        for path in (self.access_log, self.extended_log, self.native_log):
            if os.path.exists(path):
                os.unlink(path)
        path = fwproc.write_config(self.dir, config)
        cmd = [fwproc.BIN, "-f", "-c", path, "-s", fwproc.SECTION_FILE, "-l", self.native_log, "-a",
               self.access_log, "-e", self.extended_log] + list(args)
        self.out = open(os.path.join(self.dir, "stdout.txt"), "w")
        self.proxy = subprocess.Popen(self.ns.command(cmd), stdout=self.out, stderr=subprocess.STDOUT,
                                      env=fwproc.ENV)
        # Ready once the listener is in LISTEN state in the namespace's table. The table is read
        # through the namespace's own helper: until nsenter has switched, the proxy's pid still
        # shows the host's table, where another test's server may hold the same port.
        want = ":%04X" % PROXY_PORT

        def listening():
            if self.proxy.poll() is not None:
                return True
            try:
                with open("/proc/%d/net/tcp" % self.ns.proc.pid) as f:
                    return any(l.split()[1].endswith(want) and l.split()[3] == "0A" for l in f.readlines()[1:])
            except OSError:
                return False
        if not fwproc.wait_for(listening, fwproc.START_SECS) or self.proxy.poll() is not None:
            raise AssertionError("proxy did not start: " + fwproc.read(os.path.join(self.dir, "stdout.txt")))
        return self

    def stop_proxy(self):
        fwproc.stop_process(self.proxy)
        self.proxy = None

    def stop(self):
        self.stop_proxy()
        if self.origin and self.origin.poll() is None:
            self.origin.terminate()
            self.origin.wait(timeout=10)

    def curl(self, url, *args, timeout=30):
        """(exit status, body text, header text, stderr) of curl through the proxy."""
        cmd = ["curl", "-sS", "--max-time", str(timeout - 5), "-x", "127.0.0.1:%d" % PROXY_PORT, "-D", "-"] + \
            list(args) + [url]
        r = subprocess.run(self.ns.command(cmd), capture_output=True, timeout=timeout)
        out = r.stdout.decode("latin-1")
        heads = []
        while out.startswith("HTTP/"):
            head, _, out = out.partition("\r\n\r\n")
            heads.append(head)
        return r.returncode, out, "\r\n\r\n".join(heads), r.stderr.decode("latin-1")

    def raw(self, request, timeout=20):
        """Sends `request` bytes on one connection to the proxy from inside the namespace; returns
        what came back until the proxy closed or went quiet."""
        script = ("import socket,sys\n"
                  "s=socket.create_connection(('127.0.0.1',%d),timeout=10)\n"
                  "s.sendall(sys.stdin.buffer.read())\n"
                  "out=b''\n"
                  "try:\n"
                  "  while True:\n"
                  "    d=s.recv(65536)\n"
                  "    if not d: break\n"
                  "    out+=d\n"
                  "except socket.timeout: pass\n"
                  "sys.stdout.buffer.write(out)\n" % PROXY_PORT)
        r = subprocess.run(self.ns.command([sys.executable, "-c", script]), input=request, capture_output=True,
                           timeout=timeout)
        return r.stdout.decode("latin-1")

    def origin_requests(self):
        return fwproc.read(self.origin_log).splitlines()

    def native(self):
        return fwproc.read(self.native_log)

    def wait_native(self, text, timeout=10):
        return fwproc.wait_for(lambda: text in self.native(), timeout)

    def wait_access(self, text, timeout=10):
        return fwproc.wait_for(lambda: text in fwproc.read(self.access_log), timeout)

    def wait_extended(self, text, timeout=10):
        return fwproc.wait_for(lambda: text in fwproc.read(self.extended_log), timeout)


def make_world(tmp_path, names=None, silent=(), resolver="timeout:2 attempts:1"):
    if not netns.available():
        pytest.skip("private namespaces are not available here")
    table = {"counted.test": "127.0.0.1"}
    table.update(names or {})
    ns = netns.Namespace(tmp_path, names=table, hosts=HOSTS, silent=silent, resolver=resolver)
    ns.__enter__()
    world = World(ns, tmp_path)
    try:
        world.start_origins()
    except Exception:
        ns.__exit__()
        raise
    return world


def close_world(world):
    world.stop()
    world.ns.__exit__()
