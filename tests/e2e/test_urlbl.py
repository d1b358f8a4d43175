"""The URL blacklist end to end: a blacklist tree written by the test, a proxy in a private
namespace whose names all resolve to the test origin."""
import os

import pytest

from policyworld import close_world, make_world, road

NAMES = {"example.org": "127.0.0.1", "*.example.org": "127.0.0.1", "ample.org": "127.0.0.1",
         "example.net": "127.0.0.1", "www.evil.test": "127.0.0.1"}


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text)


def bl_rule(kind, categories, template=""):
    return ("<%s><enabled>true</enabled><comment></comment><profile_list></profile_list><categories>%s</categories>"
            "<template>%s</template></%s>" % (kind, categories, template, kind))


def urlbl(directory, rules="", order="deny"):
    return ("<urlblacklist><enabled>true</enabled><order>%s</order><directory>%s</directory><template></template>"
            "%s</urlblacklist>" % (order, directory, rules))


TREE = {"ads/domains": b"example.org\n", "ads/urls": b"example.net/ads\n", "porn/domains": b"ample.test\n"}


@pytest.fixture
def world(tmp_path):
    w = make_world(tmp_path, names=NAMES)
    w.bl = os.path.join(str(tmp_path), "bl")
    write_tree(w.bl, TREE)
    yield w
    close_world(w)


def listed(body, category="ads"):
    return "Page blacklisted" in body and "is in the blacklisted %s category" % category in body


@pytest.mark.parametrize("url, want_blocked", [
    ("http://a.shop.example.org/", True),
    ("http://ample.org/", False),
    ("http://example.net/ads/x", True),
    ("http://example.net/ADS", True),
    ("http://example.net/index", False),
])
def test_deny_rule_naming_a_category(world, url, want_blocked):
    world.start_proxy(road(urlbl(world.bl, bl_rule("deny", "ads"))))
    assert world.wait_native("URL blacklist: loaded 2 categories")
    rc, body, head, _ = world.curl(url)
    assert rc == 0 and head.startswith("HTTP/1.1 200"), head
    assert listed(body) == want_blocked, body
    if want_blocked:
        assert world.wait_access("TCP_DENIED/200")
        assert world.wait_extended('"urlbl ads"')
        assert world.origin_requests() == []
    else:
        assert body == "origin 127.0.0.1\n"


@pytest.mark.parametrize("order, rules, path, want_blocked", [
    ("deny", bl_rule("deny", "ads"), "/%61ds/x", True),
    ("deny", bl_rule("deny", "ads"), "/x/../ads", True),
    ("deny", bl_rule("deny", "ads"), "//ads", True),
    ("deny", bl_rule("deny", "ads"), "/%2E/%41DS", True),
    ("deny", bl_rule("deny", "ads"), "/x/ads/..", False),
    # An allow rule takes a listed prefix only when the origin reads the path as listed too.
    ("allow", bl_rule("allow", "ads"), "/ads/../x", True),
])
def test_listed_prefix_in_another_spelling(world, order, rules, path, want_blocked):
    world.start_proxy(road(urlbl(world.bl, rules, order=order)))
    assert world.wait_native("URL blacklist: loaded 2 categories")
    host = b"example.net"
    out = world.raw(b"GET http://%s%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                    % (host, path.encode(), host))
    if want_blocked:
        assert "Page blacklisted" in out, out
        assert world.origin_requests() == []
    else:
        assert out.endswith("origin 127.0.0.1\n"), out


def test_connect_to_a_listed_site_gets_404(world):
    world.start_proxy(road(urlbl(world.bl, bl_rule("deny", "ads"))))
    rc, _, _, err = world.curl("https://a.example.org:443/", "-p")
    assert rc != 0 and "CONNECT tunnel failed, response 404" in err, err


def test_allow_rule_lets_it_pass_and_the_match_is_logged(world):
    world.start_proxy(road(urlbl(world.bl, bl_rule("allow", "ads") + bl_rule("deny", "ads"))))
    rc, body, _, _ = world.curl("http://a.example.org/p")
    assert body == "origin 127.0.0.1\n"
    assert world.wait_extended('"urlbl ads"')


def test_bypass_only_without_options(world):
    world.start_proxy(road(urlbl(world.bl, bl_rule("deny", "ads"))))
    out = world.raw(b"GET http://xx--bypass.a.example.org/ HTTP/1.1\r\nHost: a.example.org\r\nConnection: close\r\n\r\n")
    assert out.endswith("origin 127.0.0.1\n"), out
    out = world.raw(b"GET http://xx--bypass[f].a.example.org/ HTTP/1.1\r\nHost: a.example.org\r\n"
                    b"Connection: close\r\n\r\n")
    assert listed(out), out


def test_loading_normalises_third_party_lists(world):
    write_tree(world.bl, {"ads/domains": b"Example.ORG\r\n" + b"x" * 2046 + b"evil.test\n" + b"example.net\n",
                          "ads/urls": b"example.net/ads\n"})
    world.start_proxy(road(urlbl(world.bl, bl_rule("deny", "ads"))))
    assert world.wait_native("ads/domains: 1 lines skipped")
    assert listed(world.curl("http://www.example.org/")[1])
    assert world.curl("http://www.evil.test/")[1] == "origin 127.0.0.1\n"
    # Listed in both files: the whole domain is listed.
    assert listed(world.curl("http://example.net/index")[1])


def test_unreadable_directory_and_allow_first(world):
    missing = os.path.join(world.bl, "missing")
    world.start_proxy(road(urlbl(missing, bl_rule("allow", "ads"), order="allow")))
    assert world.wait_native("failed to load URL blacklist from %s" % missing)
    rc, body, _, _ = world.curl("http://ample.org/")
    assert "Page blacklisted" in body and world.origin_requests() == []
    assert world.wait_extended('"- -"')
    assert 'urlbl' not in open(world.extended_log).read()
