#pragma once
// The certificates that handshakes are served from, by name, for every listener of the
// process, and the TLS-ALPN-01 challenge certificates pending validation. Handshakes read with
// one atomic load; a new or renewed certificate replaces the whole map, so it is served from
// the next handshake on.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/acme/client.hpp"
#include "internal/platform/tls/certificate_source.hpp"

namespace quorvane::acme {

class CertificateCache final : public tls::CertificateSource, public ChallengeSolver {
  public:
    CertificateCache();

    void Put(const std::string& name, std::shared_ptr<const tls::KeyPair> pair);

    // CertificateSource
    std::shared_ptr<const tls::KeyPair> ForServerName(std::string_view serverName) const override;
    std::shared_ptr<const tls::KeyPair> ChallengeFor(std::string_view serverName) const override;

    // ChallengeSolver
    void Present(const std::string& name, std::shared_ptr<const tls::KeyPair> cert) override;
    void CleanUp(const std::string& name) override;

  private:
    using Map = std::map<std::string, std::shared_ptr<const tls::KeyPair>, std::less<>>;
    static std::shared_ptr<const tls::KeyPair> lookUp(
        const std::atomic<std::shared_ptr<const Map>>&, std::string_view name);
    void replace(std::atomic<std::shared_ptr<const Map>>& map, const std::string& name,
                 std::shared_ptr<const tls::KeyPair> pair);

    std::mutex writeMu_;  // writers only: one copy-and-replace at a time
    std::atomic<std::shared_ptr<const Map>> certificates_;
    std::atomic<std::shared_ptr<const Map>> challenges_;
};

// The process's cache, shared by every load balancer.
CertificateCache& DefaultCache();

}  // namespace quorvane::acme
