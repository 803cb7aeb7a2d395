#include "internal/engine/health.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/engine/logs.hpp"
#include "internal/engine/probes.hpp"
#include "internal/engine/task_group.hpp"
#include "internal/engine/telegram.hpp"
#include "internal/orm/db.hpp"
#include "internal/platform/net/address.hpp"

namespace quorvane::engine {
namespace {

constexpr std::chrono::seconds kDefaultProbeLimit{2};
// Keeps a huge HCTimeout from overflowing the millisecond limit handed to the probes.
constexpr int64_t kMaxProbeLimitSeconds = 1'000'000'000;

std::chrono::milliseconds probeLimit(int64_t timeoutSeconds) {
    // A zero or negative HCTimeout takes the default, so every probe ends in bounded time.
    if (timeoutSeconds <= 0) return kDefaultProbeLimit;
    return std::chrono::seconds(std::min(timeoutSeconds, kMaxProbeLimitSeconds));
}

}  // namespace

// The checker's own thread with a ticker that keeps at most one missed tick.
struct HealthChecker::Loop {
    std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

HealthChecker::HealthChecker(std::shared_ptr<orm::DB> db, std::chrono::milliseconds period)
    : db_(std::move(db)),
      period_(period),
      tasks_(std::make_unique<TaskGroup>()),
      loop_(std::make_unique<Loop>()) {}

HealthChecker::~HealthChecker() {
    Stop();
}

void HealthChecker::Start() {
    std::lock_guard lock(loop_->mu);
    if (loop_->thread.joinable() || loop_->stopping) return;
    loop_->thread = std::thread([this] { loop(); });
}

void HealthChecker::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(loop_->mu);
        loop_->stopping = true;
        thread = std::move(loop_->thread);  // joined by exactly one caller
    }
    loop_->wake.notify_all();
    if (thread.joinable()) thread.join();
    tasks_->Wait();
}

void HealthChecker::loop() {
    using Clock = std::chrono::steady_clock;
    auto nextTick = Clock::now() + period_;
    bool tickPending = false;
    std::unique_lock lock(loop_->mu);
    for (;;) {
        if (!tickPending) {
            loop_->wake.wait_until(lock, nextTick, [&] { return loop_->stopping; });
        }
        if (loop_->stopping) return;
        lock.unlock();
        checkAll();
        lock.lock();
        // The tick that fell due during the cycle waits; any further ones are dropped.
        const auto now = Clock::now();
        if (!tickPending) nextTick += period_;
        tickPending = now >= nextTick;
        while (nextTick <= now) nextTick += period_;
    }
}

void HealthChecker::SetOnChange(std::function<void()> onChange) {
    onChange_ = std::move(onChange);
}

bool HealthChecker::IsHealthy(uint64_t backendID) const {
    std::shared_lock lock(mu_);
    auto it = states_.find(backendID);
    return it == states_.end() || it->second;
}

void HealthChecker::checkAll() {
    auto rows = db_->Find<models::BackendServer>();
    if (!rows) {
        Logger().Error("HealthChecker DB error: " + rows.error().message);
        return;
    }
    for (models::BackendServer& row : *rows) {
        if (!row.Enabled || !row.HCEnabled) continue;
        // Stop waits for every task, so the checker outlives them all.
        tasks_->Spawn([this, backend = std::move(row)] { checkBackend(backend); });
    }
}

void HealthChecker::Drain() {
    tasks_->Wait();
}

bool HealthChecker::recordState(uint64_t backendID, bool up) {
    std::unique_lock lock(mu_);
    auto it = states_.find(backendID);
    const bool previous = it == states_.end() || it->second;
    if (up == previous) return false;
    states_[backendID] = up;
    return true;
}

void HealthChecker::checkBackend(const models::BackendServer& backend) {
    const int64_t port = backend.HCPort > 0 ? backend.HCPort : backend.Port;
    const std::string target = net::JoinHostPort(backend.Address, port);
    const bool up = Probe(backend.HCProtocol, backend.Address, port, backend.HCPath,
                          probeLimit(backend.HCTimeout));
    if (!recordState(backend.ID, up)) return;

    std::string status;
    if (up) {
        Logger().Info("HealthCheck OK for " + backend.Name + " (" + target + ")");
        status = "UP \xF0\x9F\x9F\xA2";
    } else {
        Logger().Warn("HealthCheck FAILED for " + backend.Name + " (" + target + ")");
        status = "DOWN \xF0\x9F\x94\xB4";
    }
    sendTelegramAlert("Backend **" + backend.Name + "** (" + target + ") is now " + status);
    if (onChange_) tasks_->Spawn(onChange_);
}

void HealthChecker::sendTelegramAlert(const std::string& message) {
    auto settings = db_->First<models::Settings>();
    if (!settings || !*settings) return;
    const models::Settings& s = **settings;
    if (!s.NotificationsEnabled || s.TelegramBotToken.empty() || s.TelegramChatID.empty()) return;
    tasks_->Spawn([url = TelegramSendMessageURL(TelegramAPIBase(), s.TelegramBotToken),
                   body = TelegramMessageBody(s.TelegramChatID, message)] {
        PostTelegramMessage(url, body);
    });
}

std::shared_ptr<HealthChecker> NewHealthChecker(std::shared_ptr<orm::DB> db) {
    return NewHealthChecker(std::move(db), HealthChecker::kPeriod);
}

std::shared_ptr<HealthChecker> NewHealthChecker(std::shared_ptr<orm::DB> db,
                                                std::chrono::milliseconds period) {
    return std::make_shared<HealthChecker>(std::move(db), period);
}

}  // namespace quorvane::engine
