#pragma once
// Error texts of the listen and dial helpers, in one shape:
// "<op> <network> <address>: <call>: <cause>", e.g.
// "listen tcp :8080: bind: Address already in use".

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::net {

// The cause of a failed call; a name that does not resolve reads "no such host".
std::string CauseText(const boost::system::error_code& ec);

Error OpError(std::string_view op, std::string_view network, std::string_view address,
              std::string_view call, const boost::system::error_code& ec);
// "<op> <network> <address>: <why>" — for failures that are not a system call's.
Error OpError(std::string_view op, std::string_view network, std::string_view address,
              std::string_view why);
// "<op> <network>: lookup <host>: <why>".
Error LookupError(std::string_view op, std::string_view network, std::string_view host,
                  std::string_view why);
Error LookupError(std::string_view op, std::string_view network, std::string_view host,
                  const boost::system::error_code& ec);

}  // namespace quorvane::net
