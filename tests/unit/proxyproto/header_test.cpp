#include "internal/platform/proxyproto/header.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::proxyproto {
namespace {

namespace ip = boost::asio::ip;

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

Address at(std::string_view ip, uint16_t port) {
    return {ip::make_address(ip), port};
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

Result<std::string> format(std::uint8_t version, const Address& source,
                           const Address& destination) {
    HeaderBuffer buffer;
    Result<std::size_t> size = FormatHeader(version, source, destination, buffer);
    if (!size) return size.error();
    return std::string(reinterpret_cast<const char*>(buffer.data()), *size);
}

TEST(FormatHeader, WritesTheExactBytesOfEachVersionAndFamily) {
    struct Case {
        const char* name;
        std::uint8_t version;
        Address source, destination;
        std::string expected;
    };
    const std::string v2v4 = kSignature + bytes({0x21, 0x11, 0x00, 0x0C});
    const std::string v2v6 = kSignature + bytes({0x21, 0x21, 0x00, 0x24});
    const std::string db8_10 =
        bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10});
    const std::string loop6 = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const std::string mapped = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 1});
    const Case cases[] = {
        {"v1 IPv4", 1, at("192.0.2.10", 51000), at("198.51.100.1", 80),
         "PROXY TCP4 192.0.2.10 198.51.100.1 51000 80\r\n"},
        {"v1 IPv6", 1, at("2001:db8::10", 40000), at("::1", 443),
         "PROXY TCP6 2001:db8::10 ::1 40000 443\r\n"},
        {"v1 mapped source and destination as IPv4", 1, at("::ffff:192.0.2.10", 1),
         at("::ffff:127.0.0.1", 65535), "PROXY TCP4 192.0.2.10 127.0.0.1 1 65535\r\n"},
        {"v1 IPv6 source, IPv4 destination written mapped", 1, at("2001:db8::10", 5),
         at("198.51.100.1", 6), "PROXY TCP6 2001:db8::10 ::ffff:198.51.100.1 5 6\r\n"},
        {"v1 port zero", 1, at("10.0.0.1", 0), at("10.0.0.2", 0),
         "PROXY TCP4 10.0.0.1 10.0.0.2 0 0\r\n"},
        {"v1 longest line", 1, at("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535),
         at("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd", 65534),
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe "
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd 65535 65534\r\n"},
        {"v2 IPv4", 2, at("192.0.2.10", 51000), at("198.51.100.1", 80),
         v2v4 + bytes({192, 0, 2, 10, 198, 51, 100, 1, 0xC7, 0x38, 0x00, 0x50})},
        {"v2 mapped source as IPv4", 2, at("::ffff:192.0.2.10", 51000), at("198.51.100.1", 80),
         v2v4 + bytes({192, 0, 2, 10, 198, 51, 100, 1, 0xC7, 0x38, 0x00, 0x50})},
        {"v2 IPv6", 2, at("2001:db8::10", 40000), at("::1", 443),
         v2v6 + db8_10 + loop6 + bytes({0x9C, 0x40, 0x01, 0xBB})},
        {"v2 IPv6 source, IPv4 destination written mapped", 2, at("2001:db8::10", 1),
         at("198.51.100.1", 2), v2v6 + db8_10 + mapped + bytes({0, 1, 0, 2})},
    };
    for (const Case& c : cases) {
        const Result<std::string> header = format(c.version, c.source, c.destination);
        ASSERT_TRUE(header.ok()) << c.name << ": " << header.error().message;
        EXPECT_EQ(*header, c.expected) << c.name;
    }
}

TEST(FormatHeader, VersionTwoLengthsAreFixedByFamily) {
    EXPECT_EQ(format(2, at("127.0.0.1", 1), at("127.0.0.1", 2))->size(), 28u);
    EXPECT_EQ(format(2, at("::1", 1), at("::1", 2))->size(), 52u);
}

TEST(FormatHeader, RefusesUnknownVersionsAndUnwritableDestinations) {
    struct Case {
        std::uint8_t version;
        Address source, destination;
        std::string error;
    };
    const Case cases[] = {
        {0, at("127.0.0.1", 1), at("127.0.0.1", 2), "proxy protocol: unknown version 0"},
        {3, at("127.0.0.1", 1), at("127.0.0.1", 2), "proxy protocol: unknown version 3"},
        {255, at("::1", 1), at("::1", 2), "proxy protocol: unknown version 255"},
        {1, at("192.0.2.10", 1), at("::1", 2),
         "proxy protocol: invalid address: TCP4 header with IPv6 destination ::1"},
        {2, at("::ffff:192.0.2.10", 1), at("2001:db8::1", 2),
         "proxy protocol: invalid address: TCP4 header with IPv6 destination 2001:db8::1"},
    };
    for (const Case& c : cases) {
        const Result<std::string> header = format(c.version, c.source, c.destination);
        ASSERT_FALSE(header.ok()) << c.error;
        EXPECT_EQ(header.error().message, c.error);
    }
}

}  // namespace
}  // namespace quorvane::proxyproto
