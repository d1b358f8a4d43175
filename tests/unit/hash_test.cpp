#include "hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mem.h"

namespace {

void *block(const char *text) { return xstrdup(text); }

int count_nodes(HASH_TABLE *t) {
    int n = 0;
    for (int i = 0; i < t->size; i++)
        for (HASH_NODE *p = t->buckets[i].get(); p; p = p->next.get()) n++;
    return n;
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
