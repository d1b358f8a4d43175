/*
 * Decides, on each request, which profile labels a connection carries, from the scores a DNS zone
 * publishes for the requested host in named categories. update() publishes a new rule set under
 * the section's write lock and marks the hints directory as due; update_io() then, with no section
 * lock held, loads the hint files and the base64 cache file into the in-memory score cache and
 * opens the cache file for appending. cprofiles_first and cprofiles_second run check_profiles in
 * passes 0 and 1. A category without a cached score triggers one MX query per request and host,
 * kept on the connection. Every score it brings is stored in the cache and, when new, appended to
 * the cache file.
 */
#include "cprofiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "failsafe.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "profiles.h"
#include "registry.h"
#include "templates.h"

// Stays null until start-up makes it; evaluable() checks it before either pass uses it.
CPROFILES_Section *cprofiles_section = nullptr;

namespace {

// The option fields the constructor reads by position: enabled, then the hints directory.
constexpr size_t CPROFILES_OPTIONS = 2;
// Fields of a rule entry, read by position in CPROFILES(const Item &).
constexpr size_t CPROFILES_FIELDS = 8;
// Its suffix after the last dot is "cache", not HINT_SUFFIX, so the hint scan never reads it as a
// hint file.
constexpr const char *CACHE_FILE_NAME = "cprofiles.cache";
// Matched against the text after a file name's last dot: "news.cprofiles" is read,
// "news.cprofiles.bak" is not.
constexpr const char *HINT_SUFFIX = "cprofiles";
// Longer hint-file paths are skipped without a message.
constexpr size_t HINT_PATH_MAX = 511;
// A longer cache-file path fails to open with ENAMETOOLONG.
constexpr size_t CACHE_PATH_MAX = 255;
// 765 bytes encode to 255 * 4 = 1020 characters, plus "\n", which stays within CP_LINE_MAX, so
// every written line can be read back.
constexpr size_t CACHE_RECORD_MAX = 765;  // "key\tscore" before encoding

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character, or -1 for a character outside the alphabet.
constexpr int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The lines of a file, each without its line end; a line longer than CP_LINE_MAX is skipped whole.
// Returns 0 at the end of the file, or the errno of a read that failed (the lines before it were
// given to fn).
template <typename Fn>
[[nodiscard]] int file_lines_each(FILE *f, Fn &&fn) {
    // Room for CP_LINE_MAX characters, the "\n" and the NUL; fgets reads at most CP_LINE_MAX + 1
    // characters per call.
    char buf[CP_LINE_MAX + 2];
    bool skipping = false;
    errno = 0;
    while (fgets(buf, sizeof buf, f)) {
        size_t n = strlen(buf);
        const bool whole = n > 0 && buf[n - 1] == '\n';
        // The rest of an over-long line arrives in later chunks; they are dropped until one ends
        // in "\n".
        if (skipping) {
            skipping = !whole;
            continue;
        }
        // A chunk with no line end that filled the buffer means a line of more than CP_LINE_MAX
        // characters. A short last line without "\n" is still delivered.
        if (!whole && n > CP_LINE_MAX) {
            skipping = true;
            continue;
        }
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
        fn(std::string_view(buf, n));
    }
    // fgets returns null both at the end and on an error; ferror tells them apart. errno was
    // cleared, so an error that set none reports EIO.
    if (!ferror(f)) return 0;
    return errno != 0 ? errno : EIO;
}

struct FileCloser {
    void operator()(FILE *f) const { (void)fclose(f); }
};
struct DirCloser {
    void operator()(DIR *d) const { (void)closedir(d); }
};

// An MX answer is reused only for the same request object and host, so pass 1 reuses pass 0's
// lookup while a later request on the connection asks again. A failed lookup is remembered too, so
// it is not repeated within the request.
bool memo_matches(const CONNECTION_T *conn, std::string_view host) {
    const auto &memo = conn->cprofiles_mx;
    return memo.is_set && memo.request == conn->request.get() && memo.host == host;
}

// Example: active profiles {"a", "b"} give "a,b". An empty list leaves the log entry's earlier
// value in place.
void profiles_record(CONNECTION_T *conn) {
    std::string joined;
    for (const auto &p : conn->active_profiles) {
        if (!joined.empty()) joined += ',';
        joined += p;
    }
    if (!joined.empty()) conn->log_entry.profiles = std::move(joined);
}

// Additions run before removals, so a name in both lists ends up removed. The "Removed" line is
// logged whether or not the name was active.
void rule_apply(CONNECTION_T *conn, const CPROFILES &rule) {
    for (const auto &name : rule.add_profiles) {
        if (conn->active_profiles.has(name)) continue;
        conn->active_profiles.push_back(name);
        if (rule.verbose) (void)StringList::show_p("cProfiles: Added: ", name);
    }
    for (const auto &name : rule.remove_profiles) {
        if (rule.verbose) (void)StringList::show_p("cProfiles: Removed: ", name);
        conn->active_profiles.remove(name);
    }
    profiles_record(conn);
}

// Example: the 4 bytes "ab\t1" make two groups, the second padded, giving 8 characters and "\n".
std::string base64_line(std::string_view text) {
    std::string out;
    out.reserve((text.size() + 2) / 3 * 4 + 1);
    for (size_t i = 0; i < text.size(); i += 3) {
        const int len = int(std::min<size_t>(3, text.size() - i));
        unsigned char in[3] = {0, 0, 0};
        memcpy(in, text.data() + i, size_t(len));
        unsigned char quad[4];
        encodeblock(in, quad, len);
        out.append(reinterpret_cast<const char *>(quad), 4);
    }
    out += '\n';
    return out;
}

}  // namespace

