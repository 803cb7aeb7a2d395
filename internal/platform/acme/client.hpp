#pragma once
// One ACME account at one certificate authority (RFC 8555): the directory, replay nonces, the
// account, and the order of a certificate for one name validated by TLS-ALPN-01. Blocking;
// used by one thread at a time.

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/acme/http.hpp"
#include "internal/platform/acme/jws.hpp"
#include "internal/platform/result.hpp"
#include "internal/platform/tls/pem.hpp"

namespace quorvane::acme {

struct IssuerSettings {
    std::string directoryURL;
    std::string caBundle;  // roots trusted for the directory's HTTPS; empty: the system's
    std::string email;     // the account's contact; empty: none
    bool agreed = false;   // the terms of service are agreed
};

// Where the TLS-ALPN-01 answer is served from while the authority validates.
class ChallengeSolver {
  public:
    virtual ~ChallengeSolver() = default;
    virtual void Present(const std::string& name, std::shared_ptr<const tls::KeyPair> cert) = 0;
    virtual void CleanUp(const std::string& name) = 0;
};

class Client {
  public:
    // The key is asked for once the directory has answered, so an unreachable authority
    // leaves no account behind.
    using KeySource = std::function<Result<AccountKey>()>;
    Client(IssuerSettings settings, KeySource key);

    // Orders a certificate for `name` with a new P-256 key, answers its authorizations
    // through `solver`, finalizes and downloads the chain. Errors carry the authority's
    // problem detail.
    Result<tls::KeyPair> Obtain(const std::string& name, ChallengeSolver& solver);

  private:
    struct Reply {
        HTTPResponse http;
        boost::json::value json;  // null unless the body is JSON
    };

    Status ready();  // directory and account, once
    Result<std::string> nonce();
    // A signed POST; a badNonce answer is retried with the nonce it carries. An answer of
    // 400 or more becomes the problem's error, prefixed with `what`.
    Result<Reply> post(const std::string& what, const std::string& url, const std::string& payload);
    Result<Reply> postAsGet(const std::string& what, const std::string& url) {
        return post(what, url, "");
    }

    Status authorize(const std::string& name, const std::string& url, ChallengeSolver& solver);
    // Polls `url` while its status is one of the `waiting` ones (space separated).
    Result<boost::json::value> poll(const std::string& what, const std::string& url,
                                    std::string_view waiting);

    IssuerSettings settings_;
    KeySource keySource_;
    std::optional<AccountKey> key_;
    HTTPClient http_;
    boost::json::value directory_;
    std::string account_;  // the account URL (kid)
    std::string nonce_;
};

}  // namespace quorvane::acme
