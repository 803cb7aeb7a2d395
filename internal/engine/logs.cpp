/*
 * Keeps the newest log entries in a ring: the three level methods go through addLog, which
 * overwrites the slot at head, and GetLogs copies the slots out by age under the same mutex.
 * Logger gives its callers one shared ring.
 */
#include "internal/engine/logs.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::engine {

LogBuffer::LogBuffer(int64_t cap)
    : logs(std::make_unique<LogEntry[]>(static_cast<size_t>(std::max<int64_t>(cap, 1)))),
      capacity(std::max<int64_t>(cap, 1)) {}

void LogBuffer::Info(std::string message) {
    addLog("INFO", std::move(message));
}
void LogBuffer::Warn(std::string message) {
    addLog("WARN", std::move(message));
}
void LogBuffer::Error(std::string message) {
    addLog("ERROR", std::move(message));
}

void LogBuffer::addLog(LogLevel level, std::string message) {
    std::lock_guard lock(mu);
    LogEntry& slot = logs[head];
    slot.Timestamp = fmt::Time::Now();
    // Swapping hands the overwritten texts back to the caller's temporaries, so the old
    // buffers are freed after the lock is released.
    slot.Level.swap(level);
    slot.Message.swap(message);
    head = (head + 1) % capacity;
    if (count < capacity) ++count;
}

std::vector<LogEntry> LogBuffer::GetLogs() const {
    std::lock_guard lock(mu);
    std::vector<LogEntry> result;
    result.reserve(static_cast<size_t>(count));
    // Until the ring is full the oldest entry sits in slot 0; after that it is the one head will
    // overwrite next. With capacity 3 and four entries stored, head is 1, so slots 1, 2 and 0 are
    // copied in that order.
    const int64_t first = count < capacity ? 0 : head;
    for (int64_t i = 0; i < count; ++i) result.push_back(logs[(first + i) % capacity]);
    return result;
}

std::unique_ptr<LogBuffer> NewLogBuffer(int64_t capacity) {
    return std::make_unique<LogBuffer>(capacity);
}

LogBuffer& Logger() {
    static LogBuffer* const buffer = NewLogBuffer(1000).release();
    return *buffer;
}

}  // namespace quorvane::engine
