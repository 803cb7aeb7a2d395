#include "internal/engine/health.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/engine/curl_multi.hpp"
#include "internal/engine/logs.hpp"
#include "internal/engine/memory_release.hpp"
#include "internal/engine/probes.hpp"
#include "internal/engine/telegram.hpp"
#include "internal/orm/db.hpp"
#include "internal/platform/net/address.hpp"

namespace quorvane::engine {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kDefaultProbeLimit{2};
// Keeps a huge HCTimeout from overflowing the millisecond limit handed to the probes.
constexpr int64_t kMaxProbeLimitSeconds = 1'000'000'000;

std::chrono::milliseconds probeLimit(int64_t timeoutSeconds) {
    // A zero or negative HCTimeout takes the default, so every probe ends in bounded time.
    if (timeoutSeconds <= 0) return kDefaultProbeLimit;
    return std::chrono::seconds(std::min(timeoutSeconds, kMaxProbeLimitSeconds));
}

}  // namespace

// The checker's three contexts, each run by one thread, and the count of work under way.
struct HealthChecker::Runtime {
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    explicit Runtime(std::size_t probeSlots) : slots(probeIO, probeSlots) {
        for (asio::io_context* io : {&loopIO, &probeIO, &callbackIO}) {
            guards.push_back(asio::make_work_guard(*io));
            threads.emplace_back([io] { io->run(); });
        }
    }
    ~Runtime() {
        guards.clear();
        for (asio::io_context* io : {&loopIO, &probeIO, &callbackIO}) io->stop();
        for (std::thread& thread : threads) thread.join();
    }

    // Runs `work` on `io`, counted until it ends.
    void spawn(asio::io_context& io, asio::awaitable<void> work) {
        track();
        asio::co_spawn(io, std::move(work), [this](const std::exception_ptr&) { untrack(); });
    }
    template <class Work>
    void post(asio::io_context& io, Work work) {
        track();
        asio::post(io, [this, work = std::move(work)]() mutable {
            work();
            untrack();
        });
    }
    void track() {
        std::lock_guard lock(mu);
        ++outstanding;
    }
    void untrack() {
        std::lock_guard lock(mu);
        if (--outstanding == 0) idle.notify_all();
    }
    void waitIdle() {
        std::unique_lock lock(mu);
        idle.wait(lock, [&] { return outstanding == 0; });
    }
    void waitLoopEnded() {
        std::unique_lock lock(mu);
        idle.wait(lock, [&] { return !started || loopEnded; });
    }

    asio::io_context loopIO{1};      // ticker, database reads, the alert step
    asio::io_context probeIO{1};     // probes and alert requests
    asio::io_context callbackIO{1};  // the change callback
    CurlMulti curl{probeIO};
    ProbeSlots slots;
    // On the I/O thread: backends whose probe waits for a slot, with their latest row.
    std::unordered_map<uint64_t, models::BackendServer> waiting;
    asio::steady_timer ticker{loopIO};
    std::atomic<bool> stopping = false;
    std::atomic<bool> callbackQueued = false;
    std::atomic<uint64_t> changes = 0;  // recorded state changes so far
    uint64_t changesAtLastTick = 0;     // on the loop's thread
    uint64_t changesAtLastTrim = 0;
    MemoryRelease memory;  // on the loop's thread

    std::mutex mu;  // guards what follows
    std::condition_variable idle;
    std::size_t outstanding = 0;
    bool started = false;
    bool loopEnded = false;

    std::vector<WorkGuard> guards;
    std::vector<std::thread> threads;  // last: joined before anything above goes
};

HealthChecker::HealthChecker(std::shared_ptr<orm::DB> db, std::chrono::milliseconds period,
                             std::size_t probeSlots)
    : db_(std::move(db)), period_(period), runtime_(std::make_unique<Runtime>(probeSlots)) {}

HealthChecker::~HealthChecker() {
    Stop();
}

void HealthChecker::Start() {
    Runtime& rt = *runtime_;
    {
        std::lock_guard lock(rt.mu);
        if (rt.started || rt.stopping) return;
        rt.started = true;
    }
    asio::co_spawn(rt.loopIO, loop(), [&rt](const std::exception_ptr&) {
        std::lock_guard lock(rt.mu);
        rt.loopEnded = true;
        rt.idle.notify_all();
    });
}

