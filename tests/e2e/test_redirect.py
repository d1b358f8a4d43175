"""The redirector end to end: requests rewritten inside the proxy, clients redirected with a 302, and
servers' Location headers rewritten. "old.test" never resolves; every rule sends it to "localhost"."""
import pytest

import fwproc
from origins import curl, header_value
from policyworld import close_world, make_world, road
from searchreplace import (PolicyProxy, answer, head_lines, ok_handler, origin_factory, raw_exchange,  # noqa: F401
                           redirect_rule, redirect_section, request_line)

OLD = r"^http://old\.test/(.*)"


def location_handler(location):
    def handler(conn, head, body):
        return answer(conn, b"", status=b"301 Moved Permanently", extra=b"Location: " + location.encode() + b"\r\n")
    return handler


def test_request_rewritten_inside_the_proxy(tmp_path, origin_factory):
    origin = origin_factory(ok_handler)
    rules = redirect_section(redirect_rule(OLD, "http://localhost/new/$1", port=origin.port))
    with PolicyProxy(tmp_path, rules) as proxy:
        rc, body, head = curl(proxy, "http://old.test/a?b=1")
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        assert body == b"origin page"
        number, seen, _ = origin.requests[-1]
        assert request_line(seen) == "GET /new/a?b=1 HTTP/1.1"
        assert "Host: localhost:%d" % origin.port in head_lines(seen)
        assert proxy.wait_log("redirect: request for http://old.test/a?b=1 to http://localhost/new/a?b=1")
        assert fwproc.wait_for(lambda: "http://localhost:%d/new/a?b=1" % origin.port in fwproc.read(proxy.access_log))


def test_client_redirected(tmp_path, origin_factory):
    origin = origin_factory(ok_handler)
    rules = redirect_section(redirect_rule(OLD, "http://localhost/new/$1", client_redirect=True))
    with PolicyProxy(tmp_path, rules) as proxy:
        head, body = raw_exchange(proxy, b"GET http://old.test/a?b=1 HTTP/1.1\r\nHost: old.test\r\n\r\n")
        assert head.startswith("HTTP/1.1 302"), head
        assert header_value(head, "Location") == "http://localhost/new/a?b=1"
        assert header_value(head, "Content-Length") == "0"
        assert body == b""
        assert proxy.wait_log("redirect: sent 302 redirect for request for http://old.test/a?b=1 to "
                              "http://localhost/new/a?b=1")
    assert origin.requests == []


def test_location_of_a_server_redirection(tmp_path, origin_factory):
    origin = origin_factory(location_handler("http://old.test/x"))
    rules = redirect_section(redirect_rule(OLD, "http://localhost/moved/$1", applies_to="location"))
    with PolicyProxy(tmp_path, rules) as proxy:
        rc, _, head = curl(proxy, origin.url("/page"))
        assert rc == 0 and head.startswith("HTTP/1.1 301"), head
        assert header_value(head, "Location") == "http://localhost/moved/x"
        assert proxy.wait_log("redirect: 302 redirect for http://old.test/x to http://localhost/moved/x")


# One request to the origin under /old/ answered by a redirection to /old/ again: which of the two
# the rule rewrites.
@pytest.mark.parametrize("applies_to, request_rewritten, location_rewritten", [
    ("location", False, True), ("request", True, False), ("both", True, True)])
def test_applies_to(tmp_path, origin_factory, applies_to, request_rewritten, location_rewritten):
    origin = origin_factory(location_handler("http://127.0.0.1/old/y"))
    rule = redirect_rule(r"^http://127\.0\.0\.1/old/(.*)", "http://localhost/new/$1", applies_to=applies_to,
                         port=origin.port)
    with PolicyProxy(tmp_path, redirect_section(rule)) as proxy:
        rc, _, head = curl(proxy, origin.url("/old/x"))
        assert rc == 0, head
        assert request_line(origin.requests[-1][1]) == ("GET /new/x HTTP/1.1" if request_rewritten
                                                        else "GET /old/x HTTP/1.1")
        want = "http://localhost/new/y" if location_rewritten else "http://127.0.0.1/old/y"
        assert header_value(head, "Location") == want


