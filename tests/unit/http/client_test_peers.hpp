/*
 * Plays the server side of HTTP client tests and helps drive the client side. A backend listens on
 * a loopback port from its own thread, takes one connection at a time, peels off a PROXY header,
 * does a TLS handshake when told to, parses one request and sends back whatever bytes the test's
 * responder returns. What it saw moves into a queue under a mutex once the connection has ended,
 * and the test takes it out on its own thread. The body class and the coroutine helpers feed the
 * client and collect what it gives back.
 */
#pragma once
// Test peers for the backend clients: a backend that records what reached it (PROXY prefix,
// SNI, offered ALPN, request line, fields, body) and answers with scripted bytes, plain or
// TLS with a throwaway self-signed certificate; plus body helpers and a client driver.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/message.hpp"

namespace quorvane::http::testpeers {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct PemPair {
    std::string cert, key;
};

// A self-signed P-256 certificate for CN=localhost, made fresh per process.
inline PemPair SelfSigned() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Validity starts an hour in the past, so a small clock difference cannot make the certificate
    // "not yet valid"; it ends 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject. Signing comes last because the signature covers the fields set above,
    // and a later change would invalidate it.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        // The BIO still owns the bytes behind `data`, so they are copied out before it is freed.
        std::string s(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return s;
    };
    PemPair p{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), pem([&](BIO* b) {
                  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
              })};
    X509_free(x);
    EVP_PKEY_free(key);
    return p;
}

struct Recorded {
    std::string prefix;       // bytes before TLS/HTTP: a PROXY header, if any
    std::string sni;          // server name the client sent ("" for none)
    std::string alpnOffered;  // offered protocols joined by ","
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    // Set once the head and the whole body have been parsed; a failed handshake or a request that
    // breaks off leaves it false.
    bool sawRequest = false;

    // Returns the first match, ignoring case. A missing field and an empty one both give "", so
    // use HasField to tell them apart and walk `fields` to see repeats.
    std::string Field(std::string_view name) const {
        for (const auto& [n, v] : fields) {
            if (EqualsIgnoreCase(n, name)) return v;
        }
        return {};
    }
    bool HasField(std::string_view name) const {
        for (const auto& f : fields) {
            if (EqualsIgnoreCase(f.first, name)) return true;
        }
        return false;
    }
};

struct BackendOptions {
    bool tls = false;
    std::string alpnChoice;  // protocol to select when offered, "" to select none
};

// Serves one connection at a time on 127.0.0.1, on a thread of its own.
class RecordingBackend {
  public:
    using Options = BackendOptions;
    using Responder = std::function<std::string(const Recorded&)>;

