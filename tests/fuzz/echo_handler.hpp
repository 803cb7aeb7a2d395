#pragma once
// The handler behind the server fuzz targets: reads the whole request body in pieces of
// changing size, checks it against the length the adapter declared, and answers with a body
// that says how much it read. A body that breaks off aborts the response.

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/platform/http/handler.hpp"
#include "tests/fuzz/check.hpp"

namespace quorvane::fuzz {

class EchoHandler final : public http::Handler {
  public:
    // Methods of the requests that reached the handler, in order.
    std::vector<std::string> methods;

    http::Task<void> Serve(http::Request& request, http::ResponseWriter& writer) override {
        methods.push_back(request.method);
        std::uint64_t total = 0;
        if (request.body) {
            std::array<std::uint8_t, 4096> buf;
            std::size_t piece = 1;
            for (;;) {
                auto n = co_await request.body->Read(std::span(buf).first(piece));
                if (!n) {
                    writer.Abort();
                    co_return;
                }
                if (*n == 0) break;
                total += *n;
                piece = piece % buf.size() + 7;
            }
            if (auto length = request.body->Length()) FUZZ_CHECK(*length == total);
        }
        const std::string text = std::to_string(total);
        http::Headers headers;
        headers.Add("Content-Type", "text/plain");
        if (!co_await writer.WriteHead(200, headers, true, text.size())) co_return;
        if (!co_await writer.WriteBody(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
            co_return;
        }
        (void)co_await writer.Finish({});
    }
};

}  // namespace quorvane::fuzz
