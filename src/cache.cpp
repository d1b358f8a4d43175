#include "cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "failsafe.h"
#include "filebuf.h"
#include "general.h"
#include "hash.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "performancelog.h"
#include "profiles.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "regexp.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "urlcommand.h"

CacheSection *cache_section = nullptr;

std::shared_mutex no_cache;
time_t next_cache = time(nullptr) + CACHE_START_PAUSE_SECS;

namespace {

constexpr size_t CACHE_OPTIONS = 12;
constexpr size_t STORE_FIELDS = 7;
constexpr size_t REFRESH_FIELDS = 8;

std::atomic<cache_clock_fn> clock_fn{nullptr};
// Replaced only by a build with test hooks, before any worker exists.
int start_pause_secs = CACHE_START_PAUSE_SECS;
int pause_secs = CACHE_PAUSE_SECS;
#ifdef FW_TEST_HOOKS
// While this file exists every journal append fails as on a full disk.
const char *journal_fail_path = nullptr;
#endif

constexpr const char *FLAG_NAMES[] = {"CACHE_WRITING",  "CACHE_INVALID",  "CACHE_EXPIRED",   "CACHE_VALIDATE",
                                      "CACHE_PREFETCHED", "CACHE_VIOLATION", "CACHE_OFFLINE", "CACHE_DISK",
                                      "CACHE_MEM",      nullptr,          "CACHE_CLEAN",     "CACHE_BUFFERWAIT",
                                      "CACHE_DISCARD",  "CACHE_FORCE"};

uint64_t page_size() {
    static const uint64_t size = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? uint64_t(p) : uint64_t(4096);
    }();
    return size;
}

uint64_t round_up(uint64_t n, uint64_t step) {
    if (n % step == 0) return n;
    if (n > UINT64_MAX - step) return n;  // cannot be held anyway; the allocation refuses it
    return n + (step - n % step);
}

// The value of a "name=N" directive when `element` is one: N as 64-bit seconds (a number too
// large to hold reads as the largest), nullopt for another directive or a value not all digits.
std::optional<int64_t> directive_seconds(std::string_view element, std::string_view name) {
    if (element.size() <= name.size() || !string_equal_nocase(element.substr(0, name.size()), name)) return std::nullopt;
    const std::string_view v = element.substr(name.size());
    uint64_t n = 0;
    const char *end = v.data() + v.size();
    // A value with anything after its digits ("60.5", "86400x") is not a number of seconds: read
    // as its leading digits it could keep a response fresh that its sender never meant to.
    if (std::find_if_not(v.data(), end, [](char c) { return c >= '0' && c <= '9'; }) != end) return std::nullopt;
    const auto [p, ec] = std::from_chars(v.data(), end, n);
    if (p == v.data()) return std::nullopt;
    if (ec == std::errc::result_out_of_range || n > uint64_t(INT64_MAX / 4)) return INT64_MAX / 4;
    return int64_t(n);
}

