#pragma once
// The HTTPS requests of the ACME client, over libcurl: blocking, with time limits, on the
// thread that manages certificates (never a traffic worker). One connection is kept and reused
// between the requests of one client.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::acme {

struct HTTPResponse {
    long status = 0;
    std::string body;
    std::string contentType;
    std::string location;
    std::string replayNonce;
    std::string retryAfter;
};

class HTTPClient {
  public:
    // `caBundle`: a PEM file of roots trusted instead of the system's; empty for the system's.
    explicit HTTPClient(std::string caBundle);

    Result<HTTPResponse> Get(const std::string& url);
    Result<HTTPResponse> Head(const std::string& url);
    // A JWS body ("application/jose+json").
    Result<HTTPResponse> Post(const std::string& url, std::string_view body);

  private:
    Result<HTTPResponse> perform(const std::string& url, const char* method, std::string_view body);

    struct EasyFree {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    std::string caBundle_;
    std::unique_ptr<CURL, EasyFree> easy_;
};

}  // namespace quorvane::acme
