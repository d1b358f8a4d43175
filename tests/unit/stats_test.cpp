/*
 * Tests the statistics sets: groups of named counters that are incremented, pruned when a group is
 * full, and rendered as HTML tables. The StatsTest fixture gives each test a fresh process-wide
 * GLOBAL_T and puts back the previous pointer afterwards, so the statincr_* helpers that count
 * into global->stats start from a clean set. Tests cover the built-in layout of the process-wide
 * and per-rule sets, exact Display output with percentage shares, add and count rules, pruning by
 * oldest or smallest, folding of other threads' counts before pruning, counting from eight
 * threads, this process's memory figures, and a Display that exits for a size counter in a shares
 * group.
 */
#include "stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include "filebuf.h"
#include "main.h"

namespace {

// A process-wide set of its own for each test, with the eleven groups.
class StatsTest : public testing::Test {
protected:
    // The current global pointer is saved first so TearDown can restore it. The new set is filled
    // by globalstats_init before global points at it.
    void SetUp() override {
        saved = global;
        g = std::make_unique<GLOBAL_T>();
        globalstats_init(g->stats);
        global = g.get();
    }
    // Only the pointer is restored here; g is destroyed later with the fixture, so global never
    // points at a freed set once the test is over.
    void TearDown() override { global = saved; }

    Stats &stats() { return g->stats; }
    // Renders s into a fresh Filebuf and copies the view out as a string, because the view belongs
    // to a buffer that is destroyed on return. Every caller here uses the default line_length of
    // 0.
    std::string display(Stats &s, int line_length = 0) {
        Filebuf out;
        s.Display(&out, line_length);
        return std::string(out.view_get());
    }

    GLOBAL_T *saved = nullptr;
    std::unique_ptr<GLOBAL_T> g;
};

// An empty set held by the test; dropping the reference destroys it.
StatsRef make_stats() { return StatsRef(std::make_unique<Stats>().release()); }

// Value function for a callback counter: a fixed number, so Display's output can be matched
// exactly.
uint64_t fixed_number() { return 4242; }
// Text value holding a '<'. The exact-display test uses it to show that text values are printed
// unescaped while counter names are escaped.
std::string fixed_text() { return "a<b"; }

// Returns the candidates for which s has a group, in the order given, so a set's groups can be
// compared as one vector; names s lacks are skipped.
std::vector<std::string> group_names(Stats &s, std::initializer_list<const char *> candidates) {
    std::vector<std::string> out;
    for (const char *c : candidates)
        if (s.group_get(c)) out.push_back(c);
    return out;
}

}  // namespace

// The process-wide set's eleven groups must appear in this order, with these type values and
// starting counter counts.
TEST_F(StatsTest, GlobalGroupsInDisplayOrder) {
    const std::string html = display(stats());
    const char *order[] = {"system", "requests", "network", "DNS cache", "cache", "cache refresh",
                           "connection pool", "hosts", "mimes", "users", "ip addresses"};
    // Each head is searched from where the previous one was found, so a group printed before its
    // predecessor is not found and the ASSERT stops the test.
    size_t at = 0;
    for (const char *name : order) {
        SCOPED_TRACE(name);
        const std::string head = std::string("colspan=\"2\">") + name + "</td>";
        const size_t found = html.find(head, at);
        ASSERT_NE(found, std::string::npos);
        at = found;
    }
    struct Case {
        const char *group;
        int type;
        size_t counters;
    };
    // The first three groups start with fixed counters. The last four start empty because their
    // counters are added by name when first counted.
    constexpr Case CASES[] = {{"system", 0, 7},        {"requests", 0, 3},        {"network", 0, 5},
                              {"DNS cache", 1, 2},     {"cache", 1, 2},           {"cache refresh", 1, 2},
                              {"connection pool", 1, 2}, {"hosts", 1, 0},         {"mimes", 1, 0},
                              {"users", 1, 0},         {"ip addresses", 1, 0}};
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.group);
        StatGroup *grp = stats().group_get(c.group);
        ASSERT_NE(grp, nullptr);
        EXPECT_EQ(grp->type_get(), c.type);
        EXPECT_EQ(grp->size_get(), c.counters);
    }
    // The system group shows live values: sizes as size texts, times as spans.
    EXPECT_TRUE(std::regex_search(html, std::regex(R"(memory size</td><td>\d+\.\d (B|KB|MB|GB)</td>)"))) << html;
    // The time is matched only in form, hours:mm:ss with two hundredths digits, because the value
    // changes from run to run.
    EXPECT_TRUE(std::regex_search(html, std::regex(R"(user time</td><td>\d+:\d\d:\d\d\.\d\d</td>)"))) << html;
}

