#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "misc.h"
#include "network.h"
#include "section.h"

class Filebuf;
class StreamDecoder;
struct CONNECTION_T;
struct HEADER;

// Object flags (CACHEMAP::flags), in the order flag_string names them.
constexpr unsigned CACHE_WRITING = 0x1;       // being written; the writer's finishing close or an invalidation clears it
constexpr unsigned CACHE_INVALID = 0x2;       // never served again; removed when its last user leaves
constexpr unsigned CACHE_EXPIRED = 0x4;       // the stored response is stale
constexpr unsigned CACHE_VALIDATE = 0x8;      // revalidate before serving
constexpr unsigned CACHE_PREFETCHED = 0x10;   // not re-created within prefetch_window; never marked by check
constexpr unsigned CACHE_VIOLATION = 0x20;    // the response said no-cache or no-store
constexpr unsigned CACHE_OFFLINE = 0x40;      // named by flag_string only; never set on an object
constexpr unsigned CACHE_DISK = 0x80;         // has a file in its store
constexpr unsigned CACHE_MEM = 0x100;         // its bytes are held in memory
constexpr unsigned CACHE_HAS_COND = 0x200;    // owns `cond`; not named by flag_string
constexpr unsigned CACHE_CLEAN = 0x400;       // the response checks passed for it
constexpr unsigned CACHE_BUFFERWAIT = 0x800;  // a buffered download outlived its wait; others share it meanwhile
constexpr unsigned CACHE_DISCARD = 0x1000;    // kept only CACHE_DISCARD_SECS after its fetch
constexpr unsigned CACHE_FORCE = 0x2000;      // exempt from the size limits and from cache_allowed 0

// Open flags of cache_open besides the ones stored on the object (CACHE_PREFETCHED,
// CACHE_DISCARD, CACHE_FORCE).
constexpr int CACHE_OPEN_CREATE = 0x1;      // create the object; stored as CACHE_WRITING
constexpr int CACHE_OPEN_VIOLATIONS = 0x40;  // accept an object marked CACHE_VIOLATION; not stored

// Clean states (CacheSection::clean_state).
constexpr int CLEAN_OK = 0;
constexpr int CLEAN_WARNED = 1;
constexpr int CLEAN_UNDERSIZED = 2;
constexpr int CLEAN_PRESSURE = 3;

constexpr int CACHE_HASH_SIZE = 104729;          // chains of the object table; never resized
constexpr int CACHE_START_PAUSE_SECS = 60;       // next_cache after the start, before the pause below
constexpr int CACHE_PAUSE_SECS = 120;            // nothing is cached while the clock is below next_cache + this
constexpr int CACHE_CLEAN_INTERVAL_SECS = 30;    // clean_interval when the option is 0
constexpr int CACHE_DISCARD_SECS = 60;           // life of a CACHE_DISCARD object after its fetch
// Objects below this live in heap blocks: a mapping costs at least a page and counts against the
// process's mapping limit. Larger ones get a private mapping of their own.
constexpr uint64_t CACHE_HEAP_MAX = 65536;
constexpr uint64_t CACHE_GROW_STEP = 65536;      // growth of an object of unknown length
// Most bytes a follower copies under the cache mutex at a time.
constexpr uint64_t CACHE_SLICE_MAX = 65536;
// A complete copy up to this size goes out with its header in one write.
constexpr uint64_t CACHE_SMALL_COPY_MAX = 65536;
// What a memory object costs besides its bytes: record, key, parsed header and allocator overhead.
constexpr uint64_t CACHE_RECORD_CHARGE = 512;
// The table keeps at most memory_size / CACHE_RECORD_CHARGE records: a disk-only object costs no
// memory_size (that bounds what is in memory), but its record costs about a charge of its own, so
// the records of a store may take as much memory again as the objects in memory do.
// A clean that finds more takes the oldest disk objects down to the bound less an eighth of it.
constexpr uint64_t CACHE_RECORD_CLEAN_SHARE = 8;
// Most seconds a reader waits for another one reading the same object back from its file.
constexpr int CACHE_LOAD_WAIT_SECS = 30;
constexpr int CACHE_CLEAN_BANDS = 128;             // a clean releases objects in this many age bands (plus one)
constexpr int64_t CACHE_STORE_CLEAN_MIN = 10000000;  // a clean takes a full store at least this far below its use
// Most seconds the orderly finish waits for the cache mutex: longer, and its holder may have failed.
constexpr int CACHE_FINISH_LOCK_SECS = 2;

struct Store;
struct evp_md_ctx_st;

// Frees the writer's running digest of an object.
struct CacheDigestFree {
    void operator()(evp_md_ctx_st *ctx) const;
};

// What the cache reads of a stored response header, kept for the object's whole life while the
// parsed record is let go once the object is complete (it costs more than a small body).
struct CacheStored {
    bool has_length = false;  // the response gave its body length (the final size once complete)
    uint64_t content_length = 0;
    std::string cache_control;
    std::string expires;
    std::string last_modified;
    std::string content_encoding;
    bool origin_demands = false;  // must-revalidate, no-cache or no-store in any Cache-Control line
};

// The summary of a parsed response header.
[[nodiscard]] CacheStored cache_stored_from(const HEADER &h);

