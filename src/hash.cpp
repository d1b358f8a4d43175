#include "hash.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include "mem.h"

namespace {

// Each bucket's chain is kept as unique_ptr links; `link` is the owning pointer to the node.
std::unique_ptr<HASH_NODE> *find_link(HASH_TABLE *table, const char *key) {
    auto *link = &table->buckets[hash_bucket(table, key)];
    while (*link && strcasecmp((*link)->key.c_str(), key) != 0) link = &(*link)->next;
    return link;
}

// Unlinks the node that `link` owns and frees it; its successor takes its place.
void unlink_node(HASH_TABLE *table, std::unique_ptr<HASH_NODE> &link) {
    FW_ASSERT(link->data != nullptr);
    std::unique_ptr<HASH_NODE> gone = std::move(link);
    link = std::move(gone->next);
    table->entries--;
}

// The fold strcasecmp applies, so keys that compare equal share a bucket.
constexpr uint8_t fold(char ch) {
    const auto c = static_cast<uint8_t>(ch);
    return c >= 'A' && c <= 'Z' ? uint8_t(c + ('a' - 'A')) : c;
}

// SipHash-1-3: every byte moves every bit of the result and the order of the bytes counts, so
// anagrams scatter; without the key nobody can pick names that share a bucket.
struct Sip {
    uint64_t v0, v1, v2, v3;
    static constexpr uint64_t rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

uint64_t scattered_hash(const uint64_t (&k)[2], std::string_view key, bool is_folded) {
    Sip s{k[0] ^ 0x736f6d6570736575ULL, k[1] ^ 0x646f72616e646f6dULL, k[0] ^ 0x6c7967656e657261ULL,
          k[1] ^ 0x7465646279746573ULL};
    uint64_t m = 0;
    size_t i = 0;
    for (char ch : key) {
        m |= uint64_t(is_folded ? fold(ch) : static_cast<uint8_t>(ch)) << (8 * (i % 8));
        if (++i % 8 == 0) {
            s.absorb(m);
            m = 0;
        }
    }
    s.absorb(m | uint64_t(key.size() & 0xff) << 56);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The key of a SCATTERED table. Should the kernel have no random bytes to give, the clock and
// the process id still make a key that differs between runs.
void seed_fill(uint64_t (&seed)[2]) {
    ssize_t n;
    do {
        n = getrandom(seed, sizeof seed, 0);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof seed)) return;
    seed[0] = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ 0x9e3779b97f4a7c15ULL;
    seed[1] = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) ^ uint64_t(getpid()) << 32;
}

// Removes every entry for which `gone` holds, walking all buckets; returns the number removed.
template <typename Pred>
int64_t remove_if(HASH_TABLE *table, Pred gone) {
    int64_t removed = 0;
    for (int i = 0; i < table->size; i++) {
        auto *link = &table->buckets[i];
        while (*link) {
            if (gone(**link)) {
                unlink_node(table, *link);
                removed++;
            } else {
                link = &(*link)->next;
            }
        }
    }
    return removed;
}

}  // namespace

void hash_seed_fill(uint64_t (&seed)[2]) { seed_fill(seed); }

uint64_t hash_scattered(const uint64_t (&seed)[2], std::string_view key) {
    return scattered_hash(seed, key, false);
}

int hash_key(int size, std::string_view key) {
    FW_ASSERT(size > 0);
    if (key.empty()) return 0;
    uint32_t sum = 0;
    for (char ch : key) {
        const int c = static_cast<signed char>(ch);
        sum += static_cast<uint32_t>(c * 20 + 8111 + (c >> 2) + (c >> 4));
    }
    return static_cast<int>(sum % static_cast<uint32_t>(size));
}

HashTablePtr hash_create(int size, HashKind kind) {
    FW_ASSERT(size > 0);
    HashTablePtr table(std::make_unique<HASH_TABLE>().release());
    table->size = size;
    table->buckets = std::make_unique<std::unique_ptr<HASH_NODE>[]>(size_t(size));
    table->kind = kind;
    if (kind == HashKind::SCATTERED) seed_fill(table->seed);
    return table;
}

int hash_bucket(const HASH_TABLE *table, std::string_view key) {
    if (table->kind == HashKind::LAYOUT) return hash_key(table->size, key);
    return static_cast<int>(scattered_hash(table->seed, key, true) % static_cast<uint64_t>(table->size));
}

HASH_NODE *hash_search(HASH_TABLE *table, const char *key) {
    FW_ASSERT(table != nullptr);
    if (!key) return nullptr;
    return find_link(table, key)->get();
}

HASH_NODE *hash_insert(HASH_TABLE *table, const char *key, void *data) {
    std::unique_ptr<void, HashDataFree> owned(data);
    FW_ASSERT(table != nullptr);
    if (!key) return nullptr;
    FW_ASSERT(owned != nullptr);
    auto *link = find_link(table, key);
    if (*link) return link->get();
    // find_link stopped at the empty link after the chain's last node: the new node goes there.
    *link = std::make_unique<HASH_NODE>();
    (*link)->key = key;
    (*link)->data = std::move(owned);
    table->entries++;
    return link->get();
}

void hash_purge(HASH_TABLE *table, const char *key) {
    FW_ASSERT(table != nullptr);
    if (!key) return;
    auto *link = find_link(table, key);
    if (*link) unlink_node(table, *link);
}

int hash_expire(HASH_TABLE *table, unsigned max_age) {
    return hash_expire(table, max_age, static_cast<uint32_t>(time(nullptr)));
}

int hash_expire(HASH_TABLE *table, unsigned max_age, uint32_t now) {
    FW_ASSERT(table != nullptr);
    const uint32_t oldest_kept = now - max_age;
    return static_cast<int>(remove_if(table, [&](const HASH_NODE &n) { return n.time <= oldest_kept; }));
}

HashTrimmed hash_trim(HASH_TABLE *table, int64_t keep, unsigned max_age, uint32_t now) {
    FW_ASSERT(table != nullptr && keep >= 0);
    HashTrimmed trimmed;
    const uint32_t oldest_kept = now - max_age;
    trimmed.expired = remove_if(table, [&](const HASH_NODE &n) { return n.time <= oldest_kept; });
    const int64_t excess = table->entries - keep;
    if (excess <= 0) return trimmed;
    // The excess-th smallest time: everything older goes, and of the entries of that very second
    // only as many as are still needed.
    std::vector<uint32_t> times;
    times.reserve(size_t(table->entries));
    for (int i = 0; i < table->size; i++)
        for (const HASH_NODE *n = table->buckets[i].get(); n; n = n->next.get()) times.push_back(n->time);
    std::nth_element(times.begin(), times.begin() + (excess - 1), times.end());
    const uint32_t cutoff = times[size_t(excess - 1)];
    int64_t at_cutoff = excess - std::count_if(times.begin(), times.end(), [&](uint32_t t) { return t < cutoff; });
    trimmed.oldest = remove_if(table, [&](const HASH_NODE &n) {
        if (n.time < cutoff) return true;
        return n.time == cutoff && at_cutoff > 0 && at_cutoff-- > 0;
    });
    return trimmed;
}

void hash_destroy(HASH_TABLE *table) {
    FW_ASSERT(table != nullptr);
    std::unique_ptr<HASH_TABLE> owned(table);
    FW_ASSERT(owned->buckets != nullptr);
    // Chains are freed node by node: letting the links destroy each other would recurse once per
    // node of a chain.
    for (int i = 0; i < owned->size; i++) {
        auto &head = owned->buckets[i];
        while (head) unlink_node(owned.get(), head);
    }
}
