/*
 * Makes easy handles after a global set-up that runs once, however many threads ask, and supplies
 * a write callback that refuses any body.
 */
#include "internal/engine/curl_easy.hpp"

#include <mutex>

namespace quorvane::engine {

void InitCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy NewCurlEasy() {
    InitCurl();
    CurlEasy handle(curl_easy_init());
    if (handle) curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    return handle;
}

std::size_t CurlStopAtBody(char*, std::size_t, std::size_t, void*) {
    return 0;
}

}  // namespace quorvane::engine
