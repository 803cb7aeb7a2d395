#include "internal/platform/http/h1_connection.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/platform/http/client_event.hpp"
#include "internal/platform/http/h1_fields.hpp"
#include "internal/platform/http/h1_framing.hpp"
#include "internal/platform/http/h1_parser.hpp"
#include "internal/platform/http/stream_bytes.hpp"
#include "internal/platform/http/write_gate.hpp"
#include "internal/platform/net/buffer_pool.hpp"
#include "internal/platform/net/nonblocking_socket.hpp"
#include "internal/platform/tls/server_stream.hpp"

namespace quorvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;

// The 1 MiB of header fields, plus room for the request line.
constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
// What the read buffer may hold: a head, or a chunk line or trailer section no longer than
// one, plus one read.
constexpr std::size_t kReadLimit = kHeaderLimit + 65536;
// The read of a request's first bytes, into the worker's copy buffer.
constexpr std::size_t kWaitRead = 16384;
static_assert(kWaitRead <= net::kCopyBufferBytes);
// After a refusal, what the client still sends is read and dropped for this long (or up to
// this much), so that unread bytes do not turn the answer into a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1u << 20;
// How long a TLS close_notify may take to go out before the connection closes without it.
constexpr auto kCloseNotifyTime = std::chrono::seconds(1);

using Parser = RequestParser;

bool BodyAllowed(int status) {
    return status >= 200 && status != 204 && status != 304;
}

template <class Stream>
class H1Connection;

template <class Stream>
class H1Body final : public BodyReader {
  public:
    // Built right after the head, while the parser's remaining length is the whole length.
    H1Body(H1Connection<Stream>& conn, Parser& parser) : conn_(conn), parser_(parser) {
        if (auto length = parser.content_length()) length_ = *length;
    }

    Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
    std::optional<std::uint64_t> Length() const override { return length_; }
    const Headers& Trailers() const override { return parser_.trailers(); }
    bool Done() const { return done_; }
    // The body could not be read to its end (malformed, cut short, or the client gone).
    const std::optional<std::string>& Fault() const { return fault_; }

  private:
    H1Connection<Stream>& conn_;
    Parser& parser_;
    std::optional<std::uint64_t> length_;
    bool done_ = false;
    std::optional<std::string> fault_;
};

template <class Stream>
class H1Writer final : public ResponseWriter {
  public:
    H1Writer(H1Connection<Stream>& conn, bool isHead) : conn_(conn), isHead_(isHead) {}

    Task<Status> SendInformational(int status, const Headers& headers) override;
    Task<Status> WriteHead(int status, const Headers& headers, bool hasBody,
                           std::optional<std::uint64_t> length) override;
    Task<Status> WriteBody(std::span<const std::uint8_t> data) override;
    Task<Status> Finish(const Headers& trailers) override;
    Task<Result<std::unique_ptr<ByteStream>>> Upgrade(const Headers& headers) override;
    void Abort() override { aborted_ = true; }
    bool HeadWritten() const override { return headWritten_; }

    // The response went out whole and the connection may carry the next request.
    bool Complete() const { return finished_ && !aborted_; }
    bool Upgraded() const { return upgraded_; }

  private:
    H1Connection<Stream>& conn_;
    bool isHead_;
    bool headWritten_ = false;
    bool bodyAllowed_ = false;
    bool chunked_ = false;
    std::optional<std::uint64_t> remaining_;
    bool finished_ = false;
    bool aborted_ = false;
    bool upgraded_ = false;
    // The head of a response with a known, non-empty body waits in the connection's head
    // buffer for the first body bytes: both leave in one write (one segment, one call).
    bool headPending_ = false;
};

template <class Stream>
class H1Connection final : public ConnectionSet::Member {
  public:
    H1Connection(Stream stream, ConnectionInfo info)
        : stream_(std::move(stream)),
          info_(std::move(info)),
          gate_(stream_.get_executor()),
          readWaitDone_(stream_.get_executor()) {}
    ~H1Connection() override {
        if (clientRead_) clientRead_->conn = nullptr;
    }
    H1Connection(const H1Connection&) = delete;
    H1Connection& operator=(const H1Connection&) = delete;

