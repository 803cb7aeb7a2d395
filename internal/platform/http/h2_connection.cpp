#include "internal/platform/http/h2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/platform/http/h2_session_memory.hpp"
#include "internal/platform/http/h2_stream.hpp"
#include "internal/platform/http/stream_exchange.hpp"
#include "internal/platform/net/buffer_pool.hpp"

namespace quorvane::http {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kHeaderListLimit = 1u << 20;
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1024 * 1024;
constexpr uint32_t kMaxConcurrentStreams = 250;
// How long a shutdown waits for the answer to its PING before the final GOAWAY.
constexpr std::chrono::seconds kPingAnswerLimit{1};
// The largest TLS record's plaintext. A DATA frame's payload is cut so that the frame with its
// 9-byte header fills one record: a full frame then leaves as one record and one system call,
// not as a full record and a 9-byte one.
constexpr std::size_t kRecordBytes = 16384;
constexpr std::size_t kDataPayload = kRecordBytes - 9;
// Response bytes a stream may queue ahead of nghttp2 before WriteBody waits: one frame.
constexpr std::size_t kSendAhead = 16384;
// Records read in a row before other connections of the worker get their turn.
constexpr int kReadsPerTurn = 16;
using Want = tls::ServerStream::Want;

class H2Connection final : public ConnectionSet::Member,
                           public std::enable_shared_from_this<H2Connection> {
  public:
    H2Connection(TLSStream stream, ConnectionInfo info)
        : stream_(std::move(stream)), info_(std::move(info)) {}
    ~H2Connection() override {
        if (session_) nghttp2_session_del(session_);
    }

    // Starts the reader and the writer. The connection lives on in their handlers and in its
    // exchanges, and leaves its set once all of them have ended (end()).
    static void Start(std::shared_ptr<H2Connection> self);

    // ConnectionSet::Member
    // A connection that has not had its first request yet waits for it: its client is about
    // to ask, and a client that has seen a GOAWAY sends nothing more.
    void OnShutdown() override {
        if (!session_ || std::exchange(shutdownBegun_, true)) return;
        if (nghttp2_session_get_last_proc_stream_id(session_) > 0) noticeShutdown();
    }
    // With no request in progress for the idle limit: GOAWAY, and the connection closes
    // once it is sent. A client that leaves the PING unanswered gets the final GOAWAY after
    // a while.
    void OnTick(std::chrono::steady_clock::time_point now) override {
        if (shutdownNoticed_ && now - *shutdownNoticed_ >= kPingAnswerLimit) finalGoaway();
        releaseQuietPages();
        const auto limit = info_.limits.idle;
        if (!session_ || goneIdle_ || runningHandlers_ > 0 || limit.count() == 0) return;
        if (now - idleSince_ < limit) return;
        goneIdle_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        WantWrite();
    }

    // The stream exchange's session (stream_exchange.hpp)
    using Stream = H2Stream;
    using Field = nghttp2_nv;
    static constexpr std::string_view kProtocol = "HTTP/2";
    // The writer runs once the current handler is through, so frames submitted meanwhile
    // leave together.
    void WantWrite() {
        if (flushPosted_ || writing_ || writerDone_) return;
        flushPosted_ = true;
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            self->flushPosted_ = false;
            self->flush();
        });
    }
    void Consumed(H2Stream& stream, std::size_t n) {
        if (stream.closed) {
            nghttp2_session_consume_connection(session_, n);
        } else {
            nghttp2_session_consume(session_, stream.id, n);
        }
        WantWrite();
    }
    void SubmitInformational(H2Stream& stream, std::span<const nghttp2_nv> nv) {
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, nv.data(),
                               nv.size(), nullptr);
    }
    Status SubmitResponse(H2Stream& stream, std::span<const nghttp2_nv> nv, bool withBody);
    // A piece larger than what may go ahead is not copied: nghttp2 reads it where it lies,
    // after what is queued, while WriteBody waits for it to be taken whole.
    void QueueBody(H2Stream& stream, std::span<const std::uint8_t> data) {
        if (data.size() > kSendAhead) {
            stream.lent = data;
        } else {
            stream.sending.Append(data.data(), data.size());
        }
        nghttp2_session_resume_data(session_, stream.id);
    }
    // nghttp2 takes a piece only as the client's window allows. Up to one DATA frame's worth
    // may wait there, so a small body and its end leave in one frame without the handler
    // waiting for the writer in between.
    static bool SendFull(const H2Stream& stream) {
        return !stream.lent.empty() || stream.sending.size() > kSendAhead;
    }
    static bool SendLost(const H2Stream& stream) {
        return !stream.lent.empty() || stream.sending.size() > 0;
    }
    void EndBody(H2Stream& stream, const Headers& trailers) {
        stream.sendTrailers = trailers;
        nghttp2_session_resume_data(session_, stream.id);
    }
    void AbortStream(H2Stream& stream) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
        WantWrite();
    }
    void StreamDone(H2Stream& stream) {
        if (--runningHandlers_ == 0) idleSince_ = std::chrono::steady_clock::now();
        // A body the handler left unread still holds its share of the connection window.
        if (std::size_t unread = stream.received.size(); unread > 0) {
            stream.received.Consume(unread);
            nghttp2_session_consume_connection(session_, unread);
        }
        stopUnreadBody(stream);
        WantWrite();
        end();  // it may have been the last one the connection waited for
    }

  private:
    // A GOAWAY that still admits every stream, then a PING: whatever the client sent before
    // it saw the GOAWAY arrives ahead of the PING's answer, so the final GOAWAY, sent then,
    // keeps every request the client sent.
    void noticeShutdown() {
        nghttp2_submit_shutdown_notice(session_);
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        shutdownNoticed_ = std::chrono::steady_clock::now();
        noticed_ = true;
        WantWrite();
    }
    void finalGoaway() {
        shutdownNoticed_.reset();
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
        WantWrite();
    }
    // Nothing sent since the last tick and nothing to send: the pages the frames were built
    // in go back to the kernel until the next frame.
    void releaseQuietPages() {
        if (std::exchange(sentSinceTick_, false) || !framePagesHeld_ || !session_ || writing_ ||
            nghttp2_session_want_write(session_)) {
            return;
        }
        memory_.ReleaseFramePages();
        framePagesHeld_ = false;
    }
    bool startSession();
    void stopUnreadBody(H2Stream& stream);
    // The reader and the writer run as plain completion handlers, so a quiet connection holds
    // no coroutine of theirs; each ends once (readerEnds, writerEnds) and wakes Run.
    void readSome();
    void readerEnds();
    void flush();
    bool gather();
    bool writeGathered();
    void wrote();
    void writerEnds();
    void end();
    bool finished() const {
        return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
    }
    // Each open stream's state rides on nghttp2's stream as its user data.
    H2Stream* find(int32_t id) {
        return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
    }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                        void* user);
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                           size_t len, void* user);
    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
    static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static ssize_t dataLength(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t,
                              uint32_t remoteMaxFrame, void*) {
        return static_cast<ssize_t>(std::min<std::size_t>(kDataPayload, remoteMaxFrame));
    }
    static ssize_t readResponseBody(nghttp2_session* session, int32_t id, uint8_t* buf,
                                    size_t length, uint32_t* flags, nghttp2_data_source* source,
                                    void* user);

    TLSStream stream_;
    ConnectionInfo info_;
    H2SessionMemory memory_;  // outlives the session, which ~H2Connection deletes
    nghttp2_session* session_ = nullptr;
    std::vector<std::shared_ptr<H2Stream>> streams_;  // the open ones, each at its slot
    std::size_t runningHandlers_ = 0;
    std::chrono::steady_clock::time_point idleSince_ = std::chrono::steady_clock::now();
    bool goneIdle_ = false;
    bool shutdownBegun_ = false;
    bool noticed_ = false;
    // Set from the shutdown notice until the final GOAWAY.
    std::optional<std::chrono::steady_clock::time_point> shutdownNoticed_;
    bool readerDone_ = false;
    bool writerDone_ = false;
    bool flushPosted_ = false;
    bool streamsStopped_ = false;
    bool released_ = false;
    bool writing_ = false;  // a write waits for the socket
    bool sentSinceTick_ = false;
    bool framePagesHeld_ = false;
    // What the writer is writing: gathered frames in a buffer of the worker, then a frame
    // nghttp2 holds (valid until its next mem_send).
    std::optional<net::BorrowedBuffer> out_;
    std::span<const std::uint8_t> gathered_;
    std::span<const std::uint8_t> unfit_;
    bool queuedBehind_ = false;  // nghttp2 had more frames once these were taken
};