// One cached response: the response header text exactly as the server sent it, then the body.
// Every field is guarded by the cache mutex, except that a user of a complete object may read
// `data` up to `size` without it (its use keeps the bytes in place).
struct CACHEMAP {
    std::unique_ptr<std::condition_variable> cond;  // readers of an object being written wait on it
    int fd = -1;
    std::string key;  // the request URL
    char *data = nullptr;  // header text, then the body: a heap block or a private mapping
    int refcount = 0;      // openers that have not closed
    uint64_t size = 0;     // bytes stored, header text included
    uint64_t maplen = 0;   // bytes the storage holds room for
    uint64_t header_length = 0;
    unsigned flags = 0;
    std::unique_ptr<HEADER> header;  // the stored response, parsed; dropped once the object is complete
    Store *store = nullptr;          // null: memory only
    char md5[33] = "0";
    time_t atime = 0;
    time_t mtime = 0;
    time_t expires = 0;
    time_t heuristic_expires = 0;
    time_t last_modified = 0;
    int min_age = 0;
    int max_age = 0;
    int default_age = 0;
    int lm_factor = 0;

    // Kept by the cache for its table and accounting.
    CacheStored stored;
    CACHEMAP *hash_prev = nullptr;
    CACHEMAP *hash_next = nullptr;
    uint64_t charged = 0;  // what this object counts in memory_used
    bool in_heap = false;  // data is a heap block (else a mapping, when data is set)
    bool complete = false;  // the writer finished it whole
    // Store file state. While CACHE_WRITING is set only the writer touches fd and digest, without
    // the mutex; on_disk (bytes counted in the store's bytes_used) and loading are mutex-guarded.
    std::unique_ptr<evp_md_ctx_st, CacheDigestFree> digest;  // MD5 of the bytes appended so far
    uint64_t on_disk = 0;
    bool loading = false;  // a reader is reading the file back; others wait on cond
};

// A new record: fd -1, md5 "0", no key, storage or header; with_cond gives it its condition
// variable and CACHE_HAS_COND. The caller owns it.
[[nodiscard]] std::unique_ptr<CACHEMAP> cachemap_new(bool with_cond);
// The names of the set flags joined by ", " ("" for none); CACHE_HAS_COND is never named.
[[nodiscard]] std::string flag_string(unsigned flags);
// What an object holding `size` bytes in `maplen` bytes of storage costs in memory_used: the heap
// block, or the pages of the mapping its bytes reach (a mapping reserved for an announced length
// costs only what has arrived), plus CACHE_RECORD_CHARGE, the key and the header text.
[[nodiscard]] uint64_t cache_object_charge(uint64_t maplen, uint64_t size, uint64_t key_length,
                                           uint64_t header_length);
// The storage length an object needs to hold `new_size` bytes: unchanged when it fits `maplen`,
// else the header length plus the announced body length when that covers it, else new_size
// raised to the next CACHE_GROW_STEP.
[[nodiscard]] uint64_t cache_maplen_for(uint64_t maplen, uint64_t new_size, uint64_t header_length,
                                        bool has_length, uint64_t content_length);

// Freshness of an object from its stored header (`stored`), refresh ages and mtime, at `now`: sets
// expires, heuristic_expires, last_modified and CACHE_EXPIRED / CACHE_VIOLATION. Logs at debug
// level (callers under the mutex hold a LogDeferral).
void cache_freshness_compute(CACHEMAP &object, time_t now);
// Whether the request's Cache-Control asks for revalidation of the object at `now` (1) or not (0);
// a prefetched object never needs it.
[[nodiscard]] int cache_request_wants_validation(const CACHEMAP &object, const HEADER &request, time_t now);

// Whether a server's answer to a conditional request confirms the stored copy: a 304, or an answer
// whose Last-Modified equals the stored one. A date that was absent (0) or did not parse (-1) on
// either side equals nothing, so a changed answer is never thrown away for a stale copy.
[[nodiscard]] bool cache_validation_confirms(int status, time_t stored_last_modified, time_t answer_last_modified);

// The clock the cache reads (utc_time unless a test replaced it).
using cache_clock_fn = time_t (*)();
void cache_clock_set(cache_clock_fn fn);  // null restores utc_time
[[nodiscard]] time_t cache_now();

// The caching pause: nothing is looked up or stored while the clock is below
// next_cache + the pause length. Guarded by no_cache (after the cache mutex, never before it).
extern std::shared_mutex no_cache;
extern time_t next_cache;
// Sets next_cache to now + the start pause, as the process start does. Takes no_cache.
void cache_pause_restart();
// next_cache, under no_cache.
[[nodiscard]] time_t cache_next_get();
// Seconds of the start pause and of the pause after next_cache: 60 and 120, replaced only in a
// build with test hooks by FERNWATCH_TEST_CACHE_PAUSE.
[[nodiscard]] int cache_start_pause_get();
[[nodiscard]] int cache_pause_get();

// Whether a request (absolute URL, GET without a body, no Authorization or Range, no URL user
// but "anonymous"; an Authorization line a header rule added counts as the client's own) or a
// response (status 200 on a status line that was read, so never an HTTP/0.9 answer; not private,
// no-store, personalised by cookies or varying on anything but Accept-Encoding) may be cached.
// cacheable answers 0 during the caching pause (takes no_cache for reading); cacheable2 is the
// same test without the pause.
[[nodiscard]] int cacheable(const HEADER &h);
[[nodiscard]] int cacheable2(const HEADER &h);
// Whether a request carries a Proxy-Authorization of the client's, its own or one a header rule
// added: a parent that is sent it answers as that user, and its answer is that user's alone.
[[nodiscard]] bool cache_parent_login_sent(const HEADER &h);
// The key a request's object is kept under: its URL, with the scheme "https" when the request is
// fetched over TLS, so such a copy is never one a plain fetch of the same host and port stored,
// which anything on the path could have written. `storage` holds that key when it is built.
[[nodiscard]] std::string_view cache_key(const HEADER &req, bool tls, std::string &storage);

