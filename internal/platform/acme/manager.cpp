/*
 * Decides for each name whether a certificate at hand will do or a new one must be ordered, and
 * records when to renew it. ManageSync checks a name and passes it to manageOne, which tries the
 * cache, then storage, then obtain, and ends in track, where the renewal thread is started if
 * needed. Each name has its own mutex, held during the slow work, while mu_ is held briefly for
 * the shared maps. The name's mutex is taken before mu_, and that order must be kept to avoid a
 * deadlock.
 */
#include "internal/platform/acme/manager.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

namespace quorvane::acme {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point TimeOf(const ASN1_TIME* t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    // The broken-down time is in UTC, hence timegm; mktime would shift it by the local time zone.
    return Clock::from_time_t(timegm(&tm));
}

struct Validity {
    Clock::time_point notBefore, notAfter;
};

Validity ValidityOf(const tls::KeyPair& pair) {
    // Needs a chain that is not empty, with the leaf first.
    X509* leaf = pair.chain.front().get();
    return {TimeOf(X509_get0_notBefore(leaf)), TimeOf(X509_get0_notAfter(leaf))};
}

bool StillValid(const tls::KeyPair& pair) {
    return ValidityOf(pair).notAfter > Clock::now();
}

}  // namespace

Result<std::string> CheckName(std::string_view name) {
    std::string out;
    std::size_t label = 0;
    for (char c : name) {
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool letterOrDigit = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
        if (lower == '.') {
            if (label == 0 || out.back() == '-') break;
            label = 0;
        } else if (letterOrDigit || (lower == '-' && label > 0)) {
            if (++label > 63) break;
        } else {
            break;
        }
        out.push_back(lower);
    }
    // The loop checks a label's end when it meets a dot, so the last label is checked here; label
    // == 0 catches a trailing dot.
    if (out.size() != name.size() || out.empty() || label == 0 || out.back() == '-' ||
        out.size() > 253) {
        return Error{"cannot manage a certificate for \"" + std::string(name) +
                     "\": not a host name (letters, digits and hyphens between dots)"};
    }
    return out;
}

Manager::Manager(CertificateCache& cache, LogSink log) : cache_(cache), log_(std::move(log)) {}

Manager::~Manager() {
    {
        // Set under mu_, so the renewal thread cannot miss it between testing the flag and
        // starting to wait. The lock is released before the join because that thread needs mu_ to
        // finish; a renewal under way is waited for.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (renewer_.joinable()) renewer_.join();
}

std::mutex& Manager::nameLock(const std::string& name) {
    std::lock_guard lock(mu_);
    auto& slot = nameLocks_[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    // The reference stays valid after mu_ is released: the mutex is on the heap and entries are
    // not removed. It is returned unlocked.
    return *slot;
}

Status Manager::ManageSync(const IssuerSettings& issuer, Storage& storage,
                           const std::vector<std::string>& names) {
    for (const std::string& given : names) {
        auto name = CheckName(given);
        if (!name) return name.error();
        if (auto ok = manageOne(issuer, storage, *name); !ok) return ok;
    }
    return {};
}

Status Manager::manageOne(const IssuerSettings& issuer, Storage& storage, const std::string& name) {
    std::lock_guard busy(nameLock(name));
    // Looked up after taking the name's lock, so a thread that waited for another one finds the
    // certificate that was just put there.
    std::shared_ptr<const tls::KeyPair> pair = cache_.ForServerName(name);
    if (!pair || !StillValid(*pair)) {
        if (auto stored = storage.LoadCertificate(issuer.directoryURL, name);
            stored && StillValid(*stored)) {
            pair = std::make_shared<const tls::KeyPair>(std::move(*stored));
            cache_.Put(name, pair);
        } else {
            auto fresh = obtain(issuer, storage, name);
            if (!fresh) return fresh.error();
            pair = *fresh;
        }
    }
    track(issuer, storage, name, *pair);
    return {};
}

Result<std::shared_ptr<const tls::KeyPair>> Manager::obtain(const IssuerSettings& issuer,
                                                            Storage& storage,
                                                            const std::string& name) {
    // The cache is also the challenge solver: validation certificates are presented through the
    // same object that serves the finished ones.
    Client client(issuer, [&] { return storage.LoadOrCreateAccountKey(issuer); });
    auto pair = client.Obtain(name, cache_);
    if (!pair) return pair.error();
    auto shared = std::make_shared<const tls::KeyPair>(std::move(*pair));
    // Served even when it cannot be stored: the next start then obtains it again.
    if (auto saved = storage.SaveCertificate(issuer.directoryURL, name, *shared); !saved) {
        log_(LogLevel::Error,
             "Failed to store the ACME certificate for " + name + ": " + saved.error().message);
    }
    cache_.Put(name, shared);
    return shared;
}

void Manager::track(const IssuerSettings& issuer, Storage& storage, const std::string& name,
                    const tls::KeyPair& pair) {
    const Validity v = ValidityOf(pair);
    const auto lifetime = v.notAfter - v.notBefore;
    {
        std::lock_guard lock(mu_);
        // A 90-day certificate is due 60 days after notBefore. One loaded on day 70 is already
        // past that, so the renewal thread takes it up at once. The storage is kept as a pointer
        // and must live as long as renewals can run.
        managed_[name] = Managed{issuer, &storage, v.notBefore + lifetime * 2 / 3, lifetime, 0};
        if (!renewer_.joinable()) renewer_ = std::thread([this] { renewLoop(); });
    }
    // The new date may be earlier than the one the renewal thread is sleeping towards.
    changed_.notify_all();
}

std::optional<Clock::time_point> Manager::RenewalDue(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = managed_.find(name);
    if (it == managed_.end()) return std::nullopt;
    return it->second.due;
}

}  // namespace quorvane::acme
