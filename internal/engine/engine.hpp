#pragma once
// The owner of the running load balancers and of the health checker. A reload is coarse:
// stop every instance, let their listeners close, start a fresh instance per stored load
// balancer. A listener bound again on the same address and protocol keeps its socket, so
// only ports that really change refuse connections.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/engine/config_changes.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::orm {
class ChangeFeed;
class DB;
}  // namespace quorvane::orm

namespace quorvane::engine {

class HealthChecker;
class LoadBalancerInstance;

class Engine {
  public:
    Engine(std::shared_ptr<orm::DB> db, std::shared_ptr<HealthChecker> healthChecker);
    ~Engine();  // Stop()
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Logs "Starting Engine...", starts the health checker, installs the health-change
    // callback and runs the first ReloadConfig, whose result it returns. On PostgreSQL it
    // also listens for the other nodes' writes, each of which is a ConfigChanged.
    Status Start();

    // Under the write lock: read every live load balancer with its group and servers; on a
    // failed read change nothing and return the error; else stop every instance, wait for
    // their listeners to close (500 ms at most), and start a new instance per record,
    // binding on this thread. Sockets on unchanged addresses pass from the old set to the
    // new one. Does not wait for serving to end on connections still in flight.
    Status ReloadConfig();

    // The configuration in the database changed: a reload follows in the background,
    // one for a burst of changes; a failed one logs "Failed to reload config: <error>".
    void ConfigChanged();
    // Blocks until no reload is due or running.
    void WaitForReloads();

    // {status, error} of the running instance's ACME issuance; two empty texts when no
    // instance runs under `lbID`.
    std::pair<std::string, std::string> GetACMEStatus(uint64_t lbID);

    // The health checker's IsHealthy; takes no engine lock.
    bool GetHealthState(uint64_t backendID);

    // Ends reloads, the health checker and every instance, waiting until their listeners
    // have closed. Nothing in the running process calls it; tests and a clean exit do.
    // Idempotent.
    void Stop();

  private:
    void onHealthChange();
    // Starts the instance; its end is counted and, unless a stop caused it, logged.
    void startInstance(const std::shared_ptr<LoadBalancerInstance>& instance);
    // Until every started instance has ended, or `limit` has passed.
    void waitForInstancesToEnd(std::chrono::milliseconds limit);

    std::shared_ptr<orm::DB> db_;
    std::shared_mutex mu_;  // guards activeBalancers_; serialises reloads
    std::map<uint64_t, std::shared_ptr<LoadBalancerInstance>> activeBalancers_;
    std::shared_ptr<HealthChecker> healthChecker_;
    net::ListenerHandoff listeners_;  // the running set's sockets, for the next set
    std::mutex servingMu_;
    std::condition_variable servingCv_;
    std::size_t serving_ = 0;                // instances started whose end has not been reported
    ConfigChanges changes_;                  // its reload thread uses everything above
    std::unique_ptr<orm::ChangeFeed> feed_;  // PostgreSQL only; raises changes_
};

// A new engine with an empty set of instances and a new health checker on the same handle.
// Starts nothing.
std::shared_ptr<Engine> NewEngine(std::shared_ptr<orm::DB> db);

}  // namespace quorvane::engine
