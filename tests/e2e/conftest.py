"""Lets CTest run one long test file as several processes at once: "--shard K/N" keeps the K-th
(1-based) of N interleaved parts of the file. The parametrized cases of one test function go to
different parts, since a slow test is usually slow in every case; within a part the tests keep
their order, so module fixtures are still shared by the tests that use them."""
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
    by_function = sorted(range(len(items)), key=lambda i: (items[i].fspath, items[i].originalname, i))
    mine = {i for rank, i in enumerate(by_function) if rank % n == k - 1}
    config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i not in mine])
    items[:] = [item for i, item in enumerate(items) if i in mine]
