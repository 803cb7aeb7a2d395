#pragma once
// What a server hands each accepted connection: where it belongs and whom it serves.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "internal/platform/http/connection_set.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/server_limits.hpp"

namespace quorvane::http {

struct ConnectionInfo {
    std::shared_ptr<ConnectionSet> set;  // the connection is Reserve()d in it already
    std::size_t slot = 0;
    std::shared_ptr<Handler> handler;
    boost::asio::ip::tcp::endpoint remote;
    boost::asio::ip::tcp::endpoint local;
    bool tls = false;
    ServerLimits limits;
};

}  // namespace quorvane::http
