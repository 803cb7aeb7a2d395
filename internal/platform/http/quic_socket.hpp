#pragma once
// The UDP side of the HTTP/3 server: one socket per worker on the listener's address, all in
// one port-sharing group whose kernel steering sends each datagram to the worker named in
// its connection ID, and batched I/O (recvmmsg in, GSO or sendmmsg out).

#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/platform/result.hpp"

namespace quorvane::http {

// A socket address as the kernel and ngtcp2 take it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The worker a connection ID belongs to: its first byte, as the steering program reads it.
inline std::size_t OwnerOf(const std::uint8_t* cid, std::size_t workers) {
    return cid[0] % workers;
}

// Binds one socket per context on host:port. The first bind is exclusive, so a port held by
// anyone else fails as a plain bind would; the others join it. Blocking (name resolution).
Result<std::vector<boost::asio::ip::udp::socket>> BindQuicSockets(
    const std::vector<boost::asio::io_context*>& contexts, std::string_view host, int64_t port);

class QuicIO {
  public:
    static constexpr std::size_t kBatch = 32;
    static constexpr std::size_t kSlot = 2048;  // above the largest datagram we let clients send

    explicit QuicIO(boost::asio::ip::udp::socket socket);

    struct Datagram {
        std::span<const std::uint8_t> data;
        const SocketAddress* remote;
        const SocketAddress* local;
    };

    // Reads up to kBatch waiting datagrams without blocking; views stay valid until the next
    // call. Returns 0 when nothing waits, -1 on a socket error.
    int Receive(std::span<Datagram> out);
    // Sends `data`, a run of packets of `segment` bytes each (the last may be shorter), to
    // `remote` from `local`. Failures are dropped: QUIC recovers lost packets.
    void Send(const SocketAddress& remote, const SocketAddress& local,
              std::span<const std::uint8_t> data, std::size_t segment);

    boost::asio::ip::udp::socket& Socket() { return socket_; }
    const SocketAddress& Bound() const { return bound_; }

  private:
    bool sendOne(const SocketAddress& remote, const SocketAddress& local,
                 std::span<const std::uint8_t> data, std::size_t segment);
    void sendEach(const SocketAddress& remote, const SocketAddress& local,
                  std::span<const std::uint8_t> data, std::size_t segment);

    boost::asio::ip::udp::socket socket_;
    SocketAddress bound_;
    bool wildcard_ = false;  // bound to every address: the local address comes per datagram
    bool gso_ = true;        // cleared once the kernel refuses segmentation
    std::vector<std::uint8_t> slots_;
    std::array<SocketAddress, kBatch> remotes_;
    std::array<SocketAddress, kBatch> locals_;
};

}  // namespace quorvane::http
