"""The "config" page through the real binary with curl: the section chooser and search, options and rule
entries changed from forms and followed by the next proxied request, rejected forms, ordering, and requests
that must change nothing."""
import re
import urllib.parse

import pytest

from origins import ScriptedOrigin, curl
from policyworld import filter_rule, mime_filtering, mime_rule, url_filtering
from test_cprofiles import rule_xml
from test_interface import GOOD_REFERER, At, InterfaceProxy, cookie_value, login, login_cookie

CONFIG = "http://fernwatch.proxy/config"
SECTION_ORDER = ["access", "cProfiles", "cache", "clamav", "cookies-filtering", "dnsbl", "forward", "ftp", "general",
                 "header-filtering", "keywords-filtering", "mime-filtering", "network", "profiles", "redirect",
                 "rewrite", "templates", "url-filtering", "urlblacklist"]
NO_ENTRY = "Entry ID doesn't exist"


def answer(conn, head, body):
    path = head.split(b" ")[1]
    text = b"origin page for " + path
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text))
    return True


@pytest.fixture
def origin():
    o = ScriptedOrigin(answer).start()
    yield o
    o.stop()


class Admin:
    """A logged-in administrator on the proxy's port a, sending pages with the interface Referer."""

    def __init__(self, proxy):
        self.proxy = proxy
        _, _, head = login(proxy)
        set_cookie = login_cookie(head)
        assert set_cookie is not None
        self.cookie = cookie_value(set_cookie)

    def get(self, query="", referer=GOOD_REFERER):
        url = CONFIG + ("?" + query if query else "")
        args = ["-b", "login=" + self.cookie] + (["-H", "Referer: " + referer] if referer else [])
        rc, body, head = curl(At(self.proxy.port), url, *args, timeout=30)
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        return body.decode("latin-1")

    def post(self, fields, referer=GOOD_REFERER, path="/config"):
        args = ["-b", "login=" + self.cookie, "--data", urllib.parse.urlencode(fields)]
        if referer:
            args += ["-H", "Referer: " + referer]
        rc, body, head = curl(At(self.proxy.port), "http://fernwatch.proxy" + path, *args, timeout=30)
        assert rc == 0 and head.startswith("HTTP/1.1 200"), head
        return body.decode("latin-1")

    def fetch(self, url):
        rc, body, _ = curl(At(self.proxy.port), url, timeout=30)
        assert rc == 0
        return body.decode("latin-1")


def errors_of(page):
    return re.findall(r"<li>(.*?)</li>", page)


def entry_ids(page, section, subsection):
    return [int(i) for i in re.findall(r"config\?section=%s&amp;subsection=%s&amp;action=delete&amp;id=(\d+)"
                                       % (re.escape(section), re.escape(subsection)), page)]


def options_form(page):
    return 'name="action" value="global"' in page


def new_filter(**fields):
    """The fields of a URL filter entry form: enabled, then the given ones (by position) empty otherwise."""
    out = {"F%d" % n: "" for n in range(7)}
    out["F0"] = "true"
    out.update(fields)
    return out


def proxy_with(tmp_path, sections):
    return InterfaceProxy(tmp_path, sections=sections)


def test_chooser_and_search(tmp_path):
    sections = url_filtering(filter_rule("deny", path="^/secret") + filter_rule("deny", path="^/other")) + \
        mime_filtering(mime_rule("deny", path="^/secret-mime"))
    with proxy_with(tmp_path, sections) as proxy:
        admin = Admin(proxy)
        page = admin.get()
        assert "Select a Section to Configure" in page and "Search entries" in page
        assert re.findall(r'<option value="([^"]*)"', page) == [""] + SECTION_ORDER
        assert "section</td>" not in page and not options_form(page)

        page = admin.get("section=url-filtering")
        assert '<option value="url-filtering" selected>URL filter' in page
        assert options_form(page) and len(entry_ids(page, "url-filtering", "deny")) == 2

        # A search without a section looks through every section and shows no options form.
        page = admin.post({"matchname": "path_regex", "matchvalue": ""})
        assert not options_form(page)
        assert len(entry_ids(page, "url-filtering", "deny")) == 2
        assert len(entry_ids(page, "mime-filtering", "deny")) == 1
        page = admin.post({"matchname": "path_regex", "matchvalue": "secret", "section": "url-filtering"})
        assert not options_form(page)
        assert len(entry_ids(page, "url-filtering", "deny")) == 1 and "^/other" not in page

        # A pattern that does not compile filters nothing, and says so in the log.
        page = admin.get("section=url-filtering&matchvalue=(")
        assert len(entry_ids(page, "url-filtering", "deny")) == 2
        assert proxy.wait_log("failed to compile regular expression", timeout=20)

        # Reflected arguments are text.
        page = admin.get("matchname=%22%3E%3Cb%3Ehostile&section=%22%3E%3Cb%3E")
        assert "&quot;&gt;&lt;b&gt;hostile" in page and "<b>hostile" not in page


