/*
 * Reads the path, query parameters and headers out of a request held in memory, and fills in the
 * reply. Request and Response look headers up through the same case-blind search, FirstValue. Both
 * reply writers set their headers through SetHeader and overwrite the body, so an error written
 * over a JSON reply leaves one Content-Type and none of the old text.
 */
#include "internal/api/handler.hpp"

#include <strings.h>

#include "internal/platform/json/serialize.hpp"

namespace quorvane::api {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
    // The sizes must match first: strncasecmp gets only the length of a, and b need not end in a
    // zero byte.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string_view> FirstValue(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The view points into the header list, so it is good only while that entry is neither
        // changed nor removed.
        if (EqualFold(key, name)) return value;
    }
    return std::nullopt;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query text decoding: "+" is a space, "%XX" a byte; a broken escape makes the pair unreadable.
std::optional<std::string> QueryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] != '%') {
            out.push_back(s[i]);
        } else {
            // Both digits must lie inside the text: "%41" passes and gives 4 * 16 + 1 = 65, "A",
            // while "%4" at the end is refused.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
    }
    return out;
}

}  // namespace

std::string_view Request::Path() const {
    const std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
    return FirstValue(headers, name);
}

std::string Request::QueryValue(std::string_view key) const {
    const size_t mark = target.find('?');
    if (mark == std::string::npos) return {};
    std::string_view query = std::string_view(target).substr(mark + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Pairs are split before decoding, so an escaped "&" stays inside its value: "a=1%262&b=3"
        // gives "1&2" for a.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        auto name = QueryUnescape(pair.substr(0, eq));
        // Only the first "=" separates, so "a=b=c" gives "b=c"; a bare "a" has an empty value,
        // which callers cannot tell from an absent one.
        auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        // An unreadable pair is passed over, not fatal: "id=%zz&id=5" gives "5" for id.
        if (name && value && *name == key) return std::move(*value);
    }
    return {};
}

void Response::SetHeader(std::string_view name, std::string value) {
    bool replaced = false;
    for (auto it = headers.begin(); it != headers.end();) {
        if (!EqualFold(it->first, name)) {
            ++it;
        } else if (!replaced) {
            it->second = std::move(value);
            replaced = true;
            ++it;
        } else {
            // erase returns the entry after the removed one, so the iterator is not advanced here.
            it = headers.erase(it);
        }
    }
    if (!replaced) headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Response::Header(std::string_view name) const {
    return FirstValue(headers, name);
}

void writeError(Response& w, int status, std::string_view message) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.status = status;
    w.body.assign(message);
    w.body.push_back('\n');
}

void writeJSON(Response& w, const boost::json::value& value) {
    w.SetHeader("Content-Type", "application/json");
    w.body = json::Serialize(value);
    w.body.push_back('\n');
}

}  // namespace quorvane::api