    // Runs the connection in a coroutine of its own, whose pending operation the watcher
    // can cancel.
    Task<void> Serve() {
        co_await asio::co_spawn(stream_.get_executor(), Run(),
                                asio::bind_cancellation_slot(cancel_.slot(), use_awaitable));
    }
    void OnShutdown() override {
        if (idle_) closeSocket();
    }
    // Ends a wait for the next request or its head that has run past its limit.
    void OnTick(std::chrono::steady_clock::time_point now) override {
        if (!wait_.Expire(now)) return;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).cancel(ignored);
    }

  private:
    friend class H1Body<Stream>;
    friend class H1Writer<Stream>;

    Task<bool> awaitRequestBytes();
    void armReadWait();
    void readWaitEnded(const boost::system::error_code& ec);
    net::ReactorRead::Outcome readClient();
    void stopReadWait();
    Task<boost::system::error_code> awaitReadWait();
    Task<bool> serveOne();
    Task<void> Run();
    // The watcher over the request being served: until its answer has begun, a broken
    // request body or a client gone cancels the exchange (the backend is not waited for any
    // longer). It works from completion handlers, so a request costs no coroutine of its own.
    void watchClient(const H1Body<Stream>* body, const H1Writer<Stream>& writer);
    void watchForClientLeaving();
    void bodyEnded();
    void cancelExchange();
    // `headOnly`: the answer is to a HEAD request the handler saw, so it carries no content.
    Task<void> refuse(int status, std::string_view detail, bool headOnly = false);
    Task<void> lingerClose();
    Task<Status> write(std::array<asio::const_buffer, 3> buffers);
    Task<Status> writeText(const std::string& text) {
        return write({asio::buffer(text), asio::const_buffer(), asio::const_buffer()});
    }
    Task<Status> sendContinue();
    void leaveSet();
    bool bodyFaulted() const { return body_ && body_->Fault(); }
    void closeSocket() {
        boost::system::error_code ec;
        beast::get_lowest_layer(stream_).close(ec);
    }

    // A plain connection's wait for the client is a read at readiness (no re-arm of the
    // descriptor, and the bytes it finds are the next request's); a TLS one's a readiness wait.
    static constexpr bool kPlain = std::is_same_v<Stream, asio::ip::tcp::socket>;

    // The plain connection's read: apart from the connection, since the reactor may still
    // hold it when a context is destroyed with the connection in it.
    struct ClientRead {
        explicit ClientRead(H1Connection* c)
            : conn(c), read(this, &ClientRead::attempt, &ClientRead::ended) {}
        static net::ReactorRead::Outcome attempt(void* self) {
            auto* conn = static_cast<ClientRead*>(self)->conn;
            return conn ? conn->readClient() : net::ReactorRead::Outcome::Done;
        }
        static void ended(void* self, const boost::system::error_code& ec) {
            auto* read = static_cast<ClientRead*>(self);
            const std::shared_ptr<ClientRead> keep = std::move(read->pending);
            if (read->conn && ec != asio::error::shut_down)
                read->conn->readWaitEnded(ec ? ec : read->conn->readWaitError_);
        }
        H1Connection* conn;  // null once the connection is gone
        net::ReactorRead read;
        std::shared_ptr<ClientRead> pending;  // itself, while the reactor holds it
    };

    Stream stream_;
    ConnectionInfo info_;
    WriteGate gate_;
    // The one wait for the client's next bytes. Asio re-arms the descriptor for every wait it
    // starts (one system call each), so on a plain connection the wait that watches for a
    // client leaving mid-exchange stays armed past the response and is the wait for the next
    // request as well. Its handler refers to this connection: Run ends only after it ran.
    enum class ReadWait { None, Pending, Done };
    std::shared_ptr<ClientRead> clientRead_;  // plain only, made at the first wait
    ReadWait readWait_ = ReadWait::None;
    boost::system::error_code readWaitError_;
    ClientSignal readWaitDone_;
    asio::cancellation_signal cancel_;  // bound to Run()'s coroutine
    const H1Body<Stream>* watchedBody_ = nullptr;
    const H1Writer<Stream>* watchedWriter_ = nullptr;  // null while no exchange is watched
    bool exchangeCancelled_ = false;
    beast::flat_buffer buffer_{kReadLimit};
    std::optional<Parser> parser_;
    const H1Body<Stream>* body_ = nullptr;  // of the request being served, if it has one
    std::string head_;                      // reused for every head written
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool idle_ = false;
    WaitLimit wait_;            // for a request or its head; past it OnTick cancels the wait
    bool firstRequest_ = true;  // its head limit counts from accept, not from its first byte
    bool counted_ = true;
};

