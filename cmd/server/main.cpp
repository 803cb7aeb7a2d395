// Process entry: open the database, start the engine, serve the management API, then wait for
// ever. Fatal failures write one start-up line and exit with status 1.

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/db/db.hpp"
#include "internal/engine/engine.hpp"
#include "internal/platform/fmt/startup_log.hpp"
#include "internal/platform/http/server_limits.hpp"

namespace {

using namespace quorvane;

std::string Env(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

// Everything but the unreserved characters percent-encoded, valid in user info and path alike.
std::string URLEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

// The local PostgreSQL, with credentials from the deployment settings and none built in.
std::string FallbackDSN() {
    const std::string user = URLEscape(Env("QUORVANE_PG_USER", "postgres"));
    const std::string password = URLEscape(Env("QUORVANE_PG_PASSWORD", ""));
    const std::string database = URLEscape(Env("QUORVANE_PG_DB", "quorvane"));
    const std::string userinfo = password.empty() ? user : user + ":" + password;
    return "postgres://" + userinfo + "@localhost:5432/" + database + "?sslmode=disable";
}

// Client libraries report multi-line errors; a fatal message stays one start-up line.
std::string OneLine(std::string_view text) {
    std::string out;
    bool pendingSpace = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || (pendingSpace && (c == ' ' || c == '\t'))) {
            pendingSpace = true;
            continue;
        }
        if (pendingSpace && !out.empty()) out.push_back(' ');
        pendingSpace = false;
        out.push_back(c);
    }
    return out;
}

// Other threads (engine, health checker) keep running, so no destructors run on the way out.
[[noreturn]] void Fatal(const std::string& message) {
    fmt::LogStartup(OneLine(message));
    std::_Exit(1);
}

}  // namespace

int main() {
    fmt::LogStartup("Starting Quorvane...");
    http::ServerLimits::FromProcess();  // a bad setting is reported now, not at the first listener
    std::string dsn = Env("DB_DSN", "");
    if (dsn.empty()) {
        fmt::LogStartup("DB_DSN not set, using default for local dev");
        dsn = FallbackDSN();
    }
    auto database = db::InitDB(dsn);
    if (!database) Fatal("Failed to connect to database: " + database.error().message);

    auto engine = engine::NewEngine(*database);
    if (Status started = engine->Start(); !started) {
        Fatal("Failed to start engine: " + started.error().message);
    }

    auto server = api::NewServer(*database, engine);
    const std::string addr = Env("QUORVANE_API_ADDR", ":8080");
    std::thread([server, addr] {
        Status served = server->Start(addr);
        Fatal("API Server error: " + served.error().message);
    }).detach();

    for (;;) pause();
}
