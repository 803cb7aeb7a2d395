/*
 * Builds the API server, ties each path to a chain of wrapped handlers and runs the HTTP listener
 * until it ends. Start fills a fresh router, and each request then passes from the listener
 * through that router to its chain: CORS, body limit and authentication where they apply, then the
 * handler. Configuration changes go to the engine, and the destructor waits for the reloads to
 * finish.
 */
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/auth.hpp"
#include "internal/api/body_limit.hpp"
#include "internal/api/http_listener.hpp"
#include "internal/api/router.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/logs.hpp"
#include "internal/engine/metrics.hpp"
#include "internal/platform/net/worker_pool.hpp"

namespace quorvane::api {
namespace {

// Counters and /proc reads only, so it runs on the event loop: it answers however busy the
// blocking pools are.
Task serveMetrics(Response& w, const Request&) {
    w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.body = engine::MetricsExposition();
    co_return;
}

}  // namespace

Server::Server(std::shared_ptr<orm::DB> db, std::shared_ptr<engine::Engine> engine,
               PasswordCheck checkPassword)
    : db(std::move(db)), engine(std::move(engine)), checkPassword(std::move(checkPassword)) {}

Server::~Server() {
    waitForReloads();
}

std::shared_ptr<Server> NewServer(std::shared_ptr<orm::DB> db,
                                  std::shared_ptr<engine::Engine> engine) {
    JWTSecret();
    // Called for its effect: the hash is made once per process, so its bcrypt cost is paid at
    // start-up and does not lengthen the first login with an unknown name.
    db::DummyHash();
    return std::make_shared<Server>(std::move(db), std::move(engine));
}

void Server::registerRoutes(Router& router) {
    using Method = Task (Server::*)(Response&, const Request&);
    // The handlers keep a raw this, so the Server must outlive the router and the connections that
    // hold it.
    auto bound = [this](Method m) -> Handler {
        return [this, m](Response& w, const Request& r) { return (this->*m)(w, r); };
    };
    // Oversized bodies are refused inside the CORS layer, so a browser can read the refusal.
    auto guarded = [&](Method m) { return corsMiddleware(limitBody(AuthMiddleware(bound(m)))); };
    // Login goes without AuthMiddleware, since this is where a caller first gets its token.
    router.Handle("/api/v1/auth/login", corsMiddleware(limitBody(bound(&Server::login))));
    router.Handle("/api/v1/load-balancers", guarded(&Server::handleLoadBalancers));
    router.Handle("/api/v1/load-balancers/update", guarded(&Server::updateLoadBalancer));
    router.Handle("/api/v1/load-balancers/delete", guarded(&Server::deleteLoadBalancer));
    router.Handle("/api/v1/backends", guarded(&Server::getBackends));
    router.Handle("/api/v1/metrics/overview", guarded(&Server::getMetricsOverview));
    router.Handle("/api/v1/settings", guarded(&Server::getSettings));
    router.Handle("/api/v1/settings/update", guarded(&Server::updateSettings));
    router.Handle("/api/v1/logs", guarded(&Server::getLogs));
    router.Handle("/api/v1/tools/test-connection", guarded(&Server::testConnection));
    router.Handle("/metrics", limitBody(serveMetrics));
}

Status Server::Start(const std::string& addr) {
    auto router = std::make_shared<Router>();
    registerRoutes(*router);
    engine::Logger().Info("API Server listening on " + addr);
    // Connections hold the router, so it outlives this call for as long as any still runs.
    HTTPServer http([router](Response& w, const Request& r) { return router->Serve(w, r); },
                    net::WorkerPool::Default());
    if (Status listening = http.Listen(addr); !listening) return listening;
    Status served = http.Serve();
    // Even an orderly end of Serve is turned into an error, so Start never returns success.
    if (served) return Error{"API server stopped"};
    return served;
}

void Server::respondJSON(Response& w, const boost::json::value& value) {
    writeJSON(w, value);
}

void Server::startReload() {
    engine->ConfigChanged();
}

void Server::waitForReloads() {
    // The destructor comes through here too, so a Server built with a null engine can still be
    // destroyed.
    if (engine) engine->WaitForReloads();
}

}  // namespace quorvane::api
