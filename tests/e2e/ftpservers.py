"""FTP peers for end-to-end tests: a real pyftpdlib server in a child process, and a scripted
server for replies pyftpdlib will not give."""
import itertools
import os
import socket
import subprocess
import threading

import fwproc

HERE = os.path.dirname(os.path.abspath(__file__))
_server_numbers = itertools.count(1)


def ftp_config(proxy_port, passive=True, timeout=5, sortfield="name", sortorder="ascending", extra="",
               general_timeout=None, **general):
    """The road configuration with an "ftp" section and the `extra` sections; `timeout` is the ftp
    section's, `general_timeout` the General rule's."""
    import origins
    if general_timeout is not None:
        general["timeout"] = general_timeout
    text = origins.road_config(proxy_port, **general)
    ftp = ('<ftp><passive>%s</passive><timeout>%d</timeout><default_user>anonymous</default_user>'
           '<default_password>fernwatch@</default_password><sortorder>%s</sortorder>'
           '<sortfield>%s</sortfield></ftp>\n' % ("true" if passive else "false", timeout, sortorder, sortfield))
    return text.replace("</fernwatch>", ftp + extra + "</fernwatch>")


class FtpProxy(fwproc.Proxy):
    def __init__(self, directory, args=(), **config):
        self.port = fwproc.free_port()
        self.access_log = os.path.join(str(directory), "access.log")
        super().__init__(directory, ftp_config(self.port, **config),
                         args=["-a", self.access_log, "-e", os.path.join(str(directory), "extended.log")] + list(args),
                         free_ports=[self.port])

    def port_changed(self, old, new):
        self.port = new


def listening(port, address="127.0.0.1"):
    return fwproc.connect_result(port, address, timeout=1.0) == "connected"


class PyFtpd:
    """pyftpdlib on 127.0.0.1 at a free port, serving `root`, logging commands to a file."""

    def __init__(self, directory, root, masquerade=None, listed_sizes=None, later_type_reply=""):
        self.root = root
        self.later_type_reply = later_type_reply
        self.listed_sizes = listed_sizes or {}  # name: the size listings give for it
        # A name of its own: an object's id is reused once it is gone, and a later server in the
        # same directory would add its commands to an earlier one's log.
        self.command_log = os.path.join(str(directory), "ftpd-%d.log" % next(_server_numbers))
        self.masquerade = masquerade
        self.proc = None
        self.port = None

    def start(self):
        for _ in range(5):  # a port picked free may be taken before the child binds it
            self.port = fwproc.free_port()
            args = ["/usr/bin/python3", os.path.join(HERE, "ftpd_child.py"), str(self.port), self.root,
                    self.command_log]
            if self.masquerade:
                args.append(self.masquerade)
            env = dict(os.environ, FTPD_LISTED_SIZES=",".join("%s=%s" % kv for kv in self.listed_sizes.items()),
                       FTPD_LATER_TYPE_REPLY=self.later_type_reply)
            self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            # Its own socket, not a connect: another process may hold the port it failed to bind.
            if fwproc.wait_for(lambda: self.proc.poll() is not None or fwproc.listening(self.proc.pid, self.port),
                               fwproc.START_SECS) and self.proc.poll() is None:
                return self
            self.stop()
        raise AssertionError("pyftpdlib did not start")

    def stop(self):
        fwproc.stop_process(self.proc)

    def commands(self):
        return fwproc.read(self.command_log).splitlines()

    def data_connections(self):
        """(server's own address, peer address) of every data connection so far."""
        return [tuple(line.split()) for line in fwproc.read(self.command_log + ".data").splitlines()]

    def url(self, path="/", userinfo=""):
        return "ftp://%s127.0.0.1:%d%s" % (userinfo + "@" if userinfo else "", self.port, path)


class ScriptedFtpd:
    """A one-thread FTP server whose answers come from `handler(cmd, arg, session)`.

    The handler returns the reply text to send (lines joined by CRLF, CRLF added), None for
    silence, or a callable taking the session that does the work itself. session.data_listener()
    opens a passive listener and returns its 227 line; session.data_target(arg) takes a PORT
    argument for an active connection instead; session.data_send(bytes) accepts (or, after PORT,
    makes) the data connection and sends the bytes (or, given an iterator, every chunk it yields)."""

    def __init__(self, handler, banner="220 scripted"):
        self.handler = handler
        self.banner = banner
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.commands = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping = True
        self.thread.join(10)
        self.sock.close()

    def url(self, path="/"):
        return "ftp://127.0.0.1:%d%s" % (self.port, path)

    def _run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        session = Session(conn)
        conn.settimeout(30)
        try:
            session.send(self.banner)
            buf = b""
            while not self.stopping:
                while b"\n" not in buf:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    buf += chunk
                line, _, buf = buf.partition(b"\n")
                text = line.decode("latin-1").rstrip("\r")
                self.commands.append(text)
                cmd, _, arg = text.partition(" ")
                answer = self.handler(cmd.upper(), arg, session)
                if callable(answer):
                    answer(session)
                elif answer is not None:
                    session.send(answer)
        except OSError:
            pass
        finally:
            session.close()


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.listener = None
        self.target = None  # (address, port) of the last PORT command

    def data_target(self, arg):
        n = [int(x) for x in arg.split(",")]
        self.target = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
        return "200 PORT ok"

    def data_connect(self, source="127.0.0.1"):
        """An active data connection to the last PORT target, made from `source`."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(self.target)
        return s

    def send(self, text):
        self.conn.sendall(text.encode("latin-1") + b"\r\n")

    def data_listener(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        port = self.listener.getsockname()[1]
        return "227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255)

    def data_send(self, data):
        if self.listener is None and self.target is not None:
            data_conn = self.data_connect()
            self.target = None
        else:
            data_conn, _ = self.listener.accept()
        data_conn.settimeout(30)
        try:
            if isinstance(data, bytes):
                data_conn.sendall(data)
            else:
                for chunk in data:
                    data_conn.sendall(chunk)
        except OSError:
            pass
        finally:
            data_conn.close()
            if self.listener:
                self.listener.close()
                self.listener = None

    def close(self):
        for s in (self.listener, self.conn):
            if s:
                try:
                    s.close()
                except OSError:
                    pass
