/*
 * Checks the two callback registries, Processors and Hooks: registering a callback at a numbered
 * point, refusing duplicates, removing, and running the chain of one point in registration order.
 * Each test callback appends its letter to the shared string calls and returns a fixed value, so a
 * test clears calls, runs Execute and compares both the letters and the returned value. The
 * processor cases show that some points stop at the first callback returning 1 while others run
 * every callback. Hooks stop at the first one returning 1, while another result such as 2 lets the
 * chain go on and the last result is returned.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shared by every test, because the callbacks are plain functions with no state of their own; a
// test clears it just before the Execute whose trail it checks.
std::string calls;  // letters of the callbacks run, in order

// proc_b and proc_d return 1 and the others 0, so the letters after a run show whether a point
// stopped at the first 1 or ran the whole chain.
int proc_a(CONNECTION_T *, Filebuf *) { calls += 'a'; return 0; }
int proc_b(CONNECTION_T *, Filebuf *) { calls += 'b'; return 1; }
int proc_c(CONNECTION_T *, Filebuf *) { calls += 'c'; return 0; }
int proc_d(CONNECTION_T *, Filebuf *) { calls += 'd'; return 1; }

// hook_b returns 1, the result that ends a hook chain, so a run of a, b, c leaves "ab".
int hook_a(void *, void *) { calls += 'a'; return 0; }
int hook_b(void *, void *) { calls += 'b'; return 1; }
int hook_c(void *, void *) { calls += 'c'; return 0; }

// Both pointers are read as NUL-terminated strings, so callers must pass text, never null; the
// result 2 does not end the chain.
int hook_args(void *first, void *second) {
    calls += static_cast<const char *>(first);
    calls += static_cast<const char *>(second);
    return 2;
}

}  // namespace

// Three callbacks returning 0, 1, 0 at one point: the stopping points end after the second.
TEST(Processors, PointsStopOrRunAll) {
    // One row per point: the letters expected after a, b and c were registered there, and what
    // Execute returns. A plain number such as 8 is also accepted as a point, and it runs the whole
    // chain like the non-stopping points.
    struct Case {
        int point;
        const char *ran;
        int result;
    };
    constexpr Case CASES[] = {
        {PROC_REQCHECK, "ab", 1},  {PROC_REQMOD, "ab", 1},     {PROC_RESPCHECK, "ab", 1},
        {PROC_RESPMOD, "abc", 0},  {PROC_BUFFCHECK, "ab", 1},  {PROC_REQHEADER, "abc", 0},
        {PROC_RESPHEADER, "abc", 0}, {PROC_FIRST, "ab", 1},    {8, "abc", 0},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.point);
        // A fresh registry per case, since a function can be registered only once and the next
        // case registers the same three again.
        Processors p;
        ASSERT_EQ(p.Add(proc_a, c.point), 1);
        ASSERT_EQ(p.Add(proc_b, c.point), 1);
        ASSERT_EQ(p.Add(proc_c, c.point), 1);
        calls.clear();
        EXPECT_EQ(p.Execute(c.point, nullptr, nullptr), c.result);
        EXPECT_EQ(calls, c.ran);
    }
}

TEST(Processors, OnlyTheCallbacksOfThePointRunInRegistrationOrder) {
    Processors p;
    // Registered out of point order: Execute must pick only the entries of its own point and keep
    // their relative order, giving "ca"; proc_d at REQCHECK must not run.
    ASSERT_EQ(p.Add(proc_c, PROC_RESPMOD), 1);
    ASSERT_EQ(p.Add(proc_d, PROC_REQCHECK), 1);
    ASSERT_EQ(p.Add(proc_a, PROC_RESPMOD), 1);
    calls.clear();
    EXPECT_EQ(p.Execute(PROC_RESPMOD, nullptr, nullptr), 0);
    EXPECT_EQ(calls, "ca");
    calls.clear();
    EXPECT_EQ(p.Execute(PROC_RESPCHECK, nullptr, nullptr), 0);  // nothing registered: go on
    EXPECT_EQ(calls, "");
}

TEST(Processors, DuplicateAddIsRefusedAtAnyPoint) {
    Processors p;
    EXPECT_EQ(p.Add(proc_a, PROC_REQCHECK), 1);
    // The refusal does not depend on the point: the same function is refused at the same point and
    // at a different one.
    EXPECT_EQ(p.Add(proc_a, PROC_REQCHECK), 0);
    EXPECT_EQ(p.Add(proc_a, PROC_RESPMOD), 0);  // the first registration is kept
    calls.clear();
    // RESPMOD runs nothing, so the refused Add left no entry behind.
    EXPECT_EQ(p.Execute(PROC_RESPMOD, nullptr, nullptr), 0);
    EXPECT_EQ(calls, "");
    p.Execute(PROC_REQCHECK, nullptr, nullptr);
    EXPECT_EQ(calls, "a");
}

TEST(Processors, RemoveTakesTheEntryAway) {
    Processors p;
    ASSERT_EQ(p.Add(proc_d, PROC_FIRST), 1);
    // Remove returns 1 only when it found the function, so removing an unregistered one or
    // removing twice both return 0.
    EXPECT_EQ(p.Remove(proc_a), 0);
    EXPECT_EQ(p.Remove(proc_d), 1);
    EXPECT_EQ(p.Remove(proc_d), 0);
    calls.clear();
    EXPECT_EQ(p.Execute(PROC_FIRST, nullptr, nullptr), 0);
    EXPECT_EQ(calls, "");
    EXPECT_EQ(p.Add(proc_d, PROC_REQMOD), 1);  // may be registered again once removed
}

// Adds and removes interleaved across points: each point keeps exactly its own callbacks, in the
// order they were registered, whatever was removed in between.
TEST(Processors, ChainsFollowEveryAddAndRemove) {
    Processors p;
    ASSERT_EQ(p.Add(proc_a, PROC_RESPMOD), 1);
    ASSERT_EQ(p.Add(proc_b, PROC_REQHEADER), 1);
    ASSERT_EQ(p.Add(proc_c, PROC_RESPMOD), 1);
    ASSERT_EQ(p.Add(proc_d, -3), 1);  // any number names a point
    struct Case {
        int point;
        const char *ran;
    };
    // Only the letters are compared; Execute's result is ignored because these points are chosen
    // to show membership and order, not stopping.
    const auto run_all = [&](const std::vector<Case> &cases) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.point);
            calls.clear();
            (void)p.Execute(c.point, nullptr, nullptr);
            EXPECT_EQ(calls, c.ran);
        }
    };
    run_all({{PROC_RESPMOD, "ac"}, {PROC_REQHEADER, "b"}, {-3, "d"}, {PROC_FIRST, ""}});
    // proc_a moves from RESPMOD to REQHEADER and lands at the end of that chain, behind proc_b,
    // giving "ba"; RESPMOD keeps only proc_c.
    ASSERT_EQ(p.Remove(proc_a), 1);
    ASSERT_EQ(p.Add(proc_a, PROC_REQHEADER), 1);
    ASSERT_EQ(p.Remove(proc_d), 1);
    run_all({{PROC_RESPMOD, "c"}, {PROC_REQHEADER, "ba"}, {-3, ""}});
    // Once removed from point -3, proc_d can join RESPMOD, behind proc_c.
    ASSERT_EQ(p.Add(proc_d, PROC_RESPMOD), 1);
    run_all({{PROC_RESPMOD, "cd"}, {PROC_REQHEADER, "ba"}});
}

TEST(Hooks, StopAtFirstOneAtEveryPoint) {
    for (int point : {HOOK_CONFIG_LOADED, HOOK_PRERESPMOD, HOOK_POSTRESPMOD}) {
        SCOPED_TRACE(point);
        Hooks h;
        ASSERT_EQ(h.Add(hook_a, point), 1);
        ASSERT_EQ(h.Add(hook_b, point), 1);
        ASSERT_EQ(h.Add(hook_c, point), 1);
        // hook_b is already registered at point, so registering it at point + 1 is refused; that
        // point therefore stays empty and Execute there returns 0 with no calls.
        EXPECT_EQ(h.Add(hook_b, point + 1), 0);
        calls.clear();
        EXPECT_EQ(h.Execute(point, nullptr, nullptr), 1);
        EXPECT_EQ(calls, "ab");
        calls.clear();
        EXPECT_EQ(h.Execute(point + 1, nullptr, nullptr), 0);
        EXPECT_EQ(calls, "");
    }
}

TEST(Hooks, PassesBothPointersAndReturnsTheLastResult) {
    Hooks h;
    ASSERT_EQ(h.Add(hook_args, HOOK_PRERESPMOD), 1);
    ASSERT_EQ(h.Add(hook_a, HOOK_PRERESPMOD), 1);
    calls.clear();
    char first[] = "x", second[] = "y";
    // hook_args sees the two pointers in the order given and returns 2, which does not stop the
    // chain; hook_a then runs and its 0 is what Execute returns.
    EXPECT_EQ(h.Execute(HOOK_PRERESPMOD, first, second), 0);
    EXPECT_EQ(calls, "xya");
    EXPECT_EQ(h.Remove(hook_args), 1);
    EXPECT_EQ(h.Remove(hook_args), 0);
}
