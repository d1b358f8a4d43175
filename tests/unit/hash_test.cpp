#include "hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hash_probe.h"
#include "mem.h"

namespace {

void *block(const char *text) { return xstrdup(text); }

int count_nodes(HASH_TABLE *t) {
    int n = 0;
    for (int i = 0; i < t->size; i++)
        for (HASH_NODE *p = t->buckets[i].get(); p; p = p->next.get()) n++;
    return n;
}

// Every ordering of the letters of `letters`, each followed by `suffix`, in lexical order.
std::vector<std::string> anagrams(std::string letters, const std::string &suffix) {
    std::sort(letters.begin(), letters.end());
    std::vector<std::string> out;
    do out.push_back(letters + suffix);
    while (std::next_permutation(letters.begin(), letters.end()));
    return out;
}

}  // namespace

TEST(HashKey, ReferenceValues) {
    struct Case {
        int size;
        std::string_view key;
        int want;
    };
    const Case cases[] = {
        {8111, "a", 1970},           {8111, "A", 1320},     {256, "a", 97},
        {8111, "example.com", 6377}, {8111, "ab", 3960},    {8111, "\xe9", 7643},
        {8111, "", 0},               {104729, "a", 10081},  {1, "anything", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "/" + std::to_string(c.size));
        EXPECT_EQ(hash_key(c.size, c.key), c.want);
    }
}

TEST(HashKey, LongKeyWrapsAndStaysInRange) {
    const std::string key(1 << 20, '\xff');
    const int k = hash_key(8111, key);
    EXPECT_GE(k, 0);
    EXPECT_LT(k, 8111);
}

TEST(HashTable, InsertSearchAndDuplicate) {
    auto t = hash_create(8111);
    HASH_NODE *n = hash_insert(t.get(), "example.com", block("first"));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->time, 0u);
    EXPECT_EQ(n->key, "example.com");
    n->time = 12345;

    // Same key again, and a case variant landing in the same bucket: the first entry stays.
    EXPECT_EQ(hash_insert(t.get(), "example.com", block("second")), n);
    EXPECT_STREQ(static_cast<char *>(n->data.get()), "first");
    EXPECT_EQ(n->time, 12345u);
    EXPECT_EQ(count_nodes(t.get()), 1);

    EXPECT_EQ(hash_search(t.get(), "example.com"), n);
    EXPECT_EQ(hash_search(t.get(), "other.com"), nullptr);
    EXPECT_EQ(hash_search(t.get(), nullptr), nullptr);
    EXPECT_EQ(hash_insert(t.get(), nullptr, block("x")), nullptr);
}

TEST(HashTable, CaseBlindOnlyWithinBucket) {
    // With one bucket every key shares the chain, so a case variant is the same entry.
    auto one = hash_create(1);
    HASH_NODE *n = hash_insert(one.get(), "Host", block("v"));
    EXPECT_EQ(hash_search(one.get(), "HOST"), n);
    EXPECT_EQ(hash_insert(one.get(), "hOsT", block("w")), n);
    EXPECT_EQ(count_nodes(one.get()), 1);

    // With 8111 buckets "a" and "A" sit apart and are different entries.
    auto t = hash_create(8111);
    HASH_NODE *lower = hash_insert(t.get(), "a", block("lower"));
    EXPECT_EQ(hash_search(t.get(), "A"), nullptr);
    HASH_NODE *upper = hash_insert(t.get(), "A", block("upper"));
    EXPECT_NE(lower, upper);
    EXPECT_EQ(count_nodes(t.get()), 2);
}

