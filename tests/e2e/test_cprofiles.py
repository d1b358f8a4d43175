"""Category profiles end to end: the proxy runs in a private namespace whose only DNS server is
the test's responder, which publishes category scores as MX records under the category zone."""
import base64
import os
import struct
import threading
import time

import pytest

import fwproc
import netns
import nsroad

ZONE = "categories.fernwatch.org"
MX_TYPE = 15
SITES = ["site.test", "www.slow.test", "other.test", "zero.test", "kept.test", "none.test", "r.test", "u.test",
         "h1.test", "h2.test", "h3.test", "h4.test", "slow.test", "fast.test", "tc.test"]
HOSTS = nsroad.hosts_text(SITES)
NAMES = {"site.test." + ZONE: netns.MX([(80, "adult.")])}
DEBUG_LEVEL = ["-d", str(0xFFFFFFF)]


def rule_xml(categories="adult", score_range="50-100", add="adult", remove="", profiles="", verbose=True,
             enabled=True):
    return ("<cprofile><enabled>%s</enabled><comment></comment><verbose>%s</verbose>"
            "<profile_list>%s</profile_list><categories>%s</categories><score_range>%s</score_range>"
            "<add_profiles>%s</add_profiles><remove_profiles>%s</remove_profiles></cprofile>"
            % (str(enabled).lower(), str(verbose).lower(), profiles, categories, score_range, add, remove))


def section_xml(hints, rules=None):
    rules = [rule_xml()] if rules is None else rules
    return "<cProfiles><enabled>true</enabled><hints_directory>%s</hints_directory>%s</cProfiles>" % (
        hints, "".join(rules))


def key(host, category):
    return "%s.%s.%s" % (host, category, ZONE)


def mx_queries(ns, host=None):
    names = [n.lower() for t, n in ns.typed_queries(MX_TYPE)]
    return names if host is None else [n for n in names if n == host + "." + ZONE]


def cache_lines(hints):
    return fwproc.read(os.path.join(str(hints), "cprofiles.cache")).splitlines()


def decoded_cache(hints):
    return [base64.b64decode(l).decode() for l in cache_lines(hints)]


def extended_profiles(proxy):
    """The profiles field of every extended-log record, in order."""
    out = []
    for line in proxy.extended_text().splitlines():
        fields = line.split('" "')
        if len(fields) >= 3 and line.startswith('"'):
            out.append(fields[-2])
    return out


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


def start_proxy(ns, directory, sections, args=()):
    os.makedirs(str(directory), exist_ok=True)
    return nsroad.NsProxy(ns, directory, sections, args=args).start()


def get(proxy, host, path="/"):
    status, body, _ = proxy.curl("http://%s%s" % (host, path))
    return status, body


def test_scores_are_learned_once_and_kept_across_restarts(namespace, tmp_path):
    hints = tmp_path / "hints"
    proxy = start_proxy(namespace, tmp_path / "p1", section_xml(hints), args=DEBUG_LEVEL)
    try:
        assert proxy.wait_log("cProfiles: cache initialized for 8111 records and is ready to use")
        assert proxy.wait_log("cProfiles: Allocated 32444 Memory for cached records")
        assert get(proxy, "site.test") == (200, b"origin page\n")
        assert len(mx_queries(namespace, "site.test")) == 1
        assert proxy.wait_log("cProfiles: cache updated for: site: site.test scored: 80 in category: adult")
        assert fwproc.wait_for(lambda: extended_profiles(proxy) == ["adult"]), proxy.extended_text()

        assert get(proxy, "site.test")[0] == 200
        assert len(mx_queries(namespace, "site.test")) == 1
        assert proxy.wait_log("cprofiles: cache hit! site: site.test scored: 80 in category: adult, "
                              "matches required range")
        assert fwproc.wait_for(lambda: extended_profiles(proxy) == ["adult", "adult"])
        assert cache_lines(hints) == [base64.b64encode(("%s\t80" % key("site.test", "adult")).encode()).decode()]
    finally:
        proxy.stop()

    # The responder no longer answers for the site; hint and cache-file lines seed the cache.
    namespace.set_names({"site.test." + ZONE: netns.SILENT})
    (hints / "x.cprofiles").write_text("%s\t60\n%s\t0\nnot a record\n" % (key("other.test", "adult"),
                                                                          key("zero.test", "adult")))
    (hints / "ignored.txt").write_text("%s\t60\n" % key("none.test", "adult"))
    with open(hints / "cprofiles.cache", "a") as f:
        f.write(base64.b64encode(("%s\t0" % key("kept.test", "adult")).encode()).decode() + "\n")
    before = len(mx_queries(namespace))
    proxy = start_proxy(namespace, tmp_path / "p2", section_xml(hints))
    try:
        assert proxy.wait_log("cProfiles: read from %s/x.cprofiles, records: 2" % hints)
        assert proxy.wait_log("cProfiles: read from %s/cprofiles.cache, records: 2" % hints)
        for host in ("site.test", "other.test", "kept.test"):
            assert get(proxy, host)[0] == 200
        assert len(mx_queries(namespace)) == before
        assert proxy.wait_log("cprofiles: cache hit! site: other.test scored: 60 in category: adult, matches")
        assert proxy.wait_log("cprofiles: cache hit! site: kept.test scored: 0 in category: adult, Does Not Match")
        assert fwproc.wait_for(lambda: extended_profiles(proxy) == ["adult", "adult", "-"]), proxy.extended_text()
        # A hint of score 0 is not kept: that site is asked for.
        assert get(proxy, "zero.test")[0] == 200
        assert len(mx_queries(namespace, "zero.test")) == 1
        assert proxy.wait_log("cProfiles: failed to lookup site: zero.test")
    finally:
        proxy.stop()
    assert len(cache_lines(hints)) == 2


