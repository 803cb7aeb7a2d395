/*
 * Runs one server-side QUIC connection by joining ngtcp2, a GnuTLS session and the HTTP/3 session
 * `h3_`. Datagrams enter through OnDatagram, where ngtcp2 decrypts them and calls the static
 * callbacks, which pass stream events to `h3_`. Output goes the other way: write pulls stream data
 * from `h3_`, has ngtcp2 pack it and sends the packets in batches. The timer drives loss recovery
 * and timeouts. Errors and Close end in gone, after which `gone_` turns later entry points into
 * no-ops. Pending callbacks hold a shared reference, so the object outlives its removal from the
 * endpoint.
 */
#include "internal/platform/http/quic_connection.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>

#include "internal/platform/http/quic_common.hpp"
#include "internal/platform/http/quic_credentials.hpp"
#include "internal/platform/net/address.hpp"

namespace quorvane::http {
namespace {

namespace asio = boost::asio;

// The platform's default QUIC settings: 30 s idle limit, 100 concurrent request streams.
constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;
constexpr uint64_t kMaxStreams = 100;
constexpr uint64_t kStreamWindow = 256 * 1024;
constexpr uint64_t kConnectionWindow = 1024 * 1024;
constexpr std::size_t kMaxSegments = 64;

// Requests report TCP endpoints, so the raw UDP socket address is copied into one. The copied
// bytes include the address family, from which address() tells IPv4 from IPv6.
asio::ip::tcp::endpoint EndpointOf(const SocketAddress& a) {
    asio::ip::tcp::endpoint e;
    std::memcpy(e.data(), &a.storage, std::min<std::size_t>(a.size, sizeof a.storage));
    return {net::Unmapped(e.address()), e.port()};
}

// ngtcp2's path type takes non-const pointers. The result points into the datagram's addresses and
// must not outlive them.
ngtcp2_path PathOf(const QuicIO::Datagram& d) {
    return {{const_cast<sockaddr*>(d.local->get()), d.local->size},
            {const_cast<sockaddr*>(d.remote->get()), d.remote->size},
            nullptr};
}

}  // namespace

// The parameter is moved from, so the later initialisers read the member `endpoint_`, which has to
// be initialised before them.
QuicConnection::QuicConnection(std::shared_ptr<QuicEndpoint> endpoint, const QuicIO::Datagram& d)
    : endpoint_(std::move(endpoint)),
      remote_(*d.remote),
      local_(*d.local),
      timer_(endpoint_->Executor()),
      h3_(*this, endpoint_->Executor(), endpoint_->Shared().handler, EndpointOf(*d.remote),
          EndpointOf(*d.local)) {}

// The ngtcp2 connection goes first because it still refers to `tls_` as its native handle. Either
// may be null after an init that failed part-way.
QuicConnection::~QuicConnection() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) QuicCredentials::EndSession(tls_);
}

// Construction and init are separate because shared_from_this works only once a shared_ptr owns
// the object. A failed init returns null with nothing routed, as init adds its routes last.
std::shared_ptr<QuicConnection> QuicConnection::Accept(
    const std::shared_ptr<QuicEndpoint>& endpoint, const QuicIO::Datagram& d,
    const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retried) {
    auto connection = std::make_shared<QuicConnection>(endpoint, d);
    if (!connection->init(hd, retried)) return nullptr;
    return connection;
}

