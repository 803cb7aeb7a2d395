/*
 * Checks token signing and verification, and the Base64URL coding they rest on, against tokens
 * built separately by the forge helpers. The helpers can also produce what the signer would not,
 * such as a foreign algorithm name or a MAC that does not fit its header. Verification gets the
 * key and the current time as arguments, so the results do not depend on the clock of the machine.
 */
#include "internal/api/jwt.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>

#include "tests/support/token_forge.hpp"

namespace quorvane::api::jwt {
namespace {

using quorvane::testing::ForgeBase64URL;
using quorvane::testing::ForgeDecodePart;
using quorvane::testing::ForgeHMACToken;
using quorvane::testing::ForgeToken;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kKey = "test-signing-key";
// The 400 ms put the clock between two whole seconds, which matters for the cases at the edge of
// "exp" and "nbf".
const system_clock::time_point kNow{seconds(1'800'000'000) + std::chrono::milliseconds(400)};

TEST(Base64URL, EncodesWithoutPaddingAndMatchesStandardBase64) {
    // The lengths 0 to 6 cover each remainder of a division by three, on which the length of the
    // last group depends. The last input has the bits that need the two characters in which
    // Base64URL differs from standard Base64.
    for (std::string_view in : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xfb\xff\xfe"}) {
        SCOPED_TRACE(std::string(in));
        EXPECT_EQ(Base64URLEncode(in), ForgeBase64URL(in));
        EXPECT_EQ(Base64URLDecode(Base64URLEncode(in)), std::string(in));
    }
    // The 16 bits split into 62, 63 and, filled up with two zero bits, 60: "-", "_" and "8".
    EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
}

TEST(Base64URL, RefusesPaddingForeignCharactersAndImpossibleLengths) {
    // "Z" and "Zm9vY" leave a single character in the last group. It carries six bits, too few for
    // a byte, so no input encodes to that length.
    for (std::string_view bad : {"Zm9v=", "Zg==", "Zm+v", "Zm/v", "Zm9 v", "Z", "Zm9vY"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_FALSE(Base64URLDecode(bad).has_value());
    }
}

TEST(SignHS256, WritesTheFixedHeaderAndTheClaimsAsGiven) {
    boost::json::object claims{
        {"exp", 1'800'086'400}, {"role", "Admin"}, {"user_id", 1}, {"username", "a<b"}};
    // The claims come out in the order given, with "<" written as an escape. The signature covers
    // the encoded text, so a change in order or escaping changes the token.
    auto token = SignHS256(claims, kKey);
    ASSERT_TRUE(token);
    const auto dot1 = token->find('.'), dot2 = token->rfind('.');
    EXPECT_EQ(ForgeDecodePart(token->substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(ForgeDecodePart(token->substr(dot1 + 1, dot2 - dot1 - 1)),
              R"({"exp":1800086400,"role":"Admin","user_id":1,"username":"a\u003cb"})");
    // Any HS256 implementation signs the same bytes the same way.
    EXPECT_EQ(*token, ForgeToken(R"({"alg":"HS256","typ":"JWT"})",
                                 ForgeDecodePart(token->substr(dot1 + 1, dot2 - dot1 - 1)), kKey,
                                 "sha256"));
    EXPECT_TRUE(Verify(*token, kKey, kNow));
    EXPECT_FALSE(Verify(*token, "another-key", kNow));
}

struct VerifyCase {
    std::string name;
    std::string token;
    bool admitted;
};

// Takes the members as raw JSON text, so a case can hold values of the wrong type, such as "exp"
// as text.
std::string Claims(std::string_view body) {
    return "{" + std::string(body) + "}";
}

std::vector<VerifyCase> VerifyCases() {
    const std::string exp = R"("exp":1800000001,"user_id":1)";
    const std::string good = ForgeHMACToken("HS256", Claims(exp), kKey);
    std::string flipped = good;
    // Changes the last character but one. The 32 bytes of the signature take 43 characters, and
    // the last of them carries only four bits that count, so a change there could decode to the
    // same bytes.
    flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == 'A' ? 'B' : 'A';
    const std::string otherClaims = ForgeBase64URL(Claims(R"("exp":1800000001,"user_id":2)"));
    std::string swapped = good;
    // Puts the claims of user 2 between the two dots and keeps the header and signature made for
    // user 1.
    swapped.replace(good.find('.') + 1, good.rfind('.') - good.find('.') - 1, otherClaims);
    // "exp" must lie beyond the current whole second: 1800000001 passes and 1800000000 fails.
    // 1800000000.9 is later than the clock at 1800000000.4, yet it fails because its fraction is
    // dropped first. "nbf" may equal the current second. The header picks the hash among the HMAC
    // family, so a SHA-256 MAC under "HS384" fails, and "none" is refused even with a MAC made
    // with the right key.
    return {
        {"hs256", good, true},
        {"hs384_same_key", ForgeHMACToken("HS384", Claims(exp), kKey), true},
        {"hs512_same_key", ForgeHMACToken("HS512", Claims(exp), kKey), true},
        {"no_exp", ForgeHMACToken("HS256", Claims(R"("user_id":1)"), kKey), true},
        {"empty_claims", ForgeHMACToken("HS256", "{}", kKey), true},
        {"exp_one_second_ahead", ForgeHMACToken("HS256", Claims(R"("exp":1800000001)"), kKey),
         true},
        {"exp_this_second", ForgeHMACToken("HS256", Claims(R"("exp":1800000000)"), kKey), false},
        {"exp_one_second_past", ForgeHMACToken("HS256", Claims(R"("exp":1799999999)"), kKey),
         false},
        {"exp_fraction_dropped", ForgeHMACToken("HS256", Claims(R"("exp":1800000000.9)"), kKey),
         false},
        {"exp_as_text", ForgeHMACToken("HS256", Claims(R"("exp":"1900000000")"), kKey), false},
        {"exp_null", ForgeHMACToken("HS256", Claims(R"("exp":null)"), kKey), false},
        {"nbf_reached", ForgeHMACToken("HS256", Claims(R"("nbf":1800000000)"), kKey), true},
        {"nbf_ahead", ForgeHMACToken("HS256", Claims(R"("nbf":1800000001)"), kKey), false},
        {"nbf_as_text", ForgeHMACToken("HS256", Claims(R"("nbf":"0")"), kKey), false},
        {"iat_ignored", ForgeHMACToken("HS256", Claims(R"("iat":"never")"), kKey), true},
        {"wrong_key", ForgeHMACToken("HS256", Claims(exp), "other"), false},
        {"alg_none_unsigned", ForgeToken(R"({"alg":"none"})", Claims(exp), kKey, ""), false},
        {"alg_none_signed", ForgeToken(R"({"alg":"none"})", Claims(exp), kKey, "sha256"), false},
        {"alg_lower_case", ForgeToken(R"({"alg":"hs256"})", Claims(exp), kKey, "sha256"), false},
        {"alg_rs256", ForgeToken(R"({"alg":"RS256"})", Claims(exp), kKey, "sha256"), false},
        {"alg_missing", ForgeToken(R"({"typ":"JWT"})", Claims(exp), kKey, "sha256"), false},
        {"alg_not_text", ForgeToken(R"({"alg":256})", Claims(exp), kKey, "sha256"), false},
        {"hs384_header_hs256_mac", ForgeToken(R"({"alg":"HS384"})", Claims(exp), kKey, "sha256"),
         false},
        {"flipped_signature", flipped, false},
        {"changed_claims", swapped, false},
        {"header_not_object", ForgeToken(R"(["HS256"])", Claims(exp), kKey, "sha256"), false},
        {"claims_not_object", ForgeToken(R"({"alg":"HS256"})", "[1]", kKey, "sha256"), false},
        {"claims_not_json", ForgeToken(R"({"alg":"HS256"})", "{exp:1}", kKey, "sha256"), false},
        {"two_parts", good.substr(0, good.rfind('.')), false},
        {"four_parts", good + ".e30", false},
        {"padded_signature", good + "=", false},
        {"not_a_token", "abc", false},
        {"empty", "", false},
    };
}

TEST(Verify, AdmitsOnlyHMACTokensThatAreValidNow) {
    for (const VerifyCase& c : VerifyCases()) {
        // Names the case in a failure message, since the comparison alone would show only two
        // booleans.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Verify(c.token, kKey, kNow), c.admitted);
    }
}

}  // namespace
}  // namespace quorvane::api::jwt