// The store file of a key: "<directory>/<hh>/<md5>", hh the key's bucket of 256 in two lowercase
// hex digits and md5 the key's digest in 32.
[[nodiscard]] std::string cache_filename(std::string_view directory, std::string_view key);

// What a store file's bytes say against the record: CACHE_FILE_OK, or why it must not be served.
enum CacheFileCheck { CACHE_FILE_OK, CACHE_FILE_SIZE, CACHE_FILE_CORRUPT, CACHE_FILE_LENGTH };
// Checks a file's bytes against the recorded size: the size must match exactly, the header must
// parse as a cacheable response and a Content-Length must equal the body. header_length is set on
// success, and `stored` too when given.
[[nodiscard]] CacheFileCheck cache_file_check(std::string_view bytes, uint64_t recorded_size,
                                              uint64_t &header_length, CacheStored *stored = nullptr);

// The file unlinker's service thread (the argument is unused): runs for the life of the process.
void *unlink_thread(void *);

// ---- Store journal ----

constexpr unsigned JOURNAL_LINES_DEFAULT = 128000;  // lines appended before a rewrite when journal_lines is 0
constexpr time_t JOURNAL_REWRITE_SECS = 30;         // least time between two rewrites of one journal
// A longer line is skipped as damaged: no key the road accepts comes near it.
constexpr size_t JOURNAL_LINE_MAX = size_t(1) << 20;
constexpr int JOURNAL_SLICE_BUCKETS = 4096;  // table buckets a rewrite or sweep walks per hold of the mutex
constexpr size_t JOURNAL_APPLY_BATCH = 2048;  // journal records a reading applies per hold of the mutex
constexpr int JOURNAL_FIELDS = 10;
// The last second of the year 9999. A later time in a line is damage: times that large would
// overflow the arithmetic of ages and clean bands done on them.
constexpr int64_t JOURNAL_TIME_MAX = 253402300799;

// A store file's time in seconds (the system's clock) as a cache time: the same range a journal
// line's times must keep, 0 to JOURNAL_TIME_MAX; nullopt outside it.
[[nodiscard]] std::optional<time_t> cache_file_time(int64_t file_secs);

// The fields of one journal line. `fields` is how many the line had (5 to 10): with fewer than
// nine the ages are not known, with fewer than ten the digest is "0".
struct JournalRecord {
    int flags = 0;
    std::string key;  // unescaped
    uint64_t size = 0;
    int64_t mtime = 0;
    int64_t atime = 0;
    int min_age = 0;
    int max_age = 0;
    int default_age = 0;
    int lm_factor = 0;
    std::string md5 = "0";
    int fields = JOURNAL_FIELDS;
    bool operator==(const JournalRecord &) const = default;
};

// A key as a journal line holds it: "%" as "%25", every byte below 0x20 and 0x7F as "%" and two
// uppercase hex digits, so no key can split, end or forge a line.
[[nodiscard]] std::string journal_key_escape(std::string_view key);
// The key of an escaped field; nullopt for a malformed escape, a raw control byte or an empty key.
[[nodiscard]] std::optional<std::string> journal_key_unescape(std::string_view field);
// Appends the ten-field line of `r` with its line end.
void journal_line_format(std::string &out, const JournalRecord &r);
// Parses one line without its line end: 5 to 10 non-empty TAB-separated fields, whole decimal
// numbers within their type's range, a digest of "0" or 32 lowercase hex digits. nullopt when
// malformed (nothing is ever read as 0).
[[nodiscard]] std::optional<JournalRecord> journal_line_parse(std::string_view line);

// The journal of one store directory. It outlives the Store records (rebuilt at each update), so
// a writer never holds a record a reload freed. Owned by the section.
struct StoreJournal {
    std::string directory;
    // Serialises the descriptor and the journal files; taken before the cache mutex, never under it.
    std::mutex io;
    int fd = -1;         // the live journal, open for appending (io)
    bool torn = false;   // a failed write left a line without its end; the next write ends it (io)
    // Guarded by the cache mutex.
    std::string pending;  // lines formatted in event order, not yet written
    // Positions in the stream of every byte ever queued: where the last queued line ends, where
    // the last batch that reached the file ends, and where the last batch that failed ends. A
    // line is in the file when it ends after the last failure and not after the last success.
    uint64_t queued_end = 0;
    uint64_t written_end = 0;
    uint64_t lost_end = 0;
    unsigned count = 0;   // lines since the descriptor was opened
    time_t time = 0;      // last rewrite, 0 = none
    bool rewriting = false;
    std::string during;                       // lines formatted while a rewrite runs
    std::unordered_set<std::string> during_keys;  // their keys
    bool rewrite_due = false;  // asked for by journal_lines appended lines
    bool read_due = false;     // a reload asks for a reading and a rewrite
    bool sweep_due = false;    // untracked files to reclaim after a reading
    bool sweeping = false;     // a sweep is deciding which files no object owns
    std::unordered_set<std::string> sweep_spared;  // keys given a file meanwhile: the sweep keeps theirs
};

// One disk store: the rule's fields, then what the cache keeps for it. Until objects go to disk
// a chosen store is only recorded by select_store.
struct Store {
    int enabled = 0;
    std::string comment;
    StringList profile_list;
    std::string store_directory;
    uint64_t store_max_size = 0;
    uint32_t store_free_extra = 0;
    int verify_md5 = 0;