asio::awaitable<void> HealthChecker::loop() {
    using Clock = std::chrono::steady_clock;
    Runtime& rt = *runtime_;
    auto nextTick = Clock::now() + period_;
    bool tickPending = false;
    for (;;) {
        if (!tickPending) {
            rt.ticker.expires_at(nextTick);
            co_await rt.ticker.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (rt.stopping) co_return;
        releaseMemoryAfterStorm();
        checkAll();
        // The tick that fell due during the cycle waits; any further ones are dropped.
        const auto now = Clock::now();
        if (!tickPending) nextTick += period_;
        tickPending = now >= nextTick;
        while (nextTick <= now) nextTick += period_;
    }
}

void HealthChecker::releaseMemoryAfterStorm() {
    Runtime& rt = *runtime_;
    const uint64_t changes = rt.changes.load();
    // A storm's probes, alerts and the traffic around them leave freed memory spread over
    // the allocator's arenas; the first quiet period after it hands that back. This tick is
    // also the process's one off the traffic threads, so bursts of traffic are seen here.
    const bool stormEnded = changes == rt.changesAtLastTick && changes != rt.changesAtLastTrim;
    if (stormEnded) rt.changesAtLastTrim = changes;
    rt.changesAtLastTick = changes;
    rt.memory.Tick(stormEnded);
}

void HealthChecker::Stop() {
    Runtime& rt = *runtime_;
    rt.stopping = true;
    // On the loop's thread, so that it lands after the loop's check of `stopping`.
    asio::post(rt.loopIO, [&rt] { rt.ticker.cancel(); });
    rt.waitLoopEnded();
    rt.waitIdle();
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
    std::erase_if(*rows,
                  [](const models::BackendServer& row) { return !row.Enabled || !row.HCEnabled; });
    // Handed over in one piece: the I/O thread wakes once per cycle, not once per probe, and
    // makes and frees the probes' frames on its own thread.
    Runtime& rt = *runtime_;
    rt.post(rt.probeIO, [this, &rt, rows = std::move(*rows)]() mutable {
        for (models::BackendServer& row : rows) rt.spawn(rt.probeIO, checkBackend(std::move(row)));
    });
}

void HealthChecker::Drain() {
    runtime_->waitIdle();
}

bool HealthChecker::recordState(uint64_t backendID, bool up) {
    std::unique_lock lock(mu_);
    auto it = states_.find(backendID);
    const bool previous = it == states_.end() || it->second;
    if (up == previous) return false;
    states_[backendID] = up;
    ++runtime_->changes;
    return true;
}

asio::awaitable<void> HealthChecker::checkBackend(models::BackendServer backend) {
    Runtime& rt = *runtime_;
    const uint64_t id = backend.ID;
    if (auto [it, first] = rt.waiting.try_emplace(id, backend); !first) {
        it->second = std::move(backend);  // the waiting probe will use this row
        co_return;
    }
    bool up = false;
    int64_t port = 0;
    {
        ProbeSlots::Lease slot = co_await rt.slots.Acquire();
        backend = std::move(rt.waiting.extract(id).mapped());
        port = backend.HCPort > 0 ? backend.HCPort : backend.Port;
        up = co_await Probe(rt.probeIO, backend.HCProtocol, backend.Address, port, backend.HCPath,
                            probeLimit(backend.HCTimeout));
    }  // the slot goes back once the probe's socket is closed
    if (!recordState(backend.ID, up)) co_return;
    const std::string target = net::JoinHostPort(backend.Address, port);

    std::string status;
    if (up) {
        Logger().Info("HealthCheck OK for " + backend.Name + " (" + target + ")");
        status = "UP \xF0\x9F\x9F\xA2";
    } else {
        Logger().Warn("HealthCheck FAILED for " + backend.Name + " (" + target + ")");
        status = "DOWN \xF0\x9F\x94\xB4";
    }
    // The alert reads the settings from the database, which the I/O thread never waits on.
    rt.post(rt.loopIO, [this, message = "Backend **" + backend.Name + "** (" + target +
                                        ") is now " + status] { announce(message); });
}

void HealthChecker::announce(std::string message) {
    sendTelegramAlert(message);
    requestCallback();
}

void HealthChecker::sendTelegramAlert(const std::string& message) {
    auto settings = db_->First<models::Settings>();
    if (!settings || !*settings) return;
    const models::Settings& s = **settings;
    if (!s.NotificationsEnabled || s.TelegramBotToken.empty() || s.TelegramChatID.empty()) return;
    runtime_->spawn(
        runtime_->probeIO,
        PostTelegramMessage(runtime_->curl,
                            TelegramSendMessageURL(TelegramAPIBase(), s.TelegramBotToken),
                            TelegramMessageBody(s.TelegramChatID, message)));
}

void HealthChecker::requestCallback() {
    if (!onChange_) return;
    Runtime& rt = *runtime_;
    // A run that has not started yet will see this change too: changes recorded while one
    // waits share it, so a storm of changes costs one recomputation, not one per change.
    if (rt.callbackQueued.exchange(true)) return;
    rt.post(rt.callbackIO, [this, &rt] {
        rt.callbackQueued = false;
        onChange_();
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
