/*
 * Reads files under /proc at each scrape and turns them into gauge and counter families. Collect
 * sends file texts through parsedFile to the parsers, which answer nullopt when they cannot make
 * sense of the input. addSeries skips a missing value, so an unreadable file costs only the series
 * that depend on it. Nothing is kept from one scrape to the next.
 */
#include "internal/engine/process_collector.hpp"

#include <prometheus/metric_family.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace quorvane::engine {

namespace {

// Reads the digits at the start and ignores what follows them, so "12kB" gives 12. Empty text, a
// leading sign or letter, and a value beyond 64 bits give nullopt.
std::optional<uint64_t> parseUint(std::string_view text) {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    return v;
}

// Cuts the next field off the front of `text`, so repeated calls walk along a line. A newline ends
// a field but is not skipped: a call that starts at one returns an empty field and does not stray
// into the next line.
std::string_view nextField(std::string_view& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return text = {};
    text.remove_prefix(start);
    // The last field may have no separator after it; min turns the resulting npos into the end of
    // the text.
    const size_t end = std::min(text.find_first_of(" \t\n"), text.size());
    const std::string_view field = text.substr(0, end);
    text.remove_prefix(end);
    return field;
}

// parse(contents of path), or nullopt when the file cannot be read.
template <class Parse>
auto parsedFile(const char* path, Parse parse) -> decltype(parse(std::string_view{})) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    // Read until the stream ends, since files under /proc commonly report a size of 0 and the
    // length cannot be asked for beforehand.
    const std::string text(std::istreambuf_iterator<char>(in), {});
    return parse(text);
}

std::optional<double> asDouble(std::optional<uint64_t> v) {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
}

std::optional<uint64_t> countOpenFds() {
    std::error_code ec;
    uint64_t n = 0;
    // Construction and increment both take ec, so a failure ends the loop without an exception,
    // and the partial count is then discarded. The count includes the descriptor the iterator
    // itself holds on the directory.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    if (ec) return std::nullopt;
    return n;
}

void addSeries(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
               prometheus::MetricType type, std::optional<double> value) {
    if (!value) return;
    prometheus::ClientMetric metric;
    // The serializer reads the member that matches the family's type, so a value put in the other
    // one would be exposed as 0.
    if (type == prometheus::MetricType::Counter) {
        metric.counter.value = *value;
    } else {
        metric.gauge.value = *value;
    }
    out.push_back({name, help, type, {metric}});
}

}  // namespace

// The command name stands in parentheses and may contain some itself, so the last closing one is
// searched for: in "7 (a) b) S 1" the fields resume at S.
std::optional<ProcessStat> ParseProcessStat(std::string_view text) {
    // Fields after the command's closing parenthesis start with field 3 (state).
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    // Indexed by the field numbers of the stat line, so 25 elements reach field 24 and the first
    // three stay unused.
    uint64_t fields[25] = {};
    for (int k = 3; k <= 24; ++k) {
        const std::string_view f = nextField(text);
        // A line that ends before field 24 is rejected as a whole, so no figure is reported from a
        // truncated text.
        if (f.empty()) return std::nullopt;
        if (k == 3) continue;  // state letter
        const auto v = parseUint(f);
        // Some fields (priority, nice) may be negative; only the ones read below must parse.
        if (v)
            fields[k] = *v;
        else if (k == 14 || k == 15 || k >= 22)
            return std::nullopt;
    }
    // In the order of ProcessStat's members: user ticks, system ticks, start ticks, virtual bytes,
    // resident pages.
    return ProcessStat{fields[14], fields[15], fields[22], fields[23], fields[24]};
}

std::optional<uint64_t> ParseMaxOpenFiles(std::string_view text) {
    constexpr std::string_view kRow = "Max open files";
    const size_t row = text.find(kRow);
    if (row == std::string_view::npos) return std::nullopt;
    text.remove_prefix(row + kRow.size());
    // The soft limit is the first column after the row's name, the hard limit the second: a row
    // with 1024 and 4096 gives 1024.
    return parseUint(nextField(text));  // "unlimited" does not parse
}

std::optional<uint64_t> ParseBootTime(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t eol = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, eol - pos);
        // The whole first field is compared, so a line that merely contains the word elsewhere
        // does not match. `line` is a view of its own, and consuming it leaves `pos` alone.
        if (nextField(line) == "btime") return parseUint(nextField(line));
        // After a last line without a newline this is one past the size, which ends the loop.
        pos = eol + 1;
    }
    return std::nullopt;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
    using prometheus::MetricType;
    // Converts the kernel's clock ticks to seconds: at 100 ticks per second, 250 user and 50
    // system ticks make 3 seconds of CPU time.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
    const auto stat = parsedFile("/proc/self/stat", ParseProcessStat);
    const auto boot = parsedFile("/proc/stat", ParseBootTime);
    std::vector<prometheus::MetricFamily> out;
    if (stat) {
        addSeries(out, "process_cpu_seconds_total",
                  "Total user and system CPU time spent in seconds.", MetricType::Counter,
                  static_cast<double>(stat->userTicks + stat->systemTicks) / ticks);
        addSeries(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                  MetricType::Gauge, static_cast<double>(stat->residentPages) * pageSize);
        addSeries(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
                  MetricType::Gauge, static_cast<double>(stat->virtualBytes));
    }
    addSeries(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
              asDouble(countOpenFds()));
    addSeries(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
              asDouble(parsedFile("/proc/self/limits", ParseMaxOpenFiles)));
    // The start is recorded relative to boot, so both files are needed: a boot time of 1000 and
    // 500 ticks at 100 per second give 1005.
    if (stat && boot) {
        addSeries(out, "process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                  static_cast<double>(*boot) + static_cast<double>(stat->startTicks) / ticks);
    }
    return out;
}

}  // namespace quorvane::engine
