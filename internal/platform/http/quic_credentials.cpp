/*
 * Turns the key pairs of a TLS server configuration into GnuTLS certificates and makes the server
 * sessions that present them. NewSession hangs a SessionState on each session; during the
 * handshake GnuTLS calls retrieve, which reads the requested name and parks the certificate from
 * certificateFor in that state. Converted certificates sit in an immutable map behind an atomic
 * pointer: a hit takes no convertMu_, and a miss publishes a new map under it. Sessions point back
 * at their QuicCredentials, which must outlive them.
 */
#include "internal/platform/http/quic_credentials.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cctype>
#include <string>
#include <vector>

#include "internal/platform/tls/server_config.hpp"

namespace quorvane::http {
namespace {

// QUIC forbids the TLS 1.3 middlebox compatibility mode and anything older than TLS 1.3.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Borrows the string's bytes without copying, so `text` must stay alive and unchanged while the
// datum is in use.
gnutls_datum_t Datum(const std::string& text) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
            static_cast<unsigned>(text.size())};
}

// The host name of the client's server_name extension in lower case; empty when it sent none.
std::string RequestedName(gnutls_session_t session) {
    char name[512];
    // Goes in as the buffer's size and comes back as the name's length. A name too long for the
    // buffer ends up empty, like a missing one.
    std::size_t len = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(session, name, &len, &type, 0) != GNUTLS_E_SUCCESS ||
        type != GNUTLS_NAME_DNS) {
        return {};
    }
    std::string out(name, len);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

struct QuicCredentials::Certificate {
    Certificate() = default;
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    // Also runs for the half-built objects Convert drops: `imported` and `key` are still zero and
    // null for whatever was not set up.
    ~Certificate() {
        for (unsigned i = 0; i < imported; ++i) gnutls_pcert_deinit(&chain[i]);
        if (key) gnutls_privkey_deinit(key);
    }

    std::shared_ptr<const tls::KeyPair> pair;  // keeps the pair, the cache's key, alive
    // Mutable because GnuTLS wants non-const entries, while sessions and the map share the
    // certificate as const.
    mutable std::vector<gnutls_pcert_st> chain;
    unsigned imported = 0;
    gnutls_privkey_t key = nullptr;
};

// Per session: the certificate its handshake was given stays alive while the session may use
// it, even once the source has moved on to a renewed one.
struct QuicCredentials::SessionState {
    const QuicCredentials* owner;
    std::shared_ptr<const Certificate> held;
};

namespace {

std::shared_ptr<const QuicCredentials::Certificate> Convert(
    std::shared_ptr<const tls::KeyPair> pair) {
    auto cert = std::make_shared<QuicCredentials::Certificate>();
    // The datums below point into these strings, so they must be named locals that last until both
    // imports are done.
    const std::string chain = tls::EncodeChainPEM(*pair), key = tls::EncodeKeyPEM(*pair);
    cert->chain.resize(pair->chain.size());
    // Goes in as the room in `chain` and comes back as the entries filled, which are the ones the
    // destructor has to release.
    unsigned count = static_cast<unsigned>(cert->chain.size());
    const gnutls_datum_t chainData = Datum(chain), keyData = Datum(key);
    if (gnutls_pcert_list_import_x509_raw(cert->chain.data(), &count, &chainData,
                                          GNUTLS_X509_FMT_PEM, 0) < 0) {
        return nullptr;
    }
    cert->imported = count;
    if (gnutls_privkey_init(&cert->key) < 0) {
        cert->key = nullptr;
        return nullptr;
    }
    if (gnutls_privkey_import_x509_raw(cert->key, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) {
        return nullptr;
    }
    cert->pair = std::move(pair);
    return cert;
}

}  // namespace

Result<std::shared_ptr<QuicCredentials>> QuicCredentials::From(
    std::shared_ptr<const tls::ServerConfig> config) {
    std::shared_ptr<QuicCredentials> creds(new QuicCredentials());
    creds->config_ = std::move(config);
    // An empty map, not null: certificateFor dereferences what it loads without a check.
    creds->converted_ = std::make_shared<const Converted>();
    if (int rv = gnutls_certificate_allocate_credentials(&creds->cred_); rv != 0) {
        return Error{gnutls_strerror(rv)};
    }
    gnutls_certificate_set_retrieve_function2(creds->cred_, &QuicCredentials::retrieve);
    if (int rv = gnutls_priority_init(&creds->priority_, kPriority, nullptr); rv != 0) {
        return Error{gnutls_strerror(rv)};
    }
    return creds;
}

QuicCredentials::~QuicCredentials() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

// The map is keyed by the pair's address. Each entry's certificate holds its pair, so that address
// cannot be reused for a new pair while the entry stands.
std::shared_ptr<const QuicCredentials::Certificate> QuicCredentials::certificateFor(
    const std::string& serverName) const {
    std::shared_ptr<const tls::KeyPair> pair = config_->CertificateFor(serverName);
    if (!pair) return nullptr;
    if (auto current = converted_.load(); current->contains(pair.get())) {
        return current->at(pair.get());
    }
    auto made = Convert(pair);  // outside the lock: other handshakes go on meanwhile
    if (!made) return nullptr;
    std::lock_guard lock(convertMu_);
    auto next = std::make_shared<Converted>();
    // Pairs only this map still holds are no longer handed out; sessions keep their own.
    for (const auto& [key, cert] : *converted_.load()) {
        if (cert->pair.use_count() > 1) next->emplace(key, cert);
    }
    // If two handshakes converted the same pair at once, the second finds the first one's entry
    // here, takes that and drops its own.
    auto chosen = next->emplace(pair.get(), std::move(made)).first->second;
    converted_.store(std::move(next));
    return chosen;
}

int QuicCredentials::retrieve(gnutls_session_t session, const gnutls_datum_t*, int,
                              const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** certs,
                              unsigned int* count, gnutls_privkey_t* key) {
    auto* state = static_cast<SessionState*>(gnutls_db_get_ptr(session));
    // Parked in the state before the raw pointers go out, since GnuTLS uses the chain and key
    // after this returns.
    state->held = state->owner->certificateFor(RequestedName(session));
    if (!state->held) return -1;  // fails the handshake, as a name without a certificate on TCP
    *certs = state->held->chain.data();
    *count = state->held->imported;
    *key = state->held->key;
    return 0;
}

gnutls_session_t QuicCredentials::NewSession() const {
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET |
                                  GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        return nullptr;
    }
    static const gnutls_datum_t kH3 = {reinterpret_cast<unsigned char*>(const_cast<char*>("h3")),
                                       2};
    // The session pointer is ngtcp2's; the session-store pointer is free, no store being set.
    gnutls_db_set_ptr(session, new SessionState{this, nullptr});
    if (gnutls_priority_set(session, priority_) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_) != 0 ||
        gnutls_alpn_set_protocols(session, &kH3, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        // The state is already attached, so this frees it along with the session.
        EndSession(session);
        return nullptr;
    }
    return session;
}

// The state is fetched first because its pointer lives in the session, and deleted last because
// the session may use the held certificate until gnutls_deinit returns.
void QuicCredentials::EndSession(gnutls_session_t session) {
    auto* state = static_cast<SessionState*>(gnutls_db_get_ptr(session));
    gnutls_deinit(session);
    delete state;
}

}  // namespace quorvane::http
