#pragma once
// Load balancer records and log look-ups for tests of the HTTP front end and its certificates.

#include <string>
#include <vector>

#include "internal/engine/logs.hpp"
#include "internal/models/load_balancer.hpp"

namespace quorvane::frontendtest {

inline models::LoadBalancer Record(std::string name, int64_t port) {
    models::LoadBalancer lb;
    lb.ID = 7;
    lb.Name = std::move(name);
    lb.Protocol = "http";
    lb.ListenIP = "127.0.0.1";
    lb.ListenPort = port;
    lb.BackendGroup.Backends.emplace();
    return lb;
}

// Entries logged since `from` (an index into the log) whose message begins with `prefix`.
inline std::vector<std::string> LoggedSince(std::size_t from, const std::string& level,
                                            const std::string& prefix) {
    std::vector<std::string> out;
    auto logs = engine::Logger().GetLogs();
    for (std::size_t i = from; i < logs.size(); ++i) {
        if (logs[i].Level == level && logs[i].Message.rfind(prefix, 0) == 0) {
            out.push_back(logs[i].Message);
        }
    }
    return out;
}

inline std::size_t LogMark() {
    return engine::Logger().GetLogs().size();
}

}  // namespace quorvane::frontendtest
