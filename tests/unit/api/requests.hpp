#pragma once
// Requests as the HTTP server hands them to handlers, and a way to run a handler to its end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>

#include "internal/api/handler.hpp"

namespace quorvane::api::testing {

inline Request MakeRequest(std::string method, std::string target, HeaderList headers = {},
                           std::string body = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// Runs a handler's coroutine on an event loop of its own until it has finished; its blocking
// work runs on the server's pools meanwhile. Rethrows what the handler threw.
inline void RunToEnd(Task task) {
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        failure = e;
        guard.reset();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvane::api::testing