def test_options_and_rules_edited_by_forms_drive_the_next_request(tmp_path, origin):
    with proxy_with(tmp_path, url_filtering(enabled="false")) as proxy:
        admin = Admin(proxy)
        assert "origin page for /secret" in admin.fetch(origin.url("/secret"))

        page = admin.post({"section": "url-filtering", "action": "global", "F0": "true", "F1": "deny", "F2": ""})
        assert errors_of(page) == [] and 'name="F0" value="true" checked' in page
        page = admin.post(dict(new_filter(F4="^/secret"), section="url-filtering", subsection="deny", action="add"))
        assert errors_of(page) == []
        (entry,) = entry_ids(page, "url-filtering", "deny")
        assert "is blocked" in admin.fetch(origin.url("/secret"))
        assert "origin page for /open" in admin.fetch(origin.url("/open"))

        # The dialog shows the entry's values; an edit keeps its id.
        page = admin.get("section=url-filtering&subsection=deny&dialog=show&id=%d" % entry)
        assert 'name="action" value="edit"' in page and 'name="F4" value="^/secret"' in page
        page = admin.post(dict(new_filter(F4="^/open"), section="url-filtering", subsection="deny", action="edit",
                               id=str(entry)))
        assert errors_of(page) == [] and entry_ids(page, "url-filtering", "deny") == [entry]
        assert "origin page for /secret" in admin.fetch(origin.url("/secret"))
        assert "is blocked" in admin.fetch(origin.url("/open"))

        # Delete is a link, followed from an interface page.
        page = admin.get("section=url-filtering&subsection=deny&action=delete&id=%d" % entry)
        assert errors_of(page) == [] and entry_ids(page, "url-filtering", "deny") == []
        assert "origin page for /open" in admin.fetch(origin.url("/open"))


def test_rejected_forms_change_nothing_and_name_each_bad_field(tmp_path, origin):
    with proxy_with(tmp_path, url_filtering(filter_rule("deny", path="^/secret"), template="blocked")) as proxy:
        admin = Admin(proxy)
        page = admin.post({"section": "url-filtering", "action": "global", "F0": "false", "F1": "bogus",
                           "F2": "other"})
        assert errors_of(page) == ["Rule order must be a string among these values : deny,allow"]
        assert options_form(page) and 'name="F2" value="blocked"' in page
        assert "is blocked" in admin.fetch(origin.url("/secret"))

        fields = {"F%d" % n: "" for n in range(21)}
        fields.update(F0="true", F1="weekday", F8="80", F18="between", section="profiles", subsection="profile",
                      action="add")
        page = admin.post(fields)
        assert errors_of(page) == []
        (entry,) = entry_ids(page, "profiles", "profile")
        fields.update(action="edit", id=str(entry), F1="changed", F8="0", F16_active="on", F16="1", F16_2="99")
        page = admin.post(fields)
        assert errors_of(page) == ["Ports must be a port range list (see manual)",
                                   "Hours must be a couple of integers between 0 and 23 inclusive"]
        assert 'name="action" value="edit"' not in page  # the dialog shows the errors instead of the form
        page = admin.get("section=profiles")
        assert "weekday" in page and "changed" not in page and entry_ids(page, "profiles", "profile") == [entry]


