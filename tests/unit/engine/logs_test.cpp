/*
 * Exercises the ring buffer that keeps the latest log entries, the JSON form of those entries and
 * the process-wide logger. Tests write through Info, Warn and Error, or through an accessor that
 * takes any level, then compare what GetLogs returns, oldest entry first. Most tests create a
 * buffer of their own; the last one uses the shared logger and depends on an entry written during
 * static initialisation.
 */
#include "internal/engine/logs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/models/json_form.hpp"
#include "internal/platform/json/serialize.hpp"

namespace quorvane::engine {

// Gives the tests addLog with a level of their choice, which Info, Warn and Error do not offer.
class LogBufferAccess {
  public:
    static void addLog(LogBuffer& b, LogLevel level, std::string message) {
        b.addLog(std::move(level), std::move(message));
    }
};

namespace {

// Logging from a static initialiser of another translation unit must find the buffer ready.
const bool loggedDuringStaticInit = (Logger().Info("logged during static initialisation"), true);

std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.Message);
    return out;
}

// Both ends are included, so numbered(2, 4) is m2, m3, m4. It matches the messages the ring tests
// write.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
    return out;
}

TEST(LogBuffer, FreshBufferReturnsPresentEmptyList) {
    auto buffer = NewLogBuffer(1000);
    EXPECT_TRUE(buffer->GetLogs().empty());
}

struct RingCase {
    int64_t capacity;
    int written;
    int firstKept;  // 1-based number of the oldest entry expected back
};

class LogRing : public ::testing::TestWithParam<RingCase> {};

// Messages are numbered from 1 in the order written, so a wrong start position or a wrong order
// after wrapping shows up in the comparison.
TEST_P(LogRing, KeepsLatestEntriesOldestFirst) {
    const RingCase c = GetParam();
    auto buffer = NewLogBuffer(c.capacity);
    for (int i = 1; i <= c.written; ++i) buffer->Info("m" + std::to_string(i));
    EXPECT_EQ(messages(buffer->GetLogs()), numbered(c.firstKept, c.written));
}

// The oldest survivor is written - capacity + 1 once the ring has wrapped: 2500 entries in 1000
// slots leave 1501 to 2500. Capacities of 0 and -3 behave as 1, so only the last entry remains.
INSTANTIATE_TEST_SUITE_P(Capacities, LogRing,
                         ::testing::Values(RingCase{1000, 3, 1},     // A B C
                                           RingCase{1000, 999, 1},   // one short of full
                                           RingCase{1000, 1000, 1},  // full, head back at 0
                                           RingCase{1000, 1001, 2},  // oldest replaced
                                           RingCase{1000, 2500, 1501},
                                           RingCase{1, 5, 5},  // single slot
                                           RingCase{0, 4, 4},  // taken as 1 slot
                                           RingCase{-3, 2, 2}));