template <class Stream>
Task<Result<std::size_t>> H1Body<Stream>::Read(std::span<std::uint8_t> buf) {
    if (done_ || buf.empty()) co_return std::size_t{0};
    if (conn_.expectContinue_ && !conn_.continueSent_) {
        if (auto sent = co_await conn_.sendContinue(); !sent) co_return sent.error();
    }
    parser_.SetBodyBuffer(buf);
    for (;;) {
        auto [ec, n] = co_await bh::async_read_some(conn_.stream_, conn_.buffer_, parser_,
                                                    as_tuple(use_awaitable));
        if (ec == bh::error::need_buffer) ec = {};
        if (ec) {
            fault_ = ec.message();
            conn_.bodyEnded();
            co_return Error{"request body: " + *fault_};
        }
        done_ = parser_.is_done();
        if (done_) conn_.bodyEnded();
        if (parser_.BodyProduced() > 0 || done_) co_return parser_.BodyProduced();
    }
}

template <class Stream>
Task<Status> H1Writer<Stream>::SendInformational(int status, const Headers& headers) {
    // HTTP/1.0 clients know no interim responses; "100 Continue" goes out at most once.
    if (conn_.version_ < 11 || headWritten_ || conn_.bodyFaulted()) co_return Status{};
    if (status == 100) {
        if (conn_.continueSent_) co_return Status{};
        conn_.continueSent_ = true;
    }
    std::string head;
    AppendStatusLine(head, status);
    AppendFields(head, headers, [](std::string_view) { return false; });
    head.append("\r\n");
    co_return co_await conn_.writeText(head);
}

template <class Stream>
Task<Status> H1Writer<Stream>::WriteHead(int status, const Headers& headers, bool hasBody,
                                         std::optional<std::uint64_t> length) {
    // The client's own fault gets its answer from the connection (400), not from the handler.
    if (conn_.bodyFaulted()) co_return Error{"request body broke off"};
    headWritten_ = true;
    bodyAllowed_ = BodyAllowed(status) && !isHead_;
    const bool framed = hasBody && bodyAllowed_;
    std::string& head = conn_.head_;
    head.clear();
    AppendStatusLine(head, status);
    AppendFields(head, headers, [&](std::string_view name) {
        return framed && (EqualsIgnoreCase(name, "Content-Length") ||
                          EqualsIgnoreCase(name, "Transfer-Encoding"));
    });
    if (!headers.Has("Date")) head.append("Date: ").append(HTTPDate()).append("\r\n");
    if (framed && length) {
        remaining_ = *length;
        head.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    } else if (framed && conn_.version_ >= 11) {
        chunked_ = true;
        head.append("Transfer-Encoding: chunked\r\n");
    } else if (framed) {
        conn_.keepAlive_ = false;  // the end of the body is the end of the connection
    } else if (bodyAllowed_ && !headers.Has("Content-Length")) {
        head.append("Content-Length: 0\r\n");
    }
    if (conn_.info_.set->ShuttingDown()) conn_.keepAlive_ = false;
    if (!conn_.keepAlive_) {
        head.append("Connection: close\r\n");
    } else if (conn_.version_ < 11) {
        head.append("Connection: keep-alive\r\n");
    }
    head.append("\r\n");
    if (remaining_ && *remaining_ > 0) {
        headPending_ = true;
        co_return Status{};
    }
    co_return co_await conn_.writeText(head);
}