// ---- keys, base64 and ranges ----

unsigned cp_cache_key(int n, const char *key) {
    // Example with n = 7 and key "a" (c = 97): 7 + 1940 + 24 + 6 = 1977, and 1977 % 7 = 3. The
    // unsigned arithmetic wraps instead of overflowing.
    if (n <= 0 || !key || !*key) return 0;
    uint32_t sum = 0;
    for (const char *p = key; *p; p++) {
        const int c = static_cast<signed char>(*p);
        sum += uint32_t(n) + uint32_t(20 * c) + uint32_t(c >> 2) + uint32_t(c >> 4);
    }
    return sum % uint32_t(n);
}

// Bytes past len are read as 0. Example: "M" (0x4D, len 1) gives "TQ==".
void encodeblock(const unsigned char *in, unsigned char *out, int len) {
    out[0] = BASE64_ALPHABET[in[0] >> 2];
    out[1] = BASE64_ALPHABET[((in[0] & 0x03) << 4) | ((len > 1 ? in[1] : 0) >> 4)];
    out[2] = len > 1 ? BASE64_ALPHABET[((in[1] & 0x0f) << 2) | ((len > 2 ? in[2] : 0) >> 6)] : '=';
    out[3] = len > 2 ? BASE64_ALPHABET[in[2] & 0x3f] : '=';
}

void decodeblock(const unsigned char *in, unsigned char *out) {
    out[0] = static_cast<unsigned char>(in[0] << 2 | in[1] >> 4);
    out[1] = static_cast<unsigned char>(in[1] << 4 | in[2] >> 2);
    out[2] = static_cast<unsigned char>(((in[2] << 6) & 0xc0) | in[3]);
}

// After the last full group, 2 leftover values give 1 byte and 3 give 2; a single leftover value
// is dropped. Example: "TQ==" decodes to "M", length 1.
int decode64(const char *in, char *out) {
    unsigned char quad[4];
    int have = 0;
    size_t len = 0;
    for (const char *p = in; *p; p++) {
        const int v = base64_value(static_cast<unsigned char>(*p));
        if (v < 0) continue;
        quad[have++] = static_cast<unsigned char>(v);
        if (have == 4) {
            decodeblock(quad, reinterpret_cast<unsigned char *>(out + len));
            len += 3;
            have = 0;
        }
    }
    if (have > 1) {
        for (int i = have; i < 4; i++) quad[i] = 0;
        unsigned char bytes[3];
        decodeblock(quad, bytes);
        memcpy(out + len, bytes, size_t(have - 1));
        len += size_t(have - 1);
    }
    out[len] = '\0';
    // The result is the length up to the first NUL, so decoded text holding a NUL byte comes back
    // shorter.
    return int(strlen(out));
}

