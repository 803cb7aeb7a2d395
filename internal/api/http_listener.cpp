#include "internal/api/http_listener.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <optional>

#include "internal/engine/logs.hpp"
#include "internal/platform/http/connection_set.hpp"
#include "internal/platform/http/h1_parser.hpp"
#include "internal/platform/http/server_limits.hpp"
#include "internal/platform/net/accept_loop.hpp"
#include "internal/platform/net/address.hpp"
#include "internal/platform/net/context.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/net/op_error.hpp"
#include "internal/platform/net/worker_pool.hpp"

namespace quorvane::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Parser = quorvane::http::RequestParser;
using asio::ip::tcp;
using boost::system::error_code;
using quorvane::http::ConnectionSet;
using quorvane::http::ServerLimits;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After a refusal or an oversized body the rest is read and dropped so the client sees the
// reply rather than a reset; past this much, or this long, it is cut off.
constexpr size_t kMaxDrainBytes = 16 << 20;
constexpr auto kMaxDrainTime = std::chrono::seconds(2);
// Bodies are read into their string this much at a time; the first read of a head takes up
// to the smaller size.
constexpr size_t kBodyPiece = 64 << 10;
constexpr size_t kFirstRead = 16 << 10;

// The head as handlers see it; the parser's own field list holds fields of any size.
Request ToRequest(const Parser& parser, std::string body, bool bodyTooLarge) {
    Request r;
    r.method = parser.method();
    r.target = parser.target();
    r.headers.reserve(parser.fields().size());
    for (const auto& field : parser.fields()) r.headers.emplace_back(field.name, field.value);
    r.body = std::move(body);
    r.bodyTooLarge = bodyTooLarge;
    return r;
}

// One client connection under the traffic listeners' time limits: silent or slow with a
// request head, or idle between requests too long, it is closed. Shutdown leaves it alone.
class Connection final : public ConnectionSet::Member {
  public:
    Connection(tcp::socket socket, const ServerLimits& limits)
        : socket(std::move(socket)), limits(limits) {}

    void OnShutdown() override {}
    void OnTick(std::chrono::steady_clock::time_point now) override {
        if (!wait.Expire(now)) return;
        error_code ignored;
        socket.cancel(ignored);
    }

    tcp::socket socket;
    const ServerLimits& limits;
    quorvane::http::WaitLimit wait;
    boost::beast::flat_buffer buffer;
};

// A handler that throws (out of memory) fails its own request only.
asio::awaitable<Response> Handle(const Handler& handler, Request request) {
    Response w;
    try {
        co_await handler(w, request);
    } catch (const std::exception&) {
        w = Response{};
        writeError(w, 500, "Internal Server Error");
    }
    co_return w;
}

bool ExpectsContinue(const Parser& parser) {
    return parser.version() >= 11 &&
           boost::beast::iequals(parser.fields().Get("Expect"), "100-continue");
}

// Read failures that get an answer: the peer sent something we cannot take, or its head too
// slowly (`timedOut`: the head limit cancelled the read).
std::optional<Response> RefusalFor(const error_code& ec, bool timedOut) {
    Response w;
    if (timedOut && ec == asio::error::operation_aborted) {
        writeError(w, 408, "Request Timeout");
        return w;
    }
    const bool socketError =
        ec.category() != http::make_error_code(http::error::end_of_stream).category();
    if (socketError || ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return std::nullopt;  // the peer went away; nobody to answer
    }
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
asio::awaitable<void> LingeringClose(Connection& conn) {
    error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn.wait.Start(kMaxDrainTime);
    std::array<char, 16 * 1024> sink;
    for (size_t total = 0; total < kMaxDrainBytes;) {
        auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), kTuple);
        if (ec) break;
        total += n;
    }
    conn.wait.Stop();
    conn.socket.close(ignored);
}

// Waits for the first bytes of the next request, under the idle limit (the head limit for
// the first request, counted from accept); the head limit then runs from those bytes on.
// False when the client left or stayed silent: nobody to answer.
asio::awaitable<bool> AwaitRequestBytes(Connection& conn, bool first) {
    if (conn.buffer.size() > 0) {  // pipelined: the head has begun
        conn.wait.Start(conn.limits.header);
        co_return true;
    }
    conn.wait.Start(first ? conn.limits.header : conn.limits.idle);
    auto [ec, n] = co_await conn.socket.async_read_some(conn.buffer.prepare(kFirstRead), kTuple);
    if (ec) co_return false;
    conn.buffer.commit(n);
    if (!first) conn.wait.Start(conn.limits.header);
    co_return true;
}

// Reads the body into `body` a piece at a time, until the parser's limit.
asio::awaitable<error_code> ReadBody(Connection& conn, Parser& parser, std::string& body) {
    while (!parser.is_done()) {
        const size_t have = body.size();
        body.resize(have + kBodyPiece);
        parser.SetBodyBuffer({reinterpret_cast<std::uint8_t*>(body.data()) + have, kBodyPiece});
        auto [ec, n] = co_await http::async_read_some(conn.socket, conn.buffer, parser, kTuple);
        body.resize(have + parser.BodyProduced());
        if (ec && ec != http::error::need_buffer) co_return ec;
    }
    co_return error_code{};
}

