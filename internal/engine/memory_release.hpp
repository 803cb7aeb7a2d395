#pragma once
// Hands heap memory that a burst has freed back to the system. The allocator keeps what is
// freed in its per-thread arenas, resident, for reuse: after a few thousand TLS connections
// at once that is hundreds of MB that nothing may need again. Trimming returns the free
// pages but locks each arena while it works (some 100 ms for 500 MB), so it runs only on a
// quiet tick after a burst, on a thread that carries no traffic.

#include <cstddef>
#include <limits>

namespace quorvane::engine {

class MemoryRelease {
  public:
    // Called every few seconds from one thread. Trims when `burstEnded` (the caller saw a
    // burst of its own end), or when the resident memory beyond what is in use has grown by
    // a burst's worth since the last trim and the memory in use has not grown since the
    // last call.
    void Tick(bool burstEnded);

  private:
    std::size_t keptAfterTrim_ = std::numeric_limits<std::size_t>::max();
    std::size_t inUseAtTick_ = 0;
};

}  // namespace quorvane::engine
