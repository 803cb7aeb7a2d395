/*
 * Defines the alert settings and the field table that maps them to the settings table and to JSON.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "internal/models/field.hpp"

namespace quorvane::models {

// The alert settings; the process uses the record with the lowest id.
struct Settings {
    uint64_t ID = 0;
    std::string TelegramBotToken;
    std::string TelegramChatID;
    bool NotificationsEnabled = false;
};

template <>
struct Table<Settings> {
    using R = Settings;
    static constexpr std::string_view name = "settings";
    // The default of notifications_enabled equals its zero value, so a record inserted with false
    // keeps false, unlike a field whose default is 1.
    static constexpr auto fields = std::make_tuple(
        field("id", &R::ID, kPrimaryKey), field("telegram_bot_token", &R::TelegramBotToken),
        field("telegram_chat_id", &R::TelegramChatID),
        field("notifications_enabled", &R::NotificationsEnabled, 0, 0));
    static constexpr std::array<ForeignKey, 0> foreignKeys{};
};

}  // namespace quorvane::models
