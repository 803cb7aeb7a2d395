/*
 * Builds a start-up line with its local time stamp in memory, then writes it straight to the
 * stderr descriptor, past any stdio buffer.
 */
#include "internal/platform/fmt/startup_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/platform/fmt/civil.hpp"
#include "internal/platform/fmt/time.hpp"

namespace quorvane::fmt {

void LogStartup(std::string_view message) {
    const Time now = Time::Now();
    // ToCivil knows no zones, so the offset is added first to get local fields.
    const CivilTime c = ToCivil(now.unixSeconds + now.offsetSeconds);
    char stamp[32];
    // A four-digit year gives 20 characters, the trailing space included, which fits the buffer.
    const int n =
        std::snprintf(stamp, sizeof stamp, "%04lld/%02d/%02d %02d:%02d:%02d ",
                      static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
    std::string line;
    line.reserve(static_cast<size_t>(n) + message.size() + 1);
    line.append(stamp, static_cast<size_t>(n));
    line.append(message);
    line.push_back('\n');
    // One write per line; the loop only finishes a write that a signal or a pipe cut short.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0 && errno == EINTR) continue;
        // A failed write drops the rest of the line without a report.
        if (w <= 0) return;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

}  // namespace quorvane::fmt
