#include "internal/platform/http/h1_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <charconv>
#include <optional>

#include "internal/platform/http/client_request.hpp"
#include "internal/platform/http/gzip_body.hpp"
#include "internal/platform/http/h1_client_exchange.hpp"
#include "internal/platform/http/h1_framing.hpp"
#include "internal/platform/net/buffer_pool.hpp"

namespace quorvane::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using h1::Exchange;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

void appendRequestHead(std::string& head, const Request& r, const H1Settings& s,
                       std::optional<std::uint64_t> len) {
    head.reserve(256 + r.target.size() + r.headers.size() * 48);
    head.append(r.method).append(" ");
    if (s.absoluteForm) head.append(r.scheme).append("://").append(r.authority);
    head.append(r.target.empty() ? "/" : r.target).append(" HTTP/1.1\r\n");
    appendField(head, "Host", OutgoingHost(r));
    for (const auto& h : r.headers) {
        if (!IsClientWrittenField(h.name)) appendField(head, h.name, h.value);
    }
    if (!s.proxyAuthorization.empty())
        appendField(head, "Proxy-Authorization", s.proxyAuthorization);
    if (len) {
        appendField(head, "Content-Length", std::to_string(*len));
    } else if (r.body != nullptr) {
        appendField(head, "Transfer-Encoding", "chunked");
    }
    if (s.requestGzip) appendField(head, "Accept-Encoding", "gzip");
    // A connection that ends with this response: the backend is told to close it, since
    // whoever closes first keeps the TIME_WAIT, and thousands of those on our side of the
    // backend's port slow every later connect. An upgrade keeps its "Connection: Upgrade".
    if (s.pool == nullptr && !r.headers.Has("Connection")) appendField(head, "Connection", "close");
    head.append("\r\n");
}

// Where this thread builds request heads that go out at once; one that has to wait for the
// socket is copied first.
std::string& headScratch() {
    constexpr std::size_t kKeptBytes = 64u << 10;
    thread_local std::string scratch;
    if (scratch.capacity() > kKeptBytes) std::string().swap(scratch);
    scratch.clear();
    return scratch;
}

Error lengthMismatch(std::uint64_t declared, std::uint64_t sent) {
    return Error{"http: ContentLength=" + std::to_string(declared) + " with Body length " +
                 std::to_string(sent)};
}

template <class Stream>
Task<Status> writeChunkedEnd(Exchange<Stream>& x) {
    std::string end = "0\r\n";
    for (const auto& t : x.request->body->Trailers()) appendField(end, t.name, t.value);
    end.append("\r\n");
    auto [ec, n] = co_await asio::async_write(x.stream, asio::buffer(end), kTuple);
    if (ec) co_return Error{ec.message()};
    co_return Status{};
}

// Streams the request body; a read is only issued after the previous write completed.
template <class Stream>
Task<Status> writeBody(Exchange<Stream>& x, std::optional<std::uint64_t> declared) {
    x.NoDelayFromNowOn();
    net::BorrowedBuffer borrowed;
    const std::span<std::uint8_t> chunkBuffer = borrowed.Bytes<std::uint8_t>();
    std::uint64_t sent = 0;
    for (;;) {
        if (x.stopWriting) co_return Error{"context canceled"};
        auto n = co_await x.request->body->Read(chunkBuffer);
        if (x.stopWriting) co_return Error{"context canceled"};
        if (!n) co_return n.error();
        if (*n == 0) break;
        sent += *n;
        if (declared && sent > *declared) co_return lengthMismatch(*declared, sent);
        char size[20];
        auto sizeEnd = std::to_chars(size, size + sizeof size - 2, *n, 16).ptr;
        *sizeEnd++ = '\r';
        *sizeEnd++ = '\n';
        const std::array<asio::const_buffer, 3> chunk{
            asio::buffer(size, static_cast<std::size_t>(sizeEnd - size)),
            asio::buffer(chunkBuffer.data(), *n), asio::buffer("\r\n", 2)};
        boost::system::error_code ec;
        if (declared) {
            std::tie(ec, std::ignore) = co_await asio::async_write(x.stream, chunk[1], kTuple);
        } else {
            std::tie(ec, std::ignore) = co_await asio::async_write(x.stream, chunk, kTuple);
        }
        if (ec) co_return Error{ec.message()};
    }
    if (declared && sent != *declared) co_return lengthMismatch(*declared, sent);
    if (!declared) co_return co_await writeChunkedEnd(x);
    co_return Status{};
}

// A head this short goes into a fresh connection's send buffer at once, so writing it before
// the response is read cannot hold up an early answer.
constexpr std::size_t kInlineHeadBytes = 16u << 10;

