/*
 * Asks backends for gzip and decodes what comes back while it is being read. DecodeGzipResponse
 * wraps the response body in a reader that feeds coded chunks through the decoder, so the body is
 * never held whole. Errors from the backend body and from the decoder both surface as the error of
 * a read.
 */
#include "internal/platform/http/gzip_body.hpp"

#include <array>

#include "internal/platform/http/gzip_decoder.hpp"

namespace quorvane::http {

namespace {

// Pulls compressed bytes from the backend body only when the decoder has run dry.
class GzipBodyReader final : public BodyReader {
  public:
    explicit GzipBodyReader(std::unique_ptr<BodyReader> inner) : inner_(std::move(inner)) {}

    // BodyReader
    Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
        for (;;) {
            // A step that fills buf may leave output inside the decoder even when pending_ is
            // empty. With a 4096-byte buf, producing 4096 sets the flag and decoding goes on
            // before more input is read; producing 4095 clears it.
            if (!pending_.empty() || outputMayRemain_) {
                auto step = decoder_.Decode(pending_, buf);
                if (!step) co_return step.error();
                pending_ = pending_.subspan(step->consumed);
                outputMayRemain_ = step->produced == buf.size();
                if (step->produced > 0) co_return step->produced;
            }
            if (innerEnded_) co_return std::size_t{0};
            auto n = co_await inner_->Read(input_);
            if (!n) co_return n.error();
            if (*n == 0) {
                innerEnded_ = true;
                // A Finish error replaces the normal end of body, so the caller does not take it
                // for a complete one.
                if (auto st = decoder_.Finish(); !st) co_return st.error();
                co_return std::size_t{0};
            }
            pending_ = std::span<const std::uint8_t>(input_.data(), *n);
        }
    }
    std::optional<std::uint64_t> Length() const override { return std::nullopt; }
    const Headers& Trailers() const override { return inner_->Trailers(); }

  private:
    std::unique_ptr<BodyReader> inner_;
    GzipDecoder decoder_;
    std::array<std::uint8_t, 16384> input_{};
    std::span<const std::uint8_t> pending_;
    bool outputMayRemain_ = false;
    bool innerEnded_ = false;
};

}  // namespace

std::unique_ptr<BodyReader> GzipDecodedBody(std::unique_ptr<BodyReader> coded) {
    return std::make_unique<GzipBodyReader>(std::move(coded));
}

bool ShouldRequestGzip(const Request& request) {
    // Part of a gzip stream cannot be decoded by itself, and a HEAD response has no body to
    // decode.
    return !request.headers.Has("Accept-Encoding") && !request.headers.Has("Range") &&
           request.method != "HEAD";
}

void DecodeGzipResponse(Response& response) {
    if (!response.body || !EqualsIgnoreCase(response.headers.Get("Content-Encoding"), "gzip")) {
        return;
    }
    response.headers.Remove("Content-Encoding");
    // This length counted the coded bytes, not the decoded ones.
    response.headers.Remove("Content-Length");
    response.body = GzipDecodedBody(std::move(response.body));
}

}  // namespace quorvane::http
