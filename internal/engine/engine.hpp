#pragma once
// The owner of the running load balancers and of the health checker. A reload is coarse:
// stop every instance, pause 500 ms, start a fresh instance per stored load balancer.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/engine/config_changes.hpp"
#include "internal/engine/task_group.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::orm {
class DB;
}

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
    // callback and runs the first ReloadConfig, whose result it returns.
    Status Start();

    // Under the write lock: read every live load balancer with its group and servers; on a
    // failed read change nothing and return the error; else stop every instance, wait
    // 500 ms, and start a new instance per record, each on a start thread of its own.
    // Does not wait for any instance to be listening.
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

    // Ends reloads, the health checker and every instance and joins their threads. Nothing in the
    // running process calls it; tests and a clean exit do. Idempotent.
    void Stop();

  private:
    void onHealthChange();
    void spawnStartTask(std::shared_ptr<LoadBalancerInstance> instance);

    std::shared_ptr<orm::DB> db_;
    std::shared_mutex mu_;  // guards activeBalancers_; serialises reloads
    std::map<uint64_t, std::shared_ptr<LoadBalancerInstance>> activeBalancers_;
    std::shared_ptr<HealthChecker> healthChecker_;
    TaskGroup startTasks_;   // one thread per instance: its Start, then its log entry
    ConfigChanges changes_;  // last: its reload thread uses everything above
};

// A new engine with an empty set of instances and a new health checker on the same handle.
// Starts nothing.
std::shared_ptr<Engine> NewEngine(std::shared_ptr<orm::DB> db);

}  // namespace quorvane::engine