// What a plain socket takes of `bytes` at once, without waiting; the rest is left.
std::size_t sendNow(asio::ip::tcp::socket& socket, std::string_view bytes,
                    boost::system::error_code& ec) {
    ssize_t n;
    do {
        n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = {errno, boost::system::system_category()};
    return 0;
}

template <class Stream>
Task<Status> writeHead(Exchange<Stream>& x, std::string head) {
    auto [ec, n] = co_await asio::async_write(x.stream, asio::buffer(head), kTuple);
    if (ec) {
        x.closedUnanswered = h1::ClosedBeforeAnswer(ec);
        co_return Error{ec.message()};
    }
    co_return Status{};
}

// What of a head a plain connection takes at once (nearly always all of it, so no write
// waits and nothing is copied); `head` keeps the rest. A TLS stream takes nothing this way.
template <class Stream>
Status sendAtOnce(Exchange<Stream>& x, std::string_view& head) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
        boost::system::error_code ec;
        head.remove_prefix(sendNow(x.stream, head, ec));
        if (ec) {
            x.closedUnanswered = h1::ClosedBeforeAnswer(ec);
            return Error{ec.message()};
        }
    }
    return Status{};
}

template <class Stream>
Task<Status> writeRequest(std::shared_ptr<Exchange<Stream>> x, std::string head,
                          std::optional<std::uint64_t> declared, H1Settings settings) {
    if (auto sent = co_await writeHead(*x, std::move(head)); !sent) co_return sent;
    if (x->request->body == nullptr) co_return Status{};
    if (EqualsIgnoreCase(x->request->headers.Get("Expect"), "100-continue")) {
        x->continued.FireAfter(settings.continueTimeout);
        co_await x->continued.Wait();
        // A final answer before "100 Continue" means the backend does not want the body.
        if (x->finalArrived || x->stopWriting) co_return Status{};
    }
    co_return co_await writeBody(*x, declared);
}

template <class Stream>
void startWriter(const std::shared_ptr<Exchange<Stream>>& x, std::string head,
                 std::optional<std::uint64_t> declared, const H1Settings& settings) {
    x->writerStarted = true;
    asio::co_spawn(
        x->stream.get_executor(), writeRequest(x, std::move(head), declared, settings),
        asio::bind_cancellation_slot(x->writerCancel.slot(), [x](std::exception_ptr e, Status st) {
            x->writerStatus = e ? Status{Error{"context canceled"}} : std::move(st);
            x->writerDone.Set();
            // The client's body broke off before any answer: give up on the head too.
            if (!x->writerStatus.ok() && !x->finalArrived) x->Close();
        }));
}

// One response head, parsed over what the buffer holds, which the common case has whole after
// the first read. More comes through the read that travels with a connection that may be
// reused, else through one read of what fits the buffer's free room.
template <class Stream>
Task<boost::system::error_code> readHead(Exchange<Stream>& x) {
    auto& parser = *x.parser;
    for (;;) {
        const auto parsed = parser.PutBufferedHead(x.buffer);
        if (parsed != bhttp::error::need_more) co_return parsed;
        if (x.buffer.size() == x.buffer.max_size()) co_return bhttp::error::buffer_overflow;
        boost::system::error_code ec;
        if (x.read) {
            std::tie(ec) = co_await x.read->Read();
        } else {
            std::size_t n = 0;
            std::tie(ec, n) = co_await x.stream.async_read_some(
                x.buffer.prepare(boost::beast::read_size(x.buffer, h1::kMaxHeadReadBytes)), kTuple);
            x.buffer.commit(n);
        }
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            boost::system::error_code ended;
            parser.put_eof(ended);
            co_return ended ? ended : bhttp::error::partial_message;
        }
        if (ec) co_return ec;
    }
}

// Reads heads until a final one, passing 1xx (other than 101) to the client.
template <class Stream>
Task<Result<int>> readFinalHead(Exchange<Stream>& x) {
    for (;;) {
        x.parser.emplace();
        x.parser->body_limit(boost::none);
        x.parser->header_limit(h1::kMaxResponseHeadBytes);
        if (x.request->method == "HEAD") x.parser->skip(true);
        const boost::system::error_code ec = co_await readHead(x);
        if (ec) {
            x.closedUnanswered = h1::ClosedBeforeAnswer(ec);
            co_return h1::ReadError(ec, false);
        }
        const int status = x.parser->status();
        // Three digits are all the parser asks for; below 100 is no status at all.
        if (status < 100) {
            co_return Error{"malformed HTTP status code \"" + std::to_string(status) + "\""};
        }
        if (status >= 200 || status == 101) co_return status;
        if (status == 100) x.continued.Set();
        if (x.request->informational != nullptr) {
            const Headers fields = x.parser->TakeFields();
            auto st = co_await x.request->informational->SendInformational(status, fields);
            if (!st) co_return st.error();
        }
    }
}

