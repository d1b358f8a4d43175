/*
 * Named counters in groups, for the process-wide set and per-rule sets, rendered as HTML boxes. A
 * Stats finds a group by name and forwards to it. A StatGroup changes counters and its running
 * total under its mutex, except in Tally: there a thread adds to a delta in its own share and
 * takes the mutex only when the share lacks that counter. Reads and prunes fold the shares in
 * first, and pruning also empties them before erasing. The tail reads resource usage and
 * /proc/self/statm for the "system" callbacks.
 */
#include "stats.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <initializer_list>
#include <cstdio>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "failsafe.h"
#include "filebuf.h"
#include "mem.h"
#include "misc.h"

namespace {

// The share of every group this thread tallies into; threads take the shares in turn.
size_t share_index() {
    static_assert(STAT_SHARES <= 32, "a share is a bit of StatGroup::dirty");
    static std::atomic<size_t> next{0};
    // The thread_local initializer runs once per thread, so a thread keeps its share for life; the
    // first 32 threads get 0 to 31, and the 33rd gets 0 again and shares that lock.
    thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % STAT_SHARES;
    return index;
}

struct COUNTER_DEF {
    const char *name;
    int flags;
};

// AddGroup keeps an existing group of the same name, and these counters then join it, skipping
// names it already has.
void add_group(Stats &s, const char *group, int type, std::initializer_list<COUNTER_DEF> counters) {
    s.AddGroup(group, type);
    for (const auto &c : counters) s.AddCounter(group, c.name, c.flags);
}

void add_open_group(Stats &s, const char *group) {
    s.AddGroup(group, STATGROUP_SHARES);
    // With STAT_LIMIT 100 a group prunes once it holds 99 counters, so it keeps at most 99 and
    // gives up the one changed longest ago.
    s.Limit(group, STAT_LIMIT, PRUNE_OLDEST);
}

// Counts into the process-wide set and the rule's set.
void count_both(Stats *user_stats, const char *group, const char *counter) {
    // Tally passes add_flags 0, so a counter missing from a set is not created there and the count
    // is lost; a null global set before start-up is skipped.
    if (Stats *g = globalstats_get()) g->Tally(group, counter);
    if (user_stats) user_stats->Tally(group, counter);
}

uint64_t statm_bytes(unsigned long statm_t::*member) {
    statm_t m;
    // The member pointer picks the statm field; a failed read gives 0.
    return statm_load(&m) ? uint64_t(m.*member) : 0;
}

}  // namespace

std::string StatCounter::Get() const {
    uint64_t v = value;
    std::string text;
    // A callback counter is read from its callback on each call: a text callback fills text, a
    // number callback replaces the stored value, and a null callback leaves text empty or the
    // value as stored.
    if (flags & STAT_CALLBACK) {
        if (flags & STAT_TEXT) {
            if (text_callback) text = text_callback();
        } else if (number_callback) {
            v = number_callback();
        }
    }
    // STAT_CALLBACK is masked out so only the display form picks the case; STAT_NUMBER|STAT_SIZE
    // matches none and reaches the assertion.
    switch (flags & ~STAT_CALLBACK) {
    case STAT_NUMBER: return std::to_string(v);
    case STAT_SIZE: return filesize(v);
    case STAT_TEXT: return text;
    default: FW_ASSERT(!"counter flags name no display form");
    }
    return {};
}

StatGroup::StatGroup(std::string_view group_name, int group_type) : type(group_type), name(group_name) {}

void StatGroup::Limit(int new_limit, int new_mode) {
    std::lock_guard guard(lock);
    // Shares stamp their changes only while the group has a limit.
    fold(false, guard);
    limit = new_limit;
    mode = new_mode;
}

void StatGroup::fold(bool forget, const std::lock_guard<std::mutex> &) const {
    for (size_t i = 0; i < STAT_SHARES; i++) {
        const uint32_t bit = 1u << i;
        // Without forget, a share whose dirty bit is clear has nothing waiting and is skipped;
        // with forget every share is visited so each is emptied.
        if (!forget && !(dirty.load(std::memory_order_relaxed) & bit)) continue;
        Share &s = shares[i];
        std::lock_guard held(s.lock);
        for (size_t k = 0; k < s.used; k++) {
            Pending &p = s.entries[k];
            // Deltas wrap: a pending decrement of 3, held as 2^64-3, added to a value of 10 gives
            // 7.
            p.counter->value += p.delta;
            total += p.delta;
            // max keeps a newer stamp that change() gave the counter directly under the mutex.
            p.counter->updated = std::max(p.counter->updated, p.stamp);
            p.delta = p.stamp = 0;
        }
        // Without forget the entries stay with zero delta and stamp, so later tallies for those
        // counters still skip the mutex.
        if (forget) s.used = 0;
        if (dirty.load(std::memory_order_relaxed) & bit) dirty.fetch_and(~bit, std::memory_order_relaxed);
    }
}

