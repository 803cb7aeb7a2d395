#pragma once
// Writing the PROXY protocol header as the very first bytes of a backend connection
// (before any TLS byte), as the TCP relay and the HTTP backend transport both do.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "internal/platform/proxyproto/header.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::proxyproto {

// Fails with FormatHeader's error, or with the write error
// ("write tcp 127.0.0.1:9000: write: Broken pipe", without the address when the peer is
// already gone); the caller closes the connection.
boost::asio::awaitable<Status> SendHeader(boost::asio::ip::tcp::socket& backend,
                                          std::uint8_t version, const Address& source,
                                          const Address& destination);

}  // namespace quorvane::proxyproto
