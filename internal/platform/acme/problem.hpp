#pragma once
// Problem documents (RFC 7807) of an ACME server turned into errors that keep the server's
// own words.

#include <boost/json/value.hpp>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::acme {

inline constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// "<what>: <type>: <detail>", with each subproblem's identifier and detail after it; the
// HTTP status stands in for a document without a type.
Error ProblemError(std::string_view what, const boost::json::value& problem, long status = 0);

// The "type" of a problem document, or empty.
std::string_view ProblemType(const boost::json::value& problem);

}  // namespace quorvane::acme
