#pragma once
// A real PostgreSQL server for tests, started by the test process itself in a temporary
// directory on a free port of 127.0.0.1, with trust authentication on loopback only.
// Started once per process on first use; stopped and removed when the process exits.
// Only POSIX and the standard library, so that any test binary can use it.

#include <mutex>
#include <string>
#include <vector>

namespace quorvane::test {

class PostgresServer {
  public:
    // The process's server; throws std::runtime_error (with the server log) when it cannot start.
    static PostgresServer& Shared();

    // Creates a fresh, empty database and returns its key/value connection string:
    // "host=127.0.0.1 port=N user=U dbname=D sslmode=disable".
    std::string CreateDatabase();
    // The URL form of a connection string made by CreateDatabase:
    // "postgres://U@127.0.0.1:N/D?sslmode=disable".
    std::string URL(const std::string& dsn) const;

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    // The directory of the server's unix socket, for clients in other network namespaces.
    const std::string& socketDir() const { return dir_; }

    // Stops the server (fast shutdown: clients are disconnected) and starts it again on the
    // same port and socket, keeping every database.
    void Stop();
    void Resume();

    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;
    ~PostgresServer();

  private:
    PostgresServer();
    void Start();
    bool runServer(const std::string& log);  // pg_ctl start on port_
    std::vector<std::string> asServer(std::vector<std::string> argv) const;

    std::string binDir_;
    std::string dir_;                // temporary directory: data, socket, logs
    std::string osUser_;             // account the server runs as when we are root; empty otherwise
    std::string user_ = "postgres";  // database superuser
    int port_ = 0;
    bool running_ = false;
    std::mutex mu_;
    int databases_ = 0;
};

}  // namespace quorvane::test
