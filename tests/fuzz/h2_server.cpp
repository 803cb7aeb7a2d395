// The HTTP/2 server fed a client's frames over TLS: the input follows the connection preface
// and an empty SETTINGS frame. Whatever the frames say, the connection must end once the
// client stops sending, and every body the handler reads must match its declared length.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/engine/selfsigned.hpp"
#include "internal/platform/http/connection_set.hpp"
#include "internal/platform/http/h2_connection.hpp"
#include "internal/platform/tls/server_config.hpp"
#include "tests/fuzz/check.hpp"
#include "tests/fuzz/echo_handler.hpp"
#include "tests/fuzz/socket_pair.hpp"

namespace asio = boost::asio;
using namespace quorvane;
using ClientStream = asio::ssl::stream<asio::ip::tcp::socket>;

namespace {

// The length is given because the frame header contains NUL bytes: read as a C string, the text
// would stop after the 24-byte preface. The 9 bytes that follow are a frame header with length 0,
// type 4 (SETTINGS), no flags and stream 0.
const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00",
                           24 + 9);

// The certificate is generated on the first call and reused for later inputs, so key generation is
// not repeated for each one.
std::shared_ptr<tls::ServerConfig> ServerTLS() {
    static auto config = [] {
        auto generated = engine::generateSelfSignedCert();
        FUZZ_CHECK(generated.ok());
        return *generated;
    }();
    return config;
}

asio::ssl::context& ClientTLS() {
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        // The server's certificate is self-signed, so verification against trusted roots would
        // fail the handshake.
        c.set_verify_mode(asio::ssl::verify_none);
        return c;
    }();
    return context;
}

http::Task<void> Server(http::TLSStream stream, http::ConnectionInfo info) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // ServeH2() is not reached on this path, so the Reserve() made before the coroutine was
        // spawned is balanced here.
        info.set->Drop();
        co_return;
    }
    http::ServeH2(std::move(stream), std::move(info));
}

http::Task<void> Client(ClientStream stream, std::string frames) {
    auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                            asio::as_tuple(asio::use_awaitable));
    // The fuzz input plays no part in the handshake, so a failure here comes from the setup and
    // not from the frames.
    FUZZ_CHECK(!handshakeError);
    co_await asio::async_write(stream, asio::buffer(frames), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    // Closes the sending side of the TCP layer beneath TLS, so the server meets end of stream
    // without a close_notify. The receiving side stays open for the reply.
    stream.next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
    std::string reply;
    // Draining the reply keeps a full socket buffer from stalling the server's remaining writes,
    // and it finishes when the server closes.
    co_await asio::async_read(stream, asio::dynamic_buffer(reply),
                              asio::as_tuple(asio::use_awaitable));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    auto [server, client] = fuzz::SocketPair(io);
    auto set = std::make_shared<http::ConnectionSet>(std::vector<asio::io_context*>{&io});
    set->Reserve();
    http::ConnectionInfo info{set, 0, std::make_shared<fuzz::EchoHandler>(), {}, {}, true};
    asio::co_spawn(
        io,
        Server(http::TLSStream(std::move(server), ServerTLS()->Context().native_handle()),
               std::move(info)),
        asio::detached);
    // An empty input is still a valid run: the client then sends just the preface and the SETTINGS
    // frame.
    asio::co_spawn(io,
                   Client(ClientStream(std::move(client), ClientTLS()),
                          kPreface + std::string(reinterpret_cast<const char*>(data), size)),
                   asio::detached);
    // Returns once no work is left on the context, so a connection that never ended would show up
    // as a hang.
    io.run();
    return 0;
}