// A per-rule set has only five of the process-wide groups. group_names keeps the candidate order,
// so the expected vector lists the survivors in that order.
TEST_F(StatsTest, UserStatsHaveFiveGroups) {
    StatsRef s = userstats_init();
    EXPECT_EQ(group_names(*s, {"system", "requests", "network", "cache", "cache refresh", "hosts", "mimes", "users"}),
              (std::vector<std::string>{"requests", "cache", "cache refresh", "hosts", "mimes"}));
    // The rule's requests group holds the same three counters as the process-wide one.
    EXPECT_EQ(s->group_get("requests")->size_get(), 3u);
}

TEST_F(StatsTest, DisplayRowsAreExact) {
    StatsRef held_s = make_stats();
    Stats &s = *held_s;
    s.AddGroup("values", STATGROUP_VALUES);
    // A counter added without a function stores its own value, which Increment changes.
    s.AddCounter("values", "count", STAT_NUMBER);
    s.AddCounter("values", "bytes", STAT_SIZE);
    s.AddCounter("values", "<name>", fixed_number, STAT_NUMBER);
    s.AddCounter("values", "text", fixed_text, STAT_TEXT);
    s.Increment("values", "count", 7);
    // 1536 bytes is 1536 / 1024 = 1.5, shown as "1.5 KB" with one decimal.
    s.Increment("values", "bytes", 1536);
    s.AddGroup("shares", STATGROUP_SHARES);
    s.AddCounter("shares", "hit", STAT_NUMBER);
    s.AddCounter("shares", "miss", STAT_NUMBER);
    s.AddCounter("shares", "none", STAT_NUMBER);
    s.Increment("shares", "hit", 1);
    // Here the total is 3 (1 + 2 + 0). Hit shows 1*100/3 = 33% and miss 2*100/3 = 66%, so
    // percentages are cut down, not rounded: 66.7 would round to 67.
    s.Increment("shares", "miss", 2);
    // A shares group with a total of zero still prints each counter, as 0 (0%), so the percentage
    // must not divide by that zero total.
    s.AddGroup("empty shares", STATGROUP_SHARES);
    s.AddCounter("empty shares", "hit", STAT_NUMBER);
    // Each group is its own table. Rows alternate listeven and listodd, restarting at even in
    // every group, and each table is followed by a spacer row.
    EXPECT_EQ(display(s),
              "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
              "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">values</td></tr>\n"
              "<tr class=\"listeven\"><td width=\"40%\">count</td><td>7</td></tr>\n"
              "<tr class=\"listodd\"><td width=\"40%\">bytes</td><td>1.5 KB</td></tr>\n"
              "<tr class=\"listeven\"><td width=\"40%\">&lt;name&gt;</td><td>4242</td></tr>\n"
              "<tr class=\"listodd\"><td width=\"40%\">text</td><td>a<b</td></tr>\n"
              "</table></td></tr> <tr><td><br></td></tr>\n"
              "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
              "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">shares</td></tr>\n"
              "<tr class=\"listeven\"><td width=\"40%\">hit</td><td>1 (33%)</td></tr>\n"
              "<tr class=\"listodd\"><td width=\"40%\">miss</td><td>2 (66%)</td></tr>\n"
              "<tr class=\"listeven\"><td width=\"40%\">none</td><td>0 (0%)</td></tr>\n"
              "</table></td></tr> <tr><td><br></td></tr>\n"
              "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
              "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">empty shares</td></tr>\n"
              "<tr class=\"listeven\"><td width=\"40%\">hit</td><td>0 (0%)</td></tr>\n"
              "</table></td></tr> <tr><td><br></td></tr>\n");
}

