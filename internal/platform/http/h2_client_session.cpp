/*
 * Connects nghttp2 to the Session: sets up the client session, turns the request into header
 * fields, and supplies the callbacks that move data both ways. Incoming frames fill the header
 * block, the response ring and the state flags, then wake the response side; outgoing body bytes
 * are pulled from the single chunk the pump fills. OpenSession must come before SubmitRequest, and
 * both before any frame is read or written, since they only queue frames and the callbacks compare
 * stream ids with the one SubmitRequest stores.
 */
#include "internal/platform/http/h2_client_session.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "internal/platform/http/client_request.hpp"

namespace quorvane::http::h2 {

namespace {

Session& of(void* user) {
    return *static_cast<Session*>(user);
}

std::string_view view(const uint8_t* p, size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = of(user);
    if (frame->hd.stream_id == s.streamID) {
        // One stream can carry several header blocks (1xx, final head, trailers), so each starts
        // from a clean status and field list.
        s.status = 0;
        s.block.clear();
    }
    return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Session& s = of(user);
    if (frame->hd.stream_id != s.streamID) return 0;
    const auto n = view(name, namelen);
    const auto v = view(value, valuelen);
    if (n == ":status") {
        std::from_chars(v.data(), v.data() + v.size(), s.status);
    } else if (!n.starts_with(':')) {
        s.block.Add(n, v);
    }
    return 0;
}

void onHeadersDone(Session& s) {
    // The order of the tests matters: after the final head, a further block is trailers and
    // carries no status. For 103, then 200, then a block without status, the first is queued as
    // informational, the second becomes the head and the third the trailers.
    if (s.headDone) {
        s.trailers = std::move(s.block);
    } else if (s.status >= 100 && s.status < 200) {
        if (s.status == 100) s.continued.Set();
        s.informational.emplace_back(s.status, std::move(s.block));
    } else {
        s.headDone = true;
        s.headers = std::move(s.block);
        // A final head also releases a pump still waiting for 100; it then sees headDone, set
        // above, and leaves the body unread.
        s.continued.Set();
    }
    s.block.clear();
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = of(user);
    if (frame->hd.stream_id != s.streamID) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) onHeadersDone(s);
    // Either frame type can end the response. Trailers are stored before ended is set, so a reader
    // that sees the end finds them in place.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        s.ended = true;
    }
    s.readerWake.Notify();
    return 0;
}

int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Session& s = of(user);
    if (id != s.streamID) return 0;
    // Failing the callback makes mem_recv return an error, and readFrames then fails the whole
    // session.
    if (s.ringSize + len > kWindow) return NGHTTP2_ERR_CALLBACK_FAILURE;  // peer ignored our window
    const std::size_t tail = (s.ringStart + s.ringSize) % kWindow;
    // Free space may wrap as well: with ringStart 262000 and ringSize 100 the tail is 262100, so
    // of 1000 bytes 44 go there and 956 to the front.
    const std::size_t first = std::min(len, kWindow - tail);
    std::memcpy(s.ring.get() + tail, data, first);
    std::memcpy(s.ring.get(), data + first, len - first);
    s.ringSize += len;
    s.readerWake.Notify();
    return 0;
}

int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    Session& s = of(user);
    if (id != s.streamID) return 0;
    s.closed = true;
    // Once END_STREAM has been seen the response is whole, and a reset after it is not a failure.
    if (!s.ended && code != NGHTTP2_NO_ERROR) {
        s.failure = Error{"stream error: stream ID " + std::to_string(id) + "; " +
                          nghttp2_http2_strerror(code)};
    } else if (!s.ended && !s.failure) {
        s.failure = Error{"unexpected EOF"};
    }
    s.WakeAll();
    return 0;
}

ssize_t readBody(nghttp2_session* ng, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* user) {
    Session& s = of(user);
    // A zero chunkLen means the pump owns the chunk; otherwise nghttp2 is still draining it. The
    // pump refills only at zero, so neither overwrites the other's bytes.
    if (s.chunkLen == 0) {
        if (!s.bodyEOF) {
            s.deferred = true;
            s.pumpWake.Notify();
            return NGHTTP2_ERR_DEFERRED;
        }
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        const Headers& t = s.request->body->Trailers();
        if (!t.empty()) {
            std::vector<std::string> lower;
            std::vector<nghttp2_nv> nv;
            // The nv entries point into these strings, and a reallocation would move short ones
            // and leave the pointers dangling.
            lower.reserve(t.size());
            for (const auto& h : t) {
                lower.emplace_back(h.name);
                std::transform(lower.back().begin(), lower.back().end(), lower.back().begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                nv.push_back({reinterpret_cast<uint8_t*>(lower.back().data()),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())),
                              lower.back().size(), h.value.size(), NGHTTP2_NV_FLAG_NONE});
            }
            // With trailers queued, their HEADERS frame must end the stream instead of the last
            // DATA frame. If queueing fails, the DATA frame ends it and the trailers are dropped.
            if (nghttp2_submit_trailer(ng, id, nv.data(), nv.size()) == 0) {
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
        }
        return 0;
    }
    // A chunk may take several calls: with 16384 bytes and a length of 10000, the first returns
    // 10000 and the second 6384, which empties the chunk and wakes the pump.
    const std::size_t n = std::min(length, s.chunkLen - s.chunkOff);
    std::memcpy(buf, s.chunk.data() + s.chunkOff, n);
    s.chunkOff += n;
    if (s.chunkOff == s.chunkLen) {
        s.chunkLen = s.chunkOff = 0;
        s.pumpWake.Notify();
    }
    return static_cast<ssize_t>(n);
}

