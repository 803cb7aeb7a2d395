#pragma once
// Proleptic Gregorian calendar arithmetic on seconds since the Unix epoch, without a zone database.

#include <cstdint>

namespace quorvane::fmt {

struct CivilTime {
    int64_t year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;  // 0..60; 60 counts as the next minute's 0
};

// Wall-clock fields of the given seconds since 1970-01-01T00:00:00 (already shifted into a zone).
CivilTime ToCivil(int64_t seconds);
// The inverse of ToCivil.
int64_t FromCivil(const CivilTime& c);
int DaysInMonth(int64_t year, int month);

}  // namespace quorvane::fmt