StatCounter *StatGroup::find(std::string_view counter, const std::lock_guard<std::mutex> &) {
    for (auto &c : counters)
        if (c.name == counter) return &c;
    return nullptr;
}

void StatGroup::Prune(const std::lock_guard<std::mutex> &guard) {
    const int most = limit.load(std::memory_order_relaxed);
    if (most == 0) return;
    // With limit 100 a group of 98 counters is left alone and one of 99 loses one, so the append
    // that follows brings it back to 99; a limit of 1 or less prunes before every append.
    if (counters.size() < size_t(std::max(most - 1, 0))) return;
    // The victim is chosen by every change so far, and no share may keep it.
    fold(true, guard);
    auto victim = counters.begin();
    for (auto it = counters.begin(); it != counters.end(); ++it) {
        // Strict < keeps the earliest-created counter on a tie, and under PRUNE_OLDEST a counter
        // never changed (stamp 0) goes first.
        const bool better = mode == PRUNE_SMALLEST ? it->value < victim->value : it->updated < victim->updated;
        if (better) victim = it;
    }
    if (victim != counters.end()) counters.erase(victim);
}

StatCounter &StatGroup::append(std::string_view counter, int flags, const std::lock_guard<std::mutex> &guard) {
    Prune(guard);
    // emplace_back on a std::list keeps the other counters where they are, which the Pending
    // pointers in shares rely on.
    StatCounter &c = counters.emplace_back();
    c.name = counter;
    c.flags = flags;
    return c;
}

bool StatGroup::Add(std::string_view counter, int flags) {
    std::lock_guard guard(lock);
    if (find(counter, guard)) return false;
    append(counter, flags, guard);
    return true;
}

bool StatGroup::Add(std::string_view counter, stat_number_fn callback, int flags) {
    // A number callback needs a number or size form; STAT_TEXT alone is refused before the mutex
    // is taken.
    if (!(flags & (STAT_NUMBER | STAT_SIZE))) return false;
    std::lock_guard guard(lock);
    if (find(counter, guard)) return false;
    append(counter, flags | STAT_CALLBACK, guard).number_callback = callback;
    return true;
}

bool StatGroup::Add(std::string_view counter, stat_text_fn callback, int flags) {
    if (!(flags & STAT_TEXT)) return false;
    std::lock_guard guard(lock);
    if (find(counter, guard)) return false;
    append(counter, flags | STAT_CALLBACK, guard).text_callback = callback;
    return true;
}

uint64_t StatGroup::change(StatCounter &c, uint64_t amount, bool up, const std::lock_guard<std::mutex> &) {
    if (up) {
        c.value += amount;
        total += amount;
    } else {
        c.value -= amount;
        total -= amount;
    }
    // Pre-incremented, so a group's first change stamps 1 and 0 keeps meaning never changed.
    c.updated = changes.fetch_add(1, std::memory_order_relaxed) + 1;
    return c.value;
}

// A counter, the group total and their stamps must agree, so they change together under the
// group's mutex. The stamp is the group's change count rather than the time: the order of
// changes is all pruning needs, the mutex gives it exactly, and no clock is read per count.
uint64_t StatGroup::Increment(std::string_view counter, uint64_t amount) {
    std::lock_guard guard(lock);
    fold(false, guard);
    StatCounter *c = find(counter, guard);
    return c ? change(*c, amount, true, guard) : 0;
}

uint64_t StatGroup::Decrement(std::string_view counter, uint64_t amount) {
    std::lock_guard guard(lock);
    fold(false, guard);
    StatCounter *c = find(counter, guard);
    return c ? change(*c, amount, false, guard) : 0;
}