template <class Stream>
Task<Status> H1Writer<Stream>::WriteBody(std::span<const std::uint8_t> data) {
    if (!bodyAllowed_ || data.empty()) co_return Status{};  // HEAD, 204, 304: eaten
    if (remaining_) {
        if (data.size() > *remaining_) co_return Error{"response body longer than declared"};
        *remaining_ -= data.size();
    }
    if (!chunked_) {
        const asio::const_buffer head =
            headPending_ ? asio::buffer(conn_.head_) : asio::const_buffer();
        headPending_ = false;
        co_return co_await conn_.write(
            {head, asio::buffer(data.data(), data.size()), asio::const_buffer()});
    }
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    co_return co_await conn_.write({asio::buffer(size, static_cast<std::size_t>(n)),
                                    asio::buffer(data.data(), data.size()),
                                    asio::buffer("\r\n", 2)});
}

template <class Stream>
Task<Status> H1Writer<Stream>::Finish(const Headers& trailers) {
    if (headPending_) {  // no body byte came: the head still goes out before the failure
        headPending_ = false;
        if (auto sent = co_await conn_.writeText(conn_.head_); !sent) co_return sent;
    }
    if (remaining_ && *remaining_ != 0) co_return Error{"response body shorter than declared"};
    if (chunked_) {
        std::string& tail = conn_.head_;
        tail.assign("0\r\n");
        AppendFields(tail, trailers, [](std::string_view) { return false; });
        tail.append("\r\n");
        if (auto sent = co_await conn_.writeText(tail); !sent) co_return sent;
    }
    finished_ = true;
    co_return Status{};
}

template <class Stream>
Task<Result<std::unique_ptr<ByteStream>>> H1Writer<Stream>::Upgrade(const Headers& headers) {
    if (conn_.bodyFaulted()) co_return Error{"request body broke off"};
    headWritten_ = true;
    std::string& head = conn_.head_;
    head.clear();
    AppendStatusLine(head, 101);
    AppendFields(head, headers, [](std::string_view) { return false; });
    head.append("\r\n");
    if (auto sent = co_await conn_.writeText(head); !sent) co_return sent.error();
    upgraded_ = true;
    conn_.stopReadWait();
    conn_.leaveSet();  // a switched connection is not waited for at shutdown
    co_return std::unique_ptr<ByteStream>(
        std::make_unique<StreamBytes<Stream>>(conn_.stream_, conn_.buffer_));
}

template <class Stream>
Task<Status> H1Connection<Stream>::write(std::array<asio::const_buffer, 3> buffers) {
    auto held = co_await gate_.Acquire();
    auto [ec, n] = co_await asio::async_write(stream_, buffers, as_tuple(use_awaitable));
    if (ec) co_return Error{ec.message()};
    co_return Status{};
}

template <class Stream>
Task<Status> H1Connection<Stream>::sendContinue() {
    continueSent_ = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_return co_await writeText(kContinue);
}

template <class Stream>
void H1Connection<Stream>::leaveSet() {
    if (!counted_) return;
    counted_ = false;
    info_.set->Release(*this);
}

// Only a plain socket can be waited on for its next byte: the TLS layer reads ahead into
// buffers of its own that the socket's readiness would never announce.
bool mayHoldReadAhead(asio::ip::tcp::socket&) {
    return false;
}
bool mayHoldReadAhead(tls::ServerStream&) {
    return true;
}

template <class Stream>
void H1Connection<Stream>::armReadWait() {
    if (readWait_ != ReadWait::None) return;
    readWait_ = ReadWait::Pending;
    if constexpr (kPlain) {
        if (!clientRead_) clientRead_ = std::make_shared<ClientRead>(this);
        readWaitError_ = {};
        clientRead_->pending = clientRead_;
        clientRead_->read.Start(stream_);
    } else {
        beast::get_lowest_layer(stream_).async_wait(
            asio::socket_base::wait_read,
            [this](const boost::system::error_code& ec) { readWaitEnded(ec); });
    }
}

