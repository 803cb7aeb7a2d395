#pragma once
// A connection stream (plain socket or TLS) seen as raw bytes after a protocol switch, with
// the bytes already buffered past the switching head handed out first.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cstring>

#include "internal/platform/http/body.hpp"

namespace quorvane::http {

template <class Stream>
class StreamBytes final : public ByteStream {
  public:
    // Both must outlive this object.
    StreamBytes(Stream& stream, boost::beast::flat_buffer& pending)
        : stream_(stream), pending_(pending) {}

    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
        if (pending_.size() > 0) {
            std::size_t n = std::min(buf.size(), pending_.size());
            std::memcpy(buf.data(), pending_.data().data(), n);
            pending_.consume(n);
            co_return n;
        }
        auto [ec, n] =
            co_await stream_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
            co_return std::size_t{0};
        }
        if (ec) co_return Error{ec.message()};
        co_return n;
    }

    Task<Status> Write(std::span<const std::uint8_t> data) override {
        auto [ec, n] = co_await boost::asio::async_write(
            stream_, boost::asio::buffer(data.data(), data.size()),
            boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return Error{ec.message()};
        co_return Status{};
    }

    // A half close of the socket; TLS peers see the end of the stream without close_notify,
    // which keeps reading possible while the other direction drains.
    Task<Status> ShutdownWrite() override {
        boost::system::error_code ec;
        boost::beast::get_lowest_layer(stream_).shutdown(boost::asio::socket_base::shutdown_send,
                                                         ec);
        if (ec && ec != boost::asio::error::not_connected) co_return Error{ec.message()};
        co_return Status{};
    }

  private:
    Stream& stream_;
    boost::beast::flat_buffer& pending_;
};

}  // namespace quorvane::http
