// Cost of one pick per strategy over a short and a longer usable list.

#include "internal/engine/strategy.hpp"

#include <benchmark/benchmark.h>

#include <deque>
#include <string>

namespace {

using quorvane::engine::BackendList;
using quorvane::models::BackendServer;

struct Servers {
    explicit Servers(int n) {
        for (int i = 0; i < n; ++i) {
            BackendServer s;
            s.ID = static_cast<uint64_t>(i + 1);
            // Weights cycle through 1, 2, 3: two servers get 1 and 2, sixteen end on 1 again and
            // sum to 31.
            s.Weight = 1 + i % 3;
            records.push_back(s);
            list.push_back(&records.back());
        }
    }
    // A deque leaves its elements in place when push_back grows it, so the pointers in list stay
    // valid; a vector could move them.
    std::deque<BackendServer> records;
    BackendList list;
};

void BM_Next(benchmark::State& state, const char* algorithm) {
    // Each benchmark thread runs this function itself, so each builds its own server list.
    Servers servers(static_cast<int>(state.range(0)));
    auto strategy = quorvane::engine::NewStrategy(algorithm);
    // Null unless the strategy is a LeastConnections, so the others skip the completion call in
    // the loop.
    auto* lc = dynamic_cast<quorvane::engine::LeastConnections*>(strategy.get());
    const std::string clientIP = "192.168.100.23";
    for (auto _ : state) {
        const BackendServer* b = strategy->Next(servers.list, clientIP);
        benchmark::DoNotOptimize(b);
        if (lc) lc->CompleteConnection(b);  // the HTTP path's round trip
    }
}

// Thread counts double from 1 to 8, so two list sizes make eight runs.
BENCHMARK_CAPTURE(BM_Next, round_robin, "round_robin")->Arg(2)->Arg(16)->ThreadRange(1, 8);
BENCHMARK_CAPTURE(BM_Next, weighted_round_robin, "weighted_round_robin")
    ->Arg(2)
    ->Arg(16)
    ->ThreadRange(1, 8);
BENCHMARK_CAPTURE(BM_Next, least_conn, "least_conn")->Arg(2)->Arg(16)->ThreadRange(1, 8);
BENCHMARK_CAPTURE(BM_Next, ip_hash, "ip_hash")->Arg(2)->Arg(16)->ThreadRange(1, 8);
BENCHMARK_CAPTURE(BM_Next, failover, "failover")->Arg(2)->Arg(16)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