bool responseHasBody(int status, const Request& r) {
    return r.method != "HEAD" && status != 204 && status != 304;
}

// By reference: the round trip's frame holds both, and no copy of either takes room there.
template <class Stream>
Task<Result<Response>> awaitResponse(const std::shared_ptr<Exchange<Stream>>& x,
                                     const H1Settings& settings) {
    const auto declared = OutgoingLength(*x->request);
    std::string& head = headScratch();
    appendRequestHead(head, *x->request, settings, declared);
    // Only a body (or a long head) needs a writer beside the response reader.
    if (x->request->body == nullptr && head.size() <= kInlineHeadBytes) {
        std::string_view rest = head;
        Status sent = sendAtOnce(*x, rest);
        if (sent.ok() && !rest.empty()) sent = co_await writeHead(*x, std::string(rest));
        if (!sent.ok()) co_return sent.error();
    } else {
        startWriter(x, std::string(head), declared, settings);
    }
    auto status = co_await readFinalHead(*x);
    if (!status) co_return status.error();
    x->finalArrived = true;
    x->continued.Set();
    Response res;
    res.status = *status;
    res.headers = x->parser->TakeFields();
    if (res.status == 101) {
        x->upgraded = true;
        x->NoDelayFromNowOn();
        res.upgraded = h1::NewUpgradedStream(x);
    } else if (responseHasBody(res.status, *x->request)) {
        // A coding left on the body would reach the client unannounced: a corrupt body.
        const auto coding = ResponseTransferCoding(res.headers);
        if (!coding) co_return coding.error();
        std::optional<std::uint64_t> length;
        if (!x->parser->chunked()) {
            if (auto declared = x->parser->content_length()) length = *declared;
        }
        x->SizeForBody(length);
        res.body = h1::NewBodyReader(x);
        if (*coding == ResponseCoding::Gzip) res.body = GzipDecodedBody(std::move(res.body));
    } else if (x->writerStarted && !x->writerDone.IsSet()) {
        // Nothing owns the exchange from here on: a request body still being sent is not
        // wanted, and the writer must let go of the request before the caller releases it.
        x->StopWriter();
        co_await x->writerDone.Wait();
    }
    co_return res;
}

template <class Stream>
Task<Result<Response>> roundTrip(Stream stream, Request& request, H1Settings settings) {
    auto x = std::allocate_shared<Exchange<Stream>>(WorkerBlocks<Exchange<Stream>>{},
                                                    std::move(stream), request);
    x->noDelay = settings.noDelay;
    x->keepAlive.Watch(boost::beast::get_lowest_layer(x->stream), settings.keepAlive);
    if (settings.pool != nullptr) {
        x->pool = settings.pool;
        x->poolKey = settings.poolKey;
        x->keepAlivePeriod = settings.keepAlive;
        if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
            x->read = settings.read ? std::move(settings.read) : h1::BackendRead::For(x->stream);
            x->read->Attach(x->stream, x->buffer);
        }
    }
    bool* closedUnanswered = settings.reused ? settings.closedUnanswered : nullptr;
    // Empty when cancelled: the error's text is only made then.
    std::optional<Result<Response>> res;
    try {
        res.emplace(co_await awaitResponse(x, settings));
    } catch (const std::exception&) {
        // Cancellation by the client surfaces as an exception from co_await.
    }
    if (res && *res) co_return std::move(*res);
    // No response: the writer must be gone before the request may be released.
    x->StopWriter();
    x->Close();
    co_await asio::this_coro::reset_cancellation_state();
    if (x->writerStarted) co_await x->writerDone.Wait();
    if (closedUnanswered != nullptr) *closedUnanswered = x->closedUnanswered;
    // When the client's body broke off, that is the cause, not the aborted head read.
    if (!x->writerStatus.ok() && !x->finalArrived) co_return x->writerStatus.error();
    if (!res) co_return Error{"context canceled"};
    co_return std::move(*res);
}

}  // namespace

Task<Result<Response>> H1RoundTrip(asio::ip::tcp::socket&& stream, Request& request,
                                   const H1Settings& settings) {
    return roundTrip(std::move(stream), request, settings);
}

Task<Result<Response>> H1RoundTrip(asio::ssl::stream<asio::ip::tcp::socket>&& stream,
                                   Request& request, const H1Settings& settings) {
    return roundTrip(std::move(stream), request, settings);
}

}  // namespace quorvane::http
