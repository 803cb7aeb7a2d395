/*
 * Builds the error texts for failed network operations by joining string pieces in one helper. The
 * overloads that take an error code first turn it into words through CauseText, so a cause reads
 * the same in an address error and in a lookup error.
 */
#include "internal/platform/net/op_error.hpp"

#include <boost/asio/error.hpp>
#include <initializer_list>

namespace quorvane::net {
namespace {

// Copies every piece before it returns, so a view into a temporary, such as CauseText's result,
// need only last for the calling expression.
Error concat(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text.append(part);
    return Error{std::move(text)};
}

}  // namespace

std::string CauseText(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::host_not_found || ec == boost::asio::error::no_data) {
        return "no such host";
    }
    return ec.message();
}

Error OpError(std::string_view op, std::string_view network, std::string_view address,
              std::string_view why) {
    return concat({op, " ", network, " ", address, ": ", why});
}

Error OpError(std::string_view op, std::string_view network, std::string_view address,
              std::string_view call, const boost::system::error_code& ec) {
    return concat({op, " ", network, " ", address, ": ", call, ": ", CauseText(ec)});
}

Error LookupError(std::string_view op, std::string_view network, std::string_view host,
                  std::string_view why) {
    // With "dial", "tcp", "db" and "no such host" this gives "dial tcp: lookup db: no such host".
    return concat({op, " ", network, ": lookup ", host, ": ", why});
}

Error LookupError(std::string_view op, std::string_view network, std::string_view host,
                  const boost::system::error_code& ec) {
    return LookupError(op, network, host, CauseText(ec));
}

}  // namespace quorvane::net
