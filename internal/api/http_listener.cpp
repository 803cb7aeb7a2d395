#include "internal/api/http_listener.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/platform/net/address.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/net/op_error.hpp"

namespace quorvane::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After an oversized body the rest is read and dropped so the client sees the reply rather than
// a reset; past this much it is cut off.
constexpr size_t kMaxDrainBytes = 16 << 20;

using Parser = http::request_parser<http::string_body>;

Request ToRequest(http::request<http::string_body>&& msg, bool bodyTooLarge) {
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& field : msg) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!bodyTooLarge) r.body = std::move(msg.body());
    r.bodyTooLarge = bodyTooLarge;
    return r;
}

// A handler that throws (out of memory) fails its own request only.
Response Handle(const Handler& handler, Request request) {
    Response w;
    try {
        handler(w, request);
    } catch (const std::exception&) {
        w = Response{};
        writeError(w, 500, "Internal Server Error");
    }
    return w;
}

bool ExpectsContinue(const http::request<http::string_body>& msg) {
    return msg.version() >= 11 && boost::beast::iequals(msg[http::field::expect], "100-continue");
}

// Read failures that get an answer: the peer sent something we cannot take.
std::optional<Response> RefusalFor(const error_code& ec) {
    const bool socketError =
        ec.category() != http::make_error_code(http::error::end_of_stream).category();
    if (socketError || ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return std::nullopt;  // the peer went away; nobody to answer
    }
    Response w;
    if (ec == http::error::header_limit) {
        writeError(w, 431, "Request Header Fields Too Large");
    } else {
        writeError(w, 400, "Bad Request");
    }
    return w;
}

asio::awaitable<void> WriteResponse(tcp::socket& socket, Response w, unsigned version,
                                    bool keepAlive, bool headOnly) {
    http::response<http::string_body> msg;
    msg.version(version);
    msg.result(static_cast<unsigned>(w.status));
    for (auto& [name, value] : w.headers) msg.insert(name, value);
    msg.body() = std::move(w.body);
    msg.keep_alive(keepAlive);
    msg.prepare_payload();
    http::response_serializer<http::string_body> sr(msg);
    if (headOnly) {
        co_await http::async_write_header(socket, sr, kTuple);
    } else {
        co_await http::async_write(socket, sr, kTuple);
    }
}

// Half-closes our side, then swallows what the client still sends, up to a bound.
asio::awaitable<void> LingeringClose(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16 * 1024> sink;
    for (size_t total = 0; total < kMaxDrainBytes;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (ec) break;
        total += n;
    }
    socket.close(ignored);
}

// Reads one request into parser. Returns the read error; body_limit is reported through
// tooLarge instead.
asio::awaitable<error_code> ReadRequest(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                        Parser& parser, bool& tooLarge) {
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kTuple);
    if (!ec && ExpectsContinue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
        if (wec) co_return wec;
    }
    if (!ec) std::tie(ec, n) = co_await http::async_read(socket, buffer, parser, kTuple);
    tooLarge = ec == http::error::body_limit;
    co_return tooLarge ? error_code{} : ec;
}

asio::awaitable<void> Session(tcp::socket socket, const Handler& handler) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        parser.body_limit(kMaxBodyBytes);
        bool tooLarge = false;
        if (error_code ec = co_await ReadRequest(socket, buffer, parser, tooLarge)) {
            if (auto refusal = RefusalFor(ec)) {
                co_await WriteResponse(socket, std::move(*refusal), 11, false, false);
                co_await LingeringClose(socket);
            }
            co_return;
        }
        const unsigned version = parser.get().version();
        const bool keepAlive = !tooLarge && parser.get().keep_alive();
        const bool headOnly = parser.get().method() == http::verb::head;
        Response w = Handle(handler, ToRequest(parser.release(), tooLarge));
        co_await WriteResponse(socket, std::move(w), version, keepAlive, headOnly);
        if (tooLarge) {
            co_await LingeringClose(socket);  // the unread body is still arriving
            co_return;
        }
        if (!keepAlive) {
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// Accept failures that pass: the process is short of descriptors or memory for a moment.
bool TemporaryAcceptError(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

struct HTTPServer::State {
    explicit State(Handler h) : handler(std::move(h)) {}

    asio::awaitable<void> acceptLoop();

    Handler handler;
    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    std::string addr;
    std::mutex mu;  // guards result; start and stop only
    std::optional<Error> result;
};

asio::awaitable<void> HTTPServer::State::acceptLoop() {
    auto delay = std::chrono::milliseconds(5);
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io), kTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec && TemporaryAcceptError(ec)) {
            asio::steady_timer timer(io, delay);
            co_await timer.async_wait(kTuple);
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        if (ec) {
            std::lock_guard lock(mu);
            result = net::OpError("accept", "tcp", addr, "accept", ec);
            io.stop();
            co_return;
        }
        delay = std::chrono::milliseconds(5);
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, Session(std::move(socket), handler), asio::detached);
    }
}

HTTPServer::HTTPServer(Handler handler) : state_(std::make_unique<State>(std::move(handler))) {}

HTTPServer::~HTTPServer() = default;

Status HTTPServer::Listen(const std::string& addr) {
    const auto split = net::SplitHostPort(addr);
    if (!split) return Error{"listen tcp: " + split.error().message};
    int64_t port = 0;
    const auto [end, ec] =
        std::from_chars(split->port.data(), split->port.data() + split->port.size(), port);
    if (ec != std::errc{} || end != split->port.data() + split->port.size()) {
        return net::OpError("listen", "tcp", addr, "unknown port");
    }
    // The host as written, brackets kept, since the listen helper joins it with the port.
    auto acceptor =
        net::ListenTCP(state_->io, std::string_view(addr).substr(0, addr.rfind(':')), port);
    if (!acceptor) return acceptor.error();
    state_->acceptor.emplace(std::move(*acceptor));
    state_->addr = addr;
    return {};
}

uint16_t HTTPServer::Port() const {
    error_code ec;
    return state_->acceptor ? state_->acceptor->local_endpoint(ec).port() : 0;
}

Status HTTPServer::Serve() {
    if (!state_->acceptor) return Error{"serve: not listening"};
    asio::co_spawn(state_->io, state_->acceptLoop(), asio::detached);
    std::vector<std::thread> threads;
    for (size_t i = 1; i < kAPIThreads; ++i) threads.emplace_back([this] { state_->io.run(); });
    state_->io.run();
    for (auto& t : threads) t.join();
    std::lock_guard lock(state_->mu);
    if (state_->result) return *state_->result;
    return {};
}

void HTTPServer::Stop() {
    state_->io.stop();
}

}  // namespace quorvane::api
