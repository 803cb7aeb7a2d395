#pragma once
// Time limits of the HTTP servers, deployment settings read once from the environment as
// Go-style durations ("60s", "1m30s"; "0" turns a limit off):
//   QUORVANE_TLS_HANDSHAKE_TIMEOUT  a TLS handshake, from accept                     10s
//   QUORVANE_HTTP_HEADER_TIMEOUT    a request head, from its first byte (the first   60s
//                                   request's from accept)
//   QUORVANE_HTTP_IDLE_TIMEOUT      a kept-alive connection between requests; over   120s
//                                   HTTP/2 a connection with no request in progress,
//                                   which then gets GOAWAY
// Nothing limits a request body or a response in flight: long polls, streams and protocol
// switches run as long as they need.

#include <chrono>

namespace quorvane::http {

struct ServerLimits {
    using Duration = std::chrono::nanoseconds;
    Duration tlsHandshake = std::chrono::seconds(10);
    Duration header = std::chrono::seconds(60);
    Duration idle = std::chrono::seconds(120);

    // The settings of this process; a value that is no duration (or negative) leaves the
    // default, with a start-up line that says so.
    static const ServerLimits& FromProcess();

    // How often the limits are checked: often enough for the shortest of them.
    Duration CheckEvery() const;
};

// The deadline of a connection's wait in progress, looked at on its connection set's ticks
// (so a waiting connection holds no timer of its own).
class WaitLimit {
  public:
    using Clock = std::chrono::steady_clock;

    // The wait that follows may last `limit` from now (zero: no limit).
    void Start(ServerLimits::Duration limit) {
        timedOut_ = false;
        deadline_ = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
    }
    void Stop() { deadline_ = Clock::time_point::max(); }
    // True once, at the first look past the deadline: the caller then ends the wait.
    bool Expire(Clock::time_point now) {
        if (now < deadline_) return false;
        deadline_ = Clock::time_point::max();
        timedOut_ = true;
        return true;
    }
    // The last wait started was ended by its limit.
    bool TimedOut() const { return timedOut_; }

  private:
    Clock::time_point deadline_ = Clock::time_point::max();
    bool timedOut_ = false;
};

}  // namespace quorvane::http
