#pragma once
// One stored load balancer brought to life: its own copy of the record, its strategy, the
// list of servers that may take traffic right now, and its certificate issuance texts.
// The front ends (TCP, UDP, HTTP) are its operations; each runs under the instance's
// cancellation context, which exists from construction so that Stop always works.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/engine/backend_health.hpp"
#include "internal/engine/strategy.hpp"
#include "internal/models/load_balancer.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::orm {
class DB;
}
namespace quorvane::net {
class Context;
}

namespace quorvane::engine {

// The decimal integer that `text` begins with (leading spaces and one sign accepted,
// anything after the digits ignored); 0 when it does not begin with a number.
int64_t parsePort(std::string_view text);

// Always owned by a shared_ptr (NewLoadBalancerInstance): connection and datagram tasks
// hold the instance while they choose and reach a backend, even after Stop.
class LoadBalancerInstance : public std::enable_shared_from_this<LoadBalancerInstance> {
  public:
    // `healthChecker` (normally the process's HealthChecker) may be null: then every
    // enabled server counts as healthy.
    LoadBalancerInstance(models::LoadBalancer config, std::shared_ptr<orm::DB> db,
                         std::shared_ptr<const BackendHealth> healthChecker);
    ~LoadBalancerInstance();
    LoadBalancerInstance(const LoadBalancerInstance&) = delete;
    LoadBalancerInstance& operator=(const LoadBalancerInstance&) = delete;

    // Never written after construction. The entries of currentBackends() point into
    // Config.BackendGroup.Backends, so a server keeps its identity for the instance's life.
    const models::LoadBalancer Config;

    // What a started instance ends with: the bind error, or the front end's result once
    // it has stopped serving.
    using Ended = std::function<void(Status)>;

    // Computes the backend list and binds the front end chosen by Config.Protocol ("tcp",
    // "udp", anything else HTTP) on the calling thread (a name may be resolved: never on a
    // worker), then serves on the worker pool until Stop. `ended` runs once, from the
    // calling thread for a bind error, else from a worker after the listeners have closed.
    // Ends at once (success) when Stop was called before.
    void Start(Ended ended);
    // Cancels the context; safe before, during and after Start, and more than once.
    void Stop();

    // Recomputes the usable list from enabled, healthy servers (backups only when no
    // primary is left) and publishes it in one atomic store. Logs the failover/critical
    // entries each time it ends in those states.
    void updateBackends();

    // One atomic load; the list never changes under its holder. Null before the first
    // updateBackends (Start computes it before any front end runs).
    std::shared_ptr<const BackendList> currentBackends() const;
    Strategy& strategy() { return *strategy_; }

    // ACME issuance texts: "" until set; each replaced atomically, not as a pair.
    std::string GetACMEStatus() const;
    std::string GetACMEError() const;
    void SetACMEStatus(std::string status);
    void SetACMEError(std::string error);

  private:
    // Each binds on Config.ListenIP:Config.ListenPort and ends with the bind error at once;
    // otherwise it serves until `ctx` is cancelled, closing its listeners on their own
    // executors, and then ends. startHTTP lives in http_frontend.cpp; it keeps its servers
    // local and ends with the first server result. buildTLSConfig (tls_config.hpp) needs
    // only the public members above.
    void startTCP(net::Context& ctx, Ended ended);
    void startUDP(net::Context& ctx, Ended ended);
    void startHTTP(net::Context& ctx, Ended ended);

    std::shared_ptr<orm::DB> db_;  // shared handle; no operation of the instance uses it
    std::shared_ptr<const BackendHealth> healthChecker_;
    std::unique_ptr<Strategy> strategy_;
    std::shared_ptr<net::Context> ctx_;
    std::atomic<std::shared_ptr<const BackendList>> backends_;
    std::atomic<std::shared_ptr<const std::string>> acmeStatus_;
    std::atomic<std::shared_ptr<const std::string>> acmeError_;
};

std::shared_ptr<LoadBalancerInstance> NewLoadBalancerInstance(
    models::LoadBalancer config, std::shared_ptr<orm::DB> db,
    std::shared_ptr<const BackendHealth> healthChecker);

}  // namespace quorvane::engine
