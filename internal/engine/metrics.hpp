#pragma once
// Per-load-balancer request figures, kept twice: in memory for the API's JSON objects, and as
// three Prometheus series ("quorvane_requests_total", "quorvane_errors_total",
// "quorvane_request_duration_seconds", label "lb_id") served at "/metrics".
// RecordRequest takes no lock and allocates nothing once an id has been seen.

#include <prometheus/collectable.h>

#include <array>
#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/engine/insert_only_map.hpp"

namespace quorvane::engine {

// Upper bounds of the latency histogram in seconds; the exposition adds +Inf.
inline constexpr std::array<double, 11> kLatencyBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,   1,    2.5,   5,    10};

// The figures of one load balancer. Only changed by atomic additions, read by atomic loads.
struct LBMetrics {
    explicit LBMetrics(uint64_t lbID);

    std::atomic<uint64_t> TotalRequests{0};
    std::atomic<uint64_t> TotalErrors{0};
    std::atomic<uint64_t> TotalLatency{0};  // whole milliseconds, each request truncated

    // Prometheus side. The two counters are TotalRequests and TotalErrors themselves.
    const std::string label;  // the id in decimal, made once
    std::array<std::atomic<uint64_t>, kLatencyBuckets.size() + 1> bucketCounts{};  // not cumulative
    std::atomic<uint64_t> latencySumNanos{0};
};

class MetricsRegistry final : public prometheus::Collectable {
  public:
    // Once per proxied HTTP request. A negative latency counts as zero.
    void RecordRequest(uint64_t lbID, std::chrono::nanoseconds latency, bool isError);

    // "total_requests", "healthy_backends", "total_backends", "average_latency_ms",
    // "error_rate_percent", summed over every load balancer ever seen.
    std::map<std::string, boost::json::value> GetOverview(int64_t healthyBackends,
                                                          int64_t totalBackends) const;
    // "total_requests", "average_latency_ms", "error_rate_percent"; creates a zeroed entry
    // for an id never seen.
    std::map<std::string, boost::json::value> GetMetricsForLB(uint64_t lbID);

    // prometheus::Collectable: the three series, one label value per id that carried traffic.
    std::vector<prometheus::MetricFamily> Collect() const override;

  private:
    LBMetrics& getOrCreate(uint64_t lbID);

    InsertOnlyMap<uint64_t, LBMetrics> lbs;
};

// The process-wide registry; never destroyed.
MetricsRegistry& Metrics();

// The collectors served at "/metrics": from first use it holds Metrics() and the process
// collector.
class CollectorRegistry {
  public:
    // `collector` must outlive the registry.
    void Register(const prometheus::Collectable& collector);
    std::vector<prometheus::MetricFamily> Collect() const;

  private:
    mutable std::mutex mu;  // guards collectors; taken by registration and by scrapes only
    std::vector<const prometheus::Collectable*> collectors;
};

CollectorRegistry& DefaultRegistry();

// DefaultRegistry() in the Prometheus text exposition format (version 0.0.4).
std::string MetricsExposition();

}  // namespace quorvane::engine