bool H2Connection::startSession() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &onFrameSend);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, &dataLength);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // Closed streams are otherwise kept (up to the concurrency limit) for the priority tree.
    nghttp2_option_set_no_closed_streams(opt, 1);
    int rv = nghttp2_session_server_new3(&session_, cbs, this, opt, memory_.Allocator());
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHeaderListLimit)},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
}

int H2Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<H2Stream>(frame->hd.stream_id, self->stream_.get_executor());
    stream->request.remote = self->info_.remote;
    stream->request.local = self->info_.local;
    stream->request.tls = true;
    if (nghttp2_session_set_stream_user_data(self->session_, frame->hd.stream_id, stream.get()) !=
        0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    stream->slot = self->streams_.size();
    self->streams_.push_back(std::move(stream));
    return 0;
}

int H2Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* user) {
    auto* self = static_cast<H2Connection*>(user);
    H2Stream* stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    stream->headerBytes += namelen + valuelen + 32;
    if (stream->headerBytes > kHeaderListLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (stream->headComplete) {
        stream->trailers.Add(n, v);
        return 0;
    }
    stream->fields.Add(stream->request, n, v);
    return 0;
}

int H2Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) &&
        self->shutdownNoticed_) {
        self->finalGoaway();
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Stream* found = self->find(frame->hd.stream_id);
    if (!found) return 0;
    H2Stream& stream = *found;
    const bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (ended) stream.remoteEnded = true;
    if (frame->hd.type == NGHTTP2_HEADERS && !stream.headComplete) {
        stream.headComplete = true;
        if (self->shutdownBegun_ && !self->noticed_) self->noticeShutdown();
        ++self->runningHandlers_;
        StartStream(self->stream_.get_executor(), *self, self->streams_[stream.slot],
                    *self->info_.handler, self->shared_from_this());
    }
    stream.Notify();
    return 0;
}

