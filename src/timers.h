#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

constexpr int TIMER_REPEAT = 1;  // flag: re-arm after firing, else fire once

using timer_fn = void (*)(void *data);
// Whole seconds of a clock that never goes back; tests inject their own.
using timer_clock_fn = int64_t (*)();

// Seconds of the monotonic clock, the default clock of a timer list.
int64_t timers_clock_monotonic();

// One armed timer.
struct TIMERS_LIST {
    int id = 0;
    int interval = 0;  // seconds
    int64_t due = 0;   // clock seconds when it fires next
    int flags = 0;
    timer_fn callback = nullptr;
    void *data = nullptr;
};

// The timer list: one per process (GLOBAL_T::timers), examined once a second by timer_thread.
struct TIMERS {
    std::mutex mutex;  // guards next_id and list; held while callbacks run, so they must not arm timers
    int next_id = 0;
    std::list<TIMERS_LIST> list;  // due times never decrease from front to back
    timer_clock_fn clock = timers_clock_monotonic;
};

// A new empty list reading `clock` (the monotonic clock when null).
std::unique_ptr<TIMERS> timers_init(timer_clock_fn clock = nullptr);

// Arms a timer due `interval_secs` from now; returns its id (the first is 0). Takes the mutex;
// calling it from a timer callback is a broken invariant (asserted in debug builds).
int timers_add(TIMERS *t, int interval_secs, int flags, timer_fn callback, void *data);

// Links `timer` in due order, after every timer due at the same time. Caller holds the mutex.
void timers_insert(TIMERS *t, TIMERS_LIST timer);

// Fires every timer due by the clock's current second, once each: a repeating timer that fell
// behind is re-armed one second ahead rather than fired once per missed interval. Callbacks run
// on the calling thread with the mutex held.
void timers_check(TIMERS *t);

// Service thread: once a second, timers_check on the TIMERS given (GLOBAL_T::timers). Never returns.
void *timer_thread(void *);
