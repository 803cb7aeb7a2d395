/*
 * Filters the fields bound to one connection out of a header list and reads the requested upgrade,
 * which must happen before the filtering since that removes both fields it looks at.
 */
#include "internal/platform/http/hop_headers.hpp"

#include <array>
#include <string_view>

namespace quorvane::http {
namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

}  // namespace

void RemoveHopByHop(Headers& headers) {
    // A copy: the Connection fields themselves go in the same pass.
    const std::string named = headers.Joined("Connection");
    headers.RemoveIf([&](std::string_view name) {
        for (std::string_view hop : kHopByHop) {
            if (EqualsIgnoreCase(name, hop)) return true;
        }
        return ListContains(named, name);
    });
}

std::string UpgradeType(const Headers& headers) {
    // An Upgrade field alone does not count: Connection has to name it too.
    if (!headers.ContainsToken("Connection", "Upgrade")) return {};
    return std::string(headers.Get("Upgrade"));
}

}  // namespace quorvane::http