// 3,000,000,000 and the total of 4,000,000,000 are beyond the signed 32-bit range, and 3e9*100 is
// beyond 32 bits altogether. The shares are right only with 64-bit counts, total and product:
// 3e9*100/4e9 = 75% and 1e9*100/4e9 = 25%.
TEST_F(StatsTest, SharesAndBytesDoNotOverflow) {
    StatsRef held_s = make_stats();
    Stats &s = *held_s;
    s.AddGroup("g", STATGROUP_SHARES);
    s.AddCounter("g", "a", STAT_NUMBER);
    s.AddCounter("g", "b", STAT_NUMBER);
    s.Increment("g", "a", UINT64_C(3000000000));
    s.Increment("g", "b", UINT64_C(1000000000));
    EXPECT_EQ(s.group_get("g")->total_get(), UINT64_C(4000000000));
    const std::string html = display(s);
    EXPECT_NE(html.find("<td>3000000000 (75%)</td>"), std::string::npos) << html;
    EXPECT_NE(html.find("<td>1000000000 (25%)</td>"), std::string::npos) << html;
    StatsRef held_v = make_stats();
    Stats &v = *held_v;
    v.AddGroup("network", STATGROUP_VALUES);
    v.AddCounter("network", "bytes in", STAT_SIZE);
    // 6 << 30 is 6,442,450,944 bytes, past 2^32. Divided by 2^30 it gives 6.0, shown as "6.0 GB".
    v.Increment("network", "bytes in", UINT64_C(6) << 30);
    EXPECT_NE(display(v).find("<td>6.0 GB</td>"), std::string::npos);
}

TEST_F(StatsTest, AddAndCountRules) {
    StatsRef held_s = make_stats();
    Stats &s = *held_s;
    // A missing group refuses everything: AddCounter returns 0 and Increment returns 0.
    EXPECT_EQ(s.AddCounter("missing", "x", STAT_NUMBER), 0);
    EXPECT_EQ(s.Increment("missing", "x"), 0u);
    s.AddGroup("g", STATGROUP_VALUES);
    s.AddGroup("g", STATGROUP_SHARES);  // the first group of the name stays
    EXPECT_EQ(s.group_get("g")->type_get(), STATGROUP_VALUES);
    EXPECT_EQ(s.AddCounter("g", "x", STAT_NUMBER), 1);
    // A second counter of an existing name is refused whatever type it asks for.
    EXPECT_EQ(s.AddCounter("g", "x", STAT_SIZE), 0);
    EXPECT_EQ(s.AddCounter("g", "X", STAT_NUMBER), 1);  // names compare exactly
    EXPECT_EQ(s.AddCounter("g", "t", fixed_number, STAT_TEXT), 0);  // number callback, text flag
    EXPECT_EQ(s.AddCounter("g", "n", fixed_text, STAT_NUMBER), 0);  // text callback, number flag
    // Increment returns 0 for a missing counter and the new value for an existing one. Later tests
    // therefore use Increment by 0 to read a counter without changing it.
    EXPECT_EQ(s.Increment("g", "y"), 0u);
    EXPECT_EQ(s.Increment("g", "x"), 1u);
    EXPECT_EQ(s.Increment("g", "x", 5), 6u);
    EXPECT_EQ(s.Decrement("g", "x"), 5u);
    EXPECT_EQ(s.Decrement("g", "x", 5), 0u);
    // After +1, +5, -1 and -5 the counter is back at 0. The group total follows decrements too, so
    // it is 0 as well.
    EXPECT_EQ(s.group_get("g")->total_get(), 0u);
}

