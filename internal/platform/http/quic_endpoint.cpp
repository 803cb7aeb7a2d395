/*
 * Receives UDP datagrams for one worker and sends each where its destination connection ID points:
 * to a connection routed here, to the worker that owns the ID, or to accept, which starts a
 * connection or answers without one. `live_` owns the connections, while `routes_` maps their IDs
 * to plain pointers. There are no locks: the receive loop, Close and datagrams from other workers
 * run on the endpoint's executor, and calls from connections must too. On Close the connections
 * end first, then the socket, and the finished loop reports back.
 */
#include "internal/platform/http/quic_endpoint.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "internal/platform/http/quic_common.hpp"
#include "internal/platform/http/quic_connection.hpp"

namespace quorvane::http {
namespace {

namespace asio = boost::asio;

// More handshakes than this in flight on one worker, and new clients must first prove their
// address with a Retry round trip.
constexpr std::size_t kRetryAbove = 64;
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// 96,000 bytes, room for 64 packets of 1,500. The replies built in this code write one packet at
// the start and send it at once, so they can share the buffer.
constexpr std::size_t kSendBuffer = 64 * 1500;

std::uint64_t RandomSeed() {
    std::uint64_t seed = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &seed, sizeof seed);
    return seed;
}

// A datagram on its way to another worker, with its own copy of the bytes.
struct HandedOver {
    std::vector<std::uint8_t> bytes;
    SocketAddress remote;
    SocketAddress local;
};

}  // namespace

// Receiving waits for Start: receiveLoop calls shared_from_this, which needs an owning shared_ptr
// that does not exist during construction.
QuicEndpoint::QuicEndpoint(std::shared_ptr<const QuicServerShared> shared, std::size_t index,
                           asio::ip::udp::socket socket)
    : shared_(std::move(shared)),
      index_(index),
      io_(std::move(socket)),
      sendBuffer_(kSendBuffer),
      routes_(16, KeyHash{RandomSeed()}) {}

QuicEndpoint::~QuicEndpoint() = default;