    int objects = 0;
    uint64_t bytes_used = 0;
    bool full = false;
    // Bytes a clean evicts this store's disk objects down to; below 0 it evicts every one it reaches.
    int64_t clean_target = 0;
    StoreJournal *journal = nullptr;  // of store_directory; none without one
};

// One freshness rule.
struct Refresh {
    int enabled = 0;
    std::string comment;
    StringList profile_list;
    int cache_allowed = 1;
    unsigned min_age = 0;
    unsigned max_age = 0;
    unsigned default_age = 0;
    unsigned lm_factor = 0;
};

// The cache mutex held through CacheSection::mutex_lock, with the mark that tells this thread
// holds it: the orderly finish of a thread that fails while holding it must not wait for itself.
// The mark stays while a condition wait has released the mutex (such a thread runs nothing else).
class CacheLock {
public:
    explicit CacheLock(std::unique_lock<std::mutex> held);
    ~CacheLock();
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;
    void lock();
    void unlock();
    [[nodiscard]] bool owns_lock() const { return inner.owns_lock(); }
    [[nodiscard]] std::unique_lock<std::mutex> &held() { return inner; }

private:
    std::unique_lock<std::mutex> inner;
};
// Whether the calling thread holds the cache mutex.
[[nodiscard]] bool cache_mutex_held_here();

// What a user of an object reads of it at once, under the mutex.
struct CacheInfo {
    unsigned flags = 0;
    time_t mtime = 0;
    uint64_t size = 0;
    uint64_t header_length = 0;
    bool has_length = false;       // the stored response announced its body length
    uint64_t content_length = 0;
    std::string content_encoding;  // of the stored body
    std::string header_text;       // the stored header block
    bool complete = false;         // written whole: its bytes never change again
};

struct regex_posix_t;

// What the cache search of the administration pages looks for. Times are the cache clock's;
// every bound is inclusive.
struct CacheQuery {
    time_t modified_after = 0;
    time_t modified_before = 0;
    time_t accessed_after = 0;
    time_t accessed_before = 0;
    uint64_t min_size = 0;
    uint64_t max_size = UINT64_MAX;
    const regex_posix_t *pattern = nullptr;  // on the key; null: every key
    bool remove = false;                     // invalidate the matches instead of listing them
};

// One disk store's use, for the search page's information table.
struct CacheStoreUse {
    std::string directory;
    int objects = 0;
    uint64_t bytes_used = 0;
    uint64_t max_size = 0;
};

// One object a search found.
struct CacheFound {
    std::string key;
    uint64_t size = 0;
    bool mem = false;
    bool disk = false;
};

// A search's answer, copied under the mutex for the page to format after it.
struct CacheSearchResult {
    int memory_objects = 0;
    uint64_t memory_used = 0;
    uint64_t memory_size = 0;
    uint64_t records = 0;     // objects in the table, on disk or in memory
    uint64_t record_max = 0;  // the bound a clean keeps them under
    std::vector<CacheStoreUse> stores;  // those with a directory
    std::vector<CacheFound> found;      // in table order; empty when removing
    int removed = 0;
};

// What the "cache" URL command's page shows of one object, copied under the mutex so the page
// is formatted after its release. Times are the cache clock's; 0 means unset.
struct CacheEntryCopy {
    std::string store_directory;  // "" for an object in memory only
    uint64_t size = 0;            // bytes stored, header text included
    time_t mtime = 0;             // fetched
    time_t last_modified = 0;
    time_t expires = 0;
    time_t heuristic_expires = 0;  // fresh until, by the Last-Modified factor
    int min_age = 0;
    int max_age = 0;
    int default_age = 0;
    int lm_factor = 0;
    std::string md5;
    unsigned flags = 0;
    std::string header_text;  // the stored response header block
};
// The "cache" section and the object cache itself.
//
// Locking: the one section in mutex mode, so readers of an object can wait on its condition
// variable under the section lock. The mutex guards the table, flags and accounting only: no
// socket write, file operation or log line happens under it (lines made under it are deferred
// until it is released). Taken before no_cache.
class CacheSection : public Section {
public:
    // Binds the twelve options by position; memory_size, journal_lines and clean_interval start
    // at 0 until the configuration gives them a value. A build with test hooks reads the pause
    // lengths from FERNWATCH_TEST_CACHE_PAUSE and the life of a discard-only object from
    // FERNWATCH_TEST_CACHE_DISCARD_SECS here.
    CacheSection();
    // Frees every object left (only tests destroy a section).
    ~CacheSection() override;
    // Rebuilds the stores and refresh rules; objects stay in memory (never freed while in use).
    // Section lock held.
    void update() override;
    // Warns, once the lock is released, when memory_free_extra is not below memory_size.
    void update_io() override;

    // UDP port of the ICP server (0: no server). Takes the section lock.
    [[nodiscard]] int icpport_get();
    // Milliseconds to wait for ICP replies. Takes the section lock.
    [[nodiscard]] int icptimeout_get();
    // 1 when an object of the key (a request URL with its port) is in the table, else 0.
    [[nodiscard]] int exists(std::string_view key);

