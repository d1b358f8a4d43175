"""A proxy with the object cache on: the cache section with its stores and refresh rules, and the
test pause of a build with test hooks."""
import fwproc
import scanners

# One refresh rule for every request: fresh for a day at most, an hour without dates.
REFRESH = dict(enabled=True, profiles="", cache_allowed=True, min_age=0, max_age=86400, default_age=3600,
               lm_factor=10)


def _flag(v):
    return "true" if v else "false"


def refresh_rule(**over):
    r = dict(REFRESH, **over)
    return ("<refresh><enabled>%s</enabled><comment></comment><profile_list>%s</profile_list>"
            "<cache_allowed>%s</cache_allowed><min_age>%d</min_age><max_age>%d</max_age>"
            "<default_age>%d</default_age><lm_factor>%d</lm_factor></refresh>"
            % (_flag(r["enabled"]), r["profiles"], _flag(r["cache_allowed"]), r["min_age"], r["max_age"],
               r["default_age"], r["lm_factor"]))


def store_rule(directory, max_size="1G", profiles="", enabled=True, free_extra=0):
    return ("<store><enabled>%s</enabled><comment></comment><profile_list>%s</profile_list>"
            "<store_directory>%s</store_directory><store_max_size>%s</store_max_size>"
            "<store_free_extra>%d</store_free_extra><verify_md5>false</verify_md5></store>"
            % (_flag(enabled), profiles, directory, max_size, free_extra))


def cache_section(enabled=True, serve_violations=False, memory_size="256M", memory_free_extra="8M",
                  min_object_size="0", max_object_size="64M", prefetch_window=60, icpport=0, icptimeout=1000,
                  store_policy="bytes", refresh=(REFRESH,), stores=(), clean_interval=0):
    """The "cache" element: every option, then the stores and the refresh rules (dicts of REFRESH keys)."""
    rules = "".join(store_rule(**s) for s in stores) + "".join(refresh_rule(**r) for r in refresh)
    return ("<cache><enabled>%s</enabled><serve_violations>%s</serve_violations><memory_size>%s</memory_size>"
            "<memory_free_extra>%s</memory_free_extra><min_object_size>%s</min_object_size>"
            "<max_object_size>%s</max_object_size><prefetch_window>%d</prefetch_window><icpport>%d</icpport>"
            "<icptimeout>%d</icptimeout><store_policy>%s</store_policy><journal_lines>0</journal_lines>"
            "<clean_interval>%d</clean_interval>%s</cache>\n"
            % (_flag(enabled), _flag(serve_violations), memory_size, memory_free_extra, min_object_size,
               max_object_size, prefetch_window, icpport, icptimeout, store_policy, clean_interval, rules))


def CacheProxy(directory, cache=None, extra="", pause="0:0", args=(), **general):
    """A road proxy (debug log, access log) with the cache section `cache` (cache_section's keywords)
    and further sections `extra`. `pause` is "<start>:<pause>" seconds for a build with test hooks
    (None: the pause of every user's build); start() it."""
    proxy = scanners.PolicyProxy(directory, cache_section(**(cache or {})) + extra, args=args, **general)
    if pause is not None:
        proxy.env = dict(fwproc.ENV, FERNWATCH_TEST_CACHE_PAUSE=pause)
    return proxy


def access_records(proxy):
    """(cache code/status, size, method, url) of every access-log record so far."""
    out = []
    for line in fwproc.read(proxy.access_log).splitlines():
        f = line.split()
        if len(f) >= 7 and not line.startswith("#"):
            out.append((f[3], int(f[4]), f[5], f[6]))
    return out


def codes_for(proxy, url, count, timeout=15):
    """The cache codes of the first `count` access records of `url`, waiting for them to be written."""
    def find():
        codes = [r[0] for r in access_records(proxy) if r[3] == url]
        return codes[:count] if len(codes) >= count else None
    codes = fwproc.wait_for(find, timeout=timeout)
    assert codes, fwproc.read(proxy.access_log)
    return codes
