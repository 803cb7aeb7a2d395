#pragma once
// The in-memory log: a fixed ring of the latest entries, read by the API's logs route.
// Entries go nowhere else (not to stderr, not to a file) and are lost when the process ends.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/models/field.hpp"
#include "internal/platform/fmt/time.hpp"

namespace quorvane::engine {

// "INFO", "WARN" or "ERROR"; any other text is stored unchanged.
using LogLevel = std::string;

struct LogEntry {
    fmt::Time Timestamp;  // local wall clock when the entry was stored
    LogLevel Level;
    std::string Message;  // formatted by the caller
};

// A ring of `capacity` slots, allocated once. Writers and readers hold `mu` for their whole
// run; `mu` is a leaf lock and nothing else runs under it.
class LogBuffer {
  public:
    // `capacity` below 1 is taken as 1, so the ring index never divides by zero.
    explicit LogBuffer(int64_t capacity);
    LogBuffer(const LogBuffer&) = delete;
    LogBuffer& operator=(const LogBuffer&) = delete;

    void Info(std::string message);
    void Warn(std::string message);
    void Error(std::string message);

    // Copies of all stored entries, oldest first; empty (never null) when nothing was logged.
    std::vector<LogEntry> GetLogs() const;

  private:
    friend class LogBufferAccess;  // tests store levels other than the three
    void addLog(LogLevel level, std::string message);

    mutable std::mutex mu;
    std::unique_ptr<LogEntry[]> logs;  // `capacity` slots, overwritten in place
    int64_t capacity;                  // >= 1
    int64_t head = 0;                  // slot the next entry goes to, 0 .. capacity-1
    int64_t count = 0;                 // slots in use, stops at capacity
};

std::unique_ptr<LogBuffer> NewLogBuffer(int64_t capacity);

// The process-wide buffer of 1000 entries. Made on first use and never destroyed, so it is
// safe from any static initialiser and from threads still running at exit.
LogBuffer& Logger();

}  // namespace quorvane::engine

namespace quorvane::models {

template <>
struct Table<engine::LogEntry> {
    using R = engine::LogEntry;
    static constexpr std::string_view name = "log_entries";  // JSON form only, never stored
    static constexpr auto fields =
        std::make_tuple(field("timestamp", &R::Timestamp), field("level", &R::Level),
                        field("message", &R::Message));
};

}  // namespace quorvane::models
