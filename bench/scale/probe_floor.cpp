// The least CPU a loopback probe can cost the process that makes it: COUNT probes against
// 127.0.0.1:PORT, INFLIGHT at once, each nothing but socket, connect, (for "http": write a
// GET, wait in epoll for the answer, read it once) and close, ended with a FIN or a reset.
// Prints user and system microseconds per probe (getrusage), to set against the health
// checker's own cost per probe.
//
// Usage: probe_floor PORT COUNT INFLIGHT tcp|http fin|reset

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s PORT COUNT INFLIGHT tcp|http fin|reset\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[2]), inflight = std::atoi(argv[3]);
    const bool http = std::string(argv[4]) == "http", reset = std::string(argv[5]) == "reset";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    int started = 0, open = 0, done = 0, up = 0;
    auto finish = [&](int fd, bool ok) {
        if (reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
        --open, ++done, up += ok;
    };
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    while (done < count) {
        for (; open < inflight && started < count; ++started, ++open) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // On loopback the handshake is over when connect returns, EINPROGRESS or not.
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
                (errno != EINPROGRESS ||
                 getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)) {
                finish(fd, false);
            } else if (!http) {
                finish(fd, true);
            } else if (write(fd, request, sizeof request - 1) < 0) {
                finish(fd, false);
            } else {
                epoll_event event{EPOLLIN, {.fd = fd}};
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event);
            }
        }
        epoll_event events[128];
        const int ready = open > 0 ? epoll_wait(ep, events, 128, 2000) : 0;
        for (int i = 0; i < ready; ++i) {
            char answer[4096];
            const ssize_t n = read(events[i].data.fd, answer, sizeof answer);
            finish(events[i].data.fd, n > 12 && std::memcmp(answer + 9, "200", 3) == 0);
        }
    }
    getrusage(RUSAGE_SELF, &after);
    auto perProbe = [&](timeval a, timeval b) {
        return ((b.tv_sec - a.tv_sec) * 1e6 + (b.tv_usec - a.tv_usec)) / count;
    };
    std::printf("%s %s: %d of %d up, user %.1f us, system %.1f us per probe\n", argv[4], argv[5],
                up, count, perProbe(before.ru_utime, after.ru_utime),
                perProbe(before.ru_stime, after.ru_stime));
}
