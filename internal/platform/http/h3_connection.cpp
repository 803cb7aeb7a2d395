/*
 * Joins nghttp3 to one QUIC connection and runs an exchange with the handler for each request
 * stream. Received bytes enter through OnStreamData, where nghttp3 parses them and calls the
 * static callbacks; these fill the H3Stream held in streams_ and start the handler once the head
 * is complete. Response bytes wait in the stream's send buffer until nghttp3 pulls them through
 * readResponseBody, and NextData offers the resulting frames to QUIC. Flow-control credit is
 * returned by hand on several paths, which must not credit the same byte twice. Start has to run
 * before any stream data arrives.
 */
#include "internal/platform/http/h3_connection.hpp"

#include <string_view>

#include "internal/platform/http/stream_exchange.hpp"

namespace quorvane::http {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kHeaderListLimit = 1u << 20;

// Takes no reference on the buffer, so the view is good only while nghttp3 holds it, which here
// means during the callback.
std::string_view View(nghttp3_rcbuf* buf) {
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
    return {reinterpret_cast<const char*>(v.base), v.len};
}

}  // namespace

H3Connection::H3Connection(QuicTransport& quic, asio::any_io_executor executor,
                           std::shared_ptr<Handler> handler, asio::ip::tcp::endpoint remote,
                           asio::ip::tcp::endpoint local)
    : quic_(quic),
      executor_(std::move(executor)),
      handler_(std::move(handler)),
      remote_(remote),
      local_(local) {}

H3Connection::~H3Connection() {
    if (conn_) nghttp3_conn_del(conn_);
}

