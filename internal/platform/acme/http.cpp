/*
 * Runs single HTTPS transfers over one libcurl easy handle that is made on first use and kept for
 * later calls. Get, Head and Post go through perform, which sets all options afresh, lets the two
 * callbacks fill an HTTPResponse while the transfer runs, and reads the status at the end. An HTTP
 * error status is an ordinary response here; an Error means that the transfer itself failed. The
 * handle has no lock, so a client must be used by one thread at a time.
 */
#include "internal/platform/acme/http.hpp"

#include <cctype>
#include <mutex>

namespace quorvane::acme {
namespace {

constexpr long kConnectTimeoutSeconds = 15;
constexpr long kRequestTimeoutSeconds = 60;

// libcurl may deliver a body in several pieces, so each is appended. Returning a count other than
// the one received would abort the transfer.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* arg) {
    static_cast<HTTPResponse*>(arg)->body.append(data, size * count);
    return size * count;
}

bool HeaderIs(std::string_view line, std::string_view name) {
    // The size test comes first so that line[name.size()] exists. Requiring the colon there keeps
    // "Location" from matching a longer name such as "Location-X:".
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// Expects a line that HeaderIs has matched, so a colon is there. "Replay-Nonce: abc\r\n" gives
// "abc": the line end arrives with the header and is trimmed as white space.
std::string Value(std::string_view line) {
    line.remove_prefix(line.find(':') + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.remove_suffix(1);
    }
    return std::string(line);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* arg) {
    auto* response = static_cast<HTTPResponse*>(arg);
    const std::string_view line(data, size * count);
    // Without this reset, headers of an interim response would mix with those of the final one.
    if (line.rfind("HTTP/", 0) == 0) *response = HTTPResponse{};  // a new response (after 100)
    if (HeaderIs(line, "Location")) response->location = Value(line);
    if (HeaderIs(line, "Replay-Nonce")) response->replayNonce = Value(line);
    if (HeaderIs(line, "Retry-After")) response->retryAfter = Value(line);
    if (HeaderIs(line, "Content-Type")) response->contentType = Value(line);
    return size * count;
}

}  // namespace

HTTPClient::HTTPClient(std::string caBundle) : caBundle_(std::move(caBundle)) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HTTPResponse> HTTPClient::Get(const std::string& url) {
    return perform(url, "GET", {});
}
Result<HTTPResponse> HTTPClient::Head(const std::string& url) {
    return perform(url, "HEAD", {});
}
Result<HTTPResponse> HTTPClient::Post(const std::string& url, std::string_view body) {
    return perform(url, "POST", body);
}

Result<HTTPResponse> HTTPClient::perform(const std::string& url, const char* method,
                                         std::string_view body) {
    if (!easy_) easy_.reset(curl_easy_init());
    CURL* h = easy_.get();
    if (!h) return Error{"cannot make an HTTP client"};
    // Clears the previous request's options, such as NOBODY after a HEAD, but keeps the open
    // connection for reuse.
    curl_easy_reset(h);
    HTTPResponse response;
    char problem[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, problem);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "quorvane-acme");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
    if (!caBundle_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caBundle_.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        &curl_slist_free_all);
    if (std::string_view(method) == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (std::string_view(method) == "POST") {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/jose+json"));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        // libcurl does not copy this data, so `body` must live until the transfer ends; its size
        // is passed since a string_view need not end in a NUL.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        return Error{std::string(method) + " " + url + ": " +
                     (problem[0] ? problem : curl_easy_strerror(rc))};
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace quorvane::acme