// Request fields: pseudo-headers first, then the client's fields in lower case.
struct Fields {
    std::vector<std::string> names;
    std::vector<nghttp2_nv> nv;
    // Keeps the content-length digits alive until submission, because nv only points at values.
    std::string lengthText;

    void add(std::string_view name, std::string_view value) {
        names.emplace_back(name);
        std::string& n = names.back();
        std::transform(n.begin(), n.end(), n.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        nv.push_back({reinterpret_cast<uint8_t*>(n.data()),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), n.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
    }
};

bool keepField(const Header& h) {
    if (IsClientWrittenField(h.name) || IsConnectionSpecificField(h.name)) return false;
    // HTTP/2 allows the te field only with the value "trailers".
    return !EqualsIgnoreCase(h.name, "te") || EqualsIgnoreCase(h.value, "trailers");
}

}  // namespace

Session::Session(TLSStream s, Request& r)
    : stream(std::move(s)),
      request(&r),
      continued(stream.get_executor()),
      pumpDone(stream.get_executor()),
      readerWake(stream.get_executor()),
      writerWake(stream.get_executor()),
      pumpWake(stream.get_executor()) {}

Session::~Session() {
    if (ng != nullptr) nghttp2_session_del(ng);
}

void Session::Fail(Error e) {
    // The first error is kept, since later ones are often just its consequences. The socket stays
    // open until Close.
    if (!failure) failure = std::move(e);
    closed = true;
    WakeAll();
}

void Session::Close() {
    boost::system::error_code ignored;
    // Closing the socket makes pending reads and writes complete with an error, so the frame loops
    // end.
    stream.lowest_layer().close(ignored);
    closed = true;
    WakeAll();
}

void Session::StopPump() {
    if (!pumpStarted || pumpDone.IsSet()) return;
    // The flag stops the pump even if the operation it waits in completes normally despite the
    // cancellation.
    stopPump = true;
    pumpCancel.emit(boost::asio::cancellation_type::terminal);
}

void Session::WakeAll() {
    readerWake.Notify();
    writerWake.Notify();
    pumpWake.Notify();
}

Status OpenSession(Session& s) {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return Error{"http2: out of memory"};
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Window updates only as the reader takes response data: back-pressure to the backend.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // nghttp2 keeps the address of s for its callbacks, so the Session must stay where it is; the
    // options and callbacks are copied and can be freed at once.
    const int rv = nghttp2_session_client_new2(&s.ng, cb, &s, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Error{std::string("http2: ") + nghttp2_strerror(rv)};
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 10u << 20},
    };
    // The initial window setting covers streams only; the connection's own window, stream 0, must
    // be raised separately or it would stay at 65535 bytes.
    if (nghttp2_submit_settings(s.ng, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(s.ng, NGHTTP2_FLAG_NONE, 0,
                                              static_cast<int32_t>(kWindow)) != 0) {
        return Error{"http2: cannot set up the session"};
    }
    return {};
}

Status SubmitRequest(Session& s, bool requestGzip) {
    const Request& r = *s.request;
    Fields f;
    // names must not reallocate while nv points into it. Four pseudo-headers, content-length and
    // accept-encoding make six extra entries at most, within the eight reserved.
    f.names.reserve(r.headers.size() + 8);
    f.add(":method", r.method);
    f.add(":scheme", "https");
    f.add(":authority", OutgoingHost(r));
    f.add(":path", r.target.empty() ? std::string_view("/") : std::string_view(r.target));
    for (const auto& h : r.headers) {
        if (keepField(h)) f.add(h.name, h.value);
    }
    if (auto len = OutgoingLength(r)) {
        f.lengthText = std::to_string(*len);
        f.add("content-length", f.lengthText);
    }
    if (requestGzip) f.add("accept-encoding", "gzip");
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    // Without a provider the HEADERS frame itself ends the request. nghttp2 copies the fields, so
    // f may go when this returns.
    const int32_t id = nghttp2_submit_request(s.ng, nullptr, f.nv.data(), f.nv.size(),
                                              r.body != nullptr ? &provider : nullptr, &s);
    if (id < 0) return Error{std::string("http2: ") + nghttp2_strerror(id)};
    s.streamID = id;
    return {};
}

}  // namespace quorvane::http::h2
