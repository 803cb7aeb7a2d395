#pragma once
// The live connections of one server, kept for graceful shutdown and for their time limits.
// Each worker context has its own list, touched only on that context's thread, so opening and
// closing a connection takes no lock; only the count of live connections is shared (an
// atomic). One timer per context visits its connections now and then, so a connection waiting
// under a limit holds no timer of its own.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace quorvane::http {

class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
  public:
    class Member {
      public:
        virtual ~Member() = default;
        // Runs on the member's own context when shutdown begins: close at once when idle,
        // otherwise finish the work in hand and close then (ShuttingDown() tells).
        virtual void OnShutdown() = 0;
        // Runs on the member's own context every CheckEvery (see StartTicking): the place to
        // end a wait that has run past its limit. It must not unlink any member at once.
        virtual void OnTick(std::chrono::steady_clock::time_point now) { (void)now; }

      private:
        friend class ConnectionSet;
        std::list<Member*>::iterator pos_;
        std::size_t slot_ = 0;
        bool linked_ = false;
    };

    explicit ConnectionSet(std::vector<boost::asio::io_context*> slots);

    std::size_t Slots() const { return slots_.size(); }
    boost::asio::io_context& SlotContext(std::size_t slot) { return *slots_[slot].context; }

    // On the accepting thread, before the connection is handed to its context: counts it
    // from the moment it exists, so a shutdown cannot finish while it is on its way.
    void Reserve();
    // On the slot's context. Link makes a reserved connection reachable by shutdown;
    // Release ends its count (at close, or when it leaves for a protocol switch).
    void Link(Member& member, std::size_t slot);
    void Unlink(Member& member);
    void Release(Member& member);  // unlinks first when linked
    void Drop();                   // ends the count of a connection never linked

    bool ShuttingDown() const { return shuttingDown_.load(); }
    // Tells every linked member, on its own context, and calls `drained` once (on whichever
    // thread releases the last connection) when no counted connection is left.
    void BeginShutdown(std::function<void()> drained);

    // Calls OnTick of every linked member every `every` until shutdown has drained the set.
    // Call once, when the server starts to serve.
    void StartTicking(std::chrono::nanoseconds every);

  private:
    struct Slot {
        boost::asio::io_context* context;
        std::list<Member*> members;
        std::unique_ptr<boost::asio::steady_timer> ticker;
    };

    void finishIfDrained();
    void armTick(std::size_t slot);

    std::vector<Slot> slots_;
    std::atomic<std::size_t> live_{0};
    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> drainedCalled_{false};
    std::function<void()> drained_;  // written once by BeginShutdown before the flag is set
    std::chrono::nanoseconds tickEvery_{0};
};

}  // namespace quorvane::http
