/*
 * Starts pebble-challtestsrv and pebble as child processes and keeps their certificate,
 * configuration and logs in one temporary directory. The constructor makes the certificate, picks
 * ports, writes the configuration, and starts the DNS helper and then pebble, which is told the
 * helper's address. It returns only when both logs and both of pebble's ports show that the
 * servers are up. The same log files feed that check, the text of a startup error and Log(), while
 * Stop kills and reaps the children.
 */
#include "tests/support/pebble_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/loopback_peers.hpp"

extern char** environ;

namespace quorvane::testing {
namespace {

// A file that does not exist yet reads as "", which lets the startup check poll logs before they
// are there.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts argv (no shell) in `dir` with stdout and stderr to `log`; `env` is added to ours.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // stderr becomes a copy of stdout's descriptor, so both streams go to the one log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The added entries stand ahead of the inherited ones, so a lookup that takes the first match
    // sees the value given here.
    std::vector<std::string> envText(env);
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    std::vector<char*> envp, args;
    // Pointers are taken only once envText is complete, since a vector that grows moves its
    // strings and would leave them dangling.
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

void End(pid_t& pid) {
    // Also protects the kill below: a pid of -1 would signal every process this user may signal,
    // and 0 the whole process group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    // Reaps the child so that no zombie remains, trying again when a signal interrupts the wait.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Makes a second call do nothing, so the pid is not signalled after the system may have given
    // it to another process.
    pid = -1;
}

// Pebble reports its directory a moment before its listener accepts.
bool Accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Adds the quotes and escapes nothing, so the text must hold no quote or backslash.
std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

PebbleServer::PebbleServer(PebbleOptions options) {
    const std::string& dir = dir_.path();
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-days 2 -subj /CN=pebble -addext subjectAltName=IP:127.0.0.1 "
        "-keyout " +
        dir + "/https.key -out " + dir + "/https.pem 2>/dev/null";
    if (std::system(make.c_str()) != 0)
        throw std::runtime_error("cannot make pebble's certificate");

    const uint16_t dnsPort = FreeUDPPort();
    dns_ =
        Spawn({"pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dnsPort),
               "-management", "127.0.0.1:" + std::to_string(FreePort()), "-http01", "", "-https01",
               "", "-tlsalpn01", "", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
              dir + "/dns.log");

    port_ = FreePort();
    managementPort_ = FreePort();
    std::string blocked;
    for (const std::string& name : options.blocklist) {
        // The comma goes before each name but the first: a.test and b.test become
        // "a.test","b.test".
        blocked += (blocked.empty() ? "" : ",") + Quoted(name);
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before pebble is started to read it.
    std::ofstream(dir + "/pebble.json")
        << "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" << port_
        << "\",\"managementListenAddress\":\"127.0.0.1:" << managementPort_
        << "\",\"certificate\":" << Quoted(dir + "/https.pem")
        << ",\"privateKey\":" << Quoted(dir + "/https.key") << ",\"httpPort\":" << FreePort()
        << ",\"tlsPort\":" << options.tlsPort << ",\"ocspResponderURL\":\"\""
        << ",\"externalAccountBindingRequired\":false,\"domainBlocklist\":[" << blocked << "]"
        << (options.validitySeconds > 0
                ? ",\"certificateValidityPeriod\":" + std::to_string(options.validitySeconds)
                : "")
        << "}}";
    // The percentage is passed even when it is 0; leaving it out would bring back pebble's own
    // default.
    const std::vector<std::string> env{
        "PEBBLE_VA_NOSLEEP=1",
        "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options.nonceRejectPercent)};
    pebble_ = Spawn({"pebble", "-config", dir + "/pebble.json", "-dnsserver",
                     "127.0.0.1:" + std::to_string(dnsPort), "-strict=false"},
                    dir + "/pebble.log", env);
    const bool up = WaitUntil(
        [&] {
            // The log texts are checked first, so no connection is tried until both programs have
            // reported.
            return Log().find("ACME directory available at") != std::string::npos &&
                   ReadFile(dir + "/dns.log").find("Starting challenge servers") !=
                       std::string::npos &&
                   Accepts(port_) && Accepts(managementPort_);
        },
        std::chrono::seconds(60));
    if (!up) {
        const std::string logs = Log() + ReadFile(dir + "/dns.log");
        // A constructor that throws gets no destructor call, so the children have to be ended
        // here. The logs are read beforehand, while the temporary directory still exists.
        Stop();
        throw std::runtime_error("pebble did not start:\n" + logs);
    }
}

PebbleServer::~PebbleServer() {
    Stop();
}

void PebbleServer::Stop() {
    End(pebble_);
    End(dns_);
}

std::string PebbleServer::DirectoryURL() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/dir";
}

std::string PebbleServer::Log() const {
    return ReadFile(dir_.path() + "/pebble.log");
}

// Asks pebble's management port, which serves HTTPS with the certificate made in the constructor,
// hence the --cacert. The result is whatever curl printed, and it is empty when curl cannot be run
// or gets no reply.
std::string PebbleServer::RootPEM() const {
    const std::string command = "curl -s --cacert " + CABundle() +
                                " https://127.0.0.1:" + std::to_string(managementPort_) +
                                "/roots/0";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

}  // namespace quorvane::testing
