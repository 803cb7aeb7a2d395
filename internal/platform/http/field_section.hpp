#pragma once
// Header field sections for the HTTP/2 and HTTP/3 libraries: lower-case names, values as
// given, and the fields of HTTP/1.1 connections left out. Both libraries copy what they are
// handed, so a section lives only for one submit call.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/headers.hpp"

namespace quorvane::http {

// Connection-specific fields have no place in HTTP/2 or HTTP/3.
inline bool IsConnectionSpecific(std::string_view name) {
    for (std::string_view hop :
         {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
        if (EqualsIgnoreCase(name, hop)) return true;
    }
    return false;
}

// `NV` is nghttp2_nv or nghttp3_nv, which share their layout.
template <class NV>
class FieldSection {
  public:
    void Add(std::string_view name, std::string_view value) {
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        names_.push_back(std::move(lower));
        values_.emplace_back(value);
    }
    void AddAll(const Headers& headers, bool skipLength) {
        for (const auto& h : headers) {
            if (IsConnectionSpecific(h.name)) continue;
            if (skipLength && EqualsIgnoreCase(h.name, "content-length")) continue;
            Add(h.name, h.value);
        }
    }
    // Valid until the section changes.
    const std::vector<NV>& Native() {
        nv_.clear();
        for (std::size_t i = 0; i < names_.size(); ++i) {
            nv_.push_back({reinterpret_cast<uint8_t*>(names_[i].data()),
                           reinterpret_cast<uint8_t*>(values_[i].data()), names_[i].size(),
                           values_[i].size(), 0});
        }
        return nv_;
    }

  private:
    std::vector<std::string> names_;
    std::vector<std::string> values_;
    std::vector<NV> nv_;
};

}  // namespace quorvane::http
