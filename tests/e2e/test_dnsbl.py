"""The DNS blacklist end to end: the proxy runs in a private namespace whose only DNS server is
the test's responder, which lists listed.test (127.0.0.2) and answers clean.test with an address
outside the listed range (127.0.0.3)."""
import re

import pytest

import fwproc
import netns
import nsroad

ZONE = "dnsbl.test"
NAMES = {"listed.test.dnsbl.test": "127.0.0.2", "clean.test.dnsbl.test": "127.0.0.3"}
HOSTS = nsroad.hosts_text(["www.listed.test", "www.clean.test", "www.unlisted.test"])


def dnsbl_xml(enabled="true", template="", zone=ZONE, listed="127.0.0.2-127.0.0.2"):
    return ("<dnsbl><enabled>%s</enabled><template>%s</template><zone>%s</zone>"
            "<listed_addresses>%s</listed_addresses></dnsbl>" % (enabled, template, zone, listed))


def dnsbl_lines(proxy):
    return [l for l in proxy.log_text().splitlines() if "dnsbl:" in l or "DNS: failed" in l]


@pytest.fixture
def namespace(tmp_path):
    nsroad.skip_unless_available(pytest)
    with netns.Namespace(tmp_path, names=NAMES, hosts=HOSTS) as ns:
        nginx = nsroad.NsNginx(ns, tmp_path / "nginx")
        nginx.put("index.html", b"origin page\n")
        nginx.start()
        try:
            yield ns
        finally:
            nginx.stop()


def start_proxy(ns, directory, sections, **kw):
    directory.mkdir(exist_ok=True)
    return nsroad.NsProxy(ns, directory, sections, **kw).start()


def test_listed_site_is_blocked_and_logged(namespace, tmp_path):
    proxy = start_proxy(namespace, tmp_path / "p", dnsbl_xml())
    try:
        status, body, _ = proxy.curl("http://www.listed.test/")
        assert status == 404
        assert b"Page Blocked" in body and b"http://www.listed.test:80/ is blocked" in body
        assert proxy.wait_log("dnsbl: domain www.listed.test is blacklisted")
        assert fwproc.wait_for(lambda: "TCP_DENIED" in proxy.access_text())
        assert fwproc.wait_for(lambda: '"dnsbl 127.0.0.2"' in proxy.extended_text())

        # Any method gets the same answer, CONNECT included.
        head = proxy.raw(b"CONNECT www.listed.test:443 HTTP/1.1\r\nHost: www.listed.test:443\r\n\r\n")
        assert head.startswith("HTTP/1.") and head.split()[1] == "404", head
        status, _, _ = proxy.curl("http://www.listed.test/", "-X", "POST", "-d", "x=1")
        assert status == 404
        # The look-up was made once; the DNS cache answered the rest.
        assert namespace.queries().count("listed.test.dnsbl.test") == 1
    finally:
        proxy.stop()


def test_configured_template_shows_the_answer(namespace, tmp_path):
    page = tmp_path / "listed.html"
    page.write_text("listed by @DNSBL_IP@ (@FILTER@)\n")
    templates = ("<templates><directory></directory><template><enabled>true</enabled><comment></comment>"
                 "<profile_list></profile_list><name>dnsbl-listed</name><file>%s</file>"
                 "<mime_type>text/plain</mime_type><code>404</code><type>false</type><parse>true</parse>"
                 "</template></templates>" % page)
    proxy = nsroad.NsProxy(namespace, tmp_path, dnsbl_xml(template="dnsbl-listed"))
    with open(proxy.config) as f:
        text = f.read().replace("<templates><directory></directory></templates>", templates)
    with open(proxy.config, "w") as f:
        f.write(text)
    proxy.start()
    try:
        status, body, _ = proxy.curl("http://www.listed.test/")
        assert status == 404
        assert body == b"listed by 127.0.0.2 (URL BlackList)\n"
    finally:
        proxy.stop()


