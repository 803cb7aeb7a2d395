#include "internal/platform/tls/server_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <utility>

namespace quorvane::tls {
namespace {

namespace asio = boost::asio;

}  // namespace

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a connection the peer has
// reset; this one sends with MSG_NOSIGNAL (and MSG_MORE as its stream asks) and is the socket
// BIO otherwise.
int ServerStream::sendRecord(BIO* bio, const char* data, int size) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    auto* stream = static_cast<ServerStream*>(BIO_get_app_data(bio));
    const bool more = stream && stream->moreFollows_;
    errno = 0;
    const auto n = static_cast<int>(
        ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL | (more ? MSG_MORE : 0)));
    BIO_clear_retry_flags(bio);
    if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(bio);
    if (n > 0 && stream) stream->heldBack_ = more;
    return n;
}

BIO_METHOD* ServerStream::socketMethod() {
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (!m) return m;
        BIO_meth_set_write(m, &sendRecord);
        BIO_meth_set_read(m, BIO_meth_get_read(socket));
        BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
        BIO_meth_set_create(m, BIO_meth_get_create(socket));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
        return m;
    }();
    return method;
}

ServerStream::ServerStream(next_layer_type socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    BIO* bio = ssl_ && socketMethod() ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        return;
    }
    BIO_set_fd(bio, static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);  // the SSL object owns it from here
    adopt();
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    SSL_set_accept_state(ssl_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A whole burst of records per read system call rather than a header and a body each.
    SSL_set_read_ahead(ssl_, 1);
}

ServerStream::~ServerStream() {
    SSL_free(ssl_);  // the socket BIO leaves the descriptor to the socket
}

ServerStream::ServerStream(ServerStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      heldBack_(std::exchange(other.heldBack_, false)) {
    adopt();
}

ServerStream& ServerStream::operator=(ServerStream&& other) noexcept {
    if (this != &other) {
        SSL_free(ssl_);
        socket_ = std::move(other.socket_);
        ssl_ = std::exchange(other.ssl_, nullptr);
        heldBack_ = std::exchange(other.heldBack_, false);
        adopt();
    }
    return *this;
}

void ServerStream::adopt() {
    if (ssl_) BIO_set_app_data(SSL_get_wbio(ssl_), this);
}

ServerStream::Step ServerStream::outcomeOf(int rv, std::size_t bytes) {
    if (rv > 0) return {{}, bytes, Want::nothing};
    const int saved = errno;
    switch (SSL_get_error(ssl_, rv)) {
        case SSL_ERROR_WANT_READ:
            return {{}, 0, Want::read};
        case SSL_ERROR_WANT_WRITE:
            return {{}, 0, Want::write};
        case SSL_ERROR_ZERO_RETURN:
            return {asio::error::eof, 0, Want::nothing};
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            if (saved == 0) return {asio::error::eof, 0, Want::nothing};
            return {{saved, boost::system::system_category()}, 0, Want::nothing};
        default: {
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                return {asio::ssl::error::stream_truncated, 0, Want::nothing};
            }
            return {{static_cast<int>(code), asio::error::get_ssl_category()}, 0, Want::nothing};
        }
    }
}

// Every step first makes sure the socket is still ours: once it is closed, its descriptor
// number may already belong to another connection.
ServerStream::Step ServerStream::unusable() const {
    if (!ssl_) return {asio::error::no_memory, 0, Want::nothing};
    if (!socket_.is_open()) return {asio::error::bad_descriptor, 0, Want::nothing};
    return {};
}

ServerStream::Step ServerStream::Handshake() {
    if (auto bad = unusable(); bad.error) return bad;
    ERR_clear_error();
    errno = 0;
    return outcomeOf(SSL_do_handshake(ssl_), 0);
}

template <class Byte, class Transfer>
ServerStream::Step ServerStream::transfer(std::span<Byte> bytes, Transfer call) {
    if (auto bad = unusable(); bad.error) return bad;
    if (bytes.empty()) return {};
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int rv = call(ssl_, bytes.data(), bytes.size(), &n);
    return outcomeOf(rv, n);
}

ServerStream::Step ServerStream::ReadSome(std::span<std::uint8_t> into) {
    return transfer(into, SSL_read_ex);
}

ServerStream::Step ServerStream::WriteSome(std::span<const std::uint8_t> data, bool moreFollows) {
    moreFollows_ = moreFollows;
    Step step = transfer(data, SSL_write_ex);
    moreFollows_ = false;
    return step;
}

// Turning TCP_NODELAY on (again: accepted sockets have their listener's) sends whatever the
// queue holds back.
void ServerStream::Push() {
    if (!std::exchange(heldBack_, false) || !socket_.is_open()) return;
    const int on = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ServerStream::Step ServerStream::Shutdown() {
    if (auto bad = unusable(); bad.error) return bad;
    ERR_clear_error();
    errno = 0;
    int rv = SSL_shutdown(ssl_);
    if (rv == 0) rv = SSL_shutdown(ssl_);  // ours went out: now look for the peer's
    if (rv == 1) return {};
    return outcomeOf(rv, 0);
}

}  // namespace quorvane::tls
