#pragma once
// HTTP/3 over one QUIC connection: nghttp3 fed with the connection's stream data, one
// handler coroutine per request stream on the connection's worker.

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "internal/platform/http/h3_stream.hpp"

namespace quorvane::http {

// What the HTTP/3 layer needs from its QUIC connection.
class QuicTransport {
  public:
    virtual ~QuicTransport() = default;
    virtual ngtcp2_conn* Quic() = 0;
    virtual void WantWrite() = 0;
    // Keeps the connection's objects alive while a handler still runs.
    virtual std::shared_ptr<void> Hold() = 0;
};

class H3Connection final {
  public:
    H3Connection(QuicTransport& quic, boost::asio::any_io_executor executor,
                 std::shared_ptr<Handler> handler, boost::asio::ip::tcp::endpoint remote,
                 boost::asio::ip::tcp::endpoint local);
    ~H3Connection();
    H3Connection(const H3Connection&) = delete;
    H3Connection& operator=(const H3Connection&) = delete;

    // Opens the control and QPACK streams once the handshake is done.
    bool Start();
    bool Started() const { return conn_ != nullptr; }

    // QUIC events; non-zero results fail the connection (Error() tells the code).
    int OnStreamData(int64_t id, const uint8_t* data, std::size_t len, bool fin);
    int OnStreamClose(int64_t id, bool hasCode, uint64_t code);
    int OnAcked(int64_t id, uint64_t n);
    int OnUnblocked(int64_t id);
    int OnStreamStop(int64_t id);  // reset or STOP_SENDING from the client
    void OnMaxStreams(uint64_t n);

    // The write side: what to send next, and what QUIC made of it.
    nghttp3_ssize NextData(int64_t* id, int* fin, nghttp3_vec* vec, std::size_t count);
    void Blocked(int64_t id);
    void ShutWrite(int64_t id);
    int Wrote(int64_t id, std::size_t n);

    // The connection is gone: every exchange still running is cancelled.
    void Abandon();
    // The application error code for a failure of nghttp3.
    uint64_t ErrorCode() const;

    // The stream exchange's session (stream_exchange.hpp)
    using Stream = H3Stream;
    using Field = nghttp3_nv;
    static constexpr std::string_view kProtocol = "HTTP/3";
    void WantWrite() { quic_.WantWrite(); }
    void Consumed(H3Stream& stream, std::size_t n);
    void SubmitInformational(H3Stream& stream, std::span<const nghttp3_nv> nv) {
        nghttp3_conn_submit_info(conn_, stream.id, nv.data(), nv.size());
    }
    Status SubmitResponse(H3Stream& stream, std::span<const nghttp3_nv> nv, bool withBody);
    void QueueBody(H3Stream& stream, std::span<const std::uint8_t> data) {
        stream.sending.Append(data);
        nghttp3_conn_resume_stream(conn_, stream.id);
    }
    // Bytes stay buffered until QUIC sees them acknowledged; up to a bound they may pile up.
    static bool SendFull(const H3Stream& stream) { return stream.sending.Buffered() > kSendBound; }
    static bool SendLost(const H3Stream& stream) { return stream.reset; }
    void EndBody(H3Stream& stream, const Headers& trailers);
    void AbortStream(H3Stream& stream) { resetStream(stream.id, NGHTTP3_H3_INTERNAL_ERROR); }
    void StreamDone(H3Stream& stream);

  private:
    // Response bytes QUIC may hold unacknowledged before WriteBody makes the handler wait.
    static constexpr std::uint64_t kSendBound = 256 * 1024;

    // Ends both directions of the stream with `code`.
    void resetStream(int64_t id, uint64_t code);
    H3Stream* find(int64_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }
    void startHandler(const std::shared_ptr<H3Stream>& stream);

    static int onAcked(nghttp3_conn*, int64_t id, uint64_t n, void* user, void* stream);
    static int onClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void* stream);
    static int onData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user,
                      void* stream);
    static int onDeferred(nghttp3_conn*, int64_t id, size_t n, void* user, void* stream);
    static int onBeginHeaders(nghttp3_conn*, int64_t id, void* user, void* stream);
    template <bool Trailer>
    static int onField(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name,
                       nghttp3_rcbuf* value, uint8_t flags, void* user, void* stream);
    static int onEndHeaders(nghttp3_conn*, int64_t id, int fin, void* user, void* stream);
    static int onEndStream(nghttp3_conn*, int64_t id, void* user, void* stream);
    static int onStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void* stream);
    static int onResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void* stream);
    static nghttp3_ssize readResponseBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec,
                                          size_t veccnt, uint32_t* flags, void* user, void* stream);

    QuicTransport& quic_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<Handler> handler_;
    boost::asio::ip::tcp::endpoint remote_;
    boost::asio::ip::tcp::endpoint local_;
    nghttp3_conn* conn_ = nullptr;
    int error_ = 0;
    std::unordered_map<int64_t, std::shared_ptr<H3Stream>> streams_;
};

}  // namespace quorvane::http
