// The HTTP front end of a load balancer: a reverse proxy whose director picks a backend
// with the instance's strategy, served by a plain HTTP server or, with TLS, an HTTPS server
// offering HTTP/2 and HTTP/1.1 and, when enabled, an HTTP/3 server on the same port over UDP;
// a watcher shuts the servers down when the instance stops.

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "internal/engine/backend_transport.hpp"
#include "internal/engine/instance.hpp"
#include "internal/engine/logs.hpp"
#include "internal/engine/tls_config.hpp"
#include "internal/platform/http/alt_svc.hpp"
#include "internal/platform/http/plain_answer.hpp"
#include "internal/platform/http/reverse_proxy.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/net/address.hpp"
#include "internal/platform/net/context.hpp"
#include "internal/platform/net/worker_pool.hpp"
#include "internal/platform/tls/server_config.hpp"

namespace quorvane::engine {
namespace {

constexpr std::string_view kBadGatewayBody =
    "502 Bad Gateway - Backend node is unreachable or dropped the connection";

http::ReverseProxy::Director director(std::shared_ptr<LoadBalancerInstance> lb) {
    return [lb = std::move(lb)](http::Request& request) {
        const auto backends = lb->currentBackends();
        const std::string clientIP = net::HostOf(request.remote);
        const models::BackendServer* chosen =
            backends ? lb->strategy().Next(*backends, clientIP) : nullptr;
        if (!chosen) return;  // the transport refuses a request without a backend
        request.context.Set(kSelectedBackend, chosen);
        request.scheme = chosen->TLSEnabled ? "https" : "http";
        request.authority = net::JoinHostPort(chosen->Address, chosen->Port);
        request.headers.Set("X-Real-IP", clientIP);
    };
}

http::Task<void> answerBadGateway(std::string_view url, http::ResponseWriter& writer,
                                  const Error& error) {
    Logger().Error("Proxy error to " + std::string(url) + ": " + error.message);
    if (writer.HeadWritten()) co_return;
    co_await http::AnswerPlainText(writer, 502, kBadGatewayBody);
}

// Each server in turn: the HTTP servers close their listener and idle connections and wait
// for their requests in flight, the HTTP/3 server closes at once; then the next.
void shutDownInOrder(std::vector<std::shared_ptr<http::Listener>> servers, std::size_t next) {
    if (next == servers.size()) return;
    auto server = servers[next];
    server->Shutdown([servers = std::move(servers), next]() mutable {
        shutDownInOrder(std::move(servers), next + 1);
    });
}

}  // namespace

void LoadBalancerInstance::startHTTP(net::Context& ctx, Ended ended) {
    const std::string address = net::JoinHostPort(Config.ListenIP, Config.ListenPort);
    auto transport =
        std::make_shared<backendTransport>(Config.ID, strategy(), Config.ProxyProtocolEnabled,
                                           Config.ProxyProtocolVersion, Config.BackendHTTP2Enabled);
    // The proxy keeps the instance (its strategy and server records) alive for as long as
    // any request still runs, past the end of this call.
    auto proxy = std::make_shared<http::ReverseProxy>(director(shared_from_this()), transport,
                                                      &answerBadGateway);
    std::shared_ptr<tls::ServerConfig> tlsConfig;
    if (Config.SSLEnabled) tlsConfig = buildTLSConfig(*this);

    // The first result a server reports ends the instance; later ones are dropped.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    auto report = [reported, ended = std::make_shared<Ended>(std::move(ended))](Status result) {
        if (!reported->exchange(true)) (*ended)(std::move(result));
    };
    net::WorkerPool& workers = net::WorkerPool::Default();
    std::vector<std::shared_ptr<http::Listener>> servers;
    auto logAcceptError = [name = Config.Name](const Error& error) {
        Logger().Error("Accept error on " + name + ": " + error.message);
    };
    if (tlsConfig) {
        tlsConfig->AppendALPN({"h2", "http/1.1"});
        std::shared_ptr<http::H3Server> h3;
        if (Config.HTTP3Enabled) h3 = std::make_shared<http::H3Server>(proxy, workers, tlsConfig);
        // While HTTP/3 serves, HTTPS answers tell clients where to find it.
        auto https = std::make_shared<http::Server>(h3 ? http::WithAltSvc(proxy, h3) : proxy,
                                                    workers, tlsConfig);
        servers.push_back(https);
        https->OnAcceptError(logAcceptError);
        Logger().Info("HTTPS LoadBalancer " + Config.Name + " listening on " + address);
        https->Serve(Config.ListenIP, Config.ListenPort, report);
        if (h3) {
            servers.push_back(h3);
            Logger().Info("HTTP/3 (QUIC) LoadBalancer " + Config.Name + " listening on " + address);
            // The same port as HTTPS, also when the kernel chose it.
            const int64_t port = Config.ListenPort != 0 ? Config.ListenPort : https->LocalPort();
            h3->Serve(Config.ListenIP, port, report);
        }
    } else {
        auto plain = std::make_shared<http::Server>(proxy, workers, nullptr);
        servers.push_back(plain);
        plain->OnAcceptError(logAcceptError);
        Logger().Info("HTTP LoadBalancer " + Config.Name + " listening on " + address);
        plain->Serve(Config.ListenIP, Config.ListenPort, report);
    }

    // A server gone on its own (a bind or accept failure) takes a shutdown like the others.
    ctx.OnCancel([servers]() mutable { shutDownInOrder(std::move(servers), 0); });
}

}  // namespace quorvane::engine