TEST_F(StatsTest, CacheHitUndoneAndRuleCounting) {
    StatsRef rule = userstats_init();
    // The hit is counted and then undone, in the process-wide set and in the rule's set.
    statincr_cachehit(rule.get());
    statdecr_cachehit(rule.get());
    for (Stats *s : {&stats(), rule.get()}) {
        EXPECT_EQ(s->group_get("cache")->total_get(), 0u);
        EXPECT_EQ(s->Increment("cache", "hit", 0), 0u);
    }
    // Without a rule only the process-wide set counts.
    statincr_httprequests(nullptr);
    // With a rule, each call counts in both sets. HTTP requests therefore reach 2 globally
    // (nullptr plus rule) and 1 in the rule's set.
    statincr_httprequests(rule.get());
    statincr_ftprequests(rule.get());
    statincr_connectrequests(nullptr);
    statincr_cachemiss(rule.get());
    statincr_cacherefreshhit(nullptr);
    statincr_cacherefreshmiss(rule.get());
    statincr_hosts(rule.get(), "example.com");
    statincr_hosts(nullptr, "example.com");
    statincr_mimes(rule.get(), "text/html");
    // statincr_ipaddresses takes no rule. The rule set has no "ip addresses" group, so reading it
    // there returns 0.
    statincr_ipaddresses("10.0.0.1");
    struct Case {
        const char *group, *counter;
        uint64_t global_value, rule_value;
    };
    constexpr Case CASES[] = {
        {"requests", "HTTP requests", 2, 1},  {"requests", "FTP requests", 1, 1},
        {"requests", "CONNECT requests", 1, 0}, {"cache", "miss", 1, 1},
        {"cache refresh", "hit", 1, 0},       {"cache refresh", "miss", 1, 1},
        {"hosts", "example.com", 2, 1},       {"mimes", "text/html", 1, 1},
        {"ip addresses", "10.0.0.1", 1, 0},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.counter);
        // Increment by 0 reads each counter. CONNECT requests and the cache refresh hit were
        // counted only without a rule, so the rule's set has 0 for them.
        EXPECT_EQ(stats().Increment(c.group, c.counter, 0), c.global_value);
        EXPECT_EQ(rule->Increment(c.group, c.counter, 0), c.rule_value);
    }
}

// A group with limit 100 keeps at most 99 counters: a new host then replaces the one counted
// longest ago.
TEST_F(StatsTest, HostsArePrunedAt99) {
    // Fills the hosts group to its 99 counters. host0 is counted first, so it is the oldest.
    for (int i = 0; i < 99; i++) statincr_hosts(nullptr, "host" + std::to_string(i));
    StatGroup *hosts = stats().group_get("hosts");
    EXPECT_EQ(hosts->size_get(), 99u);
    usleep(2000);  // host0's new stamp must be later than every other host's
    // Counting host0 again makes it the newest, so host1 becomes the one counted longest ago.
    statincr_hosts(nullptr, "host0");
    // The group is full, so this new host removes host1 and the count stays at 99.
    statincr_hosts(nullptr, "new.example");
    EXPECT_EQ(hosts->size_get(), 99u);
    EXPECT_EQ(stats().Increment("hosts", "host1", 0), 0u);  // gone
    EXPECT_EQ(stats().Increment("hosts", "host0", 0), 2u);
    // Total: 99 first counts, plus host0's second, plus new.example's one, gives 101.
    EXPECT_EQ(stats().Increment("hosts", "new.example", 0), 1u);
    EXPECT_EQ(hosts->total_get(), 101u);  // the total keeps what the pruned counter counted
}

TEST_F(StatsTest, PruneSmallestRemovesTheLeastCounted) {
    StatsRef held_s = make_stats();
    Stats &s = *held_s;
    s.AddGroup("g", STATGROUP_SHARES);
    // A limit of 4 keeps at most three counters, like the hosts group, which keeps 99 at a limit
    // of 100.
    s.Limit("g", 4, PRUNE_SMALLEST);
    s.Count("g", "a");
    s.Count("g", "a");
    s.Count("g", "b");
    s.Count("g", "c");
    s.Count("g", "c");
    s.Count("g", "d");  // full at 3: "b" (1) goes
    EXPECT_EQ(s.group_get("g")->size_get(), 3u);
    EXPECT_EQ(s.Increment("g", "b", 0), 0u);
    EXPECT_EQ(s.Increment("g", "d", 0), 1u);
}

