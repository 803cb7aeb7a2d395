#pragma once
// Blocks that a worker thread keeps for the next requests: every request takes a backend
// exchange, its head read buffer and two field lists and gives them back; the first two are
// larger than glibc's per-thread cache takes, so through malloc each one went through its
// slower bins. A thread keeps a bounded number of blocks of exactly one size per kind and
// frees the rest.

#include <array>
#include <cstddef>
#include <new>

namespace quorvane::http {

// Freed blocks a thread keeps per kind: about the requests one worker has in flight at once.
inline constexpr std::size_t kKeptBlocks = 64;

// Allocator of T that recycles, on the calling thread, blocks of exactly `Count` T's; other
// counts go to operator new. Stateless: blocks may be freed on any thread.
template <class T, std::size_t Count = 1>
class WorkerBlocks {
  public:
    using value_type = T;
    using is_always_equal = std::true_type;
    template <class U>
    struct rebind {
        using other = WorkerBlocks<U, Count>;
    };

    WorkerBlocks() = default;
    template <class U>
    WorkerBlocks(const WorkerBlocks<U, Count>&) {}

    T* allocate(std::size_t n) {
        if (n == Count && !gone_) {
            Kept& kept = keptHere();
            if (kept.count > 0) return static_cast<T*>(kept.blocks[--kept.count]);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) {
        if (n == Count && !gone_) {
            Kept& kept = keptHere();
            if (kept.count < kept.blocks.size()) {
                kept.blocks[kept.count++] = p;
                return;
            }
        }
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const WorkerBlocks<U, Count>&) const {
        return true;
    }

  private:
    struct Kept {
        std::array<void*, kKeptBlocks> blocks{};
        std::size_t count = 0;
        ~Kept() {
            while (count > 0) ::operator delete(blocks[--count]);
            gone_ = true;  // a block freed later in the thread's exit goes to operator delete
        }
    };
    static Kept& keptHere() {
        thread_local Kept kept;
        return kept;
    }
    static thread_local bool gone_;
};

template <class T, std::size_t Count>
thread_local bool WorkerBlocks<T, Count>::gone_ = false;

}  // namespace quorvane::http