uint64_t StatGroup::Count(std::string_view counter, int flags, uint64_t amount) {
    std::lock_guard guard(lock);
    fold(false, guard);
    StatCounter *c = find(counter, guard);
    // A missing counter is created, pruning another first when the group is full, under the same
    // lock as its change.
    if (!c) c = &append(counter, flags, guard);
    return change(*c, amount, true, guard);
}

uint64_t StatGroup::total_get() const {
    std::lock_guard guard(lock);
    fold(false, guard);
    return total;
}

void StatGroup::Tally(std::string_view counter, uint64_t amount, bool up, int add_flags) {
    const size_t i = share_index();
    Share &s = shares[i];
    {
        std::lock_guard held(s.lock);
        for (size_t k = 0; k < s.used; k++) {
            Pending &p = s.entries[k];
            // A counter stays while a share holds it (pruning empties the shares first), and
            // its name never changes, so it is read without the group's mutex.
            if (p.counter->name != counter) continue;
            // 0 - amount is the unsigned negation, so a decrement by 3 adds 2^64-3 and the wrapped
            // sum comes out right once folded.
            p.delta += up ? amount : 0 - amount;
            // Only pruning compares stamps, so an unlimited group leaves them 0 and never touches
            // the shared change count here.
            if (limit.load(std::memory_order_relaxed) != 0)
                p.stamp = changes.fetch_add(1, std::memory_order_relaxed) + 1;
            const uint32_t bit = 1u << i;
            // Reading first skips the atomic write when the bit is already set, as it is for every
            // tally after the first since the last fold.
            if (!(dirty.load(std::memory_order_relaxed) & bit)) dirty.fetch_or(bit, std::memory_order_relaxed);
            return;
        }
    }
    // A counter new to the share is found, or added in creation order, and changed under the
    // mutex at once; the share holds it from then on, giving up its oldest slot when full.
    std::lock_guard guard(lock);
    StatCounter *c = find(counter, guard);
    if (!c) {
        // A plain Tally of an unknown name changes nothing and leaves the share as it was.
        if (add_flags == 0) return;
        c = &append(counter, add_flags, guard);
    }
    // The first change goes straight to the counter, so the share's new entry starts with delta 0
    // and stamp 0.
    change(*c, amount, up, guard);
    std::lock_guard held(s.lock);
    // With all 8 slots used, the first slot's delta is folded in and the rest move down one,
    // keeping slots in order of entry.
    if (s.used == s.entries.size()) {
        const Pending &oldest = s.entries.front();
        oldest.counter->value += oldest.delta;
        total += oldest.delta;
        oldest.counter->updated = std::max(oldest.counter->updated, oldest.stamp);
        std::move(s.entries.begin() + 1, s.entries.end(), s.entries.begin());
        s.used--;
    }
    s.entries[s.used++] = Pending{c, 0, 0};
}

size_t StatGroup::size_get() const {
    std::lock_guard guard(lock);
    return counters.size();
}

