// Load generator and counting sink for the UDP benchmark; built by bench/udp/run.
//
//   udp_flood send PORT SECONDS MAX_COUNT SOCKETS SIZE RATE
//       sends SIZE-byte datagrams to 127.0.0.1:PORT from SOCKETS sockets in turn (so a proxy
//       that spreads by source address sees many clients), until SECONDS have passed or
//       MAX_COUNT were sent; RATE datagrams/s, 0 for as fast as possible.
//       Prints "sent <n> seconds <s>".
//   udp_flood count PORT LIMIT_SECONDS IDLE_MS
//       counts datagrams on 127.0.0.1:PORT until IDLE_MS pass without one after the first, or
//       LIMIT_SECONDS in all, or SIGTERM. Prints "received <n> span <s>" (first to last).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 32;
volatile std::sig_atomic_t stopping = 0;

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int udpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    return fd;
}

int send(int port, double limit, long maxCount, int sockets, int size, long rate) {
    const sockaddr_in to = loopback(port);
    std::vector<int> fds;
    for (int i = 0; i < sockets; ++i) {
        fds.push_back(udpSocket());
        if (::connect(fds.back(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            std::perror("connect");
            return 1;
        }
    }
    std::vector<char> payload(static_cast<size_t>(size), 'u');
    iovec iov{payload.data(), payload.size()};
    mmsghdr batch[kBatch]{};
    for (auto& m : batch) {
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }
    const auto start = Clock::now();
    long sent = 0;
    for (size_t turn = 0; sent < maxCount && !stopping; ++turn) {
        const double elapsed = seconds(Clock::now() - start);
        if (elapsed >= limit) break;
        if (rate > 0 && sent >= static_cast<long>(elapsed * static_cast<double>(rate))) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        const int want = static_cast<int>(std::min<long>(kBatch, maxCount - sent));
        const int n = ::sendmmsg(fds[turn % fds.size()], batch, static_cast<unsigned>(want), 0);
        if (n > 0) sent += n;  // a refused send (no listener yet) is not counted
    }
    std::printf("sent %ld seconds %.3f\n", sent, seconds(Clock::now() - start));
    return 0;
}

int count(int port, double limit, int idleMs) {
    const int fd = udpSocket();
    const int buffer = 64 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    const sockaddr_in at = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        std::perror("bind");
        return 1;
    }
    timeval wait{0, 20000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<char> space(kBatch * 2048);
    iovec iov[kBatch];
    mmsghdr batch[kBatch]{};
    for (int i = 0; i < kBatch; ++i) {
        iov[i] = {space.data() + i * 2048, 2048};
        batch[i].msg_hdr.msg_iov = &iov[i];
        batch[i].msg_hdr.msg_iovlen = 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const auto start = Clock::now();
    Clock::time_point first{}, last{};
    long received = 0;
    while (!stopping && seconds(Clock::now() - start) < limit) {
        const int n = ::recvmmsg(fd, batch, kBatch, 0, nullptr);
        const auto now = Clock::now();
        if (n > 0) {
            if (received == 0) first = now;
            received += n;
            last = now;
        } else if (received > 0 && now - last > std::chrono::milliseconds(idleMs)) {
            break;
        }
    }
    std::printf("received %ld span %.3f\n", received, received ? seconds(last - first) : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, [](int) { stopping = 1; });
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "send" && argc == 8) {
        return send(std::atoi(argv[2]), std::atof(argv[3]), std::atol(argv[4]),
                    std::atoi(argv[5]), std::atoi(argv[6]), std::atol(argv[7]));
    }
    if (mode == "count" && argc == 5) {
        return count(std::atoi(argv[2]), std::atof(argv[3]), std::atoi(argv[4]));
    }
    std::fprintf(stderr,
                 "usage: %s send PORT SECONDS MAX_COUNT SOCKETS SIZE RATE\n"
                 "       %s count PORT LIMIT_SECONDS IDLE_MS\n",
                 argv[0], argv[0]);
    return 2;
}
