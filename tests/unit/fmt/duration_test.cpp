/*
 * Checks that nanosecond counts are written as Go duration text and read back from it. Both tables
 * include the two int64 limits, so the text written there must also be readable.
 */
#include "internal/platform/fmt/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace quorvane::fmt {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, PicksTheUnitAndTrimsTheFraction) {
    struct Case {
        int64_t nanos;
        const char* text;
    };
    constexpr int64_t us = 1000, ms = 1000 * us, s = 1000 * ms, min = 60 * s, h = 60 * min;
    // The int64 minimum has no positive counterpart, so negating it first would overflow; its
    // digits end in 808 where the maximum ends in 807.
    const Case cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1 * us, "1\u00b5s"},
        {250 * us, "250\u00b5s"},
        {1100, "1.1\u00b5s"},
        {1 * ms, "1ms"},
        {1500 * us, "1.5ms"},
        {1 * ms + 1, "1.000001ms"},
        {999999999, "999.999999ms"},
        {1 * s, "1s"},
        {2000314 * us, "2.000314s"},
        {1 * s + 1, "1.000000001s"},
        {59 * s, "59s"},
        {1 * min, "1m0s"},
        {1 * min + 3500 * ms, "1m3.5s"},
        {1 * h, "1h0m0s"},
        {1 * h + 1 * s, "1h0m1s"},
        {100 * h + 59 * min + 59 * s, "100h59m59s"},
        {-1, "-1ns"},
        {-1500 * us, "-1.5ms"},
        {-(1 * min + 3500 * ms), "-1m3.5s"},
        {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
        {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.text) << c.nanos;
    }
}

TEST(ParseDuration, ReadsWhatFormatWritesAndGoNotation) {
    constexpr int64_t us = 1000, ms = 1000 * us, s = 1000 * ms, min = 60 * s, h = 60 * min;
    // An empty optional marks text that must be refused. The digits ending in 808 are valid only
    // with a minus sign, being one nanosecond past the positive limit. A bare 0 needs no unit, but
    // a bare 5 is refused.
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"0", 0},
        {"0s", 0},
        {"60s", 60 * s},
        {"1.5ms", 1500 * us},
        {"250\u00b5s", 250 * us},
        {"250us", 250 * us},
        {"10ns", 10},
        {"1h30m", 90 * min},
        {"1m3.5s", 1 * min + 3500 * ms},
        {"2h45m0.5s", 2 * h + 45 * min + 500 * ms},
        {".5s", 500 * ms},
        {"1.s", 1 * s},
        {"+5s", 5 * s},
        {"-300ms", -300 * ms},
        {"1.000000001s", 1 * s + 1},
        {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
        {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
        {"2562047h47m16.854775808s", std::nullopt},
        {"9999999999h", std::nullopt},
        {"", std::nullopt},
        {"5", std::nullopt},
        {"s", std::nullopt},
        {".s", std::nullopt},
        {"5 s", std::nullopt},
        {"5sec", std::nullopt},
        {"1d", std::nullopt},
        {"-", std::nullopt},
        {" 5s", std::nullopt},
    };
    for (const auto& [text, nanos] : cases) {
        const auto parsed = ParseDuration(text);
        // Has to be an ASSERT: reading an empty optional below would be undefined.
        ASSERT_EQ(parsed.has_value(), nanos.has_value()) << text;
        if (nanos) {
            EXPECT_EQ(parsed->count(), *nanos) << text;
        }
    }
}

}  // namespace
}  // namespace quorvane::fmt
