#include "internal/api/api.hpp"
#include "internal/api/secret_mask.hpp"
#include "internal/models/json_form.hpp"
#include "internal/orm/db.hpp"

namespace quorvane::api {

void Server::getSettings(Response& w, const Request&) {
    models::Settings settings;  // all zero when there is no record or the query fails
    if (auto stored = db->First<models::Settings>(); stored && stored->has_value()) {
        settings = std::move(stored->value());
    }
    settings.TelegramBotToken = maskSecret(settings.TelegramBotToken);
    respondJSON(w, models::ToJson(settings));
}

void Server::updateSettings(Response& w, const Request& r) {
    auto input = models::DecodeBody<models::Settings>(r.body);
    if (!input) {
        writeError(w, 400, input.error().message);
        return;
    }
    auto stored = db->First<models::Settings>();
    if (!stored || !stored->has_value()) {
        // Nothing stored yet, so the mask has nothing to stand for and is stored as sent.
        if (Status st = db->Insert(*input); !st) {
            writeError(w, 500, st.error().message);
        }
        return;
    }
    models::Settings& settings = stored->value();
    settings.TelegramBotToken =
        unmaskSecret(std::move(input->TelegramBotToken), settings.TelegramBotToken);
    settings.TelegramChatID = std::move(input->TelegramChatID);
    settings.NotificationsEnabled = input->NotificationsEnabled;
    if (Status st = db->Save(settings); !st) {
        writeError(w, 500, st.error().message);
    }
}

}  // namespace quorvane::api
