#include <exception>

#include "internal/api/api.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/logs.hpp"
#include "internal/engine/metrics.hpp"
#include "internal/models/json_form.hpp"
#include "internal/orm/db.hpp"
#include "internal/platform/json/serialize.hpp"

namespace quorvane::api {

void Server::getBackends(Response& w, const Request&) {
    auto backends = db->Find<models::BackendServer>();
    if (!backends) {
        writeError(w, 500, backends.error().message);
        return;
    }
    respondJSON(w, models::ToJson(*backends));
}

void Server::getMetricsOverview(Response& w, const Request&) {
    // A failed query counts as no backends; the traffic figures are still worth showing.
    auto backends = db->Find<models::BackendServer>();
    int64_t total = 0, healthy = 0;
    if (backends) {
        for (const auto& b : *backends) {
            ++total;
            if (engine->GetHealthState(b.ID)) ++healthy;
        }
    }
    respondJSON(w, models::ToJson(engine::Metrics().GetOverview(healthy, total)));
}

void Server::getLogs(Response& w, const Request&) {
    w.SetHeader("Content-Type", "application/json");
    try {
        w.body = json::Serialize(models::ToJson(engine::Logger().GetLogs()));
        w.body.push_back('\n');
    } catch (const std::exception&) {  // out of memory for a full ring of long messages
        writeError(w, 500, "Failed to encode logs");
    }
}

}  // namespace quorvane::api
