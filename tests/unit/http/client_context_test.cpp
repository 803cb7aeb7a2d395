/*
 * Checks which host name a TLS client announces and that a client context can be built for either
 * protocol offer.
 */
#include "internal/platform/tls/client_context.hpp"

#include <gtest/gtest.h>

namespace quorvane::tls {
namespace {

TEST(ServerNameForSNI, NamesAreSentAndIPLiteralsAreNot) {
    // An empty sni means that no name is sent, as SNI carries DNS names and not addresses.
    // Brackets or a zone such as %eth0 do not hide an IPv6 literal, and a trailing dot is removed.
    const struct {
        const char* host;
        const char* sni;
    } cases[] = {
        {"shop.example", "shop.example"},
        {"shop.example.", "shop.example"},
        {"192.0.2.1", ""},
        {"2001:db8::1", ""},
        {"[2001:db8::1]", ""},
        {"fe80::1%eth0", ""},
        {"localhost", "localhost"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServerNameForSNI(c.host), c.sni) << c.host;
}

TEST(NewBackendClientContext, BuildsBothOffers) {
    for (auto alpn : {BackendALPN::None, BackendALPN::H2AndHTTP11}) {
        auto ctx = NewBackendClientContext(alpn);
        ASSERT_TRUE(ctx.ok()) << ctx.error().message;
        EXPECT_NE((*ctx)->native_handle(), nullptr);
    }
}

}  // namespace
}  // namespace quorvane::tls
