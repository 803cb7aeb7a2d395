#include <exception>

#include "internal/api/api.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/logs.hpp"
#include "internal/engine/metrics.hpp"
#include "internal/models/json_form.hpp"
#include "internal/orm/db.hpp"
#include "internal/platform/json/serialize.hpp"

namespace quorvane::api {

Task Server::getBackends(Response& w, const Request&) {
    auto backends = co_await blocking([this] { return db->Find<models::BackendServer>(); });
    if (!backends) {
        writeError(w, 500, backends.error().message);
        co_return;
    }
    respondJSON(w, models::ToJson(*backends));
}

Task Server::getMetricsOverview(Response& w, const Request&) {
    // A failed query counts as no backends; the traffic figures are still worth showing.
    const auto [healthy, total] = co_await blocking([this] {
        auto backends = db->Find<models::BackendServer>();
        std::pair<int64_t, int64_t> counts{0, 0};
        if (backends) {
            for (const auto& b : *backends) {
                ++counts.second;
                if (engine->GetHealthState(b.ID)) ++counts.first;
            }
        }
        return counts;
    });
    respondJSON(w, models::ToJson(engine::Metrics().GetOverview(healthy, total)));
}

// The ring is copied under its leaf lock, held only for the copy: fine on the event loop.
Task Server::getLogs(Response& w, const Request&) {
    w.SetHeader("Content-Type", "application/json");
    try {
        w.body = json::Serialize(models::ToJson(engine::Logger().GetLogs()));
        w.body.push_back('\n');
    } catch (const std::exception&) {  // out of memory for a full ring of long messages
        writeError(w, 500, "Failed to encode logs");
    }
    co_return;
}

}  // namespace quorvane::api
