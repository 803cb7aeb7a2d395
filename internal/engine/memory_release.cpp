#include "internal/engine/memory_release.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace quorvane::engine {
namespace {

// Resident memory kept beyond this growth is left for the allocator to reuse.
constexpr std::size_t kBurstBytes = 64u << 20;

struct Heap {
    std::size_t inUse = 0;
    std::size_t kept = 0;  // resident, but not in use by any allocation
};

Heap measure() {
    const struct mallinfo2 info = ::mallinfo2();
    std::size_t pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    resident *= static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t used = info.uordblks + info.hblkhd;
    return {info.uordblks, resident > used ? resident - used : 0};
}

}  // namespace

void MemoryRelease::Tick(bool burstEnded) {
    const Heap heap = measure();
    const bool quiet = heap.inUse <= inUseAtTick_;
    inUseAtTick_ = heap.inUse;
    // Pages taken up again lower the mark, so a later burst is measured from there.
    keptAfterTrim_ = std::min(keptAfterTrim_, heap.kept);
    if (!burstEnded && !(quiet && heap.kept >= keptAfterTrim_ + kBurstBytes)) return;
    ::malloc_trim(0);
    keptAfterTrim_ = measure().kept;
}

}  // namespace quorvane::engine
