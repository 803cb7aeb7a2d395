/*
 * Turns a stored load balancer record into a running instance and keeps its list of usable servers
 * current. Start computes that list and hands control to one front end, which runs until Stop
 * cancels the shared context. updateBackends may run again at any time: it builds a fresh list
 * from the constant record and the health checker's answers, then swaps it in, so readers need no
 * lock.
 */
#include "internal/engine/instance.hpp"

#include <cctype>
#include <limits>
#include <utility>

#include "internal/engine/logs.hpp"
#include "internal/platform/net/context.hpp"

namespace quorvane::engine {

int64_t parsePort(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A digit must follow the sign directly: "-80x" gives -80, while "+ 80" and "-" give 0.
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        // Tested before multiplying, since signed overflow is undefined. With value
        // 922337203685477580, a next digit 7 still fits, but 8 lowers the bound to
        // 922337203685477579 and the result is 0.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return 0;  // out of range
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

LoadBalancerInstance::LoadBalancerInstance(models::LoadBalancer config, std::shared_ptr<orm::DB> db,
                                           std::shared_ptr<const BackendHealth> healthChecker)
    : Config(std::move(config)),
      db_(std::move(db)),
      healthChecker_(std::move(healthChecker)),
      strategy_(NewStrategy(Config.Algorithm)),
      ctx_(net::Context::Make()) {
    // The getters dereference these pointers unchecked, so both must hold a string before anyone
    // can call them.
    SetACMEStatus("");
    SetACMEError("");
}

LoadBalancerInstance::~LoadBalancerInstance() = default;

void LoadBalancerInstance::Start(Ended ended) {
    if (ctx_->Cancelled()) return ended({});
    // startHTTP calls shared_from_this(), which throws when no shared_ptr owns the instance; this
    // turns that into an ordinary error result.
    if (weak_from_this().expired())
        return ended(Error{"load balancer instance not owned by a shared_ptr"});
    updateBackends();
    if (Config.Protocol == "tcp") return startTCP(*ctx_, std::move(ended));
    if (Config.Protocol == "udp") return startUDP(*ctx_, std::move(ended));
    startHTTP(*ctx_, std::move(ended));
}

void LoadBalancerInstance::Stop() {
    // ctx_ is never replaced, so a stopped instance cannot be started again.
    ctx_->Cancel();
}

void LoadBalancerInstance::updateBackends() {
    BackendList primary;
    BackendList backup;
    if (Config.BackendGroup.Backends) {
        for (const models::BackendServer& server : *Config.BackendGroup.Backends) {
            if (!server.Enabled) continue;
            if (healthChecker_ && !healthChecker_->IsHealthy(server.ID)) continue;
            (server.Backup ? backup : primary).push_back(&server);
        }
    }
    if (primary.empty()) {
        if (!backup.empty()) {
            Logger().Warn("[FAILOVER] " + Config.Name +
                          ": all primary backends DOWN, switching to backup nodes");
            primary = std::move(backup);
        } else {
            Logger().Error("[CRITICAL] " + Config.Name +
                           ": ALL backends (primary + backup) are DOWN");
        }
    }
    // Stored even when empty, so readers then find no server rather than a stale one. Holders of
    // the previous list keep it alive, and its pointers stay valid as long as the instance does.
    backends_.store(std::make_shared<const BackendList>(std::move(primary)));
}

std::shared_ptr<const BackendList> LoadBalancerInstance::currentBackends() const {
    return backends_.load();
}

std::string LoadBalancerInstance::GetACMEStatus() const {
    return *acmeStatus_.load();
}
std::string LoadBalancerInstance::GetACMEError() const {
    return *acmeError_.load();
}

void LoadBalancerInstance::SetACMEStatus(std::string status) {
    acmeStatus_.store(std::make_shared<const std::string>(std::move(status)));
}

void LoadBalancerInstance::SetACMEError(std::string error) {
    acmeError_.store(std::make_shared<const std::string>(std::move(error)));
}

std::shared_ptr<LoadBalancerInstance> NewLoadBalancerInstance(
    models::LoadBalancer config, std::shared_ptr<orm::DB> db,
    std::shared_ptr<const BackendHealth> healthChecker) {
    return std::make_shared<LoadBalancerInstance>(std::move(config), std::move(db),
                                                  std::move(healthChecker));
}

}  // namespace quorvane::engine
