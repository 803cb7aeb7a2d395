/*
 * Checks ParseFirst, which reads one JSON value from the start of a text and does not care what
 * follows it. Successful results are serialized again and compared as text, so those expectations
 * also depend on the output rules of Serialize. Failures are compared by their full message,
 * including the byte offset counted from 0. The remaining tests cover the nesting limit, the
 * repair of invalid UTF-8 and the choice of number type.
 */
#include "internal/platform/json/parse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/json/serialize.hpp"

namespace quorvane::json {
namespace {

TEST(ParseFirst, ReadsTheFirstValueAndIgnoresTheRest) {
    struct Case {
        std::string body;
        const char* value;  // the value read, serialized
    };
    // A number ends at the first character that cannot continue it, so 12x yields 12. Of two equal
    // keys the last one wins. In the final row the surrogate pair is joined into one character and
    // the escaped slash becomes a plain one; both are written back raw.
    const Case cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {R"(  {"a":[1,2,{"b":null}]}  )", R"({"a":[1,2,{"b":null}]})"},
        {R"({"a":1} trailing garbage {)", R"({"a":1})"},
        {R"({"a":1}{"a":2})", R"({"a":1})"},
        {"[1] [2]", "[1]"},
        {"12x", "12"},
        {"12 x", "12"},
        {"123", "123"},
        {"-7", "-7"},
        {"1.5e3", "1500"},
        {"true false", "true"},
        {"null", "null"},
        {R"("s"x)", R"("s")"},
        {"\n\t\r {}", "{}"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"("\u00e9\ud83d\ude00\/")", "\"\u00e9\U0001F600/\""},
    };
    for (const auto& c : cases) {
        auto v = ParseFirst(c.body);
        // A fatal check, since reading the value of a failed result below would make no sense. It
        // ends the whole test at the first such row.
        ASSERT_TRUE(v.ok()) << c.body << ": " << v.error().message;
        EXPECT_EQ(Serialize(*v), c.value) << c.body;
    }
}

TEST(ParseFirst, SaysWhatIsWrongAndWhere) {
    struct Case {
        std::string body;
        const char* message;
    };
    // Input that stops too early gets one common message without an offset, whatever was open at
    // that point. Otherwise the offset is that of the offending byte: in [01] the 0 is a complete
    // number, so the 1 at offset 2 counts as stray text after an element. For a lone surrogate the
    // offset lies just past the escapes read: six bytes after the opening quote give 7, and two
    // escapes give 13.
    const Case cases[] = {
        {"", "unexpected end of JSON input"},
        {"   \n", "unexpected end of JSON input"},
        {"{", "unexpected end of JSON input"},
        {R"({"a":)", "unexpected end of JSON input"},
        {"[1,2", "unexpected end of JSON input"},
        {R"("abc)", "unexpected end of JSON input"},
        {"tru", "unexpected end of JSON input"},
        {"-", "unexpected end of JSON input"},
        {"x", "invalid character 'x' looking for beginning of value at offset 0"},
        {"   x", "invalid character 'x' looking for beginning of value at offset 3"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
        {R"({"a":1,})",
         "invalid character '}' looking for beginning of object key string at offset 7"},
        {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
        {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7"},
        {R"({"a":})", "invalid character '}' looking for beginning of value at offset 5"},
        {"[1 2]", "invalid character '2' after array element at offset 3"},
        {"[01]", "invalid character '1' after array element at offset 2"},
        {"[,]", "invalid character ',' looking for beginning of value at offset 1"},
        {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
        {"trux", "invalid character 'x' in literal true (expecting 'e') at offset 3"},
        {"nul1", "invalid character '1' in literal null (expecting 'l') at offset 3"},
        {"fa", "unexpected end of JSON input"},
        {"-x", "invalid character 'x' in numeric literal at offset 1"},
        {"[1.x]", "invalid character 'x' after decimal point in numeric literal at offset 3"},
        {"[1e+]", "invalid character ']' in exponent of numeric literal at offset 4"},
        {R"("a\x")", "invalid character 'x' in string escape code at offset 3"},
        {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
        {"\"a\nb\"", "invalid character '\\n' in string literal at offset 2"},
        {"\"a\x01\"", "invalid character '\\x01' in string literal at offset 2"},
        {"'single'", "invalid character '\\'' looking for beginning of value at offset 0"},
        {"\u00e9", "invalid character '\u00e9' looking for beginning of value at offset 0"},
        {"\xff", "invalid character '\\xff' looking for beginning of value at offset 0"},
        {R"("\ud800")", "unpaired UTF-16 surrogate in string literal before offset 7"},
        {R"("\ud800\u0041")", "unpaired UTF-16 surrogate in string literal before offset 13"},
        {R"("\udc00")", "unpaired UTF-16 surrogate in string literal before offset 7"},
        {"/* comment */ {}", "invalid character '/' looking for beginning of value at offset 0"},
    };
    for (const auto& c : cases) {
        auto v = ParseFirst(c.body);
        ASSERT_FALSE(v.ok()) << c.body;
        EXPECT_EQ(v.error().message, c.message) << c.body;
    }
}

TEST(ParseFirst, BoundsTheNesting) {
    // Exactly kMaxDepth open brackets, the deepest nesting still accepted.
    const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    EXPECT_TRUE(ParseFirst(deepest).ok());
    // One more level puts the excess bracket at index kMaxDepth. If the limit were 3, the fourth
    // bracket would be the one refused, at offset 3.
    const std::string tooDeep = "[" + deepest + "]";
    auto v = ParseFirst(tooDeep);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, "JSON nested too deeply at offset " + std::to_string(kMaxDepth));
}

TEST(ParseFirst, ReplacesInvalidUtf8InStringsAndKeys) {
    // The byte 0xc3 announces a second byte, but an ordinary parenthesis follows, so just 0xc3 is
    // replaced and the parenthesis survives. The three bytes ed a0 80 would encode a surrogate,
    // which UTF-8 forbids, and become three replacement characters, one for each byte.
    auto v = ParseFirst("{\"k\xff\":\"a\xc3(\",\"ok\":[\"\xed\xa0\x80\"]}");
    ASSERT_TRUE(v.ok()) << v.error().message;
    const auto& obj = v->as_object();
    // Keys are repaired during parsing too, so the member has to be looked up under its repaired
    // name. The check is fatal because the lookup below would throw on a missing key.
    ASSERT_TRUE(obj.contains("k\uFFFD"));
    EXPECT_EQ(obj.at("k\uFFFD").as_string(), "a\uFFFD(");
    EXPECT_EQ(obj.at("ok").as_array().at(0).as_string(), "\uFFFD\uFFFD\uFFFD");
}

TEST(ParseFirst, KeepsLargeNumbersApartFromIntegers) {
    // The second number is above the signed range and needs the unsigned kind. The third is one
    // past the unsigned maximum and falls back to a double, which loses exactness but is not an
    // error.
    auto v = ParseFirst("[9223372036854775807,18446744073709551615,18446744073709551616,-1]");
    ASSERT_TRUE(v.ok());
    const auto& a = v->as_array();
    EXPECT_TRUE(a[0].is_int64());
    EXPECT_TRUE(a[1].is_uint64());
    EXPECT_TRUE(a[2].is_double());
    EXPECT_TRUE(a[3].is_int64());
}

}  // namespace
}  // namespace quorvane::json
