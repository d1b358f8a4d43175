"""Start-up with the configuration named by an http:// URL: the proxy fetches it with its own
client (fixed request lines, Basic authorization for a URL with credentials) and runs with it;
a refused, failed or incomplete fetch stops start-up with status 1."""

import base64
import os
import socket
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import fwproc

USER_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"
RUN_TIMEOUT = 60


class Origin:
    """A local HTTP server answering each path with raw bytes, recording every request."""

    def __init__(self):
        self.responses = {}
        self.requests = []
        origin = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                origin.requests.append((self.requestline, list(self.headers.items())))
                self.wfile.write(origin.responses.get(self.path, b"HTTP/1.1 404 Not Found\r\n"
                                                                 b"Content-Length: 0\r\n\r\n"))
                self.wfile.flush()
                self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.timeout = 5
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


def ok_length(body):
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def ok_chunked(body):
    out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    for at in range(0, len(body), 50):
        piece = body[at:at + 50]
        out += b"%x;ext=1\r\n%s\r\n" % (len(piece), piece)
    return out + b"0\r\nX-Trailer: yes\r\n\r\n"


def ok_to_close(body):
    return b"HTTP/1.0 200 OK\r\n\r\n" + body


def local_name(tmp_path, url):
    """Start-up checks that the -c value exists as a path, so the URL is made to exist as one."""
    path = tmp_path / url
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("not the configuration: it is fetched\n")
    return url


def start(tmp_path, url):
    """Runs the proxy with -c url from tmp_path; returns the process (stdout to a file)."""
    name = local_name(tmp_path, url)
    out = open(tmp_path / "stdout.txt", "w")
    proc = subprocess.Popen([fwproc.BIN, "-f", "-c", name, "-s", fwproc.SECTION_FILE, "-l",
                             str(tmp_path / "native.log")], cwd=tmp_path, stdout=out,
                            stderr=subprocess.STDOUT, env=fwproc.ENV)
    out.close()
    return proc


def output(tmp_path):
    return fwproc.read(str(tmp_path / "stdout.txt")) + fwproc.read(str(tmp_path / "native.log"))


def stop(proc):
    fwproc.stop_process(proc)


def run_failing(tmp_path, url):
    proc = start(tmp_path, url)
    try:
        status = proc.wait(timeout=RUN_TIMEOUT)
    finally:
        stop(proc)
    return status, output(tmp_path)


def serve_fetched_listener(tmp_path, origin, url, framing):
    """Starts the proxy with -c url, the origin serving a configuration with one listener, and
    returns once the proxy listens there, then stops it. A port picked free may be taken before the
    proxy binds it (another process may hold it, so the proxy's own line is waited for, not a
    connect): then it starts again on another."""
    for attempt in range(5):
        listen_port = fwproc.free_port()  # picked once the origin listens, so never its port
        origin.responses["/fernwatch.xml"] = framing(fwproc.listen_config(listen_port).encode())
        del origin.requests[:]
        (tmp_path / "native.log").unlink(missing_ok=True)
        proc = start(tmp_path, url)
        try:
            opened = "listening on 127.0.0.1:%d" % listen_port
            failed = "failed to bind to 127.0.0.1:%d" % listen_port
            assert fwproc.wait_for(lambda: opened in output(tmp_path) or failed in output(tmp_path)
                                   or proc.poll() is not None, RUN_TIMEOUT), output(tmp_path)
            if failed in output(tmp_path) and attempt < 4:
                continue
            assert opened in output(tmp_path) and proc.poll() is None, output(tmp_path)
            # The listener comes from the fetched document only.
            assert fwproc.connect_result(listen_port) == "connected", output(tmp_path)
            return
        finally:
            stop(proc)


@pytest.mark.parametrize("framing", [ok_length, ok_chunked, ok_to_close])
def test_configuration_over_http_is_loaded(tmp_path, framing):
    with Origin() as origin:
        serve_fetched_listener(tmp_path, origin, "http://127.0.0.1:%d/fernwatch.xml" % origin.port, framing)
        assert origin.requests == [(
            "GET /fernwatch.xml HTTP/1.1",
            [("User-Agent", USER_AGENT), ("Host", "127.0.0.1:%d" % origin.port), ("Connection", "keep-alive")],
        )]


def test_url_credentials_go_as_basic_authorization(tmp_path):
    with Origin() as origin:
        serve_fetched_listener(tmp_path, origin, "http://fern:s3cret@127.0.0.1:%d/fernwatch.xml" % origin.port,
                               ok_length)
        token = base64.b64encode(b"fern:s3cret").decode()
        assert origin.requests == [(
            "GET /fernwatch.xml HTTP/1.1",
            [("User-Agent", USER_AGENT), ("Authorization", "Basic " + token),
             ("Host", "127.0.0.1:%d" % origin.port), ("Connection", "keep-alive")],
        )]
        assert "s3cret" not in output(tmp_path)


BROKEN = [
    ("missing", None, "answered with status 404"),
    ("server error", b"HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nno", "answered with status 500"),
    ("cut short", b"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n<fernwatch>", "before the end of the body"),
    ("bad chunk", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n<fernwatch/>\r\n0\r\n\r\n",
     "malformed chunk size"),
    ("not xml", ok_length(b"<fernwatch><open>"), "not loaded"),
    ("no answer", b"", "sent no complete response header"),
]


@pytest.mark.parametrize("what,response,message", BROKEN, ids=[b[0] for b in BROKEN])
def test_failed_fetch_stops_start_up(tmp_path, what, response, message):
    with Origin() as origin:
        if response is not None:
            origin.responses["/fernwatch.xml"] = response
        status, out = run_failing(tmp_path, "http://127.0.0.1:%d/fernwatch.xml" % origin.port)
        assert len(origin.requests) == 1
    assert status == 1, out
    assert message in out, out


def test_unreachable_server_stops_start_up(tmp_path):
    with fwproc.closed_port() as port:
        status, out = run_failing(tmp_path, "http://127.0.0.1:%d/fernwatch.xml" % port)
    assert status == 1, out
    assert "configuration fetch from http://127.0.0.1:%d/fernwatch.xml failed: " % port in out, out


def test_https_url_is_refused_without_sending(tmp_path):
    # A listener on the port shows that nothing is sent there, not even in the clear.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(0.5)
        port = listener.getsockname()[1]
        status, out = run_failing(tmp_path, "https://127.0.0.1:%d/fernwatch.xml" % port)
        with pytest.raises(socket.timeout):
            listener.accept()
    assert status == 1, out
    assert "only plain http:// URLs are fetched, never https://" in out, out
