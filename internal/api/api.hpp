#pragma once
// The management API: plain HTTP/1.1 JSON routes for operators, behind CORS and the token check.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/handler.hpp"
#include "internal/db/password.hpp"
#include "internal/engine/task_group.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::orm {
class DB;
}
namespace quorvane::engine {
class Engine;
}

namespace quorvane::api {

class Router;

// Compares a login's password with a stored hash (db::CheckPassword).
using PasswordCheck = std::function<bool(std::string_view plain, std::string_view hash)>;

class Server {
  public:
    Server(std::shared_ptr<orm::DB> db, std::shared_ptr<engine::Engine> engine,
           PasswordCheck checkPassword = db::CheckPassword);
    ~Server();  // waits for reloads still running
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Builds the route table, logs "API Server listening on <addr>", then listens on addr
    // (":8080": every IPv4 and IPv6 address) and serves; returns only with the error that
    // ended serving.
    Status Start(const std::string& addr);

    // The eleven routes with their layers, as Start serves them.
    void registerRoutes(Router& router);

    // Layers
    Handler corsMiddleware(Handler next);

    // Replies
    void respondJSON(Response& w, const boost::json::value& value);

    // Handlers
    void login(Response& w, const Request& r);
    void handleLoadBalancers(Response& w, const Request& r);
    void getLoadBalancers(Response& w, const Request& r);
    void createLoadBalancer(Response& w, const Request& r);
    void updateLoadBalancer(Response& w, const Request& r);
    void deleteLoadBalancer(Response& w, const Request& r);
    void getBackends(Response& w, const Request& r);
    void getMetricsOverview(Response& w, const Request& r);
    void getSettings(Response& w, const Request& r);
    void updateSettings(Response& w, const Request& r);
    void getLogs(Response& w, const Request& r);
    void testConnection(Response& w, const Request& r);

    // Waits until every reload started by a write has finished.
    void waitForReloads();

  private:
    // A task of its own calling the engine's ReloadConfig; a failure goes to the log.
    void startReload();

    std::shared_ptr<orm::DB> db;
    std::shared_ptr<engine::Engine> engine;
    PasswordCheck checkPassword;
    engine::TaskGroup reloads;
};

// Touches JWTSecret() so its start-up warning, when there is one, comes before listening, and
// makes the dummy password hash so no login waits for it.
std::shared_ptr<Server> NewServer(std::shared_ptr<orm::DB> db,
                                  std::shared_ptr<engine::Engine> engine);

}  // namespace quorvane::api