TEST(HashTable, ChainKeepsInsertionOrderAndPurgeRelinks) {
    auto t = hash_create(1);
    for (const char *k : {"one", "two", "three", "four"}) hash_insert(t.get(), k, block(k));
    hash_purge(t.get(), "one");    // head
    hash_purge(t.get(), "three");  // middle
    hash_purge(t.get(), "absent");
    hash_purge(t.get(), nullptr);
    std::string order;
    for (HASH_NODE *p = t->buckets[0].get(); p; p = p->next.get()) order += p->key + ",";
    EXPECT_EQ(order, "two,four,");
    hash_insert(t.get(), "five", block("5"));
    EXPECT_EQ(t->buckets[0]->next->next->key, "five");
}

TEST(HashTable, ExpireByAge) {
    constexpr uint32_t now = 1700000000;
    auto t = hash_create(16);
    hash_insert(t.get(), "never-stamped", block("x"));
    hash_insert(t.get(), "young", block("x"))->time = now - 3599;
    hash_insert(t.get(), "old", block("x"))->time = now - 3600;
    hash_insert(t.get(), "older", block("x"))->time = now - 100000;
    hash_insert(t.get(), "future", block("x"))->time = now + 10;

    EXPECT_EQ(hash_expire(t.get(), 3600, now), 3);
    EXPECT_NE(hash_search(t.get(), "young"), nullptr);
    EXPECT_NE(hash_search(t.get(), "future"), nullptr);
    EXPECT_EQ(hash_search(t.get(), "old"), nullptr);
    EXPECT_EQ(hash_search(t.get(), "never-stamped"), nullptr);
    EXPECT_EQ(count_nodes(t.get()), 2);

    // An entry never stamped goes whatever the age allowed: with the largest age the limit wraps
    // to now + 1, which still removes it and the young entry, and keeps the one from the future.
    hash_insert(t.get(), "fresh", block("x"));
    EXPECT_EQ(hash_expire(t.get(), 0xFFFFFFFFu, now), 2);
    EXPECT_EQ(hash_search(t.get(), "fresh"), nullptr);
    EXPECT_NE(hash_search(t.get(), "future"), nullptr);
}

TEST(HashTable, ManyEntriesInsertPurgeExpireDestroy) {
    // Under AddressSanitizer this shows that every path frees key, data and node.
    auto t = hash_create(7);
    for (int i = 0; i < 5000; i++) {
        const std::string k = "host" + std::to_string(i);
        hash_insert(t.get(), k.c_str(), block(k.c_str()))->time = uint32_t(i % 3 == 0 ? 0 : 2000000000);
    }
    for (int i = 0; i < 5000; i += 5) hash_purge(t.get(), ("HOST" + std::to_string(i)).c_str());
    const int left = count_nodes(t.get());
    const int expired = hash_expire(t.get(), 10, 1000000000);
    EXPECT_EQ(count_nodes(t.get()), left - expired);
    EXPECT_GT(expired, 0);
    // The rest is freed by the table's destructor.
}

// The layout hash sums the bytes, so every anagram of a name shares one bucket; a table of names
// that strangers pick must scatter them, and still find a key in any letter case.
TEST(HashTable, ScatteredTableSpreadsAnagramsAndIgnoresCase) {
    const auto names = anagrams("abcdefgh", ".example.com");  // 40320 names
    const int layout = hash_key(8111, names[0]);
    EXPECT_TRUE(std::all_of(names.begin(), names.end(), [&](const std::string &n) { return hash_key(8111, n) == layout; }));

    auto t = hash_create(8111, HashKind::SCATTERED);
    for (const auto &n : names) ASSERT_NE(hash_insert(t.get(), n.c_str(), block("x")), nullptr);
    EXPECT_EQ(t->entries, int64_t(names.size()));
    // About five a bucket on average; a chain of 25 would be a one-in-a-billion draw.
    EXPECT_LE(longest_chain(t.get()), 25);
    int used = 0;
    for (int i = 0; i < t->size; i++) used += t->buckets[i] != nullptr;
    EXPECT_GT(used, 7900);

    for (const char *probe : {"ABCDEFGH.EXAMPLE.COM", "hgfedcba.Example.Com"}) {
        SCOPED_TRACE(probe);
        std::string lower(probe);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        EXPECT_EQ(hash_bucket(t.get(), probe), hash_bucket(t.get(), lower));
        HASH_NODE *n = hash_search(t.get(), probe);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->key, lower);
        EXPECT_EQ(hash_insert(t.get(), probe, block("y")), n);
    }
    EXPECT_EQ(t->entries, int64_t(names.size()));

    // Each table has its own key: the same names land elsewhere in another one.
    auto other = hash_create(8111, HashKind::SCATTERED);
    int same = 0;
    for (size_t i = 0; i < 100; i++) same += hash_bucket(t.get(), names[i]) == hash_bucket(other.get(), names[i]);
    EXPECT_LT(same, 10);
}

