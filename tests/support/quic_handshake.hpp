#pragma once
// QUIC clients for what gtlsclient cannot do: a handshake (v1, ALPN "h3") to 127.0.0.1:port
// that verifies the server's certificate for `host` against the authorities in `caFile`, as a
// browser would, and handshakes that are started and abandoned.

#include <cstdint>
#include <string>

namespace quorvane::testing {

enum class QuicHandshake {
    Completed,  // the certificate was accepted
    Rejected,   // the server answered, the handshake failed
    NoAnswer,
};

QuicHandshake VerifyingHandshake(uint16_t port, const std::string& host, const std::string& caFile);

// Opens `count` connections to 127.0.0.1:port that send their first Initial and nothing
// more, so the server holds as many handshakes in flight.
void SendFirstFlights(uint16_t port, int count);

}  // namespace quorvane::testing
