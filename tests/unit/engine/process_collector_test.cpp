/*
 * Feeds hand-written stat, limits and boot-time text to the three parsers and checks the values
 * they read. Input that lacks the wanted number has to come back as nullopt rather than as zero.
 * The last test runs the collector on the live test process, whose figures can't be known ahead,
 * so it checks the names, the number of series and the signs.
 */
#include "internal/engine/process_collector.hpp"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <set>
#include <string>

namespace quorvane::engine {
namespace {

// Fields 1-24 of a stat line; utime 14 = 250, stime 15 = 50, starttime 22 = 12345,
// vsize 23 = 987654321, rss 24 = 4321. Priority and nice are negative.
std::string statLine(const std::string& comm) {
    return "4242 (" + comm +
           ") S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 -20 -5 7 0 12345 987654321 4321 "
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ParseProcessStat, ReadsTheFieldsAfterTheCommandName) {
    // The name stands unescaped between the parentheses and may hold blanks and parentheses
    // itself. With "x) (y" the numbered fields start after the last ')', not the first.
    for (const std::string comm : {"quorvane", "a b", "x) (y", ")", ""}) {
        const auto stat = ParseProcessStat(statLine(comm));
        ASSERT_TRUE(stat.has_value()) << comm;
        EXPECT_EQ(stat->userTicks, 250u) << comm;
        EXPECT_EQ(stat->systemTicks, 50u) << comm;
        EXPECT_EQ(stat->startTicks, 12345u) << comm;
        EXPECT_EQ(stat->virtualBytes, 987654321u) << comm;
        EXPECT_EQ(stat->residentPages, 4321u) << comm;
    }
}

TEST(ParseProcessStat, RejectsTextThatIsNoStatLine) {
    // In turn: no text, no parentheses, too few fields, and a line that reaches rss but has "x" as
    // field 14, utime.
    for (const char* text : {"", "4242 quorvane S 1", "4242 (q) S 1 2 3",
                             "4242 (q) S 1 4242 4242 0 "
                             "-1 4194560 100 0 0 0 x 50 0 0 20 0 7 0 12345 987654321 4321"}) {
        EXPECT_FALSE(ParseProcessStat(text).has_value()) << text;
    }
}

TEST(ParseMaxOpenFiles, TakesTheSoftLimit) {
    const std::string limits =
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max cpu time              unlimited            unlimited            seconds   \n"
        "Max open files            1024                 524288               files     \n";
    EXPECT_EQ(ParseMaxOpenFiles(limits), 1024u);
    // "unlimited" has no number to report, so it gives nullopt, just as a missing line does.
    EXPECT_EQ(
        ParseMaxOpenFiles("Max open files            unlimited            unlimited  files\n"),
        std::nullopt);
    EXPECT_EQ(ParseMaxOpenFiles("Max cpu time 1 1 seconds\n"), std::nullopt);
}

TEST(ParseBootTime, FindsTheBtimeLine) {
    EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
    // The key has to match whole: btime_x begins with btime but doesn't count.
    EXPECT_EQ(ParseBootTime("cpu 1\nbtime_x 5\n"), std::nullopt);
    EXPECT_EQ(ParseBootTime(""), std::nullopt);
}

TEST(ProcessCollector, ReportsEverySeriesOfThisProcess) {
    const auto families = ProcessCollector().Collect();
    std::set<std::string> names;
    for (const auto& f : families) {
        names.insert(f.name);
        ASSERT_EQ(f.metric.size(), 1u) << f.name;
        // A metric has a slot for each type and the unused ones stay 0, so the family's type
        // decides which to read.
        const double v = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value
                                                                   : f.metric[0].gauge.value;
        EXPECT_GE(v, 0) << f.name;
        // CPU time is counted in ticks, so a young process may still show 0.
        if (f.name != "process_cpu_seconds_total") {
            EXPECT_GT(v, 0) << f.name;
        }
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"process_cpu_seconds_total", "process_resident_memory_bytes",
                                     "process_virtual_memory_bytes", "process_open_fds",
                                     "process_max_fds", "process_start_time_seconds"}));
}

}  // namespace
}  // namespace quorvane::engine
