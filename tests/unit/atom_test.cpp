/*
 * Checks the holder count of Atom. A new object has its creator as its one holder. New adds a
 * holder and returns the same object. Delete removes a holder and reports whether none remain,
 * leaving the deletion to the caller, as drop does. All count changes here happen under atomlock,
 * and the threaded tests check that the count ends exact and the object is destroyed once.
 */
#include "atom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A shared object as the statistics and rate-limit groups are.
struct Shared : Atom {
    // The counter belongs to the test and outlives the object, so a destruction can be checked
    // after the object is gone.
    explicit Shared(std::atomic<int> &destroyed) : destroyed(destroyed) {}
    ~Shared() { destroyed++; }
    std::atomic<int> &destroyed;
};

// Drops one reference as every holder does, destroying the object on the last one.
void drop(Shared *obj) {
    std::lock_guard guard(atomlock);
    // The unique_ptr lives only for this statement, so the object is deleted right here, and only
    // when Delete reported the last holder.
    if (obj->Delete()) std::unique_ptr<Shared> gone(obj);
}

}  // namespace

TEST(Atom, CountsHolders) {
    std::atomic<int> destroyed{0};
    auto *obj = std::make_unique<Shared>(destroyed).release();
    {
        std::lock_guard guard(atomlock);
        EXPECT_EQ(obj->count_get(), 1);
        EXPECT_EQ(obj->New(), obj);
        EXPECT_EQ(obj->count_get(), 2);
        EXPECT_FALSE(obj->Delete());
    }
    EXPECT_EQ(destroyed, 0);
    drop(obj);
    EXPECT_EQ(destroyed, 1);
}

TEST(AtomDeathTest, DestroyingAHeldObjectIsFatal) {
    // The fatal assertion stops the process through the orderly stop, with status 1.
    EXPECT_EXIT(
        {
            Atom held;
            (void)held.New();
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            Atom fresh;  // its creator never let go
        },
        testing::ExitedWithCode(1), "");
}

TEST(Atom, EightThreadsTakeAndDropReferences) {
    std::atomic<int> destroyed{0};
    auto *obj = std::make_unique<Shared>(destroyed).release();
    constexpr int THREADS = 8, ROUNDS = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++)
        workers.emplace_back([obj] {
            std::vector<Shared *> refs;
            for (int i = 0; i < ROUNDS; i++) {
                {
                    std::lock_guard guard(atomlock);
                    refs.push_back(static_cast<Shared *>(obj->New()));
                }
                // Rounds 2, 5, ..., 1997 drop at once: 666 of the 2000 references, leaving 1334
                // per worker for the final loop.
                if (i % 3 == 2) {
                    drop(refs.back());
                    refs.pop_back();
                }
            }
            for (Shared *r : refs) drop(r);
        });
    for (auto &w : workers) w.join();
    {
        std::lock_guard guard(atomlock);
        EXPECT_EQ(obj->count_get(), 1);
    }
    EXPECT_EQ(destroyed, 0);
    drop(obj);
    EXPECT_EQ(destroyed, 1);
}

TEST(Atom, LastOfManyConcurrentDropsDestroysOnce) {
    std::atomic<int> destroyed{0};
    auto *obj = std::make_unique<Shared>(destroyed).release();
    constexpr int THREADS = 8, EACH = 500;
    {
        std::lock_guard guard(atomlock);
        // 3999 extra holders plus the creator make 4000, exactly the 8 × 500 drops, so only the
        // very last drop finds the count at zero.
        for (int i = 0; i < THREADS * EACH - 1; i++) (void)obj->New();
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++)
        workers.emplace_back([obj] {
            for (int i = 0; i < EACH; i++) drop(obj);
        });
    for (auto &w : workers) w.join();
    EXPECT_EQ(destroyed, 1);
}
