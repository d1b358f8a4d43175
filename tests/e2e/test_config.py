"""Start-up with the section file and the configuration: the shipped pair starts, and broken
section files, unloadable configurations and flawed values stop start-up with status 1."""

import os
import re
import subprocess

import pytest

import fwproc

BIN = os.environ.get("FERNWATCH_BIN", "build/fernwatch")
ROOT = os.environ.get("FERNWATCH_ROOT", os.path.join(os.path.dirname(__file__), "..", ".."))
SECTION_XML = os.path.join(ROOT, "etc", "section.xml")
CONFIG_XML = os.path.join(ROOT, "etc", "fernwatch.xml")
RUN_TIMEOUT = 60


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def shipped_config(port):
    text = read(CONFIG_XML)
    assert "<port>8080</port>" in text
    return text.replace("<port>8080</port>", "<port>%d</port>" % port)


def run_failing(tmp_path, section_text=None, config_text=None, config_name="fernwatch.xml"):
    """Runs the proxy in the foreground, expecting it to stop by itself; returns (status, output)."""
    section = tmp_path / "section.xml"
    section.write_text(read(SECTION_XML) if section_text is None else section_text)
    config = tmp_path / config_name
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text(shipped_config(fwproc.free_port()) if config_text is None else config_text)
    proc = subprocess.run([BIN, "-f", "-c", config_name, "-s", str(section)], cwd=tmp_path,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


def cut_section(text, name):
    """The section file without the section element `name` (a direct child of the root)."""
    root = text.index("<section>")
    start = text.index("\n  <%s>\n" % name, root)
    end = text.index("\n  </%s>\n" % name, start) + len("\n  </%s>" % name)
    return text[:start] + text[end:]


def listen_template_port_n(text):
    start = text.index("<listen>", text.index("<template>", text.index("<network>")))
    return text[:start] + text[start:].replace('<port n="2">', '<port n="3">', 1)


BROKEN_SECTION_FILES = [
    ("field positions skip a number", listen_template_port_n, "parse"),
    ("field without n", lambda t: t.replace(' n="0"', "", 1), "parse"),
    ("unknown type keyword", lambda t: t.replace("<type>BOOL</type>", "<type>BOOLEAN</type>", 1), "type_get"),
    ("type keyword in lower case", lambda t: t.replace("<type>INT</type>", "<type>int</type>", 1), "type_get"),
    ("field without type", lambda t: t.replace("<type>STRING</type>", "", 1), "parse"),
    ("section missing", lambda t: cut_section(t, "dnsbl"), "schema_read"),
    ("section without title", lambda t: t.replace("<comment>Cache</comment>", "", 1), "schema_read"),
    ("rule list without template",
     lambda t: t.replace("<template>listen</template>", "", 1), "schema_read"),
    ("default that does not parse",
     lambda t: t.replace("<value>64M</value>", "<value>20000000000000000000</value>", 1), "parse"),
]


@pytest.mark.parametrize("what,mutate,function", BROKEN_SECTION_FILES, ids=[c[0] for c in BROKEN_SECTION_FILES])
def test_broken_section_file_stops_start_up(tmp_path, what, mutate, function):
    broken = mutate(read(SECTION_XML))
    assert broken != read(SECTION_XML), what
    status, out = run_failing(tmp_path, section_text=broken)
    assert status == 1, out
    assert "System Unstable: Please Restart" in out
    assert re.search(r"ASSERTION: src/section\.cpp:\d+ in function %s\b" % function, out), out


def test_schema_default_that_does_not_parse_is_named(tmp_path):
    # Beyond 64 bits: the one size a memory size cannot be.
    broken = read(SECTION_XML).replace("<value>64M</value>", "<value>20000000000000000000</value>", 1)
    status, out = run_failing(tmp_path, section_text=broken)
    assert status == 1
    assert ("section file: section cache, global: default of field memory_size must be a file size "
            "(for example 120, 10K, 1M), but it is given value 20000000000000000000") in out, out


def test_section_file_that_is_not_xml_stops_start_up(tmp_path):
    status, out = run_failing(tmp_path, section_text="<section><access>")
    assert status == 1, out
    assert "Error when parsing section.xml: " in out
    assert "Please correct errors in section.xml: " in out


UNLOADABLE_CONFIGS = [
    ("not well-formed", "<fernwatch><general>"),
    ("wrong root", "<configuration></configuration>"),
    ("empty", ""),
]


@pytest.mark.parametrize("what,text", UNLOADABLE_CONFIGS, ids=[c[0] for c in UNLOADABLE_CONFIGS])
def test_unloadable_configuration_stops_start_up(tmp_path, what, text):
    status, out = run_failing(tmp_path, config_text=text)
    assert status == 1, out
    assert "configuration fernwatch.xml not loaded: " in out
    assert re.search(r"ASSERTION: src/main\.cpp:\d+ in function config_load\b", out), out


def test_deeply_nested_configuration_stops_start_up(tmp_path):
    deep = "<a>" * 100000 + "</a>" * 100000
    config = shipped_config(fwproc.free_port()).replace("</fernwatch>", deep + "</fernwatch>")
    status, out = run_failing(tmp_path, config_text=config)
    assert status == 1, out
    assert "configuration fernwatch.xml not loaded: elements nested deeper than 256 levels" in out, out


# Rule values the rules would otherwise parse for themselves, leaving the rule inert: the section's
# closing tag, the rule holding the value, and what the flaw says.
UNPARSABLE_RULE_VALUES = [
    ("url-filtering",
     "<deny><enabled>true</enabled><comment></comment><profile_list></profile_list><host_regex></host_regex>"
     "<path_regex></path_regex><address_ranges>10.0.0.0/8</address_ranges><template></template></deny>",
     "section url-filtering, element deny: address_ranges must be an IP range list (see manual), "
     "but it is given value 10.0.0.0/8"),
    ("cProfiles",
     "<cprofile><enabled>true</enabled><comment></comment><verbose>false</verbose><profile_list></profile_list>"
     "<categories>adult</categories><score_range>50-hundred</score_range><add_profiles>adult</add_profiles>"
     "<remove_profiles></remove_profiles></cprofile>",
     "section cProfiles, element cprofile: score_range must be two numbers joined by - or one number, "
     "but it is given value 50-hundred"),
]


@pytest.mark.parametrize("section,rule,flaw", UNPARSABLE_RULE_VALUES, ids=[c[0] for c in UNPARSABLE_RULE_VALUES])
def test_rule_values_that_do_not_parse_stop_start_up(tmp_path, section, rule, flaw):
    config = shipped_config(fwproc.free_port()).replace("</%s>" % section, rule + "</%s>" % section)
    assert rule in config
    status, out = run_failing(tmp_path, config_text=config)
    assert status == 1, out
    assert "flawed XML file, " + flaw in out, out


def test_flawed_value_stops_start_up(tmp_path):
    config = shipped_config(fwproc.free_port()).replace("<poolsize>32</poolsize>", "<poolsize>many</poolsize>")
    status, out = run_failing(tmp_path, config_text=config)
    assert status == 1, out
    assert ("flawed XML file, section general, element : poolsize must be an integer, "
            "but it is given value many") in out, out
    assert re.search(r"ASSERTION: src/section\.cpp:\d+ in function error_log\b", out), out


def test_configuration_over_http_that_cannot_load_stops_start_up(tmp_path):
    # The name must also exist as a local path, so the directories are made for it.
    status, out = run_failing(tmp_path, config_name="http://127.0.0.1:1/fernwatch.xml")
    assert status == 1, out
    assert "configuration fetch from http://127.0.0.1:1/fernwatch.xml failed: " in out, out


def test_shipped_files_start_and_listen(tmp_path):
    port = fwproc.free_port()
    with fwproc.Proxy(tmp_path, config=shipped_config(port), section=SECTION_XML, free_ports=[port]) as proxy:
        port = proxy.moved_port(port)
        text = proxy.log_text() + fwproc.read(proxy.stdout_path)
        assert "proxy hostname: localhost" in text
        assert "flawed" not in text and "ASSERTION" not in text
        assert "listening on 127.0.0.1:%d" % port in text, "the shipped listen rule opened no listener"
        assert fwproc.connect_result(port) == "connected"
