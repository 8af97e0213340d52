/*
 * Checks RowPool's promises: every index runs exactly once for any mix of pool size and run count,
 * a pool of one stays on the calling thread, concurrent callers each get back only their own
 * finished runs, and the default size follows the processors the process may use. The affinity
 * test changes the whole process's affinity and always puts it back before asserting on the
 * result.
 */
#include "core/encode/row_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/encode/cpu_quota.hpp"
#include "core/encode/x264_threads.hpp"

namespace tovimar {
namespace {

TEST(RowPool, RunsEveryIndexExactlyOnce) {
    // One worker takes run()'s inline path; 3 and 8 use threads. Run counts 0 (early return), 1
    // (inline), and 100 (many runs per thread) cover each branch.
    for (unsigned workers : {1u, 3u, 8u}) {
        RowPool pool(workers);
        for (unsigned runs : {0u, 1u, 3u, 8u, 100u}) {
            // Atomic counters, because runs land on several threads; a 2 would show an index
            // claimed twice, a 0 a skipped one.
            std::vector<std::atomic<int>> calls(runs);
            auto job = [&](unsigned index) { calls[index].fetch_add(1); };
            pool.run(runs, job);
            for (unsigned i = 0; i < runs; ++i) {
                ASSERT_EQ(calls[i].load(), 1) << workers << " workers, run " << i << " of " << runs;
            }
        }
    }
}

TEST(RowPool, PoolOfOneWorksOnTheCallingThread) {
    RowPool pool(1);
    EXPECT_EQ(pool.workers(), 1u);
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    // With no threads started, run() loops on the caller, so the id never differs.
    auto job = [&](unsigned) { elsewhere = elsewhere || std::this_thread::get_id() != caller; };
    pool.run(5, job);
    EXPECT_FALSE(elsewhere);
}

TEST(RowPool, SeveralCallersShareOnePoolAndEachWaitsForItsOwnRuns) {
    RowPool pool(4);
    constexpr int kCallers = 4;
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                // A fresh array each round: all seven counts at 1 when run() returns shows it
                // waited for its own batch, even while other callers' batches share the workers.
                auto counts = std::make_unique<std::atomic<int>[]>(7);
                auto job = [&](unsigned index) { counts[index].fetch_add(1); };
                pool.run(7, job);
                for (int i = 0; i < 7; ++i) {
                    if (counts[i].load() != 1) {
                        failures.fetch_add(1);
                    }
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(RowPool, DefaultIsTheProcessorsThisProcessMayUseCappedAtEight) {
    const unsigned workers = RowPool::default_workers();
    EXPECT_GE(workers, 1u);
    EXPECT_LE(workers, 8u);

    // Confined to two processors: two workers, the caller and one thread.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // The two-processor case is skipped when affinity or the CPU quota allows fewer than two,
    // since usable_cores() would then give less than 2.
    if (CPU_COUNT(&all) >= 2 &&
        cpu_quota_cores("/").value_or(std::numeric_limits<unsigned>::max()) >= 2) {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        const unsigned confined = RowPool::default_workers();
        // The old affinity is restored before the expectation, so a mismatch does not leave the
        // rest of the test confined.
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(confined, 2u);
    }

    // Confined to one processor, as `taskset -c 0` confines it: one worker, the caller.
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned confined = RowPool::default_workers();
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    // One allowed processor gives 1 whatever the quota, because usable_cores() clamps the quota to
    // at least 1.
    EXPECT_EQ(confined, 1u);
}

}  // namespace
}  // namespace tovimar
