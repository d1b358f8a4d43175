#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

// A string-keyed table with a fixed number of buckets and chained entries. In a LAYOUT table the
// bucket comes from the key's exact bytes (hash_key) while keys within a bucket compare ignoring
// case; callers that want case-blind keys lower-case them first. The table has no lock: its user
// serialises access.

// Frees a block that came from malloc (entry data).
struct HashDataFree {
    void operator()(void *p) const { free(p); }
};

struct HASH_NODE {
    std::unique_ptr<HASH_NODE> next;  // null at the end of the chain
    uint32_t time = 0;                // seconds since the epoch, set by the user; 0 when inserted
    std::string key;                  // owned copy
    std::unique_ptr<void, HashDataFree> data;  // owned malloc block, never null in a live entry
    int spare = 0;
};

// How a table picks a key's bucket.
enum class HashKind {
    LAYOUT,     // hash_key of the exact bytes, whose values the object cache's store layout keeps
    SCATTERED,  // a keyed hash of the case-folded bytes, seeded per table when it is created
};

struct HASH_TABLE {
    int size = 0;                                       // bucket count, fixed at creation
    std::unique_ptr<std::unique_ptr<HASH_NODE>[]> buckets;  // first node of each chain or null
    HashKind kind = HashKind::LAYOUT;
    uint64_t seed[2] = {};  // key of a SCATTERED table's hash
    int64_t entries = 0;    // live entries, kept by insert, purge, expire and trim
};

void hash_destroy(HASH_TABLE *table);  // contract below
struct HashTableDestroy {
    void operator()(HASH_TABLE *t) const { hash_destroy(t); }
};
using HashTablePtr = std::unique_ptr<HASH_TABLE, HashTableDestroy>;

// Bucket index of `key` below `size`, from the exact bytes. Its values also name the cache's store
// directories, so the formula is part of the on-disk layout. The empty key gives 0.
[[nodiscard]] int hash_key(int size, std::string_view key);

// A fresh random key for hash_scattered. Reads the kernel's random source once.
void hash_seed_fill(uint64_t (&seed)[2]);
// The keyed hash of a SCATTERED table over `key`'s exact bytes, for tables of their own whose keys
// strangers choose and whose case counts: anagrams and case variants scatter.
[[nodiscard]] uint64_t hash_scattered(const uint64_t (&seed)[2], std::string_view key);

// New table of `size` (> 0) empty buckets. Released by hash_destroy (the pointer's deleter).
// A SCATTERED table suits keys that strangers choose (host names): the sum of hash_key puts every
// permutation of a name in one chain, and a per-table random key keeps colliding names from being
// worked out in advance. Its keys are case-blind whatever their case. Reads the kernel's random
// source once for a SCATTERED table.
[[nodiscard]] HashTablePtr hash_create(int size, HashKind kind = HashKind::LAYOUT);

// Bucket index of `key` in `table`, below table->size: hash_key for a LAYOUT table.
[[nodiscard]] int hash_bucket(const HASH_TABLE *table, std::string_view key);

// The entry whose key equals `key` ignoring case, searched in key's own bucket; null when none or
// when key is null. The node stays owned by the table.
[[nodiscard]] HASH_NODE *hash_search(HASH_TABLE *table, const char *key);

// Takes ownership of `data` (a malloc block, never null). When the key is already present, frees
// data and returns the existing entry unchanged; else appends a new entry (time 0) to the end of
// its chain. A null key gives null (data is then freed too, so ownership always passes).
HASH_NODE *hash_insert(HASH_TABLE *table, const char *key, void *data);

// Removes and frees the entry of `key` (ignoring case, in its bucket); nothing when absent or null.
void hash_purge(HASH_TABLE *table, const char *key);

// Removes every entry whose time is not above now - max_age (unsigned arithmetic, so an entry never
// stamped goes at once). Returns the number removed. The first form reads the system clock.
int hash_expire(HASH_TABLE *table, unsigned max_age);
int hash_expire(HASH_TABLE *table, unsigned max_age, uint32_t now);

// What hash_trim removed.
struct HashTrimmed {
    int64_t expired = 0;  // entries whose time was not above now - max_age
    int64_t oldest = 0;   // entries removed after those because the table still held more than `keep`
};

// Brings the table down to at most `keep` entries: first removes every expired entry (as
// hash_expire), then, while more than `keep` remain, the entries with the oldest times (among
// equal times, in bucket order). Walks the whole table twice at most and allocates one time stamp
// per entry for the second walk, so callers trim in batches rather than per insert.
HashTrimmed hash_trim(HASH_TABLE *table, int64_t keep, unsigned max_age, uint32_t now);

// Frees every entry, the buckets and the table. Normally called by HashTablePtr.
void hash_destroy(HASH_TABLE *table);
