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

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

void RemoveHopByHop(Headers& headers) {
    // Collect first: removing while walking the Connection fields would invalidate them.
    std::string named = headers.Joined("Connection");
    std::string_view rest = named;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view name = Trim(rest.substr(0, comma));
        if (!name.empty()) headers.Remove(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    for (std::string_view name : kHopByHop) headers.Remove(name);
}

std::string UpgradeType(const Headers& headers) {
    if (!headers.ContainsToken("Connection", "Upgrade")) return {};
    return std::string(headers.Get("Upgrade"));
}

}  // namespace quorvane::http
