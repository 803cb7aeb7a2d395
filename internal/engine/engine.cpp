/*
 * Keeps one instance per stored load balancer and replaces the whole set on each reload. Start
 * runs the first reload on the caller's thread; later ones go from ConfigChanged through changes_
 * to its own thread. mu_ guards the set, shared by health callbacks and status reads and held
 * alone by reloads and Stop. The count of instances still serving has its own mutex, so a reload
 * can hold mu_ while it waits for end callbacks.
 */
#include "internal/engine/engine.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "internal/engine/health.hpp"
#include "internal/engine/instance.hpp"
#include "internal/engine/logs.hpp"
#include "internal/orm/change_feed.hpp"
#include "internal/orm/db.hpp"
#include "internal/platform/http/server.hpp"

namespace quorvane::engine {
namespace {

// The longest a reload waits for the old listeners to close.
constexpr std::chrono::milliseconds kReloadPause{500};

// A reload ends every instance; the error each front end then returns is not a failure.
bool isShutdownError(const Error& error) {
    return error.message == http::kServerClosed ||
           error.message.find("use of closed network connection") != std::string::npos;
}

}  // namespace

Engine::Engine(std::shared_ptr<orm::DB> db, std::shared_ptr<HealthChecker> healthChecker)
    : db_(std::move(db)), healthChecker_(std::move(healthChecker)), changes_([this] {
          // Logging is enough here: the read comes before any stop, so after a failed one the old
          // set goes on serving.
          if (Status st = ReloadConfig(); !st) {
              Logger().Error("Failed to reload config: " + st.error().message);
          }
      }) {}

Engine::~Engine() {
    Stop();
}

Status Engine::Start() {
    Logger().Info("Starting Engine...");
    healthChecker_->Start();
    healthChecker_->SetOnChange([this] { onHealthChange(); });
    if (db_->dialect() == orm::Dialect::PostgreSQL) {
        feed_ = std::make_unique<orm::ChangeFeed>(db_->target(), db_->NodeTag(),
                                                  [this] { ConfigChanged(); });
    }
    return ReloadConfig();
}

void Engine::ConfigChanged() {
    changes_.Changed();
}

void Engine::WaitForReloads() {
    changes_.Wait();
}

void Engine::onHealthChange() {
    std::shared_lock lock(mu_);
    for (auto& [id, instance] : activeBalancers_) instance->updateBackends();
}

Status Engine::ReloadConfig() {
    std::unique_lock lock(mu_);
    auto records = db_->Find<models::LoadBalancer>({}, orm::Preload::BackendGroupBackends);
    if (!records) return records.error();

    // All are told to stop before the single wait, so the set shares the 500 ms instead of
    // spending it per instance.
    for (auto& [id, instance] : activeBalancers_) instance->Stop();
    // Carried sockets keep accepting meanwhile; the wait is for ports that change hands.
    waitForInstancesToEnd(kReloadPause);

    activeBalancers_.clear();
    net::ListenerHandoff::Scope carried(listeners_);
    for (models::LoadBalancer& record : *records) {
        // Read before the record is moved from.
        const uint64_t id = record.ID;
        auto instance = NewLoadBalancerInstance(std::move(record), db_, healthChecker_);
        activeBalancers_[id] = instance;
        startInstance(instance);
    }
    return {};
}

void Engine::startInstance(const std::shared_ptr<LoadBalancerInstance>& instance) {
    {
        std::lock_guard lock(servingMu_);
        // Counted before Start, so an end reported at once cannot take the count below zero. The
        // lock is dropped first because the end callback takes it too.
        ++serving_;
    }
    instance->Start([this, name = instance->Config.Name](Status result) {
        if (!result && !isShutdownError(result.error())) {
            Logger().Error("Failed to start LB " + name + ": " + result.error().message);
        }
        std::lock_guard lock(servingMu_);
        --serving_;
        // Notified under the lock: otherwise Stop could see zero and let the engine be destroyed
        // before this call.
        servingCv_.notify_all();
    });
}

void Engine::waitForInstancesToEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(servingMu_);
    // The result is ignored: after the limit the reload goes on, and late instances still lower
    // the count when they end.
    servingCv_.wait_for(lock, limit, [this] { return serving_ == 0; });
}

std::pair<std::string, std::string> Engine::GetACMEStatus(uint64_t lbID) {
    std::shared_lock lock(mu_);
    auto it = activeBalancers_.find(lbID);
    if (it == activeBalancers_.end()) return {};
    return {it->second->GetACMEStatus(), it->second->GetACMEError()};
}

bool Engine::GetHealthState(uint64_t backendID) {
    return healthChecker_->IsHealthy(backendID);
}

void Engine::Stop() {
    // The order matters: first the source of changes, then the reload thread, so that no reload
    // can start new instances once the set is cleared below.
    feed_.reset();
    changes_.Close();
    // The checker first, without the engine lock: its callbacks take the read lock.
    healthChecker_->Stop();
    {
        std::unique_lock lock(mu_);
        for (auto& [id, instance] : activeBalancers_) instance->Stop();
        activeBalancers_.clear();
    }
    {
        // Every end callback refers to this engine.
        std::unique_lock lock(servingMu_);
        // Unlike a reload, this wait has no limit.
        servingCv_.wait(lock, [this] { return serving_ == 0; });
    }
    listeners_.Clear();
}

std::shared_ptr<Engine> NewEngine(std::shared_ptr<orm::DB> db) {
    // The checker gets its copy of the pointer before `db` is moved into the engine.
    auto checker = NewHealthChecker(db);
    return std::make_shared<Engine>(std::move(db), std::move(checker));
}

}  // namespace quorvane::engine
