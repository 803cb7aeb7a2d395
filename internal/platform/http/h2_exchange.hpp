#pragma once
// The handler's view of one HTTP/2 stream: its request body and its response writer.
// Flow control follows the handler's pace: received bytes are acknowledged (WINDOW_UPDATE)
// only as the body is read, and a response piece is handed over only when nghttp2 has taken
// the previous one, which it does as the client's window allows.

#include <nghttp2/nghttp2.h>

#include <memory>

#include "internal/platform/http/h2_stream.hpp"

namespace quorvane::http {

class H2Session {
  public:
    virtual ~H2Session() = default;
    virtual nghttp2_session* Native() = 0;
    // Frames are waiting: wake the writer.
    virtual void WantWrite() = 0;
};

class H2Writer;

class H2Body final : public BodyReader {
  public:
    H2Body(H2Session& session, H2Stream& stream, H2Writer& writer);
    Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
    std::optional<std::uint64_t> Length() const override { return length_; }
    const Headers& Trailers() const override { return stream_.trailers; }

  private:
    H2Session& session_;
    H2Stream& stream_;
    H2Writer& writer_;
    std::optional<std::uint64_t> length_;
};

class H2Writer final : public ResponseWriter {
  public:
    H2Writer(H2Session& session, H2Stream& stream) : session_(session), stream_(stream) {}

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
    H2Session& session_;
    H2Stream& stream_;
    bool headWritten_ = false;
    bool continueSent_ = false;
    bool bodyAllowed_ = false;
};

// nghttp2's pull of response bytes for a stream whose head went out with a body to follow.
ssize_t ReadResponseBody(nghttp2_session* session, int32_t streamID, uint8_t* buf, size_t length,
                         uint32_t* flags, nghttp2_data_source* source, void* user);

}  // namespace quorvane::http
