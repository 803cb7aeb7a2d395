#pragma once
// What an instance asks about a backend's health; the health checker answers it. A seam of
// its own so that the instance does not depend on how states are obtained.

#include <cstdint>

namespace quorvane::engine {

class BackendHealth {
  public:
    virtual ~BackendHealth() = default;
    // False only for a backend recorded down; a backend never recorded counts as healthy.
    virtual bool IsHealthy(uint64_t backendID) const = 0;
};

}  // namespace quorvane::engine
