/*
 * Builds unsaved records with plausible values, so that a test sets just the fields it is about;
 * ids stay unset until an insert.
 */
#pragma once
// Small record builders for the ORM tests.

#include <string>
#include <vector>

#include "internal/models/models.hpp"

namespace quorvane::orm::test {

inline models::BackendServer Server(std::string name, uint64_t groupID = 0) {
    models::BackendServer s;
    s.Name = std::move(name);
    s.GroupID = groupID;
    s.Address = "127.0.0.1";
    s.Port = 9000;
    s.Weight = 1;
    s.Enabled = true;
    return s;
}

// The servers travel inside the new group, so inserting the load balancer stores all three levels.
inline models::LoadBalancer Balancer(std::string name, std::vector<models::BackendServer> servers) {
    models::LoadBalancer lb;
    lb.Name = std::move(name);
    lb.Protocol = "tcp";
    lb.ListenIP = "127.0.0.1";
    lb.ListenPort = 8081;
    // Reads lb.Name because name has been moved from: "lb" gives "lb-group".
    lb.BackendGroup.Name = lb.Name + "-group";
    lb.BackendGroup.Backends = std::move(servers);
    return lb;
}

inline models::User Account(std::string name) {
    models::User u;
    u.Username = std::move(name);
    u.Password = "$2b$10$abcdefghijklmnopqrstuu";
    u.Role = "Admin";
    return u;
}

}  // namespace quorvane::orm::test
