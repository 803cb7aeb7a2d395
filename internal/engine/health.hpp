#pragma once
// The health checker: every period it loads all backend rows, probes each enabled backend
// with checks on, and keeps one up/down state per backend id. A change is logged, alerted
// through Telegram when configured, and announced through the change callback, after the
// checker's lock has been released.
//
// Three threads whatever the number of backends: the checker's own (ticker, database
// reads), an I/O thread on which every probe and alert request is a coroutine, and one
// that runs the change callback, which may wait for the engine's lock. Descriptors are
// capped (ProbeSlots): past the cap a backend waits for a slot, probed once however many
// cycles fell due meanwhile.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/engine/backend_health.hpp"
#include "internal/engine/probe_slots.hpp"
#include "internal/models/backend_server.hpp"

namespace quorvane::orm {
class DB;
}

namespace quorvane::engine {

class HealthChecker final : public BackendHealth {
  public:
    static constexpr std::chrono::milliseconds kPeriod{5000};

    // At most `probeSlots` probes and alert requests hold a descriptor at once; the rest
    // wait for a slot, and a probe's time limit starts when it gets one.
    HealthChecker(std::shared_ptr<orm::DB> db, std::chrono::milliseconds period,
                  std::size_t probeSlots = ProbeSlotsForProcess());
    ~HealthChecker();  // Stop(), then ends its threads
    HealthChecker(const HealthChecker&) = delete;
    HealthChecker& operator=(const HealthChecker&) = delete;

    // Starts the loop: the first cycle one period later, then one per period; ticks missed
    // while a cycle runs are dropped. Returns at once.
    void Start();
    // Ends the loop and waits for every probe, alert and callback already started.
    // Idempotent; IsHealthy keeps answering afterwards.
    void Stop();

    // Set once, before the first cycle; read without a lock afterwards.
    void SetOnChange(std::function<void()> onChange);

    // The recorded state, or true when `backendID` was never recorded. Read lock only.
    bool IsHealthy(uint64_t backendID) const override;

    // One cycle: loads the rows and starts the probes; does not wait for them.
    void checkAll();
    // Waits until every probe, alert and callback started so far has finished.
    void Drain();

  private:
    struct Runtime;

    boost::asio::awaitable<void> loop();
    void releaseMemoryAfterStorm();
    boost::asio::awaitable<void> checkBackend(models::BackendServer backend);
    // Records `up` for `backendID`; true when that changed the state.
    bool recordState(uint64_t backendID, bool up);
    // On the checker's thread: the alert, then the callback.
    void announce(std::string message);
    void sendTelegramAlert(const std::string& message);
    boost::asio::awaitable<void> postAlert(std::string url, std::string body);
    void requestCallback();

    std::shared_ptr<orm::DB> db_;
    std::chrono::milliseconds period_;
    mutable std::shared_mutex mu_;  // guards states_ only; nothing else is done under it
    std::map<uint64_t, bool> states_;
    std::function<void()> onChange_;
    std::unique_ptr<Runtime> runtime_;
};

std::shared_ptr<HealthChecker> NewHealthChecker(std::shared_ptr<orm::DB> db);
// The same with another period, for tests that cannot wait five seconds per cycle.
std::shared_ptr<HealthChecker> NewHealthChecker(std::shared_ptr<orm::DB> db,
                                                std::chrono::milliseconds period);

}  // namespace quorvane::engine
