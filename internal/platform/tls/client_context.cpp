/*
 * Builds the OpenSSL client context for backend connections and derives the SNI name for a host.
 * The two are independent: the context carries settings common to its connections, while the name
 * is computed per host.
 */
#include "internal/platform/tls/client_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>

#include "internal/platform/tls/openssl_error.hpp"

namespace quorvane::tls {

namespace {

// ALPN wire form: length-prefixed protocol names.
constexpr unsigned char kH2AndHTTP11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> NewBackendClientContext(BackendALPN alpn) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
        return Error{OpenSSLError("tls: minimum version")};
    }
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    // Unlike the other setters here, SSL_CTX_set_alpn_protos returns 0 on success.
    if (alpn == BackendALPN::H2AndHTTP11 &&
        SSL_CTX_set_alpn_protos(native, kH2AndHTTP11, sizeof kH2AndHTTP11) != 0) {
        return Error{OpenSSLError("tls: ALPN")};
    }
    return ctx;
}

std::string ServerNameForSNI(std::string_view host) {
    std::string_view bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    // A zone has to go before parsing: "[fe80::1%eth0]" becomes "fe80::1%eth0", then "fe80::1",
    // which parses as an address and gives an empty name.
    if (auto zone = bare.rfind('%'); zone != std::string_view::npos && zone > 0) {
        bare = bare.substr(0, zone);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(bare), ec);
    if (!ec) return {};
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // The name comes from `host`, not from the stripped `bare`: "example.com." gives
    // "example.com".
    return std::string(host);
}

}  // namespace quorvane::tls
