// The HTTP/1.1 server fed a client's bytes: request heads, body framing, pipelining. Whatever
// the client sends, the connection must end, every body the handler reads must match its
// declared length, and what goes back must parse as a series of HTTP/1.1 responses.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/http/connection_set.hpp"
#include "internal/platform/http/h1_connection.hpp"
#include "tests/fuzz/check.hpp"
#include "tests/fuzz/echo_handler.hpp"
#include "tests/fuzz/socket_pair.hpp"

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using namespace quorvane;

namespace {

http::Task<void> Client(asio::ip::tcp::socket socket, std::string input, std::string& reply) {
    co_await asio::async_write(socket, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    co_await asio::async_read(socket, asio::dynamic_buffer(reply),
                              asio::as_tuple(asio::use_awaitable));
}

// Every byte sent back belongs to a well-formed response; HEAD answers carry no body.
void CheckReplies(const std::string& reply, const std::vector<std::string>& methods) {
    std::size_t offset = 0, index = 0;
    while (offset < reply.size()) {
        bh::response_parser<bh::string_body> parser;
        parser.header_limit(1u << 20);
        parser.eager(true);
        // Refusals (400, 431) follow the answered requests and have a body.
        if (index < methods.size() && methods[index] == "HEAD") parser.skip(true);
        boost::system::error_code ec;
        std::size_t used =
            parser.put(asio::buffer(reply.data() + offset, reply.size() - offset), ec);
        if (ec == bh::error::need_more || !parser.is_done()) {
            // Only a close-delimited body may run to the end of the connection.
            parser.put_eof(ec);
        }
        if (ec) {
            std::fprintf(stderr, "reply %zu does not parse (%s): %s\n", index, ec.message().c_str(),
                         reply.substr(offset, 200).c_str());
            std::abort();
        }
        FUZZ_CHECK(used > 0 || parser.is_done());
        if (used == 0) break;
        offset += used;
        ++index;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    auto [server, client] = fuzz::SocketPair(io);
    auto handler = std::make_shared<fuzz::EchoHandler>();
    auto set = std::make_shared<http::ConnectionSet>(std::vector<asio::io_context*>{&io});
    set->Reserve();
    http::ConnectionInfo info{set, 0, handler, {}, {}, false};
    std::string reply;
    asio::co_spawn(io, http::ServeH1(std::move(server), std::move(info)), asio::detached);
    asio::co_spawn(
        io,
        Client(std::move(client), std::string(reinterpret_cast<const char*>(data), size), reply),
        asio::detached);
    io.run();
    CheckReplies(reply, handler->methods);
    return 0;
}