// ---- the score cache ----

CP_CACHE_TABLE::~CP_CACHE_TABLE() {
    // Nothing to release when the bucket array was never made.
    if (!buckets) return;
    for (int i = 0; i < size; i++) {
        // Each chain is detached, then walked. Moving next into e frees the previous node after
        // its next is already empty, so no destructor recurses down the chain.
        std::unique_ptr<CP_CACHE_ENTRY> e = std::move(buckets[i]);
        while (e) e = std::move(e->next);
    }
}

CPROFILES::CPROFILES(const Item &item) {
    const auto &f = item.fields;
    // Fewer than eight fields means a broken section schema.
    FW_ASSERT(f.size() >= CPROFILES_FIELDS);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    verbose = f[2].int_value;
    profile_list = f[3].string_list;
    categories = f[4].string_list;
    score_range = f[5].value_text;
    add_profiles = f[6].string_list;
    remove_profiles = f[7].string_list;
    // An empty range is reported when the rule is met. The field's type refuses one that does not
    // parse; a section file that types it as a plain string must not let it make a rule that
    // applies to no site either.
    if (score_range.empty()) return;
    const ScoreRange range(score_range);
    min = range.min;
    max = range.max;
    range_ok = true;
}

// cache_init's result is ignored. If it fails, score_cache stays null, every search finds nothing
// and every store returns -1.
CPROFILES_Section::CPROFILES_Section()
    : Section("cProfiles", 0) {
    // The section file's shape is checked at start-up; a short option list is a broken schema.
    FW_ASSERT(fields.size() >= CPROFILES_OPTIONS);
    enabled = &fields[0];
    hints_directory = &fields[1];
    (void)cache_init();
    (void)processors.Add(cprofiles_first, PROC_FIRST);
    (void)processors.Add(cprofiles_second, PROC_REQMOD);
}

CPROFILES_Section::~CPROFILES_Section() {
    FileDescriptor closed;
    std::unique_lock guard(cache_file_lock);
    // `closed` was declared before the guard, so it is destroyed, closing the descriptor, after
    // the guard releases the lock.
    closed = FileDescriptor(std::exchange(cfd, -1));  // closed once the lock is released
}

int CPROFILES_Section::cache_init() {
    if (cp_cache_create(CP_CACHE_BUCKETS) == 1) {
        putlog(LOG_ADVICE, "cProfiles: cache initialized for %d records and is ready to use", CP_CACHE_BUCKETS);
        putlog(LOG_DEBUG, "cProfiles: Allocated %d Memory for cached records", CP_CACHE_BUCKETS * 4);
        return 1;
    }
    putlog(LOG_ERROR, "cProfiles: Failed to allocate Memory cProfiles cache");
    return 0;
}

// The table is built outside the lock. The replaced table, held in `old`, is freed only after the
// lock is released.
int CPROFILES_Section::cp_cache_create(int n) {
    if (n <= 0) {
        putlog(LOG_ADVICE, "cProfiles: size: %d is too small for cache, please increase it", n);
        return -1;
    }
    auto table = std::make_unique<CP_CACHE_TABLE>();
    try {
        // The bucket array is value-initialised, so every chain starts empty.
        table->buckets = std::make_unique<std::unique_ptr<CP_CACHE_ENTRY>[]>(size_t(n));
    } catch (const std::bad_alloc &) {
        putlog(LOG_ADVICE, "error: cProfiles: System failed to allocate memory, size: %d is too large for cache, please reduce it",
               n);
        return -1;
    }
    table->size = n;
    std::unique_ptr<CP_CACHE_TABLE> old;
    {
        std::unique_lock guard(score_cache_lock);
        old = std::exchange(score_cache, std::move(table));
    }
    return 1;
}