@pytest.mark.parametrize("rules, url, want_line, want_port", [
    # Only the first matching rule applies, even when its result would match the next.
    ([(OLD, "http://localhost/first/$1", {}), (r"^http://localhost/first/(.*)", "http://localhost/second/$1", {})],
     "http://old.test/a", "GET /first/a HTTP/1.1", "o1"),
    # "/" results keep scheme and host; the port changes only with the rule's port.
    ([(r"^http://127\.0\.0\.1/old/(.*)", "/new/$1", {})], "http://127.0.0.1:{o1}/old/a", "GET /new/a HTTP/1.1", "o1"),
    ([(r"^http://127\.0\.0\.1/old/(.*)", "/new/$1", {"port": "o2"})], "http://127.0.0.1:{o1}/old/a",
     "GET /new/a HTTP/1.1", "o2"),
    # No path: "/".
    ([(OLD, "http://localhost", {})], "http://old.test/a", "GET / HTTP/1.1", "o1"),
    # A port in the result wins over the rule's.
    ([(OLD, "http://localhost:{o2}/y", {})], "http://old.test/a", "GET /y HTTP/1.1", "o2"),
    # A user in the result is not part of the host.
    ([(OLD, "http://u@localhost/z", {})], "http://old.test/a", "GET /z HTTP/1.1", "o1"),
    # Coding: 1 encodes the path, 4 decodes it, both encode; 2 matches the decoded URL.
    ([(OLD, "http://localhost/$1", {"coding": "encode"})], "http://old.test/a%20b/c?d=e", "GET /a%2520b/c%3fd%3de HTTP/1.1", "o1"),
    ([(OLD, "http://localhost/$1", {"coding": "decodepath"})], "http://old.test/a%41b", "GET /aAb HTTP/1.1", "o1"),
    ([(OLD, "http://localhost/$1", {"coding": "encode,decodepath"})], "http://old.test/a%41b", "GET /a%2541b HTTP/1.1", "o1"),
    ([(r"^http://old\.test/a/b$", "http://localhost/slash", {"coding": "decode"})], "http://old.test/a%2Fb",
     "GET /slash HTTP/1.1", "o1"),
])
def test_rule_table(tmp_path, origin_factory, rules, url, want_line, want_port):
    o1, o2 = origin_factory(ok_handler), origin_factory(ok_handler)
    ports = {"o1": o1.port, "o2": o2.port}
    built = []
    for pattern, replacement, extra in rules:
        extra = dict(extra)
        extra["port"] = ports[extra["port"]] if "port" in extra else (o1.port if "localhost" in replacement
                                                                       and "{o2}" not in replacement else -1)
        built.append(redirect_rule(pattern, replacement.format(**ports), **extra))
    with PolicyProxy(tmp_path, redirect_section(*built)) as proxy:
        rc, body, head = curl(proxy, url.format(**ports))
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        target = o1 if want_port == "o1" else o2
        assert target.requests, "nothing reached the expected origin"
        assert request_line(target.requests[-1][1]) == want_line
        if "%2F" in url:  # the log shows the subject as it came
            assert proxy.wait_log("redirect: request for http://old.test/a%2Fb to http://localhost/slash")


