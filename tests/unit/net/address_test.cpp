/*
 * Checks how addresses are turned into text and taken apart again; each test runs a table of
 * inputs through the code and compares exact results. Joining and splitting are not mirror images:
 * joining copies the host as given, while splitting drops the brackets around an IPv6 host, so a
 * split host needs them back before it is joined again.
 */
#include "internal/platform/net/address.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace quorvane::net {
namespace {

namespace ip = boost::asio::ip;

TEST(JoinHostPort, FormatsHostColonDecimalWithoutBrackets) {
    struct Case {
        std::string_view host;
        int64_t port;
        std::string_view expected;
    };
    // Neither host nor port is checked: -1 and 70000 are printed as they are, and a bare ::1 gives
    // ::1:443, which has too many colons for SplitHostPort.
    const Case cases[] = {
        {"", 9000, ":9000"},     {"127.0.0.1", 80, "127.0.0.1:80"}, {"[::1]", 443, "[::1]:443"},
        {"::1", 443, "::1:443"}, {"backend", 0, "backend:0"},       {"h", -1, "h:-1"},
        {"h", 70000, "h:70000"},
    };
    for (const Case& c : cases) EXPECT_EQ(JoinHostPort(c.host, c.port), c.expected);
}

TEST(SplitHostPort, SplitsHostAndPort) {
    struct Case {
        std::string_view address, host, port;
    };
    // The port stays text and may be empty or not a number, so a caller that needs a number must
    // check it. A zone such as %eth0 stays part of the host.
    const Case cases[] = {
        {"127.0.0.1:80", "127.0.0.1", "80"},
        {"[::1]:80", "::1", "80"},
        {"[fe80::1%eth0]:8080", "fe80::1%eth0", "8080"},
        {":9000", "", "9000"},
        {"[]:1", "", "1"},
        {"example.com:", "example.com", ""},
        {"h:x", "h", "x"},
    };
    for (const Case& c : cases) {
        const Result<HostPort> split = SplitHostPort(c.address);
        ASSERT_TRUE(split.ok()) << c.address << ": " << split.error().message;
        EXPECT_EQ(split->host, c.host) << c.address;
        EXPECT_EQ(split->port, c.port) << c.address;
    }
}

TEST(SplitHostPort, RejectsMalformedAddresses) {
    struct Case {
        std::string_view address, error;
    };
    // What follows the closing bracket decides the error: [::1]80 has no colon there and so no
    // port, while [::1]:80:1 has one colon too many.
    const Case cases[] = {
        {"127.0.0.1", "address 127.0.0.1: missing port in address"},
        {"::1:80", "address ::1:80: too many colons in address"},
        {"[::1]", "address [::1]: missing port in address"},
        {"[::1]80", "address [::1]80: missing port in address"},
        {"[::1]:80:1", "address [::1]:80:1: too many colons in address"},
        {"[::1:80", "address [::1:80: missing ']' in address"},
        {"a]:80", "address a]:80: unexpected ']' in address"},
        {"a[:80", "address a[:80: unexpected '[' in address"},
        {"[a]:[80", "address [a]:[80: unexpected '[' in address"},
    };
    for (const Case& c : cases) {
        const Result<HostPort> split = SplitHostPort(c.address);
        ASSERT_FALSE(split.ok()) << c.address;
        EXPECT_EQ(split.error().message, c.error);
    }
}

TEST(HostOf, ShowsIPWithoutBracketsAndMappedAddressesAsIPv4) {
    struct Case {
        std::string_view ip, host, endpoint;  // endpoint text with port 7
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1:7"},
        {"0.0.0.0", "0.0.0.0", "0.0.0.0:7"},
        {"255.255.255.255", "255.255.255.255", "255.255.255.255:7"},
        {"192.0.2.10", "192.0.2.10", "192.0.2.10:7"},
        {"::1", "::1", "[::1]:7"},
        {"::ffff:10.1.2.3", "10.1.2.3", "10.1.2.3:7"},
        {"2001:db8::5", "2001:db8::5", "[2001:db8::5]:7"},
    };
    for (const Case& c : cases) {
        const ip::tcp::endpoint endpoint(ip::make_address(c.ip), 7);
        EXPECT_EQ(HostOf(endpoint), c.host);
        EXPECT_EQ(EndpointText(endpoint), c.endpoint);
    }
    // The table above sees only text; these two check that the address family itself changes for a
    // mapped address and stays IPv6 for ::1.
    EXPECT_TRUE(Unmapped(ip::make_address("::ffff:10.1.2.3")).is_v4());
    EXPECT_TRUE(Unmapped(ip::make_address("::1")).is_v6());
}

}  // namespace
}  // namespace quorvane::net
