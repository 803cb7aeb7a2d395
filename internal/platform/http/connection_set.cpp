/*
 * Counts a server's connections and lists them per worker context, so that shutdown and time
 * limits can reach them. A connection is counted on the accepting thread, linked on its own
 * context, and released there when it ends. Shutdown and ticks are posted to each context, which
 * keeps every list on one thread. The flag and the count together decide when the drained callback
 * runs.
 */
#include "internal/platform/http/connection_set.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace quorvane::http {

ConnectionSet::ConnectionSet(std::vector<boost::asio::io_context*> contexts) {
    slots_.reserve(contexts.size());
    for (auto* context : contexts) slots_.push_back({context, {}, nullptr});
}

void ConnectionSet::Reserve() {
    live_.fetch_add(1);
}

void ConnectionSet::Link(Member& member, std::size_t slot) {
    auto& members = slots_[slot].members;
    // List iterators stay valid while other members come and go, so Unlink can erase this one
    // directly without a search.
    member.pos_ = members.insert(members.end(), &member);
    member.slot_ = slot;
    member.linked_ = true;
}

void ConnectionSet::Unlink(Member& member) {
    if (!member.linked_) return;
    slots_[member.slot_].members.erase(member.pos_);
    member.linked_ = false;
}

void ConnectionSet::Release(Member& member) {
    Unlink(member);
    Drop();
}

void ConnectionSet::Drop() {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last connection.
    if (live_.fetch_sub(1) == 1) finishIfDrained();
}

void ConnectionSet::BeginShutdown(std::function<void()> drained) {
    drained_ = std::move(drained);
    shuttingDown_.store(true);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        boost::asio::post(*slots_[i].context, [self = shared_from_this(), this, i] {
            // Copy: OnShutdown may release (and unlink) the member at once.
            std::vector<Member*> members(slots_[i].members.begin(), slots_[i].members.end());
            for (Member* m : members) m->OnShutdown();
        });
    }
    // With nothing counted, no later Drop would finish the shutdown, so it is checked here too.
    finishIfDrained();
}

void ConnectionSet::StartTicking(std::chrono::nanoseconds every) {
    tickEvery_ = every;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        boost::asio::post(*slots_[i].context, [self = shared_from_this(), i] {
            self->slots_[i].ticker =
                std::make_unique<boost::asio::steady_timer>(*self->slots_[i].context);
            self->armTick(i);
        });
    }
}

// The pending wait holds the set; once shutdown has drained it, the last tick lets go.
void ConnectionSet::armTick(std::size_t slot) {
    auto& ticker = *slots_[slot].ticker;
    ticker.expires_after(tickEvery_);
    ticker.async_wait([self = shared_from_this(), slot](const boost::system::error_code& ec) {
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        auto& members = self->slots_[slot].members;
        // The iterator moves on before the call, because erasing the current node would invalidate
        // it.
        for (auto it = members.begin(); it != members.end();) (*it++)->OnTick(now);
        if (self->ShuttingDown() && self->live_.load() == 0) return;
        self->armTick(slot);
    });
}

void ConnectionSet::finishIfDrained() {
    if (!shuttingDown_.load() || live_.load() != 0) return;
    // BeginShutdown and the last Drop can both see the flag set and the count at 0; the exchange
    // lets just one of them run the callback.
    if (drainedCalled_.exchange(true)) return;
    auto drained = std::move(drained_);  // whatever it holds is let go once it has run
    drained();
}

}  // namespace quorvane::http
