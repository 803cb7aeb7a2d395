/*
 * Small checks both backend clients make on a request before writing it; none of them changes the
 * request or keeps state.
 */
#include "internal/platform/http/client_request.hpp"

#include <array>

namespace quorvane::http {

bool IsClientWrittenField(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kFields{"Host", "Content-Length",
                                                             "Transfer-Encoding", "Trailer"};
    for (auto f : kFields) {
        if (EqualsIgnoreCase(f, name)) return true;
    }
    return false;
}

bool IsConnectionSpecificField(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kFields{
        "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"};
    for (auto f : kFields) {
        if (EqualsIgnoreCase(f, name)) return true;
    }
    return false;
}

std::optional<std::uint64_t> OutgoingLength(const Request& request) {
    // A body alone decides, whatever the method: a POST whose body has an unknown length yields no
    // value rather than the 0 below, which would declare it empty.
    if (request.body != nullptr) return request.body->Length();
    if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        return 0;
    }
    return std::nullopt;
}

std::string_view OutgoingHost(const Request& request) {
    // The result is a view into the request's own text, not a copy.
    return request.host.empty() ? std::string_view(request.authority)
                                : std::string_view(request.host);
}

}  // namespace quorvane::http
