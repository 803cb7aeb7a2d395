/*
 * Sends the PROXY protocol header over a connected backend socket: FormatHeader fills a local
 * buffer and a single composed write sends it. A formatting failure returns before any byte goes
 * out.
 */
#include "internal/platform/proxyproto/send_header.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/net/address.hpp"
#include "internal/platform/net/op_error.hpp"

namespace quorvane::proxyproto {

boost::asio::awaitable<Status> SendHeader(boost::asio::ip::tcp::socket& backend,
                                          std::uint8_t version, const Address& source,
                                          const Address& destination) {
    // The buffer lives in the coroutine frame, so it stays valid while the write is suspended.
    HeaderBuffer header;
    const Result<std::size_t> size = FormatHeader(version, source, destination, header);
    if (!size) co_return size.error();
    boost::system::error_code unknown;
    const auto peer = backend.remote_endpoint(unknown);  // before a failed write resets it
    auto [ec, written] =
        co_await boost::asio::async_write(backend, boost::asio::buffer(header.data(), *size),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    // Without a peer address the message is put together by hand, since EndpointText would have
    // nothing real to print.
    if (ec && unknown) co_return Error{"write tcp: write: " + net::CauseText(ec)};
    if (ec) co_return net::OpError("write", "tcp", net::EndpointText(peer), "write", ec);
    co_return Status{};
}

}  // namespace quorvane::proxyproto
