#pragma once
// Small owners for libcurl handles, shared by the HTTP probe and the alert sender.

#include <curl/curl.h>

#include <cstddef>
#include <memory>

namespace quorvane::engine {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// libcurl's one-time global set-up; safe to call from any thread, any number of times.
void InitCurl();

// A new easy handle (null on failure), after InitCurl, with signals off so that time
// limits work on any thread.
CurlEasy NewCurlEasy();

// Write callback that ends the transfer at the first body byte: replies whose body is never
// read. libcurl reports that end as CURLE_WRITE_ERROR after the head has arrived.
std::size_t CurlStopAtBody(char*, std::size_t, std::size_t, void*);

}  // namespace quorvane::engine
