/*
 * Runs QUIC client handshakes over a connected loopback UDP socket, with ngtcp2 as transport and
 * GnuTLS for TLS 1.3. A Client holds one attempt; SetUpTLS has to come before SetUpQUIC, which
 * ties the TLS session to the connection. VerifyingHandshake then alternates Flush with a short
 * poll and a read, until the completion callback sets the client's flag or ten seconds pass.
 * SendFirstFlights uses the same setup but flushes once and drops the client.
 */
#include "tests/support/quic_handshake.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>

#include "internal/platform/http/quic_common.hpp"

namespace quorvane::testing {
namespace {

using http::QuicNow;

// ngtcp2 calls this when it needs a further connection ID of `len` bytes with its stateless reset
// token; both are random, and 0 reports success.
int NewID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    cid->datalen = len;
    gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len);
    gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// `user` is the pointer given to ngtcp2_conn_client_new, here the address of Client::done, which
// the loop in VerifyingHandshake watches.
int Completed(ngtcp2_conn*, void* user) {
    *static_cast<bool*>(user) = true;
    return 0;
}

// Owns every handle of one attempt. The connection keeps the address of `done` and `ref` points
// back at the object, so it must stay in place once set up. The empty defaults let the destructor
// run after a setup that stopped halfway; it frees users before what they use: connection,
// session, credentials.
struct Client {
    int fd = -1;
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_conn* conn = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    bool done = false;
    ~Client() {
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
        if (cred) gnutls_certificate_free_credentials(cred);
        if (fd >= 0) ::close(fd);
    }
};

// Without `caFile` the client verifies nothing.
bool SetUpTLS(Client& c, const std::string& caFile, const std::string& host) {
    static const gnutls_datum_t kH3{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    if (gnutls_certificate_allocate_credentials(&c.cred) != 0) return false;
    // The call returns the number of certificates loaded, so 0, a file without any, fails just as
    // a negative error does.
    if (!caFile.empty() &&
        gnutls_certificate_set_x509_trust_file(c.cred, caFile.c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
        return false;
    }
    // QUIC carries TLS 1.3 only and has neither the middlebox compatibility mode nor the
    // EndOfEarlyData message, hence the flags.
    if (gnutls_init(&c.tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        gnutls_priority_set_direct(
            c.tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(c.tls) != 0 ||
        gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, c.cred) != 0 ||
        gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, host.data(), host.size()) != 0 ||
        gnutls_alpn_set_protocols(c.tls, &kH3, 1, 0) != 0) {
        return false;
    }
    // Makes GnuTLS check chain and host name during the handshake, so a bad certificate fails the
    // handshake itself.
    if (!caFile.empty()) gnutls_session_set_verify_cert(c.tls, host.c_str(), 0);
    return true;
}

// Needs c.tls from SetUpTLS. Connecting a UDP socket sends nothing; it fixes the peer for send and
// recv and gives the socket the local address that the path below needs.
bool SetUpQUIC(Client& c, uint16_t port) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        return false;
    }
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &localLen);
    ngtcp2_callbacks cbs{};
    http::SetCommonCallbacks(cbs);
    cbs.client_initial = ngtcp2_crypto_client_initial_cb;
    cbs.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cbs.get_new_connection_id = &NewID;
    cbs.handshake_completed = &Completed;
    // 18 bytes lie within QUIC v1's limits: at most 20 for an ID, at least 8 for a client's first
    // destination ID.
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = QuicNow();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // These limit what the server may send: three unidirectional streams, 65536 bytes on each and
    // 65536 on the whole connection.
    params.initial_max_streams_uni = 3;
    params.initial_max_stream_data_uni = 65536;
    params.initial_max_data = 65536;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), localLen},
                     {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                     nullptr};
    if (ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cbs, &settings,
                               &params, nullptr, &c.done) != 0) {
        c.conn = nullptr;
        return false;
    }
    // The GnuTLS callbacks find the connection through the session pointer and this reference, so
    // both are set before the first packet is written.
    c.ref = {[](ngtcp2_crypto_conn_ref* r) { return static_cast<Client*>(r->user_data)->conn; },
             &c};
    gnutls_session_set_ptr(c.tls, &c.ref);
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    return true;
}

// Sends packets until ngtcp2 has none left (0) or reports an error (negative). The result of send
// is ignored: a datagram that did not leave counts as lost.
bool Flush(Client& c) {
    std::array<uint8_t, 1500> buf;
    for (;;) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n =
            ngtcp2_conn_write_pkt(c.conn, &ps.path, &pi, buf.data(), buf.size(), QuicNow());
        if (n < 0) return false;
        if (n == 0) return true;
        ::send(c.fd, buf.data(), static_cast<size_t>(n), 0);
    }
}

}  // namespace

QuicHandshake VerifyingHandshake(uint16_t port, const std::string& host,
                                 const std::string& caFile) {
    Client c;
    if (!SetUpTLS(c, caFile, host) || !SetUpQUIC(c, port)) return QuicHandshake::NoAnswer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool answered = false;
    while (!c.done && std::chrono::steady_clock::now() < deadline) {
        if (!Flush(c)) return QuicHandshake::Rejected;
        pollfd p{c.fd, POLLIN, 0};
        // After 50 ms without a datagram the timers run, so that the next Flush can repeat what
        // was lost.
        if (::poll(&p, 1, 50) <= 0) {
            if (ngtcp2_conn_handle_expiry(c.conn, QuicNow()) != 0) break;
            continue;
        }
        std::array<uint8_t, 65536> buf;
        const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
        // A refused port shows up here as a recv error; it is no answer, and the loop tries on
        // until the deadline.
        if (n <= 0) continue;
        answered = true;
        sockaddr_in local{}, remote{};
        socklen_t len = sizeof local;
        ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len);
        len = sizeof remote;
        ::getpeername(c.fd, reinterpret_cast<sockaddr*>(&remote), &len);
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                         {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                         nullptr};
        ngtcp2_pkt_info pi{};
        const int rv =
            ngtcp2_conn_read_pkt(c.conn, &path, &pi, buf.data(), static_cast<size_t>(n), QuicNow());
        // NGTCP2_ERR_CRYPTO reports a failed TLS step, such as a certificate that does not verify.
        if (rv != 0)
            return rv == NGTCP2_ERR_CRYPTO ? QuicHandshake::Rejected : QuicHandshake::NoAnswer;
    }
    if (c.done) return QuicHandshake::Completed;
    return answered ? QuicHandshake::Rejected : QuicHandshake::NoAnswer;
}

void SendFirstFlights(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
        // Destroyed at the end of each round without a closing packet, so the server is not told
        // that the client has gone.
        Client c;
        if (SetUpTLS(c, "", "localhost") && SetUpQUIC(c, port)) Flush(c);
    }
}

}  // namespace quorvane::testing
