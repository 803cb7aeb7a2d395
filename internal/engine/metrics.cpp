/*
 * Counts requests per load balancer in atomics and turns the counts into JSON figures or
 * Prometheus families on demand. RecordRequest finds the entry for an id and adds to it;
 * GetOverview, GetMetricsForLB and Collect read those same entries without stopping the writers.
 * MetricsExposition goes through DefaultRegistry, which joins the families of its registered
 * collectors, and serializes the result as text.
 */
#include "internal/engine/metrics.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include "internal/engine/process_collector.hpp"

namespace quorvane::engine {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMilli = 1'000'000;

// Plain copies of the three counters, so a ratio is worked out from values read once and not from
// counters that are still moving.
struct Figures {
    uint64_t requests = 0;
    uint64_t errors = 0;
    uint64_t latencyMs = 0;
};

// Three separate loads, not one snapshot: a request recorded in between may show in one figure and
// not yet in another.
Figures load(const LBMetrics& m) {
    return {m.TotalRequests.load(std::memory_order_relaxed),
            m.TotalErrors.load(std::memory_order_relaxed),
            m.TotalLatency.load(std::memory_order_relaxed)};
}

// Integer division drops the fraction: 3 requests totalling 10 ms give 3. Without requests the
// answer is 0, which avoids dividing by zero.
uint64_t averageLatencyMs(const Figures& f) {
    return f.requests ? f.latencyMs / f.requests : 0;
}

// A percentage, not a fraction: 1 error in 8 requests gives 12.5.
double errorRatePercent(const Figures& f) {
    return f.requests ? static_cast<double>(f.errors) / static_cast<double>(f.requests) * 100 : 0.0;
}

// Finds the first bound that is not below the value, so a latency equal to a bound falls into that
// bound's bucket, as Prometheus's inclusive upper bounds require: 0.005 gives index 0, 0.006 gives
// 1, and 12 gives 11, one past the last bound.
size_t bucketIndex(double seconds) {
    const auto* it = std::lower_bound(kLatencyBuckets.begin(), kLatencyBuckets.end(), seconds);
    return static_cast<size_t>(it - kLatencyBuckets.begin());  // size() is the +Inf bucket
}

prometheus::ClientMetric labelled(const LBMetrics& m) {
    prometheus::ClientMetric metric;
    metric.label.push_back({"lb_id", m.label});
    return metric;
}

prometheus::ClientMetric counterOf(const LBMetrics& m, uint64_t value) {
    prometheus::ClientMetric metric = labelled(m);
    metric.counter.value = static_cast<double>(value);
    return metric;
}

prometheus::ClientMetric histogramOf(const LBMetrics& m) {
    prometheus::ClientMetric metric = labelled(m);
    uint64_t cumulative = 0;
    for (size_t i = 0; i < m.bucketCounts.size(); ++i) {
        // Prometheus expects each bucket to include the ones below it, while the stored counts are
        // separate: stored 2, 0, 1 go out as 2, 2, 3.
        cumulative += m.bucketCounts[i].load(std::memory_order_relaxed);
        const double bound = i < kLatencyBuckets.size() ? kLatencyBuckets[i]
                                                        : std::numeric_limits<double>::infinity();
        metric.histogram.bucket.push_back({cumulative, bound});
    }
    // Taken from the buckets and not from TotalRequests, so the count equals the +Inf bucket even
    // when requests are recorded during the scrape.
    metric.histogram.sample_count = cumulative;
    metric.histogram.sample_sum =
        static_cast<double>(m.latencySumNanos.load(std::memory_order_relaxed)) / kNanosPerSecond;
    return metric;
}

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type) {
    return {std::move(name), std::move(help), type, {}};
}

}  // namespace

LBMetrics::LBMetrics(uint64_t lbID) : label(std::to_string(lbID)) {}

LBMetrics& MetricsRegistry::getOrCreate(uint64_t lbID) {
    return lbs.FindOrInsert(lbID, lbID);
}

void MetricsRegistry::RecordRequest(uint64_t lbID, std::chrono::nanoseconds latency, bool isError) {
    LBMetrics& m = getOrCreate(lbID);
    const int64_t nanos = std::max<int64_t>(latency.count(), 0);
    m.TotalRequests.fetch_add(1, std::memory_order_relaxed);
    // Truncation happens per request, before the addition: two requests of 1.9 ms add 2, not 3.
    // The histogram's sum uses latencySumNanos, which keeps the full precision.
    m.TotalLatency.fetch_add(static_cast<uint64_t>(nanos / kNanosPerMilli),
                             std::memory_order_relaxed);
    // Whole seconds and the remainder are converted apart: 1,250,000,000 ns becomes 1 + 0.25. A
    // latency of exactly 5 ms comes out equal to the 0.005 bound and so stays in the first bucket.
    const double seconds = static_cast<double>(nanos / kNanosPerSecond) +
                           static_cast<double>(nanos % kNanosPerSecond) / 1e9;
    m.bucketCounts[bucketIndex(seconds)].fetch_add(1, std::memory_order_relaxed);
    m.latencySumNanos.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
    if (isError) m.TotalErrors.fetch_add(1, std::memory_order_relaxed);
}

