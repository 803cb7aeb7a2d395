/*
 * Carries signed requests to an ACME server and waits for their outcome. The ready step must
 * succeed before the others, since nonce needs the directory and post needs the key. Each post
 * signs its payload with a nonce, either the one saved from the previous answer or a newly fetched
 * one, and saves the next. On top of it, poll repeats an empty-payload post until the resource
 * leaves its waiting states.
 */
#include "internal/platform/acme/client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <thread>

#include "internal/platform/acme/json_fields.hpp"
#include "internal/platform/acme/problem.hpp"

namespace quorvane::acme {
namespace {

using namespace std::chrono_literals;

constexpr int kNonceAttempts = 10;
constexpr auto kPollLimit = 3min;
constexpr auto kFirstPollWait = 250ms;
constexpr auto kLongestPollWait = 5s;
constexpr auto kLongestRetryAfter = 60s;

boost::json::value ParseJSON(const HTTPResponse& response) {
    // A body of another type and a body that fails to parse both give null, so callers can treat
    // them like JSON without the expected fields.
    if (response.contentType.find("json") == std::string::npos) return nullptr;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(response.body, ec);
    return ec ? boost::json::value(nullptr) : v;
}

// Seconds of a Retry-After header; an HTTP date or nothing gives `fallback`.
std::chrono::milliseconds RetryAfter(const std::string& header,
                                     std::chrono::milliseconds fallback) {
    if (header.empty() || header.find_first_not_of("0123456789") != std::string::npos) {
        return fallback;
    }
    // Cutting to six digits keeps std::stol within range whatever the header's length. "120" gives
    // 120 seconds and is then capped to 60.
    const auto wait = std::chrono::seconds(std::stol(header.substr(0, 6)));
    return std::min<std::chrono::milliseconds>(wait, kLongestRetryAfter);
}

}  // namespace

// http_ reads settings_.caBundle, which works because settings_ is declared, and so initialized,
// before it.
Client::Client(IssuerSettings settings, KeySource key)
    : settings_(std::move(settings)), keySource_(std::move(key)), http_(settings_.caBundle) {}

// Each step stores its result only after it succeeds, so a call after a failure resumes at the
// step that failed and repeats none of the earlier ones.
Status Client::ready() {
    if (directory_.is_null()) {
        auto response = http_.Get(settings_.directoryURL);
        if (!response) return Error{"fetching the ACME directory: " + response.error().message};
        boost::json::value dir = ParseJSON(*response);
        if (response->status != 200 || Member(dir, "newNonce").empty() ||
            Member(dir, "newAccount").empty() || Member(dir, "newOrder").empty()) {
            return ProblemError("fetching the ACME directory " + settings_.directoryURL, dir,
                                response->status);
        }
        directory_ = std::move(dir);
    }
    if (!key_) {
        auto key = keySource_();
        if (!key) return key.error();
        key_.emplace(std::move(*key));
    }
    // While this request is signed account_ is still empty, as the account has no URL until the
    // server answers with its location.
    if (account_.empty()) {
        boost::json::object payload{{"termsOfServiceAgreed", settings_.agreed}};
        if (!settings_.email.empty()) {
            payload["contact"] = boost::json::array{"mailto:" + settings_.email};
        }
        auto reply = post("creating the ACME account", Member(directory_, "newAccount"),
                          boost::json::serialize(payload));
        if (!reply) return reply.error();
        if (reply->http.location.empty()) return Error{"ACME account created without a URL"};
        account_ = reply->http.location;
    }
    return {};
}

Result<std::string> Client::nonce() {
    // A nonce is good for one request, so taking the saved one also clears it.
    if (!nonce_.empty()) return std::exchange(nonce_, {});
    auto response = http_.Head(Member(directory_, "newNonce"));
    if (!response) return Error{"fetching a nonce: " + response.error().message};
    if (response->replayNonce.empty()) {
        return Error{"fetching a nonce: HTTP " + std::to_string(response->status) +
                     " without Replay-Nonce"};
    }
    return response->replayNonce;
}

Result<Client::Reply> Client::post(const std::string& what, const std::string& url,
                                   const std::string& payload) {
    for (int attempt = 1;; ++attempt) {
        auto fresh = nonce();
        if (!fresh) return Error{what + ": " + fresh.error().message};
        // Signing happens inside the loop because the signature covers the nonce, and every
        // attempt uses a different one.
        auto body = key_->Sign(payload, url, *fresh, account_);
        if (!body) return Error{what + ": " + body.error().message};
        auto response = http_.Post(url, *body);
        if (!response) return Error{what + ": " + response.error().message};
        // Saved before the status is looked at, because error answers carry a nonce too and the
        // retry uses it. If the header is missing, the empty string makes the next call fetch one.
        nonce_ = response->replayNonce;
        Reply reply{std::move(*response), nullptr};
        reply.json = ParseJSON(reply.http);
        if (reply.http.status < 400) return reply;
        // Only a bad nonce is worth repeating; the tenth such answer is returned as an error like
        // any other problem.
        if (ProblemType(reply.json) != kBadNonce || attempt == kNonceAttempts) {
            return ProblemError(what, reply.json, reply.http.status);
        }
    }
}

Result<boost::json::value> Client::poll(const std::string& what, const std::string& url,
                                        std::string_view waiting) {
    const auto deadline = std::chrono::steady_clock::now() + kPollLimit;
    std::chrono::milliseconds wait = kFirstPollWait;
    for (;;) {
        auto reply = postAsGet(what, url);
        if (!reply) return reply.error();
        const std::string status = Member(reply->json, "status");
        bool pending = false;
        // Splits `waiting` at spaces and compares whole words. For "pending processing" the first
        // word ends at 7 and the next starts at 8; after the last word `end` is the length, so
        // `at` passes it and the loop stops.
        for (std::size_t at = 0; at < waiting.size();) {
            const std::size_t end = std::min(waiting.find(' ', at), waiting.size());
            pending = pending || waiting.substr(at, end - at) == status;
            at = end + 1;
        }
        if (!pending) return std::move(reply->json);
        const auto pause = RetryAfter(reply->http.retryAfter, wait);
        // Checked before sleeping, so a pause that would overrun the deadline fails at once
        // instead of being waited out.
        if (std::chrono::steady_clock::now() + pause > deadline) {
            return Error{what + ": still " + status + " after " +
                         std::to_string(kPollLimit.count()) + " minutes"};
        }
        std::this_thread::sleep_for(pause);
        // The fallback wait grows as 250 ms, 500 ms, 1 s, 2 s, 4 s and then stays at 5 s. It
        // doubles even in rounds where Retry-After set the pause.
        wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestPollWait);
    }
}

}  // namespace quorvane::acme
