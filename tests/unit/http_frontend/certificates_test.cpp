// The self-signed certificate's exact fields, and which certificate source is chosen.

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "internal/engine/instance.hpp"
#include "internal/engine/selfsigned.hpp"
#include "internal/engine/tls_config.hpp"
#include "internal/platform/tls/server_config.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/unit/http_frontend/frontend_support.hpp"

namespace quorvane::frontendtest {
namespace {

// Builds server configurations through the engine and reads the certificate back out of the TLS
// context with OpenSSL, so the checks run on what the context holds and not on the inputs. One
// part pins down the generated self-signed certificate field by field. Another gives
// buildTLSConfig records with several certificate sources at once, where the subject of the loaded
// leaf tells which source won. The ACME part checks domain splitting and the status an instance
// reports while issuance runs beside the test. Log entries are counted from a mark taken before
// each build, because the log is shared.
X509* Leaf(const std::shared_ptr<tls::ServerConfig>& config) {
    // The pointer is borrowed from the context, so it must not be freed and is valid only while
    // the configuration lives. It is null when the context holds no certificate, which the ACME
    // cases below expect.
    return SSL_CTX_get0_certificate(config->Context().native_handle());
}

std::string Subject(X509* cert) {
    char buf[256];
    // The one-line form puts a slash before each entry, as in "/CN=files.example", and is cut to
    // fit the buffer.
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

// 1 critical, 0 not critical, -1 absent.
int Criticality(X509* cert, int nid) {
    // Starting at -1 makes the search begin with the first extension; a negative result means
    // there is none of this kind.
    int at = X509_get_ext_by_NID(cert, nid, -1);
    if (at < 0) return -1;
    return X509_EXTENSION_get_critical(X509_get_ext(cert, at));
}

std::string PublicKeyDER(X509* cert) {
    unsigned char* der = nullptr;
    // Passing a null output pointer makes OpenSSL allocate the buffer, so the bytes are copied
    // into the string first and the buffer is then released with OPENSSL_free.
    int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

TEST(SelfSigned, HasExactlyTheFieldsOfADevelopmentCertificate) {
    // The two clock readings bracket the generation, so the start of validity can be checked
    // without knowing its exact second.
    const std::time_t before = std::time(nullptr);
    auto config = engine::generateSelfSignedCert();
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(config) << config.error().message;
    X509* cert = Leaf(*config);
    ASSERT_NE(cert, nullptr);

    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
    EXPECT_EQ(Subject(cert), "/O=Quorvane Local Dev");
    // Equal subject and issuer names only show that the certificate claims to be self-issued; the
    // signature check further down proves it.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 256);
    char group[64];
    size_t groupLength = 0;
    EVP_PKEY_get_group_name(X509_get0_pubkey(cert), group, sizeof group, &groupLength);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);  // signed by its own key

    // Valid from the moment of generation for 365 days.
    std::time_t lower = before - 1, upper = after;  // the comparison counts equal as earlier
    // With generation, before and after all in second 100, upper is 100 and the equal times give
    // -1, while lower is 99 and gives 1. An unreadable time gives 0, which the second check
    // rejects.
    EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert), &upper), 0);
    EXPECT_GT(X509_cmp_time(X509_get0_notBefore(cert), &lower), 0);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
              1);
    // Days and leftover seconds are added so that a stray second shows: exactly 365 days is
    // 31536000, one second more would be 31536001.
    EXPECT_EQ(days * 86400 + seconds, 365 * 86400);

    // Extensions: exactly key usage, extended key usage and basic constraints.
    EXPECT_EQ(X509_get_ext_count(cert), 3);
    // Equality on the whole mask also fails on an extra usage bit. An absent extension would give
    // a mask of all ones, which fails too.
    EXPECT_EQ(X509_get_key_usage(cert),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(Criticality(cert, NID_key_usage), 1);
    EXPECT_EQ(Criticality(cert, NID_ext_key_usage), 0);
    EXPECT_EQ(Criticality(cert, NID_basic_constraints), 1);
    EXPECT_EQ(Criticality(cert, NID_subject_alt_name), -1);
    // This decodes the extension into a new object that the test owns and has to free; the result
    // is null if the extension is absent.
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_FALSE(bc->ca);
    // A null path length means the field is left out, which differs from a limit of zero.
    EXPECT_EQ(bc->pathlen, nullptr);
    BASIC_CONSTRAINTS_free(bc);
}

