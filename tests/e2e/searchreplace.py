"""Shared pieces of the redirector and rewriter end-to-end tests: rule sections, a proxy carrying them,
a scripted origin fixture and raw-socket exchanges."""
import socket
from xml.sax.saxutils import escape

import pytest

import fwproc
from origins import RoadProxy, ScriptedOrigin, recv_until


def redirect_rule(pattern, replacement, applies_to="request", port=-1, client_redirect=False, coding="",
                  enabled=True, profiles=""):
    return ("<redirect><enabled>%s</enabled><comment></comment><profile_list>%s</profile_list>"
            "<pattern>%s</pattern><replacement>%s</replacement><port>%d</port>"
            "<client_redirect>%s</client_redirect><coding>%s</coding><applies_to>%s</applies_to></redirect>"
            % ("true" if enabled else "false", escape(profiles), escape(pattern), escape(replacement), port,
               "true" if client_redirect else "false", coding, applies_to))


def redirect_section(*rules, enabled=True):
    return "<redirect><enabled>%s</enabled>%s</redirect>\n" % ("true" if enabled else "false", "".join(rules))


def rewrite_rule(pattern, replacement, parts="responsebody", mime="", enabled=True):
    return ("<rewrite><enabled>%s</enabled><comment></comment><profile_list></profile_list>"
            "<mime_regex>%s</mime_regex><pattern>%s</pattern><replacement>%s</replacement><parts>%s</parts></rewrite>"
            % ("true" if enabled else "false", escape(mime), escape(pattern), escape(replacement), parts))


def rewrite_section(*rules, enabled=True):
    return "<rewrite><enabled>%s</enabled>%s</rewrite>\n" % ("true" if enabled else "false", "".join(rules))


class PolicyProxy(RoadProxy):
    """A road proxy whose configuration carries extra sections."""

    def __init__(self, directory, sections, args=(), **config):
        super().__init__(directory, args=args, **config)
        # A retried start rewrites the file from config_text, so the sections go there too.
        self.config_text = self.config_text.replace("</fernwatch>", sections + "</fernwatch>")
        fwproc.write_config(self.dir, self.config_text)


@pytest.fixture
def origin_factory():
    started = []

    def make(handler):
        o = ScriptedOrigin(handler).start()
        started.append(o)
        return o

    yield make
    for o in started:
        o.stop()
        assert not o.errors, o.errors


def answer(conn, body, status=b"200 OK", extra=b""):
    conn.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\n" % len(body) + extra + b"\r\n" + body)
    return True


def ok_handler(conn, head, body):
    return answer(conn, b"origin page", extra=b"Content-Type: text/plain\r\n")


def request_line(head):
    return head.split(b"\r\n", 1)[0].decode("latin-1")


def head_lines(head):
    return head.decode("latin-1").split("\r\n")


def raw_exchange(proxy, data, timeout=10):
    """Sends raw bytes to the proxy; returns (header text, body bytes), reading the body by its length
    or to the close. An empty header text when the proxy closed without answering."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as s:
        s.sendall(data)
        got = recv_until(s, b"\r\n\r\n")
        if b"\r\n\r\n" not in got:
            return "", got
        head, _, rest = got.partition(b"\r\n\r\n")
        text = head.decode("latin-1")
        length = None
        for line in text.split("\r\n")[1:]:
            k, _, v = line.partition(":")
            if k.strip().lower() == "content-length":
                length = int(v.strip())
        if length is None:
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                rest += piece
        else:
            while len(rest) < length:
                piece = s.recv(65536)
                if not piece:
                    break
                rest += piece
        return text, rest


def closed_without_answer(proxy, data, timeout=10):
    """True when the proxy closes the connection after `data` without sending anything."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as s:
        s.sendall(data)
        return s.recv(65536) == b""
