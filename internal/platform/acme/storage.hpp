#pragma once
// The files of the ACME client under one directory (./certs/acme for the process): per
// certificate authority, the account keys by contact and the certificates with their keys by
// name. Private keys are mode 0600; every file is written to a temporary name and renamed, so
// a reader never sees half a file. Blocking: used on the ACME threads only.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/acme/client.hpp"
#include "internal/platform/acme/jws.hpp"
#include "internal/platform/result.hpp"
#include "internal/platform/tls/pem.hpp"

namespace quorvane::acme {

class Storage {
  public:
    explicit Storage(std::filesystem::path root);

    // The stored account key of the authority and contact, or a new one, stored first.
    Result<AccountKey> LoadOrCreateAccountKey(const IssuerSettings& issuer);
    // The stored certificate of `name`, or nullopt when there is none that loads.
    std::optional<tls::KeyPair> LoadCertificate(const std::string& directoryURL,
                                                const std::string& name) const;
    Status SaveCertificate(const std::string& directoryURL, const std::string& name,
                           const tls::KeyPair& pair);

    const std::filesystem::path& Root() const { return root_; }

  private:
    std::filesystem::path issuerDir(const std::string& directoryURL) const;

    std::filesystem::path root_;
    std::mutex accountMu_;  // one new account key at a time
};

// The process's storage: "certs/acme" under the working directory.
Storage& DefaultStorage();

// Writes `content` to `path` through a temporary file in the same directory and a rename,
// creating missing directories (mode 0700).
Status WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                           unsigned mode);

}  // namespace quorvane::acme
