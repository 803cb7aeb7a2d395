#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "internal/models/field.hpp"

namespace quorvane::models {

// An operator account of the management API.
struct User {
    uint64_t ID = 0;
    std::string Username;
    std::string Password;  // bcrypt hash, never the clear text, never in JSON
    std::string Role;
};

template <>
struct Table<User> {
    using R = User;
    static constexpr std::string_view name = "users";
    static constexpr auto fields = std::make_tuple(
        field("id", &R::ID, kPrimaryKey), field("username", &R::Username, kUniqueIndex),
        field("password", &R::Password, kNoJson), field("role", &R::Role));
    static constexpr std::array<ForeignKey, 0> foreignKeys{};
};

}  // namespace quorvane::models
