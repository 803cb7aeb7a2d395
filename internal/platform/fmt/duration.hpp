#pragma once
// Durations as operators read and write them: "1.5ms", "250µs", "2.000314s", "1m3.5s".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::fmt {

// Below one second: the largest of ns, µs (U+00B5), ms that keeps the number at least 1, trailing
// zeros of the fraction dropped. From one second up: hours, minutes and seconds with leading zero
// units left off ("1h0m0s", "1m3.5s"). Zero is "0s"; negative durations start with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// The same notation read back: an optional sign, then one or more decimal numbers (a
// fraction allowed) each with a unit of "ns", "us", "µs", "ms", "s", "m", "h" ("1h30m",
// "2.5s", "-300ms"); "0" alone needs no unit. None for other text or past the range.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quorvane::fmt
