/*
 * Converts parsed JSON values to C++ scalars and words the errors for values that do not fit. The
 * integer readers branch on how the parser stored the number (int64, uint64 or double), compare it
 * with the caller's limits and assign the output only on success. Refusals end in DecodeError, and
 * only there is the FieldPath chain turned into text, so a successful read builds no path string.
 */
#include "internal/platform/json/codec.hpp"

#include <cmath>

#include "internal/platform/json/serialize.hpp"

namespace quorvane::json {
namespace {

std::string_view KindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "number";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::object:
            return "object";
    }
    return "value";
}

// A parsed number that had a fraction or an exponent, or did not fit 64 bits.
std::string DescribeDouble(double d) {
    // Must come first: FormatNumber writes a non-finite double as "null", which would make a
    // misleading message.
    if (!std::isfinite(d)) return "number out of range";
    std::string text = FormatNumber(d);
    // FormatNumber(3.0) gives "3", so ".0" is added to show why a whole-looking number was
    // refused. Text such as "1.5" or "1e+21" already shows it and stays as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return "number " + text;
}

}  // namespace

std::string FieldPath::Text() const {
    std::string out(key);
    // Goes from the innermost key outwards and prepends each parent: "port", then "backends.port".
    for (const FieldPath* p = parent; p; p = p->parent) {
        out.insert(0, ".").insert(0, p->key);
    }
    return out;
}

Error DecodeError(std::string_view what, const FieldPath* path, std::string_view type) {
    std::string message = "json: cannot decode ";
    message.append(what);
    if (path) {
        message.append(" into field \"").append(path->Text()).append("\"");
    } else {
        message.append(" into value");
    }
    message.append(" of type ").append(type);
    return Error{std::move(message)};
}

Error KindError(const boost::json::value& v, const FieldPath* path, std::string_view type) {
    return DecodeError(KindName(v), path, type);
}

const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key) {
    if (const auto* exact = obj.if_contains(key)) return exact;
    const boost::json::value* folded = nullptr;
    for (const auto& member : obj) {
        // There is no break, so a later match replaces an earlier one: {"Port":1,"PORT":2} read
        // for "port" yields 2.
        if (EqualFoldAscii(member.key(), key)) folded = &member.value();
    }
    return folded;
}

Status ReadSigned(const boost::json::value& v, int64_t min, int64_t max, int64_t& out,
                  const FieldPath* path, std::string_view type) {
    if (v.is_int64()) {
        const int64_t n = v.get_int64();
        if (n < min || n > max) return DecodeError("number " + std::to_string(n), path, type);
        out = n;
        return {};
    }
    if (v.is_uint64()) {
        const uint64_t n = v.get_uint64();
        // The cast needs a non-negative max. min is not compared, because a uint64 cannot lie
        // below the zero or negative min of a signed type.
        if (n > static_cast<uint64_t>(max)) {
            return DecodeError("number " + std::to_string(n), path, type);
        }
        out = static_cast<int64_t>(n);
        return {};
    }
    // A double is refused even when its value is whole, as for 3.0.
    if (v.is_double()) return DecodeError(DescribeDouble(v.get_double()), path, type);
    return KindError(v, path, type);
}

Status ReadUnsigned(const boost::json::value& v, uint64_t max, uint64_t& out, const FieldPath* path,
                    std::string_view type) {
    if (v.is_int64()) {
        const int64_t n = v.get_int64();
        // The sign is tested before the cast, since -1 would become 18446744073709551615 and pass
        // when max is the uint64 limit.
        if (n < 0 || static_cast<uint64_t>(n) > max) {
            return DecodeError("number " + std::to_string(n), path, type);
        }
        out = static_cast<uint64_t>(n);
        return {};
    }
    if (v.is_uint64()) {
        const uint64_t n = v.get_uint64();
        if (n > max) return DecodeError("number " + std::to_string(n), path, type);
        out = n;
        return {};
    }
    if (v.is_double()) return DecodeError(DescribeDouble(v.get_double()), path, type);
    return KindError(v, path, type);
}

Status Codec<double>::Read(const boost::json::value& v, double& out, const FieldPath* path) {
    if (!v.is_number()) return KindError(v, path, kTypeName);
    const double d = v.to_number<double>();
    // Text such as 1e999 is valid JSON but exceeds a double; out keeps its former value then.
    if (!std::isfinite(d)) return DecodeError("number out of range", path, kTypeName);
    out = d;
    return {};
}

boost::json::value Codec<fmt::Time>::Write(const fmt::Time& v) {
    return boost::json::string(fmt::FormatRFC3339(v));
}

Status Codec<fmt::Time>::Read(const boost::json::value& v, fmt::Time& out, const FieldPath* path) {
    if (!v.is_string()) return KindError(v, path, kTypeName);
    const auto& text = v.get_string();
    const auto parsed = fmt::ParseTime(std::string_view(text.data(), text.size()));
    if (!parsed) {
        return DecodeError("\"" + std::string(text.data(), text.size()) + "\"", path, kTypeName);
    }
    out = *parsed;
    return {};
}

}  // namespace quorvane::json