def test_clone_and_shift_reorder_the_rules_traffic_follows(tmp_path, origin):
    rules = filter_rule("deny", path="^/secret", template="noaccess") + \
        filter_rule("deny", path="^/secret", template="blocked")
    with proxy_with(tmp_path, url_filtering(rules)) as proxy:
        admin = Admin(proxy)
        assert "Access denied" in admin.fetch(origin.url("/secret"))
        first, second = entry_ids(admin.get("section=url-filtering"), "url-filtering", "deny")

        def shift(entry, direction):
            return admin.get("section=url-filtering&subsection=deny&action=shift&id=%d&direction=%s"
                             % (entry, direction))

        assert entry_ids(shift(first, "up"), "url-filtering", "deny") == [first, second]
        assert entry_ids(shift(second, "down"), "url-filtering", "deny") == [first, second]
        page = shift(second, "top")
        moved, rest = entry_ids(page, "url-filtering", "deny")
        assert rest == first and moved != second
        assert "is blocked" in admin.fetch(origin.url("/secret"))

        # A page built before the move names an id that is gone.
        assert errors_of(shift(second, "bottom")) == [NO_ENTRY]
        assert entry_ids(admin.get("section=url-filtering"), "url-filtering", "deny") == [moved, first]

        page = shift(moved, "bottom")
        back = entry_ids(page, "url-filtering", "deny")
        assert back[0] == first and "Access denied" in admin.fetch(origin.url("/secret"))

        page = admin.get("section=url-filtering&subsection=deny&action=clone&id=%d" % first)
        ids = entry_ids(page, "url-filtering", "deny")
        assert len(ids) == 3 and ids[1] == first and ids[0] not in back
        assert page.count("noaccess") >= 2


@pytest.mark.parametrize("query,referer,error", [
    ("section=url-filtering&action=clone", GOOD_REFERER, NO_ENTRY),
    ("section=url-filtering&action=edit&F0=false&F1=deny&F2=", GOOD_REFERER, NO_ENTRY),
    ("section=url-filtering&subsection=deny&action=edit&F0=false", GOOD_REFERER, NO_ENTRY),
    ("section=url-filtering&subsection=deny&action=delete&id=99999", GOOD_REFERER, NO_ENTRY),
    ("section=url-filtering&subsection=nosuch&action=add&F0=false", GOOD_REFERER, None),
    ("section=nosuch&action=global&F0=false", GOOD_REFERER, None),
    ("section=url-filtering&action=global&F0=false&F1=deny&F2=", "http://evil.test/", None),
])
def test_requests_that_change_nothing(tmp_path, origin, query, referer, error):
    with proxy_with(tmp_path, url_filtering(filter_rule("deny", path="^/secret"), template="blocked")) as proxy:
        admin = Admin(proxy)
        before = admin.get("section=url-filtering")
        page = admin.get(query, referer=referer)
        assert errors_of(page) == ([error] if error else [])
        assert admin.get("section=url-filtering") == before
        assert 'name="F0" value="true" checked' in before and 'name="F2" value="blocked"' in before
        assert "is blocked" in admin.fetch(origin.url("/secret"))


def test_hostile_values_show_as_text(tmp_path):
    with proxy_with(tmp_path, url_filtering()) as proxy:
        admin = Admin(proxy)
        hostile = '"><script>window.__x=1</script>'
        page = admin.post(dict(new_filter(F1=hostile, F4="^/x'"), section="url-filtering", subsection="deny",
                               action="add"))
        assert errors_of(page) == []
        assert "&quot;&gt;&lt;script&gt;window.__x=1&lt;/script&gt;" in page
        assert "<script>window.__x" not in page
        # A line end in a one-line value is refused, never cut.
        page = admin.post(dict(new_filter(F6="blocked\r\nX-Injected: 1"), section="url-filtering",
                               subsection="deny", action="add"))
        assert errors_of(page) == ["Template must be a string"]