template <class Stream>
void H1Connection<Stream>::readWaitEnded(const boost::system::error_code& ec) {
    readWait_ = ReadWait::Done;
    readWaitError_ = ec;
    readWaitDone_.Notify();
    if (watchedWriter_) watchForClientLeaving();
}

// From within the reactor, on a plain connection: what the client sent, into the read buffer,
// or its end into readWaitError_. A connection between requests holds no read buffer: it
// reads into the worker's, and keeps only what came.
template <class Stream>
net::ReactorRead::Outcome H1Connection<Stream>::readClient() {
    std::size_t filled = 0;
    if (buffer_.capacity() > 0) {
        const auto outcome =
            net::ReadWhatIsThere(stream_, buffer_.prepare(kWaitRead), filled, readWaitError_);
        buffer_.commit(filled);
        return outcome;
    }
    net::BorrowedBuffer scratch;
    const std::span<std::byte> bytes = scratch.Bytes().first(kWaitRead);
    const auto outcome = net::ReadWhatIsThere(stream_, asio::buffer(bytes.data(), bytes.size()),
                                              filled, readWaitError_);
    if (filled > 0) {
        std::memcpy(buffer_.prepare(filled).data(), bytes.data(), filled);
        buffer_.commit(filled);
    }
    return outcome;
}

// Before the socket passes to a protocol switch, which reads it by itself.
template <class Stream>
void H1Connection<Stream>::stopReadWait() {
    if (kPlain && readWait_ == ReadWait::Pending) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).cancel(ignored);
    }
}

// Until the armed wait has ended (or the caller is cancelled): its outcome, and the next
// wait may be armed.
template <class Stream>
Task<boost::system::error_code> H1Connection<Stream>::awaitReadWait() {
    while (readWait_ == ReadWait::Pending) {
        co_await readWaitDone_.Wait();
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return asio::error::operation_aborted;
    }
    readWait_ = ReadWait::None;
    co_return readWaitError_;
}

// Waits for the first byte of the next request; the connection counts as idle meanwhile,
// under the idle limit, except before its first request (under the head limit): a client
// that has just connected is about to ask, so a shutdown waits for its request. The head
// limit then runs from that byte on.
template <class Stream>
Task<bool> H1Connection<Stream>::awaitRequestBytes() {
    const bool first = std::exchange(firstRequest_, false);
    if (buffer_.size() > 0) {  // pipelined: the head has begun
        if (readWait_ == ReadWait::Done) readWait_ = ReadWait::None;  // it may have read them
        wait_.Start(info_.limits.header);
        co_return true;
    }
    wait_.Start(first ? info_.limits.header : info_.limits.idle);
    idle_ = !first;
    // Between requests a plain connection holds no read buffer: wait for a byte first.
    if (!mayHoldReadAhead(stream_)) {
        buffer_.shrink_to_fit();
        armReadWait();
        if (const auto waitError = co_await awaitReadWait()) {
            idle_ = false;
            co_return false;
        }
    }
    if (buffer_.size() == 0) {  // a plain connection's wait has read what came
        auto [ec, n] =
            co_await stream_.async_read_some(buffer_.prepare(kWaitRead), as_tuple(use_awaitable));
        if (ec) {
            idle_ = false;
            co_return false;
        }
        buffer_.commit(n);
    }
    idle_ = false;
    if (!first) wait_.Start(info_.limits.header);
    co_return true;
}

// A short plain-text answer, then the connection closes: nothing after the refused request
// is read as a request. Status and detail come as values, so that no refusal takes room in the
// frame of every request.
template <class Stream>
Task<void> H1Connection<Stream>::refuse(int status, std::string_view detail, bool headOnly) {
    std::string body = std::to_string(status);
    auto reason = bh::obsolete_reason(static_cast<bh::status>(status));
    body.append(" ").append(reason.data(), reason.size());
    if (!detail.empty()) body.append(": ").append(detail);
    body.append("\n");
    std::string text;
    AppendStatusLine(text, status);
    text.append("Content-Type: text/plain; charset=utf-8\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\nConnection: close\r\n\r\n");
    if (!headOnly) text.append(body);
    if (co_await writeText(text)) co_await lingerClose();
}

