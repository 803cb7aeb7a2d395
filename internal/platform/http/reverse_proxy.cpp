/*
 * Carries one request to a backend and its answer back to the client. Serve prepares the request,
 * hands it to the transport and then takes one of three ways: the error handler, switchProtocols
 * for a 101, or streamResponse for the rest. What decides between answering an error and aborting
 * is whether the response head has gone out: before that onError_ can still answer, afterwards the
 * exchange can only be cut off or logged.
 */
#include "internal/platform/http/reverse_proxy.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "internal/platform/http/hop_headers.hpp"
#include "internal/platform/http/upgrade_relay.hpp"
#include "internal/platform/net/address.hpp"
#include "internal/platform/net/buffer_pool.hpp"

namespace quorvane::http {
namespace {

// An empty string passes, so a request without an upgrade is not refused. Bytes above 0x7f fail
// whether char is signed (below the space) or unsigned (above the tilde).
bool IsPrintableASCII(std::string_view s) {
    for (char c : s) {
        if (c < ' ' || c > '~') return false;
    }
    return true;
}

std::string Quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// The proxy's own diagnostics go to standard error, not to the operators' log.
void Diagnose(std::string_view what, const Error& error) {
    std::fprintf(stderr, "reverse proxy: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 error.message.c_str());
}

}  // namespace

ReverseProxy::ReverseProxy(Director director, std::shared_ptr<Transport> transport,
                           ErrorHandler onError)
    : director_(std::move(director)), transport_(transport), onError_(std::move(onError)) {}

void AppendForwardedFor(Headers& headers, std::string_view clientIP) {
    std::string value = headers.Joined("X-Forwarded-For");
    if (headers.Has("X-Forwarded-For")) value += ", ";
    value += clientIP;
    headers.Set("X-Forwarded-For", value);
}

Task<void> ReverseProxy::Serve(Request& request, ResponseWriter& writer) {
    // Both values are taken before RemoveHopByHop, which strips the fields they come from; they
    // are put back afterwards for the backend.
    const bool wantsTrailers = request.headers.ContainsToken("Te", "trailers");
    const std::string upgrade = UpgradeType(request.headers);
    // Checked before the director, so that no backend is chosen (and counted) for it.
    if (!IsPrintableASCII(upgrade)) {
        const Error error{"client tried to switch to invalid protocol " + Quoted(upgrade)};
        co_await onError_(request.target, writer, error);
        co_return;
    }

    director_(request);
    RemoveHopByHop(request.headers);
    if (wantsTrailers) request.headers.Set("Te", "trailers");
    if (!upgrade.empty()) {
        request.headers.Set("Connection", "Upgrade");
        request.headers.Set("Upgrade", upgrade);
    }
    // Follows the director, so the client's address is appended to whatever X-Forwarded-For the
    // director left in place.
    AppendForwardedFor(request.headers, net::HostOf(request.remote));
    request.informational = &writer;

    auto response = co_await transport_->RoundTrip(request);
    if (!response) {
        // Built after the director ran, so it names the backend URL. The string is a local because
        // the handler receives a view that must stay valid while it is suspended.
        const std::string url = request.URL();
        co_await onError_(url, writer, response.error());
        co_return;
    }
    if (response->status == 101) {
        co_await switchProtocols(request, *response, writer, upgrade);
        co_return;
    }
    co_await streamResponse(*response, writer);
}

Task<void> ReverseProxy::streamResponse(Response& response, ResponseWriter& writer) {
    // The trailer announcement is hop-by-hop in form only: re-announce what will follow.
    const std::string trailerNames = response.headers.Joined("Trailer");
    RemoveHopByHop(response.headers);
    if (!trailerNames.empty()) response.headers.Add("Trailer", trailerNames);

    BodyReader* body = response.body.get();
    std::optional<std::uint64_t> length;
    // With trailers announced no length is passed on: HTTP/1.1 can carry trailers only after a
    // chunked body, not after one of declared length.
    if (body && trailerNames.empty()) length = body->Length();
    if (!(co_await writer.WriteHead(response.status, response.headers, body != nullptr, length))) {
        writer.Abort();
        co_return;
    }
    if (body) {
        // The worker's buffer, borrowed for the copy: not part of every request's frame.
        net::BorrowedBuffer borrowed;
        const std::span<std::uint8_t> buf = borrowed.Bytes<std::uint8_t>();
        // Each piece is written before the next is read, so a slow client holds back the backend
        // instead of filling memory.
        for (;;) {
            auto n = co_await body->Read(buf);
            if (!n) {
                Diagnose("read error during body copy", n.error());
                // The head is already out, so no error response is possible; aborting keeps the
                // client from taking a cut body for a complete one.
                writer.Abort();
                co_return;
            }
            if (*n == 0) break;
            if (!(co_await writer.WriteBody(buf.first(*n)))) {
                writer.Abort();
                co_return;
            }
        }
    }
    static const Headers kNoTrailers;
    // Trailers are asked for only after Read returned 0, since they arrive behind the body.
    if (!(co_await writer.Finish(body ? body->Trailers() : kNoTrailers))) writer.Abort();
}

Task<void> ReverseProxy::switchProtocols(Request& request, Response& response,
                                         ResponseWriter& writer, std::string_view requested) {
    // Named locals, not temporaries, around each co_await: GCC 12 destroys temporaries
    // that live across a suspension inside one full expression twice.
    const std::string url = request.URL();
    const std::string offered = UpgradeType(response.headers);
    // Also catches a backend that switches unasked: `requested` is then empty and does not match
    // an offer such as websocket.
    if (!EqualsIgnoreCase(offered, requested)) {
        const Error error{"backend tried to switch protocol " + Quoted(offered) + " when " +
                          Quoted(requested) + " was requested"};
        co_await onError_(url, writer, error);
        co_return;
    }
    if (!response.upgraded) {
        const Error error{
            "internal error: 101 switching protocols response with non-writable body"};
        co_await onError_(url, writer, error);
        co_return;
    }
    auto client = co_await writer.Upgrade(response.headers);
    if (!client) {
        // Once the head is written the client has its status, so the failure is just logged;
        // otherwise the error handler can still answer.
        if (writer.HeadWritten()) {
            Diagnose("protocol switch failed", client.error());
            co_return;
        }
        co_await onError_(url, writer, client.error());
        co_return;
    }
    // Awaited here so that both connections, owned by this frame and the caller's response,
    // outlive the relay.
    co_await RelayBytes(**client, *response.upgraded);
}

}  // namespace quorvane::http