namespace {

// A second counting thread that runs each task it is given at once, so the changes of two
// threads interleave exactly as a test lists them.
class Helper {
public:
    Helper() : worker([this] { serve(); }) {}
    // Sets stop under the lock, wakes the worker and joins it. serve holds the lock while running
    // a task, so a task that is still running finishes before stop is seen.
    ~Helper() {
        {
            std::lock_guard guard(lock);
            stop = true;
        }
        cond.notify_all();
        worker.join();
    }
    // Runs `task` on the helper thread; false when it did not finish in time.
    bool Run(std::function<void()> fn) {
        // Hands the task over under the lock and notifies the worker. wait_for releases the lock
        // while waiting, so serve can take it. The predicate waits until serve has cleared task,
        // so an early wakeup does not end the wait. It gives false after 120 seconds with the task
        // still set.
        std::unique_lock guard(lock);
        task = std::move(fn);
        cond.notify_all();
        return cond.wait_for(guard, std::chrono::seconds(120), [this] { return !task; });
    }

private:
    // Holds the lock for its whole loop, including while a task runs, so a task and the test
    // thread's next step never overlap. Without a task it waits on cond for at most a second at a
    // time, then checks stop and task again.
    void serve() {
        std::unique_lock guard(lock);
        while (!stop) {
            if (task) {
                task();
                // Clearing task before notifying is what Run's predicate waits for.
                task = nullptr;
                cond.notify_all();
            } else {
                cond.wait_for(guard, std::chrono::seconds(1));
            }
        }
    }

    std::mutex lock;
    std::condition_variable cond;
    std::function<void()> task;
    bool stop = false;
    std::thread worker;  // last, so it starts once the members it uses exist
};

// One count of a prune case, made on the helper thread when on_helper is set and on the test
// thread otherwise.
struct Step {
    bool on_helper;
    const char *counter;
};
// A counter expected to remain, with its value after all steps.
struct Kept {
    const char *counter;
    uint64_t value;
};
// mode is passed to Limit. gone names the counter expected to be removed when "d" arrives at the
// full group.
struct PruneCase {
    const char *what;
    int mode;
    std::vector<Step> steps;  // each counts one into group "g" of four counters at most (three kept)
    const char *gone;
    std::vector<Kept> kept;
};

// First case: b's last count, made on the helper, comes before a's second count, so b is oldest
// when d arrives. c keeps 2 because the helper's count of it is folded in. Second case: the helper
// gives c three counts, so the counts are a 2, b 1, c 4. Without the helper's counts, c would tie
// b at 1. b is smallest and goes.
const std::vector<PruneCase> PRUNE_CASES = {
    {"a count waiting in a share makes its counter the newest",
     PRUNE_OLDEST,
     {{false, "a"}, {false, "b"}, {false, "c"}, {true, "b"}, {true, "c"}, {false, "a"}, {false, "d"}},
     "b",
     {{"a", 2}, {"c", 2}, {"d", 1}}},
    {"counts waiting in both shares decide the smallest",
     PRUNE_SMALLEST,
     {{false, "a"}, {false, "b"}, {false, "c"}, {true, "c"}, {true, "c"}, {true, "c"}, {false, "a"}, {false, "d"}},
     "b",
     {{"a", 2}, {"c", 4}, {"d", 1}}},
};

}  // namespace

