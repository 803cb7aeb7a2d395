/*
 * Fills the server time limits from environment variables, keeping the built-in default where one
 * is unset or unusable, and derives from them how often deadlines are checked.
 */
#include "internal/platform/http/server_limits.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "internal/platform/fmt/duration.hpp"
#include "internal/platform/fmt/startup_log.hpp"

namespace quorvane::http {
namespace {

void ReadSetting(const char* name, ServerLimits::Duration& limit) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return;
    const auto parsed = fmt::ParseDuration(text);
    if (!parsed || parsed->count() < 0) {
        // `limit` still holds its default here, so the message names the value that stays in
        // force.
        fmt::LogStartup(std::string("invalid ") + name + " \"" + text + "\", using " +
                        fmt::FormatDuration(limit));
        return;
    }
    limit = *parsed;
}

}  // namespace

const ServerLimits& ServerLimits::FromProcess() {
    // Initialised once, thread-safely, by the first call; later environment changes have no
    // effect.
    static const ServerLimits limits = [] {
        ServerLimits l;
        ReadSetting("QUORVANE_TLS_HANDSHAKE_TIMEOUT", l.tlsHandshake);
        ReadSetting("QUORVANE_HTTP_HEADER_TIMEOUT", l.header);
        ReadSetting("QUORVANE_HTTP_IDLE_TIMEOUT", l.idle);
        return l;
    }();
    return limits;
}

ServerLimits::Duration ServerLimits::CheckEvery() const {
    Duration shortest = std::chrono::seconds(1);
    for (Duration limit : {tlsHandshake, header, idle}) {
        // Limits that are off are skipped, as their zero would win the minimum. A 2s limit gives
        // 500ms; the defaults stay at 1s.
        if (limit.count() > 0) shortest = std::min(shortest, limit / 4);
    }
    // The floor bounds the tick rate: a 20ms limit would give 5ms, raised to 10ms.
    return std::max<Duration>(shortest, std::chrono::milliseconds(10));
}

}  // namespace quorvane::http
