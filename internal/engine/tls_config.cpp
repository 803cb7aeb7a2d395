/*
 * Turns a load balancer's certificate settings into a TLS server configuration. buildTLSConfig
 * settles on one source and loads it on the spot, except with ACME: there it returns a
 * configuration that looks certificates up per handshake, while a detached thread obtains them and
 * reports progress through the instance's ACME status and error texts.
 */
#include "internal/engine/tls_config.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "internal/engine/acme_manager.hpp"
#include "internal/engine/instance.hpp"
#include "internal/engine/logs.hpp"
#include "internal/engine/selfsigned.hpp"
#include "internal/platform/acme/cache.hpp"
#include "internal/platform/acme/storage.hpp"
#include "internal/platform/tls/server_config.hpp"

namespace quorvane::engine {
namespace {

// Runs on the instance's start thread, where blocking file reads are fine.
Result<std::string> ReadFile(const std::string& path) {
    // The deleter closes the file on every return below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return Error{"open " + path + ": " + std::strerror(errno)};
    std::string text;
    char buf[8192];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file.get())) text.append(buf, n);
    // fread returns 0 at the end of the file and on failure alike; only ferror tells a complete
    // text from a truncated one.
    if (std::ferror(file.get())) return Error{"read " + path + ": " + std::strerror(errno)};
    return text;
}

std::shared_ptr<tls::ServerConfig> selfSigned() {
    auto config = generateSelfSignedCert();
    return config ? *config : nullptr;
}

// Runs on a thread of its own: obtaining certificates blocks on the authority for seconds
// or minutes. Not stopped with the instance; it writes the texts of an instance that a reload
// may have replaced meanwhile.
void startACMETask(std::shared_ptr<LoadBalancerInstance> lb, acme::IssuerSettings issuer,
                   std::vector<std::string> names) {
    // The thread owns all it uses: the shared pointer keeps the instance alive until the task
    // ends, and the settings and names are moved in.
    std::thread([lb = std::move(lb), issuer = std::move(issuer), names = std::move(names)] {
        Status managed = ACMEManager().ManageSync(issuer, acme::DefaultStorage(), names);
        if (!managed) {
            lb->SetACMEStatus("error");
            lb->SetACMEError(managed.error().message);
            Logger().Error("Failed to manage ACME domains for " + lb->Config.Name + ": " +
                           managed.error().message);
            return;
        }
        lb->SetACMEStatus("ok");
        lb->SetACMEError("");
        std::string list;
        // Puts a blank between names but none before the first, so two names log as "[a.com
        // b.com]".
        for (const std::string& name : names) list.append(list.empty() ? "" : " ").append(name);
        Logger().Info("ACME certificate successfully issued for domains: [" + list + "]");
    }).detach();
}

// The certificate of each handshake comes from the process-wide cache by server name, so a
// certificate obtained or renewed later is served without a restart.
std::shared_ptr<tls::ServerConfig> acmeConfig(LoadBalancerInstance& lb) {
    acme::IssuerSettings issuer = ACMEIssuer(lb.Config.ACMEEmail);
    std::vector<std::string> names = splitACMEDomains(lb.Config.ACMEDomains);
    // With no names there is nothing to obtain: no thread starts and the status stays as it was,
    // but handshakes are still answered from the cache.
    if (!names.empty()) {
        // Set before the thread starts; afterwards it could overwrite the "ok" or "error" the
        // thread had already written.
        lb.SetACMEStatus("issuing");
        startACMETask(lb.shared_from_this(), std::move(issuer), std::move(names));
    }
    // The cache lives as long as the process: nothing to own.
    std::shared_ptr<const tls::CertificateSource> cache(std::shared_ptr<void>(),
                                                        &acme::DefaultCache());
    auto config = tls::ServerConfig::PerHandshake(std::move(cache));
    return config ? *config : nullptr;
}

}  // namespace

// For " a.com, ,b.com," the pieces trim to "a.com", "", "b.com" and "", which leaves two names.
std::vector<std::string> splitACMEDomains(std::string_view domains) {
    std::vector<std::string> names;
    while (true) {
        auto comma = domains.find(',');
        std::string_view piece = domains.substr(0, comma);
        // std::isspace is undefined for negative values, hence the cast to unsigned char.
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) {
            piece.remove_prefix(1);
        }
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) {
            piece.remove_suffix(1);
        }
        if (!piece.empty()) names.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        // Reached only when a comma was found, so comma + 1 is at most the remaining length.
        domains.remove_prefix(comma + 1);
    }
    return names;
}

std::shared_ptr<tls::ServerConfig> buildTLSConfig(LoadBalancerInstance& lb) {
    const models::LoadBalancer& c = lb.Config;
    if (c.ACMEEnabled || c.AutoSSL) return acmeConfig(lb);
    // Both halves must be present; a certificate without its key counts as not set, and the next
    // source is tried.
    if (!c.CertData.empty() && !c.KeyData.empty()) {
        auto config = tls::ServerConfig::FromPEM(c.CertData, c.KeyData);
        if (config) return *config;
        Logger().Error("Failed to load TLS cert from data for " + c.Name + ": " +
                       config.error().message);
        // A source that was chosen but fails ends the search here: neither the files nor a
        // self-signed certificate replace it.
        return nullptr;
    }
    if (!c.CertPath.empty() && !c.KeyPath.empty()) {
        auto cert = ReadFile(c.CertPath);
        // If the certificate cannot be read, the key file is not opened and the first error is
        // carried on to the log line below. A good key therefore implies a good cert, which makes
        // both dereferences in the next step valid.
        auto key = cert ? ReadFile(c.KeyPath) : Result<std::string>(cert.error());
        auto config = key ? tls::ServerConfig::FromPEM(*cert, *key)
                          : Result<std::shared_ptr<tls::ServerConfig>>(key.error());
        if (config) return *config;
        Logger().Error("Failed to load TLS cert from path for " + c.Name + ": " +
                       config.error().message);
        return nullptr;
    }
    return selfSigned();
}

}  // namespace quorvane::engine
