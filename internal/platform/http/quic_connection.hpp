#pragma once
// One QUIC connection on the server side: ngtcp2 with a GnuTLS session, its timer on the
// owning worker, and the HTTP/3 layer on top. Packets out go through the endpoint's socket
// in runs of equal-sized segments (GSO).

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "internal/platform/http/h3_connection.hpp"
#include "internal/platform/http/quic_endpoint.hpp"

namespace quorvane::http {

class QuicConnection final : public QuicTransport,
                             public std::enable_shared_from_this<QuicConnection> {
  public:
    // The server side for a client's first Initial `hd`; `retried` holds the connection ID
    // the client first chose when `hd` answers our Retry. Null when it cannot be made.
    static std::shared_ptr<QuicConnection> Accept(const std::shared_ptr<QuicEndpoint>& endpoint,
                                                  const QuicIO::Datagram& d,
                                                  const ngtcp2_pkt_hd& hd,
                                                  const ngtcp2_cid* retried);
    QuicConnection(std::shared_ptr<QuicEndpoint> endpoint, const QuicIO::Datagram& d);
    ~QuicConnection() override;
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    void OnDatagram(const QuicIO::Datagram& d);
    // Ends the connection at once with CONNECTION_CLOSE (no error).
    void Close();

    // QuicTransport
    ngtcp2_conn* Quic() override { return conn_; }
    void WantWrite() override;
    std::shared_ptr<void> Hold() override { return shared_from_this(); }

  private:
    bool init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retried);
    void write();
    void flush(std::span<const std::uint8_t> packets, std::size_t segment, const ngtcp2_path& path);
    void armTimer();
    void onTimer();
    void fail(int liberr);
    void closeWith(const ngtcp2_connection_close_error& error);
    void gone();

    static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref);
    static int onHandshakeCompleted(ngtcp2_conn*, void* user);
    static int onStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                            const uint8_t* data, size_t len, void* user, void* stream);
    static int onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                       void* stream);
    static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user,
                             void* stream);
    static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t size, uint64_t code, void* user,
                             void* stream);
    static int onStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void* stream);
    static int onMaxStreams(ngtcp2_conn*, uint64_t max, void* user);
    static int onMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t max, void* user, void* stream);
    static int onNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                 void* user);
    static int onRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);

    std::shared_ptr<QuicEndpoint> endpoint_;
    SocketAddress remote_;
    SocketAddress local_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref ref_{};
    ngtcp2_cid clientDCID_{};  // the ID the client's Initials are sent to
    boost::asio::steady_timer timer_;
    ngtcp2_tstamp armedFor_ = 0;
    H3Connection h3_;
    bool handshaking_ = true;
    bool gone_ = false;
    bool writePosted_ = false;
};

}  // namespace quorvane::http
