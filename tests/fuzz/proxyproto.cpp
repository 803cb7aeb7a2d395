// The PROXY protocol header writer against a reader of its own: whatever addresses and ports
// the input names, a header that is written must read back (version 1 and 2) as the same
// endpoints, in the family of the source, within the protocol's size limits.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/proxyproto/header.hpp"
#include "tests/fuzz/check.hpp"

namespace ip = boost::asio::ip;
using namespace quorvane::proxyproto;

namespace {

// Filled by both readers, so one set of checks serves versions 1 and 2. The v4 flag records the
// family the header declares.
struct Parsed {
    bool v4 = false;
    ip::address source, destination;
    std::uint16_t sourcePort = 0, destinationPort = 0;
};

// Accepts "0" and "65535", and refuses "", "080" and "65536".
std::optional<std::uint16_t> Port(std::string_view text) {
    // Decimal without leading zeros, as the protocol asks.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so comparing end with the end
    // of the text refuses "80x".
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<Parsed> ReadVersion1(std::string_view line) {
    // The size test comes before substr, because size() - 2 would wrap around on a shorter line
    // and make substr throw.
    if (line.size() > kMaxHeaderSize || line.size() < 2 || line.substr(line.size() - 2) != "\r\n") {
        return std::nullopt;
    }
    line.remove_suffix(2);
    std::array<std::string_view, 6> parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto space = line.find(' ');
        // A space must follow each of the first five parts and none may follow the sixth. A
        // trailing space is thus refused at i = 5, and a line with too few parts fails as soon as
        // the spaces run out.
        if ((space == line.npos) != (i == parts.size() - 1)) return std::nullopt;
        parts[i] = line.substr(0, space);
        line = space == line.npos ? "" : line.substr(space + 1);
    }
    if (parts[0] != "PROXY" || (parts[1] != "TCP4" && parts[1] != "TCP6")) return std::nullopt;
    Parsed p;
    p.v4 = parts[1] == "TCP4";
    boost::system::error_code ec1, ec2;
    p.source = ip::make_address(std::string(parts[2]), ec1);
    p.destination = ip::make_address(std::string(parts[3]), ec2);
    // make_address accepts either family, so each address is also held to the declared one: "TCP4"
    // with "::1" is refused.
    if (ec1 || ec2 || p.source.is_v4() != p.v4 || p.destination.is_v4() != p.v4) {
        return std::nullopt;
    }
    auto sp = Port(parts[4]), dp = Port(parts[5]);
    if (!sp || !dp) return std::nullopt;
    p.sourcePort = *sp;
    p.destinationPort = *dp;
    return p;
}

// The source and then the destination address, each of Address's size, from `at`.
template <class Address>
void ReadAddresses(const std::uint8_t* at, Parsed& p) {
    typename Address::bytes_type source, destination;
    std::memcpy(source.data(), at, source.size());
    std::memcpy(destination.data(), at + source.size(), destination.size());
    p.source = Address(source);
    p.destination = Address(destination);
}

std::optional<Parsed> ReadVersion2(const std::uint8_t* b, std::size_t n) {
    static constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    // The n < 16 test comes first, so the signature and the fixed fields up to b[15] are within
    // bounds. In 0x21 the high four bits are version 2 and the low four the PROXY command.
    if (n < 16 || std::memcmp(b, kSignature, 12) != 0 || b[12] != 0x21) return std::nullopt;
    // The length is big-endian and counts what follows the 16 fixed bytes: 0x00 0x0C gives 12, so
    // the header must be exactly 28 bytes. Both missing and surplus bytes are refused.
    const std::size_t length = (std::size_t{b[14]} << 8) | b[15];
    if (n != 16 + length) return std::nullopt;
    Parsed p;
    std::size_t a = 0;
    // The length must fit the family: two 4-byte addresses and two 2-byte ports make 12, while two
    // 16-byte addresses and the ports make 36.
    if (b[13] == 0x11 && length == 12) {
        p.v4 = true;
        a = 4;
        ReadAddresses<ip::address_v4>(b + 16, p);
    } else if (b[13] == 0x21 && length == 36) {
        a = 16;
        ReadAddresses<ip::address_v6>(b + 16, p);
    } else {
        return std::nullopt;
    }
    // The ports follow both addresses, so their place depends on the address size a: bytes 24 to
    // 27 for IPv4, and 48 to 51 for IPv6.
    p.sourcePort = static_cast<std::uint16_t>((b[16 + 2 * a] << 8) | b[17 + 2 * a]);
    p.destinationPort = static_cast<std::uint16_t>((b[18 + 2 * a] << 8) | b[19 + 2 * a]);
    return p;
}

// Draws the port, then the family, then the address. An exhausted provider yields zeros and false,
// so short inputs still give a usable endpoint: port 0 and the address "::".
Address Pick(FuzzedDataProvider& in) {
    Address a;
    a.port = in.ConsumeIntegral<std::uint16_t>();
    if (in.ConsumeBool()) {
        a.ip = ip::address_v4(in.ConsumeIntegral<std::uint32_t>());
    } else {
        ip::address_v6::bytes_type bytes{};
        // Often IPv4-mapped, the form a dual-stack listener reports.
        if (in.ConsumeBool()) {
            bytes[10] = bytes[11] = 0xff;
            for (std::size_t i = 12; i < 16; ++i) bytes[i] = in.ConsumeIntegral<std::uint8_t>();
        } else {
            for (auto& b : bytes) b = in.ConsumeIntegral<std::uint8_t>();
        }
        a.ip = ip::address_v6(bytes);
    }
    return a;
}

// The address as the header must carry it in the source's family.
std::optional<ip::address> InFamily(const ip::address& a, bool v4) {
    const bool mapped = a.is_v6() && a.to_v6().is_v4_mapped();
    if (v4) {
        if (a.is_v4()) return a;
        if (mapped) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
        return std::nullopt;
    }
    if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4());
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The range goes one past the valid versions on both sides, so that 0 and 3 test the refusal.
    const std::uint8_t version = in.ConsumeIntegralInRange<std::uint8_t>(0, 3);
    const Address source = Pick(in), destination = Pick(in);
    HeaderBuffer buffer;
    auto written = FormatHeader(version, source, destination, buffer);

    // The source alone decides the family, and a mapped source counts as IPv4. An IPv4 destination
    // can follow an IPv6 source in mapped form, but a plain IPv6 destination cannot follow an IPv4
    // source, and that pair must be refused.
    const bool v4 = InFamily(source.ip, true).has_value();
    const auto expectedSource = InFamily(source.ip, v4);
    const auto expectedDestination = InFamily(destination.ip, v4);
    if (version != 1 && version != 2) {
        FUZZ_CHECK(!written);
        return 0;
    }
    if (!expectedDestination) {
        FUZZ_CHECK(!written);
        return 0;
    }
    FUZZ_CHECK(written.ok());
    FUZZ_CHECK(*written <= kMaxHeaderSize);
    auto parsed =
        version == 1
            ? ReadVersion1(std::string_view(reinterpret_cast<const char*>(buffer.data()), *written))
            : ReadVersion2(buffer.data(), *written);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(parsed->v4 == v4);
    // expectedSource has a value in both cases: v4 is true only if the IPv4 form exists, and the
    // IPv6 form exists for every address.
    FUZZ_CHECK(parsed->source == *expectedSource);
    FUZZ_CHECK(parsed->destination == *expectedDestination);
    FUZZ_CHECK(parsed->sourcePort == source.port);
    FUZZ_CHECK(parsed->destinationPort == destination.port);
    return 0;
}
