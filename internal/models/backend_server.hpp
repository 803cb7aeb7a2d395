/*
 * Describes a backend server twice: a plain struct, and a table of fields that gives each member
 * its column and JSON key. Generic code walks that tuple to create the table, build statements and
 * convert JSON, so a new member is neither stored nor sent until it has an entry there.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "internal/models/field.hpp"

namespace quorvane::models {

// One backend server of a group.
struct BackendServer {
    uint64_t ID = 0;
    uint64_t GroupID = 0;
    std::string Name;
    std::string Address;
    int64_t Port = 0;
    int64_t Weight = 0;
    bool Enabled = false;
    bool Backup = false;
    int64_t MaxConns = 0;
    bool TLSEnabled = false;
    bool HCEnabled = false;
    std::string HCProtocol;
    int64_t HCPort = 0;
    std::string HCPath;
    int64_t HCInterval = 0;
    int64_t HCTimeout = 0;
    int64_t HCFailureThreshold = 0;
    int64_t HCRecoveryThreshold = 0;
    std::string Status;  // "UP" / "DOWN", filled by the load balancer list only
};

template <>
struct Table<BackendServer> {
    using R = BackendServer;
    static constexpr std::string_view name = "backend_servers";
    // An insert replaces zero values by the defaults: a record with Weight 0 and Enabled false is
    // stored, and handed back, with 1 and true.
    static constexpr auto fields = std::make_tuple(
        field("id", &R::ID, kPrimaryKey), field("group_id", &R::GroupID),
        field("name", &R::Name), field("address", &R::Address), field("port", &R::Port),
        field("weight", &R::Weight, 0, 1), field("enabled", &R::Enabled, 0, 1),
        field("backup", &R::Backup, 0, 0), field("max_conns", &R::MaxConns),
        field("tls_enabled", &R::TLSEnabled), field("hc_enabled", &R::HCEnabled),
        field("hc_protocol", &R::HCProtocol), field("hc_port", &R::HCPort),
        field("hc_path", &R::HCPath), field("hc_interval", &R::HCInterval),
        field("hc_timeout", &R::HCTimeout),
        field("hc_failure_threshold", &R::HCFailureThreshold),
        field("hc_recovery_threshold", &R::HCRecoveryThreshold),
        field("status", &R::Status, kNotStored));
    // The constraint sits on this table but is named after the owner, backend_groups, and its
    // linked field, backends.
    static constexpr std::array<ForeignKey, 1> foreignKeys{
        {{"fk_backend_groups_backends", "group_id", "backend_groups", "id"}}};
};

}  // namespace quorvane::models