# Score range, the site's seeded score (None: not cached), whether the rule applies.
RANGES = [
    ("10-20", 15, True),
    ("10-20", 25, False),
    ("15", 15, True),
    ("15", 16, False),
    ("-5", 3, True),
    ("-5", 6, False),
    ("", 15, False),
    ("-1-5", None, True),
]


@pytest.mark.parametrize("score_range,score,applies", RANGES)
def test_score_ranges(namespace, tmp_path, score_range, score, applies):
    hints = tmp_path / "hints"
    hints.mkdir()
    if score is not None:
        (hints / "seed.cprofiles").write_text("%s\t%d\n" % (key("r.test", "cat"), score))
    proxy = start_proxy(namespace, tmp_path / "p", section_xml(hints, [rule_xml("cat", score_range, "ranged")]))
    try:
        assert get(proxy, "r.test")[0] == 200
        assert fwproc.wait_for(lambda: extended_profiles(proxy) == ["ranged" if applies else "-"]), \
            proxy.extended_text()
        malformed = "cprofiles: malformed entry: category or score range not specified." in proxy.log_text()
        assert malformed == (score_range == "")
        # A cached score, or a range that holds "not cached", needs no query.
        if score is not None or applies:
            assert mx_queries(namespace) == []
    finally:
        proxy.stop()


def test_passes_and_one_query_per_request(namespace, tmp_path):
    hints = tmp_path / "hints"
    rules = [
        # Pass 0 adds "staff"; the second rule, listing "staff", runs only at the second point.
        rule_xml("adult", "50-100", "staff"),
        rule_xml("adult", "50-100", "second", profiles="staff"),
        # Three rules waiting on categories nobody publishes for none.test.
        rule_xml("games", "1-100", "g"),
        rule_xml("news", "1-100", "n"),
        rule_xml("games,news,sport", "1-100", "s"),
    ]
    proxy = start_proxy(namespace, tmp_path / "p", section_xml(hints, rules))
    try:
        assert get(proxy, "site.test")[0] == 200
        assert fwproc.wait_for(lambda: extended_profiles(proxy) == ["staff,second"]), proxy.extended_text()
        assert len(mx_queries(namespace, "site.test")) == 1

        for n in (1, 2):
            assert get(proxy, "none.test")[0] == 200
            assert len(mx_queries(namespace, "none.test")) == n
        assert fwproc.wait_for(lambda: extended_profiles(proxy)[-2:] == ["-", "-"])
    finally:
        proxy.stop()


def test_interface_and_hostless_requests_are_not_scored(namespace, tmp_path):
    proxy = start_proxy(namespace, tmp_path / "p", section_xml(tmp_path / "hints", [rule_xml("x", "-1-100", "x")]))
    try:
        proxy.curl("http://fernwatch.proxy/")
        proxy.raw(b"GET / HTTP/1.0\r\nHost: site.test\r\n\r\n")
        assert get(proxy, "site.test")[0] == 200  # the marker: scored, applied from the range, no query
        assert fwproc.wait_for(lambda: extended_profiles(proxy)[-1:] == ["x"])
        assert mx_queries(namespace) == []
        assert "site: fernwatch.proxy" not in proxy.log_text()
    finally:
        proxy.stop()


def mx_record(offsets, base, name, preference):
    """An MX answer record for the question name (at offset 12) whose data starts at `base`."""
    head = b"\xc0\x0c" + struct.pack("!HHI", MX_TYPE, 1, 60)
    encoded = netns.encode_name(name, offsets, base + len(head) + 4)
    return head + struct.pack("!HH", 2 + len(encoded), preference) + encoded


def question_len(host):
    return len(netns.encode_name(host + "." + ZONE)) + 4


