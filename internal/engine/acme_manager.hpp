#pragma once
// The ACME side of the process: one certificate manager whose renewals are logged, and the
// certificate authority named by the deployment settings.

#include <string>

#include "internal/platform/acme/client.hpp"
#include "internal/platform/acme/manager.hpp"

namespace quorvane::engine {

// The public authority ACME clients default to.
inline constexpr const char* kDefaultACMEDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";

// Made on first use and never destroyed: its renewals run for the life of the process.
acme::Manager& ACMEManager();

// QUORVANE_ACME_DIRECTORY (else kDefaultACMEDirectory) and QUORVANE_ACME_CA_BUNDLE; the
// contact is `email`, else QUORVANE_ACME_EMAIL; the terms of service agreed.
acme::IssuerSettings ACMEIssuer(const std::string& email);

}  // namespace quorvane::engine
