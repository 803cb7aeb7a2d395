#pragma once
// The handler's view of one HTTP/3 stream: its request body and its response writer. Flow
// control follows the handler's pace: received body bytes are credited back to the client
// only as the body is read, and WriteBody returns only while the bytes QUIC has not seen
// acknowledged stay under a bound, so a slow client slows the backend read.

#include <nghttp3/nghttp3.h>

#include "internal/platform/http/h3_stream.hpp"

namespace quorvane::http {

// The connection's side of its streams.
class H3Session {
  public:
    virtual ~H3Session() = default;
    virtual nghttp3_conn* Native() = 0;
    // The handler took `n` body bytes: the client may send as many more.
    virtual void Consumed(int64_t streamID, std::size_t n) = 0;
    // Ends both directions of the stream with `code`.
    virtual void ResetStream(int64_t streamID, uint64_t code) = 0;
    // Frames are waiting: write soon.
    virtual void WantWrite() = 0;
};

class H3Writer;

class H3Body final : public BodyReader {
  public:
    H3Body(H3Session& session, H3Stream& stream, H3Writer& writer);
    Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
    std::optional<std::uint64_t> Length() const override { return length_; }
    const Headers& Trailers() const override { return stream_.trailers; }

  private:
    H3Session& session_;
    H3Stream& stream_;
    H3Writer& writer_;
    std::optional<std::uint64_t> length_;
};

class H3Writer final : public ResponseWriter {
  public:
    H3Writer(H3Session& session, H3Stream& stream) : session_(session), stream_(stream) {}

    Task<Status> SendInformational(int status, const Headers& headers) override;
    Task<Status> WriteHead(int status, const Headers& headers, bool hasBody,
                           std::optional<std::uint64_t> length) override;
    Task<Status> WriteBody(std::span<const std::uint8_t> data) override;
    Task<Status> Finish(const Headers& trailers) override;
    Task<Result<std::unique_ptr<ByteStream>>> Upgrade(const Headers& headers) override;
    void Abort() override;
    bool HeadWritten() const override { return headWritten_; }

    // Sends "100 Continue" once, for a request that asked for it.
    Task<Status> SendContinue();

  private:
    H3Session& session_;
    H3Stream& stream_;
    bool headWritten_ = false;
    bool continueSent_ = false;
};

// nghttp3's pull of response bytes for a stream whose head went out with a body to follow.
nghttp3_ssize ReadH3ResponseBody(nghttp3_conn* conn, int64_t streamID, nghttp3_vec* vec,
                                 size_t veccnt, uint32_t* flags, void* connUser, void* streamUser);

}  // namespace quorvane::http
