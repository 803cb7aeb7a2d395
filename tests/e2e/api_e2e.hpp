#pragma once
// Shared pieces of the API's end-to-end tests: the two databases a server can run on, shell
// commands against them, and JSON replies.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "tests/support/http_client.hpp"
#include "tests/support/postgres_server.hpp"
#include "tests/support/quorvane_process.hpp"

namespace quorvane::testing::e2e {

enum class Store { SQLite, PostgreSQL };

inline void PrintTo(Store store, std::ostream* os) {
    *os << (store == Store::SQLite ? "SQLite" : "PostgreSQL");
}

inline std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
    return info.param == Store::SQLite ? "SQLite" : "PostgreSQL";
}

// Single quotes for the shell, inner quotes escaped.
inline std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct CommandResult {
    int exitStatus = -1;
    std::string output;  // stdout and stderr together
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) r.output.append(chunk, n);
    const int status = ::pclose(pipe);
    r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A database for one server: a fresh PostgreSQL database, or the SQLite file that the server
// creates in its working directory.
class Database {
  public:
    explicit Database(Store store) : store_(store) {
        if (store == Store::PostgreSQL) dsn_ = test::PostgresServer::Shared().CreateDatabase();
    }
    Store store() const { return store_; }
    // The DB_DSN value that selects this database.
    std::string dsn() const { return store_ == Store::SQLite ? "sqlite" : dsn_; }
    // Runs SQL with the store's own client; rows as "a|b" lines.
    CommandResult SQL(const std::string& workDir, const std::string& sql) const {
        if (store_ == Store::SQLite) {
            return RunCommand("sqlite3 " + ShellQuote(workDir + "/quorvane.db") + " " +
                              ShellQuote(sql));
        }
        return RunCommand("psql -X -q -At -v ON_ERROR_STOP=1 " + ShellQuote(dsn_) + " -c " +
                          ShellQuote(sql));
    }

  private:
    Store store_;
    std::string dsn_;
};

inline boost::json::value ParseJSON(const HttpReply& reply) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(reply.body, ec);
    EXPECT_FALSE(ec) << "not JSON: " << reply.body << reply.error;
    return v;
}

// An HTTP load balancer record listening on 127.0.0.1:port, round robin over `backends`.
inline boost::json::object HTTPLoadBalancerJSON(uint16_t port, boost::json::array backends) {
    return {{"name", "web"},
            {"protocol", "http"},
            {"listen_ip", "127.0.0.1"},
            {"listen_port", port},
            {"algorithm", "round_robin"},
            {"backend_group", {{"name", "g"}, {"backends", std::move(backends)}}}};
}

// A started server over `db` with the test secrets, logged in as the seeded admin.
class RunningServer {
  public:
    explicit RunningServer(const Database& db, ProcessOptions options = {}) {
        options.env.emplace("DB_DSN", db.dsn());
        process = std::make_unique<QuorvaneProcess>(std::move(options));
        EXPECT_TRUE(process->apiReady()) << process->Stderr();
        auto t = Login(port(), "admin", kTestAdminPassword);
        EXPECT_TRUE(t.has_value()) << process->Stderr();
        token = t.value_or("");
    }
    uint16_t port() const { return process->apiPort(); }
    HttpReply call(std::string_view method, std::string_view target,
                   std::string_view body = {}) const {
        return HttpRequest(port(), method, target, body, Bearer(token));
    }

    std::unique_ptr<QuorvaneProcess> process;
    std::string token;
};

// Renames the first load balancer, which reloads every one; the API's status.
inline int RenameFirstLoadBalancer(const RunningServer& server, const std::string& name) {
    const boost::json::value list = ParseJSON(server.call("GET", "/api/v1/load-balancers"));
    boost::json::object lb = list.as_array().at(0).as_object();
    lb["name"] = name;
    return server.call("POST", "/api/v1/load-balancers/update", boost::json::serialize(lb)).status;
}

}  // namespace quorvane::testing::e2e
