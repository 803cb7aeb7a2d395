/*
 * Opens the QUIC listener's UDP sockets and moves datagrams between them and memory.
 * BindQuicSockets comes first: one socket fixes the address, its siblings bind to the same one,
 * then steering and socket options follow. A QuicIO takes over one such socket; Receive fills its
 * slots and address arrays, which the returned views point into, and Send chooses between one
 * segmented call and one message per packet by the gso_ flag. On a wildcard socket the local
 * address that Receive finds is meant to be passed back to Send, so that a reply leaves from the
 * address the client spoke to.
 */
#include "internal/platform/http/quic_socket.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>

#include "internal/platform/net/address.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/net/op_error.hpp"

#ifndef UDP_SEGMENT
// Fallback for system headers that lack the option; the number is fixed by the kernel's interface.
#define UDP_SEGMENT 103
#endif

namespace quorvane::http {
namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;

using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// 4 MiB, asked for in each direction, so that bursts can queue while the worker is busy elsewhere.
constexpr int kSocketBuffer = 4 << 20;
constexpr std::size_t kMaxSegments = 64;  // the kernel's limit per GSO send

// Steers every datagram to socket number (first byte of its destination connection ID) modulo
// the group size: long headers carry that ID from byte 6, short ones from byte 1. A client's
// first Initial names an ID of its own choosing, so its retransmissions stay together too.
bool AttachSteering(int fd, std::size_t workers) {
    // The top bit of byte 0 marks a long header. With 4 workers, a long header whose byte 6 is 11
    // goes to socket 11 % 4 = 3; a short header skips two instructions and loads byte 1 instead.
    // The result must agree with OwnerOf, or datagrams land on a worker that does not own the
    // connection. A datagram too short for the load ends the program with 0, which selects the
    // first socket.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
        BPF_STMT(BPF_JMP | BPF_JA, 1),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
        BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(workers)),
        BPF_STMT(BPF_RET | BPF_A, 0),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    // Attached through one socket, the program serves the whole port-sharing group.
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

// Results are ignored on purpose: a kernel that grants smaller buffers still leaves a working
// socket.
void Tune(ip::udp::socket& socket, bool wildcard) {
    const int fd = socket.native_handle();
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    // A socket bound to one address already knows its local address, so the per-datagram control
    // data would be wasted work.
    if (!wildcard) return;
    const int on = 1;
    // Also set on IPv6 sockets, because a dual-stack one receives IPv4 datagrams too.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (socket.local_endpoint().address().is_v6()) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    }
}

// Takes the address from the bound socket, not from the requested host and port, so a name is not
// resolved again and every sibling gets exactly the same address and port.
Result<ip::udp::socket> JoinSibling(boost::asio::io_context& io, const ip::udp::socket& first) {
    error_code ec;
    const ip::udp::endpoint endpoint = first.local_endpoint(ec);
    const std::string text = net::EndpointText(endpoint);
    ip::udp::socket sibling(io);
    if (sibling.open(endpoint.protocol(), ec); ec)
        return net::OpError("listen", "udp", text, "socket", ec);
    // Copied before bind, where the choice takes effect: a sibling that differed from the first
    // socket in accepting IPv4 would not cover the same traffic.
    if (endpoint.address().is_v6()) {
        ip::v6_only v6Only;
        first.get_option(v6Only, ec);
        if (!ec) sibling.set_option(v6Only, ec);
        if (ec) return net::OpError("listen", "udp", text, "setsockopt", ec);
    }
    // Must precede bind; without it the address counts as already in use.
    if (sibling.set_option(ReusePort(true), ec); ec) {
        return net::OpError("listen", "udp", text, "setsockopt", ec);
    }
    if (sibling.bind(endpoint, ec); ec) return net::OpError("listen", "udp", text, "bind", ec);
    return sibling;
}

SocketAddress FromEndpoint(const ip::udp::endpoint& endpoint) {
    SocketAddress a;
    std::memcpy(&a.storage, endpoint.data(), endpoint.size());
    a.size = static_cast<socklen_t>(endpoint.size());
    return a;
}

// The destination address of a datagram on a socket bound to every address.
void LocalFromControl(msghdr& msg, const SocketAddress& bound, SocketAddress& local) {
    // Starts from the bound address, so family, size and port are right even if no control message
    // matches; the messages below supply just the IP address.
    local = bound;
    const uint16_t port = bound.get()->sa_family == AF_INET6
                              ? reinterpret_cast<const sockaddr_in6*>(bound.get())->sin6_port
                              : reinterpret_cast<const sockaddr_in*>(bound.get())->sin_port;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(local.get());
            sin6->sin6_addr = info.ipi6_addr;
            sin6->sin6_port = port;
            return;
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            if (local.get()->sa_family == AF_INET6) {  // IPv4 on a dual-stack socket: mapped
                auto* sin6 = reinterpret_cast<sockaddr_in6*>(local.get());
                std::memset(&sin6->sin6_addr, 0, sizeof sin6->sin6_addr);
                sin6->sin6_addr.s6_addr[10] = 0xff;
                sin6->sin6_addr.s6_addr[11] = 0xff;
                std::memcpy(&sin6->sin6_addr.s6_addr[12], &info.ipi_addr, 4);
            } else {
                reinterpret_cast<sockaddr_in*>(local.get())->sin_addr = info.ipi_addr;
            }
            return;
        }
    }
}

