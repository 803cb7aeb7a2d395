// PEM key pairs as operators paste or point to them: chains, every private-key form, and the
// ways a pair can be wrong. Material is made by the openssl command-line tool.

#include "internal/platform/tls/pem.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/platform/tls/server_config.hpp"

namespace quorvane::tls {
namespace {

std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Keys and certificates made once for the whole suite.
class PEMMaterial : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qv-pem-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // A CA, a leaf signed by it, and an unrelated key.
        Shell("cd " + dir_ +
              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
              "-subj /CN=test-ca -keyout ca.key -out ca.pem"
              " && openssl req -newkey rsa:2048 -nodes -subj /CN=leaf.example -keyout leaf.key "
              "-out leaf.csr && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key "
              "-CAcreateserial -days 1 -out leaf.pem"
              " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key");
    }
    static void TearDownTestSuite() { Shell("rm -rf " + dir_); }

    static std::string File(const std::string& name) {
        std::ifstream in(dir_ + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string CommonName(X509* cert) {
        char buf[256];
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
        return buf;
    }

    static std::string dir_;
};
std::string PEMMaterial::dir_;

TEST_F(PEMMaterial, KeepsEveryCertificateInOrderAndSkipsOtherBlocks) {
    const std::string certs = File("leaf.pem") + File("ca.key") + File("ca.pem");
    auto pair = LoadKeyPairPEM(certs, File("leaf.key"));
    ASSERT_TRUE(pair) << pair.error().message;
    ASSERT_EQ(pair->chain.size(), 2u);
    EXPECT_EQ(CommonName(pair->chain[0].get()), "leaf.example");
    EXPECT_EQ(CommonName(pair->chain[1].get()), "test-ca");
}

TEST_F(PEMMaterial, AcceptsEachPrivateKeyForm) {
    struct Case {
        const char* form;
        std::string key;
        const char* blockType;
    };
    const std::vector<Case> cases = {
        {"PKCS #8", Shell("openssl pkey -in " + dir_ + "/leaf.key"), "-----BEGIN PRIVATE KEY-----"},
        {"RSA", Shell("openssl rsa -traditional -in " + dir_ + "/leaf.key"),
         "-----BEGIN RSA PRIVATE KEY-----"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.key.find(c.blockType), std::string::npos) << c.form << ": " << c.key;
        auto pair = LoadKeyPairPEM(File("leaf.pem"), c.key);
        EXPECT_TRUE(pair) << c.form << ": " << (pair ? "" : pair.error().message);
    }
    const std::string sec1 = Shell("openssl ec -in " + dir_ + "/ca.key");
    ASSERT_NE(sec1.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos) << sec1;
    EXPECT_TRUE(LoadKeyPairPEM(File("ca.pem"), sec1));
}

// What is encoded reads back as the same pair, the key in either form.
TEST_F(PEMMaterial, EncodesPairsInTheFormsItReads) {
    struct Case {
        const char* cert;
        const char* key;
        KeyForm form;
        const char* blockType;
    };
    const Case cases[] = {
        {"ca.pem", "ca.key", KeyForm::PKCS8, "-----BEGIN PRIVATE KEY-----"},
        {"ca.pem", "ca.key", KeyForm::Traditional, "-----BEGIN EC PRIVATE KEY-----"},
        {"leaf.pem", "leaf.key", KeyForm::Traditional, "-----BEGIN RSA PRIVATE KEY-----"},
    };
    for (const auto& c : cases) {
        auto pair = LoadKeyPairPEM(File(c.cert), File(c.key));
        ASSERT_TRUE(pair) << c.key;
        const std::string key = EncodeKeyPEM(*pair, c.form);
        EXPECT_EQ(key.rfind(c.blockType, 0), 0u) << c.blockType << ": " << key;
        auto again = LoadKeyPairPEM(EncodeChainPEM(*pair), key);
        ASSERT_TRUE(again) << c.blockType << ": " << again.error().message;
        EXPECT_EQ(X509_cmp(again->chain.front().get(), pair->chain.front().get()), 0);
        EXPECT_EQ(EVP_PKEY_eq(again->key.get(), pair->key.get()), 1) << c.blockType;
    }
}

TEST_F(PEMMaterial, RejectsPairsThatCannotServe) {
    struct Case {
        const char* name;
        std::string cert, key;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"empty certificate", "", File("leaf.key"),
         "failed to find any PEM data in certificate input"},
        {"only a key as certificate", File("ca.key"), File("leaf.key"),
         "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks "
         "of the following types: [PRIVATE KEY]"},
        {"empty key", File("leaf.pem"), "", "failed to find any PEM data in key input"},
        {"certificate as key", File("leaf.pem"), File("ca.pem"),
         "found a certificate rather than a key in the PEM for the private key"},
        {"key of another pair", File("leaf.pem"), File("other.key"),
         "private key does not match public key"},
        {"damaged certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         File("leaf.key"), "failed to parse certificate"},
    };
    for (const auto& c : cases) {
        auto pair = LoadKeyPairPEM(c.cert, c.key);
        ASSERT_FALSE(pair) << c.name;
        EXPECT_EQ(pair.error().message.rfind(c.message, 0), 0u)
            << c.name << ": " << pair.error().message;
    }
}

TEST_F(PEMMaterial, ServerConfigOffersALPNInTheOrderAppended) {
    auto config = ServerConfig::FromPEM(File("leaf.pem"), File("leaf.key"));
    ASSERT_TRUE(config) << config.error().message;
    (*config)->AppendALPN({"acme-tls/1"});
    (*config)->AppendALPN({"h2", "http/1.1"});
    EXPECT_EQ((*config)->ALPN(), (std::vector<std::string>{"acme-tls/1", "h2", "http/1.1"}));
    EXPECT_EQ(SSL_CTX_get_min_proto_version((*config)->Context().native_handle()), TLS1_2_VERSION);
}

}  // namespace
}  // namespace quorvane::tls