// `retried` is the destination ID of the client's first Initial when a Retry was sent, else null.
bool QuicConnection::init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retried) {
    ngtcp2_callbacks cbs{};
    SetCommonCallbacks(cbs);
    cbs.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cbs.handshake_completed = &onHandshakeCompleted;
    cbs.recv_stream_data = &onStreamData;
    cbs.acked_stream_data_offset = &onAcked;
    cbs.stream_close = &onStreamClose;
    cbs.stream_reset = &onStreamReset;
    cbs.stream_stop_sending = &onStopSending;
    cbs.extend_max_remote_streams_bidi = &onMaxStreams;
    cbs.extend_max_stream_data = &onMaxStreamData;
    cbs.get_new_connection_id = &onNewConnectionID;
    cbs.remove_connection_id = &onRemoveConnectionID;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = QuicNow();
    // Flow-control windows start at 1 MiB per connection and 256 KiB per stream; ngtcp2 may grow
    // them to 6 MiB and 1.5 MiB.
    settings.max_window = 6 * kConnectionWindow;
    settings.max_stream_window = 6 * kStreamWindow;
    if (retried) settings.token = hd.token;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_streams_bidi = kMaxStreams;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = kIdleTimeout;
    params.max_udp_payload_size = 1500;
    params.active_connection_id_limit = 4;
    params.stateless_reset_token_present = 1;
    // The client compares these IDs with the ones it saw and aborts the handshake on a mismatch.
    // After a Retry, the current packet's destination ID is the one the Retry gave out, so the
    // original has to come from `retried`.
    if (retried) {
        params.original_dcid = *retried;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = hd.dcid;
    }

    ngtcp2_cid scid;
    // Fills both the ID and its reset token, so it must run before `params` is handed over below.
    endpoint_->NewConnectionID(scid, params.stateless_reset_token);
    ngtcp2_path path{{local_.get(), local_.size}, {remote_.get(), remote_.size}, nullptr};
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cbs, &settings, &params,
                               nullptr, this) != 0) {
        // Keeps the destructor from deleting a connection that was not created.
        conn_ = nullptr;
        return false;
    }
    tls_ = endpoint_->Shared().credentials->NewSession();
    if (!tls_) return false;
    // The crypto callbacks get only the GnuTLS session and reach the ngtcp2 connection through
    // this reference. The session keeps the pointer, so it has to be a member.
    ref_ = {&connOf, this};
    gnutls_session_set_ptr(tls_, &ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    clientDCID_ = hd.dcid;
    // The client addresses packets to the ID it chose itself until it learns the server's, so both
    // must lead here.
    endpoint_->Route(scid, this);
    endpoint_->Route(clientDCID_, this);
    return true;
}

void QuicConnection::OnDatagram(const QuicIO::Datagram& d) {
    if (gone_) return;
    auto self = shared_from_this();  // a failure below may drop the endpoint's reference
    ngtcp2_path path = PathOf(d);
    ngtcp2_pkt_info info{};
    const int rv =
        ngtcp2_conn_read_pkt(conn_, &path, &info, d.data.data(), d.data.size(), QuicNow());
    if (rv != 0) {
        fail(rv);
        return;
    }
    WantWrite();
}

void QuicConnection::Close() {
    if (gone_) return;
    auto self = shared_from_this();
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(&error, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    closeWith(error);
}

// Several requests before the posted handler runs result in one write. Posting also keeps packet
// writing out of ngtcp2's callbacks, where it is not allowed. The flag is cleared before write, so
// a request made during it posts again.
void QuicConnection::WantWrite() {
    if (gone_ || writePosted_) return;
    writePosted_ = true;
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
        self->writePosted_ = false;
        self->write();
    });
}

