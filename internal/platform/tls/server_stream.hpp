#pragma once
// The server side of TLS over a TCP socket, with OpenSSL reading and writing the socket
// itself: no buffers of ours between the socket and the TLS layer, and (SSL_MODE_RELEASE_
// BUFFERS on the context) none of OpenSSL's while the connection is quiet. It is an Asio
// stream (async_handshake, async_read_some, async_write_some, async_shutdown) for generic
// code, and offers the non-blocking steps beneath, for a caller that lends a buffer only
// while bytes are there.

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::tls {

class ServerStream {
  public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    // What a non-blocking step did: moved `bytes`, or cannot go on before the socket is
    // readable or writable (`want`), or failed (`error`; eof once the peer has closed).
    enum class Want { nothing, read, write };
    struct Step {
        boost::system::error_code error;
        std::size_t bytes = 0;
        Want want = Want::nothing;
    };

    // The socket becomes non-blocking. Without memory for OpenSSL's state every step fails.
    ServerStream(next_layer_type socket, SSL_CTX* context);
    ~ServerStream();
    ServerStream(ServerStream&& other) noexcept;
    ServerStream& operator=(ServerStream&& other) noexcept;
    ServerStream(const ServerStream&) = delete;
    ServerStream& operator=(const ServerStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_; }
    SSL* native_handle() { return ssl_; }

    Step Handshake();
    Step ReadSome(std::span<std::uint8_t> into);
    // Writes at most one record's worth per record OpenSSL makes; after a `want`, the retry
    // passes at least the bytes passed before. With `moreFollows` the records go with
    // MSG_MORE: the kernel keeps a partly filled segment back for what comes next, so records
    // written in a row share packets; the next write without it, or Push(), sends them.
    Step WriteSome(std::span<const std::uint8_t> data, bool moreFollows = false);
    // Sends what writes with more to follow have left held back; the socket has TCP_NODELAY
    // from then on.
    void Push();
    // Sends close_notify; done once the peer's has come too (or is marked as received).
    Step Shutdown();

    // Waits until the socket is ready for what a step wants.
    template <class Token>
    auto AsyncWait(Want want, Token&& token) {
        return socket_.async_wait(
            want == Want::write ? next_layer_type::wait_write : next_layer_type::wait_read,
            std::forward<Token>(token));
    }

    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            Op<HandshakeStep, false>{*this, {}}, token, socket_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        auto first = First<boost::asio::mutable_buffer>(buffers);
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            Op<ReadStep, true>{*this,
                               ReadStep{{static_cast<std::uint8_t*>(first.data()), first.size()}}},
            token, socket_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        auto first = First<boost::asio::const_buffer>(buffers);
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            Op<WriteStep, true>{
                *this, WriteStep{{static_cast<const std::uint8_t*>(first.data()), first.size()}}},
            token, socket_);
    }

    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            Op<ShutdownStep, false>{*this, {}}, token, socket_);
    }

  private:
    struct HandshakeStep {
        Step operator()(ServerStream& s) const { return s.Handshake(); }
    };
    struct ReadStep {
        std::span<std::uint8_t> into;
        Step operator()(ServerStream& s) const { return s.ReadSome(into); }
    };
    struct WriteStep {
        std::span<const std::uint8_t> data;
        Step operator()(ServerStream& s) const { return s.WriteSome(data); }
    };
    struct ShutdownStep {
        Step operator()(ServerStream& s) const { return s.Shutdown(); }
    };

    // A step retried after each wait it asks for. An outcome without any wait is posted, so
    // that a caller looping on ready data does not nest completions.
    template <class StepOf, bool WithBytes>
    struct Op {
        ServerStream& stream;
        StepOf step;
        Step outcome{};
        bool done = false;
        bool waited = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code waitError = {}) {
            if (!done && waitError) {
                outcome = {waitError, 0, Want::nothing};
                done = true;
            }
            if (!done) {
                outcome = step(stream);
                if (outcome.want != Want::nothing) {
                    waited = true;
                    stream.AsyncWait(outcome.want, std::move(self));
                    return;
                }
                done = true;
                if (!waited) {
                    boost::asio::post(stream.socket_.get_executor(), std::move(self));
                    return;
                }
            }
            if constexpr (WithBytes) {
                self.complete(outcome.error, outcome.bytes);
            } else {
                self.complete(outcome.error);
            }
        }
    };

    template <class Buffer, class Buffers>
    static Buffer First(const Buffers& buffers) {
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
            Buffer buffer(*it);
            if (buffer.size() > 0) return buffer;
        }
        return Buffer();
    }

    Step unusable() const;
    Step outcomeOf(int rv, std::size_t bytes);
    // One SSL_read_ex or SSL_write_ex over `bytes`, with the error queue cleared first.
    template <class Byte, class Transfer>
    Step transfer(std::span<Byte> bytes, Transfer call);

    // The socket BIO's view of this stream (its app data), set again on every move.
    void adopt();
    static BIO_METHOD* socketMethod();
    static int sendRecord(BIO* bio, const char* data, int size);

    next_layer_type socket_;
    SSL* ssl_ = nullptr;
    bool moreFollows_ = false;  // during a WriteSome that asked for it
    bool heldBack_ = false;     // the last record went with MSG_MORE
};

}  // namespace quorvane::tls
