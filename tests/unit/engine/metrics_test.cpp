/*
 * Checks the request metrics in both forms they are read in: JSON values for an overview or a
 * single load balancer, and Prometheus text. Tests feed RecordRequest with a load balancer id, a
 * latency and an error flag, then compare the figures or search the serialised text for expected
 * lines. Most use a registry of their own so that counts start at zero, while the last test goes
 * through the process-wide one. Two tests also pass the text to promtool, which must be installed
 * for them to succeed.
 */
#include "internal/engine/metrics.hpp"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/json/serialize.hpp"

namespace quorvane::engine {
namespace {

using namespace std::chrono_literals;
using Map = std::map<std::string, boost::json::value>;

// Collects the registry's current state and renders it in the Prometheus text format, so each call
// shows the counts at that moment.
std::string exposition(const MetricsRegistry& r) {
    return prometheus::TextSerializer().Serialize(r.Collect());
}

// `promtool check metrics` over `text`: its exit status and what it printed.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
    // Has to be a writable array, because mkstemp replaces the X characters in place with the name
    // it created.
    char path[] = "/tmp/quorvane-metrics-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {-1, "mkstemp failed"};
    // Only the unique name is needed; the stream below opens the file again by path. That stream
    // is a temporary, so the text is flushed and closed before the command reads it.
    close(fd);
    std::ofstream(path) << text;
    const std::string out = std::string(path) + ".out";
    // Both output streams go into one file, so the complaints can be shown when a check fails.
    const std::string cmd = "promtool check metrics < " + std::string(path) + " > " + out + " 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream in(out);
    std::string printed((std::istreambuf_iterator<char>(in)), {});
    std::remove(path);
    std::remove(out.c_str());
    // std::system returns a wait status, not the exit code itself. A normal exit gives its code,
    // and an end by signal gives -1. If the shell cannot find promtool the code is 127, which also
    // fails the callers' check for 0.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
}

// The added newline ties the match to the end of a line: a search for a sample ending in "} 1"
// does not accept "} 10".
bool contains(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
}

TEST(MetricsRegistry, OverviewBeforeAnyRequestIsZeroAndEchoesCounts) {
    MetricsRegistry r;
    // The backend counts are passed in by the caller and returned as given. With no requests the
    // average and the rate are 0 rather than the result of a division by zero.
    EXPECT_EQ(r.GetOverview(2, 5), (Map{{"total_requests", uint64_t{0}},
                                        {"healthy_backends", int64_t{2}},
                                        {"total_backends", int64_t{5}},
                                        {"average_latency_ms", uint64_t{0}},
                                        {"error_rate_percent", 0.0}}));
    // A registry without any recorded request exposes no text at all, not even HELP and TYPE
    // lines.
    EXPECT_EQ(exposition(r), "");
}

struct Request {
    std::chrono::nanoseconds latency;
    bool isError;
};

// The expected figures hold for the single load balancer and for the overview alike, since all
// requests of a case go to one id.
struct FiguresCase {
    std::string name;
    std::vector<Request> requests;
    uint64_t total;
    uint64_t averageMs;
    double ratePercent;
};

class MetricsFigures : public ::testing::TestWithParam<FiguresCase> {};

TEST_P(MetricsFigures, AverageTruncatesAndRateIsExact) {
    const FiguresCase& c = GetParam();
    MetricsRegistry r;
    for (const Request& q : c.requests) r.RecordRequest(9, q.latency, q.isError);
    const Map want{{"total_requests", c.total},
                   {"average_latency_ms", c.averageMs},
                   {"error_rate_percent", c.ratePercent}};
    // Whole-map equality also proves that the per-balancer result has no keys beyond these three,
    // so the backend counts belong to the overview only.
    EXPECT_EQ(r.GetMetricsForLB(9), want);
    const Map overview = r.GetOverview(0, 0);
    for (const auto& [key, value] : want) EXPECT_EQ(overview.at(key), value) << key;
    // Values keep their JSON kinds: integers unsigned, the rate a double.
    EXPECT_TRUE(overview.at("total_requests").is_uint64());
    // Boost.JSON treats signed and unsigned integers of the same value as equal, so the
    // comparisons above would not notice a changed integer kind.
    EXPECT_TRUE(overview.at("average_latency_ms").is_uint64());
    EXPECT_TRUE(overview.at("error_rate_percent").is_double());
    EXPECT_TRUE(overview.at("healthy_backends").is_int64());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsFigures,
    ::testing::Values(
        FiguresCase{"SubMillisecond", {{400us, false}}, 1, 0, 0},
        FiguresCase{"TruncatedEach", {{1900us, false}, {2200us, false}}, 2, 1, 0},
        FiguresCase{
            "OneOfThreeFailed", {{1ms, false}, {1ms, true}, {1ms, false}}, 3, 1, 33.33333333333333},
        FiguresCase{"AllFailed", {{10ms, true}, {30ms, true}}, 2, 20, 100},
        FiguresCase{"NegativeLatencyCountsAsZero", {{-5ms, false}, {4ms, false}}, 2, 2, 0}),
    [](const auto& info) { return info.param.name; });

// The rate is a double, yet whole values must be written without a fraction or exponent: one
// failure in two gives "50". One in three gives the shortest digits that read back as the same
// double.
TEST(MetricsRegistry, RateReachesJsonInShortestForm) {
    struct Case {
        int failed;
        int total;
        std::string text;
    };
    for (const Case& c : {Case{1, 3, "33.33333333333333"}, Case{1, 2, "50"}, Case{0, 4, "0"},
                          Case{2, 3, "66.66666666666666"}}) {
        MetricsRegistry r;
        // The first c.failed requests are errors and the rest succeed.
        for (int i = 0; i < c.total; ++i) r.RecordRequest(1, 1ms, i < c.failed);
        EXPECT_EQ(json::Serialize(r.GetOverview(0, 0).at("error_rate_percent")), c.text);
    }
}

TEST(MetricsRegistry, AskingAboutAnUnseenIDCreatesAZeroEntryOnly) {
    MetricsRegistry r;
    r.RecordRequest(1, 10ms, false);
    // Taken before the unseen id is asked about, so the second overview can show that the lookup
    // changed no totals.
    const Map before = r.GetOverview(1, 1);
    EXPECT_EQ(r.GetMetricsForLB(42), (Map{{"total_requests", uint64_t{0}},
                                          {"average_latency_ms", uint64_t{0}},
                                          {"error_rate_percent", 0.0}}));
    EXPECT_EQ(r.GetOverview(1, 1), before);
    // Reading figures must not create a series: id 42 has no sample in the exposition until a
    // request is recorded for it.
    EXPECT_EQ(exposition(r).find("lb_id=\"42\""), std::string::npos);
}

// The overview spans all ids: (2 + 4 + 6) / 3 gives 4 ms over three requests. Each id keeps its
// own figures, so one failure in two requests makes 50 percent for id 3, while id 5 has a single
// request.
TEST(MetricsRegistry, LoadBalancersAreCountedUnderTheirOwnLabels) {
    MetricsRegistry r;
    r.RecordRequest(3, 2ms, false);
    r.RecordRequest(3, 4ms, true);
    r.RecordRequest(5, 6ms, false);
    EXPECT_EQ(r.GetOverview(0, 0).at("total_requests"), uint64_t{3});
    EXPECT_EQ(r.GetOverview(0, 0).at("average_latency_ms"), uint64_t{4});
    EXPECT_EQ(r.GetMetricsForLB(3).at("error_rate_percent"), 50.0);
    EXPECT_EQ(r.GetMetricsForLB(5).at("total_requests"), uint64_t{1});

    const std::string text = exposition(r);
    for (const char* line : {
             "# HELP quorvane_requests_total Total number of requests processed by the load "
             "balancer",
             "# TYPE quorvane_requests_total counter",
             "quorvane_requests_total{lb_id=\"3\"} 2",
             "quorvane_requests_total{lb_id=\"5\"} 1",
             "# HELP quorvane_errors_total Total number of failed requests",
             "# TYPE quorvane_errors_total counter",
             "quorvane_errors_total{lb_id=\"3\"} 1",
             "# HELP quorvane_request_duration_seconds Latency of requests in seconds",
             "# TYPE quorvane_request_duration_seconds histogram",
             "quorvane_request_duration_seconds_count{lb_id=\"3\"} 2",
             "quorvane_request_duration_seconds_count{lb_id=\"5\"} 1",
         }) {
        EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
    }
    // A load balancer without failures has no error series yet.
    EXPECT_EQ(text.find("quorvane_errors_total{lb_id=\"5\"}"), std::string::npos);
    const auto [status, printed] = promtoolCheck(text);
    EXPECT_EQ(status, 0) << printed;
}

// The bound and the sum are kept as text because they are compared with the exposition as written,
// where latencies appear in seconds.
struct BucketCase {
    std::chrono::nanoseconds latency;
    std::string firstBucket;  // the smallest bound that counts it
    std::string sum;
};

class LatencyHistogram : public ::testing::TestWithParam<BucketCase> {};

TEST_P(LatencyHistogram, CountsCumulativelyFromTheFirstBoundAtOrAbove) {
    MetricsRegistry r;
    r.RecordRequest(12, GetParam().latency, false);
    const std::string text = exposition(r);
    // Buckets are cumulative, so once the first matching bound is reached this stays true and
    // every later bound up to +Inf must also show 1. The bounds have to be listed in rising order
    // for that to work.
    bool reached = false;
    for (const char* bound :
         {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
        reached = reached || GetParam().firstBucket == bound;
        const std::string line =
            std::string("quorvane_request_duration_seconds_bucket{lb_id=\"12\",le=\"") + bound +
            "\"} " + (reached ? "1" : "0");
        EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
    }
    EXPECT_TRUE(
        contains(text, "quorvane_request_duration_seconds_sum{lb_id=\"12\"} " + GetParam().sum))
        << text;
}

// The values sit on and just past the edges: 5 ms falls in the 0.005 bucket, one nanosecond more
// moves it to 0.01, and one nanosecond above 10 s is counted by +Inf alone. The sums show that
// nanoseconds survive the conversion to seconds.
INSTANTIATE_TEST_SUITE_P(Bounds, LatencyHistogram,
                         ::testing::Values(BucketCase{400us, "0.005", "0.0004"},
                                           BucketCase{5ms, "0.005", "0.005"},  // le is inclusive
                                           BucketCase{5000001ns, "0.01", "0.005000001"},
                                           BucketCase{1500ms, "2.5", "1.5"},
                                           BucketCase{10s + 1ns, "+Inf", "10.000000001"}));

// The totals can be exact because every thread does the same work: 5000 of its 20000 requests are
// errors, which gives 25 percent, and each latency is 3 ms, so the average stays 3.
TEST(MetricsRegistry, ConcurrentRecordsLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20000;
    MetricsRegistry r;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&r, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Ids first used by several threads at once, beyond the map's first table.
                r.RecordRequest(static_cast<uint64_t>((i + t) % 40), 3ms, i % 4 == 0);
            }
        });
    }
    for (auto& th : threads) th.join();
    const Map overview = r.GetOverview(0, 0);
    EXPECT_EQ(overview.at("total_requests"), uint64_t{kThreads * kPerThread});
    EXPECT_EQ(overview.at("average_latency_ms"), uint64_t{3});
    EXPECT_EQ(overview.at("error_rate_percent"), 25.0);
    // Adds the histogram counts of all 40 ids. The sum must equal the number of requests, so the
    // histograms may not lose samples that the totals include.
    uint64_t histogramCount = 0;
    for (const auto& family : r.Collect()) {
        if (family.name != "quorvane_request_duration_seconds") continue;
        ASSERT_EQ(family.metric.size(), 40u);
        for (const auto& m : family.metric) histogramCount += m.histogram.sample_count;
    }
    EXPECT_EQ(histogramCount, uint64_t{kThreads * kPerThread});
}

// Uses the shared registry, so the expected count of 1 holds only while nothing else in this
// process records requests for id 77.
TEST(MetricsExposition, ServesTheProcessRegistryAndPassesPromtool) {
    Metrics().RecordRequest(77, 20ms, true);
    EXPECT_EQ(&Metrics(), &Metrics());
    // The text joins the request metrics with figures about the process itself. For those only the
    // TYPE lines are checked, as their values differ from run to run.
    const std::string text = MetricsExposition();
    for (const char* line :
         {"quorvane_requests_total{lb_id=\"77\"} 1", "quorvane_errors_total{lb_id=\"77\"} 1",
          "# TYPE process_cpu_seconds_total counter", "# TYPE process_resident_memory_bytes gauge",
          "# TYPE process_virtual_memory_bytes gauge", "# TYPE process_open_fds gauge",
          "# TYPE process_max_fds gauge", "# TYPE process_start_time_seconds gauge"}) {
        EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
    }
    const auto [status, printed] = promtoolCheck(text);
    EXPECT_EQ(status, 0) << printed;
}

}  // namespace
}  // namespace quorvane::engine
