#pragma once
// Blocking work of the API (database calls, bcrypt, waits on the engine's lock) runs on a
// small thread pool; the awaiting coroutine resumes on its own event-loop thread, which is
// never held meanwhile.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvane::api {

// Runs `work` on `pool` and gives back its result (or rethrows what it threw).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> OffLoop(boost::asio::thread_pool& pool, F work) {
    using R = std::invoke_result_t<F&>;
    namespace asio = boost::asio;
    if constexpr (std::is_void_v<R>) {
        co_await asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                work();
                co_return;
            },
            asio::use_awaitable);
    } else {
        // co_spawn hands a default-made value on failure; Result<T> has none, so carry it in
        // an optional.
        std::optional<R> result = co_await asio::co_spawn(
            pool, [&]() -> asio::awaitable<std::optional<R>> { co_return work(); },
            asio::use_awaitable);
        co_return std::move(*result);
    }
}

}  // namespace quorvane::api
