// The certificate of each handshake chosen from the certificate cache by the server name, for
// TLS 1.2 and 1.3 alike; "acme-tls/1" answered only with a pending challenge certificate; a
// replaced certificate served from the next handshake on.

#include <gtest/gtest.h>

#include "internal/platform/acme/cache.hpp"
#include "internal/platform/acme/challenge_cert.hpp"
#include "tests/unit/acme/tls_peers.hpp"

namespace quorvane::acmetest {
namespace {

std::shared_ptr<const tls::KeyPair> CertificateFor(const std::string& name) {
    auto pair = acme::TLSALPNChallengeCertificate(name, "token.thumbprint");
    EXPECT_TRUE(pair);
    return std::make_shared<const tls::KeyPair>(std::move(*pair));
}

bool HasCriticalACMEIdentifier(X509* cert) {
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    const int at = X509_get_ext_by_OBJ(cert, oid, -1);
    ASN1_OBJECT_free(oid);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

TEST(HandshakeChoice, ServesTheCertificateOfTheRequestedNameOnly) {
    acme::CertificateCache cache;
    cache.Put("a.test", CertificateFor("a.test"));
    cache.Put("b.test", CertificateFor("b.test"));
    auto config = tls::ServerConfig::PerHandshake(
        std::shared_ptr<const tls::CertificateSource>(std::shared_ptr<void>(), &cache));
    ASSERT_TRUE(config);
    (*config)->AppendALPN({"h2", "http/1.1"});
    EXPECT_EQ((*config)->ALPN(), (std::vector<std::string>{"acme-tls/1", "h2", "http/1.1"}));
    TLSListener listener(*config);

    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        auto a = Connect(listener.port(), "a.test", "h2", version);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->names, std::vector<std::string>{"a.test"});
        EXPECT_EQ(a->alpn, "h2");
        auto b = Connect(listener.port(), "B.Test", "http/1.1", version);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->names, std::vector<std::string>{"b.test"});
        EXPECT_FALSE(Connect(listener.port(), "c.test", "h2", version));
        EXPECT_FALSE(Connect(listener.port(), "", "h2", version));

        // "acme-tls/1" without a pending challenge fails; with one, gets the challenge.
        EXPECT_FALSE(Connect(listener.port(), "a.test", "acme-tls/1", version));
        cache.Present("a.test", CertificateFor("a.test"));
        auto challenge = Connect(listener.port(), "a.test", "acme-tls/1", version);
        ASSERT_TRUE(challenge);
        EXPECT_EQ(challenge->alpn, "acme-tls/1");
        EXPECT_TRUE(HasCriticalACMEIdentifier(challenge->leaf));
        cache.CleanUp("a.test");
        EXPECT_FALSE(Connect(listener.port(), "a.test", "acme-tls/1", version));
    }

    // A renewed certificate is served from the next handshake on, with no new configuration.
    auto renewed = CertificateFor("a.test");
    cache.Put("a.test", renewed);
    auto after = Connect(listener.port(), "a.test");
    ASSERT_TRUE(after);
    EXPECT_EQ(X509_cmp(after->leaf, renewed->chain.front().get()), 0);
    EXPECT_EQ((*config)->CertificateFor("a.test"), renewed);
}

}  // namespace
}  // namespace quorvane::acmetest
