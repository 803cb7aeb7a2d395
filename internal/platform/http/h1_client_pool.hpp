#pragma once
// Idle HTTP/1.1 backend connections of one worker, kept for the next request to the same
// backend when reuse is switched on (off by default: every request then has a connection of
// its own). One pool per io_context, so a connection never changes threads. Bounded per
// backend; a connection idle for the limit, or that the backend closes or writes to while
// idle, is closed and forgotten. A plain connection is watched by its own queued read (see
// BackendRead), and one timer of the pool ends those past the limit, so parking and taking
// one costs no system call and, once the pool has held as many, no allocation.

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

#include "internal/platform/http/h1_client_read.hpp"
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

    // A connection taken from the pool, with the read that watched it (plain ones only).
    template <class Stream>
    struct Parked {
        Stream stream;
        std::shared_ptr<BackendRead> read;
    };

    explicit IdlePool(boost::asio::execution_context& context);
    ~IdlePool() override;
    static IdlePool& Of(boost::asio::io_context& io) {
        return boost::asio::use_service<IdlePool>(io);
    }

    // The most recently parked connection for `key`, if any is still open.
    template <class Stream>
    std::optional<Parked<Stream>> Take(const BackendKey& key);
    // Keeps `stream` (whose last response was read to its end) for `key`; TCP keep-alive
    // with `keepAlive` as its period once it has been idle a few seconds. A plain stream
    // comes with the read that watches it.
    template <class Stream>
    void Put(const BackendKey& key, Stream stream, std::chrono::seconds keepAlive,
             std::shared_ptr<BackendRead> read);

    std::size_t Size() const;

  private:
    struct Idle;
    using List = std::list<Idle>;

    void shutdown() override;
    void drop(Idle& idle);
    static void closedWhileParked(void* idle);
    void sweep();
    void sweepAt(std::chrono::steady_clock::time_point at);

    std::map<BackendKey, List> idle_;  // oldest first
    List spare_;                       // nodes of connections gone, for the next ones parked
    boost::asio::steady_timer sweep_;
    bool sweeping_ = false;
    bool shut_ = false;
};

}  // namespace quorvane::http::h1
