#pragma once
// Joins two connections after a protocol switch: bytes flow both ways until both sides have
// ended. When one side ends its sending, the other side's sending is shut down and the
// opposite direction keeps flowing, so nothing in flight is lost on a half close.

#include "internal/platform/http/body.hpp"

namespace quorvane::http {

// Returns when both directions have ended, or at the first error in either (which also
// cancels the other direction). The caller closes both streams afterwards.
Task<void> RelayBytes(ByteStream& client, ByteStream& backend);

}  // namespace quorvane::http
