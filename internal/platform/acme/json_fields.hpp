#pragma once
// Reading members of the JSON objects an ACME server answers with, where any member may be
// missing or of another type.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace quorvane::acme {

inline const boost::json::value* Find(const boost::json::value& v, std::string_view key) {
    return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// The member's text; empty when it is missing or not a string.
inline std::string_view Text(const boost::json::value& v, std::string_view key) {
    const boost::json::value* m = Find(v, key);
    return m && m->is_string() ? std::string_view(m->get_string()) : std::string_view();
}

inline std::string Member(const boost::json::value& v, std::string_view key) {
    return std::string(Text(v, key));
}

}  // namespace quorvane::acme
