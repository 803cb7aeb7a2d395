#include "internal/engine/insert_only_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::engine {
namespace {

TEST(InsertOnlyMap, FindsWhatWasInsertedAndNothingElse) {
    InsertOnlyMap<uint64_t, std::string> map;
    EXPECT_EQ(map.Find(7), nullptr);
    std::string& seven = map.FindOrInsert(7, "seven");
    EXPECT_EQ(seven, "seven");
    EXPECT_EQ(map.Find(7), &seven);
    // A second insert of the same key keeps the first value.
    EXPECT_EQ(&map.FindOrInsert(7, "other"), &seven);
    EXPECT_EQ(seven, "seven");
    EXPECT_EQ(map.Find(0), nullptr);
    EXPECT_EQ(map.FindOrInsert(0, "zero"), "zero");
}

// Growth republishes the table; values made before it must stay where they were.
TEST(InsertOnlyMap, ValuesKeepTheirAddressAcrossGrowth) {
    InsertOnlyMap<uint64_t, std::atomic<int64_t>> map;
    std::vector<std::atomic<int64_t>*> addresses;
    for (uint64_t k = 0; k < 1000; ++k) addresses.push_back(&map.FindOrInsert(k * 4096));
    for (uint64_t k = 0; k < 1000; ++k) {
        ASSERT_EQ(map.Find(k * 4096), addresses[k]) << k;
    }
    std::map<uint64_t, int> seen;
    map.ForEach([&seen](uint64_t key, const std::atomic<int64_t>&) { ++seen[key]; });
    ASSERT_EQ(seen.size(), 1000u);
    for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;
}

TEST(InsertOnlyMap, PointerKeysUseIdentity) {
    int a = 0, b = 0;
    InsertOnlyMap<const int*, int> map;
    map.FindOrInsert(&a, 1);
    map.FindOrInsert(&b, 2);
    EXPECT_EQ(*map.Find(&a), 1);
    EXPECT_EQ(*map.Find(&b), 2);
}

// Threads insert overlapping keys at once while the map grows several times: every thread
// must get the same value for a key, and each key must exist once.
TEST(InsertOnlyMap, ConcurrentFirstUsesAgreeOnOneValue) {
    constexpr int kThreads = 8;
    constexpr uint64_t kKeys = 2000;
    InsertOnlyMap<uint64_t, std::atomic<int64_t>> map;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = 0; i < kKeys; ++i) {
                const uint64_t key = (i * 7 + static_cast<uint64_t>(t) * 101) % kKeys;
                auto& v = map.FindOrInsert(key);
                v.fetch_add(1);
                ASSERT_EQ(map.Find(key), &v);
            }
        });
    }
    for (auto& th : threads) th.join();
    int64_t total = 0;
    size_t entries = 0;
    map.ForEach([&](uint64_t, const std::atomic<int64_t>& v) {
        ++entries;
        total += v.load();
        EXPECT_EQ(v.load(), kThreads);  // each thread touched every key once
    });
    EXPECT_EQ(entries, kKeys);
    EXPECT_EQ(total, kThreads * static_cast<int64_t>(kKeys));
}

}  // namespace
}  // namespace quorvane::engine
