"""Signals: the orderly stop, log rotation, the test and broken-pipe signals, SIGHUP and crashes."""
import os
import re
import signal
import subprocess

import pytest

import fwproc
from origins import RoadProxy, ScriptedOrigin, curl


def line_of(text, message):
    """The full native-log line carrying `message` as the signal thread logs it (client id 0)."""
    return re.search(r"^\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[0\] " + re.escape(message) + "$", text, re.M)


def test_sigterm_logs_removes_pid_file_and_exits_zero(tmp_path):
    # In the foreground the pid file named by -p is not written, but the stop removes it all the same.
    pid_file = tmp_path / "fw.pid"
    pid_file.write_text("1\n")
    with fwproc.Proxy(tmp_path, args=["-p", str(pid_file)]) as p:
        p.signal(signal.SIGTERM)
        assert p.wait() == 0
    assert line_of(p.log_text(), "advice: Recieved TERM Signal to EXIT")
    assert not pid_file.exists()


def test_sigterm_stops_a_daemon_and_removes_its_pid_file(tmp_path):
    fwproc.write_config(tmp_path)
    log, pid_file = tmp_path / "native.log", tmp_path / "fw.pid"
    r = fwproc.run(["-c", str(tmp_path / "fernwatch.xml"), "-s", fwproc.SECTION_FILE, "-l", str(log),
                    "-p", str(pid_file)])
    assert r.returncode == 0, r.stderr
    pid = int(pid_file.read_text())
    try:
        os.kill(pid, signal.SIGTERM)
        assert fwproc.wait_for(lambda: not os.path.exists("/proc/%d" % pid), timeout=10)
    finally:
        if os.path.exists("/proc/%d" % pid):
            os.kill(pid, signal.SIGKILL)
    assert line_of(fwproc.read(str(log)), "advice: Recieved TERM Signal to EXIT")
    assert not pid_file.exists()


def established_to(port):
    """Local ports of the established IPv4 connections to 127.0.0.1:port."""
    found = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if state == "01" and int(remote.rsplit(":", 1)[1], 16) == port:
                found.append(int(local.rsplit(":", 1)[1], 16))
    return found


def test_sighup_closes_the_pooled_server_connections(tmp_path):
    def handler(conn, head, body):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        return True

    origin = ScriptedOrigin(handler).start()
    try:
        with RoadProxy(tmp_path) as p:
            rc, body, _ = curl(p, origin.url("/"))
            assert rc == 0 and body == b"ok"
            # The client has gone, and the proxy's connection to the origin waits in the pool: the
            # end of the client connection is logged after the server connection went back. Only
            # an idle connection is the signal's to close; one still in use is its request's.
            assert fwproc.wait_for(lambda: " disconnected after making " in p.log_text(), 60), p.log_text()
            assert len(established_to(origin.port)) == 1
            p.signal(signal.SIGHUP)
            assert p.wait_log("advice: Recieved HUP Signal for cleaning cache and closing all FDs")
            assert fwproc.wait_for(lambda: not established_to(origin.port), timeout=60)
            assert p.proc.poll() is None
    finally:
        origin.stop()


@pytest.mark.parametrize("sig,message", [
    (signal.SIGUSR2, "advice: Recieved Test Signal for USR2"),
    (signal.SIGPIPE, "error: Recieved Signal for Broken pipe"),
])
def test_signals_that_only_log_keep_the_proxy_running(tmp_path, sig, message):
    with fwproc.Proxy(tmp_path) as p:
        p.signal(sig)
        assert p.wait_log(message)
        assert line_of(p.log_text(), message)
        assert p.proc.poll() is None
        p.signal(signal.SIGTERM)
        assert p.wait() == 0


class PipedProxy(fwproc.Proxy):
    """A proxy whose standard output is a pipe the test holds the reading end of."""

    def _launch(self):
        r, w = os.pipe()
        self._out = self.stdout_reader = os.fdopen(r, "rb")
        self.proc = subprocess.Popen([fwproc.BIN] + self.args, stdout=w, stderr=subprocess.DEVNULL, env=self.env)
        os.close(w)


