#pragma once
// One worker's share of an HTTP/3 server: its UDP socket, the connections it owns and the
// table that routes a connection ID to its connection. Runs only on its worker's context,
// so nothing here is locked; datagrams that reach the wrong worker are handed over.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/quic_socket.hpp"

namespace quorvane::http {

class QuicConnection;
class QuicCredentials;
class QuicEndpoint;

// Our connection IDs: the owning worker's number, then random bytes.
inline constexpr std::size_t kConnectionIDLength = 18;

// What every endpoint of one server shares; fixed before the first datagram.
struct QuicServerShared {
    std::shared_ptr<Handler> handler;
    std::shared_ptr<QuicCredentials> credentials;
    std::array<std::uint8_t, 32> resetSecret{};          // stateless reset tokens
    std::array<std::uint8_t, 32> tokenSecret{};          // Retry tokens
    std::vector<std::weak_ptr<QuicEndpoint>> endpoints;  // by worker number
};

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
  public:
    QuicEndpoint(std::shared_ptr<const QuicServerShared> shared, std::size_t index,
                 boost::asio::ip::udp::socket socket);
    ~QuicEndpoint();

    void Start();
    // From any thread: every connection ends with CONNECTION_CLOSE, the socket closes, then
    // `closed` runs on this endpoint's context.
    void Close(std::function<void()> closed);

    // For the connections of this endpoint.
    const QuicServerShared& Shared() const { return *shared_; }
    QuicIO& IO() { return io_; }
    std::span<std::uint8_t> SendBuffer() { return sendBuffer_; }
    boost::asio::any_io_executor Executor() { return io_.Socket().get_executor(); }
    // A fresh connection ID of ours, with its stateless reset token.
    void NewConnectionID(ngtcp2_cid& cid, std::uint8_t* resetToken);
    void Route(const ngtcp2_cid& cid, QuicConnection* connection);
    void Unroute(const ngtcp2_cid& cid);
    void Forget(QuicConnection* connection);
    void HandshakeEnded() { --handshaking_; }

  private:
    struct Key {
        std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
        std::uint8_t size = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::uint64_t seed;
        std::size_t operator()(const Key& k) const;
    };
    static Key KeyOf(const std::uint8_t* data, std::size_t size);

    Task<void> receiveLoop();
    void onDatagram(const QuicIO::Datagram& d, bool handedOver);
    void accept(const QuicIO::Datagram& d);
    bool handOver(const QuicIO::Datagram& d, std::size_t owner);
    void sendRetry(const QuicIO::Datagram& d, const ngtcp2_pkt_hd& hd);
    void sendInvalidToken(const QuicIO::Datagram& d, const ngtcp2_pkt_hd& hd);
    void sendReset(const QuicIO::Datagram& d, const std::uint8_t* dcid);
    void sendVersionNegotiation(const QuicIO::Datagram& d, const ngtcp2_version_cid& vc);
    void closeNow();

    std::shared_ptr<const QuicServerShared> shared_;
    const std::size_t index_;
    QuicIO io_;
    std::vector<std::uint8_t> sendBuffer_;
    std::unordered_map<Key, QuicConnection*, KeyHash> routes_;
    std::unordered_map<QuicConnection*, std::shared_ptr<QuicConnection>> live_;
    std::size_t handshaking_ = 0;
    bool closed_ = false;
    bool loopEnded_ = false;
    std::function<void()> onClosed_;
};

}  // namespace quorvane::http
