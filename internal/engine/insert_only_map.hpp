#pragma once
// A map that only grows, for state keyed by a small set of ids or record addresses that the
// traffic path reads on every pick or request. Lookups of present keys are lock-free; the
// mutex is taken only to insert a key seen for the first time. Values never move once made,
// and every table ever published stays alive until the map dies, so a reader never sees
// freed memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::engine {

template <class Key, class Value>
class InsertOnlyMap {
    static_assert(std::is_integral_v<Key> || std::is_pointer_v<Key>);

  public:
    InsertOnlyMap() { publish(std::make_unique<Table>(kInitialSlots)); }
    InsertOnlyMap(const InsertOnlyMap&) = delete;
    InsertOnlyMap& operator=(const InsertOnlyMap&) = delete;

    // The value of `key`, or null when absent. Lock-free.
    Value* Find(Key key) const {
        const Node* node = table_.load(std::memory_order_acquire)->find(key);
        return node ? &node->value : nullptr;
    }

    // The value of `key`; when absent, made from `args` and inserted unless another thread
    // inserted it first (then that one is returned).
    template <class... Args>
    Value& FindOrInsert(Key key, Args&&... args) {
        if (Value* v = Find(key)) return *v;
        std::lock_guard lock(mu_);
        if (const Node* node = table_.load(std::memory_order_relaxed)->find(key)) {
            return node->value;
        }
        nodes_.push_back(std::make_unique<Node>(key, std::forward<Args>(args)...));
        Node* node = nodes_.back().get();
        if (2 * nodes_.size() > tables_.back()->size()) {
            grow();  // the new table already holds `node`
        } else {
            tables_.back()->insert(node);
        }
        return node->value;
    }

    // Calls f(key, value) for every entry; entries inserted meanwhile may or may not be seen.
    template <class F>
    void ForEach(F&& f) const {
        const Table* t = table_.load(std::memory_order_acquire);
        for (size_t i = 0; i < t->size(); ++i) {
            if (const Node* node = t->slot(i)) f(node->key, node->value);
        }
    }

  private:
    static constexpr size_t kInitialSlots = 16;

    struct Node {
        template <class... Args>
        explicit Node(Key k, Args&&... args) : key(k), value(std::forward<Args>(args)...) {}
        const Key key;
        mutable Value value;
    };

    // Open addressing with linear probing; at most half full, so every probe ends at a null.
    class Table {
      public:
        explicit Table(size_t slots) : mask_(slots - 1), slots_(slots) {}
        size_t size() const { return mask_ + 1; }
        const Node* slot(size_t i) const { return slots_[i].load(std::memory_order_acquire); }

        const Node* find(Key key) const {
            for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
                const Node* node = slot(i);
                if (node == nullptr || node->key == key) return node;
            }
        }
        void insert(const Node* node) {  // under the map's mutex
            size_t i = hash(node->key) & mask_;
            while (slots_[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & mask_;
            slots_[i].store(node, std::memory_order_release);
        }

      private:
        static size_t hash(Key key) {
            uint64_t x;
            if constexpr (std::is_pointer_v<Key>) {
                x = reinterpret_cast<uintptr_t>(key);
            } else {
                x = static_cast<uint64_t>(key);
            }
            // splitmix64 finaliser: neighbouring ids and aligned addresses spread out.
            x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
            x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
            return static_cast<size_t>(x ^ (x >> 31));
        }

        size_t mask_;
        std::vector<std::atomic<const Node*>> slots_;
    };

    void grow() {  // under mu_
        auto bigger = std::make_unique<Table>(2 * tables_.back()->size());
        for (const auto& node : nodes_) bigger->insert(node.get());
        publish(std::move(bigger));
    }
    void publish(std::unique_ptr<Table> table) {
        tables_.push_back(std::move(table));
        table_.store(tables_.back().get(), std::memory_order_release);
    }

    std::atomic<const Table*> table_{nullptr};  // the newest of tables_
    std::mutex mu_;                             // guards nodes_ and tables_
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::unique_ptr<Table>> tables_;
};

}  // namespace quorvane::engine