def test_missing_template_falls_back_to_blocked(namespace, tmp_path):
    proxy = start_proxy(namespace, tmp_path / "p", dnsbl_xml(template="no-such-page"))
    try:
        status, body, _ = proxy.curl("http://www.listed.test/")
        assert status == 404 and b"Page Blocked" in body
        assert proxy.wait_log("dnsbl: template no-such-page does not exist, sending blocked")
    finally:
        proxy.stop()


# Request host -> the name the zone is asked for, and whether the request is refused.
QUERY_NAMES = [
    ("a.b.c.d", "c.d.dnsbl.test", False),
    ("b.c", "b.c.dnsbl.test", False),
    ("singlelabel", "singlelabel.dnsbl.test", False),
    ("10.1.2.3", "2.3.dnsbl.test", False),
    ("www.listed.test.", "listed.test.dnsbl.test", True),
]


def test_query_names(namespace, tmp_path):
    proxy = start_proxy(namespace, tmp_path / "p", dnsbl_xml())
    try:
        for host, query, blocked in QUERY_NAMES:
            head = proxy.raw(("GET http://%s/ HTTP/1.0\r\n\r\n" % host).encode())
            assert fwproc.wait_for(lambda: query in namespace.queries()), (host, namespace.queries())
            # The page's log line is written after the page: wait for it rather than read at once.
            assert (head.split()[1] == "404" and fwproc.wait_for(lambda: "blocked" in proxy.log_text())) \
                if blocked else head.split()[1] != "404", (host, head)
        assert proxy.wait_log("dnsbl: domain www.listed.test is blacklisted")
        # The trailing dot is dropped before the look-up: no name with an empty label was asked.
        assert not any(".." in q for q in namespace.queries())
    finally:
        proxy.stop()


@pytest.mark.parametrize("sections", [
    dnsbl_xml(zone=""),
    dnsbl_xml(listed=""),
    dnsbl_xml(enabled="false"),
], ids=["empty-zone", "empty-range", "disabled"])
def test_switched_off_makes_no_query(namespace, tmp_path, sections):
    proxy = start_proxy(namespace, tmp_path / "p", sections)
    try:
        status, body, _ = proxy.curl("http://www.listed.test/")
        assert status == 200 and body == b"origin page\n"
        assert not any(q.endswith(ZONE) for q in namespace.queries())
        assert dnsbl_lines(proxy) == []
    finally:
        proxy.stop()


def test_unlisted_names_pass_without_a_line(namespace, tmp_path):
    proxy = start_proxy(namespace, tmp_path / "p", dnsbl_xml())
    try:
        for host in ("www.clean.test", "www.unlisted.test"):
            status, body, _ = proxy.curl("http://%s/" % host)
            assert status == 200 and body == b"origin page\n", host
        # An answer outside the range is kept by the DNS cache: no second query within the hour.
        status, _, _ = proxy.curl("http://www.clean.test/")
        assert status == 200
        queries = namespace.queries()
        assert queries.count("clean.test.dnsbl.test") == 1
        assert queries.count("unlisted.test.dnsbl.test") == 1
        # The zone does not list unlisted.test: that is no failure worth a line.
        assert dnsbl_lines(proxy) == []
        assert "TCP_DENIED" not in proxy.access_text()
    finally:
        proxy.stop()


def test_bypass_command_passes_a_listed_site(namespace, tmp_path):
    proxy = start_proxy(namespace, tmp_path / "p", dnsbl_xml())
    try:
        head = proxy.raw(b"GET http://xx--bypass[d].www.listed.test/ HTTP/1.0\r\n\r\n")
        assert head.split()[1] == "200", head
        assert "listed.test.dnsbl.test" not in namespace.queries()
        head = proxy.raw(b"GET http://www.listed.test/ HTTP/1.0\r\n\r\n")
        assert head.split()[1] == "404", head
        # Another bypass letter leaves the blacklist on.
        head = proxy.raw(b"GET http://xx--bypass[f].www.listed.test/ HTTP/1.0\r\n\r\n")
        assert head.split()[1] == "404", head
    finally:
        proxy.stop()
