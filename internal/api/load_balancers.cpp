#include <charconv>
#include <optional>

#include "internal/api/api.hpp"
#include "internal/api/secret_mask.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/metrics.hpp"
#include "internal/models/json_form.hpp"
#include "internal/orm/db.hpp"

namespace quorvane::api {
namespace {

using models::BackendGroup;
using models::BackendServer;
using models::LoadBalancer;

// What an update may change, each field whole; the id, creation time and group reference stay.
void copyEditableFields(LoadBalancer& in, LoadBalancer& stored) {
    stored.Name = std::move(in.Name);
    stored.ListenIP = std::move(in.ListenIP);
    stored.ListenPort = in.ListenPort;
    stored.Protocol = std::move(in.Protocol);
    stored.Algorithm = std::move(in.Algorithm);
    stored.SSLEnabled = in.SSLEnabled;
    stored.AutoSSL = in.AutoSSL;
    stored.CertPath = std::move(in.CertPath);
    stored.KeyPath = std::move(in.KeyPath);
    stored.CertData = std::move(in.CertData);
    stored.KeyData = unmaskSecret(std::move(in.KeyData), stored.KeyData);
    stored.ACMEEnabled = in.ACMEEnabled;
    stored.ACMEEmail = std::move(in.ACMEEmail);
    stored.ACMEDomains = std::move(in.ACMEDomains);
    stored.HTTP3Enabled = in.HTTP3Enabled;
    stored.BackendHTTP2Enabled = in.BackendHTTP2Enabled;
    stored.ProxyProtocolEnabled = in.ProxyProtocolEnabled;
    stored.ProxyProtocolVersion = in.ProxyProtocolVersion;
    stored.StickySessionsEnabled = in.StickySessionsEnabled;
    stored.StickySessionType = std::move(in.StickySessionType);
}

// The group an update writes into: the stored one renamed, or, for a load balancer without
// one, a new group that the load balancer is pointed at.
Status writeGroup(orm::Tx& tx, LoadBalancer& stored, std::string name) {
    BackendGroup group{stored.BackendGroup.ID, std::move(name), std::nullopt};
    if (group.ID == 0) {
        if (Status st = tx.Insert(group); !st) return st;
        stored.BackendGroupID = group.ID;
    } else if (Status st = tx.Save(group); !st) {
        return st;
    }
    stored.BackendGroup = BackendGroup{};  // written above; the load balancer row goes alone
    return {};
}

// The group's backends replaced by the input's, each a new row under the insertion defaults.
Status replaceBackends(orm::Tx& tx, uint64_t groupID, std::vector<BackendServer> backends) {
    if (Status st = tx.Delete<BackendServer>({"group_id = ?", {groupID}}); !st) return st;
    for (BackendServer& b : backends) {
        b.ID = 0;
        b.GroupID = groupID;
        if (Status st = tx.Insert(b); !st) return st;
    }
    return {};
}

std::optional<uint64_t> parseID(std::string_view text) {
    uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return id;
}

}  // namespace

Task Server::handleLoadBalancers(Response& w, const Request& r) {
    if (r.method == "GET") {
        co_await getLoadBalancers(w, r);
    } else if (r.method == "POST") {
        co_await createLoadBalancer(w, r);
    } else {
        writeError(w, 405, "Method not allowed");
    }
}

Task Server::getLoadBalancers(Response& w, const Request&) {
    auto lbs = co_await blocking([this]() -> Result<std::vector<LoadBalancer>> {
        auto found = db->Find<LoadBalancer>({}, orm::Preload::BackendGroupBackends);
        if (!found) return found;
        for (LoadBalancer& lb : *found) {
            lb.Metrics = engine::Metrics().GetMetricsForLB(lb.ID);
            if (lb.BackendGroup.Backends) {
                for (BackendServer& b : *lb.BackendGroup.Backends) {
                    b.Status = engine->GetHealthState(b.ID) ? "UP" : "DOWN";
                }
            }
            lb.KeyData = maskSecret(lb.KeyData);
        }
        return found;
    });
    if (!lbs) {
        writeError(w, 500, lbs.error().message);
        co_return;
    }
    // Waits while a reload holds the engine's lock: on a pool of its own, so a long reload
    // delays only list calls.
    co_await OffLoop(engineWaitPool, [this, &lbs] {
        for (LoadBalancer& lb : *lbs) {
            std::tie(lb.ACMEStatus, lb.ACMEError) = engine->GetACMEStatus(lb.ID);
        }
    });
    respondJSON(w, models::ToJson(*lbs));
}

Task Server::createLoadBalancer(Response& w, const Request& r) {
    auto lb = models::DecodeBody<LoadBalancer>(r.body);
    if (!lb) {
        writeError(w, 400, lb.error().message);
        co_return;
    }
    if (Status st = co_await blocking([this, &lb] { return db->Insert(*lb); }); !st) {
        writeError(w, 500, st.error().message);
        co_return;
    }
    startReload();
    w.status = 201;
}

Task Server::updateLoadBalancer(Response& w, const Request& r) {
    auto input = models::DecodeBody<LoadBalancer>(r.body);
    if (!input) {
        writeError(w, 400, input.error().message);
        co_return;
    }
    bool found = false;
    // One transaction: a 200 means the record, its group and every backend were stored.
    Status stored = co_await blocking([&] {
        return db->Transaction([&](orm::Tx& tx) -> Status {
            auto current =
                tx.First<LoadBalancer>(orm::ById(input->ID), orm::Preload::BackendGroupBackends);
            if (!current) return current.error();
            if (!current->has_value()) return Error{"not found"};
            found = true;
            LoadBalancer& lb = current->value();
            copyEditableFields(*input, lb);
            if (Status st = writeGroup(tx, lb, std::move(input->BackendGroup.Name)); !st) return st;
            if (Status st = tx.Save(lb); !st) return st;
            return replaceBackends(
                tx, lb.BackendGroupID,
                input->BackendGroup.Backends.value_or(std::vector<BackendServer>{}));
        });
    });
    if (!found) {
        writeError(w, 404, "Load balancer not found");
        co_return;
    }
    if (!stored) {
        writeError(w, 500, stored.error().message);
        co_return;
    }
    startReload();
}

Task Server::deleteLoadBalancer(Response& w, const Request& r) {
    const std::string id = r.QueryValue("id");
    if (id.empty()) {
        writeError(w, 400, "Missing id");
        co_return;
    }
    // Text that is no decimal identifier names no load balancer, so there is nothing to delete.
    if (const auto parsed = parseID(id)) {
        Status st = co_await blocking(
            [this, parsed] { return db->Delete<LoadBalancer>(orm::ById(*parsed)); });
        if (!st) {
            writeError(w, 500, st.error().message);
            co_return;
        }
    }
    startReload();
}

}  // namespace quorvane::api
