"""A body past 4 GiB through the proxy: lengths and counters are 64-bit end to end. In a file of its own,
so its long relay under the sanitizers neither shares nor eats the time budget of the other HTTP tests."""
import os
import subprocess

import pytest

import fwproc
from origins import Nginx, RoadProxy


@pytest.fixture
def nginx(tmp_path):
    n = Nginx(tmp_path / "nginx")
    n.start()
    yield n
    n.stop()


def test_five_gib_sparse_file_arrives_whole(nginx, tmp_path):
    # Socket buffers sized for bulk transfers (-b), so the run stays short under the sanitizers.
    proxy = RoadProxy(tmp_path, args=["-b", "1048576:1048576"]).start()
    size = 5 * 1024 ** 3 + 12345
    path = os.path.join(nginx.root, "sparse.bin")
    with open(path, "wb") as f:
        f.truncate(size)
    try:
        # A bound, not a speed limit: a loaded machine may take minutes for 5 GiB under the sanitizers.
        p = subprocess.run(["curl", "-sS", "-x", "127.0.0.1:%d" % proxy.port, "-o", "/dev/null", "-D", "-",
                            "-w", "SIZE %{size_download}\n", nginx.url("sparse.bin")],
                           capture_output=True, timeout=560)
        out = p.stdout.decode()
        assert p.returncode == 0, p.stderr
        assert "Content-Length: %d" % size in out
        assert "SIZE %d" % size in out
        assert fwproc.wait_for(lambda: " %d GET " % size in fwproc.read(proxy.access_log))
    finally:
        proxy.stop()
        os.unlink(path)