std::size_t QuicEndpoint::KeyHash::operator()(const Key& k) const {
    // Keyed, since clients choose the IDs of their first packets.
    std::uint64_t h = seed ^ 0xcbf29ce484222325ull;
    // FNV-1a over the used bytes, started from the seeded value; the shift below then folds high
    // bits into the low ones.
    for (std::size_t i = 0; i < k.size; ++i) h = (h ^ k.bytes[i]) * 0x100000001b3ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

QuicEndpoint::Key QuicEndpoint::KeyOf(const std::uint8_t* data, std::size_t size) {
    Key k;
    // An ID longer than the key's array is cut to fit, so the copy cannot overrun it.
    k.size = static_cast<std::uint8_t>(std::min(size, k.bytes.size()));
    std::memcpy(k.bytes.data(), data, k.size);
    return k;
}

void QuicEndpoint::Start() {
    asio::co_spawn(Executor(), receiveLoop(), asio::detached);
}

void QuicEndpoint::Close(std::function<void()> closed) {
    asio::post(Executor(), [self = shared_from_this(), closed = std::move(closed)]() mutable {
        // With the loop over, nothing else would call `closed`, so it is called here.
        if (self->loopEnded_) {
            closed();
            return;
        }
        self->onClosed_ = std::move(closed);
        self->closeNow();
    });
}

void QuicEndpoint::closeNow() {
    if (closed_) return;
    closed_ = true;
    // A copy, because a connection that calls Forget while closing would erase from `live_` during
    // the iteration; it also keeps each one alive through its own Close.
    std::vector<std::shared_ptr<QuicConnection>> connections;
    for (auto& [raw, connection] : live_) connections.push_back(connection);
    // Before the socket is closed, so that the CONNECTION_CLOSE packets can still go out.
    for (auto& connection : connections) connection->Close();
    boost::system::error_code ignored;
    io_.Socket().close(ignored);  // ends the receive loop
}

void QuicEndpoint::NewConnectionID(ngtcp2_cid& cid, std::uint8_t* resetToken) {
    cid.datalen = kConnectionIDLength;
    gnutls_rnd(GNUTLS_RND_NONCE, cid.data, cid.datalen);
    // Marks the ID with its worker: one made by worker 3 starts with byte 3. It must precede the
    // token, which is derived from the whole ID and recomputed from it in sendReset. One byte
    // holds indexes up to 255.
    cid.data[0] = static_cast<std::uint8_t>(index_);
    ngtcp2_crypto_generate_stateless_reset_token(resetToken, shared_->resetSecret.data(),
                                                 shared_->resetSecret.size(), &cid);
}

void QuicEndpoint::Route(const ngtcp2_cid& cid, QuicConnection* connection) {
    // The pointer does not own the connection, so each ID must be unrouted before its connection
    // is destroyed.
    routes_[KeyOf(cid.data, cid.datalen)] = connection;
}

void QuicEndpoint::Unroute(const ngtcp2_cid& cid) {
    routes_.erase(KeyOf(cid.data, cid.datalen));
}

void QuicEndpoint::Forget(QuicConnection* connection) {
    // May destroy the connection if this was the last reference. Its routes stay; they are removed
    // through Unroute.
    live_.erase(connection);
}

Task<void> QuicEndpoint::receiveLoop() {
    auto self = shared_from_this();
    std::array<QuicIO::Datagram, QuicIO::kBatch> batch;
    while (!closed_) {
        const int n = io_.Receive(batch);
        if (n < 0) break;
        if (n == 0) {
            // Reached when nothing is waiting. Closing the socket completes this wait with an
            // error, which as_tuple returns as a value instead of throwing, and the loop ends.
            auto [ec] = co_await io_.Socket().async_wait(asio::socket_base::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            continue;
        }
        for (int i = 0; i < n; ++i) onDatagram(batch[i], false);
        // Let the writes these datagrams asked for go out before reading more.
        co_await asio::post(Executor(), asio::use_awaitable);
    }
    // Does nothing after a Close, but when the socket itself failed this is what ends the
    // connections.
    closeNow();
    loopEnded_ = true;
    // The member is emptied before the call, so the callback runs once and is released afterwards.
    if (onClosed_) std::exchange(onClosed_, nullptr)();
}

// `handedOver` marks a datagram from another worker. It is not passed on again, so two workers
// cannot send it back and forth.
void QuicEndpoint::onDatagram(const QuicIO::Datagram& d, bool handedOver) {
    if (closed_) return;
    ngtcp2_version_cid vc;
    // Short headers do not carry the length of their connection ID, so ours is supplied.
    const int rv =
        ngtcp2_pkt_decode_version_cid(&vc, d.data.data(), d.data.size(), kConnectionIDLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        sendVersionNegotiation(d, vc);
        return;
    }
    if (rv != 0) return;
    if (auto it = routes_.find(KeyOf(vc.dcid, vc.dcidlen)); it != routes_.end()) {
        it->second->OnDatagram(d);
        return;
    }
    const std::size_t workers = shared_->endpoints.size();
    if (!handedOver && vc.dcidlen == kConnectionIDLength) {
        const std::size_t owner = OwnerOf(vc.dcid, workers);
        // An Initial whose client-chosen ID happens to have our length takes this path too, and is
        // accepted by the worker it lands on. If the owner is gone, the datagram is handled here.
        if (owner != index_ && handOver(d, owner)) return;
    }
    const bool longHeader = d.data[0] & 0x80;
    if (longHeader) {
        accept(d);
    } else if (vc.dcidlen == kConnectionIDLength) {
        sendReset(d, vc.dcid);
    }
}

bool QuicEndpoint::handOver(const QuicIO::Datagram& d, std::size_t owner) {
    auto target = shared_->endpoints[owner].lock();
    if (!target) return false;
    // `d` only borrows its bytes and addresses, and the receive loop reuses its batch, so the
    // posted task needs copies. It also holds `target` alive until it runs.
    auto moved = std::make_shared<HandedOver>(
        HandedOver{{d.data.begin(), d.data.end()}, *d.remote, *d.local});
    asio::post(target->Executor(), [target, moved] {
        QuicIO::Datagram copy{moved->bytes, &moved->remote, &moved->local};
        target->onDatagram(copy, true);
    });
    return true;
}

void QuicEndpoint::accept(const QuicIO::Datagram& d) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, d.data.data(), d.data.size()) != 0) return;
    if (hd.type != NGTCP2_PKT_INITIAL) return;
    ngtcp2_cid original;
    const ngtcp2_cid* retried = nullptr;
    // A client back from a Retry skips the handshake limit. Others are taken directly while 63
    // handshakes are in flight, but sent a Retry at 64.
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        // The token is checked against the client's address, the version and the ID we chose in
        // sendRetry, and yields the ID the client chose first.
        if (ngtcp2_crypto_verify_retry_token(
                &original, hd.token.base, hd.token.len, shared_->tokenSecret.data(),
                shared_->tokenSecret.size(), hd.version, d.remote->get(), d.remote->size, &hd.dcid,
                kRetryTokenLife, QuicNow()) != 0) {
            sendInvalidToken(d, hd);
            return;
        }
        retried = &original;
    } else if (handshaking_ >= kRetryAbove) {
        sendRetry(d, hd);
        return;
    }
    auto connection = QuicConnection::Accept(shared_from_this(), d, hd, retried);
    if (!connection) return;
    ++handshaking_;
    // Owned by the endpoint before its first datagram is processed, so a Forget during that call
    // finds the entry.
    live_.emplace(connection.get(), connection);
    connection->OnDatagram(d);
}

