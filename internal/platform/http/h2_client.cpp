/*
 * Runs one HTTP request over a TLS connection that already speaks HTTP/2. H2RoundTrip wraps the
 * stream in a shared Session, queues the settings and the request in nghttp2, then starts detached
 * coroutines that write frames, read frames and, if there is a request body, pump it. They meet
 * only in the Session and wake each other through its signals, while awaitHead waits for the final
 * head. A response with a body takes the connection along in its body reader; otherwise the
 * connection is closed here once the pump has ended.
 */
#include "internal/platform/http/h2_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/http/h2_client_session.hpp"

namespace quorvane::http {

namespace {

namespace asio = boost::asio;
using h2::Session;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Sends whatever nghttp2 has queued, then sleeps until there may be more.
Task<void> writeFrames(std::shared_ptr<Session> s) {
    for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = 0;
        // The memory nghttp2 hands out stays valid only until the next mem_send, so each write is
        // awaited before more is asked for. A result of 0 means nothing is queued; a negative one
        // is an error, handled below.
        while (!s->closed && (n = nghttp2_session_mem_send(s->ng, &data)) > 0) {
            auto [ec, w] = co_await asio::async_write(
                s->stream, asio::buffer(data, static_cast<std::size_t>(n)), kTuple);
            if (ec) co_return s->Fail(Error{ec.message()});
        }
        if (n < 0) co_return s->Fail(Error{std::string("http2: ") + nghttp2_strerror(int(n))});
        if (s->closed) co_return;
        co_await s->writerWake.Wait();
    }
}

Task<void> readFrames(std::shared_ptr<Session> s) {
    while (!s->closed) {
        auto [ec, n] = co_await s->stream.async_read_some(asio::buffer(s->input), kTuple);
        if (ec) {
            s->Fail(Error{ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                              ? "unexpected EOF"
                              : ec.message()});
            co_return;
        }
        // The callbacks that fill the Session run inside this call. It may also queue replies such
        // as a SETTINGS or PING acknowledgement, hence the writer's wake-up after it.
        const auto rv = nghttp2_session_mem_recv(s->ng, s->input.data(), n);
        if (rv < 0) co_return s->Fail(Error{std::string("http2: ") + nghttp2_strerror(int(rv))});
        s->writerWake.Notify();
    }
}

// Moves the request body into the stream one chunk at a time, as nghttp2 takes it.
Task<Status> pumpBody(std::shared_ptr<Session> s) {
    if (EqualsIgnoreCase(s->request->headers.Get("expect"), "100-continue")) {
        // A backend that never answers the expectation holds the body back for one second at most;
        // a 100 or a final head ends the wait sooner.
        s->continued.FireAfter(std::chrono::seconds(1));
        co_await s->continued.Wait();
        if (s->headDone) co_return Status{};  // answered without wanting the body
    }
    for (;;) {
        while (s->chunkLen != 0 && !s->stopPump && !s->closed) co_await s->pumpWake.Wait();
        if (s->stopPump || s->closed) co_return Error{"context canceled"};
        auto n = co_await s->request->body->Read(s->chunk);
        // The session may have been stopped or closed while the read was suspended, so the flags
        // are checked again before the chunk is handed over.
        if (s->stopPump || s->closed) co_return Error{"context canceled"};
        if (!n) {
            // Without the reset the backend would keep waiting for the rest of a body that cannot
            // be completed.
            nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, s->streamID, NGHTTP2_CANCEL);
            s->writerWake.Notify();
            co_return n.error();
        }
        if (*n == 0) {
            s->bodyEOF = true;
        } else {
            s->chunkLen = *n;
        }
        // After readBody has returned NGHTTP2_ERR_DEFERRED, nghttp2 does not ask for this stream's
        // data again until it is resumed.
        if (s->deferred) {
            s->deferred = false;
            nghttp2_session_resume_data(s->ng, s->streamID);
        }
        s->writerWake.Notify();
        if (s->bodyEOF) co_return Status{};
    }
}

void startLoops(const std::shared_ptr<Session>& s) {
    auto ex = s->stream.get_executor();
    asio::co_spawn(ex, writeFrames(s), asio::detached);
    asio::co_spawn(ex, readFrames(s), asio::detached);
    // With no body pumpDone is never set, so whoever waits for it must check pumpStarted first.
    if (s->request->body == nullptr) return;
    s->pumpStarted = true;
    asio::co_spawn(
        ex, pumpBody(s),
        asio::bind_cancellation_slot(s->pumpCancel.slot(), [s](std::exception_ptr e, Status st) {
            s->pumpStatus = e ? Error{"context canceled"} : std::move(st);
            s->pumpDone.Set();
        }));
}

// Waits for the final head, passing 1xx responses on as they come.
Task<Status> awaitHead(Session& s) {
    for (;;) {
        while (!s.informational.empty()) {
            // Taken out of the queue before the co_await, because the frame reader may append to
            // the vector meanwhile.
            auto [status, fields] = std::move(s.informational.front());
            s.informational.erase(s.informational.begin());
            if (s.request->informational == nullptr) continue;
            auto st = co_await s.request->informational->SendInformational(status, fields);
            if (!st) co_return st;
        }
        if (s.headDone) co_return Status{};
        if (s.closed) co_return s.failure.value_or(Error{"unexpected EOF"});
        co_await s.readerWake.Wait();
        // Tested before the loop comes back to closed, so a failed body read is reported as itself
        // and not as the stream closure its reset leads to.
        if (s.pumpDone.IsSet() && !s.pumpStatus.ok() && !s.headDone) co_return s.pumpStatus;
    }
}

Task<Result<Response>> exchange(std::shared_ptr<Session> s, H2Settings settings) {
    if (auto st = h2::OpenSession(*s); !st) co_return st.error();
    if (auto st = h2::SubmitRequest(*s, settings.requestGzip); !st) co_return st.error();
    startLoops(s);
    if (auto st = co_await awaitHead(*s); !st) co_return st.error();
    Response res;
    res.status = s->status;
    res.headers = std::move(s->headers);
    const bool bodyless = s->request->method == "HEAD" || res.status == 204 || res.status == 304;
    if (!bodyless) res.body = h2::NewBodyReader(s);
    co_return res;
}

}  // namespace

Task<Result<Response>> H2RoundTrip(asio::ssl::stream<asio::ip::tcp::socket> stream,
                                   Request& request, const H2Settings& settings) {
    auto s = std::make_shared<Session>(std::move(stream), request);
    s->keepAlive.Watch(s->stream.next_layer(), settings.keepAlive);
    // This value stands if the exchange throws before it yields a result.
    Result<Response> res = Error{"context canceled"};
    try {
        res = co_await exchange(s, settings);
    } catch (const std::exception&) {
        // Cancellation by the client surfaces as an exception from co_await.
    }
    if (res && res->body) co_return res;
    // Done with the connection; the pump must be gone before the request may be released.
    s->StopPump();
    s->Close();
    // A cancelled coroutine would throw again at its next co_await; clearing that state lets the
    // wait for the pump finish.
    co_await asio::this_coro::reset_cancellation_state();
    if (s->pumpStarted) co_await s->pumpDone.Wait();
    co_return res;
}

}  // namespace quorvane::http