    // Finds (or with CACHE_OPEN_CREATE creates, from `header_text`) the object of `key`. Returns
    // it with one more use, owned by the caller until cache_close or invalidate; null when the
    // cache is off, the object is invalid, uncachable, refused or missing. `conn` may be null
    // when not creating. Takes the mutex.
    [[nodiscard]] CACHEMAP *cache_open(CONNECTION_T *conn, std::string_view key, std::string_view header_text,
                                       int flags);
    // The writer appends body bytes. Returns n, or -1 when the object had to be invalidated (its
    // storage could not grow, or it passed max_object_size); the writer still owns its use.
    int64_t add(CACHEMAP *object, const char *bytes, uint64_t n);
    // Releases one use; the writer with `finish` completes the object (invalidated when its body
    // is shorter or longer than announced, or below min_object_size). Takes the mutex.
    void cache_close(CACHEMAP *object, bool finish);
    // Marks the object invalid and releases one use. Takes the mutex.
    void invalidate(CACHEMAP *object);
    // Releases one use without recording an access (the writer's kept use of what it completed);
    // an invalid object goes with its last use. Takes the mutex.
    void release(CACHEMAP *object);
    // Users of the object; exactly one also marks it CACHE_INVALID. Takes the mutex.
    [[nodiscard]] int refcount(CACHEMAP *object);
    [[nodiscard]] unsigned flag_get(CACHEMAP *object);
    unsigned flag_set(CACHEMAP *object, unsigned bits);
    unsigned flag_unset(CACHEMAP *object, unsigned bits);
    // A snapshot of what serving the object needs. Takes the mutex.
    [[nodiscard]] CacheInfo info_get(CACHEMAP *object);
    // Sets CACHE_VALIDATE when the request's Cache-Control asks for revalidation of the object
    // the caller holds (not with `offline`, which serves any copy); returns what info_get would
    // then. Takes the mutex once.
    [[nodiscard]] CacheInfo check(CACHEMAP *object, const HEADER &request, bool offline = false);
    // Writes the body to the client (direction 0) or server (1) socket, following a writer until
    // it finishes; `chunked` frames it in chunks with the last chunk at the end. Returns the
    // body bytes written, or -1 when the write failed or the object ended invalid or short (the
    // caller closes the client). A complete object is written without the mutex; a follower
    // copies at most CACHE_SLICE_MAX new bytes under it and writes them after releasing it.
    // Blocks on the socket (bounded) and on the writer.
    [[nodiscard]] int64_t send(CACHEMAP *object, CONNECTION_T *conn, int direction, bool chunked = false);
    // The body of an object the caller holds a use of and saw complete (CacheInfo::complete):
    // read without the mutex, as nothing changes it any more and the use keeps it in place.
    // Valid until the use is released.
    [[nodiscard]] static std::string_view body_view_get(const CACHEMAP *object);
    // The body in a new buffer once the writer finished; null when the object ended invalid or
    // short. Blocks on the writer.
    [[nodiscard]] std::unique_ptr<Filebuf> read_filebuf(CACHEMAP *object);
    // Answers the client with the "downloading" page of an object being fetched. Takes the
    // mutex for the variables, sends after releasing it.
    void send_status(CONNECTION_T *conn, CACHEMAP *object);

    // Revalidation. validated marks the object confirmed by its server: CACHE_VALIDATE cleared,
    // used and fetched now (its freshness is recomputed from then at the next open). The
    // accessors read the fetch time (the If-Modified-Since of a revalidation) and the stored
    // Last-Modified as http_date_parse read it. Each takes the mutex.
    void validated(CACHEMAP *object);
    [[nodiscard]] time_t mtime_get(CACHEMAP *object);
    [[nodiscard]] time_t last_modified_get(CACHEMAP *object);

    // Calls nothing in the proxy makes; kept for the administration pages to come.
    void touch(CACHEMAP *object);
    [[nodiscard]] int invalidate_key(std::string_view key);
    void force_clean();
    [[nodiscard]] std::unique_ptr<Filebuf> cache_to_filebuf(CACHEMAP *object);

    // Chooses the object's store, refresh ages and CACHE_INVALID; mutex held (no lock taken).
    // select_store without a connection is a broken invariant.
    void select_store(CONNECTION_T *conn, CACHEMAP *object);
    void select_refresh(CONNECTION_T *conn, CACHEMAP *object);

    // The information the search page shows and, with `run`, the objects without users that the
    // query matches: copied, or (query.remove) invalidated with their files queued. Walks the
    // whole table under the mutex; the pattern is compiled by the caller.
    [[nodiscard]] CacheSearchResult search(const CacheQuery &query, bool run);
    // The object of `key` as a reader sees it, violations included (as offline requests do), or
    // nullopt when there is none: opened, copied under the mutex and closed without finishing it.
    [[nodiscard]] std::optional<CacheEntryCopy> entry_copy(CONNECTION_T *conn, std::string_view key);

    // The section mutex, marked as held by this thread (CacheLock), and waits with it.
    [[nodiscard]] CacheLock mutex_lock();
    bool cond_timedwait(std::condition_variable &cond, CacheLock &held, std::chrono::steady_clock::time_point deadline);

    // The cache's part of the orderly stop (SIGTERM, SIGHUP, crash signals, fatal assertion), on
    // a normal thread while workers and the unlinker go on: deletes every queued file, then
    // rewrites the journal of every store that has one open. The rewrite is skipped when this
    // thread holds the mutex or it cannot be had within CACHE_FINISH_LOCK_SECS, as the thread
    // that holds it may have failed. Returns the journals rewritten, -1 when skipped. Never
    // holds a lock across a file operation.
    int graceful_exit();

    // Counters, each read under the mutex.
    [[nodiscard]] uint64_t memory_used_get();
    [[nodiscard]] int memory_objects_get();
    [[nodiscard]] time_t last_clean_get();
    [[nodiscard]] int clean_state_get();
    [[nodiscard]] uint64_t records_get();
    // The most records the table keeps: memory_size / CACHE_RECORD_CHARGE. Mutex held.
    [[nodiscard]] uint64_t record_max_get() const;

