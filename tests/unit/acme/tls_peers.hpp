#pragma once
// TLS on loopback for the ACME tests: a listener serving a TLS server configuration (where
// pebble validates TLS-ALPN-01), and a client handshake that reports the certificate chain
// the server sent.

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/tls/server_config.hpp"

namespace quorvane::acmetest {

namespace asio = boost::asio;
using asio::ip::tcp;

// Handshakes on a thread of its own, one connection after the other, closing each at once.
class TLSListener {
  public:
    explicit TLSListener(std::shared_ptr<tls::ServerConfig> config)
        : config_(std::move(config)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { run(); });
    }
    ~TLSListener() {
        stopping_ = true;
        {  // a blocked accept does not notice a close: a connection, closed at once, wakes it
            asio::io_context io;
            tcp::socket wake(io);
            boost::system::error_code ec;
            wake.connect(acceptor_.local_endpoint(), ec);
        }
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int handshakes() const { return handshakes_; }

  private:
    void run() {
        while (!stopping_) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            asio::ssl::stream<tcp::socket> stream(std::move(socket), config_->Context());
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (!ec) ++handshakes_;
            stream.lowest_layer().close(ec);  // no close_notify: never wait on the client
        }
    }

    std::shared_ptr<tls::ServerConfig> config_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

struct Handshake {
    std::vector<std::string> subjects;  // of the chain the server sent, leaf first
    std::vector<std::string> names;     // DNS names of the leaf
    std::string alpn;
    X509* leaf = nullptr;
    std::shared_ptr<SSL> ssl;  // keeps the chain alive
};

inline std::string Subject(X509* cert) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

// A client handshake with `serverName` as SNI (none when empty), offering `alpn`, at most
// TLS `maxVersion`; nullopt when it fails. No verification: callers check the chain.
inline std::optional<Handshake> Connect(uint16_t port, const std::string& serverName,
                                        const std::string& alpn = "http/1.1",
                                        int maxVersion = TLS1_3_VERSION) {
    struct Session {
        asio::io_context io;
        asio::ssl::context ctx{asio::ssl::context::tls_client};
        asio::ssl::stream<tcp::socket> stream{io, ctx};
    };
    auto session = std::make_shared<Session>();
    SSL* ssl = session->stream.native_handle();
    SSL_set_max_proto_version(ssl, maxVersion);
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
    boost::system::error_code ec;
    session->stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                           ec);
    if (ec) return std::nullopt;
    if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
    session->stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return std::nullopt;
    Handshake out;
    out.ssl = std::shared_ptr<SSL>(session, ssl);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; i < sk_X509_num(chain); ++i)
        out.subjects.push_back(Subject(sk_X509_value(chain, i)));
    out.leaf = sk_X509_value(chain, 0);
    auto* sans = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(out.leaf, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
        if (n->type == GEN_DNS) {
            out.names.emplace_back(
                reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                ASN1_STRING_length(n->d.dNSName));
        }
    }
    GENERAL_NAMES_free(sans);
    out.alpn = tls::NegotiatedALPN(ssl);
    return out;
}

}  // namespace quorvane::acmetest