// Reads one request into parser and body. Returns the read error; body_limit is reported
// through tooLarge instead.
asio::awaitable<error_code> ReadRequest(Connection& conn, Parser& parser, std::string& body,
                                        bool& tooLarge) {
    auto [ec, n] = co_await http::async_read_header(conn.socket, conn.buffer, parser, kTuple);
    conn.wait.Stop();
    if (!ec && ExpectsContinue(parser)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), kTuple);
        if (wec) co_return wec;
    }
    if (!ec) ec = co_await ReadBody(conn, parser, body);
    tooLarge = ec == http::error::body_limit;
    co_return tooLarge ? error_code{} : ec;
}

asio::awaitable<void> Serve(Connection& conn, const Handler& handler) {
    tcp::socket& socket = conn.socket;
    for (bool first = true;; first = false) {
        if (!co_await AwaitRequestBytes(conn, first)) co_return;
        Parser parser;
        parser.header_limit(kMaxHeadBytes);
        parser.body_limit(kMaxBodyBytes);
        std::string body;
        bool tooLarge = false;
        if (error_code ec = co_await ReadRequest(conn, parser, body, tooLarge)) {
            if (auto refusal = RefusalFor(ec, conn.wait.TimedOut())) {
                co_await WriteResponse(socket, std::move(*refusal), 11, false, false);
                co_await LingeringClose(conn);
            }
            co_return;
        }
        const unsigned version = parser.version();
        const bool keepAlive = !tooLarge && parser.keep_alive();
        const bool headOnly = parser.method() == "HEAD";
        if (tooLarge) body.clear();
        Request request = ToRequest(parser, std::move(body), tooLarge);
        Response w = co_await Handle(handler, std::move(request));
        co_await WriteResponse(socket, std::move(w), version, keepAlive, headOnly);
        if (tooLarge) {
            co_await LingeringClose(conn);  // the unread body is still arriving
            co_return;
        }
        if (!keepAlive) {
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// The set's slot of the worker a connection runs on: the one whose context it was accepted
// onto.
size_t SlotOf(net::WorkerPool& workers, tcp::socket& socket) {
    const asio::execution_context* context = &socket.get_executor().context();
    for (size_t i = 0; i < workers.Size(); ++i) {
        if (&workers.At(i) == context) return i;
    }
    std::terminate();  // every listener accepts onto a worker
}

asio::awaitable<void> Session(tcp::socket socket, std::shared_ptr<const Handler> handler,
                              std::shared_ptr<ConnectionSet> set, net::WorkerPool& workers,
                              const ServerLimits& limits) {
    struct Linked {
        ConnectionSet& set;
        Connection& conn;
        ~Linked() { set.Release(conn); }
    };
    const size_t slot = SlotOf(workers, socket);
    Connection conn(std::move(socket), limits);
    set->Link(conn, slot);
    const Linked linked{*set, conn};
    co_await Serve(conn, *handler);
}

std::shared_ptr<ConnectionSet> SetFor(net::WorkerPool& workers) {
    std::vector<asio::io_context*> contexts;
    for (size_t i = 0; i < workers.Size(); ++i) contexts.push_back(&workers.At(i));
    return std::make_shared<ConnectionSet>(std::move(contexts));
}

}  // namespace

struct HTTPServer::State {
    State(Handler h, net::WorkerPool& w)
        : handler(std::make_shared<const Handler>(std::move(h))),
          workers(w),
          connections(SetFor(w)) {}

    std::shared_ptr<const Handler> handler;  // shared with every connection
    net::WorkerPool& workers;
    // Only for the time limits: its shutdown, once serving ended, closes nothing.
    std::shared_ptr<ConnectionSet> connections;
    std::shared_ptr<net::Context> stop = net::Context::Make();
    std::optional<tcp::acceptor> acceptor;
    uint16_t port = 0;
};

HTTPServer::HTTPServer(Handler handler, net::WorkerPool& workers)
    : state_(std::make_unique<State>(std::move(handler), workers)) {}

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
    auto acceptor = net::ListenTCP(state_->workers.Next(),
                                   std::string_view(addr).substr(0, addr.rfind(':')), port);
    if (!acceptor) return acceptor.error();
    error_code ignored;
    state_->port = acceptor->local_endpoint(ignored).port();
    state_->acceptor.emplace(std::move(*acceptor));
    return {};
}

uint16_t HTTPServer::Port() const {
    return state_->port;
}

Status HTTPServer::Serve() {
    if (!state_->acceptor) return Error{"serve: not listening"};
    const ServerLimits& limits = ServerLimits::FromProcess();
    state_->connections->StartTicking(limits.CheckEvery());
    std::future<Status> ended = net::SpawnAcceptLoop(
        std::move(*state_->acceptor), *state_->stop, state_->workers,
        [handler = state_->handler, set = state_->connections, &workers = state_->workers, &limits](
            tcp::socket socket, const tcp::endpoint&) {
            set->Reserve();
            return Session(std::move(socket), handler, set, workers, limits);
        },
        [](const Error& error) { engine::Logger().Error("API Server " + error.message); });
    state_->acceptor.reset();
    Status result = ended.get();
    // The ticks stop once the connections still open have ended.
    state_->connections->BeginShutdown([] {});
    return result;
}

void HTTPServer::Stop() {
    state_->stop->Cancel();
}

}  // namespace quorvane::api