def test_a_standard_output_without_reader_is_given_up(tmp_path):
    with PipedProxy(tmp_path) as p:
        p.stdout_reader.close()
        p.signal(signal.SIGUSR2)
        assert p.wait_log("Recieved Signal for Broken pipe")
        # Neither the broken pipe's own line nor any later one raises another.
        counts = []
        for n in (2, 3):
            p.signal(signal.SIGUSR2)
            assert fwproc.wait_for(lambda: p.log_text().count("Recieved Test Signal for USR2") == n)
            counts.append(p.log_text().count("Recieved Signal for Broken pipe"))
        assert counts[0] == counts[1]
        p.signal(signal.SIGTERM)
        assert p.wait() == 0


# The last lines of a SIGTERM: its message, then the cache's finish.
STOP_TAIL = ["advice: Recieved TERM Signal to EXIT", "advice: cache: starting graceful exit",
             "advice: cache: starting graceful done"]


def test_sigusr1_rotates_the_native_log(tmp_path):
    access, extended = tmp_path / "access.log", tmp_path / "extended.log"
    with fwproc.Proxy(tmp_path, args=["-a", str(access), "-e", str(extended)]) as p:
        p.signal(signal.SIGUSR1)
        assert p.wait_log("Recieved Signal for Log Rotation")
        # The request is served at the next line, which then starts the fresh file.
        p.signal(signal.SIGUSR2)
        assert fwproc.wait_for(lambda: len(fwproc.log_files(tmp_path)) == 2 and "USR2" in p.log_text())
        p.signal(signal.SIGTERM)
        assert p.wait() == 0
    rotated, current = fwproc.log_files(tmp_path)
    assert re.match(r"^\d{14}-native\.log$", os.path.basename(rotated))
    old = fwproc.read(rotated)
    assert "proxy hostname:" in old and old.rstrip("\n").endswith("advice: Recieved Signal for Log Rotation")
    fresh = fwproc.read(current).splitlines()
    assert fresh[0].endswith("advice: Recieved Test Signal for USR2")
    # The stop's message, then only the cache's finish.
    assert [l.split("] ", 1)[1] for l in fresh[-3:]] == STOP_TAIL
    # Without any transaction the access and extended logs are never opened.
    assert not access.exists() and not extended.exists()


def test_sighup_refuses_new_connects_and_keeps_running(tmp_path):
    port = fwproc.free_port()
    with fwproc.Proxy(tmp_path, config=fwproc.listen_config(port), free_ports=[port]) as p:
        port = p.moved_port(port)
        assert fwproc.connect_result(port) == "connected"
        p.signal(signal.SIGHUP)
        assert p.wait_log("advice: Recieved HUP Signal for cleaning cache and closing all FDs")
        assert fwproc.wait_for(lambda: fwproc.connect_result(port) == "refused", timeout=10)
        p.signal(signal.SIGUSR2)
        assert p.wait_log("Recieved Test Signal for USR2")
        assert p.proc.poll() is None
        p.signal(signal.SIGTERM)
        assert p.wait() == 0


@pytest.mark.parametrize("sig,message", [
    (signal.SIGSEGV, "advice: Recieved Signal for Segmentation violation"),
    (signal.SIGABRT, "error: Recieved Signal for IOT trap "),
])
def test_crash_writes_backtrace_and_exits_one(tmp_path, sig, message):
    pid_file = tmp_path / "fw.pid"
    pid_file.write_text("1\n")
    with fwproc.Proxy(tmp_path, args=["-p", str(pid_file)]) as p:
        p.signal(sig)
        assert p.wait() == 1
    text = p.log_text()
    frames = re.findall(r"^.*\[0x[0-9a-f]+\]$", text, re.M)
    assert 2 <= len(frames) <= 20, text
    assert line_of(text, message), text
    assert text.index(frames[0]) < text.index(message)
    assert not pid_file.exists()


def test_signal_storm_neither_deadlocks_nor_splits_lines(tmp_path):
    with fwproc.Proxy(tmp_path) as p:
        for _ in range(500):
            p.signal(signal.SIGUSR1)
            p.signal(signal.SIGUSR2)
        assert p.wait_log("Recieved Test Signal for USR2")
        p.signal(signal.SIGTERM)
        assert p.wait(timeout=20) == 0
    shape = re.compile(r"^\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[\d+\] [a-zA-Z ]+: .*$")
    lines = fwproc.log_lines(tmp_path)
    assert lines and all(shape.match(line) for line in lines), [l for l in lines if not shape.match(l)][:5]
    assert sum("Recieved TERM Signal to EXIT" in line for line in lines) == 1
    assert [l.split("] ", 1)[1] for l in lines[-3:]] == STOP_TAIL