// Builds packets back to back in the send buffer until ngtcp2 has nothing to send or the send
// quantum is used up. `used` counts bytes waiting in the buffer, `segment` the packet size of the
// current run, `total` the bytes of this call.
void QuicConnection::write() {
    if (gone_) return;
    std::span<std::uint8_t> buffer = endpoint_->SendBuffer();
    const ngtcp2_tstamp now = QuicNow();
    const std::size_t packetMax = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const std::size_t quantum = std::max(ngtcp2_conn_get_send_quantum(conn_), packetMax);
    // With 1200-byte packets and a 12000-byte quantum, the tenth packet brings `used` to 12000;
    // another would exceed the limit, so the run is flushed. This check also guarantees that the
    // next packet fits in the buffer.
    const std::size_t limit = std::min({buffer.size(), quantum, kMaxSegments * packetMax});
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::size_t used = 0, segment = 0, total = 0;
    for (;;) {
        // With stream -1 and no data, ngtcp2 still writes acknowledgements, handshake data and
        // other control frames. That is what happens before HTTP/3 has started or when the
        // connection's window is exhausted.
        int64_t streamID = -1;
        int fin = 0;
        std::array<nghttp3_vec, 16> vec;
        nghttp3_ssize count = 0;
        if (h3_.Started() && ngtcp2_conn_get_max_data_left(conn_) > 0) {
            count = h3_.NextData(&streamID, &fin, vec.data(), vec.size());
            if (count < 0) {
                fail(NGTCP2_ERR_CALLBACK_FAILURE);
                return;
            }
        }
        // Lets ngtcp2 leave a packet open so that data of several streams can share it; it then
        // answers NGTCP2_ERR_WRITE_MORE, and the loop must go on until the packet is finished.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
            conn_, &ps.path, &info, buffer.data() + used, packetMax, &accepted, flags, streamID,
            reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<std::size_t>(count), now);
        if (n < 0) {
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                // Nothing was taken from this stream. `h3_` is told so that it can offer another
                // one; onMaxStreamData reports when the client widens the window.
                h3_.Blocked(streamID);
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
                h3_.ShutWrite(streamID);
                continue;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                // The bytes are already part of the open packet, so they are reported now, or
                // NextData would offer them again.
                if (h3_.Wrote(streamID, static_cast<std::size_t>(accepted)) != 0) {
                    fail(NGTCP2_ERR_CALLBACK_FAILURE);
                    return;
                }
                continue;
            }
            fail(static_cast<int>(n));
            return;
        }
        // `accepted` stays -1 when the packet carries no stream data. Zero is still reported, as a
        // bare FIN has no bytes.
        if (accepted >= 0 && h3_.Wrote(streamID, static_cast<std::size_t>(accepted)) != 0) {
            fail(NGTCP2_ERR_CALLBACK_FAILURE);
            return;
        }
        // Nothing is left to send, or congestion control and pacing forbid more for now.
        if (n == 0) break;
        const auto size = static_cast<std::size_t>(n);
        // A run of segments is of one size, only its last may be shorter.
        if (segment != 0 && size > segment) {
            // If a 300-byte packet is followed by one of 1200, the first is sent alone and the
            // second moves to the front to start a new run.
            flush(buffer.subspan(0, used), segment, ps.path);
            std::memmove(buffer.data(), buffer.data() + used, size);
            used = 0;
        }
        if (used == 0) segment = size;
        used += size;
        total += size;
        // A shorter packet closes the run: 1200, 1200 and 700 bytes go out together with a segment
        // size of 1200.
        if (size < segment || used + packetMax > limit || total >= quantum) {
            flush(buffer.subspan(0, used), segment, ps.path);
            used = 0;
            if (total >= quantum) break;
        }
    }
    if (used > 0) flush(buffer.subspan(0, used), segment, ps.path);
    // Pacing counts from this time and affects the next expiry, so the timer is armed after it.
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
    armTimer();
}

// Both ends come from the path ngtcp2 chose, not from `remote_` and `local_`, so replies follow a
// client whose address changed.
void QuicConnection::flush(std::span<const std::uint8_t> packets, std::size_t segment,
                           const ngtcp2_path& path) {
    SocketAddress remote;
    std::memcpy(&remote.storage, path.remote.addr, path.remote.addrlen);
    remote.size = path.remote.addrlen;
    SocketAddress local;
    std::memcpy(&local.storage, path.local.addr, path.local.addrlen);
    local.size = path.local.addrlen;
    endpoint_->IO().Send(remote, local, packets, segment);
}

void QuicConnection::armTimer() {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // The pending wait already covers this expiry. Otherwise setting a new time below aborts the
    // old wait, whose handler then sees an error and does nothing.
    if (expiry == armedFor_) return;
    armedFor_ = expiry;
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    const ngtcp2_tstamp now = QuicNow();
    // An expiry already past gives a zero delay; the subtraction would wrap around otherwise.
    timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->onTimer();
    });
}

void QuicConnection::onTimer() {
    if (gone_) return;
    // The wait is used up, so armTimer must not mistake an equal expiry for one still armed.
    armedFor_ = 0;
    if (int rv = ngtcp2_conn_handle_expiry(conn_, QuicNow()); rv != 0) {
        fail(rv);
        return;
    }
    write();
}

