#pragma once
// A reverse proxy on a real HTTP server (plain or TLS) in front of a scripted transport, plus
// blocking clients: raw sockets for exact bytes, and the real command-line clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/http/reverse_proxy.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/net/worker_pool.hpp"
#include "internal/platform/tls/server_config.hpp"
#include "tests/unit/http/client_test_peers.hpp"

namespace quorvane::http::proxytest {

using testpeers::ReadAll;
using testpeers::StringBody;

// What one request looked like when it reached the transport.
struct Seen {
    std::string method, url, host;
    Headers headers;
    bool hadBody = false;
    std::optional<std::uint64_t> length;
    std::string body;
    Headers trailers;
    std::string remoteIP;
};

class ScriptedTransport final : public Transport {
  public:
    using Script = std::function<Task<Result<Response>>(Request&, ScriptedTransport&)>;

    // Records the request (reading its body to the end) and answers 200 "ok".
    static Task<Result<Response>> Echo(Request& request, ScriptedTransport& self) {
        co_await self.Record(request);
        Response response;
        response.status = 200;
        response.headers.Add("Content-Type", "text/plain");
        response.body = std::make_unique<StringBody>("ok", true);
        co_return response;
    }

    Task<Result<Response>> RoundTrip(Request& request) override {
        const Script run = script.Get();  // lives for the whole exchange
        co_return co_await run(request, *this);
    }

    Task<void> Record(Request& request) {
        Seen seen;
        seen.method = request.method;
        seen.url = request.URL();
        seen.host = request.host;
        seen.headers = request.headers;
        seen.remoteIP = request.remote.address().to_string();
        if (request.body) {
            seen.hadBody = true;
            seen.length = request.body->Length();
            auto body = co_await ReadAll(*request.body);
            seen.body = body ? *body : "<error: " + body.error().message + ">";
            seen.trailers = request.body->Trailers();
        }
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
        cv_.notify_all();
    }

    std::size_t SeenCount() {
        std::lock_guard lock(mu_);
        return seen_.size();
    }
    // Blocks until the n-th request (from 1) has been recorded.
    Seen WaitSeen(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return seen_.size() >= n; });
        return seen_[n - 1];
    }

    // Set by the test while the server runs, read on a worker: both behind a lock, which
    // also publishes what the script holds (a gate made on the test's thread).
    class ScriptSlot {
      public:
        ScriptSlot& operator=(Script next) {
            std::lock_guard lock(mu_);
            script_ = std::move(next);
            return *this;
        }
        Script Get() {
            std::lock_guard lock(mu_);
            return script_;
        }

      private:
        std::mutex mu_;
        Script script_ = &Echo;
    };
    ScriptSlot script;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

// A gate one scripted exchange waits at until the test opens it from its own thread.
class Gate {
  public:
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        if (timer_) boost::asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
    }
    // Marks the exchange as arrived, then waits on its own executor until Open.
    Task<void> Pass() {
        auto executor = co_await boost::asio::this_coro::executor;
        auto timer = std::make_shared<boost::asio::steady_timer>(
            executor, std::chrono::steady_clock::time_point::max());
        {
            std::lock_guard lock(mu_);
            timer_ = timer;
            arrived_ = true;
            cv_.notify_all();
        }
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (open_) {
                    // The timer belongs to a worker's context, which may go before the gate.
                    timer_.reset();
                    co_return;
                }
            }
            co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }
    // Blocks the test until the exchange has arrived at the gate.
    void WaitArrived() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return arrived_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<boost::asio::steady_timer> timer_;
    bool open_ = false;
    bool arrived_ = false;
};

// Echo, once the gate is open.
inline ScriptedTransport::Script EchoAfter(std::shared_ptr<Gate> gate) {
    return [gate](Request& request, ScriptedTransport& self) -> Task<Result<Response>> {
        co_await gate->Pass();
        co_return co_await ScriptedTransport::Echo(request, self);
    };
}

// A 103 with a Link hint, then a 204.
inline Task<Result<Response>> EarlyHintsThenNoContent(Request& request, ScriptedTransport&) {
    Headers hints;
    hints.Add("Link", "</style.css>; rel=preload");
    co_await request.informational->SendInformational(103, hints);
    Response response;
    response.status = 204;
    co_return response;
}

// A 200 whose body breaks off after its first byte, as a backend that dies mid-body.
inline Task<Result<Response>> BrokenAfterOneByte(Request&, ScriptedTransport&) {
    class Broken final : public BodyReader {
      public:
        Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
            if (sent_) co_return Error{"unexpected EOF"};
            sent_ = true;
            buf[0] = 'x';
            co_return std::size_t{1};
        }
        std::optional<std::uint64_t> Length() const override { return std::nullopt; }
        const Headers& Trailers() const override { return trailers_; }

      private:
        bool sent_ = false;
        Headers trailers_;
    };
    Response response;
    response.status = 200;
    response.body = std::make_unique<Broken>();
    co_return response;
}

