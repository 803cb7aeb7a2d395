/*
 * Supplies the process-wide ACME manager, whose messages go to the engine's logger by level, and
 * builds issuer settings from the environment. The variables are read anew on each ACMEIssuer
 * call.
 */
#include "internal/engine/acme_manager.hpp"

#include <cstdlib>

#include "internal/engine/logs.hpp"
#include "internal/platform/acme/cache.hpp"

namespace quorvane::engine {
namespace {

// A variable set to an empty string counts as unset and gives the fallback.
std::string Setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

acme::Manager& ACMEManager() {
    // Initialisation of a local static is thread-safe, so concurrent first callers share one
    // manager.
    static acme::Manager* const manager =
        new acme::Manager(acme::DefaultCache(), [](acme::LogLevel level, const std::string& text) {
            if (level == acme::LogLevel::Error) {
                Logger().Error(text);
            } else {
                Logger().Info(text);
            }
        });
    return *manager;
}

acme::IssuerSettings ACMEIssuer(const std::string& email) {
    acme::IssuerSettings issuer;
    issuer.directoryURL = Setting("QUORVANE_ACME_DIRECTORY", kDefaultACMEDirectory);
    issuer.caBundle = Setting("QUORVANE_ACME_CA_BUNDLE", "");
    issuer.email = email.empty() ? Setting("QUORVANE_ACME_EMAIL", "") : email;
    issuer.agreed = true;
    return issuer;
}

}  // namespace quorvane::engine