bool H3Connection::Start() {
    // Zeroed first, so that callbacks not set below are null and nghttp3 skips them.
    nghttp3_callbacks cbs{};
    cbs.acked_stream_data = &onAcked;
    cbs.stream_close = &onClose;
    cbs.recv_data = &onData;
    cbs.deferred_consume = &onDeferred;
    cbs.begin_headers = &onBeginHeaders;
    cbs.recv_header = &onField<false>;
    cbs.end_headers = &onEndHeaders;
    cbs.recv_trailer = &onField<true>;
    cbs.stop_sending = &onStopSending;
    cbs.end_stream = &onEndStream;
    cbs.reset_stream = &onResetStream;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.max_field_section_size = kHeaderListLimit;
    // A dynamic table lets a header block refer to entries that have not arrived yet. nghttp3 then
    // holds back that stream's bytes and reports them later through onDeferred.
    settings.qpack_max_dtable_capacity = 4096;
    settings.qpack_blocked_streams = 100;
    // `this` becomes the user pointer that the static callbacks cast back to H3Connection, so the
    // object has to stay at its address while conn_ lives.
    if (nghttp3_conn_server_new(&conn_, &cbs, &settings, nghttp3_mem_default(), this) != 0) {
        // Started() and the destructor both test conn_, so a failed creation has to leave it null.
        conn_ = nullptr;
        return false;
    }
    ngtcp2_conn* quic = quic_.Quic();
    const ngtcp2_transport_params* params = ngtcp2_conn_get_local_transport_params(quic);
    nghttp3_conn_set_max_client_streams_bidi(conn_, params->initial_max_streams_bidi);
    int64_t control = -1, encoder = -1, decoder = -1;
    if (ngtcp2_conn_open_uni_stream(quic, &control, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(quic, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(quic, &decoder, nullptr) != 0) {
        return false;
    }
    return nghttp3_conn_bind_control_stream(conn_, control) == 0 &&
           nghttp3_conn_bind_qpack_streams(conn_, encoder, decoder) == 0;
}

int H3Connection::OnStreamData(int64_t id, const uint8_t* data, std::size_t len, bool fin) {
    // Stream data cannot be parsed before Start has created conn_, so it fails the connection,
    // while the other events are ignored at that point.
    if (!conn_) return NGTCP2_ERR_CALLBACK_FAILURE;
    const nghttp3_ssize consumed = nghttp3_conn_read_stream(conn_, id, data, len, fin);
    if (consumed < 0) {
        error_ = static_cast<int>(consumed);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Framing and field bytes are credited at once; body bytes once the handler reads them.
    ngtcp2_conn* quic = quic_.Quic();
    // nghttp3's result leaves out the body bytes it passed to onData. A DATA frame with a 3-byte
    // header and 1000 body bytes yields 3 here; the other 1000 are credited later, from Consumed,
    // StreamDone or onClose.
    ngtcp2_conn_extend_max_stream_offset(quic, id, static_cast<uint64_t>(consumed));
    ngtcp2_conn_extend_max_offset(quic, static_cast<uint64_t>(consumed));
    return 0;
}

int H3Connection::OnStreamClose(int64_t id, bool hasCode, uint64_t code) {
    if (!conn_) return 0;
    const int rv = nghttp3_conn_close_stream(conn_, id, hasCode ? code : NGHTTP3_H3_NO_ERROR);
    if (rv == NGHTTP3_ERR_STREAM_NOT_FOUND) {
        // nghttp3 does not know this stream, so onClose will not run and the client's allowance
        // for a new stream is returned here. Otherwise onClose returns it, which keeps it at one
        // for each closed stream.
        if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(quic_.Quic(), 1);
        return 0;
    }
    if (rv != 0) {
        error_ = rv;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int H3Connection::OnAcked(int64_t id, uint64_t n) {
    if (!conn_) return 0;
    // nghttp3 works out which of the acknowledged bytes were response body and reports those
    // through onAcked.
    if (int rv = nghttp3_conn_add_ack_offset(conn_, id, n); rv != 0) {
        error_ = rv;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int H3Connection::OnUnblocked(int64_t id) {
    if (!conn_) return 0;
    return nghttp3_conn_unblock_stream(conn_, id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int H3Connection::OnStreamStop(int64_t id) {
    if (!conn_) return 0;
    return nghttp3_conn_shutdown_stream_read(conn_, id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

void H3Connection::OnMaxStreams(uint64_t n) {
    if (conn_) nghttp3_conn_set_max_client_streams_bidi(conn_, n);
}

nghttp3_ssize H3Connection::NextData(int64_t* id, int* fin, nghttp3_vec* vec, std::size_t count) {
    *id = -1;
    *fin = 0;
    // Before Start there is nothing to send. The id stays -1, which Wrote accepts as a packet
    // without stream data.
    if (!conn_) return 0;
    const nghttp3_ssize n = nghttp3_conn_writev_stream(conn_, id, fin, vec, count);
    if (n < 0) error_ = static_cast<int>(n);
    return n;
}

void H3Connection::Blocked(int64_t id) {
    nghttp3_conn_block_stream(conn_, id);
}

void H3Connection::ShutWrite(int64_t id) {
    nghttp3_conn_shutdown_stream_write(conn_, id);
}

int H3Connection::Wrote(int64_t id, std::size_t n) {
    if (id < 0) return 0;
    if (int rv = nghttp3_conn_add_write_offset(conn_, id, n); rv != 0) {
        error_ = rv;
        return rv;
    }
    return 0;
}

void H3Connection::Abandon() {
    // Each stream is closed with the flag onClose uses for an error code, before the map lets go
    // of it.
    for (auto& [id, stream] : streams_) CloseStream(*stream, true);
    streams_.clear();
}

uint64_t H3Connection::ErrorCode() const {
    // Turns the nghttp3 error stored by a failed call into its application code. When none was
    // stored, the failure is reported as H3_INTERNAL_ERROR.
    return error_ ? nghttp3_err_infer_quic_app_error_code(error_) : NGHTTP3_H3_INTERNAL_ERROR;
}

void H3Connection::Consumed(H3Stream& stream, std::size_t n) {
    // onClose has already credited a closed stream's unread bytes to the connection, so crediting
    // them again as the handler reads them would count them twice.
    if (stream.closed) return;
    ngtcp2_conn* quic = quic_.Quic();
    ngtcp2_conn_extend_max_stream_offset(quic, stream.id, n);
    ngtcp2_conn_extend_max_offset(quic, n);
    WantWrite();
}

Status H3Connection::SubmitResponse(H3Stream& stream, std::span<const nghttp3_nv> nv,
                                    bool withBody) {
    static const nghttp3_data_reader kReader{&readResponseBody};
    // Without a reader nghttp3 ends the stream right after the head; with one it pulls the body
    // through readResponseBody.
    int rv = nghttp3_conn_submit_response(conn_, stream.id, nv.data(), nv.size(),
                                          withBody ? &kReader : nullptr);
    if (rv != 0) return Error{nghttp3_strerror(rv)};
    return Status{};
}

void H3Connection::EndBody(H3Stream& stream, const Headers& trailers) {
    // Trailers are queued before the stream resumes, because the pull that follows may report the
    // end of the body and with it the end of the stream.
    if (!trailers.empty()) {
        FieldSection<nghttp3_nv> section(trailers);
        section.AddAll(trailers, false);
        const auto& nv = section.Native();
        nghttp3_conn_submit_trailers(conn_, stream.id, nv.data(), nv.size());
    }
    nghttp3_conn_resume_stream(conn_, stream.id);
}

// nghttp3's pull of response bytes for a stream whose head went out with a body to follow.
nghttp3_ssize H3Connection::readResponseBody(nghttp3_conn*, int64_t, nghttp3_vec* vec,
                                             size_t veccnt, uint32_t* flags, void*, void* s) {
    auto* stream = static_cast<H3Stream*>(s);
    if (!stream) return NGHTTP3_ERR_CALLBACK_FAILURE;
    const std::size_t n = stream->sending.Hand(vec, veccnt);
    // The end is flagged only when no piece is left over. With veccnt 8 and 10 pieces queued, the
    // first pull hands out 8 without EOF and the second hands out 2 with it.
    if (stream->sending.AllHanded() && stream->sendEnded) {
        *flags |= NGHTTP3_DATA_FLAG_EOF;
        return static_cast<nghttp3_ssize>(n);
    }
    // Parks the stream: nghttp3 does not ask again until QueueBody or EndBody resumes it.
    if (n == 0) return NGHTTP3_ERR_WOULDBLOCK;
    return static_cast<nghttp3_ssize>(n);
}

void H3Connection::resetStream(int64_t id, uint64_t code) {
    ngtcp2_conn_shutdown_stream(quic_.Quic(), id, code);
    WantWrite();
}

void H3Connection::startHandler(const std::shared_ptr<H3Stream>& stream) {
    // Set before the size check, so a refused stream also counts as complete and onEndHeaders will
    // not start it later.
    stream->headComplete = true;
    if (stream->headerBytes > kHeaderListLimit) {
        resetStream(stream->id, NGHTTP3_H3_REQUEST_REJECTED);
        return;
    }
    // `Hold` keeps the connection (and this object) alive until the exchange ends.
    StartStream(executor_, *this, stream, *handler_, quic_.Hold());
}

void H3Connection::StreamDone(H3Stream& stream) {
    if (stream.closed) return;
    // A body the handler left unread: the client need not send the rest, and what came
    // already frees its share of the connection window.
    if (!stream.remoteEnded) {
        // H3_NO_ERROR tells the client that the response stands although the rest of its body is
        // not wanted.
        ngtcp2_conn_shutdown_stream_read(quic_.Quic(), stream.id, NGHTTP3_H3_NO_ERROR);
    }
    if (std::size_t unread = stream.received.size(); unread > 0) {
        // Emptying the buffer also keeps onClose from crediting these bytes a second time.
        stream.received.Consume(unread);
        ngtcp2_conn_extend_max_offset(quic_.Quic(), unread);
    }
    WantWrite();
}

int H3Connection::onAcked(nghttp3_conn*, int64_t, uint64_t n, void*, void* s) {
    if (auto* stream = static_cast<H3Stream*>(s)) {
        // Frees the acknowledged pieces, then wakes a handler that may be waiting for the send
        // buffer to drop below its bound.
        stream->sending.Acknowledge(n);
        stream->Notify();
    }
    return 0;
}

int H3Connection::onClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* self = static_cast<H3Connection*>(user);
    if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(self->quic_.Quic(), 1);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    H3Stream& stream = *it->second;
    if (std::size_t unread = stream.received.size(); unread > 0 && !stream.handlerDone) {
        // Bytes no one will read: give their connection credit back.
        ngtcp2_conn_extend_max_offset(self->quic_.Quic(), unread);
    }
    // Has to come before the erase, which may drop the last reference to the stream.
    CloseStream(stream, code != NGHTTP3_H3_NO_ERROR);
    self->streams_.erase(it);
    return 0;
}

int H3Connection::onData(nghttp3_conn*, int64_t, const uint8_t* data, size_t len, void*, void* s) {
    if (auto* stream = static_cast<H3Stream*>(s)) {
        // No credit is given here. The bytes count against the client's window until the handler
        // takes them, which limits how much can pile up.
        stream->received.Append(data, len);
        stream->Notify();
    }
    return 0;
}

// Credits bytes that OnStreamData could not count because nghttp3 was still holding them for a
// blocked header block.
int H3Connection::onDeferred(nghttp3_conn*, int64_t id, size_t n, void* user, void*) {
    auto* self = static_cast<H3Connection*>(user);
    ngtcp2_conn* quic = self->quic_.Quic();
    ngtcp2_conn_extend_max_stream_offset(quic, id, n);
    ngtcp2_conn_extend_max_offset(quic, n);
    return 0;
}

int H3Connection::onBeginHeaders(nghttp3_conn* conn, int64_t id, void* user, void*) {
    auto* self = static_cast<H3Connection*>(user);
    auto stream = std::make_shared<H3Stream>(id, self->executor_);
    stream->request.remote = self->remote_;
    stream->request.local = self->local_;
    stream->request.tls = true;
    // nghttp3 gets a bare pointer and owns nothing; the shared_ptr stored in streams_ next is what
    // keeps the stream alive for later callbacks.
    nghttp3_conn_set_stream_user_data(conn, id, stream.get());
    self->streams_[id] = std::move(stream);
    return 0;
}

template <bool Trailer>
int H3Connection::onField(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name,
                          nghttp3_rcbuf* value, uint8_t, void*, void* s) {
    auto* stream = static_cast<H3Stream*>(s);
    if (!stream) return 0;
    const std::string_view n = View(name), v = View(value);
    // Past the limit fields are dropped; a head that grew too large is refused at its end.
    stream->headerBytes += n.size() + v.size() + 32;
    if (Trailer) {
        // headerBytes runs on from the head, so the bound is doubled: a head that used its full 1
        // MiB still leaves 1 MiB for trailers.
        if (stream->headerBytes <= 2 * kHeaderListLimit) stream->trailers.Add(n, v);
    } else if (stream->headerBytes <= kHeaderListLimit) {
        stream->fields.Add(stream->request, n, v);
    }
    return 0;
}

int H3Connection::onEndHeaders(nghttp3_conn*, int64_t id, int fin, void* user, void*) {
    auto* self = static_cast<H3Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end() || it->second->headComplete) return 0;
    // A request without a body ends with its head. This is set before the handler starts, so that
    // its first read finds the end instead of waiting.
    if (fin) it->second->remoteEnded = true;
    self->startHandler(it->second);
    return 0;
}

int H3Connection::onEndStream(nghttp3_conn*, int64_t, void*, void* s) {
    if (auto* stream = static_cast<H3Stream*>(s)) {
        stream->remoteEnded = true;
        // Wakes a body read that is waiting for more bytes, so that it sees the end.
        stream->Notify();
    }
    return 0;
}

// nghttp3 wants the client to stop sending, so only the receiving side is shut; onResetStream does
// the same for the sending side.
int H3Connection::onStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* self = static_cast<H3Connection*>(user);
    ngtcp2_conn_shutdown_stream_read(self->quic_.Quic(), id, code);
    return 0;
}

int H3Connection::onResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* self = static_cast<H3Connection*>(user);
    ngtcp2_conn_shutdown_stream_write(self->quic_.Quic(), id, code);
    return 0;
}

}  // namespace quorvane::http
