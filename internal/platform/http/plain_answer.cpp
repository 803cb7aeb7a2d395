/*
 * Drives a ResponseWriter through head, body and end, announcing the body's exact length up front.
 */
#include "internal/platform/http/plain_answer.hpp"

#include <cstdint>
#include <span>

namespace quorvane::http {

// `writer` and `text` are used after suspensions, so both must outlive the task.
Task<void> AnswerPlainText(ResponseWriter& writer, int status, std::string_view text) {
    Headers headers;
    headers.Add("Content-Type", "text/plain; charset=utf-8");
    if (!co_await writer.WriteHead(status, headers, true, text.size())) co_return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (!co_await writer.WriteBody(std::span(bytes, text.size()))) co_return;
    static const Headers kNoTrailers;
    (void)co_await writer.Finish(kNoTrailers);
}

}  // namespace quorvane::http
