#pragma once
// The Telegram Bot API sendMessage request of a backend state alert. The bot token is a
// secret: it appears only in the request URL and is never logged.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace quorvane::engine {

class CurlMulti;

// QUORVANE_TELEGRAM_API, or https://api.telegram.org when unset or empty.
std::string TelegramAPIBase();

// "<base>/bot<token>/sendMessage", the token percent-encoded as one path segment so that no
// character of it can change the request's path or query.
std::string TelegramSendMessageURL(std::string_view apiBase, std::string_view token);

// {"chat_id":..,"parse_mode":"Markdown","text":..} in this key order, with < > & escaped.
std::string TelegramMessageBody(std::string_view chatID, std::string_view text);

// POSTs `body` as application/json with a 5 s limit for the whole exchange, through the
// proxy the environment names for `url`, on `curl`'s connections (kept for the next alert).
// The outcome is ignored by design.
boost::asio::awaitable<void> PostTelegramMessage(CurlMulti& curl, std::string url,
                                                 std::string body);

}  // namespace quorvane::engine