    // Object files waiting to be deleted, oldest first, each at most once.
    std::mutex unlink_lock;  // guards the members below; taken after the section mutex, never across I/O
    std::condition_variable unlink_cond;  // signalled when a path is queued
    std::condition_variable unlink_done;  // signalled when the deletion in progress is done
    std::list<std::string> unlink_list;
    std::unordered_set<std::string> unlink_queued;
    std::string unlink_current;  // the path being deleted with the lock released
    int unlink_count = 0;

    // Queues a file for deletion (once). Takes unlink_lock.
    void unlink_list_add(std::string path);
    // Takes a file off the queue; when the unlinker is deleting it right now, returns once the
    // deletion is done, so a file made after the call is never deleted. Never under the mutex.
    void unlink_list_zap(const std::string &path);
    // The unlinker: deletes queued files until `stop` is requested (never for the service thread).
    void unlink_run(std::stop_token stop);
    // Deletes the oldest queued file with unlink_lock released around the unlink(), as the
    // unlinker does; `guard` holds unlink_lock on entry and on return. Returns false when the
    // queue was empty, else sets `failed` and the queue length before the entry (`backlog`).
    bool unlink_one(std::unique_lock<std::mutex> &guard, bool &failed, int &backlog, std::string &path);

    // Store journal. Every store directory has a journal of one line per object event; a reload
    // (update_io) and a start rebuild the store's objects from it.
    // Queues the object's current line (1), or does nothing for an object without store (1);
    // -1 when its journal cannot be opened. Takes the mutex, writes after releasing it.
    int journal_add(CACHEMAP *object);
    // Rewrites the store's journal from the table: lines taken in slices under the mutex,
    // "journal.new" written, synced and renamed over "journal" without it, with the lines
    // appended meanwhile. Declines (false) while another rewrite of it runs or, unless `force`,
    // within JOURNAL_REWRITE_SECS of the last one. Never called under the mutex; blocks on disk.
    bool journal_write(Store &store, bool force);
    // journal_write of every store with a directory.
    void journal_write_all(bool force);
    // Writes every queued line. Never under the mutex; blocks on disk.
    void journal_flush_all();
    // The unlinker's share: queued lines, rewrites asked for by appended lines, and the
    // reclaiming of untracked files after a reading. Never under the mutex.
    void journal_service();

    // The options, in position order; the pointers stay valid for the life of the section.
    Field *enabled = nullptr;
    Field *serve_violations = nullptr;
    Field *memory_size = nullptr;
    Field *memory_free_extra = nullptr;
    Field *min_object_size = nullptr;
    Field *max_object_size = nullptr;
    Field *prefetch_window = nullptr;
    Field *icpport = nullptr;
    Field *icptimeout = nullptr;
    Field *store_policy = nullptr;
    Field *journal_lines = nullptr;
    Field *clean_interval = nullptr;

    // Guarded by the mutex.
    int hash_size = CACHE_HASH_SIZE;
    uint64_t memory_used = 0;  // mappings and heap blocks of the objects in memory, with their records
    int memory_objects = 0;
    uint64_t records = 0;  // objects in the table
    time_t last_clean = 0;
    int clean_state = CLEAN_OK;
    bool cleaning = false;
    // Life of a CACHE_DISCARD object after its fetch, for the clean and the lookup alike; set once
    // at construction (CACHE_DISCARD_SECS unless a build with test hooks replaced it).
    int discard_secs = CACHE_DISCARD_SECS;
    std::list<Store> stores;
    std::list<Refresh> refreshes;

private:
    // All with the mutex held.
    // The steps of cache_open up to its pressure check; `dropped` tells that an object found or
    // made was dropped by its checks (then no further step runs).
    CACHEMAP *open_locked(CONNECTION_T *conn, std::string_view key, std::string_view header_text, int flags,
                          std::unique_ptr<HEADER> parsed, time_t now, bool &dropped);
    // The checks of an object just found (with a use taken) or made: false drops it.
    bool object_checks(CONNECTION_T *conn, CACHEMAP *object, std::string_view header_text, bool creating,
                       std::unique_ptr<HEADER> parsed, time_t now);
    CACHEMAP *hash_find(std::string_view key);
    void hash_add(CACHEMAP *object);
    void hash_remove(CACHEMAP *object);
    int64_t add_unlocked(CACHEMAP *object, const char *bytes, uint64_t n);
    // Room for n more bytes; false (logged) when the storage cannot grow.
    bool reserve_unlocked(CACHEMAP *object, uint64_t n);
    // The size rule, wake-ups and clean after an append of n bytes, or one that `failed`.
    int64_t appended_unlocked(CACHEMAP *object, uint64_t n, bool failed);
    void close_unlocked(CACHEMAP *object, bool finish);
    void invalidate_unlocked(CACHEMAP *object);
    void touch_unlocked(CACHEMAP *object, bool fetched);
    bool resize(CACHEMAP *object, uint64_t n);
    void mem_delete(CACHEMAP *object);
    void object_free(CACHEMAP *object);
    // One clean pass, or its refusal with warnings while the last one is too recent. Mutex held;
    // its lines are deferred until the caller releases it.
    void clean();
    void charge_update(CACHEMAP *object);
    // Removes an object's file from its store's counts and queues it; the object keeps no store.
    void disk_delete(CACHEMAP *object);
    // The writer makes the object's file and writes what it holds; no mutex held.
    void file_create(CACHEMAP *object, Store *store, const std::string &directory, int verify);
    // The writer's file failed with errno `err` in `call`: a full disk invalidates the object,
    // anything else leaves it memory-only. fd already closed. Mutex held.
    void file_failed_unlocked(CACHEMAP *object, int err);
    // Reads a disk-only object back into memory; the mutex is released meanwhile. False (the
    // object invalidated) when its file is missing, damaged or fails its digest.
    bool load_unlocked(CACHEMAP *object, CacheLock &guard);
    uint64_t threshold_get() const;
    time_t clean_interval_get() const;
    void pause_push(time_t until);
    // The object ended badly for a follower: invalid, or shorter than announced.
    static bool ended_short(const CACHEMAP *object);

