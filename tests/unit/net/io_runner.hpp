#pragma once
// Test helper: one io_context run by a thread of its own, and a way to run a coroutine on
// it and wait for its result from the test thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <utility>

namespace quorvane::net::testing {

class IoRunner {
  public:
    IoRunner() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IoRunner() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    boost::asio::io_context& io() { return io_; }

    // Result<T> has no empty state, which co_spawn's future needs: carry it in an optional.
    template <class T>
    T Run(boost::asio::awaitable<T> task) {
        auto wrapped =
            [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        return std::move(
            *boost::asio::co_spawn(io_, wrapped(std::move(task)), boost::asio::use_future).get());
    }
    void Run(boost::asio::awaitable<void> task) {
        boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace quorvane::net::testing