int H2Connection::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                              size_t len, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    H2Stream* stream = self->find(id);
    if (!stream || stream->handlerDone) {
        // No one will read these: their connection credit goes back at once.
        nghttp2_session_consume_connection(self->session_, len);
        return 0;
    }
    stream->received.Append(data, len);
    stream->Notify();
    return 0;
}

int H2Connection::onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    H2Stream* stream = self->find(id);
    if (!stream) return 0;
    CloseStream(*stream, code != NGHTTP2_NO_ERROR);
    auto& streams = self->streams_;
    const std::size_t slot = stream->slot;
    if (slot + 1 != streams.size()) {
        streams[slot] = std::move(streams.back());
        streams[slot]->slot = slot;
    }
    streams.pop_back();
    return 0;
}

int H2Connection::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    H2Stream* stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    stream->responseSent = true;
    self->stopUnreadBody(*stream);
    return 0;
}

// The response is out whole and the handler gone while the client still sends its body: a
// reset with no error tells it to stop, and it keeps the answer. The reset waits for the
// response's end, since it would overtake the DATA still queued.
void H2Connection::stopUnreadBody(H2Stream& stream) {
    if (!stream.handlerDone || !stream.responseSent || stream.remoteEnded || stream.closed) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
    WantWrite();
}

Status H2Connection::SubmitResponse(H2Stream& stream, std::span<const nghttp2_nv> nv,
                                    bool withBody) {
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &readResponseBody;
    int rv = nghttp2_submit_response(session_, stream.id, nv.data(), nv.size(),
                                     withBody ? &provider : nullptr);
    if (rv != 0) return Error{nghttp2_strerror(rv)};
    return Status{};
}

// nghttp2's pull of response bytes for a stream whose head went out with a body to follow.
ssize_t H2Connection::readResponseBody(nghttp2_session* session, int32_t id, uint8_t* buf,
                                       size_t length, uint32_t* flags, nghttp2_data_source* source,
                                       void*) {
    auto& stream = *static_cast<H2Stream*>(source->ptr);
    const bool wasFull = SendFull(stream);
    const std::size_t queued = std::min(length, stream.sending.size());
    if (queued > 0) {
        std::memcpy(buf, stream.sending.front(), queued);
        stream.sending.Consume(queued);
    }
    const std::size_t lent = std::min(length - queued, stream.lent.size());
    if (lent > 0) {
        std::memcpy(buf + queued, stream.lent.data(), lent);
        stream.lent = stream.lent.subspan(lent);
    }
    const std::size_t n = queued + lent;
    if (n > 0) {
        if (wasFull && !SendFull(stream)) stream.Notify();
    } else if (!stream.sendEnded) {
        return NGHTTP2_ERR_DEFERRED;
    }
    // The body's last bytes carry its end (or the trailers follow).
    if (!stream.sendEnded || SendLost(stream)) return static_cast<ssize_t>(n);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!stream.sendTrailers.empty()) {
        FieldSection<nghttp2_nv> block(stream.sendTrailers);
        block.AddAll(stream.sendTrailers, false);
        const auto& nv = block.Native();
        if (nghttp2_submit_trailer(session, id, nv.data(), nv.size()) == 0) {
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
    }
    return static_cast<ssize_t>(n);
}

