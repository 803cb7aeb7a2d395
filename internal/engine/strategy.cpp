/*
 * Picks one server per connection, datagram or request. NewStrategy turns the configured algorithm
 * name into a Strategy, whose Next then chooses by position, weight, open count or client address.
 * For least connections a pick has two halves: Next raises the server's count, and
 * CompleteConnection, called directly or by HeldPick's destructor, lowers it when the work ends.
 */
#include "internal/engine/strategy.hpp"

#include <limits>

namespace quorvane::engine {

namespace {

uint64_t effectiveWeight(const models::BackendServer& server) {
    return server.Weight > 0 ? static_cast<uint64_t>(server.Weight) : 1;
}

// Sums past the uint64 range stick at its maximum, so the slot walk still ends in the list.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    // Compares b with the room left above a, since a + b itself would wrap before it could be
    // tested.
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

}  // namespace

const models::BackendServer* RoundRobin::Next(const BackendList& backends, std::string_view) {
    if (backends.empty()) return nullptr;
    // fetch_add hands each caller its own number; with three servers the first picks take indexes
    // 1, 2, 0.
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return backends[n % backends.size()];
}

const models::BackendServer* WeightedRoundRobin::Next(const BackendList& backends,
                                                      std::string_view) {
    if (backends.empty()) return nullptr;
    uint64_t total = 0;
    for (const auto* server : backends) total = saturatingAdd(total, effectiveWeight(*server));
    const uint64_t n = current.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t slot = n % total;  // total >= 1: every effective weight is at least 1
    uint64_t running = 0;
    // Weights 3, 1 and 0 total 5: slots 0 to 2 fall to the first server, 3 to the second, 4 to the
    // third.
    for (const auto* server : backends) {
        running = saturatingAdd(running, effectiveWeight(*server));
        if (running > slot) return server;
    }
    return backends.back();  // unreachable: the running sum ends at total > slot
}

const models::BackendServer* LeastConnections::Next(const BackendList& backends, std::string_view) {
    if (backends.empty()) return nullptr;
    std::atomic<int64_t>* best = nullptr;
    const models::BackendServer* bestServer = nullptr;
    int64_t bestCount = 0;
    for (const auto* server : backends) {
        // A pointer to this count is kept across later inserts, so inserting must not move
        // existing entries.
        std::atomic<int64_t>& count = connections.FindOrInsert(server);
        const int64_t c = count.load(std::memory_order_relaxed);
        if (best == nullptr || c < bestCount) {
            best = &count;
            bestServer = server;
            bestCount = c;
        }
    }
    // Scan and increment are separate steps: picks racing each other may choose the same server,
    // but each still adds its own 1.
    best->fetch_add(1, std::memory_order_relaxed);
    return bestServer;
}

void LeastConnections::CompleteConnection(const models::BackendServer* backend) {
    if (auto* count = connections.Find(backend)) count->fetch_sub(1, std::memory_order_relaxed);
}

std::optional<int64_t> LeastConnections::Count(const models::BackendServer* backend) const {
    if (const auto* count = connections.Find(backend)) {
        return count->load(std::memory_order_relaxed);
    }
    return std::nullopt;
}

// Raises no count itself, because Next already did; make at most one per pick.
HeldPick::HeldPick(const std::shared_ptr<Strategy>& strategy, const models::BackendServer* backend)
    : counted_(std::dynamic_pointer_cast<LeastConnections>(strategy)), backend_(backend) {}

HeldPick::~HeldPick() {
    if (counted_) counted_->CompleteConnection(backend_);
}

const models::BackendServer* IPHash::Next(const BackendList& backends, std::string_view clientIP) {
    if (backends.empty()) return nullptr;
    uint32_t h = 0;
    // "::1" gives 58, then 1856, then 57585, so with four servers index 1. A client keeps its
    // index only while the list size stays the same.
    for (const char c : clientIP) h = h * 31 + static_cast<unsigned char>(c);
    return backends[h % static_cast<uint32_t>(backends.size())];
}

const models::BackendServer* Failover::Next(const BackendList& backends, std::string_view) {
    return backends.empty() ? nullptr : backends.front();
}

std::unique_ptr<Strategy> NewStrategy(std::string_view algorithm) {
    if (algorithm == "ip_hash") return std::make_unique<IPHash>();
    if (algorithm == "failover") return std::make_unique<Failover>();
    if (algorithm == "least_conn") return std::make_unique<LeastConnections>();
    if (algorithm == "weighted_round_robin") return std::make_unique<WeightedRoundRobin>();
    return std::make_unique<RoundRobin>();
}

}  // namespace quorvane::engine
