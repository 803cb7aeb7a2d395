#pragma once
// Balancing strategies: each picks one server of the instance's current usable list for a
// connection, datagram or request. Next runs on many threads at once; it takes no lock and
// allocates nothing (LeastConnections allocates once, on the first sight of a server).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/engine/insert_only_map.hpp"
#include "internal/models/backend_server.hpp"

namespace quorvane::engine {

// References into the instance's own configuration copy; a server keeps its identity for the
// instance's life.
using BackendList = std::vector<const models::BackendServer*>;

class Strategy {
  public:
    virtual ~Strategy() = default;
    // One entry of `backends`, or null exactly when `backends` is empty. Never changes the list.
    virtual const models::BackendServer* Next(const BackendList& backends,
                                              std::string_view clientIP) = 0;
};

// Position n mod size for the n-th pick, n counting from 1.
class RoundRobin final : public Strategy {
  public:
    // Strategy
    const models::BackendServer* Next(const BackendList& backends,
                                      std::string_view clientIP) override;

  private:
    std::atomic<uint64_t> counter{0};
};

// Each server owns a run of slots as long as its effective weight (Weight, or 1 when not
// positive); the n-th pick takes slot n mod the weight sum, n counting from 1.
class WeightedRoundRobin final : public Strategy {
  public:
    // Strategy
    const models::BackendServer* Next(const BackendList& backends,
                                      std::string_view clientIP) override;

  private:
    std::atomic<uint64_t> current{0};
};

// The server with the smallest count, ties to the earlier one; the pick raises its count.
// CompleteConnection lowers it again after an HTTP round trip, a TCP relay or a datagram.
class LeastConnections final : public Strategy {
  public:
    // Strategy
    const models::BackendServer* Next(const BackendList& backends,
                                      std::string_view clientIP) override;

    // Subtracts 1 from the server's count when it has one; otherwise does nothing.
    void CompleteConnection(const models::BackendServer* backend);
    // The server's count, or nullopt when Next has never seen it.
    std::optional<int64_t> Count(const models::BackendServer* backend) const;

  private:
    // Keyed by record identity; entries are made on first sight and never removed.
    InsertOnlyMap<const models::BackendServer*, std::atomic<int64_t>> connections;
};

// A pick of a connection or datagram, given back to least connections on every way out
// (relay ended, dial failed, datagram sent), so the count is the work in progress. Other
// strategies count nothing, and then nothing is held.
class HeldPick {
  public:
    // `strategy` shares ownership with whatever keeps it alive (the instance, which a
    // reload may stop while relays still run).
    HeldPick(const std::shared_ptr<Strategy>& strategy, const models::BackendServer* backend);
    ~HeldPick();
    HeldPick(const HeldPick&) = delete;
    HeldPick& operator=(const HeldPick&) = delete;

  private:
    std::shared_ptr<LeastConnections> counted_;
    const models::BackendServer* backend_;
};

// Position h mod size, h the 31-multiplier hash of the client IP text in 32 bits.
class IPHash final : public Strategy {
  public:
    // Strategy
    const models::BackendServer* Next(const BackendList& backends,
                                      std::string_view clientIP) override;
};

// Always the first entry.
class Failover final : public Strategy {
  public:
    // Strategy
    const models::BackendServer* Next(const BackendList& backends,
                                      std::string_view clientIP) override;
};

// "ip_hash", "failover", "least_conn", "weighted_round_robin" (exact, case-sensitive);
// anything else, the empty text included, gives RoundRobin.
std::unique_ptr<Strategy> NewStrategy(std::string_view algorithm);

}  // namespace quorvane::engine
