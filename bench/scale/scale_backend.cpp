// The backends of the scale benchmark, in one process on one thread: `steady` ports that
// always answer, `stallable` ports that answer until SIGUSR1 and from then on accept and
// never answer (until SIGUSR2), and one `watch` port whose answer SIGHUP flips between 200
// and 503 and whose every accepted connection is printed with its time, so that the probe
// period can be read off. Each connection reads once, answers and closes; a held one is
// kept until the client ends it.
//
// Usage: scale_backend STEADY STALLABLE  (prints "steady p…", "stallable p…", "watch p")

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

enum class Kind { Steady, Stallable, Watch };

bool stalled = false;
bool watchFails = false;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> serve(tcp::socket socket, Kind kind) {
    static const std::string ok =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    static const std::string failing =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    char buffer[4096];
    auto token = asio::as_tuple(asio::use_awaitable);
    if (kind == Kind::Stallable && stalled) {
        for (;;) {  // hold until the client gives up
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), token);
            if (ec) co_return;
        }
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), token);
    if (ec) co_return;  // a TCP probe: connected and gone
    const std::string& answer = kind == Kind::Watch && watchFails ? failing : ok;
    co_await asio::async_write(socket, asio::buffer(answer), token);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Kind kind) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) continue;  // out of descriptors for a moment: try again
        if (kind == Kind::Watch) std::printf("accept %.6f\n", now()), std::fflush(stdout);
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), kind), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s STEADY STALLABLE\n", argv[0]);
        return 2;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    asio::io_context io(1);
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    auto open = [&](int count, Kind kind, const char* label) {
        std::printf("%s", label);
        for (int i = 0; i < count; ++i) {
            auto a = std::make_unique<tcp::acceptor>(io);
            tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
            a->open(ep.protocol());
            a->bind(ep);
            a->listen(4096);
            std::printf(" %u", a->local_endpoint().port());
            asio::co_spawn(io, acceptLoop(*a, kind), asio::detached);
            acceptors.push_back(std::move(a));
        }
        std::printf("\n");
    };
    open(std::atoi(argv[1]), Kind::Steady, "steady");
    open(std::atoi(argv[2]), Kind::Stallable, "stallable");
    open(1, Kind::Watch, "watch");
    std::fflush(stdout);

    asio::signal_set signals(io, SIGUSR1, SIGUSR2, SIGHUP);
    std::function<void(boost::system::error_code, int)> onSignal = [&](boost::system::error_code ec,
                                                                       int signal) {
        if (ec) return;
        if (signal == SIGUSR1) stalled = true;
        if (signal == SIGUSR2) stalled = false;
        if (signal == SIGHUP) watchFails = !watchFails;
        signals.async_wait(onSignal);
    };
    signals.async_wait(onSignal);
    io.run();
}
