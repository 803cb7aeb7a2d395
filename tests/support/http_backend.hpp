#pragma once
// An HTTP/1.1 backend on loopback for the end-to-end tests of HTTP load balancers: it parses
// each request whole (chunked bodies included), records it, and answers by its target:
// "/echo" with the request body, "/bytes/N" with N pattern bytes, "/hold" once Release() was
// called, anything else with "backend:<target>".

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/loopback_peers.hpp"

namespace quorvane::testing {

// `n` bytes that differ from one offset to the next, so a lost or moved piece shows.
std::string Pattern(std::size_t n);

// One request as the backend parsed it, every field kept in order.
struct Received {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> fields;
    // The first value of the field, or "<none>".
    std::string Field(std::string_view name) const;
    int Count(std::string_view name) const;
};

class HTTPBackend {
  public:
    HTTPBackend();
    ~HTTPBackend() { Release(); }  // a held request must not keep its thread
    uint16_t port() const { return peer_.port(); }
    // The n-th request (from 1) once it has come, or an empty one after a minute.
    Received WaitFor(std::size_t n);
    // Waits until a request to "/hold" waits for Release().
    bool WaitHeld();
    void Release();

  private:
    void serve(boost::asio::ip::tcp::socket& socket);

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Received> seen_;
    std::size_t held_ = 0;
    bool released_ = false;
    TCPPeer peer_;  // last: its threads stop before the members above go
};

}  // namespace quorvane::testing