@pytest.mark.parametrize("enabled, command", [(False, b""), (True, b"xx--bypass[r].")])
def test_disabled_or_bypassed(tmp_path, origin_factory, enabled, command):
    origin = origin_factory(ok_handler)
    rule = redirect_rule(r"^http://127\.0\.0\.1/(.*)", "http://localhost/new/$1", port=origin.port)
    with PolicyProxy(tmp_path, redirect_section(rule, enabled=enabled)) as proxy:
        head, body = raw_exchange(proxy, b"GET http://%s127.0.0.1:%d/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                  % (command, origin.port))
        assert head.startswith("HTTP/1.1 200"), head
        assert request_line(origin.requests[-1][1]) == "GET /x HTTP/1.1"
        assert "redirect: request for" not in proxy.log_text()


@pytest.mark.parametrize("replacement, want", [
    ("http://localhost/new/$1", "http://xx--fresh.localhost/new/a"),
    ("/new/$1", "/new/a"),
])
def test_url_commands_carried_into_the_location(tmp_path, replacement, want):
    rule = redirect_rule(OLD, replacement, client_redirect=True)
    with PolicyProxy(tmp_path, redirect_section(rule)) as proxy:
        head, _ = raw_exchange(proxy, b"GET http://xx--fresh.old.test/a HTTP/1.1\r\nHost: old.test\r\n\r\n")
        assert head.startswith("HTTP/1.1 302"), head
        assert header_value(head, "Location") == want


def test_decoded_line_breaks_never_split_a_header(tmp_path, origin_factory):
    origin = origin_factory(ok_handler)
    rules = redirect_section(
        redirect_rule(r"^http://old\.test/d4/(.*)", "http://localhost/$1", port=origin.port, coding="decodepath"),
        redirect_rule(r"^http://old\.test/c4/(.*)", "http://localhost/$1", coding="decodepath",
                      client_redirect=True),
        redirect_rule(r"^http://old\.test/p2/(.*)", "http://localhost/$1", port=origin.port, coding="decode"),
        redirect_rule(r"^http://127\.0\.0\.1/h2/([^/]*)", "http://$1.localhost/", port=origin.port, coding="decode"))
    evil = b"%0d%0aX-Evil:%201"
    with PolicyProxy(tmp_path, rules) as proxy:
        head, _ = raw_exchange(proxy, b"GET http://old.test/d4/a" + evil + b" HTTP/1.1\r\nHost: old.test\r\n\r\n")
        assert head.startswith("HTTP/1.1 200"), head
        seen = origin.requests[-1][1]
        assert b"X-Evil" not in seen.split(b"\r\n", 1)[1]
        assert request_line(seen) == "GET /a%0D%0AX-Evil:%201 HTTP/1.1"

        head, _ = raw_exchange(proxy, b"GET http://old.test/c4/a" + evil + b" HTTP/1.1\r\nHost: old.test\r\n\r\n")
        assert head.startswith("HTTP/1.1 302"), head
        assert header_value(head, "X-Evil") is None
        assert header_value(head, "Location") == "http://localhost/a%0D%0AX-Evil:%201"

        head, _ = raw_exchange(proxy, b"GET http://old.test/p2/a" + evil + b" HTTP/1.1\r\nHost: old.test\r\n\r\n")
        assert head.startswith("HTTP/1.1 200"), head
        assert request_line(origin.requests[-1][1]) == "GET /a%0D%0AX-Evil:%201 HTTP/1.1"

        # Into the host: the rule is not applied and the request goes on unchanged.
        head, _ = raw_exchange(proxy, b"GET http://127.0.0.1:%d/h2/a%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                               % (origin.port, evil))
        assert head.startswith("HTTP/1.1 200"), head
        assert request_line(origin.requests[-1][1]) == "GET /h2/a%s HTTP/1.1" % evil.decode()
        assert proxy.wait_log("not a safe URL")


def test_long_url_rewritten_whole(tmp_path, origin_factory):
    query = "q" * 2000
    origin = origin_factory(location_handler("http://old.test/l?" + query))
    rules = redirect_section(redirect_rule(OLD, "http://localhost/new/$1", applies_to="both", port=origin.port))
    with PolicyProxy(tmp_path, rules) as proxy:
        rc, _, head = curl(proxy, "http://old.test/a?" + query)
        assert rc == 0, head
        assert request_line(origin.requests[-1][1]) == "GET /new/a?%s HTTP/1.1" % query
        assert header_value(head, "Location") == "http://localhost/new/l?" + query


def test_host_routed_request_rewritten(tmp_path, origin_factory):
    origin = origin_factory(ok_handler)
    rules = redirect_section(redirect_rule(OLD, "http://localhost/new/$1", port=origin.port))
    with PolicyProxy(tmp_path, rules) as proxy:
        head, body = raw_exchange(proxy, b"GET /a HTTP/1.1\r\nHost: old.test\r\n\r\n")
        assert head.startswith("HTTP/1.1 200"), head
        assert body == b"origin page"
        seen = origin.requests[-1][1]
        assert request_line(seen) == "GET /new/a HTTP/1.1"
        assert "Host: localhost:%d" % origin.port in head_lines(seen)



@pytest.mark.parametrize("url", ["ftp://old.test/x/y", "ftp://old.test:80/x/y"])
def test_scheme_changed_by_a_rule_brings_its_default_port(tmp_path, url):
    """An FTP URL sent to an HTTP origin on port 80: a port the client never wrote (21, FTP's) is not kept for
    HTTP, one it wrote is."""
    world = make_world(tmp_path)
    try:
        world.start_proxy(road(redirect_section(redirect_rule(r"^ftp://old\.test/(.*)", "http://origin.test/$1"))))
        rc, body, head, err = world.curl(url)
        assert rc == 0 and body == "origin 127.0.0.1\n", head + body + err
        assert [r.split()[2] for r in world.origin_requests()] == ["/x/y"]
        assert world.wait_access("http://origin.test:80/x/y")
    finally:
        close_world(world)
