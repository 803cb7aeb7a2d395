#pragma once
// Reading and writing C++ values as JSON, one Codec<T> per kind of value. Records get theirs from
// their field table (internal/models/json_form.hpp); this file covers scalars and containers.
//
// Reading follows the rules of request bodies: null leaves the target as it is (a fresh record
// keeps its zero value), a value of the wrong JSON type is an error naming the field and the
// expected type, integers must be whole and in range of their type.

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/fmt/time.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::json {

// Where a value sits in a body: a chain of keys kept on the stack, only spelled out on error.
struct FieldPath {
    const FieldPath* parent = nullptr;
    std::string_view key;

    std::string Text() const;  // "backend_group.backends.port"
};

// "json: cannot decode <what> into field "<path>" of type <type>"; without a path the value is
// the whole body.
Error DecodeError(std::string_view what, const FieldPath* path, std::string_view type);
// The decode error for a value of the wrong JSON type.
Error KindError(const boost::json::value& v, const FieldPath* path, std::string_view type);

// Equality of keys regardless of ASCII letter case.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// The member of obj that a field key reads: the exact key wins; otherwise the last key that
// equals it regardless of ASCII letter case (a later duplicate overrides an earlier one).
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key);

// Whole numbers within [min, max]; anything else is an error naming the field and type.
Status ReadSigned(const boost::json::value& v, int64_t min, int64_t max, int64_t& out,
                  const FieldPath* path, std::string_view type);
Status ReadUnsigned(const boost::json::value& v, uint64_t max, uint64_t& out, const FieldPath* path,
                    std::string_view type);

template <class T>
struct Codec;

template <class T>
boost::json::value Write(const T& v) {
    return Codec<T>::Write(v);
}

template <class T>
Status Read(const boost::json::value& v, T& out, const FieldPath* path) {
    if (v.is_null()) return {};
    return Codec<T>::Read(v, out, path);
}

// The name an error message gives a type.
template <class T>
constexpr std::string_view TypeName() {
    return Codec<T>::kTypeName;
}

template <>
struct Codec<bool> {
    static constexpr std::string_view kTypeName = "bool";
    static boost::json::value Write(bool v) { return v; }
    static Status Read(const boost::json::value& v, bool& out, const FieldPath* path) {
        if (!v.is_bool()) return KindError(v, path, kTypeName);
        out = v.get_bool();
        return {};
    }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view kTypeName = "string";
    static boost::json::value Write(const std::string& v) { return boost::json::string(v); }
    static Status Read(const boost::json::value& v, std::string& out, const FieldPath* path) {
        if (!v.is_string()) return KindError(v, path, kTypeName);
        out.assign(v.get_string().data(), v.get_string().size());
        return {};
    }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
    static constexpr std::string_view kTypeName = [] {
        constexpr bool s = std::is_signed_v<T>;
        switch (sizeof(T)) {
            case 1:
                return s ? "int8" : "uint8";
            case 2:
                return s ? "int16" : "uint16";
            case 4:
                return s ? "int32" : "uint32";
            default:
                return s ? "int64" : "uint64";
        }
    }();
    static boost::json::value Write(T v) { return v; }
    static Status Read(const boost::json::value& v, T& out, const FieldPath* path) {
        if constexpr (std::is_signed_v<T>) {
            int64_t n = 0;
            Status st = ReadSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   n, path, kTypeName);
            if (st) out = static_cast<T>(n);
            return st;
        } else {
            uint64_t n = 0;
            Status st = ReadUnsigned(v, std::numeric_limits<T>::max(), n, path, kTypeName);
            if (st) out = static_cast<T>(n);
            return st;
        }
    }
};

template <>
struct Codec<double> {
    static constexpr std::string_view kTypeName = "float64";
    static boost::json::value Write(double v) { return v; }
    static Status Read(const boost::json::value& v, double& out, const FieldPath* path);
};

// Time stamps travel as RFC 3339 text.
template <>
struct Codec<fmt::Time> {
    static constexpr std::string_view kTypeName = "time";
    static boost::json::value Write(const fmt::Time& v);
    static Status Read(const boost::json::value& v, fmt::Time& out, const FieldPath* path);
};

// Any JSON value, kept as it is.
template <>
struct Codec<boost::json::value> {
    static constexpr std::string_view kTypeName = "any";
    static boost::json::value Write(const boost::json::value& v) { return v; }
    static Status Read(const boost::json::value& v, boost::json::value& out, const FieldPath*) {
        out = v;
        return {};
    }
};

// nullopt is null; a present value is written as itself.
template <class T>
struct Codec<std::optional<T>> {
    static constexpr std::string_view kTypeName = TypeName<T>();
    static boost::json::value Write(const std::optional<T>& v) {
        return v ? json::Write(*v) : boost::json::value(nullptr);
    }
    static Status Read(const boost::json::value& v, std::optional<T>& out, const FieldPath* path) {
        T item{};
        Status st = json::Read(v, item, path);
        if (st) out = std::move(item);
        return st;
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view kTypeName = "array";
    static boost::json::value Write(const std::vector<T>& v) {
        boost::json::array out;
        out.reserve(v.size());
        for (const auto& item : v) out.push_back(json::Write(item));
        return out;
    }
    static Status Read(const boost::json::value& v, std::vector<T>& out, const FieldPath* path) {
        const auto* array = v.if_array();
        if (!array) return KindError(v, path, kTypeName);
        out.clear();
        out.reserve(array->size());
        for (const auto& item : *array) {
            T decoded{};
            if (Status st = json::Read(item, decoded, path); !st) return st;
            out.push_back(std::move(decoded));
        }
        return {};
    }
};

// Keys in ascending byte order, as std::map keeps them.
template <class T>
struct Codec<std::map<std::string, T>> {
    static constexpr std::string_view kTypeName = "object";
    static boost::json::value Write(const std::map<std::string, T>& v) {
        boost::json::object out;
        out.reserve(v.size());
        for (const auto& [key, item] : v) out.emplace(key, json::Write(item));
        return out;
    }
    static Status Read(const boost::json::value& v, std::map<std::string, T>& out,
                       const FieldPath* path) {
        const auto* object = v.if_object();
        if (!object) return KindError(v, path, kTypeName);
        for (const auto& member : *object) {
            const FieldPath here{path, member.key()};
            T decoded{};
            if (Status st = json::Read(member.value(), decoded, &here); !st) return st;
            out.insert_or_assign(std::string(member.key()), std::move(decoded));
        }
        return {};
    }
};

}  // namespace quorvane::json
