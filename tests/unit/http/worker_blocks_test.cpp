// The worker's kept blocks: a block of the kept size comes back to the thread that freed it,
// other sizes and blocks beyond the bound go to the heap, and a thread's blocks stay its own.

#include "internal/platform/http/worker_blocks.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace quorvane::http {
namespace {

struct Probe {
    char bytes[96];
};

TEST(WorkerBlocks, ReusesKeptSizeOnlyOnTheFreeingThread) {
    WorkerBlocks<Probe> alloc;
    Probe* first = alloc.allocate(1);
    alloc.deallocate(first, 1);
    // Kept here, so another thread gets a block of its own.
    Probe* other = nullptr;
    std::thread([&] { other = WorkerBlocks<Probe>().allocate(1); }).join();
    EXPECT_NE(other, first);
    EXPECT_EQ(alloc.allocate(1), first);
    alloc.deallocate(other, 1);  // any thread may free a block

    // Two at once is not the kept size: that block goes back to the heap.
    Probe* pair = alloc.allocate(2);
    alloc.deallocate(pair, 2);
    alloc.deallocate(first, 1);
    EXPECT_EQ(alloc.allocate(1), first);
    alloc.deallocate(first, 1);

    // Freed beyond the bound: only the first kKeptBlocks come back, the rest are released.
    std::vector<Probe*> taken;
    for (std::size_t i = 0; i < kKeptBlocks + 8; ++i) taken.push_back(alloc.allocate(1));
    const std::set<Probe*> freed(taken.begin(), taken.end());
    for (Probe* p : taken) alloc.deallocate(p, 1);
    std::size_t again = 0;
    std::vector<Probe*> retaken;
    for (std::size_t i = 0; i < kKeptBlocks; ++i) {
        retaken.push_back(alloc.allocate(1));
        again += freed.count(retaken.back());
    }
    EXPECT_EQ(again, kKeptBlocks);
    for (Probe* p : retaken) alloc.deallocate(p, 1);
}

TEST(WorkerBlocks, ServesAnAllocatorAwareContainerOfOtherCounts) {
    // A flat buffer's allocator of char, kept at one size: every other size still works.
    std::vector<char, WorkerBlocks<char, 4096>> bytes;
    for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>(i));
    EXPECT_EQ(bytes.size(), 10000u);
    EXPECT_EQ(bytes[9999], static_cast<char>(9999));
}

}  // namespace
}  // namespace quorvane::http
