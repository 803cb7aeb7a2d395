#pragma once
// A wall-clock instant with nanosecond resolution and the zone offset it was taken in.
// The zero value is 0001-01-01 00:00:00 UTC, the "never set" time of the records.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::fmt {

struct Time {
    static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

    int64_t unixSeconds = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
    int32_t nanos = 0;                       // 0 .. 999'999'999
    int32_t offsetSeconds = 0;               // zone offset east of UTC

    bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
    // The same instant compares equal whatever zone it is written in.
    bool SameInstant(const Time& o) const {
        return unixSeconds == o.unixSeconds && nanos == o.nanos;
    }
    bool operator==(const Time&) const = default;

    // The current time in the process's local zone.
    static Time Now();
};

// "2006-01-02T15:04:05.999999999Z07:00": fraction trimmed, "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// "2006-01-02 15:04:05.999999999-07:00": the SQLite column text, offset always numeric.
std::string FormatSQLiteTime(const Time& t);
// Reads RFC 3339 text, the SQLite column text and PostgreSQL's timestamptz output
// ("2006-01-02 15:04:05.999999+01" and "+01:30"). nullopt when the text is none of these.
std::optional<Time> ParseTime(std::string_view text);

}  // namespace quorvane::fmt
