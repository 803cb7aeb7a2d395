#pragma once
// The standard process series (CPU time, memory, file descriptors, start time), read from
// /proc at every scrape.

#include <prometheus/collectable.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::engine {

// The fields of /proc/<pid>/stat that the series need, in the units the kernel writes.
struct ProcessStat {
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
    uint64_t startTicks = 0;  // clock ticks after boot
    uint64_t virtualBytes = 0;
    uint64_t residentPages = 0;
};

// nullopt when the text is not a stat line (a command name may hold spaces and parentheses).
std::optional<ProcessStat> ParseProcessStat(std::string_view text);
// The soft "Max open files" limit of /proc/<pid>/limits; nullopt when absent or unlimited.
std::optional<uint64_t> ParseMaxOpenFiles(std::string_view text);
// The "btime" line of /proc/stat: boot time in seconds since the epoch.
std::optional<uint64_t> ParseBootTime(std::string_view text);

class ProcessCollector final : public prometheus::Collectable {
  public:
    // prometheus::Collectable: a series whose source cannot be read is left out.
    std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace quorvane::engine
