#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <sys/time.h>

#include "atom.h"

class Filebuf;
struct rusage;

// Counts of thread slots by state (spare, in use, waiting, starting, prefetch) or memory figures
// of this process, by the field names of /proc/self/statm.
struct statm_t {
    unsigned long size = 0, resident = 0, share = 0, text = 0, lib = 0, data = 0, dt = 0;
};

// Display types of a group.
constexpr int STATGROUP_VALUES = 0;  // each counter shown by its own value
constexpr int STATGROUP_SHARES = 1;  // each counter shown with its share of the group total

// Which counter a full group gives up for a new one.
constexpr int PRUNE_OLDEST = 0;    // updated longest ago
constexpr int PRUNE_SMALLEST = 1;  // smallest value

// Counter flags.
constexpr int STAT_NUMBER = 1;    // shown as an unsigned decimal number
constexpr int STAT_SIZE = 2;      // shown as a size text ("1.5 MB")
constexpr int STAT_TEXT = 4;      // the value is a text (callback counters only)
constexpr int STAT_CALLBACK = 8;  // the value comes from the callback

constexpr int STAT_LIMIT = 100;  // limit of the open-ended groups: they keep at most 99 counters
constexpr size_t STAT_SHARES = 32;         // shares of a group that threads tally into, each its own lines
constexpr size_t STAT_SHARE_COUNTERS = 8;  // counters one share holds changes of

using stat_number_fn = uint64_t (*)();
using stat_text_fn = std::string (*)();

// One named counter. Byte counts pass 2^32, so values are 64-bit.
struct StatCounter {
    int flags = 0;
    std::string name;
    uint64_t updated = 0;  // the group's change count at its last change; 0 until first changed
    stat_number_fn number_callback = nullptr;
    stat_text_fn text_callback = nullptr;
    uint64_t value = 0;

    // The display text: the number, the size text or the callback's text. A flag combination
    // that names none of them is a fatal assertion. Calls the callback, so it must not run under
    // the group's mutex when the callback may block.
    std::string Get() const;
};

// Named counters in creation order, with the group total, under one mutex; changes that the
// workers tally wait in per-thread shares until the group is read.
class StatGroup {
public:
    StatGroup(std::string_view name, int type);
    StatGroup(const StatGroup &) = delete;
    StatGroup &operator=(const StatGroup &) = delete;

    const std::string &name_get() const { return name; }
    int type_get() const { return type; }
    // Sets the most counters the group holds (0 = no limit) and the prune mode.
    void Limit(int limit, int mode);
    // Appends a counter with value 0 when none has the name, pruning first when the group is
    // full; false when the name exists. The callback forms accept only number or size flags
    // (number callback) or the text flag (text callback) and add STAT_CALLBACK.
    bool Add(std::string_view counter, int flags);
    bool Add(std::string_view counter, stat_number_fn callback, int flags);
    bool Add(std::string_view counter, stat_text_fn callback, int flags);
    // Adds (subtracts) `amount` to the counter and the group total, both wrapping, and stamps
    // the counter as the group's latest change. Returns the counter's new value, 0 when there is
    // no such counter.
    uint64_t Increment(std::string_view counter, uint64_t amount = 1);
    uint64_t Decrement(std::string_view counter, uint64_t amount = 1);
    // Adds the counter when it is new and increments it, in one locked step, so a prune by
    // another thread cannot fall between the two.
    uint64_t Count(std::string_view counter, int flags, uint64_t amount = 1);
    // Changes a counter as Increment (up) or Decrement do, or as Count does when `add_flags` is
    // not 0, but returns nothing, so the group's mutex is taken only for a counter the calling
    // thread's share does not hold yet: the change then waits in the share until a reader, a
    // prune or the share's turnover folds it in. Every other member folds the shares first, so
    // what it reads or returns counts every change made before it.
    void Tally(std::string_view counter, uint64_t amount, bool up, int add_flags);
    // Appends the group's HTML box. Counter names are HTML-escaped and broken after
    // `line_length` characters (below 1: never). Takes the mutex only to copy the counters.
    void Display(Filebuf *out, int line_length) const;

    uint64_t total_get() const;
    size_t size_get() const;

private:
    // A counter's changes that wait in a share: their wrapping sum and the latest stamp.
    struct Pending {
        StatCounter *counter = nullptr;
        uint64_t delta = 0;
        uint64_t stamp = 0;
    };
    struct alignas(64) Share {
        std::mutex lock;  // guards entries and used; taken after the group's mutex or alone
        std::array<Pending, STAT_SHARE_COUNTERS> entries;
        size_t used = 0;
    };

    // Folds the shares with waiting changes into the counters; with `forget` every share is
    // also emptied, so none holds a counter that is about to go. The caller holds the mutex.
    void fold(bool forget, const std::lock_guard<std::mutex> &) const;
    // Each takes the caller's lock as proof that the mutex is held.
    StatCounter *find(std::string_view counter, const std::lock_guard<std::mutex> &);
    void Prune(const std::lock_guard<std::mutex> &);
    StatCounter &append(std::string_view counter, int flags, const std::lock_guard<std::mutex> &);
    uint64_t change(StatCounter &c, uint64_t amount, bool up, const std::lock_guard<std::mutex> &);

    int type;
    mutable uint64_t total = 0;
    std::string name;
    std::atomic<int> limit{0};
    int mode = PRUNE_OLDEST;
    // Counts every change, so counters compare by when they last changed; a share stamps its
    // changes from it too, so the order holds across shares. On a line of its own, as every
    // tally of a limited group writes it.
    alignas(64) std::atomic<uint64_t> changes{0};
    mutable std::list<StatCounter> counters;
    // Guards total, mode and counters (a share's changes fold in under it); taken before a
    // share's lock; never held across I/O or putlog.
    mutable std::mutex lock;
    mutable std::array<Share, STAT_SHARES> shares;
    mutable std::atomic<uint32_t> dirty{0};  // a bit per share that holds changes not folded in; set under its lock
};

