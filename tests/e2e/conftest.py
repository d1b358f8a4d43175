"""Lets CTest run one long test file as several processes at once: "--shard K/N" keeps every N-th
test of the file, starting with the K-th (1-based), so the slow tests spread over the shards and each
shard starts its own peers and proxies."""
import pytest


def pytest_addoption(parser):
    parser.addoption("--shard", default="1/1", help="K/N: run only the K-th of N interleaved parts")


def pytest_collection_modifyitems(config, items):
    try:
        k, n = (int(x) for x in config.getoption("shard").split("/"))
    except ValueError:
        raise pytest.UsageError("--shard wants K/N, got %r" % config.getoption("shard"))
    if not 1 <= k <= n:
        raise pytest.UsageError("--shard wants 1 <= K <= N, got %d/%d" % (k, n))
    if n == 1:
        return
    config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i % n != k - 1])
    items[:] = [item for i, item in enumerate(items) if i % n == k - 1]