const CP_CACHE_ENTRY *CPROFILES_Section::cp_cache_search(const char *key) {
    std::shared_lock guard(score_cache_lock);
    if (!score_cache || !key) return nullptr;
    const unsigned b = cp_cache_key(score_cache->size, key);
    for (const CP_CACHE_ENTRY *e = score_cache->buckets[b].get(); e; e = e->next.get())
        if (string_equal_nocase(e->key, key)) return e;
    return nullptr;
}

int CPROFILES_Section::update_cp_cache(const char *key, int score) {
    // A key already stored is usually found here under the read lock, without taking the write
    // lock.
    if (cp_cache_search(key)) return 0;
    bool full = false;
    {
        std::unique_lock guard(score_cache_lock);
        if (!score_cache) return -1;
        // The walk to the chain's end also finds a key another thread stored since the search,
        // so a score is kept, and written to the cache file, once.
        std::unique_ptr<CP_CACHE_ENTRY> *slot = &score_cache->buckets[cp_cache_key(score_cache->size, key)];
        for (; *slot; slot = &(*slot)->next)
            if (string_equal_nocase((*slot)->key, key)) return 0;
        if (score_cache->count >= CP_CACHE_MAX) {
            full = true;
        } else {
            auto e = std::make_unique<CP_CACHE_ENTRY>();
            e->key = key;
            e->score = score;
            *slot = std::move(e);
            score_cache->count++;
        }
    }
    if (!full) return 1;
    // The flag is never reset, so the full cache is reported once per process, whichever thread
    // meets it first.
    if (!cache_full_logged.exchange(true))
        putlog(LOG_WARNING, "cProfiles: score cache holds %zu records, new scores are no longer kept", CP_CACHE_MAX);
    return -1;
}

// ---- the files ----

void CPROFILES_Section::update() {
    auto built = std::make_shared<std::vector<CPROFILES>>();
    // A disabled section publishes an empty set and leaves init_due alone, so update_io does
    // nothing.
    if (enabled->int_value == 0) {
        in_use.store(false, std::memory_order_relaxed);
        rules.publish(std::move(built));
        return;
    }
    // Rules come only from the first subsection's items.
    if (!subsections.empty())
        for (const Item &item : subsections[0].items) built->emplace_back(item);
    in_use.store(std::any_of(built->begin(), built->end(), [](const CPROFILES &r) { return r.enabled; }),
                 std::memory_order_relaxed);
    rules.publish(std::move(built));
    hints_dir = hints_directory->value_text;
    // Reading the files under the write lock would stall every request's check behind the disk.
    init_due = true;
}

void CPROFILES_Section::update_io() {
    std::string dir;
    {
        std::unique_lock guard(*this);
        // exchange clears the flag under the lock, so concurrent callers read the files once per
        // update().
        if (!std::exchange(init_due, false)) return;
        dir = hints_dir;
    }
    cprofiles_init(dir);
}

void CPROFILES_Section::cprofiles_init(const std::string &dir) {
    {
        std::shared_lock guard(cache_file_lock);
        // A file already open is not read or opened again, even for a changed directory. After a
        // failed write clears the flag, the next update() reads the files and opens the file anew.
        if (cache_file_ready) return;
    }
    // Without a directory there is nowhere to read or write; the root directory is no default.
    if (dir.empty()) return;
    // Read before the directory is made: a missing directory is logged here, then created.
    cprofile_filetocache_insert(dir);
    if (create_recursive_directory(dir.c_str()) != 1) {
        putlog(LOG_ADVICE, "error: cprofiles: failed to create the hints directory");
        return;
    }
    {
        std::unique_lock guard(cache_file_lock);
        // Set before the open; cprofiles_cache_file_setup clears it again when the open fails, so
        // a later update() retries.
        cache_file_ready = true;
    }
    cprofiles_cache_file_setup(dir);
}