// A set of statistics groups, reference counted through Atom: the process-wide set lives in
// GLOBAL_T, and each access rule owns one from userstats_init that its connections share.
// Groups are added only while the set is being made and never removed, so finding one takes no
// lock. Group and counter names compare exactly; missing groups or counters are silent.
class Stats : public Atom {
public:
    Stats() = default;

    // Appends an empty group unless one has the name; returns 0.
    int AddGroup(std::string_view group, int type);
    void Limit(std::string_view group, int limit, int mode);
    // 1 when the counter was added, 0 when the group is missing or the counter exists.
    int AddCounter(std::string_view group, std::string_view counter, int flags);
    int AddCounter(std::string_view group, std::string_view counter, stat_number_fn callback, int flags);
    int AddCounter(std::string_view group, std::string_view counter, stat_text_fn callback, int flags);
    // The counter's new value; 0 when group or counter is missing.
    uint64_t Increment(std::string_view group, std::string_view counter, uint64_t amount = 1);
    uint64_t Decrement(std::string_view group, std::string_view counter, uint64_t amount = 1);
    // Adds a number counter when new and increments it in one locked step (open-ended groups).
    uint64_t Count(std::string_view group, std::string_view counter);
    // As Increment and Count, returning nothing, so the change may wait in the calling thread's
    // share of the group (StatGroup::Tally) and the request path seldom takes the group's mutex.
    void Tally(std::string_view group, std::string_view counter, uint64_t amount = 1);
    void TallyCount(std::string_view group, std::string_view counter);
    // Appends every group's HTML box, in creation order.
    void Display(Filebuf *out, int line_length) const;

    StatGroup *group_get(std::string_view group);

private:
    std::list<StatGroup> groups;
};

// Drops one reference to `stats`, destroying it with the last; null does nothing. Takes atomlock.
void stats_release(Stats *stats);

// One held reference to a shared Stats, dropped when the holder goes.
struct StatsRelease {
    void operator()(Stats *s) const { stats_release(s); }
};
using StatsRef = std::unique_ptr<Stats, StatsRelease>;

// Takes another reference to `stats` (under atomlock) for a new holder; null gives null.
[[nodiscard]] StatsRef stats_ref(Stats *stats);

// A held reference that a copy shares by taking one more, so a record holding it copies whole.
class StatsShare {
public:
    StatsShare() = default;
    StatsShare(StatsRef held) : ref(std::move(held)) {}  // NOLINT: implicit, so a record assigns a new set
    StatsShare(const StatsShare &other) : ref(stats_ref(other.ref.get())) {}
    StatsShare(StatsShare &&) noexcept = default;
    StatsShare &operator=(const StatsShare &other) {
        if (this != &other) ref = stats_ref(other.ref.get());
        return *this;
    }
    StatsShare &operator=(StatsShare &&) noexcept = default;
    ~StatsShare() = default;

    [[nodiscard]] Stats *get() const { return ref.get(); }

private:
    StatsRef ref;
};

// Fills the process-wide set with its eleven groups, in display order.
void globalstats_init(Stats &stats);
// Counts the thread table's slots by state into the first five members of `out` (kept by the
// thread table; takes threadlistlock).
void thread_report(statm_t &out);
// What the connections page shows of one thread slot serving a request.
struct ThreadRow {
    unsigned client_id = 0;
    std::string client_ip;
    int requests = 0;
    std::string method, url;  // empty until the request recorded them
};
// The slots below MAXTHREADS in state THREAD_IN_USE or THREAD_PREFETCH, in table order, copied
// under threadlistlock (kept by the thread table); the caller formats them after it is released.
[[nodiscard]] std::vector<ThreadRow> thread_table_snapshot();
// The process-wide set the helpers below count into, or null before start-up made it.
Stats *globalstats_get();
// The summed resource usage of ended threads into `out`; false (out untouched) before start-up.
bool rusage_sum_get(struct rusage &out);
// A new per-rule set with its five groups; the returned reference is its first holder.
[[nodiscard]] StatsRef userstats_init();

// Counting for the request pipeline: into the process-wide set and, when given, the set of the
// access rule that admitted the client (`user_stats`, may be null).
void statincr_httprequests(Stats *user_stats);
void statincr_ftprequests(Stats *user_stats);
void statincr_connectrequests(Stats *user_stats);
void statincr_cachehit(Stats *user_stats);
void statdecr_cachehit(Stats *user_stats);
void statincr_cachemiss(Stats *user_stats);
void statincr_cacherefreshhit(Stats *user_stats);
void statincr_cacherefreshmiss(Stats *user_stats);
void statincr_hosts(Stats *user_stats, std::string_view host);
void statincr_mimes(Stats *user_stats, std::string_view mime);
// Process-wide set only.
void statincr_ipaddresses(std::string_view client_ip);

// Callbacks of the "system" group. The times and page faults are those summed in
// GLOBAL_T::rusage (read under its mutex); the memory figures are bytes, 0 when unreadable.
std::string stat_usertime();
std::string stat_systime();
uint64_t stat_minflt();
uint64_t stat_majflt();
uint64_t stat_size();
uint64_t stat_resident();
uint64_t stat_share();
// Reads "/proc/self/statm" into `out` in bytes: 1, or 0 with `out` untouched when it cannot be
// opened or read or holds fewer than seven numbers.
[[nodiscard]] int statm_load(statm_t *out);
