#include "internal/platform/http/upgrade_relay.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <stdexcept>

namespace quorvane::http {
namespace {

// Ends by throwing on an error, so that the && below cancels the other direction.
Task<void> Pump(ByteStream& from, ByteStream& to) {
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
        auto n = co_await from.ReadSome(buf);
        if (!n) throw std::runtime_error(n.error().message);
        if (*n == 0) break;
        auto written = co_await to.Write(std::span(buf.data(), *n));
        if (!written) throw std::runtime_error(written.error().message);
    }
    auto shut = co_await to.ShutdownWrite();
    if (!shut) throw std::runtime_error(shut.error().message);
}

}  // namespace

Task<void> RelayBytes(ByteStream& client, ByteStream& backend) {
    using namespace boost::asio::experimental::awaitable_operators;
    try {
        co_await (Pump(client, backend) && Pump(backend, client));
    } catch (const std::exception&) {
        // A broken side ends the joined connection; both are closed by their owners.
    }
}

}  // namespace quorvane::http