struct ProxyError {
    std::string url, message;
};

class ProxyServer {
  public:
    explicit ProxyServer(std::shared_ptr<tls::ServerConfig> tls = nullptr,
                         const ServerLimits& limits = ServerLimits::FromProcess())
        : workers_(2), transport_(std::make_shared<ScriptedTransport>()) {
        auto director = [](Request& request) {
            request.scheme = "http";
            request.authority = "backend.test:80";
        };
        auto onError = [this](std::string_view url, ResponseWriter& writer,
                              const Error& error) -> Task<void> {
            {
                std::lock_guard lock(mu_);
                errors_.push_back({std::string(url), error.message});
            }
            if (writer.HeadWritten()) co_return;
            static const std::string kBody = "bad gateway";
            static const Headers kNone;
            if (!co_await writer.WriteHead(502, kNone, true, kBody.size())) co_return;
            co_await writer.WriteBody(
                std::span(reinterpret_cast<const std::uint8_t*>(kBody.data()), kBody.size()));
            co_await writer.Finish(kNone);
        };
        proxy_ = std::make_shared<ReverseProxy>(director, transport_, onError);
        server_ = std::make_unique<Server>(proxy_, workers_, std::move(tls), limits);
        server_->Serve("127.0.0.1", 0, [this](Status s) { result_.set_value(std::move(s)); });
        port_ = server_->LocalPort();
    }
    // Waits for the accept loop's end as well, since it reports into this object.
    ~ProxyServer() {
        if (!shutDown_) Shutdown();
        resultFuture_.wait();
        WaitDrained();
    }

    uint16_t port() const { return port_; }
    ScriptedTransport& transport() { return *transport_; }
    std::vector<ProxyError> errors() {
        std::lock_guard lock(mu_);
        return errors_;
    }

    void Shutdown() {
        shutDown_ = true;
        server_->Shutdown([this] { drained_.set_value(); });
    }
    Status WaitResult() { return resultFuture_.get(); }
    void WaitDrained() { drainedFuture_.wait(); }
    bool Drained() {
        return drainedFuture_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

  private:
    net::WorkerPool workers_;
    std::shared_ptr<ScriptedTransport> transport_;
    std::shared_ptr<ReverseProxy> proxy_;
    std::unique_ptr<Server> server_;
    uint16_t port_ = 0;
    std::promise<Status> result_;
    std::shared_future<Status> resultFuture_ = result_.get_future().share();
    std::promise<void> drained_;
    std::shared_future<void> drainedFuture_ = drained_.get_future().share();
    bool shutDown_ = false;
    std::mutex mu_;
    std::vector<ProxyError> errors_;
};

// A blocking TCP client on 127.0.0.1 for exact bytes. Reads give up after 20 s so that a
// broken server fails the test instead of hanging it.
class RawClient {
  public:
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }  // for a protocol layered on the connection
    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

    // Everything up to and including `marker`; what follows stays for the next read.
    // Empty when the connection ended first.
    std::string ReadUntil(std::string_view marker) {
        for (;;) {
            auto at = pending_.find(marker);
            if (at != std::string::npos) {
                std::string out = pending_.substr(0, at + marker.size());
                pending_.erase(0, at + marker.size());
                return out;
            }
            if (!fill()) return {};
        }
    }
    std::string ReadToClose() {
        while (fill()) {
        }
        return std::exchange(pending_, {});
    }
    // True when the server has closed (or reset) the connection and nothing is left.
    bool AtEnd() { return pending_.empty() && !fill(); }
    // True when the server closes (or resets) the connection within the receive limit;
    // whatever it sends first is dropped.
    bool WaitClosed() {
        pending_.clear();
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

  private:
    bool fill() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

struct CommandResult {
    int exitCode = -1;
    std::string output;
};

// Runs a shell command and collects its standard output.
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) result.output.append(buf, n);
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A TLS configuration with a throwaway certificate and the HTTP protocols offered.
inline std::shared_ptr<tls::ServerConfig> TestTLS() {
    auto pem = testpeers::SelfSigned();
    auto config = tls::ServerConfig::FromPEM(pem.cert, pem.key);
    if (!config) return nullptr;
    (*config)->AppendALPN({"h2", "http/1.1"});
    return *config;
}

}  // namespace quorvane::http::proxytest
