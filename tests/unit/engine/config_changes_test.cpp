/*
 * Checks how ConfigChanges folds change signals into reload runs and how it shuts down. The reload
 * callback counts its runs and blocks on a future, which lets a test hold a run open while it
 * sends more signals.
 */
#include "internal/engine/config_changes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/support/loopback_peers.hpp"

namespace quorvane::engine {
namespace {

using testing::WaitUntil;

// A burst during a reload gives one more reload, not one per change.
TEST(ConfigChanges, BurstDuringAReloadGivesOneMore) {
    std::atomic<int> runs = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ConfigChanges changes([&] {
        if (++runs == 1) released.wait();
    });
    changes.Changed();
    // The first run must have begun before the burst, or some signals could merge into it and the
    // count would not be fixed.
    ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
    // All 50 signals arrive while run 1 is held, so they collapse into run 2.
    for (int i = 0; i < 50; ++i) changes.Changed();
    release.set_value();
    changes.Wait();
    EXPECT_EQ(runs, 2);

    changes.Changed();
    changes.Wait();
    EXPECT_EQ(runs, 3);  // a later change reloads again
}

TEST(ConfigChanges, CloseWaitsForTheRunningReloadAndIgnoresLaterChanges) {
    std::atomic<int> runs = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ConfigChanges changes([&] {
        ++runs;
        released.wait();
    });
    changes.Changed();
    ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
    changes.Changed();  // due, dropped by Close
    auto closed = std::async(std::launch::async, [&] { changes.Close(); });
    // Close() is still blocked after 50 ms because the held reload has not returned.
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    closed.get();
    changes.Changed();
    changes.Wait();
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace quorvane::engine
