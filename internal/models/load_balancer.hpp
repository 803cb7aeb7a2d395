/*
 * Describes a listener as a struct plus the field table that the generic SQL and JSON code works
 * from. Flags on the entries decide where a member appears: in a column, in JSON or in both. The
 * backend group occurs twice, as a stored id and as a linked record that travels with its owner.
 * Run-time values reach clients through JSON but have no column.
 */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <boost/json/value.hpp>

#include "internal/models/backend_group.hpp"
#include "internal/models/field.hpp"
#include "internal/platform/fmt/time.hpp"

namespace quorvane::models {

// One configured listener.
struct LoadBalancer {
    uint64_t ID = 0;
    fmt::Time CreatedAt;
    fmt::Time UpdatedAt;
    // Empty while the row is live. Once deletion has stamped it, reads skip the row, though it
    // stays in the table.
    std::optional<fmt::Time> DeletedAt;
    std::string Name;
    std::string Protocol;
    std::string ListenIP;
    int64_t ListenPort = 0;
    std::string Algorithm;
    // The stored side of the link. On PostgreSQL it must name an existing group, so an insert that
    // leaves it 0 fails.
    uint64_t BackendGroupID = 0;
    // The type is qualified because the member has the same name, which would otherwise change its
    // meaning inside the class. JSON nests the whole group here.
    models::BackendGroup BackendGroup;
    bool SSLEnabled = false;
    bool AutoSSL = false;
    std::string CertPath;
    std::string KeyPath;
    std::string CertData;
    std::string KeyData;
    bool ACMEEnabled = false;
    std::string ACMEEmail;
    std::string ACMEDomains;
    std::string ACMEStatus;  // run time: filled by the load balancer list
    std::string ACMEError;   // run time: filled by the load balancer list
    bool HTTP3Enabled = false;
    bool BackendHTTP2Enabled = false;
    bool ProxyProtocolEnabled = false;
    int64_t ProxyProtocolVersion = 0;
    bool StickySessionsEnabled = false;
    std::string StickySessionType;
    // Run time: traffic figures; keys written in ascending order, left out when empty.
    std::map<std::string, boost::json::value> Metrics;
};

template <>
struct Table<LoadBalancer> {
    using R = LoadBalancer;
    static constexpr std::string_view name = "load_balancers";
    // Tuple order is also the order of the JSON keys. A proxy_protocol_version of 0 becomes 2 on
    // insert, even when proxy_protocol_enabled is false.
    static constexpr auto fields = std::make_tuple(
        field("id", &R::ID, kPrimaryKey), field("created_at", &R::CreatedAt, kCreatedAt),
        field("updated_at", &R::UpdatedAt, kUpdatedAt),
        field("deleted_at", &R::DeletedAt, kNoJson | kIndexed | kSoftDelete),
        field("name", &R::Name), field("protocol", &R::Protocol),
        field("listen_ip", &R::ListenIP), field("listen_port", &R::ListenPort),
        field("algorithm", &R::Algorithm), field("backend_group_id", &R::BackendGroupID),
        field("backend_group", &R::BackendGroup, kLinked),
        field("ssl_enabled", &R::SSLEnabled), field("auto_ssl", &R::AutoSSL),
        field("cert_path", &R::CertPath), field("key_path", &R::KeyPath),
        field("cert_data", &R::CertData), field("key_data", &R::KeyData),
        field("acme_enabled", &R::ACMEEnabled), field("acme_email", &R::ACMEEmail),
        field("acme_domains", &R::ACMEDomains), field("acme_status", &R::ACMEStatus, kNotStored),
        field("acme_error", &R::ACMEError, kNotStored),
        field("http3_enabled", &R::HTTP3Enabled),
        field("backend_http2_enabled", &R::BackendHTTP2Enabled),
        field("proxy_protocol_enabled", &R::ProxyProtocolEnabled),
        field("proxy_protocol_version", &R::ProxyProtocolVersion, 0, 2),
        field("sticky_sessions_enabled", &R::StickySessionsEnabled),
        field("sticky_session_type", &R::StickySessionType),
        field("metrics", &R::Metrics, kNotStored | kOmitEmpty));
    // Here the owner of the link also holds the key column, so the group must be inserted before
    // the load balancer.
    static constexpr std::array<ForeignKey, 1> foreignKeys{
        {{"fk_load_balancers_backend_group", "backend_group_id", "backend_groups", "id"}}};
};

}  // namespace quorvane::models
