#pragma once
// A started instance, as the engine starts it, for tests that drive a front end directly
// without a database.

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "internal/engine/instance.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/support/quorvane_process.hpp"
#include "tests/unit/engine/engine_fixtures.hpp"
#include "tests/unit/engine/start_result.hpp"

namespace quorvane::testing {

class StartedInstance {
  public:
    // Starts the instance and waits until `listening` (its "listening" log entry) appears.
    StartedInstance(models::LoadBalancer config, const std::string& listening)
        : instance(engine::NewLoadBalancerInstance(std::move(config), nullptr, nullptr)),
          result_(StartResult(*instance)) {
        ready = WaitUntil([&] { return Logged("INFO", listening); });
    }
    ~StartedInstance() { (void)Stop(); }

    // Stops the instance and returns what its Start returned.
    Status Stop() {
        instance->Stop();
        if (!stopped_) stopped_ = result_.get();
        return *stopped_;
    }

    std::shared_ptr<engine::LoadBalancerInstance> instance;
    bool ready = false;

  private:
    std::future<Status> result_;
    std::optional<Status> stopped_;
};

}  // namespace quorvane::testing
