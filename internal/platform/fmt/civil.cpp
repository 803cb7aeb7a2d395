/*
 * Converts between Unix seconds and calendar fields in integer arithmetic. Both directions split
 * days into 400-year eras of 146097 days, with years starting in March so that a leap day comes
 * last. Floored division extends this to dates before 1970.
 */
#include "internal/platform/fmt/civil.hpp"

namespace quorvane::fmt {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity: second -1 falls on day -1, leaving 86399 as its second of day.
int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a civil date (eras of 400 years, March-based years).
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // January and February count to the previous year: 1970-01-01 becomes year 1969, day 306, and
    // yields 0.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

CivilTime ToCivil(int64_t seconds) {
    const int64_t days = FloorDiv(seconds, kSecondsPerDay);
    const int64_t secOfDay = seconds - days * kSecondsPerDay;
    const int64_t z = days + 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // Leap days come out before the division: the era's last day, 146096, gives 145999 / 365 =
    // 399, not 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    CivilTime c;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = yoe + era * 400 + (c.month <= 2);
    c.hour = static_cast<int>(secOfDay / 3600);
    c.minute = static_cast<int>(secOfDay / 60 % 60);
    c.second = static_cast<int>(secOfDay % 60);
    return c;
}

int64_t FromCivil(const CivilTime& c) {
    return DaysFromCivil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 +
           c.second;
}

// `month` must be 1 to 12, since it indexes the table directly.
int DaysInMonth(int64_t year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace quorvane::fmt