// Turns an ngtcp2 error into the way the connection ends. The first group leaves silently, with no
// close packet. A TLS failure sends its alert, a failed callback the HTTP/3 error code held by
// `h3_`, and the rest the matching transport error.
void QuicConnection::fail(int liberr) {
    ngtcp2_connection_close_error error;
    switch (liberr) {
        case NGTCP2_ERR_DRAINING:  // the client closed
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_IDLE_CLOSE:
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            gone();
            return;
        case NGTCP2_ERR_CRYPTO:
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
            break;
        case NGTCP2_ERR_CALLBACK_FAILURE:
            ngtcp2_connection_close_error_set_application_error(&error, h3_.ErrorCode(), nullptr,
                                                                0);
            break;
        default:
            ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
    }
    closeWith(error);
}

// Sends at most one close packet, and none if the connection is already closing or draining. The
// connection is dropped even when no packet could be written.
void QuicConnection::closeWith(const ngtcp2_connection_close_error& error) {
    if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
        std::span<std::uint8_t> buffer = endpoint_->SendBuffer();
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info info{};
        const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
            conn_, &ps.path, &info, buffer.data(),
            ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), &error, QuicNow());
        if (n > 0) {
            const auto size = static_cast<std::size_t>(n);
            flush(buffer.subspan(0, size), size, ps.path);
        }
    }
    gone();
}

// Leaves the endpoint's tables; the object lives on while handlers still hold it.
void QuicConnection::gone() {
    if (gone_) return;
    // Set before anything else, so calls coming back during the teardown return at once.
    gone_ = true;
    timer_.cancel();
    // Covers the IDs ngtcp2 still has in use; the client's own choice was routed separately in
    // init and is removed separately.
    std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
    ngtcp2_conn_get_scid(conn_, ids.data());
    for (const auto& id : ids) endpoint_->Unroute(id);
    endpoint_->Unroute(clientDCID_);
    // Balances the count for a connection lost during its handshake; onHandshakeCompleted has
    // cleared the flag otherwise.
    if (handshaking_) endpoint_->HandshakeEnded();
    h3_.Abandon();
    // Comes last because it may drop the endpoint's reference. Callers hold their own, so the
    // object survives until they return.
    endpoint_->Forget(this);
}

ngtcp2_conn* QuicConnection::connOf(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

// `user` is the pointer given to ngtcp2_conn_server_new. If HTTP/3 cannot start, the error
// returned here comes back out of ngtcp2 and reaches fail.
int QuicConnection::onHandshakeCompleted(ngtcp2_conn*, void* user) {
    auto* self = static_cast<QuicConnection*>(user);
    self->handshaking_ = false;
    self->endpoint_->HandshakeEnded();
    return self->h3_.Start() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicConnection::onStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                                 const uint8_t* data, size_t len, void* user, void*) {
    auto* self = static_cast<QuicConnection*>(user);
    return self->h3_.OnStreamData(id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
}

// ngtcp2 reports acknowledged stream data in order and without gaps, so the length is enough and
// the offset is dropped.
int QuicConnection::onAcked(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* user, void*) {
    return static_cast<QuicConnection*>(user)->h3_.OnAcked(id, len);
}

int QuicConnection::onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code,
                                  void* user, void*) {
    // `code` has a meaning only when the flag is set, so both are passed on.
    return static_cast<QuicConnection*>(user)->h3_.OnStreamClose(
        id, flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET, code);
}

// A client abandoning its upload and one refusing the response (onStopSending) are treated alike.
int QuicConnection::onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
    return static_cast<QuicConnection*>(user)->h3_.OnStreamStop(id);
}

int QuicConnection::onStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    return static_cast<QuicConnection*>(user)->h3_.OnStreamStop(id);
}

int QuicConnection::onMaxStreams(ngtcp2_conn*, uint64_t max, void* user) {
    static_cast<QuicConnection*>(user)->h3_.OnMaxStreams(max);
    return 0;
}

int QuicConnection::onMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    return static_cast<QuicConnection*>(user)->h3_.OnUnblocked(id);
}

int QuicConnection::onNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t,
                                      void* user) {
    auto* self = static_cast<QuicConnection*>(user);
    self->endpoint_->NewConnectionID(*cid, token);
    // Routed at once, since the client may switch to the new ID as soon as it receives it.
    self->endpoint_->Route(*cid, self);
    return 0;
}

int QuicConnection::onRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    static_cast<QuicConnection*>(user)->endpoint_->Unroute(*cid);
    return 0;
}

}  // namespace quorvane::http
