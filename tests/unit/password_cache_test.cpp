/*
 * Checks the password cache. It tests that the seeded bucket hash spreads reorderings of one key's
 * bytes over the buckets, that search and purge match keys exactly and by case, and that expiry
 * and the full-table drop both go by each entry's stored time. The table tests call the
 * password_cache_* functions on a table they create. The fixture tests put a table into a
 * swapped-in global, go through update_password_cache, check_password_cache and
 * password_cache_clean, and then restore the saved global state.
 */
#include "password_cache.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "main.h"

namespace {

// Orderings of the bytes of `key`, at most `limit` of them.
std::vector<std::string> anagrams(std::string key, size_t limit) {
    // Sorting first makes next_permutation start from the lowest ordering, so it walks every
    // distinct ordering instead of stopping at the last one. Repeated bytes give each ordering
    // once: "bob:pw12" has two b's, so it has 8!/2 = 20160 orderings.
    std::sort(key.begin(), key.end());
    std::vector<std::string> out;
    do {
        out.push_back(key);
    } while (out.size() < limit && std::next_permutation(key.begin(), key.end()));
    return out;
}

struct SpreadCase {
    std::string_view key;
    int buckets;
    size_t orderings;
    size_t min_distinct;  // well below what a uniform hash gives, far above one chain
};

TEST(PasswordCacheKey, AnagramsSpreadOverBuckets) {
    // As a worked bound for the third case, 5000 keys spread evenly over 10007 buckets fill about
    // 10007 × (1 − e^(−5000/10007)) ≈ 3936 buckets, so 3000 leaves slack. The second case needs
    // all 7 buckets hit by 200 keys.
    const SpreadCase cases[] = {{"alice:Secret", 100, 1000, 90},
                                {"bob:pw12", 7, 200, 7},
                                {"u:abcdefgh", 10007, 5000, 3000},
                                {std::string_view("\xE9\x80:xyzw", 7), 100, 500, 80}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key));
        auto t = password_cache_create(c.buckets);
        t->seed[0] = 0x0123456789abcdefULL;  // a fixed key keeps the count the same on every run
        t->seed[1] = 0xfedcba9876543210ULL;
        const auto keys = anagrams(std::string(c.key), c.orderings);
        // Fails the case if the key has fewer distinct orderings than asked for, so the bound is
        // never checked against too few keys.
        ASSERT_EQ(keys.size(), c.orderings);
        std::set<unsigned> used;
        for (const auto &k : keys) {
            const unsigned b = password_cache_key(t.get(), k);
            ASSERT_LT(b, unsigned(c.buckets));
            used.insert(b);
        }
        EXPECT_GE(used.size(), c.min_distinct);
    }
}

TEST(PasswordCacheTable, SearchAndPurgeUseExactKeys) {
    auto t = password_cache_create(1);  // one bucket: keys that differ share a chain
    ASSERT_NE(password_cache_insert(t.get(), "alice:Secret", PASSWORD_ACCEPTED, 1000), nullptr);
    ASSERT_NE(password_cache_insert(t.get(), "bob:x", PASSWORD_REFUSED, 1000), nullptr);
    ASSERT_NE(password_cache_search(t.get(), "alice:Secret"), nullptr);
    EXPECT_EQ(password_cache_search(t.get(), "alice:Secret")->verdict, PASSWORD_ACCEPTED);
    // Different case: not the same credentials.
    EXPECT_EQ(password_cache_search(t.get(), "ALice:Secret"), nullptr);
    // Purge matches exactly too: the upper-case key removes nothing, and the stored entry
    // survives.
    password_cache_purge(t.get(), "ALICE:SECRET");
    EXPECT_NE(password_cache_search(t.get(), "alice:Secret"), nullptr);
    password_cache_purge(t.get(), "alice:Secret");
    EXPECT_EQ(password_cache_search(t.get(), "alice:Secret"), nullptr);
    EXPECT_NE(password_cache_search(t.get(), "bob:x"), nullptr);
    // Only alice's entry went; bob's, in the same chain, stays.
    EXPECT_EQ(t->count, 1u);
    password_cache_purge(t.get(), "nobody:here");  // nothing to remove
    EXPECT_EQ(t->count, 1u);
}

TEST(PasswordCacheTable, ExpireRemovesAgedEntries) {
    auto t = password_cache_create(7);
    (void)password_cache_insert(t.get(), "a:1", PASSWORD_ACCEPTED, 100);
    (void)password_cache_insert(t.get(), "b:2", PASSWORD_ACCEPTED, 150);
    (void)password_cache_insert(t.get(), "c:3", PASSWORD_REFUSED, 155);
    // An entry's age is now minus its stored time, and it goes once that reaches the limit. At 159
    // the entry stored at 100 is 59 old and stays; at 160 it is 60 and is removed, while the
    // entries stored at 150 and 155 stay.
    EXPECT_EQ(password_cache_expire(t.get(), 60, 159), 0u);
    EXPECT_EQ(password_cache_expire(t.get(), 60, 160), 1u);  // exactly the age: gone
    EXPECT_EQ(password_cache_search(t.get(), "a:1"), nullptr);
    EXPECT_EQ(password_cache_expire(t.get(), 0, 200), 2u);  // age 0 empties the table
    EXPECT_EQ(t->count, 0u);
}

struct DropCase {
    const char *name;
    time_t (*stored_at)(size_t i);  // time of the i-th entry filling the table
    size_t first, second;           // the entries the next two insertions drop
};

