/*
 * Checks the strings a Telegram notification is made of: the JSON body, the send URL holding the
 * token, and the API base read from the environment.
 */
#include "internal/engine/telegram.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvane::engine {
namespace {

TEST(TelegramTest, BodyKeepsKeyOrderAndEscapesHTMLCharacters) {
    EXPECT_EQ(TelegramMessageBody("-100123",
                                  "Backend **a<b>&c** (10.0.0.1:80) is now UP \xF0\x9F\x9F\xA2"),
              "{\"chat_id\":\"-100123\",\"parse_mode\":\"Markdown\",\"text\":\"Backend "
              "**a\\u003cb\\u003e\\u0026c** (10.0.0.1:80) is now UP \xF0\x9F\x9F\xA2\"}");
    EXPECT_EQ(TelegramMessageBody("a\"b", "line\nnext"),
              "{\"chat_id\":\"a\\\"b\",\"parse_mode\":\"Markdown\",\"text\":\"line\\nnext\"}");
}

TEST(TelegramTest, TokenCannotLeaveItsPathSegment) {
    // Slashes, question marks, hashes, spaces and percent signs are percent-encoded, so
    // 1/../../x?y#z stays one segment; dots and the colon pass unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"123456:ABC-def_g.h~", "https://api.example/bot123456:ABC-def_g.h~/sendMessage"},
        {"1/../../x?y#z", "https://api.example/bot1%2F..%2F..%2Fx%3Fy%23z/sendMessage"},
        {"a b%", "https://api.example/bota%20b%25/sendMessage"},
    };
    for (const auto& [token, url] : cases) {
        EXPECT_EQ(TelegramSendMessageURL("https://api.example", token), url);
    }
}

TEST(TelegramTest, APIBaseFromEnvironmentWithDefault) {
    unsetenv("QUORVANE_TELEGRAM_API");
    EXPECT_EQ(TelegramAPIBase(), "https://api.telegram.org");
    setenv("QUORVANE_TELEGRAM_API", "", 1);
    EXPECT_EQ(TelegramAPIBase(), "https://api.telegram.org");
    // The trailing slash is dropped, because the send URL appends /bot to the base and would
    // otherwise contain a double slash.
    setenv("QUORVANE_TELEGRAM_API", "http://127.0.0.1:9/", 1);
    EXPECT_EQ(TelegramAPIBase(), "http://127.0.0.1:9");
    // The environment belongs to the whole process, so a leftover value would reach later tests.
    unsetenv("QUORVANE_TELEGRAM_API");
}

}  // namespace
}  // namespace quorvane::engine
