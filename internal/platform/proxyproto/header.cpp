/*
 * Writes a PROXY protocol header, as a text line (version 1) or in binary (version 2), into a
 * caller's fixed-size buffer and returns its length. FormatHeader checks the version, then has
 * chooseFamily settle one address family for both ends and reduce the addresses to raw bytes, and
 * passes these to the formatter of that version, which appends them through a Writer. Ports are
 * taken from the caller's addresses directly. On an error the buffer is left untouched, since the
 * Writer is made only after both checks.
 */
#include "internal/platform/proxyproto/header.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/platform/net/address.hpp"

namespace quorvane::proxyproto {
namespace {

namespace ip = boost::asio::ip;

constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                         0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kVersion2Proxy = 0x21;  // version 2, command PROXY
constexpr std::uint8_t kTCPOverIPv4 = 0x11;
constexpr std::uint8_t kTCPOverIPv6 = 0x21;

// Both addresses in the family chosen by the source: 4 or 16 raw bytes each.
struct Family {
    bool v4 = true;
    std::size_t length = 4;
    // With IPv4 only the first 4 bytes count and the rest stay zero; `length` says how many to
    // send.
    std::array<std::uint8_t, 16> source{};
    std::array<std::uint8_t, 16> destination{};
};

// `v4` may be true only for an IPv4 address, since to_v4 throws on any other; chooseFamily checks
// this before it calls.
void copyBytes(const ip::address& address, bool v4, std::array<std::uint8_t, 16>& out) {
    if (v4) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out.data(), bytes.data(), bytes.size());
    } else if (address.is_v4()) {
        out = ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
    } else {
        out = address.to_v6().to_bytes();
    }
}

Result<Family> chooseFamily(const Address& source, const Address& destination) {
    const ip::address from = net::Unmapped(source.ip);
    const ip::address to = net::Unmapped(destination.ip);
    Family family;
    family.v4 = from.is_v4();
    family.length = family.v4 ? 4 : 16;
    // Only this mix fails: 16 bytes cannot be expressed in 4, while the reverse has the mapped
    // form.
    if (family.v4 && !to.is_v4()) {
        return Error{"proxy protocol: invalid address: TCP4 header with IPv6 destination " +
                     to.to_string()};
    }
    copyBytes(from, family.v4, family.source);
    copyBytes(to, family.v4, family.destination);
    return family;
}

// Appends at `size_` with no bounds check, so what a formatter writes must fit kMaxHeaderSize. The
// longest text line takes 11 + 39 + 1 + 39 + 1 + 5 + 1 + 5 + 2 = 104 bytes.
class Writer {
  public:
    explicit Writer(std::span<std::uint8_t, kMaxHeaderSize> out) : out_(out) {}

    void Bytes(const std::uint8_t* data, std::size_t n) {
        std::memcpy(out_.data() + size_, data, n);
        size_ += n;
    }
    void Text(std::string_view text) {
        Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    void Byte(std::uint8_t b) { out_[size_++] = b; }
    // High byte first, whatever the host's order: 443 (0x01BB) goes out as 01, BB.
    void BigEndian16(uint16_t value) {
        Byte(static_cast<std::uint8_t>(value >> 8));
        Byte(static_cast<std::uint8_t>(value & 0xFF));
    }
    void Decimal(uint16_t value) {
        // Five digits hold 65535, the largest value, so to_chars has room; it adds no terminator,
        // hence the length from its end pointer.
        char digits[5];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        Text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    void AddressText(int af, const void* bytes) {
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(af, bytes, text, sizeof text);
        Text(text);
    }
    std::size_t size() const { return size_; }

  private:
    std::span<std::uint8_t, kMaxHeaderSize> out_;
    std::size_t size_ = 0;
};

// "PROXY TCP4 <src> <dst> <sport> <dport>\r\n"
std::size_t formatVersion1(const Family& f, const Address& source, const Address& destination,
                           Writer& w) {
    const int af = f.v4 ? AF_INET : AF_INET6;
    w.Text(f.v4 ? "PROXY TCP4 " : "PROXY TCP6 ");
    w.AddressText(af, f.source.data());
    w.Byte(' ');
    w.AddressText(af, f.destination.data());
    w.Byte(' ');
    w.Decimal(source.port);
    w.Byte(' ');
    w.Decimal(destination.port);
    w.Text("\r\n");
    return w.size();
}

// Signature, version/command, family, address block length, addresses, ports.
std::size_t formatVersion2(const Family& f, const Address& source, const Address& destination,
                           Writer& w) {
    w.Bytes(kSignature, sizeof kSignature);
    w.Byte(kVersion2Proxy);
    w.Byte(f.v4 ? kTCPOverIPv4 : kTCPOverIPv6);
    // Counts only what follows this field: 2 * 4 + 4 = 12 for IPv4, 2 * 16 + 4 = 36 for IPv6. With
    // the 16 bytes up to here the header is 28 or 52 long.
    w.BigEndian16(static_cast<uint16_t>(2 * f.length + 2 * 2));
    w.Bytes(f.source.data(), f.length);
    w.Bytes(f.destination.data(), f.length);
    w.BigEndian16(source.port);
    w.BigEndian16(destination.port);
    return w.size();
}

}  // namespace

Result<std::size_t> FormatHeader(std::uint8_t version, const Address& source,
                                 const Address& destination,
                                 std::span<std::uint8_t, kMaxHeaderSize> out) {
    if (version != 1 && version != 2) {
        return Error{"proxy protocol: unknown version " + std::to_string(version)};
    }
    const Result<Family> family = chooseFamily(source, destination);
    if (!family) return family.error();
    Writer writer(out);
    return version == 1 ? formatVersion1(*family, source, destination, writer)
                        : formatVersion2(*family, source, destination, writer);
}

}  // namespace quorvane::proxyproto
