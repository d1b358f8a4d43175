#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "misc.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;

// The DNS zone that publishes category scores: the MX records of "<host>.<zone>" name a
// category each (the exchange) with the site's score in it (the preference).
constexpr const char *CPROFILES_ZONE = "categories.fernwatch.org";

constexpr int CP_CACHE_BUCKETS = 8111;        // buckets of the score cache
constexpr size_t CP_CACHE_MAX = 100000;       // scores kept at most; hosts are chosen by clients
constexpr size_t CP_KEY_MAX = 253;            // longest query name or cache key; longer skips the host
constexpr size_t CP_LINE_MAX = 1023;          // longest hint or cache-file line; longer lines are skipped
constexpr int64_t CP_FILE_MAX = 16 << 20;     // the cache file stops growing at this size
constexpr int MX_ANSWER_MAX = 1024;           // bytes of an MX answer examined
constexpr int MX_RECORDS_MAX = 50;            // records one answer delivers at most
constexpr size_t MX_NAMES_ROOM = 2047;        // characters of the joined exchange names
constexpr int MX_TIMEOUT_SECS = RESOLVER_TRY_SECS;  // wait per try of an MX query, at most
constexpr int MX_TRIES = RESOLVER_TRIES;         // tries of an MX query, at most

// One record of an MX answer: the category (exchange name) and the score (preference).
struct MxRecord {
    std::string name;
    int preference = 0;
};

// Reads the MX records of a DNS answer message of `len` bytes: the question entries are skipped,
// then every record of every section is read in turn until one cannot be read (a name that does
// not expand, a record or data length past the message end, an exchange name outside its data);
// records of other types and MX records naming the root are skipped. Delivers at most MX_RECORDS_MAX records, in message order,
// and stops before the joined names ("a,b,...") would reach `room` characters. Reads only the
// `len` bytes given. Returns the number of records in `out` (replaced).
int mx_parse(const unsigned char *msg, int len, std::vector<MxRecord> &out, size_t room = MX_NAMES_ROOM);

// Asks the DNS for the MX records of `name` (class IN) through this thread's resolver state, made
// once per thread and bounded to MX_TIMEOUT_SECS per try and MX_TRIES tries whatever the resolver
// configuration says, and parses the answer with mx_parse. 0 and `out` empty when the name has no
// records, the query fails or times out. Blocks on DNS.
int getmx(std::vector<MxRecord> &out, const char *name, size_t room = MX_NAMES_ROOM);

// Bucket index of a score-cache key in a table of n buckets: the wrapping 32-bit sum over the
// key's bytes c (taken as signed) of n + 20c + (c >> 2) + (c >> 4), modulo n; 0 for "".
[[nodiscard]] unsigned cp_cache_key(int n, const char *key);

// Base64 of the cache file. decode64 decodes `in` into `out`, skipping every character outside
// the standard alphabet (line ends and "=" included), terminates it and returns the length of the
// result as a text (up to its first NUL byte). `out` holds at least 3 * strlen(in) / 4 + 1 bytes.
int decode64(const char *in, char *out);
// Four characters of the standard alphabet for the `len` (1 to 3) bytes of `in`, "=" padded.
void encodeblock(const unsigned char *in, unsigned char *out, int len);
// Three bytes of four 6-bit values.
void decodeblock(const unsigned char *in, unsigned char *out);

struct CP_CACHE_ENTRY {
    std::unique_ptr<CP_CACHE_ENTRY> next;
    time_t time = 0;  // unused, always 0
    std::string key;
    int score = 0;
    int spare = 0;    // unused, always 0
};

struct CP_CACHE_TABLE {
    int size = 0;
    std::unique_ptr<std::unique_ptr<CP_CACHE_ENTRY>[]> buckets;
    size_t count = 0;  // entries held

    CP_CACHE_TABLE() = default;
    CP_CACHE_TABLE(const CP_CACHE_TABLE &) = delete;
    CP_CACHE_TABLE &operator=(const CP_CACHE_TABLE &) = delete;
    // Releases the chains one entry at a time, so a long chain cannot exhaust the stack.
    ~CP_CACHE_TABLE();
};

// One category rule.
struct CPROFILES {
    int enabled = 0;
    std::string comment;
    int verbose = 0;
    StringList profile_list;  // decides the pass: empty runs in both, else only in pass 1
    StringList categories;
    std::string score_range;
    StringList add_profiles;
    StringList remove_profiles;
    // Read from score_range when the rule is built; false only for an empty score_range.
    bool range_ok = false;
    int min = 0;
    int max = 0;

