#pragma once
// The JSON form of every type that has a field table: the five records and the request and reply
// types of other modules. Keys come in field order; kNoJson fields are never written or read;
// kOmitEmpty fields are left out when empty; kNotStored and linked fields are read and written
// like the rest.
//
// A module gets the same codec for a type of its own by declaring its table beside it:
//
//   struct LoginRequest { std::string Username, Password; };
//   template <> struct quorvane::models::Table<LoginRequest> {
//       static constexpr auto fields = std::make_tuple(
//           field("username", &LoginRequest::Username), field("password",
//           &LoginRequest::Password));
//   };
//
// and then calls ToJson(request) or DecodeBody<LoginRequest>(body).

#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "internal/models/field.hpp"
#include "internal/platform/json/codec.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::models {

template <class R>
concept HasFieldTable = requires {
    Table<R>::fields;
};

namespace json_form_detail {

// Keys are matched regardless of letter case, so two keys of one table must differ otherwise.
template <class Tuple>
constexpr bool KeysDifferBeyondCase(const Tuple& fields) {
    return std::apply(
        [](const auto&... f) {
            const std::string_view names[] = {f.name...};
            for (size_t i = 0; i < sizeof...(f); ++i) {
                for (size_t j = i + 1; j < sizeof...(f); ++j) {
                    if (json::EqualFoldAscii(names[i], names[j])) return false;
                }
            }
            return true;
        },
        fields);
}

template <class T>
bool IsEmpty(const T& v) {
    if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else if constexpr (requires { v.has_value(); }) {
        return !v.has_value();
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == T{};
    } else {
        return false;
    }
}

}  // namespace json_form_detail
}  // namespace quorvane::models

namespace quorvane::json {

template <models::HasFieldTable R>
struct Codec<R> {
    static constexpr std::string_view kTypeName = "object";
    static constexpr auto& kFields = models::Table<R>::fields;
    static_assert(models::json_form_detail::KeysDifferBeyondCase(models::Table<R>::fields),
                  "two JSON keys of one table differ only in letter case");

    static boost::json::value Write(const R& record) {
        boost::json::object out;
        out.reserve(std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>);
        std::apply([&](const auto&... f) { (WriteField(out, record, f), ...); }, kFields);
        return out;
    }

    static Status Read(const boost::json::value& v, R& record, const FieldPath* path) {
        const auto* object = v.if_object();
        if (!object) return KindError(v, path, kTypeName);
        Status status;
        std::apply(
            [&](const auto&... f) { ((status = ReadField(*object, record, f, path)) && ...); },
            kFields);
        return status;
    }

  private:
    template <class F>
    static void WriteField(boost::json::object& out, const R& record, const F& f) {
        if (!f.inJson()) return;
        const auto& member = record.*f.member;
        if (f.has(models::kOmitEmpty) && models::json_form_detail::IsEmpty(member)) return;
        out.emplace(f.name, json::Write(member));
    }

    template <class F>
    static Status ReadField(const boost::json::object& object, R& record, const F& f,
                            const FieldPath* path) {
        if (!f.inJson()) return {};
        const boost::json::value* member = FindMember(object, f.name);
        if (!member) return {};
        const FieldPath here{path, f.name};
        return json::Read(*member, record.*f.member, &here);
    }
};

}  // namespace quorvane::json

namespace quorvane::models {

// A record as an object; a vector of records as an array (empty or not, never null).
template <class T>
boost::json::value ToJson(const T& value) {
    return json::Write(value);
}

// Reads an object into record: unknown keys ignored, keys matched regardless of letter case,
// null or absent keys leave fields as they are. A top-level null reads as an empty object; any
// other non-object is an error.
template <HasFieldTable R>
Status FromJson(const boost::json::value& v, R& record) {
    return json::Read(v, record, nullptr);
}

// A request body read into a fresh record: the first JSON value of body, the rest ignored.
template <HasFieldTable R>
Result<R> DecodeBody(std::string_view body) {
    auto parsed = json::ParseFirst(body);
    if (!parsed) return parsed.error();
    R record{};
    if (Status status = FromJson(*parsed, record); !status) return status.error();
    return record;
}

}  // namespace quorvane::models
