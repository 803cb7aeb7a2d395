#pragma once

#include <string>
#include <string_view>

namespace quorvane::tls {

// `what`, then ": " and OpenSSL's description of its oldest queued error when there is one.
// Clears the thread's error queue, so a later failure is not described by this one's cause.
std::string OpenSSLError(std::string_view what);

}  // namespace quorvane::tls
