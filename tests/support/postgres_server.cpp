/*
 * Runs a throwaway PostgreSQL server for the tests, shared by the whole process and kept in a
 * directory under /tmp. Construction finds the binaries, prepares the directory, runs initdb and
 * starts the server on a free port; CreateDatabase then gives each caller a database of its own.
 * Stop and Resume take the server down and bring it back on the same port and data, so connection
 * strings already handed out stay valid. When the tests run as root, the server commands go
 * through runuser to an unprivileged account.
 */
#include "tests/support/postgres_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/quorvane_process.hpp"

extern char** environ;

namespace quorvane::test {

namespace {

namespace fs = std::filesystem;

// The newest installed server binaries, PostgreSQL 15 preferred.
std::string FindBinDir() {
    const fs::path preferred = "/usr/lib/postgresql/15/bin";
    if (fs::exists(preferred / "initdb")) return preferred;
    std::string best;
    std::error_code ec;
    // With the error code, a missing directory yields no entries instead of a filesystem
    // exception, and the search ends in the clearer error below.
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        // Paths are compared as text, so .../17 wins over .../16. Directories without initdb, such
        // as client-only installs, are passed over.
        if (fs::exists(e.path() / "bin" / "initdb") && e.path().string() > best) best = e.path();
    }
    if (best.empty())
        throw std::runtime_error("no PostgreSQL server binaries under /usr/lib/postgresql");
    return best + "/bin";
}

// Runs argv (no shell) with stdout and stderr appended to `log`; returns the exit status.
int Run(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that could not be started and one killed by a signal both give -1, so only 0 means
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

PostgresServer& PostgresServer::Shared() {
    // Built on the first call, with concurrent callers waiting for it, and destroyed when the
    // process exits. If the constructor throws, the next call tries again.
    static PostgresServer server;
    return server;
}

PostgresServer::PostgresServer() : binDir_(FindBinDir()) {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/quorvane-pg-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // PostgreSQL refuses to run as root: hand the directory to an unprivileged account.
    if (geteuid() == 0) {
        const passwd* pw = getpwnam("postgres");
        if (!pw) pw = getpwnam("nobody");
        if (!pw) throw std::runtime_error("no unprivileged account to run PostgreSQL as");
        osUser_ = pw->pw_name;
        // mkdtemp makes the directory accessible to its owner alone, so the other account could
        // not even enter it without this.
        if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot hand " + dir_ + " to " + osUser_);
    }
    try {
        Start();
    } catch (...) {
        // The destructor does not run after a failed construction, so the directory is removed
        // here, and an error in doing so does not hide the original one.
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

std::vector<std::string> PostgresServer::asServer(std::vector<std::string> argv) const {
    // The "--" ends runuser's own options, so that a flag such as -D reaches the server program.
    // Without root osUser_ is empty and argv stays as it is.
    if (!osUser_.empty()) argv.insert(argv.begin(), {"runuser", "-u", osUser_, "--"});
    return argv;
}

bool PostgresServer::runServer(const std::string& log) {
    // The settings turned off give up durability in a system crash, which costs nothing for data
    // that is deleted at the end.
    const std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                                " -c unix_socket_directories=" + dir_ +
                                " -c fsync=off -c synchronous_commit=off " +
                                "-c full_page_writes=off -c max_connections=300";
    // -w makes pg_ctl wait until the server is ready, for up to 60 seconds, so a status of 0 means
    // that clients can connect.
    return Run(asServer({binDir_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log",
                         "-w", "-t", "60", "-o", options, "start"}),
               log) == 0;
}

void PostgresServer::Stop() {
    std::lock_guard lock(mu_);
    if (!running_) return;
    // Fast mode drops the connected clients and still shuts down in order, so the data is there
    // for Resume.
    Run(asServer({binDir_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"}),
        dir_ + "/setup.log");
    running_ = false;
}

void PostgresServer::Resume() {
    std::lock_guard lock(mu_);
    if (running_) return;
    // Uses port_ as it is and tries no other, because strings from CreateDatabase and URL contain
    // it.
    running_ = runServer(dir_ + "/setup.log");
    if (!running_)
        throw std::runtime_error("PostgreSQL did not start again:\n" +
                                 ReadFile(dir_ + "/server.log"));
}

void PostgresServer::Start() {
    const std::string data = dir_ + "/data";
    const std::string log = dir_ + "/setup.log";
    if (Run(asServer({binDir_ + "/initdb", "-D", data, "-U", user_, "-A", "trust", "-E", "UTF8",
                      "--no-sync", "--no-instructions"}),
            log) != 0) {
        throw std::runtime_error("initdb failed:\n" + ReadFile(log));
    }
    // Replaces the rules initdb wrote, before the first start, when the server reads them.
    // Truncating the existing file keeps its owner, which the server's account needs to read it.
    std::ofstream(data + "/pg_hba.conf", std::ios::trunc)
        << "local all all trust\nhost all all 127.0.0.1/32 trust\n";
    // The port is free when chosen but may be taken before the server binds it: try a few.
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
        // Each attempt takes a new port, since the last one may now belong to another process.
        port_ = testing::FreePort();
        running_ = runServer(log);
    }
    if (!running_) {
        throw std::runtime_error("PostgreSQL did not start:\n" + ReadFile(log) +
                                 ReadFile(dir_ + "/server.log"));
    }
}

PostgresServer::~PostgresServer() {
    if (running_) {
        // Immediate mode skips the orderly shutdown, which is enough here because the data
        // directory is deleted next.
        std::vector<std::string> argv{binDir_ + "/pg_ctl", "-D", dir_ + "/data", "-m",
                                      "immediate",         "-w", "stop"};
        if (!osUser_.empty()) argv.insert(argv.begin(), {"runuser", "-u", osUser_, "--"});
        Run(argv, dir_ + "/setup.log");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string PostgresServer::CreateDatabase() {
    std::string name;
    {
        std::lock_guard lock(mu_);
        // The process id and a counter keep names apart: the second database of process 4321 is
        // quorvane_4321_2. The lock covers only the counter, so createdb itself runs without it.
        name = "quorvane_" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
    }
    const std::string log = dir_ + "/createdb.log";
    // Runs under the current account, not through asServer: it connects over TCP, where the trust
    // rule accepts the user name it is given.
    if (Run({binDir_ + "/createdb", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", user_,
             name},
            log) != 0) {
        throw std::runtime_error("createdb failed:\n" + ReadFile(log));
    }
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user_ + " dbname=" + name +
           " sslmode=disable";
}

std::string PostgresServer::URL(const std::string& dsn) const {
    const std::string key = "dbname=";
    const auto at = dsn.find(key);
    if (at == std::string::npos) throw std::invalid_argument("no dbname in " + dsn);
    const auto end = dsn.find(' ', at);
    // In "dbname=quorvane_7_1 sslmode=disable" the space is 19 characters after the key's start,
    // and taking off the 7 of "dbname=" leaves the 12 of the name. When no space follows, the rest
    // of the string is the name.
    const std::string name = dsn.substr(
        at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    // Only the database name comes from `dsn`; user, host and port are those of this server.
    return "postgres://" + user_ + "@127.0.0.1:" + std::to_string(port_) + "/" + name +
           "?sslmode=disable";
}

}  // namespace quorvane::test
