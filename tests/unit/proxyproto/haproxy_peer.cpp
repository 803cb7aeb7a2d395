/*
 * Runs a real HAProxy as the receiving end for PROXY protocol tests. The constructor writes a
 * configuration into a temporary directory, starts the server on a free port and waits until it is
 * listening; the destructor stops it and removes the directory. The server answers each request
 * with the addresses it took from the connection, so a test can compare them with what was sent.
 */
#include "tests/unit/proxyproto/haproxy_peer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/quorvane_process.hpp"

// POSIX leaves it to the program to declare this. It is passed on so that HAProxy runs with the
// environment of the test.
extern char** environ;

namespace quorvane::proxyproto::testing {
namespace {

constexpr const char* kHAProxy = "/usr/sbin/haproxy";

// With accept-proxy, a connection has to begin with a PROXY header before any HTTP. The %[...]
// parts are filled in per request, so the body reports the source and destination that the header
// named.
std::string config(uint16_t port) {
    std::ostringstream out;
    out << "global\n"
           "    maxconn 64\n"
           "defaults\n"
           "    mode http\n"
           "    timeout connect 5s\n"
           "    timeout client 30s\n"
           "    timeout server 30s\n"
           "frontend seen\n"
           "    bind 127.0.0.1:"
        << port
        << " accept-proxy\n"
           "    http-request return status 200 content-type text/plain lf-string "
           "\"src=%[src] sport=%[src_port] dst=%[dst] dport=%[dst_port]\"\n";
    return out.str();
}

// A file that cannot be opened reads as an empty string, which the pid check in the constructor
// relies on.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

HAProxyPeer::HAProxyPeer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "haproxy-peer-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    port_ = quorvane::testing::FreePort();
    const std::string cfg = dir_ + "/haproxy.cfg";
    const std::string pidFile = dir_ + "/haproxy.pid";
    const std::string log = dir_ + "/haproxy.log";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // HAProxy reads it.
    std::ofstream(cfg) << config(port_);

    // -D: the launcher binds the listener, forks the server and exits, so once it has
    // been reaped the port accepts connections.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to the log, and the next action points standard error at the same file.
    // The order matters, as the second copies the descriptor opened by the first.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The launcher's pid is not that of the server it leaves behind, so -p has the server's pid
    // written to a file.
    const char* argv[] = {kHAProxy, "-D", "-q", "-f", cfg.c_str(), "-p", pidFile.c_str(), nullptr};
    pid_t launcher = -1;
    const int spawned = posix_spawn(&launcher, kHAProxy, &actions, nullptr,
                                    const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so anything but zero is a failure.
    if (spawned != 0) throw std::runtime_error("cannot run " + std::string(kHAProxy));
    int status = 0;
    ::waitpid(launcher, &status, 0);
    // A launcher ended by a signal counts as a failed start, just like a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("haproxy did not start:\n" + slurp(log));
    }
    pid_ = static_cast<pid_t>(std::atoi(slurp(pidFile).c_str()));
    // An empty or unreadable file gives 0. Zero and negative values must not be kept, because kill
    // would then signal a whole group of processes.
    if (pid_ <= 0) throw std::runtime_error("haproxy wrote no pid:\n" + slurp(log));
}

HAProxyPeer::~HAProxyPeer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    std::error_code ignored;
    // The error_code form reports a failure in its argument instead of throwing out of a
    // destructor.
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace quorvane::proxyproto::testing