TEST(PasswordCacheTable, FullTableDropsTheOldest) {
    // Each insertion into a full table drops the entry with the earliest stored time, the first
    // stored among equal times. The last case drops entry 5000 (time 10) and then entry 0 (time
    // 1000), so it needs PASSWORD_CACHE_MAX above 5000.
    const DropCase cases[] = {
        {"rising", [](size_t i) { return time_t(1000 + i); }, 0, 1},
        {"falling", [](size_t i) { return time_t(50000 - i); }, PASSWORD_CACHE_MAX - 1, PASSWORD_CACHE_MAX - 2},
        {"equal: first stored first", [](size_t) { return time_t(1000); }, 0, 1},
        {"one old entry in the middle", [](size_t i) { return time_t(i == 5000 ? 10 : 1000 + i); }, 5000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = password_cache_create(100);
        auto name = [](size_t i) { return "u" + std::to_string(i) + ":p"; };
        for (size_t i = 0; i < PASSWORD_CACHE_MAX; i++)
            (void)password_cache_insert(t.get(), name(i), PASSWORD_REFUSED, c.stored_at(i));
        EXPECT_EQ(t->count, PASSWORD_CACHE_MAX);
        (void)password_cache_insert(t.get(), "new:p", PASSWORD_ACCEPTED, 60000);
        EXPECT_EQ(t->count, PASSWORD_CACHE_MAX);
        EXPECT_EQ(password_cache_search(t.get(), name(c.first)), nullptr);
        EXPECT_NE(password_cache_search(t.get(), name(c.second)), nullptr);
        EXPECT_NE(password_cache_search(t.get(), "new:p"), nullptr);
        (void)password_cache_insert(t.get(), "newer:p", PASSWORD_ACCEPTED, 60001);
        EXPECT_EQ(password_cache_search(t.get(), name(c.second)), nullptr);
        EXPECT_NE(password_cache_search(t.get(), "new:p"), nullptr);
        EXPECT_EQ(t->count, PASSWORD_CACHE_MAX);
        // An entry purged and stored again ages from its new time.
        password_cache_purge(t.get(), "new:p");
        (void)password_cache_insert(t.get(), "new:p", PASSWORD_ACCEPTED, 60002);
        EXPECT_EQ(t->count, PASSWORD_CACHE_MAX);
        // With age 1 at 60002, everything stored before 60002 goes, "newer:p" at 60001 included.
        // Only "new:p" stays, which shows its time became 60002; stored at 60000 it would be 2 old
        // and removed.
        EXPECT_EQ(password_cache_expire(t.get(), 1, 60002), PASSWORD_CACHE_MAX - 1);
        EXPECT_NE(password_cache_search(t.get(), "new:p"), nullptr);
    }
}

// The process-wide table, swapped in for one test.
class PasswordCacheGlobal : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous global and expiry are saved for TearDown. The fixture owns the table, and
        // the installed global only points at it.
        saved = global;
        saved_expire = password_cachexpire;
        table = password_cache_create(100);
        g.password_cache = table.get();
        global = &g;
        password_cachexpire = 600;
    }
    void TearDown() override {
        // Runs before the fixture and its table are destroyed, so later code sees the saved global
        // and not this fixture's table.
        global = saved;
        password_cachexpire = saved_expire;
    }
    GLOBAL_T g;
    GLOBAL_T *saved = nullptr;
    int saved_expire = 0;
    std::unique_ptr<PASSWORD_CACHE_TABLE> table;
};

TEST_F(PasswordCacheGlobal, EntriesAgeFromStoringWithoutRenewal) {
    update_password_cache("alice:Secret", PASSWORD_ACCEPTED, 1000);
    // With the expiry at 600, an entry stored at 1000 is found up to 1599 and is gone at 1600, the
    // same boundary as password_cache_expire. A miss returns 0.
    EXPECT_EQ(check_password_cache("alice:Secret", 1000), PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("alice:Secret", 1599), PASSWORD_ACCEPTED);  // a hit renews nothing
    EXPECT_EQ(check_password_cache("alice:Secret", 1600), 0);  // aged: PAM is asked again
    EXPECT_EQ(check_password_cache("ALice:Secret", 1000), 0);
    update_password_cache("alice:Secret", PASSWORD_REFUSED, 1700);  // replaces and restarts the age
    EXPECT_EQ(check_password_cache("alice:Secret", 1700), PASSWORD_REFUSED);
    // The second store overwrote the entry instead of adding another.
    EXPECT_EQ(table->count, 1u);
}

TEST_F(PasswordCacheGlobal, CleanTimerDropsAgedEntries) {
    // An expiry of 0 makes the entry just stored count as aged for the clean pass.
    password_cachexpire = 0;
    update_password_cache("a:b", PASSWORD_ACCEPTED, time(nullptr));
    password_cache_clean(nullptr);
    EXPECT_EQ(table->count, 0u);
}

TEST(PasswordCacheNoTable, LookupsGiveNothing) {
    // The global is swapped for a default-built one and put back at the end.
    GLOBAL_T *saved = global;
    GLOBAL_T g;
    global = &g;
    EXPECT_EQ(check_password_cache("a:b"), 0);
    update_password_cache("a:b", PASSWORD_ACCEPTED);  // no table: nothing happens
    password_cache_clean(nullptr);
    global = saved;
}

}  // namespace