// Writes one control message at `out`, which must be aligned for cmsghdr and have CMSG_SPACE of
// the value free. The length field leaves out the trailing padding while the returned size
// includes it, so a second message placed at that offset is aligned again: a two-byte value on a
// 64-bit system has length 18 but takes 24.
template <class T>
std::size_t PutControl(char* out, int level, int type, const T& value) {
    auto* c = reinterpret_cast<cmsghdr*>(out);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof value);
    std::memcpy(CMSG_DATA(c), &value, sizeof value);
    return CMSG_SPACE(sizeof value);
}

// Control data that makes a reply leave from the address the datagram came to.
std::size_t SourceControl(const SocketAddress& local, char* out) {
    if (local.get()->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(local.get());
        // A mapped address means the peer speaks IPv4, so the source has to be given in the IPv4
        // message even though the socket is IPv6.
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            // The interface index stays zero, which leaves the choice of interface to routing.
            in_pktinfo info{};
            std::memcpy(&info.ipi_spec_dst, &sin6->sin6_addr.s6_addr[12], 4);
            return PutControl(out, IPPROTO_IP, IP_PKTINFO, info);
        }
        in6_pktinfo info{};
        info.ipi6_addr = sin6->sin6_addr;
        return PutControl(out, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local.get())->sin_addr;
    return PutControl(out, IPPROTO_IP, IP_PKTINFO, info);
}

// Room for both address messages on receive, and for one address plus the segment size on send. On
// a 64-bit system that is 40 + 24 + 32 = 96 bytes.
constexpr std::size_t kControlSpace =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in_pktinfo));

}  // namespace

// `contexts` must not be empty. The order matters: the steering program returns a position in the
// group, which follows the order of binding, so socket i has to belong to context i for OwnerOf to
// name the right worker.
Result<std::vector<ip::udp::socket>> BindQuicSockets(
    const std::vector<boost::asio::io_context*>& contexts, std::string_view host, int64_t port) {
    auto first = net::ListenUDP(*contexts.front(), host, port);
    if (!first) return first.error();
    error_code ec;
    const std::string text = net::EndpointText(first->local_endpoint(ec));
    // Sharing is switched on only once the port is ours, as for the TCP listeners.
    if (first->set_option(ReusePort(true), ec); ec) {
        return net::OpError("listen", "udp", text, "setsockopt", ec);
    }
    std::vector<ip::udp::socket> sockets;
    sockets.push_back(std::move(*first));
    for (std::size_t i = 1; i < contexts.size(); ++i) {
        auto sibling = JoinSibling(*contexts[i], sockets.front());
        if (!sibling) return sibling.error();
        sockets.push_back(std::move(*sibling));
    }
    // Without steering the kernel spreads by address hash and the endpoints hand datagrams
    // that reach the wrong worker over to the right one.
    if (sockets.size() > 1) AttachSteering(sockets.front().native_handle(), sockets.size());
    const bool wildcard = sockets.front().local_endpoint(ec).address().is_unspecified();
    for (auto& socket : sockets) {
        Tune(socket, wildcard);
        socket.non_blocking(true, ec);
    }
    return sockets;
}

// The address is read from socket_, as the parameter has been moved from by then. It is looked up
// once, since a bound socket keeps it.
QuicIO::QuicIO(ip::udp::socket socket) : socket_(std::move(socket)), slots_(kBatch * kSlot) {
    error_code ec;
    const auto endpoint = socket_.local_endpoint(ec);
    bound_ = FromEndpoint(endpoint);
    wildcard_ = endpoint.address().is_unspecified();
}

