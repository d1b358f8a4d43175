/*
 * Keeps a list of timers in due order and fires them: timers_add arms one under the mutex,
 * timers_insert links it by due second, and timer_thread calls timers_check once a second to pop
 * and run each due entry, re-linking repeating ones. Time is whole seconds from the list's own
 * clock. A thread-local pointer marks the list whose callbacks are running, so debug builds catch
 * a callback arming a timer on it.
 */
#include "timers.h"

#include <chrono>
#include <thread>
#include <time.h>

#include "log.h"
#include "mem.h"

namespace {

// The list whose callbacks the calling thread is running, to catch a callback arming a timer
// (it would deadlock on the list's own mutex).
thread_local const TIMERS *firing = nullptr;

}  // namespace

int64_t timers_clock_monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are dropped, so due times and intervals work in whole seconds.
    return int64_t(ts.tv_sec);
}

std::unique_ptr<TIMERS> timers_init(timer_clock_fn clock) {
    auto t = std::make_unique<TIMERS>();
    if (clock) t->clock = clock;
    return t;
}

int timers_add(TIMERS *t, int interval_secs, int flags, timer_fn callback, void *data) {
#ifndef NDEBUG
    FW_ASSERT(firing != t);
#endif
    int id;
    {
        std::lock_guard guard(t->mutex);
        id = t->next_id++;
        TIMERS_LIST timer;
        timer.id = id;
        timer.interval = interval_secs;
        // The due time is read from the list's clock: clock 100 and interval 5 give due 105.
        timer.due = t->clock() + interval_secs;
        timer.flags = flags;
        timer.callback = callback;
        timer.data = data;
        timers_insert(t, timer);
    }
    putlog(LOG_DEBUG, "added timer %d", id);
    return id;
}

void timers_insert(TIMERS *t, TIMERS_LIST timer) {
    auto pos = t->list.begin();
    while (pos != t->list.end() && pos->due <= timer.due) ++pos;
    t->list.insert(pos, timer);
}

void timers_check(TIMERS *t) {
    const int64_t now = t->clock();
    std::lock_guard guard(t->mutex);
    firing = t;
    while (!t->list.empty() && t->list.front().due <= now) {
        TIMERS_LIST timer = t->list.front();
        t->list.pop_front();
        timer.callback(timer.data);
        if (timer.flags & TIMER_REPEAT) {
            timer.due += timer.interval;
            // A repeating timer that fell behind is put one second past now, so this loop cannot
            // run it again in the same call: due 105, interval 5 and now 112 give 110, which
            // becomes 113.
            if (timer.due <= now) timer.due = now + 1;
            timers_insert(t, timer);
        }
    }
    firing = nullptr;
}

void *timer_thread(void *arg) {
    auto *timers = static_cast<TIMERS *>(arg);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        timers_check(timers);
    }
    return nullptr;
}
