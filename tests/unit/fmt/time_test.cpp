/*
 * Checks how a Time, made of Unix seconds, nanoseconds and a zone offset in seconds, is written as
 * RFC 3339 and SQLite text and read back. Both directions are first compared with fixed values,
 * mostly one sample instant seen in several zones, and then with each other. The last tests cover
 * the current time and the two ways of comparing.
 */
#include "internal/platform/fmt/time.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace quorvane::fmt {
namespace {

// 2026-12-20T23:28:28Z
constexpr int64_t kSample = 1797809308;

struct FormatCase {
    Time time;
    const char* rfc3339;
    const char* sqlite;
};

TEST(TimeFormat, WritesBothForms) {
    // Trailing zeros of the fraction are dropped, and a zero fraction is left out: 123456000 ns
    // gives .123456. The offset moves the written clock but not the instant: 19800 s is 5 h 30
    // min, so 23:28:28 becomes 04:58:28 on the next day. A default Time lies in year 1, not 1970.
    const FormatCase cases[] = {
        {Time{}, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
        {Time{0, 0, 0}, "1970-01-01T00:00:00Z", "1970-01-01 00:00:00+00:00"},
        {Time{kSample, 123456000, 0}, "2026-12-20T23:28:28.123456Z",
         "2026-12-20 23:28:28.123456+00:00"},
        {Time{kSample, 1, 0}, "2026-12-20T23:28:28.000000001Z",
         "2026-12-20 23:28:28.000000001+00:00"},
        {Time{kSample, 500000000, 19800}, "2026-12-21T04:58:28.5+05:30",
         "2026-12-21 04:58:28.5+05:30"},
        {Time{kSample, 0, -7 * 3600}, "2026-12-20T16:28:28-07:00", "2026-12-20 16:28:28-07:00"},
        {Time{951782400, 0, 0}, "2000-02-29T00:00:00Z", "2000-02-29 00:00:00+00:00"},
        {Time{-1, 0, 0}, "1969-12-31T23:59:59Z", "1969-12-31 23:59:59+00:00"},
        // An offset of odd seconds cannot be written; the same instant is written in UTC.
        {Time{kSample, 0, 5 * 3600 + 53 * 60 + 28}, "2026-12-20T23:28:28Z",
         "2026-12-20 23:28:28+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRFC3339(c.time), c.rfc3339);
        EXPECT_EQ(FormatSQLiteTime(c.time), c.sqlite);
    }
}

TEST(TimeParse, ReadsEveryStoredForm) {
    struct Case {
        const char* text;
        int64_t unix;
        int32_t nanos;
        int32_t offset;
    };
    // Text without a zone is read as UTC, and a missing clock part counts as zero, so 23:28 lies
    // 28 s before the sample. A tenth fraction digit is dropped. The offset +05:53:28 is 18000 +
    // 3180 + 28 = 21208 s. Second 60 lands on 23:29:00, 32 s after the sample.
    const Case cases[] = {
        {"2026-12-20T23:28:28Z", kSample, 0, 0},
        {"2026-12-20T23:28:28.123456789Z", kSample, 123456789, 0},
        {"2026-12-21T04:58:28.5+05:30", kSample, 500000000, 19800},
        {"2026-12-20 16:28:28-07:00", kSample, 0, -25200},
        {"2026-12-20 23:28:28.123456+00", kSample, 123456000, 0},
        {"2026-12-21 04:58:28.123456+05:30", kSample, 123456000, 19800},
        {"2026-12-20 23:28:28", kSample, 0, 0},
        {"2026-12-20 23:28", kSample - 28, 0, 0},
        {"2026-12-20", kSample - 23 * 3600 - 28 * 60 - 28, 0, 0},
        {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0},
        {"0001-01-01 00:00:00+00:00", Time::kZeroUnixSeconds, 0, 0},
        {"2026-12-20T23:28:28.1234567891Z", kSample, 123456789, 0},
        {"2026-12-21 05:21:56+05:53:28", kSample, 0, 21208},
        {"2026-12-20T23:28:60Z", kSample + 32, 0, 0},  // a leap second reads as the next one
    };
    for (const auto& c : cases) {
        const auto t = ParseTime(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(t->unixSeconds, c.unix) << c.text;
        EXPECT_EQ(t->nanos, c.nanos) << c.text;
        EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
    }
}

TEST(TimeParse, RejectsMalformedText) {
    // A day the month does not have is refused, not carried into the next month, and text left
    // over after a complete time is refused too.
    for (const char* text :
         {"", "2026", "2026-13-01", "2026-02-30", "2026-12-20T25:00:00Z", "2026-12-20T23:28:28.Z",
          "2026-12-20T23:28:28+5", "2026-12-20T23:28:28Zjunk", "infinity", "20261220"}) {
        EXPECT_FALSE(ParseTime(text).has_value()) << text;
    }
}

TEST(TimeParse, RoundTripsWhatItFormats) {
    // The offsets are whole minutes, since one with odd seconds is written in UTC and would come
    // back unequal. The last value is the final second of year 9999, the end of what a four-digit
    // year can hold.
    for (const Time& t : {Time{}, Time{kSample, 987654321, 3600}, Time{kSample, 0, -34200},
                          Time{253402300799, 999999999, 0}}) {
        const auto fromRfc = ParseTime(FormatRFC3339(t));
        const auto fromSqlite = ParseTime(FormatSQLiteTime(t));
        ASSERT_TRUE(fromRfc && fromSqlite);
        EXPECT_EQ(*fromRfc, t);
        EXPECT_EQ(*fromSqlite, t);
    }
}

TEST(TimeNow, CarriesTheLocalOffset) {
    const Time now = Time::Now();
    tm local{};
    // The local offset is looked up for the same second that now holds, so a clock change between
    // two readings cannot upset the comparison.
    const time_t secs = now.unixSeconds;
    localtime_r(&secs, &local);
    EXPECT_EQ(now.offsetSeconds, local.tm_gmtoff);
    EXPECT_GE(now.nanos, 0);
    EXPECT_LT(now.nanos, 1000000000);
    EXPECT_FALSE(now.IsZero());
}

TEST(TimeCompare, SameInstantIgnoresTheZone) {
    const Time utc{kSample, 5, 0};
    const Time india{kSample, 5, 19800};
    EXPECT_TRUE(utc.SameInstant(india));
    // Equality includes the offset, which is why the round trip above also proves that the zone is
    // kept.
    EXPECT_NE(utc, india);
    EXPECT_FALSE(utc.SameInstant(Time{kSample, 6, 0}));
}

}  // namespace
}  // namespace quorvane::fmt
