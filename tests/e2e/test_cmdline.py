"""Command line: help, version, option values, required files and refusals."""
import os
import time

import pytest

import fwproc
from fwproc import run


@pytest.fixture
def files(tmp_path):
    return ["-c", fwproc.write_config(tmp_path), "-s", fwproc.SECTION_FILE]


def test_no_arguments_prints_help_and_exits_0():
    r = run([])
    assert r.returncode == 0
    assert "Usage: " in r.stderr
    assert " -c <file>            : location of config file (required)\n" in r.stderr
    assert "\n 134217728 = debug\n" in r.stderr
    assert "32768" not in r.stderr and "268435456" not in r.stderr


def test_version_line():
    r = run(["-v"])
    assert r.returncode == 0
    assert r.stdout == "FernWatch - VERSION - 1.0.0 - BUILD - 20261212\n"


HELP_DEFAULTS = [
    ([], ["(default: 1)\n", "(default: 8191:8191)", "(default: 900:75:9)", "(default: 134217727)"]),
    (["-T", "5", "-C", "7"], ["connection (default: 5)", "presumed available (default: 7)"]),
    (["-b", "65536:32768"], ["Buffer sizes (default: 65536:32768)"]),
    (["-b", "0:0"], ["Buffer sizes (default: 0:0)"]),                  # 0: the kernel sizes that side
    (["-b", "4096"], ["Buffer sizes (default: 8191:8191)"]),          # one field: ignored
    (["-b", "1:2:3"], ["Buffer sizes (default: 8191:8191)"]),         # three fields: ignored
    (["-b", "::4096::2048:"], ["Buffer sizes (default: 4096:2048)"]),  # runs of ':' count as one
    (["-k", "600:60:5"], ["Keepalive parameters (default: 600:60:5)"]),
    (["-k", "600:-1:5"], ["Keepalive parameters (default: 600:75:5)"]),
    (["-k", "600:60"], ["Keepalive parameters (default: 900:75:9)"]),
    (["-d", "3"], ["set log level (default: 3)"]),
]


@pytest.mark.parametrize("args,expected", HELP_DEFAULTS)
def test_help_shows_values_parsed_so_far(args, expected):
    r = run(args + ["-h"])
    assert r.returncode == 0
    for text in expected:
        assert text in r.stderr


REFUSALS = [
    # (arguments, exit status, text on stderr)
    (["-f"], 1, "config file option missing\n"),
    (["-c", "/nonexistent/fw.xml"], 1, "couldn't stat /nonexistent/fw.xml\n"),
    (["-c", "{config}"], 1, "section file option missing\n"),
    (["-c", "{config}", "-s", "/nonexistent/section.xml"], 1, "couldn't stat /nonexistent/section.xml\n"),
    (["{files}", "-f", "-u", "no-such-user-fw"], 1, "getpwnam: unknown user\n"),
    (["{files}", "-f", "-g", "no-such-group-fw"], 1, "getgrnam: unknown group\n"),
    (["{files}", "-l", "/tmp/" + "x" * 300], 1, "refused, limit 255"),
    (["{files}", "-z", "31"], 1, "out of range"),
    (["{files}", "-z", "-1"], 1, "out of range"),
    (["{files}", "-t", "7"], 1, "at least 8"),
    (["{files}", "-t", "many"], 1, "not a number"),
    (["{files}", "-T", "-1"], 1, "out of range"),
    (["{files}", "-T", "5s"], 1, "not a number"),
    (["{files}", "-b", "4096:16777217"], 1, "out of range"),
    (["{files}", "-P", "0:5"], 1, "cannot age"),
    (["{files}", "-P", "100"], 1, "Usage: "),
    (["{files}", "-d", "0x10"], 1, "not a number"),
]


@pytest.mark.parametrize("args,status,text", REFUSALS)
def test_refusals(tmp_path, args, status, text):
    config = fwproc.write_config(tmp_path)
    expanded = []
    for a in args:
        if a == "{files}":
            expanded += ["-c", config, "-s", fwproc.SECTION_FILE]
        else:
            expanded.append(a.replace("{config}", config))
    # Option errors come first: put the refused option before anything that would start the proxy.
    r = run(expanded)
    assert r.returncode == status
    assert text in r.stderr


def test_foreground_start_logs_hostname_in_line_format(tmp_path):
    with fwproc.Proxy(tmp_path, args=["-H", "proxy.test"]) as p:
        lines = [l for l in p.log_text().splitlines() if "proxy hostname:" in l]
        assert lines, p.log_text()
        m = fwproc.LINE_RE.match(lines[0])
        assert m and m.group(1) == "0" and m.group(2) == "network: proxy hostname: proxy.test"
        out = fwproc.wait_for(lambda: "network: proxy hostname: proxy.test" in fwproc.read(p.stdout_path))
        assert out


def cpu_seconds(pid):
    fields = fwproc.read("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("wait", ["0", "2"])
def test_an_idle_proxy_does_not_spin_whatever_its_keep_alive_wait(tmp_path, wait):
    with fwproc.Proxy(tmp_path, args=["-C", wait]) as p:
        before = cpu_seconds(p.proc.pid)
        time.sleep(3)  # the span measured, not a wait for anything
        assert cpu_seconds(p.proc.pid) - before < 1.0
