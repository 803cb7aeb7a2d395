#pragma once
// A QUIC handshake (v1, ALPN "h3") to 127.0.0.1:port by a client that verifies the server's
// certificate for `host` against the authorities in `caFile`, as a browser would.

#include <cstdint>
#include <string>

namespace quorvane::testing {

enum class QuicHandshake {
    Completed,  // the certificate was accepted
    Rejected,   // the server answered, the handshake failed
    NoAnswer,
};

QuicHandshake VerifyingHandshake(uint16_t port, const std::string& host, const std::string& caFile);

}  // namespace quorvane::testing
