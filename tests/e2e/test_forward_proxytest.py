"""The "proxytest" URL command end to end, inside a private namespace where the parents keep the
fixed addresses the page names: a real squid on 127.0.0.2:3128 connects back and its request is
shown; a parent on 127.0.0.3:3128 that never connects back is reported after the General timeout;
a direct route says it uses no HTTP parent."""
import os
import re
import subprocess
import sys

import pytest

import fwproc
import netns
import nsroad
from forwarding import MUTE_PARENT_SCRIPT, NS_ORIGIN_SCRIPT, Squid, forward_rule, forward_section, start_peer, \
    stop_process

DEBUG = ["-d", str(0xFFFFFFF)]
WAIT_LINE = re.compile(r"proxytest: waiting (\d+) s for (\S+) to connect back to 127\.0\.0\.1:(\d+)")


@pytest.fixture
def ns(tmp_path):
    nsroad.skip_unless_available(pytest)
    with netns.Namespace(tmp_path, names={"origin.test": "127.0.0.1"}, hosts="127.0.0.1 origin.test\n") as space:
        yield space


def test_squid_connects_back(ns, tmp_path):
    squid = Squid(tmp_path, address="127.0.0.2", ns=ns, port=3128)
    proxy = None
    try:
        proxy = nsroad.NsProxy(ns, tmp_path, forward_section(forward_rule("127.0.0.2")), args=DEBUG).start()
        # The User-Agent travels through squid into the request it makes, and so onto the page.
        status, body, head = proxy.curl("http://xx--proxytest.origin.test:8080/", "-A", "probe <b>&amp;")
        page = body.decode("latin-1")
        assert status == 200, head + page
        assert "<title>Proxy test for origin.test/</title>" in page
        assert "<tr><td>Headers received from 127.0.0.2:3128</td></tr>" in page, page
        shown = re.search(r"<pre>(.*)</pre>", page, re.S).group(1)
        wait = WAIT_LINE.search(proxy.log_text())
        assert wait and wait.group(2) == "127.0.0.2:3128", proxy.log_text()
        # squid asked this proxy's listener for "/", naming itself.
        assert shown.startswith("GET / HTTP/1.1\r\n"), shown
        assert "Host: 127.0.0.1:%s\r\n" % wait.group(3) in shown
        assert "Via: 1.1 squid-parent" in shown
        assert "User-Agent: probe &lt;b&gt;&amp;amp;\r\n" in shown
        assert "<b>" not in shown
        # The request squid was given went through the parent connection, not to the origin.
        assert fwproc.wait_for(lambda: "http://127.0.0.1:%s/" % wait.group(3) in squid.log()), squid.log()
    finally:
        if proxy:
            proxy.stop()
        squid.cleanup()


def test_direct_route_opens_no_listener(ns, tmp_path):
    origin_log = os.path.join(str(tmp_path), "origin.log")
    open(origin_log, "w").close()
    origin = start_peer([sys.executable, "-c", NS_ORIGIN_SCRIPT, origin_log, "1", "16"], "127.0.0.1", 80, ns=ns,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert origin, "origin did not start"
    proxy = None
    try:
        # A rule that does not take HTTP leaves the request direct.
        rules = forward_section(forward_rule("127.0.0.2", protocols="ftp"))
        proxy = nsroad.NsProxy(ns, tmp_path, rules, args=DEBUG).start()
        status, body, head = proxy.curl("http://xx--proxytest.origin.test/")
        page = body.decode("latin-1")
        assert status == 200, head + page
        assert "<tr><td>Not forwarding through HTTP proxy</td></tr>" in page, page
        assert "Headers received" not in page and "connect back" not in page
        assert "proxytest: waiting" not in proxy.log_text()
        # The page replaces the request: the origin is never asked for anything.
        assert fwproc.read(origin_log) == ""
    finally:
        if proxy:
            proxy.stop()
        stop_process(origin)


def test_parent_that_never_connects_back(ns, tmp_path):
    parent_log = os.path.join(str(tmp_path), "parent.log")
    open(parent_log, "w").close()
    parent = start_peer([sys.executable, "-c", MUTE_PARENT_SCRIPT, "127.0.0.3", "3128", parent_log], "127.0.0.3",
                        3128, ns=ns, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert parent, "parent did not start"
    proxy = None
    try:
        proxy = nsroad.NsProxy(ns, tmp_path, forward_section(forward_rule("127.0.0.3")), args=DEBUG,
                               timeout=2).start()
        status, body, head = proxy.curl("http://xx--proxytest.origin.test/")
        page = body.decode("latin-1")
        assert status == 200, head + page
        assert "<tr><td>127.0.0.3:3128 failed to connect back</td></tr>" in page, page
        wait = WAIT_LINE.search(proxy.log_text())
        assert wait and wait.group(1) == "2", proxy.log_text()
        # The parent was asked for the listener's page, and its connection was not kept.
        assert fwproc.wait_for(lambda: "GET http://127.0.0.1:%s/ HTTP/1.1" % wait.group(3)
                               in fwproc.read(parent_log)), fwproc.read(parent_log)
    finally:
        if proxy:
            proxy.stop()
        stop_process(parent)
