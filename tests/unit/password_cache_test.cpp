#include "password_cache.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "main.h"

namespace {

struct KeyCase {
    std::string_view key;
    unsigned want;
};

TEST(PasswordCacheKey, Table) {
    const int saved = password_cachesize;
    password_cachesize = 100;
    const KeyCase cases[] = {{"", 0},
                             {"a", 70},
                             {"alice:Secret", 1},
                             {"ALice:Secret", 1},
                             {"Alice:Secret", 51},
                             {"alice:secret", 51},
                             {std::string_view("\xE9:x", 3), 46}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(password_cache_key(100, c.key), c.want);
    }
    password_cachesize = saved;
}

TEST(PasswordCacheTable, SearchAndPurgeUseExactKeys) {
    auto t = password_cache_create(100);
    ASSERT_NE(password_cache_insert(t.get(), "alice:Secret", PASSWORD_ACCEPTED, 1000), nullptr);
    ASSERT_NE(password_cache_insert(t.get(), "bob:x", PASSWORD_REFUSED, 1000), nullptr);
    ASSERT_NE(password_cache_search(t.get(), "alice:Secret"), nullptr);
    EXPECT_EQ(password_cache_search(t.get(), "alice:Secret")->verdict, PASSWORD_ACCEPTED);
    // Same bucket, different case: not the same credentials.
    EXPECT_EQ(password_cache_search(t.get(), "ALice:Secret"), nullptr);
    password_cache_purge(t.get(), "ALICE:SECRET");
    EXPECT_NE(password_cache_search(t.get(), "alice:Secret"), nullptr);
    password_cache_purge(t.get(), "alice:Secret");
    EXPECT_EQ(password_cache_search(t.get(), "alice:Secret"), nullptr);
    EXPECT_NE(password_cache_search(t.get(), "bob:x"), nullptr);
    EXPECT_EQ(t->count, 1u);
    password_cache_purge(t.get(), "nobody:here");  // nothing to remove
    EXPECT_EQ(t->count, 1u);
}

TEST(PasswordCacheTable, ExpireRemovesAgedEntries) {
    auto t = password_cache_create(7);
    (void)password_cache_insert(t.get(), "a:1", PASSWORD_ACCEPTED, 100);
    (void)password_cache_insert(t.get(), "b:2", PASSWORD_ACCEPTED, 150);
    (void)password_cache_insert(t.get(), "c:3", PASSWORD_REFUSED, 155);
    EXPECT_EQ(password_cache_expire(t.get(), 60, 159), 0u);
    EXPECT_EQ(password_cache_expire(t.get(), 60, 160), 1u);  // exactly the age: gone
    EXPECT_EQ(password_cache_search(t.get(), "a:1"), nullptr);
    EXPECT_EQ(password_cache_expire(t.get(), 0, 200), 2u);  // age 0 empties the table
    EXPECT_EQ(t->count, 0u);
}

TEST(PasswordCacheTable, FullTableDropsTheOldest) {
    auto t = password_cache_create(100);
    for (size_t i = 0; i < PASSWORD_CACHE_MAX; i++)
        (void)password_cache_insert(t.get(), "u" + std::to_string(i) + ":p", PASSWORD_REFUSED, time_t(1000 + i));
    EXPECT_EQ(t->count, PASSWORD_CACHE_MAX);
    (void)password_cache_insert(t.get(), "new:p", PASSWORD_ACCEPTED, 50000);
    EXPECT_EQ(t->count, PASSWORD_CACHE_MAX);
    EXPECT_EQ(password_cache_search(t.get(), "u0:p"), nullptr);
    EXPECT_NE(password_cache_search(t.get(), "u1:p"), nullptr);
    EXPECT_NE(password_cache_search(t.get(), "new:p"), nullptr);
}

// The process-wide table, swapped in for one test.
class PasswordCacheGlobal : public ::testing::Test {
protected:
    void SetUp() override {
        saved = global;
        saved_expire = password_cachexpire;
        table = password_cache_create(100);
        g.password_cache = table.get();
        global = &g;
        password_cachexpire = 600;
    }
    void TearDown() override {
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
    EXPECT_EQ(check_password_cache("alice:Secret", 1000), PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("alice:Secret", 1599), PASSWORD_ACCEPTED);  // a hit renews nothing
    EXPECT_EQ(check_password_cache("alice:Secret", 1600), 0);  // aged: PAM is asked again
    EXPECT_EQ(check_password_cache("ALice:Secret", 1000), 0);
    update_password_cache("alice:Secret", PASSWORD_REFUSED, 1700);  // replaces and restarts the age
    EXPECT_EQ(check_password_cache("alice:Secret", 1700), PASSWORD_REFUSED);
    EXPECT_EQ(table->count, 1u);
}

TEST_F(PasswordCacheGlobal, CleanTimerDropsAgedEntries) {
    password_cachexpire = 0;
    update_password_cache("a:b", PASSWORD_ACCEPTED, time(nullptr));
    password_cache_clean(nullptr);
    EXPECT_EQ(table->count, 0u);
}

TEST(PasswordCacheNoTable, LookupsGiveNothing) {
    GLOBAL_T *saved = global;
    GLOBAL_T g;
    global = &g;
    EXPECT_EQ(check_password_cache("a:b"), 0);
    update_password_cache("a:b", PASSWORD_ACCEPTED);  // no table: nothing happens
    password_cache_clean(nullptr);
    global = saved;
}

}  // namespace
