/*
 * Checks how parsed JSON is read into C++ values, how values are written back, how object members
 * are looked up and how error messages name the place of a fault. Decoding goes through
 * DecodeInto, which parses a literal, reads it under the field name "f" and turns the outcome into
 * a string, so success and exact error text are compared alike. CheckIntegers adds a table of rows
 * on top for the integer types. Several tests decode repeatedly into one target, so a check on its
 * content has to follow the decode it belongs to.
 */
#include "internal/platform/json/codec.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json/serialize.hpp"

namespace quorvane::json {
namespace {

// Decodes text into a T named by the field "f"; returns the error message or "" on success.
template <class T>
std::string DecodeInto(std::string_view text, T& out) {
    // The null parent makes "f" the root of the path, so messages read: into field "f". Read gets
    // only its address, and the local outlives that call.
    const FieldPath path{nullptr, "f"};
    Status st = Read(boost::json::parse(text), out, &path);
    return st ? "" : st.error().message;
}

template <class T>
struct IntegerCase {
    const char* text;
    T value;            // expected when message is empty
    const char* error;  // expected message, "" for success
};

// Gives each row a zeroed target of its own, so a value stored by one row cannot pass for the
// result of the next. The row's text is streamed into the failure output, because the loop would
// otherwise not tell which row failed.
template <class T>
void CheckIntegers(std::initializer_list<IntegerCase<T>> cases) {
    for (const auto& c : cases) {
        T out{};
        EXPECT_EQ(DecodeInto(c.text, out), c.error) << c.text;
        // An empty expected message begins with its terminator, so this picks the success rows. On
        // failing rows the target is not compared.
        if (*c.error == '\0') {
            EXPECT_EQ(out, c.value) << c.text;
        }
    }
}

TEST(CodecIntegers, WholeNumbersInRangeOnly) {
    // The limits pass and their outer neighbours fail. 9223372036854775808 still fits an unsigned
    // 64-bit integer, so the message keeps its digits; -9223372036854775809 fits no 64-bit
    // integer, is held as a double and shows up rounded. A fraction or exponent also makes a
    // number a double, so 80.0 and 8e1 are refused although their value is whole, and both are
    // reported as 80.0.
    CheckIntegers<int64_t>({
        {"0", 0, ""},
        {"-42", -42, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"9223372036854775808", 0,
         R"(json: cannot decode number 9223372036854775808 into field "f" of type int64)"},
        {"-9223372036854775809", 0,
         R"(json: cannot decode number -9223372036854776000.0 into field "f" of type int64)"},
        {"80.5", 0, R"(json: cannot decode number 80.5 into field "f" of type int64)"},
        {"80.0", 0, R"(json: cannot decode number 80.0 into field "f" of type int64)"},
        {"8e1", 0, R"(json: cannot decode number 80.0 into field "f" of type int64)"},
        {"1e400", 0, R"(json: cannot decode number out of range into field "f" of type int64)"},
        {R"("80")", 0, R"(json: cannot decode string into field "f" of type int64)"},
        {"true", 0, R"(json: cannot decode bool into field "f" of type int64)"},
        {"[1]", 0, R"(json: cannot decode array into field "f" of type int64)"},
        {"{}", 0, R"(json: cannot decode object into field "f" of type int64)"},
    });
    // A negative number is refused instead of wrapping round to a huge unsigned one. One above the
    // maximum is past the integer kinds of the parser, hence the rounded digits in its message.
    CheckIntegers<uint64_t>({
        {"18446744073709551615", UINT64_MAX, ""},
        {"7", 7, ""},
        {"-1", 0, R"(json: cannot decode number -1 into field "f" of type uint64)"},
        {"18446744073709551616", 0,
         R"(json: cannot decode number 18446744073709552000.0 into field "f" of type uint64)"},
    });
    // Out-of-range values here still fit 64 bits, so the messages are exact. A bare cast would
    // turn 2147483648 into -2147483648, which is why the range has to be tested before narrowing.
    CheckIntegers<int32_t>({
        {"2147483647", INT32_MAX, ""},
        {"-2147483648", INT32_MIN, ""},
        {"2147483648", 0, R"(json: cannot decode number 2147483648 into field "f" of type int32)"},
        {"-2147483649", 0,
         R"(json: cannot decode number -2147483649 into field "f" of type int32)"},
    });
    // With a bare cast 65536 would become 0 and look like a valid result.
    CheckIntegers<uint16_t>({
        {"65535", 65535, ""},
        {"65536", 0, R"(json: cannot decode number 65536 into field "f" of type uint16)"},
    });
}

TEST(CodecScalars, AcceptOnlyTheirOwnJsonType) {
    std::string s;
    EXPECT_EQ(DecodeInto(R"("text")", s), "");
    EXPECT_EQ(s, "text");
    // For a target that is not an integer the message names just the kind, number, without the
    // digits that the integer messages carry.
    EXPECT_EQ(DecodeInto("5", s), R"(json: cannot decode number into field "f" of type string)");
    bool b = false;
    EXPECT_EQ(DecodeInto("true", b), "");
    EXPECT_TRUE(b);
    EXPECT_EQ(DecodeInto("1", b), R"(json: cannot decode number into field "f" of type bool)");
    double d = 0;
    // A double also takes a number written as an integer: 7 is stored as 7.0. Text holding a
    // number stays an error, as the last case shows.
    EXPECT_EQ(DecodeInto("7", d), "");
    EXPECT_EQ(d, 7.0);
    EXPECT_EQ(DecodeInto("2.5", d), "");
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(DecodeInto(R"("2.5")", d),
              R"(json: cannot decode string into field "f" of type float64)");
}

TEST(CodecNull, LeavesTheTargetAsItIs) {
    std::string s = "kept";
    int64_t n = 9;
    // Starts out empty, so the check below shows that null does not create a list.
    std::optional<std::vector<int64_t>> list;
    std::map<std::string, int64_t> m{{"a", 1}};
    EXPECT_EQ(DecodeInto("null", s), "");
    EXPECT_EQ(DecodeInto("null", n), "");
    EXPECT_EQ(DecodeInto("null", list), "");
    EXPECT_EQ(DecodeInto("null", m), "");
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(n, 9);
    EXPECT_FALSE(list.has_value());
    EXPECT_EQ(m.size(), 1u);
}

TEST(CodecTime, TravelsAsRfc3339Text) {
    // Seconds since the epoch, nanoseconds and the offset from UTC in seconds. The instant is
    // 23:28:28 UTC on 20 December; the offset of 3600 moves the written clock to 00:28:28 on the
    // next day, and 120000000 ns shortens to .12.
    const fmt::Time t{1797809308, 120000000, 3600};
    EXPECT_EQ(Serialize(Write(t)), R"("2026-12-21T00:28:28.12+01:00")");
    fmt::Time back;
    EXPECT_EQ(DecodeInto(R"("2026-12-21T00:28:28.12+01:00")", back), "");
    EXPECT_EQ(back, t);
    // Text of the right JSON kind but with unreadable content is quoted in the message, while a
    // wrong kind, as in the next check, is only named.
    EXPECT_EQ(DecodeInto(R"("yesterday")", back),
              R"(json: cannot decode "yesterday" into field "f" of type time)");
    EXPECT_EQ(DecodeInto("0", back), R"(json: cannot decode number into field "f" of type time)");
}

TEST(CodecContainers, WriteAndReadTheirElements) {
    const std::optional<std::vector<int64_t>> none;
    const std::optional<std::vector<int64_t>> empty = std::vector<int64_t>{};
    const std::optional<std::vector<int64_t>> some = std::vector<int64_t>{3, 1, 2};
    EXPECT_EQ(Serialize(Write(none)), "null");
    EXPECT_EQ(Serialize(Write(empty)), "[]");
    EXPECT_EQ(Serialize(Write(some)), "[3,1,2]");

    std::optional<std::vector<int64_t>> list;
    EXPECT_EQ(DecodeInto("[]", list), "");
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
    // The null element leaves its slot at zero but still takes up a place, so the list has three
    // elements and later ones do not shift.
    EXPECT_EQ(DecodeInto("[4,null,5]", list), "");
    EXPECT_EQ(*list, (std::vector<int64_t>{4, 0, 5}));
    EXPECT_EQ(DecodeInto("{}", list), R"(json: cannot decode object into field "f" of type array)");
    // The second element fails, yet the path is still "f": list elements add no index to it.
    EXPECT_EQ(DecodeInto(R"([1,"x"])", list),
              R"(json: cannot decode string into field "f" of type int64)");

    // The map orders keys by their bytes, and the output follows it: uppercase A (0x41) before
    // lowercase a (0x61), then z, and the two-byte character starting with 0xc3 last.
    const std::map<std::string, boost::json::value> metrics{
        {"zeta", 1}, {"Alpha", 2.5}, {"alpha", "x"}, {"\xc3\xa9", nullptr}};
    EXPECT_EQ(Serialize(Write(metrics)),
              "{\"Alpha\":2.5,\"alpha\":\"x\",\"zeta\":1,\"\xc3\xa9\":null}");

    std::map<std::string, int64_t> counts;
    EXPECT_EQ(DecodeInto(R"({"b":2,"a":1})", counts), "");
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
    // Unlike a list, a map adds its key to the path, so the bad entry is reported as "f.a".
    EXPECT_EQ(DecodeInto(R"({"a":"x"})", counts),
              R"(json: cannot decode string into field "f.a" of type int64)");
    EXPECT_EQ(DecodeInto("[]", counts),
              R"(json: cannot decode array into field "f" of type object)");
}

TEST(FindMember, PrefersTheExactKeyThenTheLastCaseInsensitiveOne) {
    struct Case {
        const char* object;
        const char* key;
        const char* found;  // serialized member, nullptr when absent
    };
    // An exact key wins whether it comes before or after the other spelling. Without one, the
    // later of USERNAME and UserName is taken. Folding covers case alone: an added underscore or a
    // missing last letter is no match.
    const Case cases[] = {
        {R"({"username":1})", "username", "1"},
        {R"({"USERNAME":1})", "username", "1"},
        {R"({"UserName":1,"username":2})", "username", "2"},
        {R"({"username":2,"UserName":1})", "username", "2"},
        {R"({"USERNAME":1,"UserName":2})", "username", "2"},
        {R"({"user_name":1})", "username", nullptr},
        {R"({"usernam":1})", "username", nullptr},
        {R"({})", "username", nullptr},
    };
    for (const auto& c : cases) {
        // Kept in a local of its own, because the parsed temporary is gone after this statement
        // while the found member is still read below.
        const auto obj = boost::json::parse(c.object).as_object();
        const boost::json::value* v = FindMember(obj, c.key);
        if (c.found == nullptr) {
            EXPECT_EQ(v, nullptr) << c.object;
        } else {
            ASSERT_NE(v, nullptr) << c.object;
            EXPECT_EQ(Serialize(*v), c.found) << c.object;
        }
    }
}

TEST(FieldPath, SpellsNestedKeysWithDots) {
    // Paths are chained from child to parent by address, so outer and inner must live as long as
    // leaf is used. Text then spells the chain from the outermost key inwards.
    const FieldPath outer{nullptr, "backend_group"};
    const FieldPath inner{&outer, "backends"};
    const FieldPath leaf{&inner, "port"};
    EXPECT_EQ(leaf.Text(), "backend_group.backends.port");
    EXPECT_EQ(
        DecodeError("string", &leaf, "int64").message,
        R"(json: cannot decode string into field "backend_group.backends.port" of type int64)");
    // Without a path there is no field to name, so the wording changes to "into value", as for a
    // fault at the top level.
    EXPECT_EQ(DecodeError("array", nullptr, "object").message,
              "json: cannot decode array into value of type object");
}

}  // namespace
}  // namespace quorvane::json