TEST(LogBuffer, LevelsAreStoredAsGiven) {
    auto buffer = NewLogBuffer(10);
    buffer->Info("i");
    buffer->Warn("w");
    buffer->Error("e");
    // Levels are plain strings and are not checked against a known set; even an empty one is
    // stored unchanged.
    LogBufferAccess::addLog(*buffer, "DEBUG", "d");
    LogBufferAccess::addLog(*buffer, "", "none");
    const auto logs = buffer->GetLogs();
    ASSERT_EQ(logs.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> want{
        {"INFO", "i"}, {"WARN", "w"}, {"ERROR", "e"}, {"DEBUG", "d"}, {"", "none"}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(logs[i].Level, want[i].first) << i;
        EXPECT_EQ(logs[i].Message, want[i].second) << i;
    }
}

TEST(LogBuffer, TimestampsAreTakenAtStoreTimeInOrder) {
    // Five writes into three slots make the ring wrap, so the order of timestamps is also checked
    // across the point where old entries were replaced.
    auto buffer = NewLogBuffer(3);
    const fmt::Time before = fmt::Time::Now();
    for (int i = 0; i < 5; ++i) buffer->Info("x");
    const fmt::Time after = fmt::Time::Now();
    // Seconds and nanoseconds are compared as a pair, seconds first. Equal values are allowed
    // below, since two writes can fall on the same clock reading.
    auto key = [](const fmt::Time& t) { return std::pair(t.unixSeconds, t.nanos); };
    const auto logs = buffer->GetLogs();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_LE(key(before), key(logs.front().Timestamp));
    for (size_t i = 1; i < logs.size(); ++i) {
        EXPECT_LE(key(logs[i - 1].Timestamp), key(logs[i].Timestamp));
    }
    EXPECT_LE(key(logs.back().Timestamp), key(after));
    EXPECT_EQ(logs.front().Timestamp.offsetSeconds, before.offsetSeconds);
}

TEST(LogBuffer, ResultIsASnapshot) {
    auto buffer = NewLogBuffer(2);
    buffer->Info("a");
    // Taken while the ring holds only "a". The two later writes fill both slots and overwrite that
    // entry, so a result sharing storage with the buffer would change.
    auto snapshot = buffer->GetLogs();
    buffer->Info("b");
    buffer->Info("c");
    EXPECT_EQ(messages(snapshot), std::vector<std::string>{"a"});
    EXPECT_EQ(messages(buffer->GetLogs()), (std::vector<std::string>{"b", "c"}));
}

// Writers race each other and a reader; every entry must come back whole, and each
// writer's entries in the order it wrote them.
TEST(LogBuffer, ConcurrentWritersProduceCompleteEntries) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    // Room for exactly 4000 entries, so nothing is overwritten and the final count can be exact.
    auto buffer = NewLogBuffer(kThreads * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&buffer, t] {
            const std::string prefix = "thread " + std::to_string(t) + " entry ";
            for (int i = 0; i < kPerThread; ++i) buffer->Warn(prefix + std::to_string(i));
        });
    }
    // Reads while the writers are running. A failed ASSERT here leaves only this lambda, so the
    // thread still ends and can be joined.
    threads.emplace_back([&buffer] {
        for (int i = 0; i < 50; ++i) {
            for (const auto& e : buffer->GetLogs()) ASSERT_EQ(e.Level, "WARN");
        }
    });
    for (auto& th : threads) th.join();

    // Holds the entry number expected next from each writer. Entries of different threads may
    // interleave freely, but within one thread they must run 0, 1, 2 without gaps.
    std::vector<int> next(kThreads, 0);
    const auto logs = buffer->GetLogs();
    ASSERT_EQ(logs.size(), static_cast<size_t>(kThreads * kPerThread));
    for (const auto& e : logs) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(e.Message.c_str(), "thread %d entry %d", &t, &i), 2) << e.Message;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    }
}

TEST(LogEntryJson, WritesTimestampLevelMessageInOrder) {
    struct Case {
        fmt::Time time;
        std::string text;
    };
    // The first case has microseconds and no offset, giving six fraction digits and "Z". The
    // second has zero nanoseconds, so the fraction is left out, and an offset of 3600 seconds
    // moves the shown hour from 00 to 01.
    for (const Case& c : {Case{{1766275200, 123456000, 0}, "2025-12-21T00:00:00.123456Z"},
                          Case{{1766275200, 0, 3600}, "2025-12-21T01:00:00+01:00"}}) {
        const LogEntry entry{c.time, "WARN", "HealthCheck FAILED for a <b> (10.0.0.1:80)"};
        EXPECT_EQ(json::Serialize(models::ToJson(entry)),
                  "{\"timestamp\":\"" + c.text +
                      "\",\"level\":\"WARN\",\"message\":\"HealthCheck FAILED for a "
                      "\\u003cb\\u003e (10.0.0.1:80)\"}");
    }
    EXPECT_EQ(json::Serialize(models::ToJson(NewLogBuffer(5)->GetLogs())), "[]");
}

TEST(Logger, IsOneProcessWideBufferOfAThousand) {
    LogBuffer& logger = Logger();
    EXPECT_EQ(&logger, &Logger());
    ASSERT_TRUE(loggedDuringStaticInit);
    ASSERT_FALSE(logger.GetLogs().empty());
    // Must be checked before the loop below, whose 1001 writes push this entry out. With 1000
    // slots they also replace m1, leaving m2 to m1001.
    EXPECT_EQ(logger.GetLogs().front().Message, "logged during static initialisation");
    for (int i = 1; i <= 1001; ++i) logger.Info("m" + std::to_string(i));
    EXPECT_EQ(messages(logger.GetLogs()), numbered(2, 1001));
}

}  // namespace
}  // namespace quorvane::engine
