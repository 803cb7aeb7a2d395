#pragma once
// The health probes. Each blocks the calling thread (a probe thread of the health checker)
// for at most about `limit` and answers whether the backend counts as up; the reason for a
// failure is not reported, since the checker never logs it.

#include <chrono>
#include <string>
#include <string_view>

namespace quorvane::engine {

// A TCP connection to `target` ("host:port") established within `limit`; closed at once.
bool ProbeTCP(std::string_view target, std::chrono::milliseconds limit);

// A connected datagram socket to `target` could be opened within `limit`; nothing is sent.
bool ProbeUDP(std::string_view target, std::chrono::milliseconds limit);

// GET `url` directly (no proxy, no certificate verification, at most 10 redirects); up when
// the final status is 200..399 within `limit` for the whole exchange. The body is not read.
bool ProbeHTTP(const std::string& url, std::chrono::milliseconds limit);

// The probe chosen by `protocol` (exactly "http"/"https", "udp", anything else TCP).
bool Probe(std::string_view protocol, std::string_view target, std::string_view path,
           std::chrono::milliseconds limit);

}  // namespace quorvane::engine
