#pragma once
// HTTP/3 over one QUIC connection: nghttp3 fed with the connection's stream data, one
// handler coroutine per request stream on the connection's worker.

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <unordered_map>

#include "internal/platform/http/h3_exchange.hpp"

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

class H3Connection final : public H3Session {
  public:
    H3Connection(QuicTransport& quic, boost::asio::any_io_executor executor,
                 std::shared_ptr<Handler> handler, boost::asio::ip::tcp::endpoint remote,
                 boost::asio::ip::tcp::endpoint local);
    ~H3Connection() override;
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

    // H3Session
    nghttp3_conn* Native() override { return conn_; }
    void Consumed(int64_t id, std::size_t n) override;
    void ResetStream(int64_t id, uint64_t code) override;
    void WantWrite() override { quic_.WantWrite(); }

  private:
    H3Stream* find(int64_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }
    void startHandler(const std::shared_ptr<H3Stream>& stream);
    Task<void> runStream(std::shared_ptr<H3Stream> stream, std::shared_ptr<void> hold);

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
