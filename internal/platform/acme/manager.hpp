#pragma once
// Certificates under management: each name's certificate is loaded from storage or obtained
// from the authority, put in the certificate cache, and renewed in the background for the life
// of the process (at two thirds of its lifetime; a failed attempt is retried with growing
// pauses). A name is worked on by one thread at a time, so two load balancers that manage it
// at once obtain it once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/acme/cache.hpp"
#include "internal/platform/acme/client.hpp"
#include "internal/platform/acme/storage.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::acme {

enum class LogLevel { Info, Error };
using LogSink = std::function<void(LogLevel, const std::string&)>;

class Manager {
  public:
    // `cache` and `log` outlive the manager; the renewal thread starts with the first name.
    Manager(CertificateCache& cache, LogSink log);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Blocking. For each name in order: the cached or stored certificate while it is still
    // valid, otherwise a new one from the authority. Stops at the first name that fails and
    // returns its error; the names before it stay managed.
    Status ManageSync(const IssuerSettings& issuer, Storage& storage,
                      const std::vector<std::string>& names);

    // When the renewal of `name` is next attempted; nullopt when it is not managed.
    std::optional<std::chrono::system_clock::time_point> RenewalDue(const std::string& name);

  private:
    struct Managed {
        IssuerSettings issuer;
        Storage* storage;
        std::chrono::system_clock::time_point due;
        std::chrono::system_clock::duration lifetime;
        int failures = 0;
    };

    Status manageOne(const IssuerSettings& issuer, Storage& storage, const std::string& name);
    Result<std::shared_ptr<const tls::KeyPair>> obtain(const IssuerSettings& issuer,
                                                       Storage& storage, const std::string& name);
    void track(const IssuerSettings& issuer, Storage& storage, const std::string& name,
               const tls::KeyPair& pair);
    std::mutex& nameLock(const std::string& name);
    void renewLoop();
    void renew(const std::string& name);

    CertificateCache& cache_;
    LogSink log_;

    std::mutex mu_;  // guards everything below
    std::condition_variable changed_;
    std::map<std::string, Managed> managed_;
    std::map<std::string, std::unique_ptr<std::mutex>> nameLocks_;
    std::thread renewer_;
    bool stopping_ = false;
};

// "www.example" in lower case, or an error naming what is wrong with it: only host names of
// letters, digits and hyphens can be validated by TLS-ALPN-01 (no wildcards).
Result<std::string> CheckName(std::string_view name);

}  // namespace quorvane::acme
