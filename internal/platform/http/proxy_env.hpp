#pragma once
// Outgoing proxy selection from the standard environment variables: HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY (each also in lower case; the upper-case one wins when both are set). Loopback
// destinations ("localhost", 127.0.0.0/8, ::1) never go through a proxy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::http {

struct ProxyEnvironment {
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;

    // Read once per process; later changes of the environment are not seen.
    static const ProxyEnvironment& FromProcess();
};

struct ProxyTarget {
    std::string scheme;  // "http" or "https"
    std::string host;    // without brackets
    uint16_t port = 0;
    std::string userinfo;  // "user:password" as written in the URL (percent-encoded), or empty
};

// The proxy for a request of `scheme` ("http"/"https") to `host` (brackets allowed) and
// `port`, or none. Fails when the configured proxy text is not a usable URL.
Result<std::optional<ProxyTarget>> ProxyFor(const ProxyEnvironment& env, std::string_view scheme,
                                            std::string_view host, uint16_t port);

}  // namespace quorvane::http
