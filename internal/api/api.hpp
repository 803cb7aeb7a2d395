#pragma once
// The management API: plain HTTP/1.1 JSON routes for operators, behind CORS and the token check.
// It is served on the traffic workers' event loops; handlers hand their blocking work to the
// server's own small pools, so a slow route (a connection test waits up to 10 s) never delays
// another.

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/blocking.hpp"
#include "internal/api/handler.hpp"
#include "internal/api/messages.hpp"
#include "internal/db/password.hpp"
#include "internal/models/settings.hpp"
#include "internal/models/user.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::orm {
class DB;
}
namespace quorvane::engine {
class Engine;
}

namespace quorvane::api {

class Router;

// Threads for database calls and bcrypt (as many as the database has sessions), and for the
// calls that wait on the engine's lock while a reload holds it.
inline constexpr std::size_t kBlockingThreads = 8;
inline constexpr std::size_t kEngineWaitThreads = 2;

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
    Task login(Response& w, const Request& r);
    Task handleLoadBalancers(Response& w, const Request& r);
    Task getLoadBalancers(Response& w, const Request& r);
    Task createLoadBalancer(Response& w, const Request& r);
    Task updateLoadBalancer(Response& w, const Request& r);
    Task deleteLoadBalancer(Response& w, const Request& r);
    Task getBackends(Response& w, const Request& r);
    Task getMetricsOverview(Response& w, const Request& r);
    Task getSettings(Response& w, const Request& r);
    Task updateSettings(Response& w, const Request& r);
    Task getLogs(Response& w, const Request& r);
    Task testConnection(Response& w, const Request& r);

    // Waits until every reload started by a write has finished.
    void waitForReloads();

  private:
    // Blocking: the user query and the bcrypt comparison.
    std::optional<models::User> authenticate(const LoginRequest& input);
    Status storeSettings(models::Settings input);

    // Tells the engine that the configuration changed; it reloads in the background.
    void startReload();

    // Runs `work` on the blocking pool (database, bcrypt).
    template <class F>
    auto blocking(F work) {
        return OffLoop(blockingPool, std::move(work));
    }

    std::shared_ptr<orm::DB> db;
    std::shared_ptr<engine::Engine> engine;
    PasswordCheck checkPassword;
    // Declared last, so they are joined first, while what their work uses still exists.
    boost::asio::thread_pool blockingPool{kBlockingThreads};
    boost::asio::thread_pool engineWaitPool{kEngineWaitThreads};
};

// Touches JWTSecret() so its start-up warning, when there is one, comes before listening, and
// makes the dummy password hash so no login waits for it.
std::shared_ptr<Server> NewServer(std::shared_ptr<orm::DB> db,
                                  std::shared_ptr<engine::Engine> engine);

}  // namespace quorvane::api
