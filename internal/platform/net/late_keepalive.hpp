#pragma once
// TCP keep-alive for the connections that live long enough to need it. Most backend
// connections carry one request and are gone within milliseconds, long before a keep-alive
// probe could ever be sent, so the three socket options are set only on a connection that is
// still open a few seconds after it was watched (a long poll, a stream, an upgrade, an idle
// pooled connection). A sweep per worker thread finds them; it runs only while some
// connection is watched. Probes thus start after at most kDelay more idle time.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace quorvane::net {

class LateKeepAliveSweep;

class LateKeepAlive {
  public:
    static constexpr std::chrono::seconds kDelay{5};

    LateKeepAlive() = default;
    ~LateKeepAlive() { unlink(); }
    LateKeepAlive(const LateKeepAlive&) = delete;
    LateKeepAlive& operator=(const LateKeepAlive&) = delete;

    // Watches `socket` (which must outlive this object or the next Watch) on the thread of
    // its io_context; keep-alive with probes every `period` once it is older than kDelay.
    void Watch(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period);
    // Forgets the socket (it is closed, or watched elsewhere now).
    void Stop() { unlink(); }
    // Sets keep-alive on `socket` at once; false when the options could not be set.
    static bool Enable(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period);

  private:
    friend class LateKeepAliveSweep;
    void unlink();

    boost::asio::ip::tcp::socket* socket_ = nullptr;
    std::chrono::seconds period_{0};
    std::chrono::steady_clock::time_point since_;
    LateKeepAliveSweep* owner_ = nullptr;  // the sweep of the thread that watches it
    LateKeepAlive* prev_ = nullptr;
    LateKeepAlive* next_ = nullptr;
};

}  // namespace quorvane::net
