#pragma once
// An instance running its Start on a thread of its own, as the engine runs it, for tests
// that drive a front end directly without a database.

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "internal/engine/instance.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/support/quorvane_process.hpp"
#include "tests/unit/engine/engine_fixtures.hpp"

namespace quorvane::testing {

class StartedInstance {
  public:
    // Starts the instance and waits until `listening` (its "listening" log entry) appears.
    StartedInstance(models::LoadBalancer config, const std::string& listening)
        : instance(engine::NewLoadBalancerInstance(std::move(config), nullptr, nullptr)) {
        std::packaged_task<Status()> task([i = instance] { return i->Start(); });
        result_ = task.get_future();
        thread_ = std::thread(std::move(task));
        ready = WaitUntil([&] { return Logged("INFO", listening); });
    }
    ~StartedInstance() { (void)Stop(); }

    // Stops the instance and returns what its Start returned.
    Status Stop() {
        instance->Stop();
        if (thread_.joinable()) thread_.join();
        if (!stopped_) stopped_ = result_.get();
        return *stopped_;
    }

    std::shared_ptr<engine::LoadBalancerInstance> instance;
    bool ready = false;

  private:
    std::future<Status> result_;
    std::optional<Status> stopped_;
    std::thread thread_;
};

}  // namespace quorvane::testing