// Counts that two threads keep in their shares are folded in before a full group picks the
// counter to give up, so the choice is the one every count made so far gives.
TEST_F(StatsTest, PruningSeesCountsOfEveryThread) {
    for (const auto &c : PRUNE_CASES) {
        SCOPED_TRACE(c.what);
        StatsRef held = make_stats();
        Stats &s = *held;
        s.AddGroup("g", STATGROUP_SHARES);
        s.Limit("g", 4, c.mode);
        // A fresh helper per case, so each case's helper-side counts come from a new thread.
        Helper helper;
        for (const Step &step : c.steps) {
            if (step.on_helper)
                ASSERT_TRUE(helper.Run([&s, &step] { s.TallyCount("g", step.counter); }));
            else
                s.TallyCount("g", step.counter);
        }
        StatGroup *g = s.group_get("g");
        EXPECT_EQ(g->size_get(), 3u);
        // Each step counts one, so the total equals the number of steps (7 and 8), including the
        // counts of the removed counter.
        EXPECT_EQ(g->total_get(), c.steps.size());
        EXPECT_EQ(s.Increment("g", c.gone, 0), 0u);
        for (const Kept &k : c.kept) EXPECT_EQ(s.Increment("g", k.counter, 0), k.value) << k.counter;
    }
}

TEST_F(StatsTest, EightThreadsCountExactly) {
    // 8 threads × 2000 rounds give N = 16000 for each per-round count.
    constexpr int THREADS = 8, ROUNDS = 2000;
    StatsRef rule = userstats_init();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&rule, t] {
            for (int i = 0; i < ROUNDS; i++) {
                statincr_httprequests(rule.get());
                // Hosts cycle through 150 names, more than the 99 the group keeps, so pruning runs
                // throughout while the totals must stay exact.
                statincr_hosts(rule.get(), "host" + std::to_string(i % 150));  // keeps pruning
                // Odd threads count text/html and even threads image/png, four threads each, so
                // each type reaches N/2 = 8000 in both sets.
                statincr_mimes(rule.get(), t % 2 ? "text/html" : "image/png");
                // Counts straight into the process-wide set: 16000 × 1,000,000 = 1.6e10 bytes,
                // well past 32 bits.
                global->stats.Increment("network", "bytes in", 1000000);
                StatsRef held = stats_ref(rule.get());  // connections take and drop references
            }
        });
    for (auto &t : threads) t.join();
    constexpr uint64_t N = uint64_t(THREADS) * ROUNDS;
    EXPECT_EQ(stats().Increment("requests", "HTTP requests", 0), N);
    EXPECT_EQ(rule->Increment("requests", "HTTP requests", 0), N);
    EXPECT_EQ(stats().group_get("hosts")->total_get(), N);
    EXPECT_LE(stats().group_get("hosts")->size_get(), 99u);
    EXPECT_EQ(stats().Increment("mimes", "text/html", 0), N / 2);
    EXPECT_EQ(rule->Increment("mimes", "image/png", 0), N / 2);
    EXPECT_EQ(stats().Increment("network", "bytes in", 0), N * 1000000);
    std::lock_guard guard(atomlock);
    // Every reference taken with stats_ref in the loop was dropped at the end of its round, so
    // only rule's own reference remains.
    EXPECT_EQ(rule->count_get(), 1);
}

TEST_F(StatsTest, MemoryFiguresReadThisProcess) {
    statm_t m;
    // statm_load returns 1 when it read the figures. The size is a whole number of pages, checked
    // against the system page size.
    ASSERT_EQ(statm_load(&m), 1);
    EXPECT_GT(m.size, 0u);
    EXPECT_EQ(m.size % uint64_t(sysconf(_SC_PAGESIZE)), 0u);
    // Both figures are read for this running process, so they must be positive.
    EXPECT_GT(stat_size(), 0u);
    EXPECT_GT(stat_resident(), 0u);
}

// Runs in a child process and passes only if adding a size counter to the rule's hosts group makes
// Display exit with code 1; any message is accepted. The threadsafe style runs the child by
// re-executing the test binary.
TEST(StatsDeathTest, SharesGroupWithASizeCounterIsABrokenInvariant) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StatsRef s = userstats_init();
            s->AddCounter("hosts", "odd", STAT_SIZE);
            Filebuf out;
            s->Display(&out, 0);
        },
        testing::ExitedWithCode(1), "");
}
