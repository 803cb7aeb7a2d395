#pragma once
// The PROXY protocol header that starts a backend connection, so the backend learns the
// client's address: version 1 (a text line) or version 2 (binary), command PROXY, TCP over
// IPv4 or IPv6, no extension fields. Written into a caller's fixed buffer, never the heap.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/platform/result.hpp"

namespace quorvane::proxyproto {

// The longest version 1 line the protocol allows; a version 2 IPv6 header takes 52 bytes.
inline constexpr std::size_t kMaxHeaderSize = 107;
using HeaderBuffer = std::array<std::uint8_t, kMaxHeaderSize>;

struct Address {
    boost::asio::ip::address ip;
    uint16_t port = 0;
};

// Formats the header of `version` (1 or 2) into `out` and returns its length.
// The family follows the source: TCP4 when it is IPv4 (an IPv4-mapped IPv6 address
// counts as IPv4), else TCP6. Fails for any other version, and when the destination
// cannot be written in that family (an IPv6 destination behind an IPv4 source).
Result<std::size_t> FormatHeader(std::uint8_t version, const Address& source,
                                 const Address& destination,
                                 std::span<std::uint8_t, kMaxHeaderSize> out);

}  // namespace quorvane::proxyproto
