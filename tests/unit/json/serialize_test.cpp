/*
 * Checks the exact text Serialize produces for strings, numbers and nested structures. Strings go
 * through a small helper that wraps them as JSON strings, and the tables pair an input with its
 * expected bytes. Finite doubles are also passed to FormatNumber, which has to agree with
 * Serialize, and are parsed back to show that no precision is lost.
 */
#include "internal/platform/json/serialize.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace quorvane::json {
namespace {

std::string SerializeString(std::string_view s) {
    // The wrapper copies by length, so a string holding a NUL byte is passed on whole.
    return Serialize(boost::json::string(s));
}

TEST(SerializeString, EscapesWhatMustNotPassRaw) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Angle brackets, the ampersand and U+2028 and U+2029 are escaped although JSON allows them
    // raw; their neighbours U+2027 and U+202A stay as they are. Newline, return and tab have short
    // escapes, while backspace and form feed use the long form. The row with a leading NUL gives
    // its length, as it would otherwise be read as an empty string.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"\"quoted\" back\\slash /", R"("\"quoted\" back\\slash /")"},
        {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\b\f", R"("\u0008\u000c")"},
        {"\x7f", "\"\x7f\""},
        {"sep\u2028par\u2029", R"("sep\u2028par\u2029")"},
        {"caf\u00e9 \u6f22 \U0001F600 \u2027 \u202a",
         "\"caf\u00e9 \u6f22 \U0001F600 \u2027 \u202a\""},
        {"\u00b5s", "\"\u00b5s\""},
    };
    for (const auto& c : cases) EXPECT_EQ(SerializeString(c.in), c.out) << c.in;
}

TEST(SerializeString, ReplacesEachInvalidUtf8Byte) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The first literal is split because b is a hex digit and would be taken as part of the \xff
    // escape. A broken sequence is replaced byte by byte, and reading resumes right after the bad
    // byte, so a cut four-byte character with three bytes left gives three replacements.
    const Case cases[] = {
        {"a\xff"
         "b",
         R"("a\ufffdb")"},
        {"\xc3", R"("\ufffd")"},                                // cut two-byte sequence
        {"\xc3(", R"("\ufffd(")"},                              // bad continuation
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong three-byte form
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\x80\xbf", R"("\ufffd\ufffd")"},                      // stray continuation bytes
        {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},            // cut four-byte sequence
        {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(SerializeString(c.in), c.out) << c.in;
}

TEST(SerializeNumber, ShortestRoundTripWithoutNeedlessExponent) {
    struct Case {
        double in;
        const char* out;
    };
    // Plain notation reaches down to 1e-6 and up to just below 1e21; 1e-7 and 1e21 switch to an
    // exponent, written without zero padding. The two ways of computing a third of a hundred round
    // to different doubles, so their shortest texts differ as well.
    const Case cases[] = {
        {0.0, "0"},
        {50.0, "50"},
        {1.0 / 3.0 * 100, "33.33333333333333"},
        {100.0 / 3.0, "33.333333333333336"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {1.2345e-100, "1.2345e-100"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {123456789012345680000.0, "123456789012345680000"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {0.30000000000000004, "0.30000000000000004"},
        {0.00125, "0.00125"},
        {1234.5, "1234.5"},
        {1.0, "1"},
        {9.999999999999999e20, "999999999999999900000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Serialize(c.in), c.out) << c.out;
        EXPECT_EQ(FormatNumber(c.in), c.out);
        double back = 0;
        std::from_chars(c.out, c.out + std::strlen(c.out), back);
        // Comparing doubles treats -0 and 0 as equal; the sign of zero is covered by the text
        // checks above.
        EXPECT_EQ(back, c.in) << c.out;
    }
}

TEST(SerializeNumber, NonFiniteDoublesBecomeNull) {
    // JSON has no spelling for NaN or infinity, so null stands in to keep the output valid.
    for (double d : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_EQ(Serialize(d), "null");
}

// The extreme values need more digits than a double can hold exactly, so a detour through double
// would show up here.
TEST(SerializeNumber, IntegersStayIntegers) {
    EXPECT_EQ(Serialize(int64_t{0}), "0");
    EXPECT_EQ(Serialize(int64_t{-42}), "-42");
    EXPECT_EQ(Serialize(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(Serialize(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(SerializeStructure, KeepsInsertionOrderAndEscapesKeys) {
    boost::json::object inner;
    // The keys are added against alphabetical order, z before a and second before first, so sorted
    // output would fail the comparison.
    inner.emplace("z", nullptr);
    inner.emplace("a", boost::json::array{true, false, 1.5, "x"});
    boost::json::object outer;
    outer.emplace("second", 2);
    outer.emplace("first", 1);
    outer.emplace("<key>", std::move(inner));
    outer.emplace("empty_object", boost::json::object());
    outer.emplace("empty_array", boost::json::array());
    EXPECT_EQ(Serialize(outer),
              R"({"second":2,"first":1,"\u003ckey\u003e":{"z":null,"a":[true,false,1.5,"x"]},)"
              R"("empty_object":{},"empty_array":[]})");
}

}  // namespace
}  // namespace quorvane::json
