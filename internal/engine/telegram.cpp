/*
 * Builds and sends the alert request to the Telegram Bot API. The URL and JSON body are made by
 * plain functions, then PostTelegramMessage sets up one curl handle with them, asks proxyFor for
 * the route and suspends until the shared CurlMulti has performed the transfer.
 */
#include "internal/engine/telegram.hpp"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <optional>

#include "internal/engine/curl_easy.hpp"
#include "internal/engine/curl_multi.hpp"
#include "internal/platform/http/proxy_env.hpp"
#include "internal/platform/json/serialize.hpp"

namespace quorvane::engine {
namespace {

constexpr long kAlertLimitMs = 5000;

// Characters that may stand unescaped in a path segment; "/", "?", "#" and "%" are not among them
// and get encoded.
bool keptInSegment(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == ':';
}

// The proxy URL for curl, or "" for a direct connection.
std::string proxyFor(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "";
    // Without an explicit port the scheme decides: 443 for https, 80 for anything else.
    const uint16_t port = parsed->has_port()            ? parsed->port_number()
                          : parsed->scheme() == "https" ? 443
                                                        : 80;
    auto proxy = http::ProxyFor(http::ProxyEnvironment::FromProcess(), parsed->scheme(),
                                parsed->host(), port);
    // Both a failed lookup and a lookup that names no proxy end in a direct connection.
    if (!proxy || !*proxy) return "";
    const http::ProxyTarget& p = **proxy;
    // An IPv6 literal needs brackets to keep its colons apart from the port: "::1" with port 3128
    // becomes "[::1]:3128".
    std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    std::string auth = p.userinfo.empty() ? "" : p.userinfo + "@";
    return p.scheme + "://" + auth + host + ":" + std::to_string(p.port);
}

}  // namespace

std::string TelegramAPIBase() {
    const char* base = std::getenv("QUORVANE_TELEGRAM_API");
    std::string text = base && *base ? base : "https://api.telegram.org";
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string TelegramSendMessageURL(std::string_view apiBase, std::string_view token) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url(apiBase);
    url += "/bot";
    for (unsigned char c : token) {
        if (keptInSegment(c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            // High half first, then low: "/" is 0x2F and becomes "%2F". The unsigned type keeps
            // the index within 0 to 15.
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    url += "/sendMessage";
    return url;
}

std::string TelegramMessageBody(std::string_view chatID, std::string_view text) {
    boost::json::object body;
    body["chat_id"] = chatID;
    body["parse_mode"] = "Markdown";
    body["text"] = text;
    return json::Serialize(body);
}

// Takes url and body by value so that they live in the coroutine frame while it is suspended.
boost::asio::awaitable<void> PostTelegramMessage(CurlMulti& curl, std::string url,
                                                 std::string body) {
    CurlEasy easy = NewCurlEasy();
    if (!easy) co_return;
    CurlList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_slist_append(headers.get(), "Expect:");  // appends in place; no 100-continue wait
    const std::string proxy = proxyFor(url);
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // curl keeps this pointer without copying the bytes, so body must stay unchanged until Perform
    // is done.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kAlertLimitMs);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CurlStopAtBody);
    co_await curl.Perform(h);
}

}  // namespace quorvane::engine
