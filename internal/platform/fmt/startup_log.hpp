#pragma once
// Start-up lines on stderr, before the in-memory log buffer exists.

#include <string_view>

namespace quorvane::fmt {

// Writes "YYYY/MM/DD HH:MM:SS message\n" in local time to stderr with a single write, so lines
// from several threads never interleave.
void LogStartup(std::string_view message);

}  // namespace quorvane::fmt
