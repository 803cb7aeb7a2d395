#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/models/backend_server.hpp"
#include "internal/models/field.hpp"

namespace quorvane::models {

// A named set of backend servers.
struct BackendGroup {
    uint64_t ID = 0;
    std::string Name;
    // nullopt: never loaded (JSON null); a loaded group always has a list, maybe empty.
    std::optional<std::vector<BackendServer>> Backends;
};

template <>
struct Table<BackendGroup> {
    using R = BackendGroup;
    static constexpr std::string_view name = "backend_groups";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::ID, kPrimaryKey), field("name", &R::Name),
                        field("backends", &R::Backends, kLinked));
    static constexpr std::array<ForeignKey, 0> foreignKeys{};
};

}  // namespace quorvane::models
