/*
 * Exercises one-time cancellation with its callbacks, and a pool that runs several io_contexts,
 * each on its own thread. Callbacks may call back into the context that runs them, and a wait ends
 * whether the cancel comes before or after it starts. Pool tests that wait on a future would hang,
 * not fail, if no thread ran the chosen context.
 */
#include "internal/platform/net/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/net/worker_pool.hpp"

namespace quorvane::net {
namespace {

TEST(Context, CancelRunsEachCallbackOnceAndOnlyRegisteredOnes) {
    auto ctx = Context::Make();
    int first = 0;
    int forgotten = 0;
    ctx->OnCancel([&] { ++first; });
    const uint64_t id = ctx->OnCancel([&] { ++forgotten; });
    ctx->Forget(id);
    EXPECT_FALSE(ctx->Cancelled());

    ctx->Cancel();
    ctx->Cancel();
    EXPECT_TRUE(ctx->Cancelled());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(forgotten, 0);
}

TEST(Context, RegistrationAfterCancelRunsAtOnce) {
    auto ctx = Context::Make();
    ctx->Cancel();
    bool ran = false;
    // An id of 0 tells the caller that nothing stayed registered, so there is nothing to forget
    // later.
    EXPECT_EQ(ctx->OnCancel([&] { ran = true; }), 0u);
    EXPECT_TRUE(ran);
}

TEST(Context, CallbackMayTouchTheContextItself) {
    auto ctx = Context::Make();
    bool nested = false;
    uint64_t id = 0;
    // The lambda reads id by reference when Cancel runs it, after the assignment is done.
    // Forgetting itself and registering again from inside would deadlock if Cancel held a plain
    // mutex during callbacks.
    id = ctx->OnCancel([&] {
        ctx->Forget(id);
        ctx->OnCancel([&] { nested = true; });
    });
    ctx->Cancel();
    EXPECT_TRUE(nested);
}

TEST(Context, WaitReturnsOnceAnotherThreadCancels) {
    auto ctx = Context::Make();
    std::thread canceller([ctx] { ctx->Cancel(); });
    ctx->Wait();
    EXPECT_TRUE(ctx->Cancelled());
    canceller.join();
    ctx->Wait();  // already cancelled: returns at once
}

TEST(WorkerPool, NextVisitsEveryContextInTurn) {
    WorkerPool pool(3);
    ASSERT_EQ(pool.Size(), 3u);
    std::vector<boost::asio::io_context*> picked;
    for (int i = 0; i < 6; ++i) picked.push_back(&pool.Next());
    // Six picks from three contexts must repeat with period three, so pick 0 equals pick 3. The
    // set below rules out one context being returned each time.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(picked[i], picked[i + 3]);
    EXPECT_EQ(std::set<boost::asio::io_context*>(picked.begin(), picked.begin() + 3).size(), 3u);
}

TEST(WorkerPool, EveryContextRunsOnAThreadOfItsOwn) {
    WorkerPool pool(4);
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < pool.Size(); ++i) {
        // The future carries the id of the thread that ran the function. Comparing ids works
        // because the pool's threads are all still alive; the id of a finished thread may be
        // reused.
        auto where = boost::asio::post(
            pool.At(i), boost::asio::use_future([] { return std::this_thread::get_id(); }));
        threads.insert(where.get());
    }
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, ZeroThreadsStillGivesOneContext) {
    WorkerPool pool(0);
    EXPECT_EQ(pool.Size(), 1u);
    auto done = boost::asio::post(pool.Next(), boost::asio::use_future([] { return 7; }));
    EXPECT_EQ(done.get(), 7);
}

// Work still waiting on the second context holds a timer of the first: the pool ends that
// work while the first context still exists (a sanitizer build shows the use after free).
TEST(WorkerPool, WorkLeftOnOneContextMayHoldObjectsOfAnother) {
    using boost::asio::steady_timer;
    // A weak pointer watches the timer without keeping it alive.
    std::weak_ptr<steady_timer> held;
    {
        WorkerPool pool(2);
        auto timer = std::make_shared<steady_timer>(pool.At(0), steady_timer::time_point::max());
        timer->async_wait([](const boost::system::error_code&) {});
        held = timer;
        // Holds itself too, so only the end of its context's work lets go of it.
        auto parked = std::make_shared<steady_timer>(pool.At(1), steady_timer::time_point::max());
        // Once the local pointers go, this handler on the second context holds the last reference
        // to the first context's timer. Destroying that timer needs its own context's timer
        // service, so ending each context completely in turn, first one first, would be too early.
        parked->async_wait([parked, timer](const boost::system::error_code&) {});
    }
    EXPECT_TRUE(held.expired());
}

TEST(WorkerPool, WorkerCountFromEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        std::size_t expected;
    };
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // A value counts only if the whole text is a positive number: 4x is not read as 4 but falls
    // back to the core count, as do 0 and -2.
    const Case cases[] = {{"3", 3},      {"1", 1},    {"0", cores},    {"-2", cores},
                          {"4x", cores}, {"", cores}, {nullptr, cores}};
    for (const Case& c : cases) {
        if (c.value) {
            setenv("QUORVANE_WORKERS", c.value, 1);
        } else {
            unsetenv("QUORVANE_WORKERS");
        }
        EXPECT_EQ(WorkerPool::WorkersFromEnvironment(), c.expected)
            << (c.value ? c.value : "(unset)");
    }
    // The environment belongs to the whole process, so later tests must not inherit a value from
    // here.
    unsetenv("QUORVANE_WORKERS");
}

}  // namespace
}  // namespace quorvane::net