TEST(SelfSigned, EveryCallMakesANewKeyWithTheSameNames) {
    auto first = engine::generateSelfSignedCert();
    auto second = engine::generateSelfSignedCert();
    ASSERT_TRUE(first && second);
    // Only the key tells two generated certificates apart here, since subject and serial number
    // repeat.
    EXPECT_NE(PublicKeyDER(Leaf(*first)), PublicKeyDER(Leaf(*second)));
    EXPECT_EQ(Subject(Leaf(*first)), Subject(Leaf(*second)));
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(Leaf(*second))), 1);
}

// Both key pairs are made once for the whole suite and shared through a static directory, so tests
// must leave the files unchanged.
class CertificateChoice : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/qv-certs-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // Two self-signed pairs with different common names, so a subject identifies its source.
        // The keys are left unencrypted, so loading them needs no passphrase.
        std::system(("cd " + dir_ +
                     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                     "-days 1 -subj /CN=files.example -keyout file.key -out file.pem 2>/dev/null"
                     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                     "-days 1 -subj /CN=inline.example -keyout inline.key -out inline.pem "
                     "2>/dev/null")
                        .c_str());
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }
    // A file that cannot be opened reads as an empty string, which a case would then treat as an
    // absent source.
    static std::string File(const std::string& name) {
        std::ifstream in(dir_ + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string dir_;
};
std::string CertificateChoice::dir_;

TEST_F(CertificateChoice, TakesTheFirstSourcePresent) {
    struct Case {
        const char* name;
        bool acme, autoSSL;
        std::string certData, keyData, certPath, keyPath;
        const char* subject;  // nullptr: no configuration; "": chosen per handshake by ACME
        const char* logged;   // ERROR entry expected, or nullptr
    };
    const std::string inlineCert = File("inline.pem"), inlineKey = File("inline.key");
    const std::string certPath = dir_ + "/file.pem", keyPath = dir_ + "/file.key";
    // A source counts only when both its halves are set. The self-signed case has an inline key
    // without a certificate and a certificate path without a key, so neither pair is complete. A
    // complete pair that fails to load ends the choice: the broken inline case has good files too,
    // yet yields no configuration.
    const std::vector<Case> cases = {
        {"inline pair", false, false, inlineCert, inlineKey, certPath, keyPath,
         "/CN=inline.example", nullptr},
        {"files", false, false, "", "", certPath, keyPath, "/CN=files.example", nullptr},
        {"half an inline pair falls through", false, false, inlineCert, "", certPath, keyPath,
         "/CN=files.example", nullptr},
        {"nothing: self-signed", false, false, "", inlineKey, certPath, "", "/O=Quorvane Local Dev",
         nullptr},
        {"broken inline pair", false, false, inlineCert, File("file.key"), certPath, keyPath,
         nullptr, "Failed to load TLS cert from data for lb: private key does not match"},
        {"missing file", false, false, "", "", dir_ + "/none.pem", keyPath, nullptr,
         "Failed to load TLS cert from path for lb: open "},
        {"ACME before everything", true, false, inlineCert, inlineKey, certPath, keyPath, "",
         nullptr},
        {"auto SSL is ACME too", false, true, inlineCert, inlineKey, certPath, keyPath, "",
         nullptr},
    };
    for (const auto& c : cases) {
        models::LoadBalancer record = Record("lb", 0);
        record.ACMEEnabled = c.acme;
        record.AutoSSL = c.autoSSL;
        record.CertData = c.certData;
        record.KeyData = c.keyData;
        record.CertPath = c.certPath;
        record.KeyPath = c.keyPath;
        auto lb = engine::NewLoadBalancerInstance(record, nullptr, nullptr);
        // Taken before the build, so errors from earlier cases are not counted.
        const std::size_t mark = LogMark();
        auto config = engine::buildTLSConfig(*lb);
        // A subject that is present but empty marks the ACME cases: a configuration exists, but no
        // certificate is in it yet and only the challenge protocol is offered.
        if (c.subject && !*c.subject) {
            ASSERT_NE(config, nullptr) << c.name;
            EXPECT_EQ(Leaf(config), nullptr) << c.name;
            EXPECT_EQ(config->CertificateFor("files.example"), nullptr) << c.name;
            EXPECT_EQ(config->ALPN(), std::vector<std::string>{"acme-tls/1"}) << c.name;
        } else if (c.subject) {
            ASSERT_NE(config, nullptr) << c.name;
            EXPECT_EQ(Subject(Leaf(config)), c.subject) << c.name;
        } else {
            EXPECT_EQ(config, nullptr) << c.name;
        }
        // Without an expected entry the shorter prefix is used, so a load failure from either
        // source breaks the count of zero.
        auto errors = LoggedSince(mark, "ERROR", c.logged ? c.logged : "Failed to load");
        EXPECT_EQ(errors.size(), c.logged ? 1u : 0u) << c.name;
    }
}

TEST(ACMEDomains, SplitsAtCommasAndTrims) {
    using V = std::vector<std::string>;
    // The commas give three pieces; the middle one is only white space, trims to nothing and is
    // dropped.
    EXPECT_EQ(engine::splitACMEDomains(" a.example , \t , b.example "),
              (V{"a.example", "b.example"}));
    // Duplicates are kept, in order.
    EXPECT_EQ(engine::splitACMEDomains("a.example,a.example"), (V{"a.example", "a.example"}));
    EXPECT_EQ(engine::splitACMEDomains(""), V{});
    EXPECT_EQ(engine::splitACMEDomains(" , ,"), V{});
}

TEST(ACMEStatus, AnUnreachableAuthorityEndsIssuanceInError) {
    ::setenv("QUORVANE_ACME_DIRECTORY", "https://127.0.0.1:1/directory", 1);
    models::LoadBalancer record = Record("acme-lb", 0);
    record.ACMEEnabled = true;
    record.ACMEDomains = "a.example, b.example";
    auto lb = engine::NewLoadBalancerInstance(record, nullptr, nullptr);
    const std::size_t mark = LogMark();
    // A configuration comes back although issuance cannot succeed, because the failure is reported
    // through the instance's status and not through this result.
    EXPECT_NE(engine::buildTLSConfig(*lb), nullptr);
    EXPECT_NE(lb->GetACMEStatus(), "");  // "issuing" until the task has failed
    // Issuance goes on after buildTLSConfig has returned, so the status is polled. The error text
    // is read only once the status says it failed.
    ASSERT_TRUE(testing::WaitUntil([&] { return lb->GetACMEStatus() == "error"; }));
    const std::string error = lb->GetACMEError();
    EXPECT_EQ(error.rfind("fetching the ACME directory: ", 0), 0u) << error;
    EXPECT_EQ(
        LoggedSince(mark, "ERROR", "Failed to manage ACME domains for acme-lb: " + error).size(),
        1u);

    // Nothing is left of this list after splitting, so no issuance starts and the status stays
    // empty, while a configuration is still returned.
    record.ACMEDomains = " , ";
    auto quiet = engine::NewLoadBalancerInstance(record, nullptr, nullptr);
    EXPECT_NE(engine::buildTLSConfig(*quiet), nullptr);
    EXPECT_EQ(quiet->GetACMEStatus(), "");
    ::unsetenv("QUORVANE_ACME_DIRECTORY");
}

}  // namespace
}  // namespace quorvane::frontendtest