int QuicIO::Receive(std::span<Datagram> out) {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    alignas(cmsghdr) char control[kBatch][kControlSpace];
    const std::size_t n = std::min(out.size(), kBatch);
    for (std::size_t i = 0; i < n; ++i) {
        // Message i owns slot i: the fourth one starts at 3 * 2048 = 6144. The name length is set
        // again on each call because the kernel overwrites it with the actual size.
        iov[i] = {slots_.data() + i * kSlot, kSlot};
        msghdr& h = msgs[i].msg_hdr;
        h.msg_name = &remotes_[i].storage;
        h.msg_namelen = sizeof remotes_[i].storage;
        h.msg_iov = &iov[i];
        h.msg_iovlen = 1;
        if (wildcard_) {
            h.msg_control = control[i];
            h.msg_controllen = kControlSpace;
        }
    }
    const int got = recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(n),
                             MSG_DONTWAIT, nullptr);
    // An interrupted call counts as nothing waiting, so the caller simply comes back later instead
    // of treating the socket as broken.
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    int kept = 0;
    for (int i = 0; i < got; ++i) {
        msghdr& h = msgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;  // larger than any packet we allow
        remotes_[i].size = h.msg_namelen;
        if (wildcard_) {
            LocalFromControl(h, bound_, locals_[i]);
        } else {
            locals_[i] = bound_;
        }
        // Kept datagrams are packed to the front while their views still point at slot i. If the
        // second of three was truncated, out[0] views slot 0 and out[1] views slot 2.
        out[kept++] = {{slots_.data() + i * kSlot, msgs[i].msg_len}, &remotes_[i], &locals_[i]};
    }
    return kept == 0 ? 0 : kept;
}

// Returns false only when a segmented send was refused, which tells Send to fall back. Other
// failures, a full socket buffer included, return true and the data is dropped.
bool QuicIO::sendOne(const SocketAddress& remote, const SocketAddress& local,
                     std::span<const std::uint8_t> data, std::size_t segment) {
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(remote.get());
    h.msg_namelen = remote.size;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) char control[kControlSpace] = {};
    std::size_t used = 0;
    if (wildcard_) used += SourceControl(local, control);
    // A single packet needs no segment size. For 3000 bytes with segment 1200 the kernel cuts
    // packets of 1200, 1200 and 600.
    if (segment < data.size()) {
        used += PutControl(control + used, SOL_UDP, UDP_SEGMENT, static_cast<uint16_t>(segment));
    }
    if (used > 0) {
        h.msg_control = control;
        h.msg_controllen = used;
    }
    for (;;) {
        if (sendmsg(socket_.native_handle(), &h, MSG_DONTWAIT) >= 0) return true;
        if (errno == EINTR) continue;
        // Devices without segmentation offload refuse the segment size.
        return !(segment < data.size() && (errno == EIO || errno == EINVAL));
    }
}

// The messages share one control buffer, since they leave from the same address and carry no
// segment size.
void QuicIO::sendEach(const SocketAddress& remote, const SocketAddress& local,
                      std::span<const std::uint8_t> data, std::size_t segment) {
    std::array<mmsghdr, kMaxSegments> msgs{};
    std::array<iovec, kMaxSegments> iov{};
    alignas(cmsghdr) char control[kControlSpace] = {};
    const std::size_t controlSize = wildcard_ ? SourceControl(local, control) : 0;
    std::size_t count = 0;
    // The arrays bound a run at kMaxSegments packets; the last packet takes whatever remains.
    for (std::size_t off = 0; off < data.size() && count < kMaxSegments; off += segment) {
        iov[count] = {const_cast<std::uint8_t*>(data.data()) + off,
                      std::min(segment, data.size() - off)};
        msghdr& h = msgs[count].msg_hdr;
        h.msg_name = const_cast<sockaddr*>(remote.get());
        h.msg_namelen = remote.size;
        h.msg_iov = &iov[count];
        h.msg_iovlen = 1;
        if (controlSize > 0) {
            h.msg_control = control;
            h.msg_controllen = controlSize;
        }
        ++count;
    }
    std::size_t sent = 0;
    while (sent < count) {
        const int n = sendmmsg(socket_.native_handle(), msgs.data() + sent,
                               static_cast<unsigned>(count - sent), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // The kernel may accept just part of the batch: after 4 of 10 the next call starts at the
        // fifth message.
        sent += static_cast<std::size_t>(n);
    }
}

void QuicIO::Send(const SocketAddress& remote, const SocketAddress& local,
                  std::span<const std::uint8_t> data, std::size_t segment) {
    // A lone packet takes this path whatever gso_ says, and sendOne then returns true, so the flag
    // is cleared only by a refused segmented send. Nothing left in that call, so sendEach can send
    // the whole run again without duplicates, and later runs go straight there.
    if (segment >= data.size() || gso_) {
        if (sendOne(remote, local, data, segment)) return;
        gso_ = false;
    }
    sendEach(remote, local, data, segment);
}

}  // namespace quorvane::http
