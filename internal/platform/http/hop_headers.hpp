#pragma once
// Fields that belong to one connection and must not be forwarded by a proxy.

#include <string>

#include "internal/platform/http/headers.hpp"

namespace quorvane::http {

// Removes every field named in "Connection", then Connection, Proxy-Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHop(Headers& headers);

// The protocol asked for by "Connection: Upgrade" with "Upgrade: <proto>", else empty.
std::string UpgradeType(const Headers& headers);

}  // namespace quorvane::http
