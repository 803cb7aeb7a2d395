#pragma once
// The certificate of an HTTPS load balancer, chosen once per start of the instance from the
// first source whose settings are present: ACME, inline PEM text, PEM files, self-signed.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tls {
class ServerConfig;
}

namespace quorvane::engine {

class LoadBalancerInstance;

// None when the chosen inline or file certificate cannot be loaded (logged) or the
// self-signed one cannot be made (not logged); the front end then serves plain HTTP.
// Sets the instance's ACME texts when ACME is on.
std::shared_ptr<tls::ServerConfig> buildTLSConfig(LoadBalancerInstance& lb);

// The names of an ACME domain list: split at every ",", blanks trimmed, empty pieces
// dropped, order and repeats kept.
std::vector<std::string> splitACMEDomains(std::string_view domains);

}  // namespace quorvane::engine
