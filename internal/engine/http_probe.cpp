#include "internal/engine/curl_easy.hpp"
#include "internal/engine/probes.hpp"

namespace quorvane::engine {

bool ProbeHTTP(const std::string& url, std::chrono::milliseconds limit) {
    CurlEasy curl = NewCurlEasy();
    if (!curl) return false;
    // Drops libcurl's default Accept: the probe sends no header of its own choosing.
    CurlList headers(curl_slist_append(nullptr, "Accept:"));
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct, whatever the environment says
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CurlStopAtBody);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return false;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 399;
}

}  // namespace quorvane::engine
