/*
 * Checks the timer list against a fake clock. Each test arms timers with timers_add, and the due
 * time is the clock reading plus the interval. fire_at then sets fake_now to each given second,
 * calls timers_check, and gathers "second:tag" strings from the record callback. The tests cover
 * firing order at equal due times, how repeating timers are rescheduled after a late check, zero
 * intervals, and that the list stays sorted by due. In debug builds a further test checks that
 * arming a timer from inside a callback exits with code 1.
 */
#include "timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The time fake_clock reports; tests set it before arming, e.g. 1000 plus an interval of 5 gives a
// due time of 1005.
int64_t fake_now = 1000;
int64_t fake_clock() { return fake_now; }

// Filled by record with the C string passed as the timer's data; fire_at clears it before each
// check, so it holds only that check's firings.
std::vector<std::string> fired;
void record(void *data) { fired.emplace_back(static_cast<const char *>(data)); }

// Set only by the death test, which is compiled out under NDEBUG; that is why arm_from_callback is
// marked maybe_unused.
TIMERS *arming_list = nullptr;
[[maybe_unused]] void arm_from_callback(void *) { timers_add(arming_list, 1, 0, record, nullptr); }

// Advances the clock second by second, examining the list at each of `at` (absolute seconds).
std::vector<std::string> fire_at(TIMERS *t, std::initializer_list<int64_t> at) {
    std::vector<std::string> out;
    // Seconds at which nothing fires add no entry, so the expected vectors show both the order and
    // the second of every firing.
    for (int64_t s : at) {
        fake_now = s;
        fired.clear();
        timers_check(t);
        for (auto &f : fired) out.push_back(std::to_string(s) + ":" + f);
    }
    return out;
}

// Non-const arrays, so they can be passed as the callbacks' void * data.
char A[] = "a", B[] = "b", C[] = "c";

}  // namespace

// B and A are both due at 1005, and B was armed first, so it fires first; C, armed with 2 seconds,
// fires at 1002. Ids count up from 0 in the order of arming.
TEST(Timers, EqualDueTimesFireInArmingOrderAndIdsStartAtZero) {
    fake_now = 1000;
    auto t = timers_init(fake_clock);
    EXPECT_EQ(timers_add(t.get(), 5, 0, record, B), 0);
    EXPECT_EQ(timers_add(t.get(), 2, 0, record, C), 1);
    EXPECT_EQ(timers_add(t.get(), 5, 0, record, A), 2);
    EXPECT_EQ(fire_at(t.get(), {1001, 1002, 1004, 1005, 1006}),
              (std::vector<std::string>{"1002:c", "1005:b", "1005:a"}));
    EXPECT_TRUE(t->list.empty());  // one-shot timers are gone once fired
}

TEST(Timers, LateRepeatingTimerFiresOnceThenCatchesUp) {
    fake_now = 0;
    auto t = timers_init(fake_clock);
    timers_add(t.get(), 60, TIMER_REPEAT, record, A);  // due at 60
    // First examined 100 seconds late: once at 160, again at 161 (due 120 is past, so now + 1),
    // then every 60 seconds from there.
    EXPECT_EQ(fire_at(t.get(), {160, 161, 162, 220, 221, 222}),
              (std::vector<std::string>{"160:a", "161:a", "221:a"}));
    ASSERT_EQ(t->list.size(), 1u);
    // After firing at 221 the next due time is 221 + 60 = 281, so the check at 222 fires nothing.
    EXPECT_EQ(t->list.front().due, 281);
}

TEST(Timers, ZeroIntervalFiresAtNextExaminationOnce) {
    fake_now = 50;
    auto t = timers_init(fake_clock);
    timers_add(t.get(), 0, 0, record, C);
    EXPECT_EQ(fire_at(t.get(), {50, 51}), (std::vector<std::string>{"50:c"}));
    EXPECT_TRUE(t->list.empty());
}

// Two checks in the same second fire the timer once; it fires again only at the next second.
TEST(Timers, RepeatingZeroIntervalFiresOncePerExamination) {
    fake_now = 10;
    auto t = timers_init(fake_clock);
    timers_add(t.get(), 0, TIMER_REPEAT, record, A);
    EXPECT_EQ(fire_at(t.get(), {10, 10, 11}), (std::vector<std::string>{"10:a", "11:a"}));
}

// a fires at 3, 6 and 9, b at 4 and 8, and c once at 10; after this rearming, due times must still
// ascend along the list.
TEST(Timers, ListStaysOrderedAfterRearming) {
    fake_now = 0;
    auto t = timers_init(fake_clock);
    timers_add(t.get(), 3, TIMER_REPEAT, record, A);
    timers_add(t.get(), 4, TIMER_REPEAT, record, B);
    timers_add(t.get(), 10, 0, record, C);
    EXPECT_EQ(fire_at(t.get(), {3, 4, 6, 8, 9, 10}),
              (std::vector<std::string>{"3:a", "4:b", "6:a", "8:b", "9:a", "10:c"}));
    int64_t last = INT64_MIN;
    for (const auto &timer : t->list) {
        EXPECT_LE(last, timer.due);
        last = timer.due;
    }
}

TEST(Timers, MonotonicClockDrivesTheDefaultList) {
    auto t = timers_init();
    // The clock is read before arming, so the due time is at least this value plus 30.
    const int64_t before = timers_clock_monotonic();
    timers_add(t.get(), 30, 0, record, A);
    ASSERT_EQ(t->list.size(), 1u);
    EXPECT_GE(t->list.front().due, before + 30);
}

#ifndef NDEBUG
TEST(TimersDeathTest, CallbackMustNotArmTimers) {
    // The threadsafe style re-runs the test binary for the child process; the test expects exit
    // code 1 when timers_add is called during timers_check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fake_now = 0;
            auto t = timers_init(fake_clock);
            arming_list = t.get();
            timers_add(t.get(), 0, 0, arm_from_callback, nullptr);
            timers_check(t.get());
        },
        testing::ExitedWithCode(1), "");
}
#endif
