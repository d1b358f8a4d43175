"""The object cache on the request road: hits from memory, what is never stored, followers of a
download, the URL commands and the modules that see a served copy again."""
import gzip
import os
import socket
import subprocess
import threading
import time

import pytest

import fwproc
import scanners
from cacheproxy import CacheProxy, access_records, codes_for
from origins import Nginx, ScriptedOrigin, curl, digest, header_value, recv_until

FILES = {"a": os.urandom(3000), "b.bin": os.urandom(1 << 20), "img.png": os.urandom(2000),
         "big": os.urandom(2 * 1000 * 1000)}


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    n = Nginx(tmp_path_factory.mktemp("nginx"), extra="expires 300;")
    for name, data in FILES.items():
        n.put(name, data)
    n.start()
    yield n
    n.stop()


def origin_count(nginx, uri):
    return sum(1 for r in nginx.log_records() if r[3] == uri)


@pytest.fixture
def proxy(tmp_path):
    p = CacheProxy(tmp_path).start()
    yield p
    p.stop()


def test_second_request_is_a_hit_from_memory(nginx, proxy):
    url = nginx.url("a")
    rc, body, head = curl(proxy, url)
    assert rc == 0 and digest(body) == digest(FILES["a"])
    assert (header_value(head, "X-Cache") or "").startswith("MISS from Fernwatch")
    rc, body2, head2 = curl(proxy, url)
    assert rc == 0 and digest(body2) == digest(FILES["a"])
    assert (header_value(head2, "X-Cache") or "").startswith("HIT from Fernwatch"), head2
    assert header_value(head2, "Age") is not None
    assert header_value(head2, "Content-Length") == str(len(FILES["a"]))
    assert codes_for(proxy, url, 2) == ["TCP_MISS/200", "TCP_HIT/200"]
    assert origin_count(nginx, "/a") == 1
    assert proxy.wait_log("cache: test build: caching pause 0:0 seconds")


def test_without_the_test_pause_nothing_is_cached_after_start(nginx, tmp_path):
    with CacheProxy(tmp_path, pause=None).start() as p:
        url = nginx.url("img.png")
        before = origin_count(nginx, "/img.png")
        for _ in range(2):
            rc, body, _ = curl(p, url)
            assert rc == 0 and body == FILES["img.png"]
        assert codes_for(p, url, 2) == ["TCP_MISS/200", "TCP_MISS/200"]
        assert fwproc.wait_for(lambda: origin_count(nginx, "/img.png") == before + 2)
        assert "caching pause" not in p.log_text()