def sixty_records(host):
    offsets, out = {}, b""
    base = 12 + question_len(host)
    for i in range(60):
        name = "%s%s.x" % (chr(ord("a") + i % 26), "" if i < 26 else str(i // 26))
        out += mx_record(offsets, base + len(out), name, 10 + i)
    return netns.Raw(out, 60)


def hostile_names():
    first = mx_record({}, 12 + question_len("h2.test"), "adult", 80)
    loop_base = 12 + question_len("h4.test")
    # The exchange name points at itself.
    loop = b"\xc0\x0c" + struct.pack("!HHIHH", MX_TYPE, 1, 60, 4, 90) + struct.pack("!H", 0xC000 | (loop_base + 14))
    past_end = b"\xc0\x0c" + struct.pack("!HHIHH", MX_TYPE, 1, 60, 400, 90) + b"\x01a\x00"
    return {
        "h1.test." + ZONE: sixty_records("h1.test"),
        "h2.test." + ZONE: netns.Raw(first * 3, 3, cut=12 + question_len("h2.test") + len(first) + 7),
        "h3.test." + ZONE: netns.Raw(past_end, 1),
        "h4.test." + ZONE: netns.Raw(loop, 1),
    }


def test_hostile_answers(namespace, tmp_path):
    hints = tmp_path / "hints"
    namespace.set_names(dict(NAMES, **hostile_names()))
    proxy = start_proxy(namespace, tmp_path / "p", section_xml(hints, [rule_xml("z", "50-100", "z")]))
    try:
        for host in ("h1.test", "h2.test", "h3.test", "h4.test", "site.test"):
            assert get(proxy, host)[0] == 200, host
        records = decoded_cache(hints)
        h1 = [r for r in records if r.startswith("h1.test.")]
        assert len(h1) == 50, records
        assert h1[0] == "h1.test.a.x.%s\t10" % ZONE and h1[-1] == "h1.test.x1.x.%s\t59" % ZONE
        # The truncated answer gives its one whole record; the others give none.
        assert [r for r in records if r.startswith("h2.test.")] == ["%s\t80" % key("h2.test", "adult")]
        assert not [r for r in records if r.startswith(("h3.test.", "h4.test."))]
        assert proxy.proc.poll() is None
    finally:
        proxy.stop()
    assert proxy.proc.returncode == 0
    assert "ERROR: AddressSanitizer" not in fwproc.read(proxy.stdout_path)
    assert "runtime error" not in fwproc.read(proxy.stdout_path)


def test_an_answer_marked_truncated_is_read_as_it_came(namespace, tmp_path):
    # Asked again over TCP, the query would wait on a name server that never answers there.
    namespace.set_names(dict(NAMES, **{"tc.test." + ZONE: netns.TruncatedMX([(80, "adult.")])}))
    proxy = start_proxy(namespace, tmp_path / "p", section_xml(tmp_path / "hints"))
    try:
        assert get(proxy, "tc.test")[0] == 200
        assert fwproc.wait_for(lambda: extended_profiles(proxy) == ["adult"]), proxy.extended_text()
        assert len(mx_queries(namespace, "tc.test")) == 1
    finally:
        proxy.stop()


def test_cache_file_that_cannot_be_opened(namespace, tmp_path):
    hints = tmp_path / "hints"
    (hints / "cprofiles.cache").mkdir(parents=True)
    proxy = start_proxy(namespace, tmp_path / "p", section_xml(hints))
    try:
        assert proxy.wait_log("[system: open64:21:Is a directory], in cprofiles_cache_file_setup, failed to open "
                              "file: %s/cprofiles.cache" % hints)
        assert get(proxy, "site.test")[0] == 200
        assert fwproc.wait_for(lambda: extended_profiles(proxy) == ["adult"])
    finally:
        proxy.stop()


def test_silent_dns_is_bounded(tmp_path):
    """With resolver options asking for 30 s and 5 tries, a silent zone still costs a request only
    the bounded waits, and other clients are served meanwhile."""
    nsroad.skip_unless_available(pytest)
    names = {"slow.test.dnsbl.test": netns.SILENT, "www.slow.test." + ZONE: netns.SILENT}
    with netns.Namespace(tmp_path, names=names, hosts=HOSTS, resolver="timeout:30 attempts:5") as ns:
        nginx = nsroad.NsNginx(ns, tmp_path / "nginx")
        nginx.put("index.html", b"origin page\n")
        nginx.start()
        dnsbl = ("<dnsbl><enabled>true</enabled><template></template><zone>dnsbl.test</zone>"
                 "<listed_addresses>127.0.0.2</listed_addresses></dnsbl>")
        proxy = start_proxy(ns, tmp_path / "p", dnsbl + section_xml(tmp_path / "hints",
                                                                      [rule_xml("adult", "50-100", "adult")]))
        try:
            result = {}
            slow = threading.Thread(target=lambda: result.update(slow=proxy.curl("http://www.slow.test/",
                                                                                 timeout=60)))
            slow.start()
            # Another client is served while the first waits on the silent name server.
            assert fwproc.wait_for(lambda: "slow.test.dnsbl.test" in ns.queries(), 10)
            assert get(proxy, "fast.test")[0] == 200
            assert slow.is_alive()
            slow.join(60)
            status, body, _ = result["slow"]
            assert status == 200 and body == b"origin page\n"
            assert proxy.wait_log("cProfiles: failed to lookup site: www.slow.test")
            # Bounded: at most 2 tries each for the blacklist name and for the category query.
            assert ns.queries().count("slow.test.dnsbl.test") <= 2
            assert ns.queries().count("www.slow.test." + ZONE) <= 2
            # Records are written after the response, so the slow one may still be on its way.
            assert fwproc.wait_for(lambda: len(extended_profiles(proxy)) >= 2), proxy.extended_text()
            assert extended_profiles(proxy)[0] == "-"
        finally:
            proxy.stop()
            nginx.stop()