// Keeps nothing about the client: the token carries what accept needs later. The new ID bears this
// worker's index, so the client's next Initial can be led back here.
void QuicEndpoint::sendRetry(const QuicIO::Datagram& d, const ngtcp2_pkt_hd& hd) {
    ngtcp2_cid scid;
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> unused;
    NewConnectionID(scid, unused.data());
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    const ngtcp2_ssize tokenLen = ngtcp2_crypto_generate_retry_token(
        token.data(), shared_->tokenSecret.data(), shared_->tokenSecret.size(), hd.version,
        d.remote->get(), d.remote->size, &scid, &hd.dcid, QuicNow());
    if (tokenLen < 0) return;
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(
        sendBuffer_.data(), sendBuffer_.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
        static_cast<std::size_t>(tokenLen));
    if (n > 0) io_.Send(*d.remote, *d.local, {sendBuffer_.data(), static_cast<std::size_t>(n)}, n);
}

void QuicEndpoint::sendInvalidToken(const QuicIO::Datagram& d, const ngtcp2_pkt_hd& hd) {
    const ngtcp2_ssize n =
        ngtcp2_crypto_write_connection_close(sendBuffer_.data(), sendBuffer_.size(), hd.version,
                                             &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (n > 0) io_.Send(*d.remote, *d.local, {sendBuffer_.data(), static_cast<std::size_t>(n)}, n);
}

// For a packet of a connection we no longer know: the client learns at once that it is gone.
// The reset is shorter than what triggered it, so two endpoints cannot loop.
void QuicEndpoint::sendReset(const QuicIO::Datagram& d, const std::uint8_t* dcid) {
    constexpr std::size_t kMinimum =
        1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
    if (d.data.size() <= kMinimum + 1) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, dcid, kConnectionIDLength);
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
    // Recomputes the token NewConnectionID derived for this ID; the secret is shared, so no record
    // of the old connection is needed.
    if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), shared_->resetSecret.data(),
                                                     shared_->resetSecret.size(), &cid) != 0) {
        return;
    }
    // A 50-byte packet gives 50 - 1 - 16 - 1 = 32 random bytes, so 48 with the token. From 58
    // bytes on the cap of 40 applies and the reset stays at 56.
    const std::size_t randLen =
        std::min<std::size_t>(d.data.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1, 40);
    std::array<std::uint8_t, 40> rand;
    gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), randLen);
    const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(sendBuffer_.data(), sendBuffer_.size(),
                                                            token.data(), rand.data(), randLen);
    if (n > 0) io_.Send(*d.remote, *d.local, {sendBuffer_.data(), static_cast<std::size_t>(n)}, n);
}

void QuicEndpoint::sendVersionNegotiation(const QuicIO::Datagram& d, const ngtcp2_version_cid& vc) {
    // Only for datagrams of a client's first flight size, so it cannot amplify.
    if (d.data.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    // The client's IDs are echoed with their roles swapped, which lets it match the reply to its
    // attempt.
    const ngtcp2_ssize n =
        ngtcp2_pkt_write_version_negotiation(sendBuffer_.data(), sendBuffer_.size(), unused,
                                             vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) io_.Send(*d.remote, *d.local, {sendBuffer_.data(), static_cast<std::size_t>(n)}, n);
}

}  // namespace quorvane::http