def test_a_mistyped_allow_pattern_lets_nothing_past_the_deny_rules(tmp_path, origin):
    # "*.test" is a shell wildcard, not a pattern: it does not compile, and the form takes it as text.
    with proxy_with(tmp_path, url_filtering(filter_rule("deny", path="^/secret"), template="blocked")) as proxy:
        admin = Admin(proxy)
        page = admin.post(dict(new_filter(F3="*.test"), section="url-filtering", subsection="allow", action="add"))
        assert errors_of(page) == [] and len(entry_ids(page, "url-filtering", "allow")) == 1
        assert proxy.wait_log("failed to compile regular expression: *.test", timeout=20)
        assert "is blocked" in admin.fetch(origin.url("/secret"))
        assert "origin page for /open" in admin.fetch(origin.url("/open"))


def url_filter_rule_in_force(admin, origin):
    assert "is blocked" in admin.fetch(origin.url("/secret"))
    assert "is blocked" not in admin.fetch(origin.url("/other"))


def new_cprofile(**fields):
    """The fields of a category rule entry form: enabled, then the given ones (by position) empty otherwise."""
    out = {"F%d" % n: "" for n in range(8)}
    out["F0"] = "true"
    out.update(fields)
    return out


def cprofiles(rules):
    return "<cProfiles><enabled>true</enabled><hints_directory></hints_directory>%s</cProfiles>" % rules


# Rule values the rule would otherwise parse for itself, leaving it inert. Per case: the section, its rule
# list and sections with one rule in force (marked by `old`), an entry form adding a rule marked by `new`
# with the bad value, the value's element in a saved document and its value there, the form's error, the
# flaw a load reports, and a check by requests that the rule in force is the old one.
BAD_RANGES = ["10.0.0.0-10.255.255.256", "ten", "10.0.0.0/8"]
BAD_SCORE_RANGES = ["a-b", "50-hundred", "99999999999"]
UNPARSABLE_RULE_VALUES = [
    pytest.param("url-filtering", "deny", url_filtering(filter_rule("deny", path="^/secret")),
                 new_filter(F4="^/other", F5=bad), "address_ranges", "", bad, "^/secret", "^/other",
                 "Address ranges must be an IP range list (see manual)",
                 "element deny: address_ranges must be an IP range list", url_filter_rule_in_force,
                 id="address_ranges " + bad)
    for bad in BAD_RANGES
] + [
    pytest.param("cProfiles", "cprofile", cprofiles(rule_xml(categories="incumbent")),
                 new_cprofile(F4="newcomer", F5=bad), "score_range", "50-100", bad, "incumbent", "newcomer",
                 "Score range must be two numbers joined by - or one number",
                 "element cprofile: score_range must be two numbers joined by - or one number", None,
                 id="score_range " + bad)
    for bad in BAD_SCORE_RANGES
]


@pytest.mark.parametrize("section,subsection,sections,form,element,good,bad,old,new,form_error,flaw,in_force",
                         UNPARSABLE_RULE_VALUES)
def test_rule_values_that_do_not_parse_are_refused_by_the_form_and_the_load(
        tmp_path, origin, section, subsection, sections, form, element, good, bad, old, new, form_error, flaw,
        in_force):
    with proxy_with(tmp_path, sections) as proxy:
        admin = Admin(proxy)
        page = admin.post(dict(form, section=section, subsection=subsection, action="add"))
        assert errors_of(page) == [form_error]
        page = admin.get("section=" + section)
        assert new not in page and len(entry_ids(page, section, subsection)) == 1
        with open(proxy.config) as f:
            text = f.read()
        saved = "<%s>%s</%s>" % (element, good, element)
        assert saved in text and old in text
        with open(tmp_path / "bad.xml", "w") as f:
            f.write(text.replace(saved, "<%s>%s</%s>" % (element, bad, element)).replace(old, new))
        page = admin.post({"filename": "bad.xml", "overwrite": "yes"}, path="/load")
        assert "Load failed" in page and flaw in page, page
        page = admin.get("section=" + section)
        assert old in page and new not in page and len(entry_ids(page, section, subsection)) == 1
        if in_force:
            in_force(admin, origin)
