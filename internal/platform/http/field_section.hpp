#pragma once
// Header field sections for the HTTP/2 and HTTP/3 libraries: lower-case names, values as
// given, and the fields of HTTP/1.1 connections left out. Both libraries copy what they are
// handed, so a section lives only for one submit call.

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

// `NV` is nghttp2_nv or nghttp3_nv, which share their layout. Names and values are kept in
// one piece of text, so a section costs a few allocations rather than some per field.
template <class NV>
class FieldSection {
  public:
    // Room for `headers` and the few fields an adapter adds around them (status, date,
    // length), taken at once.
    explicit FieldSection(const Headers& headers) {
        std::size_t bytes = 0;
        for (const auto& h : headers) bytes += h.name.size() + h.value.size();
        fields_.reserve(headers.size() + 3);
        text_.reserve(bytes + 64);
        nv_.reserve(headers.size() + 3);
    }

    void Add(std::string_view name, std::string_view value) {
        fields_.push_back({text_.size(), name.size(), value.size()});
        for (unsigned char c : name) text_.push_back(static_cast<char>(std::tolower(c)));
        text_.append(value);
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
        nv_.reserve(fields_.size());
        auto* text = reinterpret_cast<uint8_t*>(text_.data());
        for (const Field& f : fields_) {
            nv_.push_back({text + f.at, text + f.at + f.name, f.name, f.value, 0});
        }
        return nv_;
    }

  private:
    struct Field {
        std::size_t at;  // of the name in text_, the value right after it
        std::size_t name;
        std::size_t value;
    };
    std::string text_;
    std::vector<Field> fields_;
    std::vector<NV> nv_;
};

}  // namespace quorvane::http