// Reads into a buffer of the worker, taken only while records are there: a quiet connection
// waits for its socket holding no buffer at all.
void H2Connection::readSome() {
    for (int reads = 0; !finished();) {
        tls::ServerStream::Step step;
        {
            net::BorrowedBuffer buffer;
            auto bytes = buffer.Bytes<std::uint8_t>();
            step = stream_.ReadSome(bytes);
            if (step.bytes > 0 &&
                nghttp2_session_mem_recv(session_, bytes.data(), step.bytes) < 0) {
                break;
            }
        }
        if (step.error) break;
        if (step.want != Want::nothing) {
            stream_.AsyncWait(step.want, [self = shared_from_this()](boost::system::error_code ec) {
                if (ec) {
                    self->readerEnds();
                } else {
                    self->readSome();
                }
            });
            return;
        }
        // The writer has something to do only when nghttp2 has frames, or reading is over.
        if (nghttp2_session_want_write(session_) || !nghttp2_session_want_read(session_)) {
            WantWrite();
        }
        if (++reads == kReadsPerTurn) {
            asio::post(stream_.get_executor(), [self = shared_from_this()] { self->readSome(); });
            return;
        }
    }
    readerEnds();
}

void H2Connection::readerEnds() {
    readerDone_ = true;
    WantWrite();
    end();
}

// Gathers the frames nghttp2 has ready into one buffer of the worker, so that small ones share
// records and system calls; the buffer is held only until they are out. A frame that fills a
// record by itself, or no longer fits, is written from nghttp2's own buffer without a copy.
bool H2Connection::gather() {
    auto room = out_.emplace().Bytes<std::uint8_t>();
    std::size_t used = 0;
    unfit_ = {};
    while (used + kRecordBytes <= room.size()) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        if (!framePagesHeld_) memory_.NoteFrame(data);
        sentSinceTick_ = framePagesHeld_ = true;
        const auto size = static_cast<std::size_t>(n);
        if (size > room.size() - used || (used == 0 && size >= kRecordBytes)) {
            unfit_ = {data, size};
            break;
        }
        std::memcpy(room.data() + used, data, size);
        used += size;
    }
    gathered_ = room.first(used);
    queuedBehind_ = nghttp2_session_want_write(session_) != 0;
    if (used > 0 || !unfit_.empty()) return true;
    out_.reset();
    return false;
}

// Writes what gather took, until done (true), or until the socket is full: then the wait's
// handler carries on. A failed write ends the writer. While more frames follow, the kernel
// holds back part-filled packets for them (flush pushes whatever is held at the end).
bool H2Connection::writeGathered() {
    for (;;) {
        const bool first = !gathered_.empty();
        auto& data = first ? gathered_ : unfit_;
        if (data.empty()) return true;
        auto step = stream_.WriteSome(data, (first && !unfit_.empty()) || queuedBehind_);
        if (step.error) {
            writerEnds();
            return false;
        }
        if (step.want != Want::nothing) {
            writing_ = true;
            stream_.AsyncWait(step.want, [self = shared_from_this()](boost::system::error_code ec) {
                self->writing_ = false;
                if (ec) {
                    self->writerEnds();
                } else if (self->writeGathered()) {
                    self->wrote();
                    if (!self->writerDone_) self->flush();
                }
            });
            return false;
        }
        data = data.subspan(step.bytes);
    }
}

// Once the reader is gone only what was queued then (a GOAWAY) still goes out.
void H2Connection::wrote() {
    out_.reset();
    if (readerDone_) writerEnds();
}

void H2Connection::flush() {
    while (!writerDone_ && !writing_) {
        if (!nghttp2_session_want_write(session_) || !gather()) {
            stream_.Push();
            if (readerDone_ || finished()) writerEnds();
            return;
        }
        if (!writeGathered()) return;
        wrote();
    }
}

void H2Connection::writerEnds() {
    if (std::exchange(writerDone_, true)) return;
    out_.reset();
    gathered_ = unfit_ = {};
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);  // ends the reader too
    end();
}

void H2Connection::Start(std::shared_ptr<H2Connection> self) {
    H2Connection& c = *self;
    c.info_.set->Link(c, c.info_.slot);
    if (!c.startSession()) {
        c.released_ = true;
        c.info_.set->Release(c);
        return;
    }
    if (c.info_.set->ShuttingDown()) c.OnShutdown();
    // Both end before the connection may go: the writer stops once the reader has.
    c.readSome();
    c.flush();
}

// Once the reader and the writer have ended, the connection is gone: every exchange still
// running is stopped, and the connection leaves its set when the last of them has ended.
void H2Connection::end() {
    if (!readerDone_ || !writerDone_ || released_) return;
    if (!std::exchange(streamsStopped_, true)) {
        for (auto& stream : streams_) CloseStream(*stream, true);
    }
    if (runningHandlers_ > 0 || std::exchange(released_, true)) return;
    info_.set->Release(*this);
}

}  // namespace

void ServeH2(TLSStream stream, ConnectionInfo info) {
    H2Connection::Start(std::make_shared<H2Connection>(std::move(stream), std::move(info)));
}

}  // namespace quorvane::http
