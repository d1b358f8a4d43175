"""Starting and stopping the real fernwatch binary for end-to-end tests."""
import contextlib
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


def run(args, timeout=None, **kw):
    """Runs the binary to completion; returns the CompletedProcess. Bounded by START_SECS by default: the
    runs are start-ups that refuse, stop or report."""
    return subprocess.run([BIN] + list(args), capture_output=True, text=True, timeout=timeout or START_SECS, env=ENV,
                          **kw)


# How long a process may take to start, and the default wait for a condition after an event. Both
# are deadlines, not pauses: a passing test waits only as long as the condition takes, and on a
# busy machine (a shared CI host, a stress run beside the suite) a sanitizer build can take many
# seconds to reach its accept loop.
START_SECS = 120
WAIT_SECS = 30


def wait_for(predicate, timeout=WAIT_SECS, step=0.05):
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

    def __init__(self, directory, config=EMPTY_CONFIG, args=(), section=SECTION_FILE, free_ports=()):
        self.dir = str(directory)
        self.config_text = config
        self.config = write_config(self.dir, config)
        self.free_ports = list(free_ports)  # listener ports the fixture picked and may pick again
        self.moved = {}  # first configured port -> the port it was moved to
        self.env = ENV
        self.idle_threads = None  # threads of the steady, idle process right after start
        self.log = os.path.join(self.dir, "native.log")
        self.stdout_path = os.path.join(self.dir, "stdout.txt")
        self.args = ["-f", "-c", self.config, "-s", section, "-l", self.log] + list(args)
        self.proc = None

    def start(self, ready=None, timeout=START_SECS):
        """Starts the proxy and returns once it serves: every enabled listener of the configuration is
        listening (or has logged its failed bind) and the main thread waits in its accept loop, so the
        service threads exist. A listener on a port in `self.free_ports` (picked free by the fixture)
        whose bind fails, taken meanwhile by another test, makes the fixture start again on a new port."""
        for attempt in range(5):
            self._launch()
            failed = self._wait_ready(ready, timeout)
            retry = [p for p in failed if p in self.free_ports]
            if not retry or attempt == 4:
                break
            self.stop()
            for old in sorted(set(retry)):
                new = free_ports(1, besides=[p for _, p in enabled_listeners(self.config_text)])[0]
                self.free_ports = [new if p == old else p for p in self.free_ports]
                self.moved = {k: (new if v == old else v) for k, v in self.moved.items()}
                self.moved.setdefault(old, new)
                self.config_text = self.config_text.replace("<port>%d</port>" % old, "<port>%d</port>" % new)
                self.port_changed(old, new)
            write_config(self.dir, self.config_text)
            os.replace(self.log, self.log + ".bind-failed.%d" % attempt)
        self.idle_threads = self.thread_count()
        return self

    def _launch(self):
        self._out = open(self.stdout_path, "w")
        self.proc = subprocess.Popen([BIN] + self.args, stdout=self._out, stderr=subprocess.STDOUT, env=self.env)

    def _wait_ready(self, ready, timeout):
        """Waits for start-up to finish; returns the ports whose listener failed to bind."""
        expected = enabled_listeners(self.config_text)

        def done():
            if self.proc.poll() is not None:
                return True
            log = self.log_text()
            if ready and ready not in log:
                return False
            if "proxy hostname:" not in log:
                return False
            for address, port in expected:
                if "listening on %s:%d" % (address, port) not in log and \
                        "failed to bind to %s:%d" % (address, port) not in log:
                    return False
            return main_thread_accepting(self.proc.pid)

        if not wait_for(done, timeout):
            raise AssertionError("proxy did not start: " + read(self.stdout_path) + self.log_text())
        log = self.log_text()
        failed = [port for address, port in expected if "failed to bind to %s:%d" % (address, port) in log]
        # With none of its listeners open the proxy ends its start; a port taken meanwhile is tried again.
        if self.proc.poll() is not None and not (failed and set(failed) <= set(self.free_ports)):
            raise AssertionError("proxy exited at start: " + read(self.stdout_path))
        return failed

    def port_changed(self, old, new):
        """Called when the fixture moved a listener from port `old` to `new`."""

    def moved_port(self, port):
        """The port a listener configured on `port` listens on after any move by start()."""
        return self.moved.get(port, port)

    def thread_count(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def log_text(self):
        return read(self.log)

    def wait_log(self, text, timeout=10):
        return wait_for(lambda: text in self.log_text(), timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        stop_process(self.proc)
        if self.proc:
            self._out.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


LISTEN_RE = re.compile(r"<listen>(.*?)</listen>", re.S)


def enabled_listeners(config):
    """(shown address, port) of every listener the configuration text asks to open."""
    out = []
    for rule in LISTEN_RE.findall(config):
        fields = dict(re.findall(r"<(\w+)>([^<]*)</\1>", rule))
        if fields.get("enabled", "").strip().lower() not in ("true", "1", "yes"):
            continue
        try:
            port = int(fields.get("port", ""))
        except ValueError:
            continue
        if 1 <= port <= 65535:
            out.append((fields["address"].strip() if "address" in fields else "0.0.0.0", port))
    return out


def main_thread_accepting(pid):
    """True while the process's main thread waits in poll(2): after start-up it does so only in its accept loop,
    which it enters once every service thread has been created."""
    try:
        with open("/proc/%d/task/%d/syscall" % (pid, pid)) as f:
            number = f.read().split()[0]
    except (OSError, IndexError):
        return False
    return number in ("7", "271")  # poll, ppoll


def _listening_inodes(port):
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def listening(pid, port):
    """True when a socket of process `pid` (or of a child of it) is in LISTEN state on `port`."""
    inodes = _listening_inodes(port)
    if not inodes:
        return False
    pids = [pid]
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            pids += [int(c) for c in f.read().split()]
    except OSError:
        pass
    for p in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % p):
                try:
                    link = os.readlink("/proc/%d/fd/%s" % (p, fd))
                except OSError:
                    continue
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return True
        except OSError:
            pass
    return False


def read_to_close(s, data=b"", reset_ends=False):
    """Everything a peer sends until it closes, after `data` already read; bounded. With
    `reset_ends` a reset ends it too: a peer that closes with bytes of ours unread resets the
    connection after its answer."""
    for _ in range(100000):
        try:
            piece = s.recv(65536)
        except ConnectionResetError:
            if not reset_ends:
                raise
            piece = b""
        if not piece:
            return data
        data += piece
    raise AssertionError("the connection did not end")


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    return free_ports(1)[0]


def free_ports(n, besides=()):
    """`n` different TCP ports on 127.0.0.1 that nothing listens on right now, none of them in `besides`.
    The sockets stay bound until all are picked: ports picked one after another can repeat, and two
    listeners given one port leave a configuration whose second listener never opens."""
    socks, ports = [], []
    try:
        while len(ports) < n:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            socks.append(s)
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            if port not in besides:
                ports.append(port)
    finally:
        for s in socks:
            s.close()
    return ports


@contextlib.contextmanager
def closed_port():
    """A loopback port that refuses connections while the block runs. It is held bound without
    listening, so no server started meanwhile (nor a proxy of this test) can take it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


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


def stop_process(proc, timeout=20):
    """Ends a child with SIGTERM, or SIGKILL when it has not gone within `timeout` seconds."""
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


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