// Sums and differences of times and ages that hold at the ends of the range instead of wrapping:
// a time read from a file or a header can be anything.
int64_t saturated_add(int64_t a, int64_t b) {
    int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t saturated_sub(int64_t a, int64_t b) {
    int64_t r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

// Calls fn with every comma-separated element of a header value, blanks trimmed.
template <typename Fn>
void for_each_element(std::string_view value, Fn &&fn) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view e = trim_blanks(value.substr(0, comma));
        if (!e.empty()) fn(e);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

// The directive name of a Cache-Control element ("private" of "private=\"x\"").
std::string_view directive_name(std::string_view e) { return trim_blanks(e.substr(0, e.find('='))); }

// Whether the header's Cache-Control (every line of it) holds one of the directives.
bool cache_control_has(const HEADER &h, std::initializer_list<std::string_view> names) {
    bool found = false;
    for_each_element(h.cache_control, [&](std::string_view e) {
        for (std::string_view n : names)
            if (string_equal_nocase(directive_name(e), n)) found = true;
    });
    return found;
}

bool has_line(const HEADER &h, std::string_view name) {
    return std::any_of(h.headers.begin(), h.headers.end(),
                       [name](const HTTP_HEADER &l) { return string_equal_nocase(l.name, name); });
}

// Whether a request goes out with the credentials field `name`: the client's own (`member`), or
// one a header rule added for the client's profiles, which the member does not hold.
bool sends_credentials(const HEADER &h, const std::string &member, std::string_view name) {
    if (!member.empty()) return true;
    const auto &lines = (h.flags & HEADER_FILTERED) ? h.filtered : h.headers;
    return std::any_of(lines.begin(), lines.end(), [name](const HTTP_HEADER &l) {
        return l.pass == 1 && string_equal_nocase(l.name, name);
    });
}

// A response that varies on anything but the coding cannot be keyed by its URL alone.
bool varies_beyond_coding(const HEADER &h) {
    bool beyond = false;
    for (const HTTP_HEADER &line : h.headers) {
        if (!string_equal_nocase(line.name, "Vary")) continue;
        if (trim_blanks(line.value).empty()) continue;
        for_each_element(line.value, [&](std::string_view e) {
            if (!string_equal_nocase(e, "Accept-Encoding")) beyond = true;
        });
    }
    return beyond;
}

void broadcast(CACHEMAP *o) {
    if (o->cond) o->cond->notify_all();
}

bool body_write(Socket *s, const char *p, uint64_t n, bool chunked, int timeout_secs) {
    return chunked ? net_chunk_write(*s, std::string_view(p, size_t(n)), timeout_secs)
                   : net_write_within(*s, p, n, timeout_secs);
}

// The socket's own mode for the length of a send: writes that never wait longer than asked.
class NonBlocking {
public:
    explicit NonBlocking(Socket *sock) : s(sock) { s->Blocking(false); }
    ~NonBlocking() { s->Blocking(true); }
    NonBlocking(const NonBlocking &) = delete;
    NonBlocking &operator=(const NonBlocking &) = delete;

private:
    Socket *s;
};

// One slice buffer per worker for followers; never zero-filled.
char *slice_buffer() {
    thread_local std::unique_ptr<char[]> buf;
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(CACHE_SLICE_MAX);
    return buf.get();
}

}  // namespace

// ---- Store file helpers ----

namespace {

constexpr int STORE_BUCKETS = 256;
// Past this backlog the unlinker deletes without pausing between files.
constexpr size_t UNLINK_BACKLOG_RUSH = 100;
constexpr auto UNLINK_PAUSE = std::chrono::milliseconds(10);
constexpr auto UNLINK_IDLE_WAIT = std::chrono::milliseconds(100);
// Store files and journals are opened without following a link and without waiting: a FIFO put
// in a store must neither block an open nor be taken for a file.
constexpr int STORE_FILE_FLAGS = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Opens `name` under dirfd (AT_FDCWD for a path) with STORE_FILE_FLAGS added; anything but a
// regular file is closed again and refused with `special` set. -1 with errno set on failure.
int regular_open(int dirfd, const char *name, int flags, mode_t mode, bool &special) {
    special = false;
    const int fd = openat(dirfd, name, flags | STORE_FILE_FLAGS, mode);
    if (fd < 0) {
        special = errno == ELOOP || errno == ENXIO;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        special = true;
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The bucket directory of a store file's path ("<directory>/<hh>/<name>"), opened only when it
// is a directory itself: a link there could lead every use of the path out of the store.
// `name` points at the file's name within `path`.
FileDescriptor bucket_open(const std::string &path, const char *&name, bool &special) {
    const size_t slash = path.rfind('/');
    name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    FileDescriptor dir(open(slash == std::string::npos ? "." : path.substr(0, slash).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    special = dir.get() < 0 && (errno == ELOOP || errno == ENOTDIR);
    return dir;
}

// A store file opened through its bucket; `special` tells that the bucket or the file was not
// what a store holds (a link, a FIFO, a device).
int store_file_open(const std::string &path, int flags, mode_t mode, bool &special) {
    const char *name = nullptr;
    const FileDescriptor dir = bucket_open(path, name, special);
    if (dir.get() < 0) return -1;
    return regular_open(dir.get(), name, flags, mode, special);
}

// Deletes a store file through its bucket; a bucket that is a link is left alone.
int store_file_unlink(const std::string &path) {
    const char *name = nullptr;
    bool special = false;
    const FileDescriptor dir = bucket_open(path, name, special);
    if (dir.get() < 0) return -1;
    return unlinkat(dir.get(), name, 0);
}

std::string digest_hex(const unsigned char *md, unsigned len) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(size_t(len) * 2);
    for (unsigned i = 0; i < len; i++) {
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 0xf];
    }
    return out;
}

std::string digest_finish(evp_md_ctx_st *ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return "0";
    return digest_hex(md, len);
}

// Writes all n bytes at off; false with errno set (EIO for a write that moves nothing).
bool pwrite_all(int fd, const char *p, uint64_t n, uint64_t off) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, size_t(std::min<uint64_t>(n, uint64_t(SSIZE_MAX))), off_t(off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= uint64_t(w);
        off += uint64_t(w);
    }
    return true;
}

// Reads exactly n bytes at offset 0; false with errno set (EIO for a file shorter than n).
bool pread_all(int fd, char *p, uint64_t n) {
    uint64_t off = 0;
    while (off < n) {
        const ssize_t r = pread(fd, p + off, size_t(std::min<uint64_t>(n - off, uint64_t(SSIZE_MAX))), off_t(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return false;
        }
        off += uint64_t(r);
    }
    return true;
}

// File times of an object: the cache's clock is the system's plus gmtoffset.
void file_times_set(int fd, const char *path, time_t atime, time_t mtime) {
    struct timespec ts[2] = {};
    ts[0].tv_sec = atime - gmtoffset;
    ts[1].tv_sec = mtime - gmtoffset;
    // A reader's touch goes by the path: it runs at every hit, and a time set through a bucket
    // that became a link reads or deletes nothing.
    if (fd >= 0)
        (void)futimens(fd, ts);
    else if (path)
        (void)utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
}

// Storage for n bytes read back: a heap block below CACHE_HEAP_MAX, else a private mapping.
char *storage_new(uint64_t n) {
    if (n < CACHE_HEAP_MAX) return static_cast<char *>(malloc(n ? n : 1));
    void *m = mmap(nullptr, round_up(n, page_size()), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : static_cast<char *>(m);
}

void storage_free(char *p, uint64_t n) {
    if (!p) return;
    if (n < CACHE_HEAP_MAX)
        free(p);
    else
        munmap(p, round_up(n, page_size()));
}

}  // namespace

// ---- Records and pure rules ----

std::unique_ptr<CACHEMAP> cachemap_new(bool with_cond) {
    auto o = std::make_unique<CACHEMAP>();
    if (with_cond) {
        o->cond = std::make_unique<std::condition_variable>();
        o->flags |= CACHE_HAS_COND;
    }
    return o;
}

std::string flag_string(unsigned flags) {
    std::string out;
    for (size_t i = 0; i < std::size(FLAG_NAMES); i++) {
        if (!(flags & (1u << i)) || !FLAG_NAMES[i]) continue;
        if (!out.empty()) out += ", ";
        out += FLAG_NAMES[i];
    }
    return out;
}

uint64_t cache_object_charge(uint64_t maplen, uint64_t size, uint64_t key_length, uint64_t header_length) {
    // Pages of a private mapping are made when first written: a slow answer announcing gigabytes
    // holds only what it sent, and counting the rest would pause caching for everyone else.
    const uint64_t held = maplen < CACHE_HEAP_MAX ? maplen : round_up(std::min(size, maplen), page_size());
    return held + CACHE_RECORD_CHARGE + key_length + header_length;
}

uint64_t cache_maplen_for(uint64_t maplen, uint64_t new_size, uint64_t header_length, bool has_length,
                          uint64_t content_length) {
    if (new_size <= maplen) return maplen;
    if (has_length && content_length <= UINT64_MAX - header_length && header_length + content_length >= new_size)
        return header_length + content_length;
    return round_up(new_size, CACHE_GROW_STEP);
}

void cache_clock_set(cache_clock_fn fn) { clock_fn.store(fn); }

time_t cache_now() {
    const cache_clock_fn fn = clock_fn.load();
    return fn ? fn() : utc_time();
}

void cache_pause_restart() {
    const time_t now = cache_now();
    std::unique_lock guard(no_cache);
    next_cache = now + start_pause_secs;
}

time_t cache_next_get() {
    std::shared_lock guard(no_cache);
    return next_cache;
}

int cache_start_pause_get() { return start_pause_secs; }
int cache_pause_get() { return pause_secs; }

int cacheable(const HEADER &h) {
    const time_t now = cache_now();
    {
        std::shared_lock guard(no_cache);
        if (now < next_cache + pause_secs) return 0;
    }
    return cacheable2(h);
}

int cacheable2(const HEADER &h) {
    if (h.type == HEADER_RESPONSE) {
        // No status line was read (an HTTP/0.9 answer, or one cut inside its status line): the 200
        // is the proxy's own guess, relayed but never kept as the origin's answer.
        if (h.version == 0 || h.status != 200) return 0;
        // A page for one client: marked so, personalised by a cookie, or varying on what the
        // table's URL key cannot tell apart.
        if (cache_control_has(h, {"private", "no-store"})) return 0;
        if (has_line(h, "Set-Cookie") || has_line(h, "Set-Cookie2")) return 0;
        if (varies_beyond_coding(h)) return 0;
        return 1;
    }
    if (h.type != HEADER_ABSOLUTE_URL) return 0;
    if (!string_equal_nocase(h.method, "GET")) return 0;
    // What a GET's body asks for is not in the URL the copy is kept under.
    if (((h.flags & HEADER_HAS_LENGTH) && h.content_length > 0) || h.chunked) return 0;
    if (sends_credentials(h, h.authorization, "Authorization") || !h.range.empty()) return 0;
    if (!h.user.empty() && !string_equal_nocase(h.user, "anonymous")) return 0;
    return 1;
}

bool cache_parent_login_sent(const HEADER &h) {
    return sends_credentials(h, h.proxy_authorization, "Proxy-Authorization");
}

std::string_view cache_key(const HEADER &req, bool tls, std::string &storage) {
    constexpr std::string_view plain = "http://";
    if (!tls || !req.url.starts_with(plain)) return req.url;
    storage.reserve(req.url.size() + 1);
    storage.assign("https://");
    storage.append(req.url, plain.size());
    return storage;
}

CacheStored cache_stored_from(const HEADER &h) {
    CacheStored st;
    st.has_length = h.flags & HEADER_HAS_LENGTH;
    st.content_length = st.has_length ? h.content_length : 0;
    st.cache_control = h.cache_control;
    st.expires = h.expires;
    st.last_modified = h.last_modified;
    st.content_encoding = h.content_encoding;
    st.origin_demands = cache_control_has(h, {"must-revalidate", "no-cache", "no-store"});
    return st;
}

void cache_freshness_compute(CACHEMAP &o, time_t now) {
    const CacheStored &h = o.stored;
    o.expires = 0;
    o.heuristic_expires = 0;
    o.last_modified = 0;
    o.flags &= ~CACHE_EXPIRED;
    if (!h.expires.empty()) {
        if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: file expires header: %s", h.expires.c_str());
        o.expires = http_date_parse(h.expires);
    }
    if (!h.last_modified.empty()) {
        if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: file last-modified header: %s", h.last_modified.c_str());
        o.last_modified = http_date_parse(h.last_modified);
    }
    if (!h.cache_control.empty()) {
        if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: file cache-control header: %s", h.cache_control.c_str());
        for_each_element(h.cache_control, [&](std::string_view e) {
            if (const auto n = directive_seconds(e, "max-age=")) {
                o.expires = time_t(saturated_add(o.mtime, *n));
            } else if (string_equal_nocase(e, "must-revalidate")) {
                o.flags |= CACHE_EXPIRED;
            } else if (string_equal_nocase(e, "no-cache") || string_equal_nocase(e, "no-store")) {
                o.flags |= CACHE_EXPIRED | CACHE_VIOLATION;
            }
        });
    }
    if (o.last_modified != 0 && o.last_modified < o.mtime) {
        const int64_t age = saturated_sub(o.mtime, o.last_modified);
        const int64_t lm = o.lm_factor;
        int64_t l = 0;
        if (__builtin_mul_overflow(age / 100, lm, &l)) l = INT64_MAX;
        l = saturated_add(l, age % 100 * lm / 100);
        o.heuristic_expires = time_t(saturated_add(o.mtime, l));
        if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: lmtime factor: %" PRId64, l);
    }
    const int64_t t = now;
    const bool stale = (o.expires == 0 && o.heuristic_expires == 0) || t > saturated_add(o.mtime, o.max_age) ||
                       (o.expires != 0 && t > int64_t(o.expires)) ||
                       (o.expires == 0 && o.heuristic_expires != 0 && t > int64_t(o.heuristic_expires)) ||
                       (o.last_modified != 0 && t < saturated_add(o.last_modified, o.min_age)) ||
                       (o.expires == 0 && t > saturated_add(o.mtime, o.default_age));
    if (stale) o.flags |= CACHE_EXPIRED;
}

int cache_request_wants_validation(const CACHEMAP &o, const HEADER &req, time_t now) {
    if (o.flags & CACHE_PREFETCHED) return 0;
    int v = (o.flags & CACHE_EXPIRED) ? 1 : 0;
    // What the origin demanded holds whatever staleness the client would take.
    const bool origin_demands = o.stored.origin_demands;
    if (req.cache_control.empty()) return v;
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: request cache-control header: %s", req.cache_control.c_str());
    const int64_t t = now;
    for_each_element(req.cache_control, [&](std::string_view e) {
        if (string_equal_nocase(e, "no-cache") || string_equal_nocase(e, "no-store")) {
            v = 1;
        } else if (const auto n = directive_seconds(e, "max-age=")) {
            if (*n < saturated_sub(t, o.mtime)) v = 1;
        } else if (const auto fresh = directive_seconds(e, "min-fresh=")) {
            const int64_t until = saturated_add(t, *fresh);
            if ((o.expires != 0 && int64_t(o.expires) < until) ||
                (o.expires == 0 && o.heuristic_expires != 0 && int64_t(o.heuristic_expires) < until))
                v = 1;
        } else if (const auto stale = directive_seconds(e, "max-stale=")) {
            if (origin_demands) return;
            if ((o.expires != 0 && *stale >= saturated_sub(t, o.expires)) ||
                (o.expires == 0 && o.heuristic_expires != 0 && *stale >= saturated_sub(t, o.heuristic_expires)))
                v = 0;
        }
    });
    return v;
}

// ---- The section ----

CacheSection::CacheSection() : Section("cache", 1) {
    // The section file's shape is checked at start-up; a short option list is a broken schema.
    FW_ASSERT(fields.size() >= CACHE_OPTIONS);
    enabled = &fields[0];
    serve_violations = &fields[1];
    memory_size = &fields[2];
    memory_free_extra = &fields[3];
    min_object_size = &fields[4];
    max_object_size = &fields[5];
    prefetch_window = &fields[6];
    icpport = &fields[7];
    icptimeout = &fields[8];
    store_policy = &fields[9];
    journal_lines = &fields[10];
    clean_interval = &fields[11];
    memory_size->long_value = 0;
    journal_lines->uint_value = 0;
    clean_interval->uint_value = 0;
    last_clean = cache_now();
    hash = std::make_unique<CACHEMAP *[]>(size_t(hash_size));
#ifdef FW_TEST_HOOKS
    // Lets end-to-end tests see caching without waiting out the pause; never in a user's build.
    if (const char *v = getenv("FERNWATCH_TEST_CACHE_PAUSE")) {
        int start = 0, pause = 0;
        if (sscanf(v, "%d:%d", &start, &pause) == 2 && start >= 0 && pause >= 0) {
            start_pause_secs = start;
            pause_secs = pause;
            cache_pause_restart();
            putlog(LOG_ADVICE, "cache: test build: caching pause %d:%d seconds", start, pause);
        }
    }
    // Lets end-to-end tests fail the journal's appends as a full disk does.
    journal_fail_path = getenv("FERNWATCH_TEST_JOURNAL_FAIL");
    // Lets end-to-end tests see a discard-only object expire without waiting out its minute.
    if (const char *v = getenv("FERNWATCH_TEST_CACHE_DISCARD_SECS")) {
        const auto secs = parse_u64(v);
        if (secs && *secs <= uint64_t(std::numeric_limits<int>::max())) {
            discard_secs = int(*secs);
            putlog(LOG_ADVICE, "cache: test build: discard-only objects kept %d seconds", discard_secs);
        }
    }
#endif
}

CacheSection::~CacheSection() {
    for (auto &[dir, j] : journals)
        if (j->fd >= 0) close(j->fd);
    for (int i = 0; i < hash_size; i++) {
        while (CACHEMAP *o = hash[size_t(i)]) {
            if (o->flags & CACHE_MEM) mem_delete(o);
            hash_remove(o);
            object_free(o);
        }
    }
}

void CacheSection::update() {
    std::list<Store> new_stores;
    std::list<Refresh> new_refreshes;
    if (Subsection *list = subsection_get("store")) {
        for (const Item &item : list->items) {
            if (item.fields.size() < STORE_FIELDS) continue;
            Store s;
            s.enabled = item.fields[0].int_value;
            s.comment = item.fields[1].value_text;
            s.profile_list = item.fields[2].string_list;
            s.store_directory = item.fields[3].value_text;
            s.store_max_size = item.fields[4].long_value;
            s.store_free_extra = item.fields[5].uint_value;
            s.verify_md5 = item.fields[6].int_value;
            if (!s.store_directory.empty()) {
                s.journal = journal_get(s.store_directory);
                s.journal->read_due = true;  // read and rewritten by update_io, outside the lock
            }
            new_stores.push_back(std::move(s));
        }
    }
    if (Subsection *list = subsection_get("refresh")) {
        for (const Item &item : list->items) {
            if (item.fields.size() < REFRESH_FIELDS) continue;
            Refresh r;
            r.enabled = item.fields[0].int_value;
            r.comment = item.fields[1].value_text;
            r.profile_list = item.fields[2].string_list;
            r.cache_allowed = item.fields[3].int_value;
            r.min_age = item.fields[4].uint_value;
            r.max_age = item.fields[5].uint_value;
            r.default_age = item.fields[6].uint_value;
            r.lm_factor = item.fields[7].uint_value;
            new_refreshes.push_back(std::move(r));
        }
    }
    // An object keeps its file when a new store has the same directory; the others lose the store
    // record being replaced and live on in memory. None is freed here, so a user keeps its object.
    for (int i = 0; i < hash_size; i++)
        for (CACHEMAP *o = hash[size_t(i)], *next = nullptr; o; o = next) {
            next = o->hash_next;
            Store *kept = nullptr;
            if (o->store)
                for (Store &s : new_stores)
                    if (s.store_directory == o->store->store_directory) kept = &s;
            if (kept && (o->flags & CACHE_DISK)) {
                kept->objects++;
                kept->bytes_used += o->on_disk;
            } else if (o->flags & CACHE_DISK) {
                o->on_disk = 0;
                o->flags &= ~CACHE_DISK;
                // Nothing is left to serve an unmapped one from: it goes, or is dropped by its last user.
                if (!(o->flags & CACHE_MEM)) {
                    o->flags |= CACHE_INVALID;
                    if (o->refcount == 0) {
                        hash_remove(o);
                        object_free(o);
                        continue;
                    }
                }
            }
            o->store = kept;
        }
    stores.swap(new_stores);
    refreshes.swap(new_refreshes);
    warn_margin = memory_size->long_value != 0 && memory_free_extra->long_value >= memory_size->long_value;
}

void CacheSection::update_io() {
    bool warn = false;
    uint64_t size = 0, extra = 0;
    std::vector<StoreJournal *> due;
    {
        const auto guard = mutex_lock();
        warn = warn_margin;
        warn_margin = false;
        size = memory_size->long_value;
        extra = memory_free_extra->long_value;
        for (const Store &s : stores)
            if (s.journal && s.journal->read_due) {
                s.journal->read_due = false;
                due.push_back(s.journal);
            }
    }
    for (StoreJournal *j : due) journal_read(*j);
    if (warn)
        putlog(LOG_WARNING,
               "cache: memory margin of %" PRIu64 " bytes is not below the memory size of %" PRIu64
               " bytes: caching pauses whenever anything is cached",
               extra, size);
}

int CacheSection::icpport_get() { return atomic_read(&icpport->int_value); }

int CacheSection::icptimeout_get() { return atomic_read(&icptimeout->int_value); }

int CacheSection::exists(std::string_view key) {
    const auto guard = mutex_lock();
    return hash_find(key) ? 1 : 0;
}

// ---- Table ----

CACHEMAP *CacheSection::hash_find(std::string_view key) {
    for (CACHEMAP *o = hash[size_t(hash_key(hash_size, key))]; o; o = o->hash_next)
        if (o->key == key) return o;
    return nullptr;
}

void CacheSection::hash_add(CACHEMAP *o) {
    CACHEMAP **head = &hash[size_t(hash_key(hash_size, o->key))];
    CACHEMAP *last = *head;
    while (last && last->hash_next) last = last->hash_next;
    o->hash_prev = last;
    o->hash_next = nullptr;
    if (last)
        last->hash_next = o;
    else
        *head = o;
    records++;
    charge_update(o);
}

void CacheSection::hash_remove(CACHEMAP *o) {
    if (o->hash_prev)
        o->hash_prev->hash_next = o->hash_next;
    else
        hash[size_t(hash_key(hash_size, o->key))] = o->hash_next;
    if (o->hash_next) o->hash_next->hash_prev = o->hash_prev;
    o->hash_prev = o->hash_next = nullptr;
    records--;
}

void CacheSection::charge_update(CACHEMAP *o) {
    // A record without bytes in memory counts against the record bound, not memory_size: a large
    // store of small files would otherwise hold memory_size full with nothing a clean can free.
    const uint64_t now_charged = o->data ? cache_object_charge(o->maplen, o->size, o->key.size(), o->header_length) : 0;
    memory_used = memory_used - o->charged + now_charged;
    o->charged = now_charged;
}

uint64_t CacheSection::record_max_get() const { return memory_size->long_value / CACHE_RECORD_CHARGE; }

uint64_t CacheSection::threshold_get() const {
    const auto clamp = [](uint64_t v) { return int64_t(std::min<uint64_t>(v, uint64_t(INT64_MAX))); };
    const int64_t t = clamp(memory_size->long_value) - clamp(memory_free_extra->long_value);
    return t < 0 ? 0 : uint64_t(t);
}

time_t CacheSection::clean_interval_get() const {
    return clean_interval->uint_value ? time_t(clean_interval->uint_value) : CACHE_CLEAN_INTERVAL_SECS;
}

void CacheSection::pause_push(time_t until) {
    std::unique_lock guard(no_cache);
    next_cache = until;
}

// ---- Storage ----

bool CacheSection::resize(CACHEMAP *o, uint64_t n) {
    uint64_t want = 0;
    if (n == 0) {
        if (o->maplen == o->size || o->size == 0) return true;
        want = o->size;
    } else {
        if (n > UINT64_MAX - o->size) return false;
        want = cache_maplen_for(o->maplen, o->size + n, o->header_length, o->stored.has_length,
                                o->stored.content_length);
        if (want == o->maplen) return true;
    }
    const bool was_mapped = o->data != nullptr;
    char *p = nullptr;
    if (want < CACHE_HEAP_MAX) {
        if (o->data && o->in_heap) {
            p = static_cast<char *>(realloc(o->data, want));
            if (!p) {
                const int err = errno;
                putlog(LOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %" PRIu64 " memory", err,
                       strerror(err), "resize", want);
                return false;
            }
        } else {
            p = static_cast<char *>(malloc(want));
            if (!p) {
                const int err = errno;
                putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", err, strerror(err),
                       "resize");
                return false;
            }
            if (o->data) {
                memcpy(p, o->data, std::min(o->size, want));
                munmap(o->data, round_up(o->maplen, page_size()));
            }
        }
    } else {
        const uint64_t pages = round_up(want, page_size());
        if (pages < want) return false;
        if (o->data && !o->in_heap) {
            const uint64_t old_pages = round_up(o->maplen, page_size());
            p = old_pages == pages ? o->data : static_cast<char *>(mremap(o->data, old_pages, pages, MREMAP_MAYMOVE));
            if (p == MAP_FAILED) {
                const int err = errno;
                putlog(LOG_ERROR, "[system: p_mremap:%d:%s], in %s, cache: unable to create memory map", err,
                       strerror(err), "resize");
                return false;
            }
        } else {
            void *m = mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) {
                const int err = errno;
                putlog(LOG_ERROR, "[system: mmap:%d:%s], in %s, cache: unable to create memory map", err,
                       strerror(err), "resize");
                return false;
            }
            p = static_cast<char *>(m);
            if (o->data) {
                memcpy(p, o->data, o->size);
                free(o->data);
            }
        }
    }
    o->data = p;
    o->in_heap = want < CACHE_HEAP_MAX;
    o->maplen = want;
    if (!was_mapped) {
        o->flags |= CACHE_MEM;
        memory_objects++;
        if (performance_log) performance_log->set_cache_mmaps_created(1);
    }
    charge_update(o);
    return true;
}

void CacheSection::mem_delete(CACHEMAP *o) {
    FW_ASSERT(o->flags & CACHE_MEM);
    if (o->in_heap)
        free(o->data);
    else
        munmap(o->data, round_up(o->maplen, page_size()));
    o->data = nullptr;
    o->maplen = 0;
    o->flags &= ~CACHE_MEM;
    memory_objects--;
    if (performance_log) performance_log->set_cache_mmaps_deleted(1);
    charge_update(o);
}

void CacheSection::object_free(CACHEMAP *o) {
    FW_ASSERT(!o->key.empty());
    std::unique_ptr<CACHEMAP> owned(o);
    memory_used -= o->charged;
    if (o->fd >= 0) close(o->fd);
}

// ---- Life cycle ----

void CacheSection::touch_unlocked(CACHEMAP *o, bool fetched) {
    o->atime = cache_now();
    if (fetched) o->mtime = o->atime;
    journal_queue(o);
}

void CacheSection::invalidate_unlocked(CACHEMAP *o) {
    if (!(o->flags & CACHE_INVALID)) {
        if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: invalidated: %s", o->key.c_str());
        o->flags |= CACHE_INVALID;
        journal_queue(o);
    }
    if (o->refcount > 1) {
        o->refcount--;
        if (o->flags & CACHE_WRITING) {
            o->flags &= ~CACHE_WRITING;
            broadcast(o);
        }
        return;
    }
    if (o->flags & CACHE_MEM) mem_delete(o);
    if (o->flags & CACHE_DISK) disk_delete(o);
    hash_remove(o);
    object_free(o);
}

void CacheSection::close_unlocked(CACHEMAP *o, bool finish) {
    o->refcount--;
    if (o->flags & CACHE_WRITING) {
        if (!finish) return;
        broadcast(o);
    }
    // The worker clears the flag before its finishing close; an invalid object nobody uses goes
    // all the same, or its key could never be cached again.
    if ((o->flags & CACHE_BUFFERWAIT) && !((o->flags & CACHE_INVALID) && o->refcount == 0)) return;
    if (finish) {
        CacheStored &h = o->stored;
        const uint64_t body = o->size >= o->header_length ? o->size - o->header_length : 0;
        // Never a partial object: a body that does not match its announced length is dropped.
        if (h.has_length && h.content_length != body && !(o->flags & CACHE_INVALID)) {
            if (loglevel & LOG_DEBUG)
                putlog(LOG_DEBUG, "cache: invalidating object: body of %" PRIu64 " bytes, %" PRIu64 " announced: %s",
                       body, h.content_length, o->key.c_str());
            o->flags |= CACHE_INVALID;
        }
        h.content_length = body;
        h.has_length = true;
        (void)resize(o, 0);  // a failed trim keeps the larger storage
        if (o->header) {
            o->header->content_length = body;
            o->header->flags |= HEADER_HAS_LENGTH;
        }
    }
    if (finish && !(o->flags & (CACHE_INVALID | CACHE_FORCE)) && o->size < min_object_size->uint_value) {
        if (loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG, "cache: file size: %" PRIu64 " less than minsize: %u", o->size,
                   min_object_size->uint_value);
        if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: invalidated: %s", o->key.c_str());
        o->flags |= CACHE_INVALID;
    }
    if (o->flags & CACHE_INVALID) {
        o->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
        journal_queue(o);
        broadcast(o);
        if (o->refcount == 0) {
            if (o->flags & CACHE_MEM) mem_delete(o);
            if (o->flags & CACHE_DISK) disk_delete(o);
            hash_remove(o);
            object_free(o);
        }
        return;
    }
    if (!finish) {
        touch_unlocked(o, false);
        return;
    }
    o->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    o->complete = true;
    o->header.reset();  // what is read of it from now on is in `stored`
    // The digest is the writer's, recorded with the md5 copied in by cache_close.
    if (!o->store || o->store->verify_md5 != 1) strcpy(o->md5, "0");
    touch_unlocked(o, true);
    if (o->refcount > 0) broadcast(o);
}

bool CacheSection::ended_short(const CACHEMAP *o) { return !o->complete; }

CACHEMAP *CacheSection::cache_open(CONNECTION_T *conn, std::string_view key, std::string_view header_text,
                                   int flags) {
    // Parsed before the lock: nothing of it depends on the table.
    std::unique_ptr<HEADER> parsed;
    if (flags & CACHE_OPEN_CREATE) parsed = http_header_parse_response(header_text);
    LogDeferral held_back;
    auto guard = mutex_lock();
    const time_t now = cache_now();
    if (!enabled->int_value || ((flags & CACHE_OPEN_CREATE) && conn && (conn->flags & CONN_PEER_SELECTED)))
        return nullptr;
    if (!(flags & CACHE_OPEN_CREATE)) {
        // A disk-only object is read back by one reader; the others wait for it as followers of
        // a writer do, holding a use so it stays while they wait.
        CACHEMAP *o = hash_find(key);
        if (o && o->loading) {
            o->refcount++;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CACHE_LOAD_WAIT_SECS);
            while (o->loading && cond_timedwait(*o->cond, guard, deadline)) {
            }
            const bool still = o->loading;
            close_unlocked(o, false);
            if (still) return nullptr;
            o = hash_find(key);
        }
        if (o && !(o->flags & (CACHE_INVALID | CACHE_MEM)) && (o->flags & CACHE_DISK) && o->store &&
            !load_unlocked(o, guard))
            return nullptr;
    }
    bool dropped = false;
    CACHEMAP *result = open_locked(conn, key, header_text, flags, std::move(parsed), now, dropped);
    if (dropped) return nullptr;
    // Memory above the threshold before a clean may run: caching pauses until one can.
    if (clean_state < CLEAN_PRESSURE && memory_used > threshold_get() && now < last_clean + clean_interval_get()) {
        pause_push(last_clean + clean_interval_get() + pause_secs + 60 * time_t(overload_factor));
        clean_state = CLEAN_PRESSURE;
    }
    Store *store = result ? result->store : nullptr;
    const bool store_over = store && store->bytes_used > store->store_max_size;
    if (store_over) store->full = true;
    if (memory_used > memory_size->long_value || store_over || records > record_max_get()) clean();
    if (!result || !(flags & CACHE_OPEN_CREATE) || !store || result->fd >= 0) return result;
    const std::string directory = store->store_directory;
    const int verify = store->verify_md5;
    // The journal says a file is being written before it exists, so a crash that cuts it leaves a
    // last line that drops the object.
    StoreJournal *journal = journal_queue(result, result->flags | CACHE_DISK) ? store->journal : nullptr;
    const uint64_t line_end = journal ? journal->queued_end : 0;
    guard.unlock();
    if (journal) (void)journal_flush(*journal);
    guard.lock();
    if (!journal || !journal_holds(*journal, line_end)) {
        // Without its line a file would be read back under whatever line the journal holds for the
        // key, an old object's whole size included: the object stays in memory only.
        if (result->store == store) result->store = nullptr;
        putlog(LOG_ERROR, "cache: journal of store %s not written, %s kept in memory only", directory.c_str(),
               result->key.c_str());
        return result;
    }
    guard.unlock();
    // The new object's file is the writer's work: made and filled without the mutex.
    file_create(result, store, directory, verify);
    return result;
}

CACHEMAP *CacheSection::open_locked(CONNECTION_T *conn, std::string_view key, std::string_view header_text, int flags,
                                    std::unique_ptr<HEADER> parsed, time_t now, bool &dropped) {
    const bool creating = flags & CACHE_OPEN_CREATE;
    CACHEMAP *o = hash_find(key);
    if (o && (o->flags & CACHE_INVALID)) {
        if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: object is invalid");
        return nullptr;
    }
    if (o) {
        if ((o->flags & CACHE_PREFETCHED) && now - o->mtime > time_t(prefetch_window->int_value))
            o->flags &= ~CACHE_PREFETCHED;
        if (creating) {
            if (o->refcount > 0 || (o->flags & CACHE_PREFETCHED)) {
                if (o->flags & CACHE_PREFETCHED)
                    putlog(LOG_CACHE, "cache: attempted to recreate cached file within prefetch window");
                return nullptr;
            }
            putlog(LOG_CACHE, "cache: recreating file");
            o->refcount++;
            invalidate_unlocked(o);
            o = nullptr;
        } else if ((o->flags & CACHE_WRITING) && (o->flags & CACHE_BUFFERWAIT)) {
            o->refcount++;
            return o;
        } else if (!(o->flags & CACHE_MEM)) {
            // Only memory objects exist so far: one without its bytes cannot be served.
            putlog(LOG_ERROR, "cache: failed to open cache file: %s", o->key.c_str());
            o->refcount++;
            invalidate_unlocked(o);
            return nullptr;
        } else {
            o->refcount++;
        }
    }
    if (!o) {
        if (!creating) return nullptr;
        o = cachemap_new(true).release();  // the table owns it from here
        o->key.assign(key);
        select_refresh(conn, o);
        o->flags |= unsigned(flags) & (CACHE_WRITING | CACHE_PREFETCHED | CACHE_DISCARD | CACHE_FORCE);
        o->mtime = now;
        o->refcount = 1;
        hash_add(o);
    }
    if (!object_checks(conn, o, header_text, creating, std::move(parsed), now)) {
        if (memory_used > threshold_get() && now < last_clean + clean_interval_get() + 60)
            pause_push(last_clean + clean_interval_get() + pause_secs);
        invalidate_unlocked(o);  // releases the use taken above
        dropped = true;
        return nullptr;
    }
    if (!(flags & CACHE_OPEN_VIOLATIONS) && (o->flags & CACHE_VIOLATION) && !serve_violations->int_value) {
        close_unlocked(o, false);
        return nullptr;
    }
    return o;
}

bool CacheSection::object_checks(CONNECTION_T *conn, CACHEMAP *o, std::string_view header_text, bool creating,
                                 std::unique_ptr<HEADER> parsed, time_t now) {
    if (o->flags & CACHE_INVALID) {
        if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: uncachable: %s", o->key.c_str());
        return false;
    }
    if ((o->flags & CACHE_DISCARD) && o->mtime + discard_secs < now) return false;
    o->atime = now;
    if (!creating) {
        // A complete object keeps the summary of its header; one being written still has it whole.
        if (o->header_length == 0 || (o->header && !cacheable2(*o->header))) {
            putlog(LOG_ERROR, "cache: corrupt object: %s", o->key.c_str());
            return false;
        }
        cache_freshness_compute(*o, now);
        return true;
    }
    if (conn) select_store(conn, o);
    o->header = std::move(parsed);
    o->header_length = header_text.size();
    charge_update(o);
    const HEADER *h = o->header.get();
    const uint64_t max = max_object_size->uint_value;
    if (!h || o->header_length == 0 || !cacheable2(*h)) {
        putlog(LOG_ERROR, "cache: corrupt object: %s", o->key.c_str());
        return false;
    }
    o->stored = cache_stored_from(*h);
    if ((h->flags & HEADER_HAS_LENGTH) && max != 0 && h->content_length > max && !(o->flags & CACHE_FORCE)) {
        if (loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG, "cache: file size: %" PRIu64 " exceeds maxsize: %" PRIu64, h->content_length, max);
        return false;
    }
    // An append that fails has invalidated the object already; the drop releases the use.
    if (add_unlocked(o, header_text.data(), header_text.size()) < 0) return false;
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache header offset: %" PRIu64, o->header_length);
    return true;
}

bool CacheSection::reserve_unlocked(CACHEMAP *o, uint64_t n) {
    if (n == 0 || resize(o, n)) return true;
    putlog(LOG_ERROR, "cache: no memory for %" PRIu64 " more bytes of %s", n, o->key.c_str());
    return false;
}

int64_t CacheSection::appended_unlocked(CACHEMAP *o, uint64_t n, bool failed) {
    const uint64_t max = max_object_size->uint_value;
    if (!failed && !(o->flags & (CACHE_FORCE | CACHE_INVALID)) && max != 0 && o->size > max) {
        if (loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG, "cache: invalidating object: file size: %" PRIu64 " exceeds maxsize: %" PRIu64, o->size,
                   max);
        failed = true;
    }
    if (failed && !(o->flags & CACHE_INVALID)) {
        o->refcount++;
        invalidate_unlocked(o);  // the writer's own use remains
    }
    if (o->refcount > 1) broadcast(o);
    const bool store_over = o->store && o->store->bytes_used > o->store->store_max_size;
    if (store_over || memory_used > memory_size->long_value) clean();
    return failed ? -1 : int64_t(n);
}

int64_t CacheSection::add_unlocked(CACHEMAP *o, const char *bytes, uint64_t n) {
    const bool room = reserve_unlocked(o, n);
    if (room && n > 0) {
        memcpy(o->data + o->size, bytes, n);
        o->size += n;
        charge_update(o);
    }
    return appended_unlocked(o, n, !room);
}

int64_t CacheSection::add(CACHEMAP *o, const char *bytes, uint64_t n) {
    if (!o) return -1;
    LogDeferral held_back;
    auto guard = mutex_lock();
    // Appends after an invalidation are dropped: nothing will serve them.
    if (o->flags & CACHE_INVALID) return -1;
    if (!reserve_unlocked(o, n)) return appended_unlocked(o, n, true);
    char *dst = o->data + o->size;
    const uint64_t offset = o->size;
    guard.unlock();
    // Only the writer grows or moves the storage, and the use it holds keeps it: the bytes past
    // `size`, which no reader looks at, are filled without the mutex. The file, the descriptor
    // and the digest are the writer's alone too.
    if (n > 0) memcpy(dst, bytes, n);
    int err = 0;
    if (o->fd >= 0 && n > 0) {
        if (!pwrite_all(o->fd, bytes, n, offset)) {
            err = errno;
            if (err == ENOSPC)
                putlog(LOG_ERROR, "cache: [%d:%s] disk is full for %s", err, strerror(err), o->key.c_str());
            else
                putlog(LOG_ERROR, "[system: pwrite:%d:%s], in %s, cache: unable to write object", err,
                       strerror(err), "add");
            close(std::exchange(o->fd, -1));
            o->digest.reset();
        } else if (o->digest && EVP_DigestUpdate(o->digest.get(), bytes, n) != 1) {
            o->digest.reset();
        }
    }
    guard.lock();
    o->size += n;
    charge_update(o);
    if (err != 0) {
        file_failed_unlocked(o, err);
        if (err == ENOSPC) return appended_unlocked(o, n, true);
    } else if ((o->flags & CACHE_DISK) && o->store && n > 0) {
        o->on_disk += n;
        o->store->bytes_used += n;
        if (o->store->bytes_used > o->store->store_max_size) o->store->full = true;
    }
    return appended_unlocked(o, n, false);
}

void CacheSection::cache_close(CACHEMAP *o, bool finish) {
    if (!o) return;
    LogDeferral held_back;
    std::string md5 = "0";
    int err = 0;
    if (finish && o->fd >= 0) {
        // The writer's file is finished without the mutex: it never ran ahead of its bytes, so
        // the trim only guards the size; the write-back is started, not waited for.
        const uint64_t size = o->size;
        if (ftruncate(o->fd, off_t(size)) != 0) {
            err = errno;
            putlog(LOG_ERROR, "[system: ftruncate:%d:%s], in %s, cache: unable to resize memory map", err,
                   strerror(err), "cache_close");
        } else {
            const time_t now = cache_now();
            file_times_set(o->fd, nullptr, now, now);
            (void)sync_file_range(o->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        close(std::exchange(o->fd, -1));
        if (o->digest && err == 0) md5 = digest_finish(o->digest.get());
        o->digest.reset();
    }
    std::string touched_dir, touched_key;  // the file's name is made once the mutex is released
    time_t atime = 0, mtime = 0;
    StoreJournal *journal = nullptr;
    {
        const auto guard = mutex_lock();
        if (o->key.empty()) return;
        if (err != 0) file_failed_unlocked(o, err);
        if (finish && md5 != "0" && o->store && o->store->verify_md5 == 1)
            snprintf(o->md5, sizeof o->md5, "%s", md5.c_str());
        const bool reader_on_disk = !finish && (o->flags & CACHE_DISK) && o->store && !(o->flags & CACHE_WRITING);
        if (reader_on_disk && !(o->flags & CACHE_INVALID)) {
            touched_dir = o->store->store_directory;
            touched_key = o->key;
            atime = cache_now();
            mtime = o->mtime;
        }
        if (finish && o->store) journal = o->store->journal;
        close_unlocked(o, finish);  // the object may be gone from here on
    }
    // A reader's touch reaches the file once the mutex is released.
    if (!touched_key.empty() && mtime != 0)
        file_times_set(-1, cache_filename(touched_dir, touched_key).c_str(), atime, mtime);
    // The writer returns once its object's line is in the journal; a reader's line waits for the
    // next write.
    if (journal) (void)journal_flush(*journal);
}

void CacheSection::invalidate(CACHEMAP *o) {
    if (!o) return;
    {
        LogDeferral held_back;
        const auto guard = mutex_lock();
        invalidate_unlocked(o);
    }
    journal_flush_all();
}

void CacheSection::release(CACHEMAP *o) {
    LogDeferral held_back;
    const auto guard = mutex_lock();
    // An invalid object goes with its last use; a valid one only loses the use.
    if (o->flags & CACHE_INVALID)
        invalidate_unlocked(o);
    else
        o->refcount--;
}

int CacheSection::refcount(CACHEMAP *o) {
    const auto guard = mutex_lock();
    if (o->refcount == 1) o->flags |= CACHE_INVALID;
    return o->refcount;
}

unsigned CacheSection::flag_get(CACHEMAP *o) {
    const auto guard = mutex_lock();
    return o->flags;
}

unsigned CacheSection::flag_set(CACHEMAP *o, unsigned bits) {
    const auto guard = mutex_lock();
    o->flags |= bits;
    return o->flags;
}

unsigned CacheSection::flag_unset(CACHEMAP *o, unsigned bits) {
    const auto guard = mutex_lock();
    o->flags &= ~bits;
    return o->flags;
}

namespace {

void info_fill(const CACHEMAP *o, CacheInfo &info) {
    info.flags = o->flags;
    info.mtime = o->mtime;
    info.size = o->size;
    info.header_length = o->header_length;
    info.has_length = o->stored.has_length;
    info.content_length = o->stored.content_length;
    info.content_encoding = o->stored.content_encoding;
    info.complete = o->complete;
    if (o->data && o->size >= o->header_length) info.header_text.assign(o->data, size_t(o->header_length));
}

}  // namespace

CacheInfo CacheSection::info_get(CACHEMAP *o) {
    CacheInfo info;
    const auto guard = mutex_lock();
    info_fill(o, info);
    return info;
}

CacheInfo CacheSection::check(CACHEMAP *o, const HEADER &request, bool offline) {
    CacheInfo info;
    LogDeferral held_back;
    const auto guard = mutex_lock();
    if (!offline && cache_request_wants_validation(*o, request, cache_now())) o->flags |= CACHE_VALIDATE;
    info_fill(o, info);
    return info;
}

int64_t CacheSection::send(CACHEMAP *o, CONNECTION_T *conn, int direction, bool chunked) {
    Socket *s = direction == 0 ? conn->client.get() : conn->server.get();
    if (!s) return -1;
    const int wait_secs = std::max(general_section ? general_section->timeout_get(conn) : GENERAL_TIMEOUT_DEFAULT, 1);
    const NonBlocking mode(s);
    auto finish = [&](int64_t sent) -> int64_t {
        if (chunked && !net_write_within(*s, "0\r\n\r\n", 5, wait_secs)) return -1;
        return net_drain_within(*s, wait_secs) ? sent : -1;
    };
    auto guard = mutex_lock();
    if (!(o->flags & CACHE_WRITING)) {
        const bool whole = !ended_short(o);
        const char *p = o->data + o->header_length;
        const uint64_t n = o->size - o->header_length;
        guard.unlock();
        // The use this request holds keeps the bytes in place.
        if (!whole || !body_write(s, p, n, chunked, wait_secs)) return -1;
        return finish(int64_t(n));
    }
    guard.unlock();
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: sending file while being written");
    guard.lock();
    char *slice = slice_buffer();
    uint64_t pos = o->header_length;
    int64_t sent = 0;
    for (;;) {
        if (o->size <= pos && (o->flags & CACHE_WRITING)) {
            // The writer's own reads are bounded; this only guards against waiting on nothing.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2 * wait_secs);
            if (!cond_timedwait(*o->cond, guard, deadline) && o->size <= pos && (o->flags & CACHE_WRITING)) return -1;
            continue;
        }
        if (o->size > pos) {
            // At most one slice is copied under the mutex; it is written once the mutex is released.
            const uint64_t take = std::min(o->size - pos, CACHE_SLICE_MAX);
            memcpy(slice, o->data + pos, take);
            pos += take;
            guard.unlock();
            if (!body_write(s, slice, take, chunked, wait_secs)) return -1;
            sent += int64_t(take);
            guard.lock();
            continue;
        }
        break;
    }
    const bool whole = !ended_short(o);
    guard.unlock();
    if (!whole) return -1;
    return finish(sent);
}

std::string_view CacheSection::body_view_get(const CACHEMAP *o) {
    return o->data && o->size > o->header_length
               ? std::string_view(o->data + o->header_length, size_t(o->size - o->header_length))
               : std::string_view();
}

std::unique_ptr<Filebuf> CacheSection::read_filebuf(CACHEMAP *o) {
    {
        auto guard = mutex_lock();
        if (o->flags & CACHE_WRITING) {
            guard.unlock();
            if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: reading file while being written");
            guard.lock();
            // The writer's reads are bounded, so it finishes or fails; each wait has a deadline.
            while (o->flags & CACHE_WRITING)
                (void)cond_timedwait(*o->cond, guard, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        }
        if (ended_short(o)) return nullptr;
    }
    return cache_to_filebuf(o);
}

void CacheSection::send_status(CONNECTION_T *conn, CACHEMAP *o) {
    uint64_t transferred = 0, size = 0;
    time_t mtime = 0;
    {
        const auto guard = mutex_lock();
        transferred = o->size > o->header_length ? o->size - o->header_length : 0;
        mtime = o->mtime;
        if (o->stored.has_length) size = o->stored.content_length;
    }
    conn->variables["TRANSFERRED"] = std::to_string(transferred);
    conn->variables["MTIME"] = std::to_string(int64_t(mtime));
    conn->variables["SIZE"] = std::to_string(size);
    (void)template_section->send("downloading", conn, 200);
}

bool cache_validation_confirms(int status, time_t stored_last_modified, time_t answer_last_modified) {
    if (status == 304) return true;
    return stored_last_modified > 0 && answer_last_modified > 0 && stored_last_modified == answer_last_modified;
}

void CacheSection::validated(CACHEMAP *o) {
    {
        const auto guard = mutex_lock();
        o->flags &= ~CACHE_VALIDATE;
        touch_unlocked(o, true);
    }
    journal_flush_all();
}

time_t CacheSection::mtime_get(CACHEMAP *o) {
    const auto guard = mutex_lock();
    return o->mtime;
}

time_t CacheSection::last_modified_get(CACHEMAP *o) {
    const auto guard = mutex_lock();
    return o->last_modified;
}

void CacheSection::touch(CACHEMAP *o) {
    const auto guard = mutex_lock();
    touch_unlocked(o, false);
}

int CacheSection::invalidate_key(std::string_view key) {
    {
        LogDeferral held_back;
        const auto guard = mutex_lock();
        CACHEMAP *o = hash_find(key);
        if (!o) return 0;
        o->refcount++;
        invalidate_unlocked(o);
    }
    journal_flush_all();
    return 1;
}

void CacheSection::force_clean() {
    LogDeferral held_back;
    const auto guard = mutex_lock();
    for (int i = 0; i < hash_size; i++) {
        CACHEMAP *o = hash[size_t(i)];
        while (o) {
            CACHEMAP *next = o->hash_next;
            if (o->refcount == 0 && (o->flags & CACHE_MEM)) {
                putlog(LOG_CACHE, "cache: flushed %s from memory", o->key.c_str());
                mem_delete(o);
            }
            // An object on disk stays in the table, to be read back from its file.
            if (o->refcount == 0 && !(o->flags & CACHE_DISK)) {
                hash_remove(o);
                object_free(o);
            }
            o = next;
        }
    }
}

std::unique_ptr<Filebuf> CacheSection::cache_to_filebuf(CACHEMAP *o) {
    auto fb = std::make_unique<Filebuf>();
    if (o->data && o->size > o->header_length) fb->Add(o->data + o->header_length, o->size - o->header_length);
    return fb;
}

void CacheSection::select_store(CONNECTION_T *conn, CACHEMAP *o) {
    FW_ASSERT(conn);
    const int policy = store_policy->int_value;
    Store *best = nullptr;
    uint64_t best_value = 0;
    for (Store &s : stores) {
        if (!s.enabled || s.store_directory.empty() || s.store_max_size == 0) continue;
        if (s.bytes_used > s.store_max_size) s.full = true;
        if (profile_find(conn->active_profiles, s.profile_list) != 1) continue;
        uint64_t value = 0;
        if (policy == 0)
            value = s.bytes_used;
        else if (policy == 1)
            value = uint64_t(float(s.bytes_used) / float(s.store_max_size) * 100.0f);
        else
            continue;
        if (!best || value < best_value) {
            best = &s;
            best_value = value;
        }
    }
    o->store = best;
}

void CacheSection::select_refresh(CONNECTION_T *conn, CACHEMAP *o) {
    const Refresh *chosen = nullptr;
    for (const Refresh &r : refreshes) {
        if (!r.enabled) continue;
        if (conn ? profile_find(conn->active_profiles, r.profile_list) == 1 : r.profile_list.empty()) {
            chosen = &r;
            break;
        }
    }
    if (!chosen) return;
    if (!chosen->cache_allowed && !(o->flags & CACHE_FORCE)) o->flags |= CACHE_INVALID;
    o->min_age = int(std::min<unsigned>(chosen->min_age, INT32_MAX));
    o->max_age = int(std::min<unsigned>(chosen->max_age, INT32_MAX));
    o->default_age = int(std::min<unsigned>(chosen->default_age, INT32_MAX));
    o->lm_factor = int(std::min<unsigned>(chosen->lm_factor, INT32_MAX));
}

CacheSearchResult CacheSection::search(const CacheQuery &query, bool run) {
    CacheSearchResult out;
    LogDeferral held_back;  // invalidations log
    const auto guard = mutex_lock();
    out.memory_objects = memory_objects;
    out.memory_used = memory_used;
    out.memory_size = uint64_t(std::max<int64_t>(memory_size->long_value, 0));
    out.records = records;
    out.record_max = record_max_get();
    for (const Store &s : stores)
        if (!s.store_directory.empty())
            out.stores.push_back({s.store_directory, s.objects, s.bytes_used, s.store_max_size});
    if (!run) return out;
    for (int i = 0; i < hash_size; i++) {
        for (CACHEMAP *o = hash[size_t(i)], *next = nullptr; o; o = next) {
            next = o->hash_next;
            if (o->refcount != 0) continue;
            if (o->mtime < query.modified_after || o->mtime > query.modified_before) continue;
            if (o->atime < query.accessed_after || o->atime > query.accessed_before) continue;
            if (o->size < query.min_size || o->size > query.max_size) continue;
            if (query.pattern && reg_exec(query.pattern, o->key) != 0) continue;
            if (query.remove) {
                o->refcount++;
                invalidate_unlocked(o);
                out.removed++;
            } else {
                out.found.push_back({o->key, o->size, (o->flags & CACHE_MEM) != 0, (o->flags & CACHE_DISK) != 0});
            }
        }
    }
    return out;
}

std::optional<CacheEntryCopy> CacheSection::entry_copy(CONNECTION_T *conn, std::string_view key) {
    CACHEMAP *o = cache_open(conn, key, "", CACHE_OPEN_VIOLATIONS);
    if (!o) return std::nullopt;
    CacheEntryCopy out;
    {
        const auto guard = mutex_lock();
        if (o->store) out.store_directory = o->store->store_directory;
        out.size = o->size;
        out.mtime = o->mtime;
        out.last_modified = o->last_modified;
        out.expires = o->expires;
        out.heuristic_expires = o->heuristic_expires;
        out.min_age = o->min_age;
        out.max_age = o->max_age;
        out.default_age = o->default_age;
        out.lm_factor = o->lm_factor;
        out.md5 = o->md5;
        out.flags = o->flags;
        if (o->data && o->size >= o->header_length) out.header_text.assign(o->data, size_t(o->header_length));
    }
    // A reader's close: the page must neither complete nor invalidate what someone may be writing.
    cache_close(o, false);
    return out;
}

uint64_t CacheSection::memory_used_get() {
    const auto guard = mutex_lock();
    return memory_used;
}

int CacheSection::memory_objects_get() {
    const auto guard = mutex_lock();
    return memory_objects;
}

time_t CacheSection::last_clean_get() {
    const auto guard = mutex_lock();
    return last_clean;
}

int CacheSection::clean_state_get() {
    const auto guard = mutex_lock();
    return clean_state;
}

uint64_t CacheSection::records_get() {
    const auto guard = mutex_lock();
    return records;
}

// ---- Store files ----

void CacheDigestFree::operator()(evp_md_ctx_st *ctx) const { EVP_MD_CTX_free(ctx); }


std::optional<time_t> cache_file_time(int64_t file_secs) {
    int64_t t = 0;
    if (__builtin_add_overflow(file_secs, int64_t(gmtoffset), &t) || t < 0 || t > JOURNAL_TIME_MAX) return std::nullopt;
    return time_t(t);
}

std::string cache_filename(std::string_view directory, std::string_view key) {
    char bucket[4];
    snprintf(bucket, sizeof bucket, "%.2x", unsigned(hash_key(STORE_BUCKETS, key)) & 0xffu);
    std::string path(directory);
    path += '/';
    path += bucket;
    path += '/';
    path += md5_string(key);
    return path;
}

CacheFileCheck cache_file_check(std::string_view bytes, uint64_t recorded_size, uint64_t &header_len,
                                CacheStored *stored) {
    if (bytes.size() != recorded_size || bytes.empty()) return CACHE_FILE_SIZE;
    const uint64_t hl = header_length(bytes, bytes.size());
    if (hl == 0 || hl > bytes.size() || bytes.substr(0, size_t(hl)).find('\0') != std::string_view::npos)
        return CACHE_FILE_CORRUPT;
    // Every stored header starts with a status line; the parser would take anything else for a
    // headerless response.
    if (header_type(bytes) != HEADER_RESPONSE) return CACHE_FILE_CORRUPT;
    const auto h = http_header_parse_response(bytes.substr(0, size_t(hl)));
    if (!h || !cacheable2(*h)) return CACHE_FILE_CORRUPT;
    if ((h->flags & HEADER_HAS_LENGTH) && h->content_length != bytes.size() - hl) return CACHE_FILE_LENGTH;
    header_len = hl;
    if (stored) {
        *stored = cache_stored_from(*h);
        stored->has_length = true;  // the file holds the whole body
        stored->content_length = bytes.size() - hl;
    }
    return CACHE_FILE_OK;
}

void *unlink_thread(void *) {
    if (cache_section) cache_section->unlink_run(std::stop_token());
    return nullptr;
}

void CacheSection::unlink_list_add(std::string path) {
    {
        const std::lock_guard guard(unlink_lock);
        if (!unlink_queued.insert(path).second) return;
        unlink_list.push_back(std::move(path));
        unlink_count++;
    }
    unlink_cond.notify_one();
}

void CacheSection::unlink_list_zap(const std::string &path) {
    std::unique_lock guard(unlink_lock);
    if (unlink_queued.erase(path) > 0) {
        unlink_list.remove(path);
        unlink_count--;
    }
    // A deletion runs one unlink() with the lock released: it ends promptly.
    unlink_done.wait(guard, [&] { return unlink_current != path; });
}

bool CacheSection::unlink_one(std::unique_lock<std::mutex> &guard, bool &failed, int &backlog, std::string &path) {
    if (unlink_list.empty()) return false;
    unlink_current = std::move(unlink_list.front());
    unlink_list.pop_front();
    unlink_queued.erase(unlink_current);
    backlog = unlink_count;
    if (unlink_count > 0) unlink_count--;
    path = unlink_current;
    guard.unlock();
    const int rc = store_file_unlink(path);
    failed = rc != 0 && errno != ENOENT;
    guard.lock();
    unlink_current.clear();
    unlink_done.notify_all();
    return true;
}

void CacheSection::unlink_run(std::stop_token stop) {
    auto last_service = std::chrono::steady_clock::now();
    std::unique_lock guard(unlink_lock);
    std::string path;
    while (!stop.stop_requested()) {
        bool failed = false;
        int backlog = 0;
        if (!unlink_one(guard, failed, backlog, path)) {
            unlink_cond.wait_for(guard, UNLINK_IDLE_WAIT);
            guard.unlock();
            journal_service();
            last_service = std::chrono::steady_clock::now();
            guard.lock();
            continue;
        }
        // A long backlog is deleted without pauses.
        const bool pause = size_t(backlog) <= UNLINK_BACKLOG_RUSH;
        if (failed || pause) {
            guard.unlock();
            if (failed) putlog(LOG_ERROR, "error: cache: failed to delete file (1 of %d) %s", backlog, path.c_str());
            if (pause) std::this_thread::sleep_for(UNLINK_PAUSE);
            guard.lock();
        }
        // Queued journal lines wait no longer for a long backlog.
        if (std::chrono::steady_clock::now() - last_service >= UNLINK_IDLE_WAIT) {
            guard.unlock();
            journal_service();
            last_service = std::chrono::steady_clock::now();
            guard.lock();
        }
    }
}

void CacheSection::disk_delete(CACHEMAP *o) {
    FW_ASSERT((o->flags & CACHE_DISK) && o->store);
    Store *s = o->store;
    // Written before the file goes, so a restart never looks for it.
    (void)journal_queue(o, o->flags & ~CACHE_DISK);
    if (!s->store_directory.empty()) unlink_list_add(cache_filename(s->store_directory, o->key));
    s->bytes_used -= std::min(s->bytes_used, o->on_disk);
    if (s->objects > 0) s->objects--;
    o->on_disk = 0;
    o->flags &= ~CACHE_DISK;
    o->store = nullptr;
}

void CacheSection::file_failed_unlocked(CACHEMAP *o, int err) {
    Store *s = o->store;
    if (err == ENOSPC && s) s->full = true;
    if (o->flags & CACHE_DISK) disk_delete(o);
    o->store = nullptr;
    if (err == ENOSPC && !(o->flags & CACHE_INVALID)) {
        o->refcount++;
        invalidate_unlocked(o);  // the writer's own use remains
    }
}

void CacheSection::file_create(CACHEMAP *o, Store *store, const std::string &directory, int verify) {
    const std::string path = cache_filename(directory, o->key);
    const std::string bucket = path.substr(0, directory.size() + 3);
    int err = 0;
    struct stat st {};
    // A bucket that is a link is not the store's: nothing is written through it.
    if (mkdir(bucket.c_str(), 0755) != 0 && (errno != EEXIST || lstat(bucket.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        err = errno == EEXIST ? ENOTDIR : errno;
        if (err == ENOENT && create_recursive_directory(bucket.c_str()) == 1) err = 0;
        if (err == ENOSPC)
            putlog(LOG_ERROR, "cache: disk is full for store: %s", directory.c_str());
        else if (err != 0)
            putlog(LOG_ERROR, "cache: failed to create cache directory structure in store: %s", directory.c_str());
    }
    // Only the writer changes data and size, so it reads its own bytes without the mutex.
    const uint64_t have = o->size;
    FileDescriptor fd;
    if (err == 0) {
        unlink_list_zap(path);
        bool special = false;
        fd = FileDescriptor(store_file_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644, special));
        if (fd.get() < 0) {
            err = errno;
            if (special)
                putlog(LOG_ERROR, "cache: %s is not a regular file in a bucket of store %s, left alone", path.c_str(),
                       directory.c_str());
            else if (err == ENOSPC)
                putlog(LOG_ERROR, "cache: [%d:%s] disk is full for %s", err, strerror(err), directory.c_str());
            else
                putlog(LOG_ERROR, "cache: [%d:%s] failed to create object in %s", err, strerror(err),
                       directory.c_str());
        } else if (!pwrite_all(fd.get(), o->data, have, 0)) {
            err = errno;
            if (err == ENOSPC)
                putlog(LOG_ERROR, "cache: [%d:%s] disk is full for %s", err, strerror(err), directory.c_str());
            else
                putlog(LOG_ERROR, "[system: pwrite:%d:%s], in %s, cache: unable to write object", err, strerror(err),
                       "file_create");
        }
    }
    if (err == 0 && verify == 1) {
        o->digest.reset(EVP_MD_CTX_new());
        if (!o->digest || EVP_DigestInit_ex(o->digest.get(), EVP_md5(), nullptr) != 1 ||
            EVP_DigestUpdate(o->digest.get(), o->data, have) != 1)
            o->digest.reset();
    }
    const bool made = fd.get() >= 0;
    if (err != 0) (void)fd.close_now();
    LogDeferral held_back;
    const auto guard = mutex_lock();
    if (err == 0 && o->store == store && !(o->flags & CACHE_INVALID)) {
        o->fd = fd.release();
        o->flags |= CACHE_DISK;
        o->on_disk = have;
        store->objects++;
        store->bytes_used += have;
        if (store->bytes_used > store->store_max_size) store->full = true;
        return;
    }
    // A failure, or the store went with a configuration change meanwhile: memory only from here.
    if (err == 0) (void)fd.close_now();
    o->digest.reset();
    if (made) unlink_list_add(path);
    if (o->store == store) file_failed_unlocked(o, err);
}

bool CacheSection::load_unlocked(CACHEMAP *o, CacheLock &guard) {
    FW_ASSERT((o->flags & CACHE_DISK) && !(o->flags & CACHE_MEM) && !o->data && o->fd < 0 && o->store);
    o->loading = true;
    o->refcount++;
    const std::string path = cache_filename(o->store->store_directory, o->key);
    const uint64_t size = o->size;
    const int verify = o->store->verify_md5;
    const std::string md5 = o->md5;
    guard.unlock();

    enum { LOADED, NO_FILE, SPECIAL, DAMAGED, BAD_TIMES, READ_FAILED, NO_MEMORY, MISMATCH } result = LOADED;
    CacheFileCheck check = CACHE_FILE_OK;
    uint64_t header_len = 0;
    CacheStored summary;
    struct stat st {};
    char *buf = nullptr;
    std::string got;
    int err = 0;
    {
        bool special = false;
        const FileDescriptor fd(store_file_open(path, O_RDONLY, 0, special));
        if (fd.get() < 0) {
            result = special ? SPECIAL : NO_FILE;
        } else if (fstat(fd.get(), &st) != 0 || uint64_t(st.st_size) != size || size == 0) {
            result = DAMAGED;
            check = CACHE_FILE_SIZE;
        } else if (!(buf = storage_new(size))) {
            result = NO_MEMORY;
        } else if (!pread_all(fd.get(), buf, size)) {
            // Shortened by someone meanwhile: this object fails, nothing else.
            err = errno;
            result = READ_FAILED;
        } else if ((check = cache_file_check(std::string_view(buf, size_t(size)), size, header_len, &summary)) !=
                   CACHE_FILE_OK) {
            result = DAMAGED;
        } else if (verify == 1) {
            got = md5_string(std::string_view(buf, size_t(size)));
            if (md5 != "0" && got != md5) result = MISMATCH;
        }
    }
    // Times out of range would overflow the sums of ages and clean bands done on them.
    std::optional<time_t> atime, mtime;
    if (result == LOADED) {
        atime = cache_file_time(st.st_atim.tv_sec);
        mtime = cache_file_time(st.st_mtim.tv_sec);
        if (!atime || !mtime) result = BAD_TIMES;
    }
    switch (result) {
    case LOADED:
        break;
    case BAD_TIMES:
        putlog(LOG_ERROR, "cache: times of %s out of range (modified %" PRId64 ", accessed %" PRId64 "), not read for %s",
               path.c_str(), int64_t(st.st_mtim.tv_sec), int64_t(st.st_atim.tv_sec), o->key.c_str());
        break;
    case NO_FILE:
        putlog(LOG_ERROR, "cache: failed to open cache file: %s", o->key.c_str());
        break;
    case SPECIAL:
        putlog(LOG_ERROR, "cache: %s is not a regular file in a bucket of its store, not read for %s", path.c_str(),
               o->key.c_str());
        break;
    case DAMAGED:
        if (check == CACHE_FILE_SIZE)
            putlog(LOG_ERROR, "cache: file meta information didn't match journaled data");
        else
            putlog(LOG_ERROR, "cache: corrupt object: %s", o->key.c_str());
        break;
    case READ_FAILED:
        putlog(LOG_ERROR, "[system: pread:%d:%s], in %s, cache: unable to read %s", err, strerror(err),
               "cache_open", path.c_str());
        break;
    case NO_MEMORY:
        putlog(LOG_ERROR, "[system: mmap:%d:%s], in %s, cache: unable to create memory map", ENOMEM,
               strerror(ENOMEM), "cache_open");
        break;
    case MISMATCH:
        putlog(LOG_ERROR, "cache: md5 mismatch, expected: %s got: %s", md5.c_str(), got.c_str());
        break;
    }
    if (result != LOADED) {
        storage_free(buf, size);
        buf = nullptr;
    }
    guard.lock();
    o->loading = false;
    broadcast(o);
    if (result != LOADED) {
        invalidate_unlocked(o);  // releases the use taken above; the file goes with the object
        return false;
    }
    if (o->flags & CACHE_INVALID) {
        // Invalidated, or its store dropped by a reload, while the file was read: the bytes have
        // nothing left to serve, and a copy kept would block the key from being cached again.
        storage_free(buf, size);
        invalidate_unlocked(o);
        return false;
    }
    o->data = buf;
    o->in_heap = size < CACHE_HEAP_MAX;
    o->maplen = size;
    o->header_length = header_len;
    // An object a journal listed knows nothing of its response until its file is read.
    o->stored = std::move(summary);
    o->flags |= CACHE_MEM;
    o->atime = *atime;
    o->mtime = *mtime;
    if (verify == 1 && md5 == "0") snprintf(o->md5, sizeof o->md5, "%s", got.c_str());
    memory_objects++;
    if (performance_log) performance_log->set_cache_mmaps_created(1);
    charge_update(o);
    o->refcount--;
    return true;
}

// ---- Eviction ----

namespace {

thread_local int cache_mutex_depth = 0;  // CacheLocks of this thread that hold the mutex

// A use percentage for the log lines: 0 for an empty divisor, never wrapping.
unsigned percent_of(uint64_t part, uint64_t whole) {
    if (whole == 0 || part == 0) return 0;
    const uint64_t p = part <= UINT64_MAX / 100 ? part * 100 / whole : part / whole * 100;
    return unsigned(std::min<uint64_t>(p, UINT32_MAX));
}

// What a store line says, copied out of the store so the line can be written later.
struct StoreLine {
    std::string directory;
    int objects = 0;
    uint64_t bytes_used = 0;
    unsigned percent = 0;
    bool full = false;
};

StoreLine store_line(const Store &s) {
    return {s.store_directory, s.objects, s.bytes_used, percent_of(s.bytes_used, s.store_max_size), s.full};
}

// The band (1 for the first pass) in which a clean takes an object last used at `atime`: the
// first whose limit, oldest + band * width, is not below it.
time_t clean_band(time_t atime, time_t oldest, time_t width) {
    const time_t d = atime - oldest;
    return d <= width ? 1 : 1 + (d - 1) / width;
}

}  // namespace

CacheLock::CacheLock(std::unique_lock<std::mutex> held) : inner(std::move(held)) {
    if (inner.owns_lock()) cache_mutex_depth++;
}

CacheLock::~CacheLock() {
    if (inner.owns_lock()) cache_mutex_depth--;
}

void CacheLock::lock() {
    inner.lock();
    cache_mutex_depth++;
}

void CacheLock::unlock() {
    cache_mutex_depth--;
    inner.unlock();
}

bool cache_mutex_held_here() { return cache_mutex_depth > 0; }

CacheLock CacheSection::mutex_lock() { return CacheLock(Section::mutex_lock()); }

bool CacheSection::cond_timedwait(std::condition_variable &cond, CacheLock &held,
                                  std::chrono::steady_clock::time_point deadline) {
    return Section::cond_timedwait(cond, held.held(), deadline);
}

void CacheSection::clean() {
    if (cleaning) return;
    const time_t now = cache_now();
    const time_t interval = clean_interval_get();
    const uint64_t mem_size = memory_size->long_value;
    const uint64_t mem_extra = memory_free_extra->long_value;
    const uint64_t record_max = record_max_get();
    if (last_clean != 0 && now < last_clean + interval) {
        // Records alone never pause caching: the next clean in time takes them down.
        const bool for_records = memory_used <= mem_size && std::none_of(stores.begin(), stores.end(), [](const Store &s) {
            return !s.store_directory.empty() && s.bytes_used > s.store_max_size;
        });
        if (for_records) return;
        // Warned once per refusal in the normal state; later refusals stay silent until a clean runs.
        if (clean_state != CLEAN_OK) {
            clean_state = CLEAN_WARNED;
            return;
        }
        pause_push(last_clean + interval + pause_secs);
        if (memory_used > mem_size) {
            putlog(LOG_ERROR,
                   "cache: memory: [objects:bytes max_size:free_extra - %d:%" PRIu64 " %" PRIu64 ":%" PRIu64
                   "] can not clean for next %d seconds",
                   memory_objects, memory_used, mem_size, mem_extra, int(last_clean + interval - now));
            putlog(LOG_ADVICE,
                   "cache: Memory cache size: %" PRIu64 " bytes, Memory free extra: %" PRIu64
                   " bytes maybe too less, if system has more free memory - increase Memory cache size, else "
                   "increase Memory free extra",
                   mem_size, mem_extra);
        }
        for (const Store &s : stores) {
            if (s.store_directory.empty() || s.bytes_used <= s.store_max_size) continue;
            const StoreLine l = store_line(s);
            putlog(LOG_ERROR, "cache: disk store: %s, entries: %d entries, bytes: %" PRIu64 ", used: %u%%",
                   l.directory.c_str(), l.objects, l.bytes_used, l.percent);
            putlog(LOG_ADVICE, "cache: disk store %s is underdimensioned, please consider increasing it",
                   l.directory.c_str());
        }
        clean_state = CLEAN_WARNED;
        return;
    }
    last_clean = now;
    putlog(LOG_CACHE, "cleaning triggered");
    cleaning = true;

    // The objects without users, in table order (bucket, then chain), which is the order in
    // which each band releases them.
    std::vector<CACHEMAP *> candidates;
    time_t newest = 0, oldest = 0;
    for (int i = 0; i < hash_size; i++)
        for (CACHEMAP *o = hash[size_t(i)]; o; o = o->hash_next) {
            if (o->refcount != 0) continue;
            newest = candidates.empty() ? o->atime : std::max(newest, o->atime);
            oldest = candidates.empty() ? o->atime : std::min(oldest, o->atime);
            candidates.push_back(o);
        }
    if (candidates.empty()) {
        {
            std::unique_lock guard(no_cache);
            if (next_cache < now + interval + 60) next_cache = now + interval + pause_secs;
        }
        putlog(LOG_ERROR, "cache: no new objects to clean");
        cleaning = false;
        return;
    }

    for (Store &s : stores) {
        if (s.store_directory.empty()) continue;
        const StoreLine l = store_line(s);
        putlog(LOG_CACHE,
               "before cleaning: disk store: %s, entries: %d entries, bytes: %" PRIu64 ", used: %u%%, diskfull: %d",
               l.directory.c_str(), l.objects, l.bytes_used, l.percent, int(l.full));
        const auto clamp = [](uint64_t v) { return int64_t(std::min<uint64_t>(v, uint64_t(INT64_MAX))); };
        if (!s.full && s.bytes_used <= s.store_max_size)
            s.clean_target = clamp(s.store_max_size);
        else
            s.clean_target = clamp(s.bytes_used) - std::max<int64_t>(s.store_free_extra, CACHE_STORE_CLEAN_MIN);
    }
    putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %" PRIu64 ", used: %u%%", memory_objects,
           memory_used, percent_of(memory_used, mem_size));
    // Over the record bound, disk objects go oldest first as they do from a full store.
    const uint64_t record_target = records > record_max ? record_max - record_max / CACHE_RECORD_CLEAN_SHARE : records;
    if (records > record_max)
        putlog(LOG_CACHE, "before cleaning: records: %" PRIu64 ", bound %" PRIu64 ", target %" PRIu64, records,
               record_max, record_target);

    // One walk instead of one per band: each object is given the first band whose limit reaches
    // its access time, and the stable sort keeps table order within a band. Nothing a band does
    // makes an object left in place eligible in a later one, so the release order is the same.
    const time_t width = (newest - oldest) / CACHE_CLEAN_BANDS + 1;
    std::vector<std::pair<time_t, CACHEMAP *>> taken;
    taken.reserve(candidates.size());
    for (CACHEMAP *o : candidates) {
        // A discard-only object goes once expired, in the first band, and never before.
        if (o->flags & CACHE_DISCARD) {
            if (o->mtime + discard_secs < now) taken.emplace_back(1, o);
            continue;
        }
        taken.emplace_back(clean_band(o->atime, oldest, width), o);
    }
    std::stable_sort(taken.begin(), taken.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[band, o] : taken) {
        FW_ASSERT(o->flags & (CACHE_DISK | CACHE_MEM));
        FW_ASSERT(!(o->flags & CACHE_DISK) || o->store);
        const bool expired = (o->flags & CACHE_DISCARD) && o->mtime + discard_secs < now;
        if (o->flags & CACHE_DISK) {
            Store *s = o->store;
            const bool over = s->clean_target < 0 || s->bytes_used > uint64_t(s->clean_target) ||
                              records > record_target;
            if (expired || over) {
                invalidate_unlocked(o);  // its file goes to the unlinker
            } else {
                s->full = false;
                if ((o->flags & CACHE_MEM) && memory_used != 0) mem_delete(o);  // read back by its next reader
            }
        } else if (expired || memory_used != 0) {
            invalidate_unlocked(o);
        }
    }

    putlog(LOG_CACHE, "after cleaning: memory: %d entries, bytes %" PRIu64 ", used: %u%%", memory_objects,
           memory_used, percent_of(memory_used, mem_size));
    if (memory_used > threshold_get()) {
        // What is left is in use: caching waits for its users to leave.
        pause_push(now + interval + pause_secs);
        clean_state = CLEAN_UNDERSIZED;
        last_clean = now;
        putlog(LOG_ERROR,
               "cache: memory cache: underdimensioned, please consider increasing memory cache size, new responses "
               "after %d seconds will be cached",
               int(interval + pause_secs));
    } else {
        clean_state = CLEAN_OK;
    }
    for (const Store &s : stores) {
        if (s.store_directory.empty()) continue;
        const StoreLine l = store_line(s);
        putlog(LOG_CACHE,
               "after cleaning: disk store: %s, entries: %d entries, bytes: %" PRIu64 ", used: %u%%, diskfull: %d",
               l.directory.c_str(), l.objects, l.bytes_used, l.percent, int(l.full));
    }
    cleaning = false;
}

int CacheSection::graceful_exit() {
    putlog(LOG_ADVICE, "cache: starting graceful exit");
    // The queue is emptied as the unlinker empties it, the lock released around each unlink(),
    // so a path that a writer re-creates meanwhile is zapped first and never deleted. A queue
    // lock that cannot be had in time belongs to a thread that failed holding it.
    {
        std::unique_lock guard(unlink_lock, std::defer_lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CACHE_FINISH_LOCK_SECS);
        while (!guard.try_lock() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(UNLINK_PAUSE);
        if (guard.owns_lock()) {
            bool failed = false;
            int backlog = 0;
            std::string path;
            while (unlink_one(guard, failed, backlog, path)) {
            }
        }
    }
    int rewritten = -1;
    std::vector<StoreJournal *> journalled;
    if (!cache_mutex_held_here()) {
        std::unique_lock<std::mutex> guard;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CACHE_FINISH_LOCK_SECS);
        while (!(guard = mutex_try_lock()).owns_lock() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(UNLINK_PAUSE);
        if (guard.owns_lock()) {
            rewritten = 0;
            for (Store &s : stores)
                if (s.journal && !s.store_directory.empty()) journalled.push_back(s.journal);
        }
    }
    // Forced: a rewrite is never declined here as too recent.
    for (StoreJournal *j : journalled)
        if (journal_rewrite(*j, true)) rewritten++;
    putlog(LOG_ADVICE, "cache: starting graceful done");
    return rewritten;
}

// ---- Store journal ----

namespace {

constexpr char HEX_UPPER[] = "0123456789ABCDEF";
constexpr size_t JOURNAL_READ_CHUNK = 65536;
// Flags a reading never takes from a line: they describe a process's memory, not the store.
constexpr unsigned JOURNAL_TRANSIENT = CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION |
                                       CACHE_MEM | CACHE_HAS_COND | CACHE_BUFFERWAIT;

constexpr bool journal_escaped(unsigned char c) { return c < 0x20 || c == 0x7f || c == '%'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

template <typename T>
std::optional<T> whole_number(std::string_view s, T max) {
    T v = 0;
    const char *end = s.data() + s.size();
    const auto [p, ec] = std::from_chars(s.data(), end, v);
    if (s.empty() || s.front() == '-' || s.front() == '+' || ec != std::errc() || p != end || v > max) return std::nullopt;
    return v;
}

bool digest_field_ok(std::string_view s) {
    if (s == "0") return true;
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void key_escape_into(std::string &out, std::string_view key) {
    for (const char c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (journal_escaped(u)) {
            out += '%';
            out += HEX_UPPER[u >> 4];
            out += HEX_UPPER[u & 0xf];
        } else {
            out += c;
        }
    }
}

void journal_line_append(std::string &out, unsigned flags, std::string_view key, uint64_t size, int64_t mtime,
                         int64_t atime, int min_age, int max_age, int default_age, int lm_factor, const char *md5) {
    char head[16];
    snprintf(head, sizeof head, "%d\t", int(flags));
    out += head;
    key_escape_into(out, key);
    char tail[256];
    snprintf(tail, sizeof tail, "\t%" PRIu64 "\t%" PRId64 "\t%" PRId64 "\t%d\t%d\t%d\t%d\t%s\n", size, mtime, atime,
             min_age, max_age, default_age, lm_factor, md5);
    out += tail;
}

void object_line_append(std::string &out, const CACHEMAP *o, unsigned flags) {
    journal_line_append(out, flags, o->key, o->size, int64_t(o->mtime), int64_t(o->atime), o->min_age, o->max_age,
                        o->default_age, o->lm_factor, o->md5);
}

// Writes all of `s`; `done` tells how much reached the file when it fails (errno set).
bool write_all(int fd, std::string_view s, size_t &done) {
    done = 0;
    while (done < s.size()) {
        const ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

// An append of journal lines: write_all, or in a build with test hooks an injected ENOSPC.
bool journal_append(int fd, std::string_view s, size_t &done) {
#ifdef FW_TEST_HOOKS
    if (journal_fail_path && access(journal_fail_path, F_OK) == 0) {
        done = 0;
        errno = ENOSPC;
        return false;
    }
#endif
    return write_all(fd, s, done);
}

bool object_file_name(std::string_view name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

struct DirClose {
    void operator()(DIR *d) const { closedir(d); }
};

}  // namespace

std::string journal_key_escape(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    key_escape_into(out, key);
    return out;
}

std::optional<std::string> journal_key_unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); i++) {
        const auto u = static_cast<unsigned char>(field[i]);
        if (u < 0x20 || u == 0x7f) return std::nullopt;  // never written raw
        if (u != '%') {
            out += field[i];
            continue;
        }
        if (i + 2 >= field.size()) return std::nullopt;
        const int hi = hex_value(field[i + 1]), lo = hex_value(field[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

void journal_line_format(std::string &out, const JournalRecord &r) {
    journal_line_append(out, unsigned(r.flags), r.key, r.size, r.mtime, r.atime, r.min_age, r.max_age, r.default_age,
                        r.lm_factor, r.md5.c_str());
}

std::optional<JournalRecord> journal_line_parse(std::string_view line) {
    std::string_view f[JOURNAL_FIELDS];
    int n = 0;
    for (;;) {
        const size_t tab = line.find('\t');
        if (n == JOURNAL_FIELDS) return std::nullopt;
        f[n++] = line.substr(0, tab);
        if (f[n - 1].empty()) return std::nullopt;
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    if (n < 5) return std::nullopt;
    JournalRecord r;
    r.fields = n;
    std::string_view flags = f[0];
    const bool negative = flags.front() == '-';
    if (negative) flags.remove_prefix(1);
    const auto fl = whole_number<int64_t>(flags, negative ? -int64_t(INT32_MIN) : INT32_MAX);
    if (!fl) return std::nullopt;
    r.flags = int(negative ? -*fl : *fl);
    auto key = journal_key_unescape(f[1]);
    const auto size = whole_number<uint64_t>(f[2], UINT64_MAX);
    const auto mtime = whole_number<int64_t>(f[3], JOURNAL_TIME_MAX);
    const auto atime = whole_number<int64_t>(f[4], JOURNAL_TIME_MAX);
    if (!key || !size || !mtime || !atime) return std::nullopt;
    r.key = std::move(*key);
    r.size = *size;
    r.mtime = *mtime;
    r.atime = *atime;
    if (n >= 9) {
        int *ages[] = {&r.min_age, &r.max_age, &r.default_age, &r.lm_factor};
        for (int i = 0; i < 4; i++) {
            const auto v = whole_number<int>(f[5 + i], INT32_MAX);
            if (!v) return std::nullopt;
            *ages[i] = *v;
        }
    } else {
        // Fields the line has but that are not read must still be numbers.
        for (int i = 5; i < n; i++)
            if (!whole_number<int>(f[i], INT32_MAX)) return std::nullopt;
    }
    if (n == JOURNAL_FIELDS) {
        if (!digest_field_ok(f[9])) return std::nullopt;
        r.md5 = std::string(f[9]);
    }
    return r;
}

StoreJournal *CacheSection::journal_get(const std::string &directory) {
    auto &j = journals[directory];
    if (!j) {
        j = std::make_unique<StoreJournal>();
        j->directory = directory;
    }
    return j.get();
}

Store *CacheSection::store_of(const StoreJournal &j) {
    for (Store &s : stores)
        if (s.journal == &j) return &s;
    return nullptr;
}

bool CacheSection::journal_queue(CACHEMAP *o, unsigned flags) {
    if (!o->store || !o->store->journal) return false;
    StoreJournal &j = *o->store->journal;
    const size_t from = j.pending.size();
    object_line_append(j.pending, o, flags);
    j.queued_end += j.pending.size() - from;
    if (j.sweeping && (flags & CACHE_DISK)) j.sweep_spared.insert(o->key);
    if (j.rewriting) {
        j.during.append(j.pending, from, std::string::npos);
        j.during_keys.insert(o->key);
    }
    journal_dirty.store(true, std::memory_order_relaxed);
    const unsigned limit = journal_lines->uint_value ? journal_lines->uint_value : JOURNAL_LINES_DEFAULT;
    if (++j.count >= limit && !j.rewrite_due) {
        j.rewrite_due = true;
        unlink_cond.notify_one();
    }
    return true;
}

int CacheSection::journal_add(CACHEMAP *o) {
    StoreJournal *j = nullptr;
    {
        const auto guard = mutex_lock();
        if (!journal_queue(o, o->flags)) return 1;
        j = o->store->journal;
    }
    return journal_flush(*j);
}

int CacheSection::journal_flush(StoreJournal &j) {
    LogDeferral held_back;  // lines of the writes wait until the io lock is released
    const std::lock_guard io(j.io);
    return journal_flush_held(j);
}

bool CacheSection::journal_holds(const StoreJournal &j, uint64_t line_end) {
    return line_end > j.lost_end && line_end <= j.written_end;
}

int CacheSection::journal_flush_held(StoreJournal &j) {
    std::string lines;
    uint64_t batch_end = 0;
    {
        const auto guard = mutex_lock();
        lines.swap(j.pending);
        batch_end = j.queued_end;
    }
    if (lines.empty()) return 1;
    // What becomes of the batch is recorded for the writers whose file creation waits on it.
    auto settle = [&](bool written) {
        const auto guard = mutex_lock();
        if (written)
            j.written_end = std::max(j.written_end, batch_end);
        else
            j.lost_end = batch_end;
        return written ? 1 : -1;
    };
    if (j.fd < 0) {
        const std::string path = j.directory + "/journal";
        bool special = false;
        j.fd = regular_open(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644, special);
        if (j.fd < 0) {
            if (special) putlog(LOG_ERROR, "cache: %s is not a regular file, no line written", path.c_str());
            return settle(false);  // the lines are lost; the next event tries again
        }
        j.torn = false;
        putlog(LOG_CACHE, "opened new %s/journal [%d]", j.directory.c_str(), j.fd);
    }
    size_t done = 0;
    if (j.torn) {
        // The line a failed write cut is ended first, so the next one never merges with it.
        if (!journal_append(j.fd, "\n", done)) {
            const int err = errno;
            putlog(LOG_ERROR, "[system: write:%d:%s], in %s, cache: failed to write to [%d] %s/journal", err,
                   strerror(err), "journal_add", j.fd, j.directory.c_str());
            return settle(false);
        }
        j.torn = false;
    }
    if (!journal_append(j.fd, lines, done)) {
        const int err = errno;
        putlog(LOG_ERROR, "[system: write:%d:%s], in %s, cache: failed to write to [%d] %s/journal", err,
               strerror(err), "journal_add", j.fd, j.directory.c_str());
        size_t one = 0;
        if (done > 0 && lines[done - 1] != '\n' && !journal_append(j.fd, "\n", one)) j.torn = true;
        return settle(false);
    }
    return settle(true);
}

void CacheSection::journal_flush_all() {
    if (!journal_dirty.exchange(false)) return;
    std::vector<StoreJournal *> due;
    {
        const auto guard = mutex_lock();
        for (auto &[dir, j] : journals)
            if (!j->pending.empty()) due.push_back(j.get());
    }
    for (StoreJournal *j : due) (void)journal_flush(*j);
}

bool CacheSection::journal_write(Store &store, bool force) {
    StoreJournal *j = nullptr;
    {
        const auto guard = mutex_lock();
        j = store.journal;
    }
    return j && journal_rewrite(*j, force);
}

void CacheSection::journal_write_all(bool force) {
    std::vector<StoreJournal *> all;
    {
        const auto guard = mutex_lock();
        for (const Store &s : stores)
            if (s.journal) all.push_back(s.journal);
    }
    for (StoreJournal *j : all) (void)journal_rewrite(*j, force);
}

bool CacheSection::journal_rewrite(StoreJournal &j, bool force) {
    const time_t now = cache_now();
    {
        const auto guard = mutex_lock();
        j.rewrite_due = false;
        if (j.rewriting) return false;
        if (!force && j.time != 0 && now - j.time < JOURNAL_REWRITE_SECS) return false;
        if (j.time == 0) j.time = now;
        j.rewriting = true;
        j.during.clear();
        j.during_keys.clear();
    }
    auto abandon = [&] {
        const auto guard = mutex_lock();
        j.rewriting = false;
        j.during.clear();
        j.during_keys.clear();
    };
    const std::string new_path = j.directory + "/journal.new";
    const std::string path = j.directory + "/journal";
    bool special = false;
    FileDescriptor fd(regular_open(AT_FDCWD, new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, special));
    if (fd.get() < 0) {
        abandon();
        if (special) putlog(LOG_ERROR, "cache: %s is not a regular file, journal not rewritten", new_path.c_str());
        return false;
    }
    putlog(LOG_CACHE, "writing journal for %s", j.directory.c_str());
    bool ok = true;
    int err = 0;
    const char *call = "write";
    std::string buf;
    size_t done = 0;
    // The table is taken a slice at a time, so requests wait at most for one slice; an object
    // that changes after its slice was taken has its line in `during` too.
    for (int b = 0; ok && b < hash_size; b += JOURNAL_SLICE_BUCKETS) {
        buf.clear();
        {
            const auto guard = mutex_lock();
            const int end = std::min(hash_size, b + JOURNAL_SLICE_BUCKETS);
            for (int i = b; i < end; i++)
                for (const CACHEMAP *o = hash[size_t(i)]; o; o = o->hash_next)
                    if (o->store && o->store->journal == &j) object_line_append(buf, o, o->flags);
        }
        if (!buf.empty() && !write_all(fd.get(), buf, done)) {
            ok = false;
            err = errno;
        }
    }
    // The bulk is made durable before the io lock is taken: every worker that journals a line
    // waits on that lock, and a sync of the whole table can take seconds on a busy disk.
    if (ok && fdatasync(fd.get()) != 0) {
        ok = false;
        err = errno;
        call = "fdatasync";
    }
    LogDeferral held_back;  // nothing is logged while the io lock is held
    const std::lock_guard io(j.io);
    std::string tail;
    size_t cut = 0;
    {
        const auto guard = mutex_lock();
        tail.swap(j.during);
        // The lines made meanwhile, then the state each of their objects has now: whatever order
        // the slices saw them in, the last line of a key is its current state.
        for (const std::string &key : j.during_keys) {
            const CACHEMAP *o = hash_find(key);
            if (o && o->store && o->store->journal == &j) object_line_append(tail, o, o->flags);
        }
        j.during_keys.clear();
        j.rewriting = false;
        // What is queued now is in the new file; lines queued from here on go after it.
        cut = j.pending.size();
    }
    if (ok && !tail.empty() && !write_all(fd.get(), tail, done)) {
        ok = false;
        err = errno;
    }
    if (ok && !tail.empty() && fdatasync(fd.get()) != 0) {
        ok = false;
        err = errno;
        call = "fdatasync";
    }
    if (fd.close_now() != 0 && ok) {
        ok = false;
        err = errno;
        call = "close";
    }
    if (!ok) {
        // The old journal stays, and the queued lines go to it.
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, cache: unable to write journal for %s", call, err,
               strerror(err), "journal_write", j.directory.c_str());
        (void)unlink(new_path.c_str());
        return false;
    }
    if (rename(new_path.c_str(), path.c_str()) != 0) {
        err = errno;
        putlog(LOG_ERROR, "[system: rename:%d:%s], in %s, cache: unable to rename journal for %s", err, strerror(err),
               "journal_write", j.directory.c_str());
        return false;
    }
    if (j.fd >= 0) close(std::exchange(j.fd, -1));
    j.torn = false;
    {
        const auto guard = mutex_lock();
        j.written_end = std::max(j.written_end, j.queued_end - j.pending.size() + cut);
        j.pending.erase(0, cut);
        j.count = 0;
        j.time = now;
    }
    return true;
}

void CacheSection::journal_read(StoreJournal &j) {
    {
        LogDeferral held_back;
        const std::lock_guard io(j.io);
        (void)journal_flush_held(j);
        if (j.fd >= 0) {
            (void)fdatasync(j.fd);
            close(std::exchange(j.fd, -1));
        }
        const auto guard = mutex_lock();
        j.count = 0;
        j.time = 0;
    }
    // The store's directory is made here, so its journal can be written before any object file.
    (void)create_recursive_directory(j.directory.c_str());
    // A missing journal is a finding of its own, not an open failure to report.
    bool special = false;
    FileDescriptor fd(regular_open(AT_FDCWD, (j.directory + "/journal").c_str(), O_RDONLY, 0, special));
    int open_err = fd.get() < 0 ? errno : 0;
    // A rewrite cut short after its file was complete left only that one.
    if (fd.get() < 0 && open_err == ENOENT) {
        fd = FileDescriptor(regular_open(AT_FDCWD, (j.directory + "/journal.new").c_str(), O_RDONLY, 0, special));
        open_err = fd.get() < 0 ? errno : 0;
    }
    if (special)
        putlog(LOG_ERROR, "cache: the journal of store %s is not a regular file, the store is left alone",
               j.directory.c_str());
    std::unordered_map<std::string, JournalRecord> last;
    uint64_t bad = 0, first_bad = 0, too_long = 0, lineno = 0;
    // A journal that exists but could not be read whole says nothing of the objects past the
    // failure: their files are not swept as orphans, nor their lines dropped by a rewrite.
    bool unread = false;
    if (fd.get() < 0 && open_err != ENOENT) {
        unread = true;
        putlog(LOG_ERROR, "[system: open:%d:%s], in %s, cache: unable to read the journal of store %s", open_err,
               strerror(open_err), "journal_read", j.directory.c_str());
    } else if (fd.get() < 0) {
        putlog(LOG_WARNING, "cache: journal is missing for store: %s, all cached objects have been lost",
               j.directory.c_str());
    } else {
        if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: reading journal for store: %s", j.directory.c_str());
        std::string line;
        bool skipping = false;  // the rest of a line past JOURNAL_LINE_MAX
        auto take = [&](std::string_view text, bool ended) {
            lineno++;
            auto r = journal_line_parse(text);
            // A last line without its end is a write the crash cut, unless it is whole.
            if (!r || (!ended && r->fields != JOURNAL_FIELDS)) {
                if (bad++ == 0) first_bad = lineno;
                return;
            }
            std::string key = std::move(r->key);
            r->key.clear();
            last.insert_or_assign(std::move(key), std::move(*r));
        };
        const auto chunk = std::make_unique_for_overwrite<char[]>(JOURNAL_READ_CHUNK);
        for (;;) {
            const ssize_t got = read(fd.get(), chunk.get(), JOURNAL_READ_CHUNK);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                const int err = errno;
                unread = true;
                putlog(LOG_ERROR, "[system: read:%d:%s], in %s, cache: unable to read the journal of store %s", err,
                       strerror(err), "journal_read", j.directory.c_str());
            }
            if (got <= 0) break;
            std::string_view data(chunk.get(), size_t(got));
            while (!data.empty()) {
                const size_t nl = data.find('\n');
                const std::string_view part = data.substr(0, nl);
                if (!skipping && line.size() + part.size() > JOURNAL_LINE_MAX) {
                    skipping = true;
                    line.clear();
                }
                if (!skipping) line.append(part);
                if (nl == std::string_view::npos) break;
                data.remove_prefix(nl + 1);
                if (skipping) {
                    lineno++;
                    too_long++;
                    skipping = false;
                } else {
                    take(line, true);
                }
                line.clear();
            }
        }
        if (skipping) {
            lineno++;
            too_long++;
        } else if (!line.empty()) {
            take(line, false);
        }
        (void)fd.close_now();
        if (too_long > 0)
            putlog(LOG_ERROR, "cache: journal of store %s: %" PRIu64 " lines longer than %zu bytes skipped",
                   j.directory.c_str(), too_long, JOURNAL_LINE_MAX);
        if (bad > 0)
            putlog(LOG_ERROR, "cache: journal of store %s: %" PRIu64 " malformed lines skipped, the first at line %" PRIu64,
                   j.directory.c_str(), bad, first_bad);
    }
    auto it = last.begin();
    bool gone = false;
    while (!gone && it != last.end()) {
        LogDeferral held_back;
        const auto guard = mutex_lock();
        Store *s = store_of(j);
        if (!s) {
            gone = true;  // a reload dropped the store meanwhile
            break;
        }
        for (size_t n = 0; n < JOURNAL_APPLY_BATCH && it != last.end(); n++, it++)
            journal_apply(j, *s, it->first, it->second);
    }
    last.clear();
    {
        LogDeferral held_back;
        const auto guard = mutex_lock();
        Store *s = store_of(j);
        if (!s) return;
        journal_final_sweep(j, *s);
        if (unread) return;
        j.sweep_due = true;
    }
    unlink_cond.notify_one();
    (void)journal_rewrite(j, true);
}

void CacheSection::journal_apply(StoreJournal &j, Store &s, std::string key, const JournalRecord &r) {
    CACHEMAP *o = hash_find(key);
    if (o && (o->refcount > 0 || o->loading)) return;
    const unsigned flags = unsigned(r.flags) & ~JOURNAL_TRANSIENT;
    const bool survives = (flags & CACHE_DISK) && !(flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISCARD));
    if (o && o->store) {
        // The table follows this store's objects as they change: nothing older overrides them.
        if (o->store->journal == &j) return;
        // Between stores the newest fetch wins.
        if ((o->flags & CACHE_MEM) || r.mtime < int64_t(o->mtime)) return;
        if (o->flags & CACHE_DISK) disk_delete(o);
        o->store = nullptr;
    }
    if (o && (o->flags & CACHE_MEM)) {
        // A memory object takes the file only when it holds the very bytes the line describes.
        const bool digests_agree = r.md5 == "0" || strcmp(o->md5, "0") == 0 || r.md5 == o->md5;
        if (survives && o->complete && !(o->flags & CACHE_INVALID) && o->size == r.size && digests_agree) {
            o->store = &s;
            o->flags |= CACHE_DISK;
            o->on_disk = o->size;
            if (j.sweeping) j.sweep_spared.insert(o->key);
        } else {
            unlink_list_add(cache_filename(j.directory, key));
        }
        return;
    }
    if (!survives) {
        // Settled now as the final sweep would settle it: kept until then, the object would sit
        // in the table with its bytes neither in memory nor on disk whenever the mutex is let go
        // between batches, where a clean or a reader would meet it.
        if (loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG, "cache: object %s final state was invalid: %d", key.c_str(), int(flags));
        if (flags & CACHE_DISK) unlink_list_add(cache_filename(j.directory, key));
        if (o) {
            hash_remove(o);
            object_free(o);
        }
        return;
    }
    if (!o) {
        o = cachemap_new(true).release();  // the table owns it from here
        o->key = std::move(key);
        hash_add(o);
    }
    o->flags = flags | (o->flags & CACHE_HAS_COND);
    o->size = r.size;
    o->on_disk = r.size;
    o->mtime = time_t(r.mtime);
    o->atime = time_t(r.atime);
    o->store = &s;
    o->complete = true;  // a line of a valid state is written only after the writer's finish
    if (r.fields >= 9) {
        o->min_age = r.min_age;
        o->max_age = r.max_age;
        o->default_age = r.default_age;
        o->lm_factor = r.lm_factor;
    } else {
        select_refresh(nullptr, o);
    }
    snprintf(o->md5, sizeof o->md5, "%s", r.fields == JOURNAL_FIELDS ? r.md5.c_str() : "0");
    charge_update(o);
    if (j.sweeping) j.sweep_spared.insert(o->key);
}

void CacheSection::journal_final_sweep(StoreJournal &j, Store &s) {
    // Counted again in this one hold, so no append is counted twice or missed.
    s.objects = 0;
    s.bytes_used = 0;
    for (int i = 0; i < hash_size; i++) {
        for (CACHEMAP *o = hash[size_t(i)], *next = nullptr; o; o = next) {
            next = o->hash_next;
            if (!o->store || o->store->journal != &j) continue;
            if (o->refcount > 0 || o->loading) {
                if (o->flags & CACHE_DISK) {
                    s.objects++;
                    s.bytes_used += o->on_disk;
                }
                continue;
            }
            o->flags &= ~(CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION | CACHE_MEM |
                          CACHE_BUFFERWAIT);
            if (o->data) o->flags |= CACHE_MEM;
            if ((o->flags & CACHE_DISK) && !(o->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISCARD))) {
                s.objects++;
                s.bytes_used += o->on_disk;
                continue;
            }
            if (loglevel & LOG_DEBUG)
                putlog(LOG_DEBUG, "cache: object %s final state was invalid: %d", o->key.c_str(), int(o->flags));
            if (o->flags & CACHE_DISK) unlink_list_add(cache_filename(j.directory, o->key));
            hash_remove(o);
            if (o->flags & CACHE_MEM) mem_delete(o);
            object_free(o);
        }
    }
    if (s.bytes_used > s.store_max_size) s.full = true;
}

void CacheSection::journal_sweep(StoreJournal &j) {
    // From here every key given a file is noted, so a file whose object is made after its slice
    // of the table was looked at is not taken for an orphan.
    {
        const auto guard = mutex_lock();
        j.sweeping = true;
        j.sweep_spared.clear();
    }
    std::vector<std::string> found;  // "hh/<md5>" of every regular file named like an object file
    for (int b = 0; b < STORE_BUCKETS; b++) {
        char bucket[4];
        snprintf(bucket, sizeof bucket, "%.2x", unsigned(b));
        const std::string dir = j.directory + "/" + bucket;
        // A bucket that is a link leads out of the store: nothing there is the store's to delete.
        FileDescriptor dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dfd.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                putlog(LOG_ERROR, "cache: %s is not a directory, skipped", dir.c_str());
            continue;
        }
        const std::unique_ptr<DIR, DirClose> d(fdopendir(dfd.get()));
        if (!d) continue;
        (void)dfd.release();  // the stream owns it now
        while (const dirent *e = readdir(d.get())) {
            const std::string_view name = e->d_name;
            if (!object_file_name(name)) continue;
            struct stat st {};
            if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            found.push_back(std::string(bucket) + "/" + e->d_name);
        }
    }
    if (found.empty()) {
        const auto guard = mutex_lock();
        j.sweeping = false;
        j.sweep_spared.clear();
        return;
    }
    std::vector<std::string> keys;
    for (int b = 0; b < hash_size; b += JOURNAL_SLICE_BUCKETS) {
        const auto guard = mutex_lock();
        const int end = std::min(hash_size, b + JOURNAL_SLICE_BUCKETS);
        for (int i = b; i < end; i++)
            for (const CACHEMAP *o = hash[size_t(i)]; o; o = o->hash_next)
                if (o->store && o->store->journal == &j) keys.push_back(o->key);
    }
    std::unordered_set<std::string> owned;
    for (const std::string &k : keys) owned.insert(cache_filename("", k).substr(1));
    std::unordered_set<std::string> orphans;
    for (std::string &f : found)
        if (!owned.count(f)) orphans.insert(std::move(f));
    // Decided and queued in one hold: a writer that gives a key its file after this zaps the
    // queued path before making the file, and one that did so before is among the spared.
    const auto guard = mutex_lock();
    for (const std::string &k : j.sweep_spared) orphans.erase(cache_filename("", k).substr(1));
    for (const std::string &f : orphans) unlink_list_add(j.directory + "/" + f);
    j.sweeping = false;
    j.sweep_spared.clear();
}

void CacheSection::journal_service() {
    journal_flush_all();
    std::vector<StoreJournal *> rewrite, sweep;
    {
        const auto guard = mutex_lock();
        for (auto &[dir, j] : journals) {
            if (j->rewrite_due) rewrite.push_back(j.get());
            if (j->sweep_due) {
                j->sweep_due = false;
                sweep.push_back(j.get());
            }
        }
    }
    for (StoreJournal *j : rewrite) (void)journal_rewrite(*j, false);
    for (StoreJournal *j : sweep) journal_sweep(*j);
}

// ---- The request's handle ----

CacheHandle::CacheHandle(CacheHandle &&other) noexcept
    : object(std::exchange(other.object, nullptr)),
      writer(std::exchange(other.writer, false)),
      completed(std::exchange(other.completed, false)) {}

CacheHandle &CacheHandle::operator=(CacheHandle &&other) noexcept {
    if (this != &other) {
        reset();
        object = std::exchange(other.object, nullptr);
        writer = std::exchange(other.writer, false);
        completed = std::exchange(other.completed, false);
    }
    return *this;
}

void CacheHandle::finish() {
    CACHEMAP *o = std::exchange(object, nullptr);
    // Without a section there is no object to let go (a record reset in a test).
    if (!o || !cache_section) return;
    if (std::exchange(completed, false)) {
        cache_section->release(o);
        return;
    }
    // A buffered download whose client got the download page is finished like any other.
    if (writer) (void)cache_section->flag_unset(o, CACHE_BUFFERWAIT);
    cache_section->cache_close(o, writer);
}

void CacheHandle::complete() {
    if (!object || !writer || !cache_section) return;
    {
        const auto guard = cache_section->mutex_lock();
        object->refcount++;  // the use this request keeps while it still sends
    }
    (void)cache_section->flag_unset(object, CACHE_BUFFERWAIT);
    cache_section->cache_close(object, true);
    writer = false;
    completed = true;
}

void CacheHandle::drop() {
    CACHEMAP *o = std::exchange(object, nullptr);
    completed = false;
    if (o && cache_section) cache_section->invalidate(o);
}

void CacheHandle::reset() {
    if (writer)
        drop();
    else
        finish();
}

// ---- The cache on the request road ----

namespace {

// A stored coding the client does not take and the proxy cannot undo: that client cannot be
// served the copy.
bool coding_unservable(CONNECTION_T *conn, const CacheInfo &info) {
    const std::string &coding = info.content_encoding;
    if (coding.empty() || string_contains_nocase(coding, "gzip") || string_contains_nocase(coding, "deflate"))
        return false;
    return !string_contains_nocase(conn->request->accept_encoding, coding);
}

int client_timeout(CONNECTION_T *conn) {
    return std::max(general_section ? general_section->timeout_get(conn) : GENERAL_TIMEOUT_DEFAULT, 1);
}

// The body bytes the object holds so far; `alive` false once it was invalidated (it takes no
// more blocks). Only the writer grows or moves the storage, so its own view stays valid until it
// appends again.
std::string_view written_body(CACHEMAP *o, bool &alive) {
    const auto guard = cache_section->mutex_lock();
    alive = !(o->flags & CACHE_INVALID);
    if (!o->data || o->size <= o->header_length) return {};
    return {o->data + o->header_length, size_t(o->size - o->header_length)};
}

}  // namespace

bool cache_feeds_client(const CONNECTION_T *conn, uint64_t read_so_far) {
    if (!conn->cache.is_writer()) return false;
    bool alive = false;
    const uint64_t held = written_body(conn->cache.get(), alive).size();
    return !alive || held == read_so_far;
}

CacheCopy::CacheCopy(CACHEMAP *object) : object(object), info(cache_section->info_get(object)) {}

bool CacheCopy::expired() const { return info.flags & CACHE_EXPIRED; }

bool CacheCopy::being_written() const { return info.flags & CACHE_WRITING; }

int64_t CacheCopy::age() const {
    const time_t now = cache_now();
    return int64_t(now > info.mtime ? now - info.mtime : 0);
}

time_t CacheCopy::last_modified() const { return cache_section->last_modified_get(object); }

std::unique_ptr<Filebuf> CacheCopy::body() const { return cache_section->read_filebuf(object); }

CacheCopy cache_served_copy(const CONNECTION_T *conn) {
    if (!conn->cache || conn->cache.is_writer() || (conn->flags & CONN_REVALIDATING)) return {};
    return CacheCopy(conn->cache.get());
}

CacheConsult cache_consult(CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    LogEntry &log = conn->log_entry;
    // A URL without a user is fetched by FTP as the configured default user, whose files are not
    // those an anonymous fetch stored under the same URL.
    const bool ftp_named = req.protocol == "ftp" && !ftp_login_anonymous(req);
    if (!url_command_find(conn->commands, "fresh") && cache_section && cacheable(req) && !ftp_named) {
        const bool offline = conn->flags & CONN_OFFLINE;
        std::string tls_key;
        CACHEMAP *o = cache_section->cache_open(conn, cache_key(req, conn->flags & CONN_HTTPS, tls_key), "",
                                                offline ? CACHE_OPEN_VIOLATIONS : 0);
        conn->cache = CacheHandle(o, false);
        if (o) {
            // One look at the object: the freshness check hands back everything the lookup needs.
            const CacheInfo info = cache_section->check(o, req, offline);
            if (info.flags & CACHE_INVALID) {
                putlog(LOG_ADVICE, "Please re-check rules in the Caching Section");
                (void)template_section->send("error", conn, 404);
                return CacheConsult::answered;
            }
            if ((info.flags & CACHE_WRITING) && (info.flags & CACHE_BUFFERWAIT)) {
                cache_section->send_status(conn, o);
                return CacheConsult::answered;
            }
            putlog(LOG_CACHE, "hit: %s", req.url.c_str());
            if (coding_unservable(conn, info)) {
                conn->cache.reset();
            } else if (info.flags & CACHE_VALIDATE) {
                // The server is asked whether the copy changed since it was fetched; the copy is
                // kept for a confirmation, or for a server that cannot be reached.
                conn->flags |= CONN_REVALIDATING;
                conditional_header(*conn->request, info.mtime);
            }
        }
        if (conn->cache) {
            log.set_cachecode(CACHE_TCP_HIT);
            statincr_cachehit(conn->user_stats.get());
        } else {
            log.set_cachecode(CACHE_TCP_MISS);
            statincr_cachemiss(conn->user_stats.get());
        }
    }
    if ((conn->flags & CONN_OFFLINE) && !conn->cache) {
        (void)template_section->send("nocache", conn, 404);
        return CacheConsult::answered;
    }
    if (!conn->cache) return CacheConsult::miss;
    return (conn->flags & CONN_REVALIDATING) ? CacheConsult::revalidate : CacheConsult::serve;
}

namespace {

// An answer from a parent that was sent the client's own login. The proxy's own answer to a
// parent's challenge replaces it, and that answer is the same for every client.
bool answered_as_client(const CONNECTION_T *conn) {
    return conn->forward_type == FORWARD_HTTP && !(conn->flags & CONN_PROXY_AUTH_TRIED) &&
           cache_parent_login_sent(*conn->request);
}

}  // namespace

bool cache_create(CONNECTION_T *conn, std::string_view header_text, int flags) {
    const HEADER &req = *conn->request;
    const bool ftp = req.protocol == "ftp";
    if (!cache_section || !conn->response || !cacheable(req) || !cacheable(*conn->response) ||
        (ftp && !ftp_login_anonymous(req)) || answered_as_client(conn))
        return false;
    std::string storage;
    const std::string_view key = cache_key(req, conn->flags & CONN_HTTPS, storage);
    if (conn->flags & CONN_PREFETCH) flags |= int(CACHE_PREFETCHED);
    CACHEMAP *o = cache_section->cache_open(conn, key, header_text, flags | CACHE_OPEN_CREATE);
    if (!o) return false;
    conn->cache = CacheHandle(o, true);
    conn->flags |= CONN_CACHE_CREATED;
    putlog(LOG_CACHE, "%screate: %.*s", ftp && conn->forward_type != FORWARD_HTTP ? "ftp: " : "", int(key.size()),
           key.data());
    return true;
}

int cache_tee(CONNECTION_T *conn, const char *data, int len) {
    if (len <= 0 || !data || !conn->cache.is_writer()) return 0;
    // An object that cannot take the block is dropped by the cache and the client's transfer goes on.
    if (cache_section->add(conn->cache.get(), data, uint64_t(len)) < 0 && (conn->flags & CONN_PREFETCH)) return -1;
    return 0;
}

bool cache_client_leave(CONNECTION_T *conn) {
    if (!conn->cache.is_writer() || !cache_section || cache_section->refcount(conn->cache.get()) <= 1) return false;
    putlog(LOG_ERROR, "network: allowing transfer with no client to continue");
    conn->client.reset();
    conn->flags |= CONN_CLIENT_GONE;
    return true;
}

void cache_buffering_hold(CONNECTION_T *conn) {
    if (conn->cache)
        (void)cache_section->flag_set(conn->cache.get(), CACHE_FORCE);
    else
        (void)cache_create(conn, conn->response->raw, CACHE_DISCARD | CACHE_FORCE);
}

CacheCopy cache_revalidation_end(CONNECTION_T *conn, const std::function<bool(const CacheCopy &)> &confirms,
                                 bool by_listing) {
    if (!conn->cache || !(conn->flags & CONN_REVALIDATING)) return {};
    const char *url = conn->request->url.c_str();
    conn->flags &= ~CONN_REVALIDATING;
    if (!confirms(CacheCopy(conn->cache.get()))) {
        statdecr_cachehit(conn->user_stats.get());
        statincr_cachemiss(conn->user_stats.get());
        statincr_cacherefreshmiss(conn->user_stats.get());
        conn->log_entry.set_cachecode(CACHE_TCP_REFRESH_MISS);
        putlog(LOG_CACHE, by_listing ? "ftp: validation failed: %s" : "failed validation: %s", url);
        conn->cache.drop();
        return {};
    }
    conn->log_entry.set_cachecode(CACHE_TCP_REFRESH_HIT);
    conn->flags |= CONN_VALIDATED;
    cache_section->validated(conn->cache.get());
    putlog(LOG_CACHE, by_listing ? "ftp: validated: %s" : "validated: %s", url);
    statincr_cacherefreshhit(conn->user_stats.get());
    // Validation renewed the copy's fetch time: its age starts again.
    return CacheCopy(conn->cache.get());
}

bool cache_revalidation_unanswered(CONNECTION_T *conn) {
    if (!conn->cache || !(conn->flags & CONN_REVALIDATING)) return false;
    conn->flags &= ~CONN_REVALIDATING;
    putlog(LOG_WARNING, "cache: using unvalidated cache for failed connection");
    return true;
}

void cache_revalidation_forgo(CONNECTION_T *conn) {
    if (!conn->cache) return;
    conn->cache.reset();
    conn->flags &= ~CONN_REVALIDATING;
}

bool cache_copy_failed(CONNECTION_T *conn) {
    conn->keepalive_client = 0;
    client_reset_on_close(conn);
    conn->client.reset();
    conn->flags |= CONN_CLIENT_GONE;
    return false;
}

namespace {

// A copy the client cannot take coded goes out decoded, chunked to an HTTP/1.1 client, else to the
// close. It is decoded whole once its writer finished it; each wait on the client is bounded like
// a follower's.
bool copy_send_decoded(CONNECTION_T *conn, StreamDecoder &decoder) {
    HEADER &resp = *conn->response;
    const auto body = cache_section->read_filebuf(conn->cache.get());
    resp.content_encoding.clear();
    resp.flags &= ~HEADER_HAS_LENGTH;
    const bool chunked = conn->request && conn->request->version >= 2;
    resp.chunked = chunked ? 1 : 0;
    if (!chunked) conn->keepalive_client = 0;
    header_send(resp, conn, 0, 2);
    Socket *dst = (conn->flags & CONN_CLIENT_GONE) ? nullptr : conn->client.get();
    if (!body || !dst) return cache_copy_failed(conn);
    const int secs = client_timeout(conn);
    const auto out = [dst, chunked, secs](const char *p, size_t n) {
        return chunked ? net_chunk_write(*dst, {p, n}, secs) : net_write_within(*dst, p, n, secs);
    };
    dst->Blocking(false);
    bool ok = decoder.feed(body->data_get(), size_t(body->size_get()), out) && decoder.complete();
    if (ok && chunked) ok = net_write_within(*dst, "0\r\n\r\n", 5, secs);
    ok = ok && net_drain_within(*dst, secs);
    dst->Blocking(true);
    if (!ok) return cache_copy_failed(conn);
    conn->transferred = body->size_get();
    return true;
}

}  // namespace

bool cache_copy_send(CONNECTION_T *conn, StreamDecoder *decoder) {
    if (decoder) return copy_send_decoded(conn, *decoder);
    HEADER &resp = *conn->response;
    CACHEMAP *copy = conn->cache.get();
    bool chunked = false;
    if (resp.flags & HEADER_HAS_LENGTH) {
        resp.chunked = 0;
        bool complete = false;
        {
            const auto guard = cache_section->mutex_lock();
            complete = copy->complete;
        }
        const std::string_view body = complete ? CacheSection::body_view_get(copy) : std::string_view();
        HeaderScratch scratch;
        Filebuf &out = scratch.get();
        if (!body.empty() && body.size() <= CACHE_SMALL_COPY_MAX && body.size() == resp.content_length && conn->client &&
            (header_send_filebuf(out, resp, conn, 2), out.size_get() + body.size() <= net_write_slice_get(*conn->client))) {
            // A small complete copy goes out with its header in one write.
            Socket *dst = conn->client.get();
            if (!dst || dst->Write(out.view_get(), body) < 0 || (dst->Flush(), dst->out_len_get() > 0))
                return cache_copy_failed(conn);
            conn->transferred = body.size();
            return true;
        }
    } else if (conn->request && conn->request->version >= 2) {
        resp.chunked = 1;
        chunked = true;
    } else {
        resp.chunked = 0;
        conn->keepalive_client = 0;
    }
    header_send(resp, conn, 0, 2);
    const int64_t sent = cache_section->send(copy, conn, 0, chunked);
    if (sent < 0) {
        if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cache: copy not sent whole: %s", conn->request->url.c_str());
        return cache_copy_failed(conn);
    }
    conn->transferred = uint64_t(sent);
    return true;
}

// ---- The writer's own client ----

bool cache_body_send(CONNECTION_T *conn, const Filebuf &body) {
    if (!conn->cache) return http_send_body(conn, body) >= 0;
    Socket *dst = (conn->flags & CONN_CLIENT_GONE) ? nullptr : conn->client.get();
    if (!dst || (conn->flags & CONN_HEAD)) return true;
    const int secs = client_timeout(conn);
    dst->Blocking(false);
    const bool ok = net_write_within(*dst, body.data_get(), body.size_get(), secs) && net_drain_within(*dst, secs);
    dst->Blocking(true);
    return ok || cache_copy_failed(conn);
}

namespace {

// Coded bytes decoded at a time for a fed client: a bomb's output per step stays near a MiB.
constexpr uint64_t FEED_DECODE_STEP = 1024;

}  // namespace

CacheClientFeed::CacheClientFeed(CONNECTION_T *conn, CacheFeedFraming framing, std::string_view prefix,
                                 StreamDecoder *decoder)
    : conn(conn), framing(framing), timeout_secs(client_timeout(conn)), prefix(prefix), decoder(decoder),
      seen(prefix.size()), heard_ms(clock_ms()) {}

std::string_view CacheClientFeed::chunk_head(uint64_t n) {
    if (framing == CacheFeedFraming::raw) return {};
    const int h = snprintf(head, sizeof head, "%s%" PRIx64 "\r\n", in_chunk ? "\r\n" : "", n);
    in_chunk = true;
    return {head, size_t(h)};
}

bool CacheClientFeed::write_within(Socket &to, const char *data, uint64_t n) {
    if (n == 0) return true;
    const std::string_view h = chunk_head(n);
    return net_write_within(to, h.data(), h.size(), timeout_secs) && net_write_within(to, data, n, timeout_secs);
}

bool CacheClientFeed::deliver_within(Socket &to, const char *data, uint64_t n) {
    if (!decoder) return write_within(to, data, n);
    return decoder->feed(data, size_t(n), [&](const char *p, size_t k) { return write_within(to, p, k); });
}

Socket *CacheClientFeed::client() const {
    return (conn->flags & CONN_CLIENT_GONE) ? nullptr : conn->client.get();
}

bool CacheClientFeed::give_up() {
    // A client given up has not had its body whole: a clean close would look like its end.
    conn->keepalive_client = 0;
    client_reset_on_close(conn);
    if (cache_client_leave(conn)) return true;
    failed = true;
    return false;
}

bool CacheClientFeed::offer_piece(Socket &to, std::string_view body, uint64_t slice, bool &took) {
    took = false;
    if (decoder) {
        // Decoded a step at a time until a slice waits, so what is held decoded stays small.
        while (decoded.size() < slice && sent < body.size()) {
            const uint64_t step = std::min<uint64_t>(body.size() - sent, FEED_DECODE_STEP);
            if (!decoder->feed(body.data() + sent, size_t(step), [this](const char *p, size_t k) {
                    decoded.append(p, k);
                    return true;
                }))
                return false;
            sent += step;
            took = true;
        }
        if (decoded.empty()) return true;
        took = true;
        const bool ok = to.Write(chunk_head(decoded.size()), decoded) >= 0;
        decoded.clear();
        return ok;
    }
    if (sent >= body.size()) return true;
    const uint64_t part = std::min<uint64_t>(body.size() - sent, slice);
    took = true;
    // A piece and its chunk's size line go in one write, so that nothing but the piece waits.
    if (to.Write(chunk_head(part), body.substr(size_t(sent), size_t(part))) < 0) return false;
    sent += part;
    return true;
}

bool CacheClientFeed::offer(Socket &to, std::string_view body, bool more) {
    const size_t queued = to.out_len_get();
    const uint64_t before = sent;
    const uint64_t slice = net_write_slice_get(to);
    to.Blocking(false);
    to.Cork(more);
    // At most one slice waits in the socket's queue: the rest stays in the object.
    bool ok = queued == 0 || to.Write(nullptr, -1) >= 0;
    for (bool took = true; ok && took && to.out_len_get() == 0;) ok = offer_piece(to, body, slice, took);
    to.Blocking(true);
    if (!ok) return give_up();
    const int64_t now = clock_ms();
    if (sent != before || to.out_len_get() < queued ||
        (to.out_len_get() == 0 && sent == body.size() && decoded.empty())) {
        heard_ms = now;
    } else if (now - heard_ms >= int64_t(timeout_secs) * 1000) {
        if (loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG, "cache: client took nothing for %d seconds: %s", timeout_secs, conn->request->url.c_str());
        return give_up();
    }
    return true;
}

bool CacheClientFeed::catch_up(Socket &to, std::string_view held, std::string_view block) {
    direct = true;
    if (!decoded.empty() && !write_within(to, decoded.data(), decoded.size())) return false;
    decoded.clear();
    if (!net_drain_within(to, timeout_secs)) return false;
    const std::pair<std::string_view, uint64_t> sources[] = {{held, 0}, {prefix, 0}, {block, seen - block.size()}};
    for (const auto &[bytes, start] : sources) {
        const uint64_t end = std::min<uint64_t>(start + bytes.size(), seen);
        if (sent < start || sent >= end) continue;
        if (!deliver_within(to, bytes.data() + (sent - start), end - sent)) return false;
        sent = end;
    }
    return sent == seen;
}

bool CacheClientFeed::write(const char *data, size_t n, bool more) {
    if (failed) return false;
    seen += n;
    Socket *to = client();
    if (!to) return true;
    if (!direct) {
        bool alive = false;
        const std::string_view body = written_body(conn->cache.get(), alive);
        if (alive && body.size() >= seen) return offer(*to, body.substr(0, size_t(seen)), more);
        return catch_up(*to, body, std::string_view(data, n)) || give_up();
    }
    sent = seen;
    if (decoder) return deliver_within(*to, data, n) || give_up();
    to->Cork(more);
    return to->Write(chunk_head(n), std::string_view(data, n)) >= 0 || give_up();
}

void CacheClientFeed::push() {
    Socket *to = client();
    if (!to || failed) return;
    if (!direct) {
        bool alive = false;
        const std::string_view body = written_body(conn->cache.get(), alive);
        if (alive && body.size() >= seen) {
            if (!offer(*to, body.substr(0, size_t(seen)), false)) return;
        } else if (!catch_up(*to, body, {}) && !give_up()) {
            return;
        }
        if (!(to = client())) return;
    }
    to->Cork(false);
    to->Push();
}

bool CacheClientFeed::finish() {
    if (failed) return false;
    conn->cache.complete();
    // Complete now: its bytes never change again, and the use this request keeps holds them.
    bool alive = false;
    const std::string_view held = written_body(conn->cache.get(), alive);
    Socket *to = client();
    if (!to) return true;
    bool ok = true;
    to->Blocking(false);
    if (!direct && alive && held.size() >= seen) {
        to->Cork(true);
        ok = (decoded.empty() || write_within(*to, decoded.data(), decoded.size())) &&
             (sent >= seen || deliver_within(*to, held.data() + sent, seen - sent));
        decoded.clear();
    } else if (!direct) {
        ok = catch_up(*to, held, {});
    }
    // A body that stops before its coded end must not look whole to the client.
    ok = ok && (!decoder || decoder->complete());
    if (framing == CacheFeedFraming::chunked) {
        const std::string_view last = in_chunk ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
        in_chunk = false;
        ok = ok && net_write_within(*to, last.data(), last.size(), timeout_secs);
    }
    to->Cork(false);
    to->Push();
    ok = ok && net_drain_within(*to, timeout_secs);
    to->Blocking(true);
    return ok || cache_copy_failed(conn);
}
