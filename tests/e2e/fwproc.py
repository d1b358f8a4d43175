"""Starting and stopping the real fernwatch binary for end-to-end tests."""
import os
import re
import signal
import socket
import subprocess
import time

ROOT = os.environ.get("FERNWATCH_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.environ.get("FERNWATCH_BIN", os.path.join(ROOT, "build", "fernwatch"))
SECTION_FILE = os.path.join(ROOT, "etc", "section.xml")
EMPTY_CONFIG = '<?xml version="1.0" ?>\n<fernwatch>\n</fernwatch>\n'

# Sanitizer reports must fail the run, not scroll by.
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:abort_on_error=0", UBSAN_OPTIONS="halt_on_error=1")

LINE_RE = re.compile(r"^\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[(\d+)\] (.*)$")


def write_config(directory, text=EMPTY_CONFIG, name="fernwatch.xml"):
    path = os.path.join(str(directory), name)
    with open(path, "w") as f:
        f.write(text)
    return path


def run(args, timeout=20, **kw):
    """Runs the binary to completion; returns the CompletedProcess."""
    return subprocess.run([BIN] + list(args), capture_output=True, text=True, timeout=timeout, env=ENV, **kw)


def wait_for(predicate, timeout=10.0, step=0.05):
    """Polls predicate until it returns a true value or the time is up; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Proxy:
    """A foreground fernwatch writing its native log to a file in `directory`."""

    def __init__(self, directory, config=EMPTY_CONFIG, args=(), section=SECTION_FILE):
        self.dir = str(directory)
        self.config = write_config(self.dir, config)
        self.log = os.path.join(self.dir, "native.log")
        self.stdout_path = os.path.join(self.dir, "stdout.txt")
        self.args = ["-f", "-c", self.config, "-s", section, "-l", self.log] + list(args)
        self.proc = None

    def start(self, ready="proxy hostname:", timeout=20):
        self._out = open(self.stdout_path, "w")
        self.proc = subprocess.Popen([BIN] + self.args, stdout=self._out, stderr=subprocess.STDOUT, env=ENV)
        if ready and not wait_for(lambda: ready in read(self.log) or self.proc.poll() is not None, timeout):
            raise AssertionError("proxy did not start: " + read(self.stdout_path))
        if self.proc.poll() is not None:
            raise AssertionError("proxy exited at start: " + read(self.stdout_path))
        return self

    def log_text(self):
        return read(self.log)

    def wait_log(self, text, timeout=10):
        return wait_for(lambda: text in self.log_text(), timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.proc:
            self._out.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listen_config(port, address="127.0.0.1"):
    """A configuration with one enabled listener."""
    return ('<?xml version="1.0" ?>\n<fernwatch>\n<network>\n<listen><enabled>true</enabled><comment></comment>'
            '<port>%d</port><address>%s</address></listen>\n</network>\n</fernwatch>\n' % (port, address))


def connect_result(port, address="127.0.0.1", timeout=2.0):
    """"connected", "refused" or "timeout" for one TCP connect."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect((address, port))
            return "connected"
        except ConnectionRefusedError:
            return "refused"
        except OSError:
            return "timeout"


def log_files(directory, base="native.log"):
    """The current log file and its rotated copies ("<YYYYmmddHHMMSS>-<base>[.n]"), oldest first."""
    rotated = re.compile(r"^\d{14}-" + re.escape(base) + r"(\.\d+)?$")
    names = [n for n in os.listdir(str(directory)) if rotated.match(n)]
    names.sort(key=lambda n: (n[:14], int(n.rsplit(".", 1)[1]) if n.count(".") > 1 else 0))
    return [os.path.join(str(directory), n) for n in names] + [os.path.join(str(directory), base)]


def log_lines(directory, base="native.log"):
    """Every line of a log and its rotated copies, oldest file first."""
    lines = []
    for path in log_files(directory, base):
        lines.extend(read(path).splitlines())
    return lines
