// The server TLS stream against Asio's OpenSSL client over loopback: bytes both ways in
// amounts that fill the socket buffers, the ends of a connection as the generic code sees
// them, and a closed socket that is never touched again.

#include "internal/platform/tls/server_stream.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/tls/server_config.hpp"

namespace quorvane::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Client = asio::ssl::stream<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServerStreamTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qv-tls-stream-XXXXXX";
        const std::string dir = ::mkdtemp(tmpl);
        const std::string command =
            "cd " + dir +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
            "-subj /CN=stream.test -keyout key.pem -out cert.pem 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        auto made = ServerConfig::FromPEM(ReadFile(dir + "/cert.pem"), ReadFile(dir + "/key.pem"));
        ASSERT_TRUE(made) << made.error().message;
        config_ = *made;
        std::system(("rm -rf " + dir).c_str());
    }
    static void TearDownTestSuite() { config_.reset(); }

    // A handshaken client and the accepted socket the server's stream is made of.
    void Connect() {
        acceptor_.emplace(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client_.emplace(io_, clientContext_);
        client_->next_layer().connect(acceptor_->local_endpoint());
        server_.emplace(acceptor_->accept(), config_->Context().native_handle());
        auto handshake = [](auto& stream, asio::ssl::stream_base::handshake_type side) {
            return [&stream, side]() -> asio::awaitable<void> {
                auto [ec] = co_await stream.async_handshake(side, kTuple);
                EXPECT_FALSE(ec) << ec.message();
            };
        };
        asio::co_spawn(io_, handshake(*server_, asio::ssl::stream_base::server), asio::detached);
        asio::co_spawn(io_, handshake(*client_, asio::ssl::stream_base::client), asio::detached);
        io_.run();
        io_.restart();
    }

    static std::shared_ptr<ServerConfig> config_;
    asio::io_context io_;
    asio::ssl::context clientContext_{asio::ssl::context::tls_client};
    std::optional<tcp::acceptor> acceptor_;
    std::optional<Client> client_;
    std::optional<ServerStream> server_;
};
std::shared_ptr<ServerConfig> ServerStreamTest::config_;

// More than the socket buffers hold, so both sides wait for room and for records, and reads
// ahead span several records.
TEST_F(ServerStreamTest, EchoesWhatTheClientSendsWithoutLosingAByte) {
    Connect();
    std::vector<std::uint8_t> sent(8 << 20);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    std::vector<std::uint8_t> echoed(sent.size());
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(10000);
            for (std::size_t total = 0; total < sent.size();) {
                auto [ec, n] = co_await server_->async_read_some(asio::buffer(buf), kTuple);
                if (ec) {
                    ADD_FAILURE() << ec.message();
                    co_return;
                }
                auto [wec, written] =
                    co_await asio::async_write(*server_, asio::buffer(buf, n), kTuple);
                EXPECT_FALSE(wec) << wec.message();
                total += n;
            }
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_write(*client_, asio::buffer(sent), kTuple);
            EXPECT_FALSE(ec) << ec.message();
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_read(*client_, asio::buffer(echoed), kTuple);
            EXPECT_FALSE(ec) << ec.message();
        },
        asio::detached);
    io_.run();
    EXPECT_TRUE(echoed == sent);
}

// The peer's close_notify reads as the end of the stream; a stream that ends without one
// reads as truncated, as over Asio's own TLS stream.
TEST_F(ServerStreamTest, TellsAnOrderlyEndFromATruncatedOne) {
    for (const bool orderly : {true, false}) {
        SCOPED_TRACE(orderly ? "close_notify" : "dropped");
        Connect();
        boost::system::error_code seen;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                std::array<std::uint8_t, 64> buf;
                auto [ec, n] = co_await server_->async_read_some(asio::buffer(buf), kTuple);
                seen = ec;
                server_->lowest_layer().close();  // the client's shutdown waits for an answer
            },
            asio::detached);
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                if (orderly) {
                    co_await client_->async_shutdown(kTuple);
                } else {
                    client_->next_layer().shutdown(tcp::socket::shutdown_send);
                }
            },
            asio::detached);
        io_.run();
        io_.restart();
        if (orderly) {
            EXPECT_EQ(seen, asio::error::eof);
        } else {
            EXPECT_EQ(seen, asio::ssl::error::stream_truncated);
        }
        client_.reset();
        server_.reset();
    }
}

// A server must outlive its clients' resets: a write to one fails, and raises no SIGPIPE
// (which would end this test's process).
TEST_F(ServerStreamTest, WritingToAResetConnectionFailsWithoutASignal) {
    Connect();
    client_->next_layer().set_option(asio::socket_base::linger(true, 0));
    client_->next_layer().close();  // a reset, not a FIN
    boost::system::error_code seen;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> data(64 << 10);
            for (int i = 0; i < 100 && !seen; ++i) {
                auto [ec, n] = co_await asio::async_write(*server_, asio::buffer(data), kTuple);
                seen = ec;
            }
        },
        asio::detached);
    io_.run();
    EXPECT_TRUE(seen);
}

// Records written with more to follow may wait in the kernel's send queue; Push sends them
// at once, also from a stream that was moved after its handshake (its socket BIO follows).
TEST_F(ServerStreamTest, PushSendsWhatWritesWithMoreToFollowHeldBack) {
    Connect();
    ServerStream moved(std::move(*server_));
    server_.reset();
    const std::string text = "held back until pushed";
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size());
    for (int i = 0; i < 1000 && !rest.empty(); ++i) {
        auto step = moved.WriteSome(rest, true);
        ASSERT_FALSE(step.error) << step.error.message();
        rest = rest.subspan(step.bytes);
    }
    ASSERT_TRUE(rest.empty());
    moved.Push();
    int unsent = -1;
    ASSERT_EQ(::ioctl(moved.lowest_layer().native_handle(), SIOCOUTQNSD, &unsent), 0);
    EXPECT_EQ(unsent, 0);
    std::string got(text.size(), '\0');
    boost::system::error_code ec;
    asio::read(*client_, asio::buffer(got), ec);  // the client blocks: it is the only one here
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, text);
}

// Once closed, the descriptor number may be another connection's: no step may use it.
TEST_F(ServerStreamTest, StepsAfterCloseFailWithoutTouchingTheDescriptor) {
    Connect();
    server_->lowest_layer().close();
    tcp::socket reuser(io_, tcp::v4());  // likely given the freed descriptor number
    std::array<std::uint8_t, 16> buf{};
    EXPECT_EQ(server_->ReadSome(buf).error, asio::error::bad_descriptor);
    EXPECT_EQ(server_->WriteSome(buf).error, asio::error::bad_descriptor);
    EXPECT_EQ(server_->Shutdown().error, asio::error::bad_descriptor);
}

}  // namespace
}  // namespace quorvane::tls
