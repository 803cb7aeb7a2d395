#pragma once
// A small synchronous HTTP/1.1 client for end-to-end tests: one connection per request to a
// loopback port, the whole reply read into memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;     // 0: no reply (see error)
    std::string error;  // transport failure, empty otherwise
    Headers headers;    // in arrival order
    std::string body;

    // First value of a header, names compared without regard to letter case.
    std::optional<std::string> Header(std::string_view name) const;
    size_t HeaderCount(std::string_view name) const;
};

// Sends method and target to 127.0.0.1:port with the body (Content-Length set unless a header
// of the request says otherwise) and "Connection: close".
HttpReply HttpRequest(uint16_t port, std::string_view method, std::string_view target,
                      std::string_view body = {}, const Headers& headers = {});

// Writes the bytes as they are and returns everything the server sends until it closes.
std::string RawExchange(uint16_t port, std::string_view bytes);

// "Authorization: Bearer <token>".
Headers Bearer(std::string_view token);

// Logs in through "/api/v1/auth/login"; the token, or nullopt when the reply is not 200.
std::optional<std::string> Login(uint16_t port, std::string_view username,
                                 std::string_view password);

}  // namespace quorvane::testing
