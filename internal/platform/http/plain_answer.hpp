#pragma once
// A complete short answer of the server's own: a status and a text/plain body.

#include <string_view>

#include "internal/platform/http/handler.hpp"

namespace quorvane::http {

// Writes the head, `text` and the end; stops at the first step that fails (the client is gone,
// and nothing is left to do).
Task<void> AnswerPlainText(ResponseWriter& writer, int status, std::string_view text);

}  // namespace quorvane::http