std::map<std::string, boost::json::value> MetricsRegistry::GetOverview(
    int64_t healthyBackends, int64_t totalBackends) const {
    // Totals are added up before any division, so busy load balancers weigh more: 100 requests of
    // 10 ms and one of 111 ms average 1111 / 101 = 11 ms, not the mean of the two averages.
    Figures sum;
    lbs.ForEach([&sum](uint64_t, const LBMetrics& m) {
        const Figures f = load(m);
        sum.requests += f.requests;
        sum.errors += f.errors;
        sum.latencyMs += f.latencyMs;
    });
    return {{"total_requests", sum.requests},
            {"healthy_backends", healthyBackends},
            {"total_backends", totalBackends},
            {"average_latency_ms", averageLatencyMs(sum)},
            {"error_rate_percent", errorRatePercent(sum)}};
}

std::map<std::string, boost::json::value> MetricsRegistry::GetMetricsForLB(uint64_t lbID) {
    const Figures f = load(getOrCreate(lbID));
    return {{"total_requests", f.requests},
            {"average_latency_ms", averageLatencyMs(f)},
            {"error_rate_percent", errorRatePercent(f)}};
}

std::vector<prometheus::MetricFamily> MetricsRegistry::Collect() const {
    std::vector<std::pair<uint64_t, const LBMetrics*>> entries;
    // The pointers are used after ForEach has returned, which relies on the map leaving its
    // entries in place.
    lbs.ForEach([&entries](uint64_t id, const LBMetrics& m) { entries.emplace_back(id, &m); });
    // Gives scrapes a stable order, by numeric id and not by label text, so 2 comes before 10.
    std::sort(entries.begin(), entries.end());

    using prometheus::MetricType;
    auto requests =
        family("quorvane_requests_total", "Total number of requests processed by the load balancer",
               MetricType::Counter);
    auto errors =
        family("quorvane_errors_total", "Total number of failed requests", MetricType::Counter);
    auto latency = family("quorvane_request_duration_seconds", "Latency of requests in seconds",
                          MetricType::Histogram);
    // A label value appears with the first request (errors: the first failure), as it would
    // with series children made on first use; an id only asked about shows nothing.
    for (const auto& [id, m] : entries) {
        const Figures f = load(*m);
        if (f.requests > 0) {
            requests.metric.push_back(counterOf(*m, f.requests));
            latency.metric.push_back(histogramOf(*m));
        }
        if (f.errors > 0) errors.metric.push_back(counterOf(*m, f.errors));
    }
    std::vector<prometheus::MetricFamily> result;
    for (auto* f : {&requests, &errors, &latency}) {
        // A family without any series is dropped whole, so its help and type lines do not appear
        // either.
        if (!f->metric.empty()) result.push_back(std::move(*f));
    }
    return result;
}

MetricsRegistry& Metrics() {
    static MetricsRegistry* const registry = new MetricsRegistry;
    return *registry;
}

void CollectorRegistry::Register(const prometheus::Collectable& collector) {
    std::lock_guard lock(mu);
    collectors.push_back(&collector);
}

std::vector<prometheus::MetricFamily> CollectorRegistry::Collect() const {
    // The collectors run with mu held: scrapes take turns, and a collector that called Register on
    // this registry from its own Collect would deadlock.
    std::lock_guard lock(mu);
    std::vector<prometheus::MetricFamily> result;
    for (const auto* c : collectors) {
        for (auto& f : c->Collect()) result.push_back(std::move(f));
    }
    return result;
}

CollectorRegistry& DefaultRegistry() {
    // Initialisation of a function-local static runs once even with concurrent first callers, so
    // nobody gets the registry before both collectors are in it. The ProcessCollector is
    // deliberately not freed, which meets Register's lifetime rule.
    static CollectorRegistry* const registry = [] {
        auto* r = new CollectorRegistry;
        r->Register(Metrics());
        r->Register(*new ProcessCollector);
        return r;
    }();
    return *registry;
}

std::string MetricsExposition() {
    return prometheus::TextSerializer().Serialize(DefaultRegistry().Collect());
}

}  // namespace quorvane::engine