void CPROFILES_Section::cprofile_filetocache_insert(const std::string &directory) {
    if (directory.empty()) return;
    std::unique_ptr<DIR, DirCloser> dir(s_opendir(directory.c_str()));
    if (!dir) {
        putlog(LOG_ERROR, "cProfiles: hints directory: %s, does not exist", directory.c_str());
        return;
    }
    while (const dirent *d = readdir(dir.get())) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        const size_t dot = name.rfind('.');
        if (dot == name.npos || name.substr(dot + 1) != HINT_SUFFIX) continue;
        const std::string path = directory + "/" + std::string(name);
        if (path.size() > HINT_PATH_MAX) continue;
        std::unique_ptr<FILE, FileCloser> f(s_fopen(path.c_str(), "r"));
        if (!f) {
            const int e = errno;
            putlog(LOG_ERROR, "[system: open_1:%d:%s], in %s, failed to open private cache: %s", e, strerror(e),
                   "cprofile_filetocache_insert", path.c_str());
            continue;
        }
        int records = 0;
        // Each line must be exactly "key\tscore". Lines with a score of 0 are counted but not
        // stored. Hint scores go only to memory, never to the cache file.
        const int err = file_lines_each(f.get(), [&](std::string_view line) {
            const auto pieces = string_break(line, '\t');
            if (pieces.size() != 2) return;
            const auto score = parse_int(pieces[1]);
            if (!score) return;
            records++;
            if (*score != 0 && pieces[0].size() <= CP_LINE_MAX) (void)update_cp_cache(pieces[0].c_str(), *score);
        });
        // Lines read before the error stay in the cache.
        if (err != 0) {
            putlog(LOG_ERROR, "[system: read:%d:%s], in %s, failed to read private cache: %s", err, strerror(err),
                   "cprofile_filetocache_insert", path.c_str());
            continue;
        }
        putlog(LOG_ADVICE, "cProfiles: read from %s, records: %d", path.c_str(), records);
    }

    // Read after every hint file, and the first stored score for a key wins, so a hint-file score
    // beats the cache file's.
    const std::string path = directory + "/" + CACHE_FILE_NAME;
    std::unique_ptr<FILE, FileCloser> f(s_fopen(path.c_str(), "r"));
    if (!f) {
        const int e = errno;
        putlog(LOG_ERROR, "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", e, strerror(e),
               "cprofile_filetocache_insert", path.c_str());
        return;
    }
    int records = 0;
    const int err = file_lines_each(f.get(), [&](std::string_view line) {
        const std::string text(line);
        // A line of at most CP_LINE_MAX characters decodes to at most 767 bytes, which fits.
        char decoded[CP_LINE_MAX + 1];
        // An empty line, or one that decodes to nothing, is logged and skipped.
        if (decode64(text.c_str(), decoded) <= 0) {
            putlog(LOG_ERROR, "cProfiles: failed to decode: %s", text.c_str());
            return;
        }
        const auto pieces = string_break(decoded, '\t');
        if (pieces.size() != 2) return;
        const auto score = parse_int(pieces[1]);
        if (!score) return;
        records++;
        (void)update_cp_cache(pieces[0].c_str(), *score);
    });
    if (err != 0) {
        putlog(LOG_ERROR, "[system: read:%d:%s], in %s, failed to read ccs cache: %s", err, strerror(err),
               "cprofile_filetocache_insert", path.c_str());
        return;
    }
    putlog(LOG_ADVICE, "cProfiles: read from %s, records: %d", path.c_str(), records);
}

