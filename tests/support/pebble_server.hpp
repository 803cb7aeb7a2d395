#pragma once
// A real ACME server for tests: pebble and its DNS helper pebble-challtestsrv, started by the
// test itself on free loopback ports in a temporary directory, every name resolving to
// 127.0.0.1 so that pebble validates TLS-ALPN-01 against a listener of the test. Pebble's
// HTTPS certificate is made here (the package ships none); its roots are made anew on every
// start. Both processes are ended by their pids.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/quorvane_process.hpp"

namespace quorvane::testing {

struct PebbleOptions {
    uint16_t tlsPort = 0;                // where pebble validates TLS-ALPN-01
    std::vector<std::string> blocklist;  // names pebble refuses to issue for
    int validitySeconds = 0;             // certificate lifetime; 0: pebble's default
    int nonceRejectPercent = 0;          // good nonces refused as bad (pebble's default: 5)
};

class PebbleServer {
  public:
    // Throws std::runtime_error with the logs when either process does not come up.
    explicit PebbleServer(PebbleOptions options);
    ~PebbleServer();  // Stop()
    PebbleServer(const PebbleServer&) = delete;
    PebbleServer& operator=(const PebbleServer&) = delete;

    std::string DirectoryURL() const;
    // The file that holds pebble's HTTPS certificate: the trust for DirectoryURL.
    std::string CABundle() const { return dir_.path() + "/https.pem"; }
    // The root that signs issued chains, as PEM.
    std::string RootPEM() const;
    std::string Log() const;
    // Ends both processes. Idempotent.
    void Stop();

  private:
    TempDir dir_;
    uint16_t port_ = 0;
    uint16_t managementPort_ = 0;
    pid_t pebble_ = -1;
    pid_t dns_ = -1;
};

}  // namespace quorvane::testing
