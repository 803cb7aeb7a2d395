/*
 * Keeps certificates and pending challenge certificates in two immutable maps that are swapped
 * whole. Readers take a snapshot through lookUp, while every change goes through replace, which
 * copies the current map, edits the copy and publishes it.
 */
#include "internal/platform/acme/cache.hpp"

namespace quorvane::acme {

// Both maps start empty rather than null, because lookUp and replace dereference them unchecked.
CertificateCache::CertificateCache()
    : certificates_(std::make_shared<const Map>()), challenges_(std::make_shared<const Map>()) {}

std::shared_ptr<const tls::KeyPair> CertificateCache::lookUp(
    const std::atomic<std::shared_ptr<const Map>>& map, std::string_view name) {
    // Holding the snapshot keeps its map alive during the search even if a writer publishes
    // another.
    const std::shared_ptr<const Map> current = map.load();
    auto it = current->find(name);
    return it == current->end() ? nullptr : it->second;
}

void CertificateCache::replace(std::atomic<std::shared_ptr<const Map>>& map,
                               const std::string& name, std::shared_ptr<const tls::KeyPair> pair) {
    // Without the lock, two writers could copy the same map and the later store would drop the
    // other's change.
    std::lock_guard lock(writeMu_);
    auto next = std::make_shared<Map>(*map.load());
    if (pair) {
        (*next)[name] = std::move(pair);
    } else {
        next->erase(name);
    }
    map.store(std::move(next));
}

void CertificateCache::Put(const std::string& name, std::shared_ptr<const tls::KeyPair> pair) {
    replace(certificates_, name, std::move(pair));
}

std::shared_ptr<const tls::KeyPair> CertificateCache::ForServerName(
    std::string_view serverName) const {
    return lookUp(certificates_, serverName);
}

std::shared_ptr<const tls::KeyPair> CertificateCache::ChallengeFor(
    std::string_view serverName) const {
    return lookUp(challenges_, serverName);
}

void CertificateCache::Present(const std::string& name, std::shared_ptr<const tls::KeyPair> cert) {
    replace(challenges_, name, std::move(cert));
}

void CertificateCache::CleanUp(const std::string& name) {
    replace(challenges_, name, nullptr);
}

CertificateCache& DefaultCache() {
    // Never destroyed, so threads still running at process exit can use it.
    static CertificateCache* const cache = new CertificateCache();
    return *cache;
}

}  // namespace quorvane::acme