// Over TLS an orderly end of the connection is announced (close_notify), so the client can
// tell a whole answer (above all one whose body ends with the connection) from a cut one. An
// abortive end sends none. The peer's own close_notify is not waited for.
Task<void> SendCloseNotify(asio::ip::tcp::socket&) {
    co_return;
}
Task<void> SendCloseNotify(tls::ServerStream& stream) {
    using namespace boost::asio::experimental::awaitable_operators;
    // As if the peer's had come: the shutdown is over once ours has gone out.
    ::SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
    asio::steady_timer deadline(stream.get_executor(), kCloseNotifyTime);
    co_await (stream.async_shutdown(as_tuple(use_awaitable)) ||
              deadline.async_wait(as_tuple(use_awaitable)));
}

template <class Stream>
Task<void> H1Connection<Stream>::lingerClose() {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await SendCloseNotify(stream_);
    auto& socket = beast::get_lowest_layer(stream_);
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    asio::steady_timer deadline(stream_.get_executor(), kLingerTime);
    std::array<char, 4096> sink;
    for (std::size_t total = 0; total < kLingerBytes;) {
        auto read = socket.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
        auto expiry = deadline.async_wait(as_tuple(use_awaitable));
        auto outcome = co_await (std::move(read) || std::move(expiry));
        if (outcome.index() == 1) break;
        auto [ec, n] = std::get<0>(outcome);
        if (ec) break;
        total += n;
    }
}