void StatGroup::Display(Filebuf *out, int line_length) const {
    // Copy under the mutex, format after: callbacks read files and take other locks.
    std::vector<StatCounter> snapshot;
    uint64_t sum;
    {
        std::lock_guard guard(lock);
        fold(false, guard);
        snapshot.assign(counters.begin(), counters.end());
        sum = total;
    }
    out->Add("<tr><td align=\"center\"><table class=\"smalldialog\">\n");
    out->Add("<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">");
    out->Add(string_to_html(name, HTML_NEWLINES, line_length));
    out->Add("</td></tr>\n");
    bool even = true;
    for (const auto &c : snapshot) {
        out->Addf("<tr class=\"%s\"><td width=\"40%%\">", even ? "listeven" : "listodd");
        even = !even;
        out->Add(string_to_html(c.name, HTML_NEWLINES, line_length));
        if (type == STATGROUP_SHARES) {
            FW_ASSERT(c.flags & STAT_NUMBER);
            // Integer percent of the total: hits 3 and misses 1 show 75% and 25%; 1 of 3 shows
            // 33%.
            const uint64_t share = sum == 0 ? 0 : c.value * 100 / sum;
            out->Addf("</td><td>%" PRIu64 " (%" PRIu64 "%%)</td></tr>\n", c.value, share);
        } else {
            out->Add("</td><td>");
            out->Add(c.Get());
            out->Add("</td></tr>\n");
        }
    }
    out->Add("</table></td></tr> <tr><td><br></td></tr>\n");
}

StatGroup *Stats::group_get(std::string_view group) {
    for (auto &g : groups)
        if (g.name_get() == group) return &g;
    return nullptr;
}

int Stats::AddGroup(std::string_view group, int type) {
    // A second AddGroup of the same name keeps the first group and its type.
    if (!group_get(group)) groups.emplace_back(group, type);
    return 0;
}

void Stats::Limit(std::string_view group, int limit, int mode) {
    if (StatGroup *g = group_get(group)) g->Limit(limit, mode);
}

int Stats::AddCounter(std::string_view group, std::string_view counter, int flags) {
    StatGroup *g = group_get(group);
    return g && g->Add(counter, flags) ? 1 : 0;
}

int Stats::AddCounter(std::string_view group, std::string_view counter, stat_number_fn callback, int flags) {
    StatGroup *g = group_get(group);
    return g && g->Add(counter, callback, flags) ? 1 : 0;
}

int Stats::AddCounter(std::string_view group, std::string_view counter, stat_text_fn callback, int flags) {
    StatGroup *g = group_get(group);
    return g && g->Add(counter, callback, flags) ? 1 : 0;
}

uint64_t Stats::Increment(std::string_view group, std::string_view counter, uint64_t amount) {
    StatGroup *g = group_get(group);
    return g ? g->Increment(counter, amount) : 0;
}

uint64_t Stats::Decrement(std::string_view group, std::string_view counter, uint64_t amount) {
    StatGroup *g = group_get(group);
    return g ? g->Decrement(counter, amount) : 0;
}

uint64_t Stats::Count(std::string_view group, std::string_view counter) {
    StatGroup *g = group_get(group);
    return g ? g->Count(counter, STAT_NUMBER) : 0;
}

void Stats::Tally(std::string_view group, std::string_view counter, uint64_t amount) {
    if (StatGroup *g = group_get(group)) g->Tally(counter, amount, true, 0);
}

void Stats::TallyCount(std::string_view group, std::string_view counter) {
    // STAT_NUMBER lets an unseen name, such as a new host, become a counter; Tally passes 0 and
    // changes only existing ones.
    if (StatGroup *g = group_get(group)) g->Tally(counter, 1, true, STAT_NUMBER);
}

void Stats::Display(Filebuf *out, int line_length) const {
    for (const auto &g : groups) g.Display(out, line_length);
}

void stats_release(Stats *stats) {
    if (!stats) return;
    std::lock_guard guard(atomlock);
    // When Delete reports true, the unique_ptr destroys the set at the end of this statement,
    // still under atomlock.
    if (stats->Delete()) std::unique_ptr<Stats> last(stats);  // destroyed here, under atomlock
}

StatsRef stats_ref(Stats *stats) {
    if (!stats) return nullptr;
    std::lock_guard guard(atomlock);
    // The extra reference is taken before the new holder exists, so that holder's release balances
    // it.
    stats->New();
    return StatsRef(stats);
}

void globalstats_init(Stats &s) {
    s.AddGroup("system", STATGROUP_VALUES);
    s.AddCounter("system", "user time", stat_usertime, STAT_TEXT);
    s.AddCounter("system", "system time", stat_systime, STAT_TEXT);
    s.AddCounter("system", "memory resident", stat_resident, STAT_SIZE);
    s.AddCounter("system", "memory size", stat_size, STAT_SIZE);
    s.AddCounter("system", "memory shared", stat_share, STAT_SIZE);
    s.AddCounter("system", "minor pagefaults", stat_minflt, STAT_NUMBER);
    s.AddCounter("system", "major pagefaults", stat_majflt, STAT_NUMBER);
    add_group(s, "requests", STATGROUP_VALUES,
              {{"HTTP requests", STAT_NUMBER}, {"FTP requests", STAT_NUMBER}, {"CONNECT requests", STAT_NUMBER}});
    add_group(s, "network", STATGROUP_VALUES,
              {{"successful connections", STAT_NUMBER},
               {"failed connections", STAT_NUMBER},
               {"DNS failures", STAT_NUMBER},
               {"bytes in", STAT_SIZE},
               {"bytes out", STAT_SIZE}});
    for (const char *group : {"DNS cache", "cache", "cache refresh", "connection pool"})
        add_group(s, group, STATGROUP_SHARES, {{"hit", STAT_NUMBER}, {"miss", STAT_NUMBER}});
    for (const char *group : {"hosts", "mimes", "users", "ip addresses"}) add_open_group(s, group);
}

StatsRef userstats_init() {
    StatsRef s(std::make_unique<Stats>().release());
    add_group(*s, "requests", STATGROUP_VALUES,
              {{"HTTP requests", STAT_NUMBER}, {"FTP requests", STAT_NUMBER}, {"CONNECT requests", STAT_NUMBER}});
    for (const char *group : {"cache", "cache refresh"})
        add_group(*s, group, STATGROUP_SHARES, {{"hit", STAT_NUMBER}, {"miss", STAT_NUMBER}});
    for (const char *group : {"hosts", "mimes"}) add_open_group(*s, group);
    return s;
}

void statincr_httprequests(Stats *user_stats) { count_both(user_stats, "requests", "HTTP requests"); }
void statincr_ftprequests(Stats *user_stats) { count_both(user_stats, "requests", "FTP requests"); }
void statincr_connectrequests(Stats *user_stats) { count_both(user_stats, "requests", "CONNECT requests"); }
void statincr_cachehit(Stats *user_stats) { count_both(user_stats, "cache", "hit"); }
void statincr_cachemiss(Stats *user_stats) { count_both(user_stats, "cache", "miss"); }
void statincr_cacherefreshhit(Stats *user_stats) { count_both(user_stats, "cache refresh", "hit"); }
void statincr_cacherefreshmiss(Stats *user_stats) { count_both(user_stats, "cache refresh", "miss"); }

void statdecr_cachehit(Stats *user_stats) {
    // Goes to StatGroup::Tally directly because Stats::Tally only adds; up=false takes one hit
    // away, and a missing counter is left alone.
    for (Stats *s : {globalstats_get(), user_stats})
        if (StatGroup *g = s ? s->group_get("cache") : nullptr) g->Tally("hit", 1, false, 0);
}

void statincr_hosts(Stats *user_stats, std::string_view host) {
    if (Stats *g = globalstats_get()) g->TallyCount("hosts", host);
    if (user_stats) user_stats->TallyCount("hosts", host);
}

void statincr_mimes(Stats *user_stats, std::string_view mime) {
    if (Stats *g = globalstats_get()) g->TallyCount("mimes", mime);
    if (user_stats) user_stats->TallyCount("mimes", mime);
}

void statincr_ipaddresses(std::string_view client_ip) {
    if (Stats *g = globalstats_get()) g->TallyCount("ip addresses", client_ip);
}

std::string stat_usertime() {
    struct rusage ru;
    if (!rusage_sum_get(ru)) return timeval_to_string({0, 0});
    return timeval_to_string(ru.ru_utime);
}

std::string stat_systime() {
    struct rusage ru;
    if (!rusage_sum_get(ru)) return timeval_to_string({0, 0});
    return timeval_to_string(ru.ru_stime);
}

uint64_t stat_minflt() {
    struct rusage ru;
    return rusage_sum_get(ru) ? uint64_t(ru.ru_minflt) : 0;
}

uint64_t stat_majflt() {
    struct rusage ru;
    return rusage_sum_get(ru) ? uint64_t(ru.ru_majflt) : 0;
}

uint64_t stat_size() { return statm_bytes(&statm_t::size); }
uint64_t stat_resident() { return statm_bytes(&statm_t::resident); }
uint64_t stat_share() { return statm_bytes(&statm_t::share); }

int statm_load(statm_t *out) {
    FILE *f = s_fopen("/proc/self/statm", "r");
    if (!f) return 0;
    char line[1024];
    // Only the first line is read, and the file is closed before parsing.
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    statm_t m;
    if (!got || sscanf(line, "%lu %lu %lu %lu %lu %lu %lu", &m.size, &m.resident, &m.share, &m.text, &m.lib, &m.data,
                       &m.dt) != 7)
        return 0;
    // statm gives pages, so each field is scaled by the page size: 1000 pages at 4096 bytes give
    // 4096000 bytes.
    const unsigned long page = (unsigned long)sysconf(_SC_PAGESIZE);
    for (unsigned long *v : {&m.size, &m.resident, &m.share, &m.text, &m.lib, &m.data, &m.dt}) *v *= page;
    *out = m;
    return 1;
}