    explicit RecordingBackend(Responder respond, Options opt = {})
        : respond_(std::move(respond)), opt_(std::move(opt)), acceptor_(io_) {
        // Port 0 lets the system pick a free port, which Port() reads back. The socket is already
        // listening when the constructor returns, so a client may connect before the serving
        // thread reaches accept.
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        if (opt_.tls) setUpTLS();
        // The thread starts last, because it uses the acceptor and the TLS context without a lock.
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingBackend() {
        // A last connection wakes the blocked accept; the flag makes it the end.
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket waker(io_);
        waker.connect(acceptor_.local_endpoint(), ec);
        // The join also waits for an exchange still in progress to finish; the acceptor is closed
        // only after the thread has stopped using it.
        thread_.join();
        acceptor_.close(ec);
    }

    uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    std::string Authority() const { return "127.0.0.1:" + std::to_string(Port()); }

    // The record of the next connection that ended (waits for it).
    Recorded Next() {
        std::unique_lock lock(mu_);
        // Records come out in the order the connections ended, one per accepted connection, even
        // if no request arrived on it.
        cv_.wait(lock, [&] { return !done_.empty(); });
        Recorded r = std::move(done_.front());
        done_.pop_front();
        return r;
    }

  private:
    void setUpTLS() {
        auto pem = SelfSigned();
        ssl_.use_certificate_chain(asio::buffer(pem.cert));
        ssl_.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
        // Both callbacks run inside the handshake on the serving thread, so they may write to
        // `current_` without the lock.
        SSL_CTX_set_alpn_select_cb(ssl_.native_handle(), &RecordingBackend::selectALPN, this);
        SSL_CTX_set_tlsext_servername_callback(ssl_.native_handle(), &RecordingBackend::onSNI);
        SSL_CTX_set_tlsext_servername_arg(ssl_.native_handle(), this);
    }
    static int onSNI(SSL* ssl, int*, void* arg) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        static_cast<RecordingBackend*>(arg)->current_.sni = name != nullptr ? name : "";
        return SSL_TLSEXT_ERR_OK;
    }
    static int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                          const unsigned char* in, unsigned inlen, void* arg) {
        auto* self = static_cast<RecordingBackend*>(arg);
        // The offer is a run of length-prefixed names: 2 'h' '2' 8 'http/1.1' steps i from 0 to 3
        // to 12. A match returns at once, leaving later names unrecorded; with an empty choice
        // nothing matches and the whole offer is recorded.
        for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
            std::string p(reinterpret_cast<const char*>(in + i + 1), in[i]);
            if (!self->current_.alpnOffered.empty()) self->current_.alpnOffered += ",";
            self->current_.alpnOffered += p;
            if (p == self->opt_.alpnChoice) {
                *out = in + i + 1;
                *outlen = in[i];
                return SSL_TLSEXT_ERR_OK;
            }
        }
        // NOACK lets the handshake go on with no protocol selected.
        return SSL_TLSEXT_ERR_NOACK;
    }

    void serve() {
        for (;;) {
            tcp::socket sock(io_);
            boost::system::error_code ec;
            acceptor_.accept(sock, ec);
            if (ec || stopping_) return;
            // Cleared before anything is read, so nothing carries over from the previous
            // connection.
            current_ = {};
            readPrefix(sock);
            if (opt_.tls) {
                asio::ssl::stream<tcp::socket&> tls(sock, ssl_);
                tls.handshake(asio::ssl::stream_base::server, ec);
                if (!ec) exchange(tls);
            } else {
                exchange(sock);
            }
            // Reached after a failed handshake or a broken request too, so a Next() waiting for
            // this connection still wakes up.
            std::lock_guard lock(mu_);
            done_.push_back(std::move(current_));
            cv_.notify_all();
        }
    }

    // A PROXY header is recognised by its first bytes: "PROXY " (v1) or the v2 signature.
    void readPrefix(tcp::socket& sock) {
        char first[6] = {};
        boost::system::error_code ec;
        // Peeking leaves the bytes in the socket for the TLS or HTTP reader when they are not a
        // PROXY header. A peer that closes without sending a byte ends here with an empty prefix.
        if (::recv(sock.native_handle(), first, sizeof first, MSG_PEEK | MSG_WAITALL) < 1) return;
        if (std::string_view(first, sizeof first) == "PROXY ") {
            char c = 0;
            // Read byte by byte so that nothing after the CRLF is taken; the next byte belongs to
            // TLS or HTTP.
            while (asio::read(sock, asio::buffer(&c, 1), ec) == 1) {
                current_.prefix += c;
                if (current_.prefix.ends_with("\r\n")) return;
            }
        } else if (first[0] == '\r') {
            std::string head(16, '\0');
            if (asio::read(sock, asio::buffer(head), ec) != 16) return;
            // The v2 head is 16 bytes, the last two holding the length of the rest in big-endian
            // order: 0x00 0x0C means 12 more bytes, 28 in all.
            const std::size_t len = (std::uint8_t(head[14]) << 8) | std::uint8_t(head[15]);
            std::string rest(len, '\0');
            asio::read(sock, asio::buffer(rest), ec);
            current_.prefix = head + rest;
        }
    }

    template <class Stream>
    void exchange(Stream& s) {
        boost::beast::flat_buffer buf;
        bhttp::request_parser<bhttp::string_body> parser;
        // Lifts Beast's default limit on request bodies, so that tests can send bodies of any
        // size.
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        bhttp::read_header(s, buf, parser, ec);
        if (ec) return;
        const auto& req = parser.get();
        // Answered between head and body, since a client that sent this field may hold its body
        // back until it hears 100.
        if (EqualsIgnoreCase(std::string(req[bhttp::field::expect]), "100-continue")) {
            asio::write(s, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        }
        bhttp::read(s, buf, parser, ec);
        if (ec) return;
        current_.sawRequest = true;
        current_.method = std::string(req.method_string());
        current_.target = std::string(req.target());
        current_.version = std::to_string(req.version());
        // Copied after the full read, so fields from a chunked body's trailer are in the list as
        // well.
        for (const auto& f : req) current_.fields.emplace_back(f.name_string(), f.value());
        current_.body = req.body();
        asio::write(s, asio::buffer(respond_(current_)), ec);
        // Ending the sending side marks the end of replies that have no length. Reading on until
        // the client closes avoids closing with unread input, which could reset the connection and
        // cost the client the response.
        tcp::socket& raw = boost::beast::get_lowest_layer(s);
        raw.shutdown(tcp::socket::shutdown_send, ec);
        char drain[512];
        while (raw.read_some(asio::buffer(drain), ec) > 0) {
        }
    }

    Responder respond_;
    Options opt_;
    // Declared before the acceptor, which is built from it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::ssl::context ssl_{asio::ssl::context::tls_server};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    Recorded current_;  // touched by the serving thread only until handed over
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Recorded> done_;
};

// A body from a string, handed out in pieces of at most `piece` bytes.
class StringBody final : public BodyReader {
  public:
    StringBody(std::string data, bool declareLength, std::size_t piece = 1000)
        : data_(std::move(data)), declare_(declareLength), piece_(piece) {}
    Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
        // Limited by the buffer, the piece size and what is left, so the end shows as 0. With a
        // large enough buffer, 300000 bytes in pieces of 4096 take 73 full reads and one of 992.
        const std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    std::optional<std::uint64_t> Length() const override {
        // Withholding the length is how a test makes the client choose chunked framing.
        return declare_ ? std::optional<std::uint64_t>(data_.size()) : std::nullopt;
    }
    const Headers& Trailers() const override { return trailers_; }
    // Public so that a test can fill it before sending.
    Headers trailers_;

  private:
    std::string data_;
    bool declare_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

// Reads a body to its end; the error text in place of the data when it breaks off.
inline Task<Result<std::string>> ReadAll(BodyReader& body) {
    std::string out;
    std::vector<std::uint8_t> buf(7000);
    for (;;) {
        auto n = co_await body.Read(buf);
        if (!n) co_return n.error();
        if (*n == 0) co_return out;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

// Runs one coroutine to its end on a fresh io_context of the calling thread.
template <class T>
T RunClient(std::function<Task<T>()> make) {
    asio::io_context io;
    // co_spawn only queues the coroutine; run() carries it to its end, and get() returns its value
    // or rethrows its exception. `make` lives until this function returns, which keeps the
    // lambda's captures valid while its coroutine runs.
    auto fut = asio::co_spawn(io, make(), asio::use_future);
    io.run();
    return fut.get();
}

// `extraFields` must be complete lines, each ending in CRLF, because the blank line follows
// directly. Content-Length is counted from the body, so "hello" gives 5.
inline std::string Reply(int status, std::string_view reason, std::string_view body,
                         std::string_view extraFields = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extraFields) + "\r\n" + std::string(body);
}

}  // namespace quorvane::http::testpeers