    CPROFILES() = default;
    // Reads the 8 fields of a rule-list entry by position. Throws ConfigError for a score range
    // that is neither empty nor a ScoreRange.
    explicit CPROFILES(const Item &item);
};

// The "cProfiles" section: category rules that add and remove profile labels by the scores a DNS
// zone publishes for the requested site, with a process-wide score cache seeded from the hint
// files and the cache file of the hints directory.
//
// Locks: the section lock guards the options and the rule set (swapped whole in update(), so a
// check keeps a reference and releases the lock before any DNS or log work); score_cache_lock
// guards the score cache, cache_file_lock the cache file's flag, descriptor and size. Neither of
// the two is held with the other, nor across DNS, file I/O or logging.
class CPROFILES_Section : public Section {
public:
    // Makes the score cache and registers cprofiles_first and cprofiles_second.
    CPROFILES_Section();
    ~CPROFILES_Section() override;
    // Rebuilds the rules (none while `enabled` is 0) and, while it is enabled, notes the cache
    // files as due for update_io(). Write lock held. Throws ConfigError, keeping the rules in
    // force, when a rule's score range does not parse.
    void update() override;
    // The first time after an update() of the enabled section: reads the hints directory and
    // opens the cache file (cprofiles_init), with no lock of the section held.
    void update_io() override;

    // 1 when the score cache was made, else 0; logs the outcome.
    int cache_init();
    // Makes the score cache of n buckets: 1, or -1 for n below 1 or memory that cannot be had.
    int cp_cache_create(int n);
    // The entry of `key` (compared ignoring case), or null. Entries are never changed or removed,
    // so the pointer stays valid. Takes score_cache_lock (read).
    [[nodiscard]] const CP_CACHE_ENTRY *cp_cache_search(const char *key);
    // 1 when the key was new and is now stored with the score, 0 when it was known (its score
    // stays; also when another thread stored it first), -1 when the cache is full (logged once) or was never made. Takes score_cache_lock.
    int update_cp_cache(const char *key, int score);

    // The cache-file life in the hints directory: read the files into the cache, make the
    // directory, open the file. Block on the disk; called without the section lock, and take
    // cache_file_lock only between system calls.
    void cprofiles_init(const std::string &dir);
    void cprofile_filetocache_insert(const std::string &directory);
    void cprofiles_cache_file_setup(const std::string &dir);
    // Appends "key\tscore" in base64 as one line with one write to the file opened for appending,
    // so lines of several workers never mix; a failed write closes the file until the next
    // update(). Blocks on the disk; cache_file_lock is taken only before and after the write.
    void cprofile_dnstofile_insert(const char *key, int score);

    // One pass (0 at the access point, 1 at the request-change point) over the rules for the
    // request's host. Returns 0. Blocks on DNS for a host whose scores are not cached.
    int check_profiles(CONNECTION_T *conn, int pass);

    // Option fields, kept for the whole run; read them under the section lock.
    Field *enabled = nullptr;
    Field *hints_directory = nullptr;

    bool cache_file_ready = false;  // guarded by cache_file_lock
    int cfd = -1;                   // the open cache file; guarded by cache_file_lock
    std::shared_mutex score_cache_lock;
    std::shared_mutex cache_file_lock;
    std::unique_ptr<CP_CACHE_TABLE> score_cache;  // made by the constructor, never replaced

private:
    RuleSnapshot<std::vector<CPROFILES>> rules{*this};
    std::string hints_dir;      // the directory the files were read from; section lock
    bool init_due = false;      // update() ran while enabled, update_io() not yet; section lock
    uint64_t cache_file_serial = 0;  // opens of the cache file so far; guarded by cache_file_lock
    int64_t cache_file_bytes = 0;  // guarded by cache_file_lock
    std::string cache_path;        // of the open cache file; guarded by cache_file_lock
    std::atomic<bool> cache_full_logged{false};
    bool file_full_logged = false;  // guarded by cache_file_lock
    // Whether the published set has an enabled rule: set by update() with the write lock held and
    // read without it, so a request that meets none skips the lock. A request racing a load sees
    // the old or the new state, as it would through the lock.
    std::atomic<bool> in_use{false};
};

// Made by start-up, never freed.
extern CPROFILES_Section *cprofiles_section;

// The processors of the two passes; both return 0, so they never end a request.
int cprofiles_first(CONNECTION_T *conn, Filebuf *buf);
int cprofiles_second(CONNECTION_T *conn, Filebuf *buf);
