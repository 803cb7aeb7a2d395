#include "internal/api/api.hpp"
#include "internal/api/secret_mask.hpp"
#include "internal/models/json_form.hpp"
#include "internal/orm/db.hpp"

namespace quorvane::api {

Task Server::getSettings(Response& w, const Request&) {
    models::Settings settings = co_await blocking([this] {
        models::Settings found;  // all zero when there is no record or the query fails
        if (auto stored = db->First<models::Settings>(); stored && stored->has_value()) {
            found = std::move(stored->value());
        }
        return found;
    });
    settings.TelegramBotToken = maskSecret(settings.TelegramBotToken);
    respondJSON(w, models::ToJson(settings));
}

// Blocking: the first record changed, or the input inserted when there is none.
Status Server::storeSettings(models::Settings input) {
    auto stored = db->First<models::Settings>();
    if (!stored || !stored->has_value()) {
        // Nothing stored yet, so the mask has nothing to stand for and is stored as sent.
        return db->Insert(input);
    }
    models::Settings& settings = stored->value();
    settings.TelegramBotToken =
        unmaskSecret(std::move(input.TelegramBotToken), settings.TelegramBotToken);
    settings.TelegramChatID = std::move(input.TelegramChatID);
    settings.NotificationsEnabled = input.NotificationsEnabled;
    return db->Save(settings);
}

Task Server::updateSettings(Response& w, const Request& r) {
    auto input = models::DecodeBody<models::Settings>(r.body);
    if (!input) {
        writeError(w, 400, input.error().message);
        co_return;
    }
    Status st = co_await blocking([this, &input] { return storeSettings(std::move(*input)); });
    if (!st) writeError(w, 500, st.error().message);
}

}  // namespace quorvane::api