// True when the peer has closed or reset the connection; looks without taking any byte.
bool PeerGone(asio::ip::tcp::socket& socket) {
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Until the request body is read the body reader notices a gone client itself; bytes already
// buffered mean the client spoke again (pipelining), and then nothing is watched.
template <class Stream>
void H1Connection<Stream>::watchClient(const H1Body<Stream>* body, const H1Writer<Stream>& writer) {
    watchedBody_ = body;
    watchedWriter_ = &writer;
    if (!body) bodyEnded();
}

template <class Stream>
void H1Connection<Stream>::bodyEnded() {
    if (!watchedWriter_) return;
    if (watchedBody_ && watchedBody_->Fault()) {
        // The backend gets no more of the body, and the client its 400.
        if (!watchedWriter_->HeadWritten()) cancelExchange();
        return;
    }
    if (buffer_.size() > 0) return;
    armReadWait();
    if (readWait_ == ReadWait::Done) watchForClientLeaving();
}

// The armed wait has ended: bytes or an end. The next request's read tells which, unless the
// client left before its answer began.
template <class Stream>
void H1Connection<Stream>::watchForClientLeaving() {
    if (watchedWriter_->HeadWritten()) return;
    // A plain connection's wait read: bytes mean the client spoke again, anything else an end.
    const bool gone = kPlain ? static_cast<bool>(readWaitError_)
                             : readWaitError_ == asio::error::operation_aborted ||
                                   PeerGone(beast::get_lowest_layer(stream_));
    if (gone) cancelExchange();
}

template <class Stream>
void H1Connection<Stream>::cancelExchange() {
    watchedWriter_ = nullptr;
    exchangeCancelled_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
}

// Failures of the socket itself: there is nobody left to answer.
bool IsSocketError(const boost::system::error_code& ec) {
    return ec.category() != bh::make_error_code(bh::error::end_of_stream).category();
}

// One request and its response; false when the connection is to be closed.
template <class Stream>
Task<bool> H1Connection<Stream>::serveOne() {
    body_ = nullptr;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    // The head is usually whole in the buffer, read there by the wait for its first bytes:
    // parsed on the spot, since a read operation completes through the scheduler even when
    // it reads nothing.
    boost::system::error_code ec = parser_->PutBufferedHead(buffer_);
    if (ec == bh::error::need_more) {
        std::tie(ec, std::ignore) =
            co_await bh::async_read_header(stream_, buffer_, *parser_, as_tuple(use_awaitable));
    }
    wait_.Stop();
    if (ec && wait_.TimedOut()) {
        co_await refuse(408, {});
        co_return false;
    }
    if (ec == bh::error::end_of_stream || (ec && IsSocketError(ec))) co_return false;
    Request request;
    if (auto refusal = AdmitRequestHead(ec, *parser_, request)) {
        co_await refuse(refusal->status, refusal->detail);
        co_return false;
    }
    version_ = parser_->version();
    keepAlive_ = parser_->keep_alive();
    expectContinue_ =
        version_ >= 11 && EqualsIgnoreCase(request.headers.Get("Expect"), "100-continue");
    continueSent_ = false;
    request.remote = info_.remote;
    request.local = info_.local;
    request.tls = info_.tls;

    std::optional<H1Body<Stream>> body;
    if (!parser_->is_done()) {
        body_ = &body.emplace(*this, *parser_);
        request.body = &*body;
    }
    H1Writer<Stream> writer(*this, request.method == "HEAD");
    watchClient(body ? &*body : nullptr, writer);
    std::exception_ptr thrown;
    try {
        co_await info_.handler->Serve(request, writer);
    } catch (...) {
        thrown = std::current_exception();
    }
    watchedWriter_ = nullptr;
    // A cancelled exchange ends in the aborted operation's exception; anything else thrown
    // ends the connection.
    if (std::exchange(exchangeCancelled_, false)) {
        co_await asio::this_coro::reset_cancellation_state();
    } else if (thrown) {
        std::rethrow_exception(thrown);
    }
    body_ = nullptr;
    // A TLS connection reads ahead of the socket, so its wait cannot serve the next request.
    if (mayHoldReadAhead(stream_) && readWait_ != ReadWait::None) {
        boost::system::error_code ignored;
        if (readWait_ == ReadWait::Pending) beast::get_lowest_layer(stream_).cancel(ignored);
        co_await awaitReadWait();
    }

    if (body && body->Fault() && !writer.HeadWritten()) {
        co_await refuse(400, *body->Fault(), request.method == "HEAD");
        co_return false;
    }
    // A response that broke off ends the connection abortively: the client sees it cut.
    if (writer.Upgraded() || !writer.Complete()) co_return false;
    // Not with the rest of the body still on the wire.
    const bool keep = keepAlive_ && !info_.set->ShuttingDown() && !(body && !body->Done());
    if (!keep) co_await SendCloseNotify(stream_);
    co_return keep;
}

template <class Stream>
Task<void> H1Connection<Stream>::Run() {
    info_.set->Link(*this, info_.slot);
    try {
        for (;;) {
            // The first request is served also when a shutdown began before it came. One
            // test per statement: GCC 12 evaluates a co_await operand of && first.
            if (!firstRequest_ && info_.set->ShuttingDown()) break;
            if (!co_await awaitRequestBytes()) {
                if (wait_.TimedOut()) co_await SendCloseNotify(stream_);  // the idle limit
                break;
            }
            if (!co_await serveOne()) break;
            parser_.reset();  // a connection waiting for its next request keeps no fields
        }
    } catch (const std::exception&) {
        // Cancellation or a failed allocation ends this connection only.
    }
    closeSocket();
    leaveSet();
    // Closing ended the armed wait; its handler still has to run before this connection goes.
    co_await asio::this_coro::reset_cancellation_state();
    while (readWait_ == ReadWait::Pending) co_await readWaitDone_.Wait();
}

}  // namespace

template <class Stream>
Task<void> ServeH1(Stream stream, ConnectionInfo info) {
    H1Connection<Stream> conn(std::move(stream), std::move(info));
    co_await conn.Serve();
}

template Task<void> ServeH1(asio::ip::tcp::socket, ConnectionInfo);
template Task<void> ServeH1(tls::ServerStream, ConnectionInfo);

}  // namespace quorvane::http
