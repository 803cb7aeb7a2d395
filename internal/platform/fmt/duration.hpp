#pragma once
// Durations as operators read them in reports: "1.5ms", "250µs", "2.000314s", "1m3.5s".

#include <chrono>
#include <string>

namespace quorvane::fmt {

// Below one second: the largest of ns, µs (U+00B5), ms that keeps the number at least 1, trailing
// zeros of the fraction dropped. From one second up: hours, minutes and seconds with leading zero
// units left off ("1h0m0s", "1m3.5s"). Zero is "0s"; negative durations start with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quorvane::fmt
