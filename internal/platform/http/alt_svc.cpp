/*
 * Wraps a handler so that its responses carry an Alt-Svc field. For each request, AltSvcHandler
 * puts an AltSvcWriter between the inner handler and the real writer. WriteHead is the one call it
 * changes; the others are passed on as they are, so informational responses do not get the field.
 */
#include "internal/platform/http/alt_svc.hpp"

#include <string>

namespace quorvane::http {
namespace {

class AltSvcWriter final : public ResponseWriter {
  public:
    AltSvcWriter(ResponseWriter& inner, const Listener& h3) : inner_(inner), h3_(h3) {}

    Task<Status> SendInformational(int status, const Headers& headers) override {
        return inner_.SendInformational(status, headers);
    }
    Task<Status> WriteHead(int status, const Headers& headers, bool hasBody,
                           std::optional<std::uint64_t> length) override {
        // Asked for at each response, so the field appears or stops as the listener gains or loses
        // its port.
        const uint16_t port = h3_.LocalPort();
        if (port == 0 || headers.Has("alt-svc")) {
            return inner_.WriteHead(status, headers, hasBody, length);
        }
        return writeWith(port, status, headers, hasBody, length);
    }
    Task<Status> WriteBody(std::span<const std::uint8_t> data) override {
        return inner_.WriteBody(data);
    }
    Task<Status> Finish(const Headers& trailers) override { return inner_.Finish(trailers); }
    Task<Result<std::unique_ptr<ByteStream>>> Upgrade(const Headers& headers) override {
        return inner_.Upgrade(headers);
    }
    void Abort() override { inner_.Abort(); }
    bool HeadWritten() const override { return inner_.HeadWritten(); }

  private:
    // Takes `headers` by value: the caller's set stays unchanged, and the copy lives in the
    // coroutine frame until the inner write is done. Port 8443 gives h3=":8443"; ma=86400.
    Task<Status> writeWith(uint16_t port, int status, Headers headers, bool hasBody,
                           std::optional<std::uint64_t> length) {
        headers.Add("Alt-Svc", "h3=\":" + std::to_string(port) + "\"; ma=86400");
        co_return co_await inner_.WriteHead(status, headers, hasBody, length);
    }

    ResponseWriter& inner_;
    const Listener& h3_;
};

class AltSvcHandler final : public Handler {
  public:
    AltSvcHandler(std::shared_ptr<Handler> inner, std::shared_ptr<const Listener> h3)
        : inner_(std::move(inner)), h3_(std::move(h3)) {}

    Task<void> Serve(Request& request, ResponseWriter& writer) override {
        // Lives in this coroutine's frame, so the inner handler must not use the writer after its
        // Serve has finished.
        AltSvcWriter announcing(writer, *h3_);
        co_await inner_->Serve(request, announcing);
    }

  private:
    std::shared_ptr<Handler> inner_;
    std::shared_ptr<const Listener> h3_;
};

}  // namespace

std::shared_ptr<Handler> WithAltSvc(std::shared_ptr<Handler> inner,
                                    std::shared_ptr<const Listener> h3) {
    return std::make_shared<AltSvcHandler>(std::move(inner), std::move(h3));
}

}  // namespace quorvane::http