void CPROFILES_Section::cprofiles_cache_file_setup(const std::string &dir) {
    const std::string path = dir + "/" + CACHE_FILE_NAME;
    {
        std::shared_lock guard(cache_file_lock);
        if (cfd != -1) return;
    }
    // Opened with no lock held: a slow disk must not stall the workers writing scores. Another
    // thread that opened it meanwhile wins; this descriptor is then closed after the lock.
    int open_errno = 0;
    FileDescriptor opened;
    off_t size = -1;
    if (path.size() > CACHE_PATH_MAX) {
        open_errno = ENAMETOOLONG;
    } else {
        // Appending only: lines from several workers never overwrite one another.
        opened = FileDescriptor(s_open64(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (opened.get() < 0)
            open_errno = errno;
        else
            size = lseek(opened.get(), 0, SEEK_END);
    }
    {
        std::unique_lock guard(cache_file_lock);
        // Another thread opened it first; `opened` closes this descriptor when the function
        // returns, after the guard.
        if (cfd != -1) return;
        if (size < 0) {
            cache_file_ready = false;
        } else {
            cfd = opened.release();
            // A new serial keeps a writer holding a duplicate of an earlier descriptor from
            // closing this one after its own write fails.
            cache_file_serial++;
            cache_path = path;
            cache_file_bytes = int64_t(size);
            file_full_logged = false;
        }
    }
    if (open_errno)
        putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, failed to open file: %s", open_errno, strerror(open_errno),
               "cprofiles_cache_file_setup", path.c_str());
}

void CPROFILES_Section::cprofile_dnstofile_insert(const char *key, int score) {
    std::string record = key;
    record += '\t';
    record += std::to_string(score);
    // An over-long record stays in memory only.
    if (record.size() > CACHE_RECORD_MAX) return;
    const std::string line = base64_line(record);
    int write_errno = 0;
    const char *failed_call = "write";
    bool now_full = false;
    std::string path;
    // The line goes through a duplicate of the descriptor, written after the lock is released:
    // a thread whose write fails, or an update, may close the file meanwhile.
    FileDescriptor fd;
    uint64_t serial = 0;
    {
        std::unique_lock guard(cache_file_lock);
        if (!cache_file_ready || cfd < 0) return;
        path = cache_path;
        // Written as a subtraction so the sum cannot overflow. Example: with 5 bytes left, a
        // 9-byte line is refused and the file counts as full.
        if (int64_t(line.size()) > CP_FILE_MAX - cache_file_bytes) {
            // The full file is reported once per open of the file.
            now_full = !file_full_logged;
            file_full_logged = true;
        } else {
            fd = FileDescriptor(fcntl(cfd, F_DUPFD_CLOEXEC, 0));
            if (fd.get() < 0) {
                write_errno = errno;
                failed_call = "fcntl";
            } else {
                cache_file_bytes += int64_t(line.size());  // taken before the write, so no two pass the limit
                serial = cache_file_serial;
            }
        }
    }
    if (fd.get() >= 0) {
        const ssize_t n = write(fd.get(), line.data(), line.size());
        if (n != ssize_t(line.size())) {
            // A short write is reported as ENOSPC.
            write_errno = n < 0 ? errno : ENOSPC;
            FileDescriptor doomed;
            {
                std::unique_lock guard(cache_file_lock);
                // Only the open that this write used is closed. cache_file_ready goes false, so
                // the next update() reopens the file.
                if (cfd >= 0 && cache_file_serial == serial) {
                    cache_file_ready = false;
                    doomed = FileDescriptor(std::exchange(cfd, -1));
                }
            }
            if (doomed.get() >= 0) (void)fsync(doomed.get());
        }
    }
    if (now_full)
        putlog(LOG_WARNING, "cProfiles: cache file reached %lld bytes, new scores are not written",
               static_cast<long long>(CP_FILE_MAX));
    if (write_errno)
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, failed to write file: %s", failed_call, write_errno,
               strerror(write_errno), "cprofile_dnstofile_insert", path.c_str());
}

// ---- the passes ----

