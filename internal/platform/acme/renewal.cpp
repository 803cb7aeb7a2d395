// The renewal thread of the manager: sleeps until the earliest renewal is due, renews that
// name (a new order, as the first one), and backs off after a failure.

#include <algorithm>

#include "internal/platform/acme/manager.hpp"

namespace quorvane::acme {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Caps each wait, so the loop looks again at least hourly; waking early does no harm, as the
// earliest date is worked out anew.
constexpr auto kLongestSleep = 1h;
constexpr auto kShortestBackoff = 1s;
constexpr auto kLongestBackoff = 6h;

// A tenth of the lifetime after the first failure, doubling, within [1 s, 6 h].
Clock::duration Backoff(Clock::duration lifetime, int failures) {
    Clock::duration wait = lifetime / 10;
    // For a lifetime of 24 h the pauses are 2.4 h, 4.8 h and then 6 h, as 9.6 h is cut down.
    // Doubling stops once the limit is reached, so a long run of failures cannot overflow the
    // duration.
    for (int i = 1; i < failures && wait < kLongestBackoff; ++i) wait *= 2;
    return std::clamp<Clock::duration>(wait, kShortestBackoff, kLongestBackoff);
}

std::string Seconds(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

void Manager::renewLoop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        auto next = std::min_element(managed_.begin(), managed_.end(),
                                     [](auto& a, auto& b) { return a.second.due < b.second.due; });
        const auto now = Clock::now();
        if (next == managed_.end() || next->second.due > now) {
            const auto wake = next == managed_.end()
                                  ? now + kLongestSleep
                                  : std::min(next->second.due, now + kLongestSleep);
            changed_.wait_until(lock, wake);
            continue;
        }
        // Copied because mu_ is about to be released. renew locks mu_ itself, and holding it
        // during the network requests would block ManageSync for other names.
        const std::string name = next->first;
        lock.unlock();
        renew(name);
        lock.lock();
    }
}

void Manager::renew(const std::string& name) {
    std::unique_lock busy(nameLock(name));
    Managed current;
    {
        std::lock_guard lock(mu_);
        // The entry exists, as none is removed. Working on a copy lets the order run without mu_.
        current = managed_.at(name);
    }
    auto fresh = obtain(current.issuer, *current.storage, name);
    if (fresh) {
        log_(LogLevel::Info, "ACME certificate renewed for " + name);
        // Sets the next date from the new certificate and the failure count back to 0.
        track(current.issuer, *current.storage, name, **fresh);
        return;
    }
    std::lock_guard lock(mu_);
    Managed& managed = managed_.at(name);
    // On failure the old certificate stays in the cache. Moving `due` ahead lets the loop turn to
    // other names meanwhile. The sink is called with mu_ held here, so it must not call back into
    // the manager.
    managed.failures = current.failures + 1;
    const auto wait = Backoff(managed.lifetime, managed.failures);
    managed.due = Clock::now() + wait;
    log_(LogLevel::Error, "Failed to renew ACME certificate for " + name + ": " +
                              fresh.error().message + " (next attempt in " + Seconds(wait) + ")");
}

}  // namespace quorvane::acme
