#include "internal/platform/http/h1_target.hpp"

#include <cctype>

namespace quorvane::http {
namespace {

// Splits "scheme://authority/path?query"; false when the target is not in that form.
bool SplitAbsolute(std::string_view target, std::string_view& authority, std::string_view& rest) {
    auto sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : target.substr(0, sep)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    std::string_view after = target.substr(sep + 3);
    auto end = after.find_first_of("/?");
    authority = after.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    return true;
}

}  // namespace

std::optional<std::string> FillRequestHead(Request& request, std::string_view method,
                                           std::string_view target, const Headers& fields,
                                           unsigned version) {
    request.method.assign(method);
    bool haveHost = false;
    for (const auto& field : fields) {
        if (EqualsIgnoreCase(field.name, "Host")) {
            if (haveHost) return "too many Host headers";
            haveHost = true;
            request.host = field.value;
            continue;
        }
        request.headers.Add(field.name, field.value);
    }
    if (version >= 11 && !haveHost) return "missing required Host header";

    std::string_view authority;
    std::string_view rest;
    if (!target.empty() && target.front() != '/' && target != "*" &&
        SplitAbsolute(target, authority, rest)) {
        request.host.assign(authority);
        if (rest.empty() || rest.front() == '?') {
            request.target.assign("/").append(rest);
        } else {
            request.target.assign(rest);
        }
    } else {
        request.target.assign(target);
    }
    return std::nullopt;
}

}  // namespace quorvane::http