int CPROFILES_Section::check_profiles(CONNECTION_T *conn, int pass) {
    // Skips the lock when the published set has no enabled rule.
    if (!in_use.load(std::memory_order_relaxed)) return 0;
    std::shared_ptr<const std::vector<CPROFILES>> rule_set;
    bool has_hints = false;
    {
        std::shared_lock guard(*this);
        // Checked again under the lock, since `in_use` was read without it.
        if (enabled->int_value == 0) return 0;
        rule_set = rules.locked_get();
        has_hints = !hints_directory->value_text.empty();
    }
    if (!conn->request) return 0;
    // With no rule that can apply, the names below would be built for nothing on every request.
    if (std::none_of(rule_set->begin(), rule_set->end(), [](const CPROFILES &r) { return r.enabled; })) return 0;
    // Example: "example.com." becomes "example.com".
    const std::string host(host_trailing_dot_strip(conn->request->host));
    const std::string query = host + "." + CPROFILES_ZONE;
    // A longer name cannot be asked for, and a cut key could find another site's score.
    if (host.empty() || query.size() > CP_KEY_MAX) return 0;

    for (const CPROFILES &rule : *rule_set) {
        if (!rule.enabled) continue;
        // Pass 0 runs only rules without a profile list. Pass 1 skips rules whose list
        // profile_find does not meet among the active profiles.
        if (pass == 0 && !rule.profile_list.empty()) continue;
        if (pass == 1 && profile_find(conn->active_profiles, rule.profile_list) == 0) continue;
        if (rule.categories.empty() || rule.score_range.empty() || !rule.range_ok) {
            if (rule.verbose) putlog(LOG_ERROR, "cprofiles: malformed entry: category or score range not specified.");
            continue;
        }
        std::vector<const std::string *> waiting;
        bool applied = false;
        for (const std::string &category : rule.categories) {
            if (category.empty() || category.back() == '.') {
                if (rule.verbose) putlog(LOG_ERROR, "cprofiles: malformed specification of category");
                continue;
            }
            // Example: host "example.com" and category "news" give "example.com.news." followed by
            // CPROFILES_ZONE.
            const std::string key = host + "." + category + "." + CPROFILES_ZONE;
            if (key.size() > CP_KEY_MAX) continue;
            const CP_CACHE_ENTRY *e = cp_cache_search(key.c_str());
            const int score = e ? e->score : -1;
            // An uncached category scores -1 here, so a range that includes -1 is met without any
            // DNS query.
            if (score >= rule.min && score <= rule.max) {
                if (rule.verbose)
                    putlog(LOG_PROFILES, "cprofiles: cache hit! site: %s scored: %d in category: %s, matches required range",
                           host.c_str(), score, category.c_str());
                rule_apply(conn, rule);
                applied = true;
                // The first category in range applies the rule once; later categories are not
                // looked at.
                break;
            }
            if (score == -1) {
                waiting.push_back(&category);
            } else if (rule.verbose) {
                putlog(LOG_PROFILES,
                       "cprofiles: cache hit! site: %s scored: %d in category: %s, Does Not Match required range",
                       host.c_str(), score, category.c_str());
            }
        }
        if (applied || waiting.empty()) continue;

        if (!memo_matches(conn, host)) {
            auto &memo = conn->cprofiles_mx;
            memo.is_set = true;
            memo.request = conn->request.get();
            memo.host = host;
            (void)getmx(memo.records, query.c_str());
        }
        const std::vector<MxRecord> &records = conn->cprofiles_mx.records;
        if (records.empty()) {
            putlog(LOG_ERROR, "cProfiles: failed to lookup site: %s", host.c_str());
            continue;
        }
        // Every published category's score is stored, not only the waited ones. Only a newly
        // stored key goes to the cache file, so it is written once.
        for (const std::string *category : waiting) {
            for (const MxRecord &r : records) {
                const std::string key = host + "." + r.name + "." + CPROFILES_ZONE;
                if (key.size() <= CP_KEY_MAX && update_cp_cache(key.c_str(), r.preference) == 1 && has_hints) {
                    cprofile_dnstofile_insert(key.c_str(), r.preference);
                    if (rule.verbose)
                        putlog(LOG_PROFILES, "cProfiles: cache updated for: site: %s scored: %d in category: %s",
                               host.c_str(), r.preference, r.name.c_str());
                }
                if (r.name == *category && r.preference >= rule.min && r.preference <= rule.max) {
                    rule_apply(conn, rule);
                    // This leaves only the record loop, so each waiting category that matches
                    // applies the rule again; names already active are not added twice.
                    break;
                }
            }
        }
    }
    return 0;
}

namespace {

// Interface requests and requests without a host are never scored.
bool evaluable(CONNECTION_T *conn) {
    return cprofiles_section && conn->request && !conn->request->host.empty() && !interface_request(conn);
}

}  // namespace

// Returns 0 whatever the checks found, so scoring never ends a request.
int cprofiles_first(CONNECTION_T *conn, Filebuf *) {
    if (evaluable(conn)) (void)cprofiles_section->check_profiles(conn, 0);
    return 0;
}

int cprofiles_second(CONNECTION_T *conn, Filebuf *) {
    if (evaluable(conn)) (void)cprofiles_section->check_profiles(conn, 1);
    return 0;
}
