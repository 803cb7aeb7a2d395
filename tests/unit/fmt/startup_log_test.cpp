/*
 * Captures standard error to check that a startup message is written as one line after a date and
 * time.
 */
#include "internal/platform/fmt/startup_log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace quorvane::fmt {
namespace {

TEST(StartupLog, WritesOneStampedLine) {
    testing::internal::CaptureStderr();
    LogStartup("Database initialised: sqlite");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Database initialised: sqlite\n)")))
        << out;
}

TEST(StartupLog, KeepsTheMessageBytesAsGiven) {
    testing::internal::CaptureStderr();
    // The explicit length keeps the zero byte and what follows; the literal alone would end at
    // "a".
    LogStartup(std::string_view("a\0b", 3));
    LogStartup("");
    const std::string out = testing::internal::GetCapturedStderr();
    // Each line starts with 19 characters of stamp and a space, so the total is 24 + 21 = 45
    // bytes.
    ASSERT_EQ(out.size(), 20u + 3u + 1u + 20u + 1u) << out;
    EXPECT_EQ(out.substr(20, 4), std::string("a\0b\n", 4));
    EXPECT_EQ(out.substr(out.size() - 2), " \n");
}

}  // namespace
}  // namespace quorvane::fmt
