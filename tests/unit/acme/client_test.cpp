// The ACME client against a real pebble: a certificate with its chain for a name validated by
// TLS-ALPN-01 on our own listener, a reused authorization, refusals in pebble's own words, and
// nonces that pebble rejects.

#include "internal/platform/acme/client.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "internal/platform/acme/cache.hpp"
#include "internal/platform/acme/jws.hpp"
#include "tests/support/pebble_server.hpp"
#include "tests/unit/acme/tls_peers.hpp"

namespace quorvane::acmetest {
namespace {

// Whether `chain` (leaf first) leads to the root in `rootPEM` and is valid for `name`.
bool Verifies(const std::string& rootPEM, const std::vector<X509*>& chain,
              const std::string& name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(rootPEM.data(), static_cast<int>(rootPEM.size())), &BIO_free);
    tls::X509Ptr root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!root) return false;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root.get());
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, chain.front(), untrusted);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), name.c_str(), name.size());
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    return ok;
}

std::vector<X509*> Chain(const tls::KeyPair& pair) {
    std::vector<X509*> out;
    for (const auto& c : pair.chain) out.push_back(c.get());
    return out;
}

// One pebble for the suite: it validates on the listener, reuses every valid authorization,
// refuses blocked.example and rejects a third of the good nonces.
class ACMEClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cache_ = new acme::CertificateCache();
        auto config = tls::ServerConfig::PerHandshake(
            std::shared_ptr<const tls::CertificateSource>(std::shared_ptr<void>(), cache_));
        listener_ = new TLSListener(*config);
        setenv("PEBBLE_AUTHZREUSE", "100", 1);
        testing::PebbleOptions options;
        options.tlsPort = listener_->port();
        options.blocklist = {"blocked.example"};
        options.nonceRejectPercent = 30;
        pebble_ = new testing::PebbleServer(options);
    }
    static void TearDownTestSuite() {
        delete pebble_;
        delete listener_;
        delete cache_;
    }

    static acme::Client NewClient() {
        acme::IssuerSettings issuer{pebble_->DirectoryURL(), pebble_->CABundle(),
                                    "ops@quorvane.test", true};
        return acme::Client(issuer, [] { return acme::AccountKey::Generate(); });
    }

    static acme::CertificateCache* cache_;
    static TLSListener* listener_;
    static testing::PebbleServer* pebble_;
};
acme::CertificateCache* ACMEClient::cache_ = nullptr;
TLSListener* ACMEClient::listener_ = nullptr;
testing::PebbleServer* ACMEClient::pebble_ = nullptr;

TEST_F(ACMEClient, ObtainsAChainValidatedOnOurListenerAndReusesTheAuthorization) {
    acme::Client client = NewClient();
    const int before = listener_->handshakes();
    auto pair = client.Obtain("www.quorvane.test", *cache_);
    ASSERT_TRUE(pair) << pair.error().message << "\n" << pebble_->Log();
    EXPECT_GE(pair->chain.size(), 2u);  // leaf and intermediate
    EXPECT_TRUE(Verifies(pebble_->RootPEM(), Chain(*pair), "www.quorvane.test"));
    EXPECT_GT(listener_->handshakes(), before);
    EXPECT_EQ(cache_->ChallengeFor("www.quorvane.test"), nullptr);  // taken down afterwards

    // The same account again: the authorization is still valid, so no challenge is answered.
    const int afterFirst = listener_->handshakes();
    auto again = client.Obtain("www.quorvane.test", *cache_);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(listener_->handshakes(), afterFirst);
    EXPECT_TRUE(Verifies(pebble_->RootPEM(), Chain(*again), "www.quorvane.test"));
}

TEST_F(ACMEClient, RefusalsCarryTheAuthoritysProblemDetail) {
    acme::Client client = NewClient();
    auto blocked = client.Obtain("blocked.example", *cache_);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message.find("urn:ietf:params:acme:error:rejectedIdentifier"),
              std::string::npos)
        << blocked.error().message;
    EXPECT_NE(blocked.error().message.find("blocked.example"), std::string::npos);

    // A challenge the listener cannot answer (the solver drops the certificate): the
    // reason pebble gives sits in the challenge object.
    class Absent final : public acme::ChallengeSolver {
      public:
        void Present(const std::string&, std::shared_ptr<const tls::KeyPair>) override {}
        void CleanUp(const std::string&) override {}
    } absent;
    auto invalid = NewClient().Obtain("unanswered.quorvane.test", absent);
    ASSERT_FALSE(invalid);
    EXPECT_NE(invalid.error().message.find("validating unanswered.quorvane.test: "
                                           "urn:ietf:params:acme:error:"),
              std::string::npos)
        << invalid.error().message;
}

TEST_F(ACMEClient, BadNoncesAreRetriedWithTheFreshNonce) {
    // A third of good nonces are refused: about thirty signed requests all go through only
    // when each refusal is retried (without retries 0.7^30, about 2 in 100000).
    for (int i = 0; i < 3; ++i) {
        auto pair = NewClient().Obtain("nonce" + std::to_string(i) + ".quorvane.test", *cache_);
        ASSERT_TRUE(pair) << pair.error().message;
    }
}

}  // namespace
}  // namespace quorvane::acmetest
