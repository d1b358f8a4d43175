#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Verdicts of the password cache.
constexpr int PASSWORD_ACCEPTED = 1;
constexpr int PASSWORD_REFUSED = 2;
// Entries a table holds at most; storing into a full table first drops the oldest entry, so a
// client trying passwords cannot grow it without bound.
constexpr size_t PASSWORD_CACHE_MAX = 10000;
// PAM transactions that may run at once; a request that cannot start one within its time bound
// fails like a PAM error.
constexpr int PAM_CONCURRENT_MAX = 8;
// How often the clean timer drops aged entries.
constexpr int PASSWORD_CACHE_CLEAN_INTERVAL_SECS = 60;
// Longest user name the PAM road accepts.
constexpr size_t PAM_USER_MAX = 256;

struct PASSWORD_CACHE_ENTRY;
// A table's entries by storing time, equal times in storing order; the entries stay the buckets'.
using PasswordCacheAges = std::multimap<time_t, PASSWORD_CACHE_ENTRY *>;

// One cached verdict for "user:password", aging from its storing.
struct PASSWORD_CACHE_ENTRY {
    std::unique_ptr<PASSWORD_CACHE_ENTRY> next;
    time_t time = 0;
    std::string key;
    int verdict = 0;                  // PASSWORD_ACCEPTED or PASSWORD_REFUSED
    PasswordCacheAges::iterator age;  // this entry's place in its table's ages
};

// A chained hash table of verdicts. No lock of its own: the process-wide table is guarded by
// GLOBAL_T::password_cache_lock.
struct PASSWORD_CACHE_TABLE {
    int size = 0;
    std::vector<std::unique_ptr<PASSWORD_CACHE_ENTRY>> buckets;
    size_t count = 0;
    uint64_t seed[2] = {};   // key of the bucket hash, random per table
    PasswordCacheAges ages;  // every entry: a full table finds its oldest without a walk
};

// A table of `n` empty buckets (n >= 1, else a fatal assertion) with a fresh random hash key.
[[nodiscard]] std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache_create(int n);
// The bucket of `key` in `table`: a hash of the exact bytes keyed by table->seed, since clients
// choose the keys and a sum of the bytes would put all their anagrams and many near-copies into
// one chain.
[[nodiscard]] unsigned password_cache_key(const PASSWORD_CACHE_TABLE *table, std::string_view key);
// The entry whose key equals `key` byte for byte, or null.
[[nodiscard]] PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table, std::string_view key);
// Appends a new entry stored at `now`; the key must not be in the table. When the table is full
// the entry with the earliest storing time goes first (of equal times, the first stored).
PASSWORD_CACHE_ENTRY *password_cache_insert(PASSWORD_CACHE_TABLE *table, std::string_view key, int verdict,
                                            time_t now);
// Removes the entry of `key`, if any.
void password_cache_purge(PASSWORD_CACHE_TABLE *table, std::string_view key);
// Removes every entry at least `age` seconds old at `now`; returns how many went.
unsigned password_cache_expire(PASSWORD_CACHE_TABLE *table, unsigned age, time_t now);

// The verdict cached for `key` (under the read lock of the process-wide table), or 0 when none
// is cached, the entry is at least password_cachexpire seconds old, or the table does not exist.
// A hit does not renew the entry.
[[nodiscard]] int check_password_cache(std::string_view key, time_t now = time(nullptr));
// Stores `verdict` for `key` at `now`, replacing an earlier one (under the write lock).
void update_password_cache(std::string_view key, int verdict, time_t now = time(nullptr));
// Timer callback: drops the entries older than password_cachexpire (under the write lock).
void password_cache_clean(void *data);

// Authenticates `user` with `password` through the PAM service named by -x (pamfile), answering
// every conversation message with the password. Returns the first non-zero PAM code of start,
// authenticate and account check, or 0. Blocks for as long as the modules take; logs nothing.
[[nodiscard]] int auth_pam(const std::string &user, const std::string &password);

// Result of a bounded PAM check.
constexpr int PAM_TIMED_OUT = -1;
// auth_pam on a thread of its own, waiting at most `timeout_secs` for a free transaction slot and
// the answer together. Returns the PAM code, or PAM_TIMED_OUT (the late answer is discarded).
// Logs nothing.
[[nodiscard]] int auth_pam_bounded(const std::string &user, const std::string &password, int timeout_secs);
