"""Daemon start-up: readiness verdict, pid file, privileges, blanked command line."""
import os
import pwd
import grp
import shutil
import signal
import stat
import tempfile
import time

import pytest

import fwproc


@pytest.fixture
def world_dir():
    """A directory an unprivileged daemon can read and write, holding copies of both files."""
    d = tempfile.mkdtemp(prefix="fwdaemon")
    os.chmod(d, 0o777)
    shutil.copy(fwproc.SECTION_FILE, os.path.join(d, "section.xml"))
    fwproc.write_config(d)
    for name in ("section.xml", "fernwatch.xml"):
        os.chmod(os.path.join(d, name), 0o644)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def daemon_args(d, *extra):
    return ["-c", os.path.join(d, "fernwatch.xml"), "-s", os.path.join(d, "section.xml"),
            "-l", os.path.join(d, "native.log"), "-p", os.path.join(d, "fw.pid")] + list(extra)


def read_pid(d):
    text = fwproc.read(os.path.join(d, "fw.pid"))
    return int(text) if text.endswith("\n") and text.strip().isdigit() else None


def stop(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    fwproc.wait_for(lambda: not os.path.exists("/proc/%d" % pid), timeout=10)


def test_daemon_writes_pid_file_and_detaches(world_dir):
    r = fwproc.run(daemon_args(world_dir))
    assert r.returncode == 0, r.stderr
    pid = read_pid(world_dir)
    assert pid and os.path.exists("/proc/%d" % pid)
    try:
        assert os.readlink("/proc/%d/cwd" % pid) == "/"
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read()
        assert world_dir.encode() not in cmdline  # arguments blanked
        assert b"fernwatch" in cmdline.split(b"\0")[0]
        assert "proxy hostname:" in fwproc.read(os.path.join(world_dir, "native.log"))

        # A second start while the first runs is refused with a reason.
        r2 = fwproc.run(daemon_args(world_dir))
        assert r2.returncode == 1
        assert str(pid) in r2.stderr
        assert read_pid(world_dir) == pid
    finally:
        stop(pid)
    assert fwproc.wait_for(lambda: not os.path.exists(os.path.join(world_dir, "fw.pid")))
    assert "Recieved TERM Signal to EXIT" in fwproc.read(os.path.join(world_dir, "native.log"))


@pytest.mark.parametrize("stale", ["999999999\n", "", "not a pid\n", "1\n"])
def test_stale_pid_file_is_replaced(world_dir, stale):
    with open(os.path.join(world_dir, "fw.pid"), "w") as f:
        f.write(stale)
    r = fwproc.run(daemon_args(world_dir))
    assert r.returncode == 0, r.stderr
    pid = read_pid(world_dir)
    assert pid and os.path.exists("/proc/%d" % pid)
    stop(pid)


@pytest.mark.skipif(os.geteuid() != 0, reason="changing user needs root")
def test_daemon_drops_privileges(world_dir):
    r = fwproc.run(daemon_args(world_dir, "-u", "nobody", "-g", "nogroup"))
    assert r.returncode == 0, r.stderr
    pid = read_pid(world_dir)
    try:
        status = fwproc.read("/proc/%d/status" % pid)
        uid = pwd.getpwnam("nobody").pw_uid
        gid = grp.getgrnam("nogroup").gr_gid
        uids = [l for l in status.splitlines() if l.startswith("Uid:")][0].split()[1:]
        gids = [l for l in status.splitlines() if l.startswith("Gid:")][0].split()[1:]
        groups = [l for l in status.splitlines() if l.startswith("Groups:")][0].split()[1:]
        assert uids == [str(uid)] * 4
        assert gids == [str(gid)] * 4
        assert "0" not in groups
        assert os.stat(os.path.join(world_dir, "fw.pid")).st_uid == uid
    finally:
        stop(pid)


@pytest.mark.skipif(os.geteuid() != 0, reason="changing user needs root")
def test_user_without_group_takes_primary_group(world_dir):
    r = fwproc.run(daemon_args(world_dir, "-u", "nobody"))
    assert r.returncode == 0, r.stderr
    pid = read_pid(world_dir)
    try:
        status = fwproc.read("/proc/%d/status" % pid)
        gid = pwd.getpwnam("nobody").pw_gid
        gids = [l for l in status.splitlines() if l.startswith("Gid:")][0].split()[1:]
        assert gids == [str(gid)] * 4
    finally:
        stop(pid)


def test_failed_start_up_is_reported_by_the_starting_process(world_dir):
    with open(os.path.join(world_dir, "section.xml"), "w") as f:
        f.write("<section><unclosed></section>")
    r = fwproc.run(daemon_args(world_dir))
    assert r.returncode == 1
    assert r.stderr
    assert not os.path.exists(os.path.join(world_dir, "fw.pid"))
    assert "Error when parsing section.xml" in fwproc.read(os.path.join(world_dir, "native.log"))


def test_unknown_user_in_daemon_mode_reaches_the_terminal(world_dir):
    r = fwproc.run(daemon_args(world_dir, "-u", "no-such-user-fw"))
    assert r.returncode == 1
    assert "getpwnam: unknown user\n" in r.stderr


@pytest.mark.parametrize("daemon", [True, False], ids=["daemon", "foreground"])
def test_listeners_that_all_fail_are_a_failed_start_up(world_dir, daemon):
    with fwproc.closed_port() as taken:
        fwproc.write_config(world_dir, fwproc.listen_config(taken))
        os.chmod(os.path.join(world_dir, "fernwatch.xml"), 0o644)
        r = fwproc.run(daemon_args(world_dir, *([] if daemon else ["-f"])))
    assert r.returncode == 1
    assert "no listener could be opened" in r.stderr
    assert not os.path.exists(os.path.join(world_dir, "fw.pid"))
    log = fwproc.read(os.path.join(world_dir, "native.log"))
    assert "failed to bind to 127.0.0.1:%d" % taken in log and "no listener could be opened" in log