    // Store journal, with the mutex held unless said otherwise.
    StoreJournal *journal_get(const std::string &directory);
    // Formats the object's line with `flags` into its journal's queue; false without journal.
    bool journal_queue(CACHEMAP *object, unsigned flags);
    void journal_queue(CACHEMAP *object) { (void)journal_queue(object, object->flags); }
    // Without the mutex: writes the queued lines; -1 when the journal cannot be opened or written
    // (the lines are lost).
    int journal_flush(StoreJournal &journal);
    int journal_flush_held(StoreJournal &journal);  // io held
    bool journal_rewrite(StoreJournal &journal, bool force);
    // Whether the line queued up to `line_end` is known to be in the journal file.
    static bool journal_holds(const StoreJournal &journal, uint64_t line_end);
    // Without the mutex: reads the journal and rebuilds its store's objects, then rewrites it.
    void journal_read(StoreJournal &journal);
    void journal_apply(StoreJournal &journal, Store &store, std::string key, const JournalRecord &r);
    void journal_final_sweep(StoreJournal &journal, Store &store);
    Store *store_of(const StoreJournal &journal);
    // Without the mutex: deletes object files of the store that no object owns.
    void journal_sweep(StoreJournal &journal);
    std::map<std::string, std::unique_ptr<StoreJournal>> journals;  // never erased; guarded by the mutex
    std::atomic<bool> journal_dirty{false};  // some journal has queued lines

    std::unique_ptr<CACHEMAP *[]> hash;
    bool warn_margin = false;  // update_io's warning is due
};

extern CacheSection *cache_section;

// ---- The cache on the request road ----
// Both protocols reach the cache only through what follows and the request's CacheHandle.

// What request routing does after the lookup.
enum class CacheConsult {
    serve,       // the held copy is served as it is; no server is asked
    revalidate,  // the server is asked whether the held copy changed (the request made conditional)
    miss,        // fetched from the server, and stored when it may be
    answered,    // the request was answered here (a broken rule, the download page, "nocache")
};
// Looks a cacheable request up unless "fresh" was given: a copy found is held in conn->cache and
// checked for freshness, counted and logged; with "offline" any copy is served unchecked and none
// is answered "nocache". Takes the mutex; answering the client blocks on it (bounded).
[[nodiscard]] CacheConsult cache_consult(CONNECTION_T *conn);

// A stored copy as a protocol serves it: what the object held when it was looked at, and its
// body on demand. The request's handle keeps the object in use; an empty copy is none.
class CacheCopy {
public:
    CacheCopy() = default;
    explicit CacheCopy(CACHEMAP *object);  // looks at the object under the mutex
    explicit operator bool() const { return object != nullptr; }
    [[nodiscard]] const std::string &header_text() const { return info.header_text; }
    [[nodiscard]] bool expired() const;        // past its freshness when looked at
    [[nodiscard]] bool being_written() const;  // its writer had not finished it
    [[nodiscard]] uint64_t body_length() const { return info.size - info.header_length; }
    // Seconds since it was fetched or last validated, by the cache's clock; never negative.
    [[nodiscard]] int64_t age() const;
    // Its Last-Modified as stored, 0 when it gave none. Takes the mutex.
    [[nodiscard]] time_t last_modified() const;
    // The body whole, waiting (bounded) for a writer to finish it; null when it failed.
    [[nodiscard]] std::unique_ptr<Filebuf> body() const;

private:
    CACHEMAP *object = nullptr;
    CacheInfo info;
};

// The copy the request serves without asking the server: the one held, unless the request
// writes a new object or revalidates the one held.
[[nodiscard]] CacheCopy cache_served_copy(const CONNECTION_T *conn);

// Ends the revalidation of the held object. `confirms` is the protocol's own test of the
// server's verdict on the copy. Confirmed, the object is marked validated (TCP_REFRESH_HIT) and
// the copy, as it now stands, returned; otherwise the hit counts as a miss, the object is dropped
// (TCP_REFRESH_MISS) and none returned. A request that revalidates nothing gets none, untested.
// `by_listing`: an FTP listing judged it.
[[nodiscard]] CacheCopy cache_revalidation_end(CONNECTION_T *conn,
                                               const std::function<bool(const CacheCopy &)> &confirms,
                                               bool by_listing = false);
// The server could not be asked: true when a copy was held for the revalidation, which is then
// served unvalidated (a stale copy beats no answer).
[[nodiscard]] bool cache_revalidation_unanswered(CONNECTION_T *conn);
// The server's answer cannot judge the copy: the copy is let go unchanged and the request fetched
// without it.
void cache_revalidation_forgo(CONNECTION_T *conn);

// Creates the object the response of `conn` goes into when both messages may be cached (an FTP
// file only for an anonymous user; never an answer a parent gave for the client's own login),
// under the request's key with `header_text` as the stored header; `flags` are open flags besides
// create (a prefetch adds CACHE_PREFETCHED). The handle becomes the writer's, CONN_CACHE_CREATED
// is set and the creation logged. False when none was made.
bool cache_create(CONNECTION_T *conn, std::string_view header_text, int flags = 0);
// A response buffered for its checks is held whole, past any size limit of the cache: the held
// copy or the new object, or else an object made only to hold it (discarded once served).
void cache_buffering_hold(CONNECTION_T *conn);

