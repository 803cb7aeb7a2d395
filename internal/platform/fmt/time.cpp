/*
 * Turns instants into RFC 3339 or SQLite text and reads such text back. unixSeconds always counts
 * in UTC; the offset is added just before the calendar fields are computed for output, and
 * subtracted after they are read. Both formatters first pass the time through InWritableZone, then
 * append the wall clock and the zone. ParseTime moves one Reader over the date, the optional clock
 * and the optional zone, in that order, and succeeds only if nothing is left.
 */
#include "internal/platform/fmt/time.hpp"

#include <time.h>

#include <cstdio>

#include "internal/platform/fmt/civil.hpp"

namespace quorvane::fmt {
namespace {

// Writes "YYYY-MM-DD" + sep + "HH:MM:SS" and the trimmed fraction of the wall clock in t's zone.
void AppendWallClock(std::string& out, const Time& t, char sep) {
    const CivilTime c = ToCivil(t.unixSeconds + t.offsetSeconds);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d%c%02d:%02d:%02d",
                          static_cast<long long>(c.year), c.month, c.day, sep, c.hour, c.minute,
                          c.second);
    out.append(buf, static_cast<size_t>(n));
    if (t.nanos == 0) return;
    // Nine padded digits keep the place values while zeros are trimmed from the right: 500000000
    // becomes ".500000000", then ".5".
    n = std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string_view frac(buf, static_cast<size_t>(n));
    while (frac.size() > 1 && frac.back() == '0') frac.remove_suffix(1);
    if (frac.size() > 1) out.append(frac);
}

void AppendOffset(std::string& out, int32_t offsetSeconds) {
    const char sign = offsetSeconds < 0 ? '-' : '+';
    // Hours and minutes come from the magnitude, so the sign appears once: -12600 gives 12600,
    // thus 3 and 210 % 60 = 30, written "-03:30".
    const int32_t abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, abs / 3600, (abs / 60) % 60);
    out.append(buf, static_cast<size_t>(n));
}

// A tiny cursor over the text being parsed.
struct Reader {
    std::string_view s;
    size_t pos = 0;

    bool Done() const { return pos == s.size(); }
    bool Peek(char c) const { return pos < s.size() && s[pos] == c; }
    bool Take(char c) {
        if (!Peek(c)) return false;
        ++pos;
        return true;
    }
    // Exactly n decimal digits.
    bool Digits(size_t n, int64_t& v) {
        // The length is checked before any access, and `pos` moves only on success; `v` may hold a
        // partial value after a failure.
        if (s.size() - pos < n) return false;
        v = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos += n;
        return true;
    }
};

// Succeeds with 0 when there is no fraction, but a point or comma without digits fails.
bool ReadFraction(Reader& r, int32_t& nanos) {
    nanos = 0;
    if (!r.Take('.') && !r.Take(',')) return true;
    int digits = 0;
    while (r.pos < r.s.size() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9') {
        // Digits past the ninth are consumed but dropped, so the value is cut, not rounded, and
        // cannot overflow.
        if (digits < 9) nanos = nanos * 10 + (r.s[r.pos] - '0');
        ++digits;
        ++r.pos;
    }
    if (digits == 0) return false;
    // Scales short fractions up to nanoseconds: ".25" leaves 25 after two digits, and seven more
    // factors of ten make 250000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
    return true;
}

// "Z", "±HH", "±HH:MM", "±HHMM" or "±HH:MM:SS"; no zone at all means UTC.
bool ReadZone(Reader& r, int32_t& offset) {
    offset = 0;
    if (r.Done() || r.Take('Z') || r.Take('z')) return true;
    // The sign is only looked at here, because the Take calls below consume it.
    const bool negative = r.Peek('-');
    if (!r.Take('+') && !r.Take('-')) return false;
    int64_t h = 0, m = 0, sec = 0;
    if (!r.Digits(2, h)) return false;
    if (r.Take(':')) {
        if (!r.Digits(2, m)) return false;
        // Seconds are read only after a second colon; without one `sec` stays 0.
        if (r.Take(':') && !r.Digits(2, sec)) return false;
    } else if (!r.Done() && !r.Digits(2, m)) {
        return false;
    }
    if (h > 23 || m > 59 || sec > 59) return false;
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800.
    offset = static_cast<int32_t>(h * 3600 + m * 60 + sec);
    if (negative) offset = -offset;
    return true;
}

bool ReadClock(Reader& r, CivilTime& c, int32_t& nanos) {
    int64_t h = 0, m = 0, s = 0;
    if (!r.Digits(2, h) || !r.Take(':') || !r.Digits(2, m)) return false;
    // Seconds may be absent, and a fraction is accepted only after them.
    if (r.Take(':') && (!r.Digits(2, s) || !ReadFraction(r, nanos))) return false;
    if (h > 23 || m > 59 || s > 60) return false;  // 60: a leap second, folded below
    c.hour = static_cast<int>(h);
    c.minute = static_cast<int>(m);
    c.second = static_cast<int>(s);
    return true;
}

// Offsets are written in whole minutes; an instant taken in a zone with an offset of odd seconds
// (historic local mean time) is written in UTC so that the text still names the same instant.
Time InWritableZone(const Time& t) {
    // An offset of 1172 seconds leaves 32 over whole minutes, so that time is written in UTC.
    return t.offsetSeconds % 60 == 0 ? t : Time{t.unixSeconds, t.nanos, 0};
}

}  // namespace

Time Time::Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    const time_t secs = ts.tv_sec;
    localtime_r(&secs, &local);
    return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec),
                static_cast<int32_t>(local.tm_gmtoff)};
}

std::string FormatRFC3339(const Time& time) {
    const Time t = InWritableZone(time);
    std::string out;
    out.reserve(35);
    AppendWallClock(out, t, 'T');
    if (t.offsetSeconds == 0) {
        out.push_back('Z');
    } else {
        AppendOffset(out, t.offsetSeconds);
    }
    return out;
}

std::string FormatSQLiteTime(const Time& time) {
    const Time t = InWritableZone(time);
    std::string out;
    out.reserve(35);
    AppendWallClock(out, t, ' ');
    AppendOffset(out, t.offsetSeconds);
    return out;
}

std::optional<Time> ParseTime(std::string_view text) {
    Reader r{text};
    int64_t y = 0, mo = 0, d = 0;
    if (!r.Digits(4, y) || !r.Take('-') || !r.Digits(2, mo) || !r.Take('-') || !r.Digits(2, d))
        return std::nullopt;
    // The month is checked before DaysInMonth is called with it.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, static_cast<int>(mo))) return std::nullopt;
    CivilTime c{y, static_cast<int>(mo), static_cast<int>(d), 0, 0, 0};
    Time t;
    // A date without a clock is taken as midnight.
    if (r.Take('T') || r.Take('t') || r.Take(' ')) {
        if (!ReadClock(r, c, t.nanos)) return std::nullopt;
    }
    if (!ReadZone(r, t.offsetSeconds) || !r.Done()) return std::nullopt;
    // The fields are local to the offset, so it is taken off: 01:00:00+01:00 on 1970-01-01 is 3600
    // - 3600 = 0.
    t.unixSeconds = FromCivil(c) - t.offsetSeconds;
    return t;
}

}  // namespace quorvane::fmt
