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

// True when `name` is one of the comma-separated names in `list`.
bool Lists(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (EqualsIgnoreCase(Trim(list.substr(0, comma)), name)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

void RemoveHopByHop(Headers& headers) {
    // A copy: the Connection fields themselves go in the same pass.
    const std::string named = headers.Joined("Connection");
    headers.RemoveIf([&](std::string_view name) {
        for (std::string_view hop : kHopByHop) {
            if (EqualsIgnoreCase(name, hop)) return true;
        }
        return Lists(named, name);
    });
}

std::string UpgradeType(const Headers& headers) {
    if (!headers.ContainsToken("Connection", "Upgrade")) return {};
    return std::string(headers.Get("Upgrade"));
}

}  // namespace quorvane::http
