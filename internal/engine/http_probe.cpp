#include "internal/engine/curl_easy.hpp"
#include "internal/engine/curl_multi.hpp"
#include "internal/engine/probes.hpp"

namespace quorvane::engine {

boost::asio::awaitable<bool> ProbeHTTP(CurlMulti& curl, std::string url,
                                       std::chrono::milliseconds limit) {
    CurlEasy easy = NewCurlEasy();
    if (!easy) co_return false;
    // Drops libcurl's default Accept: the probe sends no header of its own choosing.
    CurlList headers(curl_slist_append(nullptr, "Accept:"));
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct, whatever the environment says
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CurlStopAtBody);
    // The multi handle would otherwise keep connections, lookups and TLS sessions for the
    // next probe: each probe starts from nothing.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);

    const CURLcode rc = co_await curl.Perform(h);
    if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) co_return false;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    co_return status >= 200 && status <= 399;
}

}  // namespace quorvane::engine