// The tee: a block read from the server goes into the object the request writes. 0 to go on; -1
// when the transfer should stop (a prefetch whose object could not take the block has no client
// left to serve).
[[nodiscard]] int cache_tee(CONNECTION_T *conn, const char *data, int len);

// Whether the client of a response that fills a new object follows it there: the object holds
// the `read_so_far` body bytes read before the relay, as they came, or took none it could keep.
// Takes the mutex.
[[nodiscard]] bool cache_feeds_client(const CONNECTION_T *conn, uint64_t read_so_far);

// The leaving-client rule, for every sink that writes to the client: the client failed or was
// given up while the response fills a new object. True when others read the object, so the fetch
// goes on into it alone (the client socket deleted, CONN_CLIENT_GONE set); false when nobody else
// does (the object is then marked invalid). Takes the mutex.
[[nodiscard]] bool cache_client_leave(CONNECTION_T *conn);

// Sends the held copy after its response header conn->response (with its length when the copy
// is complete): a small complete copy and its header in one write, a complete one with its
// length, one still being written as it arrives (chunked to an HTTP/1.1 client when no length
// was given, else to the close). With `decoder` (a client that cannot take the stored coding) it
// goes out decoded once complete, chunked to an HTTP/1.1 client, else to the close. A client that
// takes nothing for the General time-out is given up, and a copy not sent whole resets the client
// connection (false). Sets `transferred`. Blocks on the client and on the writer, both bounded.
bool cache_copy_send(CONNECTION_T *conn, StreamDecoder *decoder = nullptr);
// A copy that could not be sent whole: the client connection is reset at once, never closed
// cleanly and never flushed on (a client that stopped reading would hold the worker). False.
bool cache_copy_failed(CONNECTION_T *conn);

// Sends a body the proxy holds (a buffered one that passed its checks) after its header. The
// client of a request that holds an object (a copy it serves, or the one it filled and completed)
// is sent it like the object's other readers: one that takes nothing for the General time-out is
// dropped, its connection reset at once. False when the client did not take it whole.
bool cache_body_send(CONNECTION_T *conn, const Filebuf &body);

// How CacheClientFeed frames the body towards its client.
enum class CacheFeedFraming {
    raw,      // as it is: the length or the close ends it
    chunked,  // in chunks of what the client lacks, ended by finish() with the last chunk
};

// The client of a request that writes a new object, as the sink of its relay: it is served from
// the object like a follower and never waited for, so the server is read at its own pace; one
// that takes nothing for the General time-out is given up (the leaving-client rule). When the
// object stops taking blocks the client is written directly, as without an object. The feed may
// outlive one relay: a chunked body is relayed chunk by chunk into the same feed.
class CacheClientFeed : public RelaySink {
public:
    // `prefix`: body bytes read before the relay (a buffered part that passed the buffering
    // limit), which the object holds as its first bytes; the client has had none of them. With
    // `decoder` the client is sent the body decoded. Both must outlive the feed.
    explicit CacheClientFeed(CONNECTION_T *conn, CacheFeedFraming framing = CacheFeedFraming::raw,
                             std::string_view prefix = {}, StreamDecoder *decoder = nullptr);
    [[nodiscard]] bool write(const char *data, size_t n, bool more) override;
    void push() override;
    // The fetch ended whole: the object is completed at once for its followers, and what the
    // client has not had yet goes out from it, bounded like a follower's copy. False when the
    // client did not take it all, or a decoded body did not decode to its end (its connection is
    // then reset).
    bool finish();

private:
    // Offers the client what it lacks of `body`, without waiting.
    bool offer(Socket &to, std::string_view body, bool more);
    // Hands the socket the next piece of `body` (decoded when so) without waiting: false when
    // it failed, and `took` false when nothing was left to hand.
    bool offer_piece(Socket &to, std::string_view body, uint64_t slice, bool &took);
    // The object took no more: from now on the client is written directly. What it lacks goes
    // first, from wherever it is still held: the object (`held`), the prefix, or the block just
    // handed on (which ends at `seen`). False when a part is held nowhere or the client fails.
    bool catch_up(Socket &to, std::string_view held, std::string_view block);
    bool give_up();
    [[nodiscard]] Socket *client() const;
    // The framing that goes before the next n body bytes: a chunk's size line, after the end of
    // the chunk before it. Empty for raw framing.
    std::string_view chunk_head(uint64_t n);
    // Writes n bytes as they go out, with their framing, each wait bounded by the time-out.
    bool write_within(Socket &to, const char *data, uint64_t n);
    // Writes n body bytes, decoded first when the client needs it, each wait bounded.
    bool deliver_within(Socket &to, const char *data, uint64_t n);
    CONNECTION_T *conn;
    CacheFeedFraming framing;
    int timeout_secs;
    std::string_view prefix;
    StreamDecoder *decoder;
    std::string decoded;  // decoded bytes not handed to the socket yet
    uint64_t seen = 0;   // body bytes the relay handed on, the prefix included
    uint64_t sent = 0;   // body bytes written or queued to the client (decoded: fed to the decoder)
    int64_t heard_ms;    // when the client last took bytes, or had nothing to take
    bool direct = false;  // the object no longer holds the blocks: the client is written directly
    bool failed = false;
    bool in_chunk = false;  // a chunk's bytes went out without the line that ends it
    char head[NET_CHUNK_HEAD_MAX + 2];
};
