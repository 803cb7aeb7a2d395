#pragma once
// The health probes. Each blocks the calling thread (a probe thread of the health checker)
// and answers whether the backend counts as up; why a probe failed is not reported, since
// the checker never logs it. A name lookup that outlasts `limit` counts as down, but the
// thread may stay until the system resolver gives up.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::engine {

// A TCP connection to host:port established within `limit`; closed at once, nothing sent.
bool ProbeTCP(std::string_view host, int64_t port, std::chrono::milliseconds limit);

// A connected datagram socket to host:port could be opened (the address was valid and
// resolved) within `limit`; nothing is sent.
bool ProbeUDP(std::string_view host, int64_t port, std::chrono::milliseconds limit);

// GET `url` directly (no proxy, no certificate verification, at most 10 redirects); up when
// the final status is 200..399 within `limit` for the whole exchange. The body is not read.
bool ProbeHTTP(const std::string& url, std::chrono::milliseconds limit);

// The probe `protocol` names, compared exactly: "http" and "https" GET "<protocol>://
// <host>:<port><path>" ("/" for an empty path), "udp" the datagram socket, anything else TCP.
bool Probe(std::string_view protocol, std::string_view host, int64_t port, std::string_view path,
           std::chrono::milliseconds limit);

}  // namespace quorvane::engine
