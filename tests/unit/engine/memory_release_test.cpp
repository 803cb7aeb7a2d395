#include "internal/engine/memory_release.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace quorvane::engine {
namespace {

std::size_t residentBytes() {
    std::size_t pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A burst on a thread of its own (so in an arena of its own) that leaves every 64th block
// allocated: the allocator cannot give the freed pages back by shrinking the arena, and
// keeps them resident.
TEST(MemoryRelease, AQuietTickAfterABurstHandsTheFreedMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps memory its own way";
#endif
    constexpr std::size_t kBlock = 32 * 1024, kBlocks = 6144;  // 192 MiB
    MemoryRelease release;
    release.Tick(false);
    std::vector<char*> blocks;
    std::thread([&] {
        for (std::size_t i = 0; i < kBlocks; ++i) {
            blocks.push_back(new char[kBlock]);
            std::memset(blocks.back(), 1, kBlock);
        }
    }).join();
    release.Tick(false);  // the burst is on: nothing to hand back
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i % 64 != 0) delete[] std::exchange(blocks[i], nullptr);
    }
    const std::size_t afterBurst = residentBytes();
    release.Tick(false);
    EXPECT_LT(residentBytes() + (96u << 20), afterBurst);
    for (char* block : blocks) delete[] block;
}

}  // namespace
}  // namespace quorvane::engine