TEST(HashTable, EntriesCountFollowsEveryChange) {
    auto t = hash_create(3);
    for (const char *k : {"a", "b", "c", "d"}) hash_insert(t.get(), k, block(k))->time = 100;
    hash_insert(t.get(), "a", block("again"));
    hash_insert(t.get(), nullptr, block("none"));
    EXPECT_EQ(t->entries, 4);
    hash_purge(t.get(), "b");
    hash_purge(t.get(), "absent");
    EXPECT_EQ(t->entries, 3);
    hash_insert(t.get(), "e", block("e"))->time = 500;
    EXPECT_EQ(hash_expire(t.get(), 10, 200), 3);
    EXPECT_EQ(t->entries, 1);
    EXPECT_EQ(count_nodes(t.get()), 1);
}

// Expired entries go first, all of them; then the oldest, down to the number kept, and among
// entries of the same second only as many as are needed.
TEST(HashTable, TrimDropsExpiredThenOldest) {
    constexpr uint32_t now = 1700000000;
    struct Case {
        const char *what;
        int64_t keep;
        int64_t expired, oldest;
        const char *left;  // keys left, in key order
    };
    const Case cases[] = {
        {"room to spare: only the expired go", 10, 2, 0, "c,d,e,f,g,h"},
        {"exactly the fresh ones", 6, 2, 0, "c,d,e,f,g,h"},
        {"oldest next", 4, 2, 2, "e,f,g,h"},
        {"ties at the cut-off: one of the pair", 2, 2, 4, "f|g,h"},
        {"only the newest", 1, 2, 5, "h"},
        {"nothing kept", 0, 2, 6, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto t = hash_create(5, HashKind::SCATTERED);
        // a and b expired; c..h fresh, f and g of the same second.
        const std::pair<const char *, uint32_t> entries[] = {{"h", now - 1},   {"a", now - 4000}, {"f", now - 50},
                                                             {"c", now - 300}, {"g", now - 50},   {"b", 0},
                                                             {"e", now - 60},  {"d", now - 200}};
        for (const auto &[k, time] : entries) hash_insert(t.get(), k, block(k))->time = time;
        const HashTrimmed got = hash_trim(t.get(), c.keep, 3600, now);
        EXPECT_EQ(got.expired, c.expired);
        EXPECT_EQ(got.oldest, c.oldest);
        EXPECT_EQ(t->entries, std::min<int64_t>(c.keep, 6));
        EXPECT_EQ(count_nodes(t.get()), t->entries);
        std::vector<std::string> keys;
        for (int i = 0; i < t->size; i++)
            for (HASH_NODE *p = t->buckets[i].get(); p; p = p->next.get()) keys.push_back(p->key);
        std::sort(keys.begin(), keys.end());
        std::string left;
        for (const auto &k : keys) left += (left.empty() ? "" : ",") + k;
        // "f|g": one of the two entries of the same second, whichever the buckets hold first.
        if (std::string_view(c.left).find('|') != std::string_view::npos)
            EXPECT_TRUE(left == "f,h" || left == "g,h") << left;
        else
            EXPECT_EQ(left, c.left);
    }
}
