// Cost of recording one request, alone and with every core recording at once.

#include "internal/engine/metrics.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Arg 0: every thread records for the same load balancer (one busy HTTP listener on all
// workers); arg 1: each thread for a load balancer of its own.
void BM_RecordRequest(benchmark::State& state) {
    auto& metrics = quorvane::engine::Metrics();
    const uint64_t id = state.range(0) ? 100 + static_cast<uint64_t>(state.thread_index()) : 1;
    uint64_t i = 0;
    for (auto _ : state) {
        metrics.RecordRequest(id, 3ms + std::chrono::microseconds(i & 255), (i & 15) == 0);
        ++i;
    }
}

BENCHMARK(BM_RecordRequest)
    ->ArgName("own_lb")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->Threads(static_cast<int>(std::thread::hardware_concurrency()));

// The API side: one overview over 64 load balancers.
void BM_GetOverview(benchmark::State& state) {
    auto& metrics = quorvane::engine::Metrics();
    for (uint64_t id = 1000; id < 1064; ++id) metrics.RecordRequest(id, 1ms, false);
    for (auto _ : state) benchmark::DoNotOptimize(metrics.GetOverview(1, 2));
}

BENCHMARK(BM_GetOverview);

}  // namespace

BENCHMARK_MAIN();
