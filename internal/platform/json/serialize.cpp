/*
 * Renders a JSON value as compact text by appending to one string. AppendValue recurses through
 * arrays and objects and hands the leaves to the integer, double and string writers, so its stack
 * use grows with the nesting of the value. Doubles are first split into shortest digits and a
 * decimal exponent, then laid out by hand. FormatNumber exposes that same path, so a number quoted
 * elsewhere matches the one in serialized output.
 */
#include "internal/platform/json/serialize.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "internal/platform/json/utf8.hpp"

namespace quorvane::json {
namespace {

template <class Int>
void AppendInt(std::string& out, Int v) {
    // The longest 64-bit integer text, "-9223372036854775808", has 20 characters, so to_chars
    // cannot run out of room and its error code needs no check.
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, result.ptr);
}

// The shortest digits that read back as a non-negative double, and the decimal exponent of the
// first digit: 0.00125 is "125" with exponent -3.
struct ShortestDigits {
    // Not null-terminated; count gives the length. A shortest double needs at most 17 digits.
    char digits[24];
    size_t count = 0;
    int exponent = 0;
};

ShortestDigits Shortest(double abs) {
    char buf[40];
    // Without a precision argument to_chars picks the shortest digits that round-trip: 0.00125
    // becomes "1.25e-03".
    const auto result = std::to_chars(buf, buf + sizeof buf, abs, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
    const size_t e = sci.find('e');
    ShortestDigits d;
    for (char c : sci.substr(0, e)) {
        if (c != '.') d.digits[d.count++] = c;
    }
    const char* exp = sci.data() + e + 1;
    // from_chars rejects a leading plus, which would leave the exponent of "1e+21" at 0.
    if (*exp == '+') ++exp;
    std::from_chars(exp, sci.data() + sci.size(), d.exponent);
    return d;
}

// Places the point like ECMAScript's number text: plain decimals for 1e-6 <= |v| < 1e21, else
// d.ddde±x with an unpadded exponent.
void AppendDouble(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    // signbit also catches negative zero, which a test for v < 0 would miss; it is written as
    // "-0".
    if (std::signbit(v)) out.push_back('-');
    const double abs = std::fabs(v);
    const ShortestDigits d = Shortest(abs);
    const std::string_view digits(d.digits, d.count);
    // Zero is below 1e-6 but must not take this branch, or it would come out as "0e+0".
    if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
        out.push_back(digits[0]);
        // A lone digit gets no point: "1e-7", but "1.5e-7" for digits "15".
        if (d.count > 1) out.append(".").append(digits.substr(1));
        out.append(d.exponent < 0 ? "e-" : "e+");
        AppendInt(out, d.exponent < 0 ? -d.exponent : d.exponent);
        return;
    }
    // How many digits stand before the point; zero or less means the value is below 1.
    const int integerDigits = d.exponent + 1;
    if (integerDigits <= 0) {
        // 0.00125 has digits "125" and exponent -3, so integerDigits is -2 and two zeros follow
        // "0.".
        out.append("0.").append(static_cast<size_t>(-integerDigits), '0').append(digits);
    } else if (static_cast<size_t>(integerDigits) >= d.count) {
        // 1500 has digits "15" and four integer digits, so two zeros are added.
        out.append(digits).append(static_cast<size_t>(integerDigits) - d.count, '0');
    } else {
        // 12.5 has digits "125" and two integer digits, giving "12", the point and "5".
        out.append(digits.substr(0, static_cast<size_t>(integerDigits))).append(".");
        out.append(digits.substr(static_cast<size_t>(integerDigits)));
    }
}

void AppendHexEscape(std::string& out, unsigned code) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.append("\\u");
    // Takes four bits at a time from the top, so 0x2028 gives 2, 0, 2, 8. Codes above 0xFFFF would
    // lose their upper bits.
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

// Takes one byte below 0x80; AppendString deals with longer sequences itself.
void AppendAsciiChar(std::string& out, char c) {
    switch (c) {
        case '"':
            out.append("\\\"");
            return;
        case '\\':
            out.append("\\\\");
            return;
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        case '\t':
            out.append("\\t");
            return;
        case '<':
        case '>':
        case '&':
            AppendHexEscape(out, static_cast<unsigned>(c));
            return;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                AppendHexEscape(out, static_cast<unsigned>(c));
            } else {
                out.push_back(c);
            }
    }
}

void AppendString(std::string& out, std::string_view s) {
    out.push_back('"');
    while (!s.empty()) {
        if (static_cast<unsigned char>(s[0]) < 0x80) {
            AppendAsciiChar(out, s[0]);
            s.remove_prefix(1);
            continue;
        }
        const size_t n = Utf8SequenceLength(s);
        if (n == 0) {
            out.append("\\ufffd");
            s.remove_prefix(1);
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript source.
        if (n == 3 && s[0] == '\xE2' && s[1] == '\x80' && (s[2] == '\xA8' || s[2] == '\xA9')) {
            AppendHexEscape(out, s[2] == '\xA8' ? 0x2028 : 0x2029);
        } else {
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    out.push_back('"');
}

void AppendValue(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out.append("null");
            return;
        case boost::json::kind::bool_:
            out.append(v.get_bool() ? "true" : "false");
            return;
        case boost::json::kind::int64:
            AppendInt(out, v.get_int64());
            return;
        case boost::json::kind::uint64:
            AppendInt(out, v.get_uint64());
            return;
        case boost::json::kind::double_:
            AppendDouble(out, v.get_double());
            return;
        case boost::json::kind::string:
            AppendString(out, v.get_string());
            return;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                AppendValue(out, item);
            }
            out.push_back(']');
            return;
        }
        case boost::json::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& member : v.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                // Keys need the same escaping as string values.
                AppendString(out, member.key());
                out.push_back(':');
                AppendValue(out, member.value());
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

std::string Serialize(const boost::json::value& v) {
    std::string out;
    out.reserve(256);
    AppendValue(out, v);
    return out;
}

std::string FormatNumber(double v) {
    std::string out;
    AppendDouble(out, v);
    return out;
}

}  // namespace quorvane::json
