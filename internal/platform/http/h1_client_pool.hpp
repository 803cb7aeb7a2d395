#pragma once
// Idle HTTP/1.1 backend connections of one worker, kept for the next request to the same
// backend when reuse is switched on (off by default: every request then has a connection of
// its own). One pool per io_context, so a connection never changes threads. Bounded per
// backend; a connection idle for the limit, or that the backend closes or writes to while
// idle, is closed and forgotten.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "internal/platform/net/late_keepalive.hpp"

namespace quorvane::http::h1 {

using PlainStream = boost::asio::ip::tcp::socket;
using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Which requests may share a connection: same backend address, and for TLS the same client
// configuration and server name.
struct BackendKey {
    std::string host;
    uint16_t port = 0;
    const void* tls = nullptr;  // the SSL context; null for plain TCP
    std::string serverName;
    auto operator<=>(const BackendKey&) const = default;
};

class IdlePool final : public boost::asio::execution_context::service {
  public:
    using key_type = IdlePool;
    static boost::asio::execution_context::id id;

    static constexpr std::size_t kMaxPerBackend = 100;
    static constexpr std::chrono::seconds kIdleLimit{90};

    explicit IdlePool(boost::asio::execution_context& context);
    static IdlePool& Of(boost::asio::io_context& io) {
        return boost::asio::use_service<IdlePool>(io);
    }

    // The most recently parked connection for `key`, if any is still open.
    template <class Stream>
    std::optional<Stream> Take(const BackendKey& key);
    // Keeps `stream` (whose last response was read to its end) for `key`; TCP keep-alive
    // with `keepAlive` as its period once it has been idle a few seconds.
    template <class Stream>
    void Put(const BackendKey& key, Stream stream, std::chrono::seconds keepAlive);

    std::size_t Size() const;

  private:
    struct Idle;
    using List = std::list<std::shared_ptr<Idle>>;

    void shutdown() override;
    void drop(const std::shared_ptr<Idle>& idle);

    std::map<BackendKey, List> idle_;
    bool shut_ = false;
};

}  // namespace quorvane::http::h1
