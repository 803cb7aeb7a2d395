/*
 * Runs the server binary as a child process and follows it through its stderr. The constructor
 * settles directory, environment and port, start() forks, and a reader thread collects stderr
 * until the pipe closes, which the waiting methods take as the end of the process. The mutex
 * guards the collected text and the closed flag, and the condition variable announces changes to
 * either. A child that lost its picked port to another process is reaped, its reader joined and
 * its state reset before start() runs again.
 */
#include "tests/support/quorvane_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/network_namespace.hpp"

extern char** environ;

namespace quorvane::testing {
namespace {

// With the '=' included, the prefix matches this one variable and its length is where the value
// begins.
constexpr std::string_view kAPIAddr = "QUORVANE_API_ADDR=";

using Clock = std::chrono::steady_clock;

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// One connect attempt, made in the network namespace of the calling thread.
bool Accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in sa = LoopbackAddress(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// DB_DSN is matched with its '=', so a variable such as DB_DSN_OTHER passes through, while
// QUORVANE_ covers every name that begins with it.
bool OwnedByUs(std::string_view entry) {
    return entry.starts_with("QUORVANE_") || entry.starts_with("DB_DSN=");
}

// The test's environment without our settings, then the defaults, then the options.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options, uint16_t port) {
    std::map<std::string, std::optional<std::string>> settings = {
        {"QUORVANE_API_ADDR", "127.0.0.1:" + std::to_string(port)},
        {"QUORVANE_JWT_SECRET", kTestJWTSecret},
        {"QUORVANE_ADMIN_PASSWORD", kTestAdminPassword},
        {"DB_DSN", "sqlite"},
        {"QUORVANE_WORKERS", "2"},
    };
    for (const auto& [name, value] : options.env) settings[name] = value;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string name(entry.substr(0, entry.find('=')));
        // A name in `settings` is left out here even when its value is nullopt, so an option
        // {"PATH", nullopt} removes PATH: it is neither inherited nor added below. It also keeps a
        // changed variable from appearing twice.
        if (!OwnedByUs(entry) && !settings.count(name)) env.emplace_back(entry);
    }
    for (const auto& [name, value] : settings) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

// Whether process `pid` holds a TCP socket listening on `port` (any local address, IPv4 or
// IPv6), as seen from its own network namespace. Another process can take a port between our
// pick and the child's bind; its listener must not pass for the child's.
bool ListensOn(pid_t pid, uint16_t port) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> inodes;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The queue pair and the timer pair are each one word joined by ':', which makes the
            // inode the tenth field.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
        }
    }
    // A socket descriptor links to "socket:[inode]", which ties a table row to this process. With
    // `ec`, a process already gone gives an empty listing, and a descriptor closed meanwhile an
    // empty target that matches nothing.
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        for (const auto& inode : inodes) {
            if (target == "socket:[" + inode + "]") return true;
        }
    }
    return false;
}

// The port of an "host:port" listen address, 0 when it names none.
uint16_t PortOf(const std::string& addr) {
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return 0;
    char* end = nullptr;
    const long port = std::strtol(addr.c_str() + colon + 1, &end, 10);
    return *end == '\0' && port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

// Runs in the forked child and never returns. The exit status tells which step failed: 126 the
// directory, 125 the namespace, 127 the exec. _exit skips the exit handlers and stream buffers
// copied from the test process. As chdir comes first, a relative QUORVANE_BINARY would be looked
// up from `dir`.
[[noreturn]] void ExecChild(const std::string& dir, int stderrFd, std::vector<std::string>& env,
                            const std::string& netns) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (!netns.empty() && !NetworkNamespace::Enter(netns)) ::_exit(125);
    // dup2 copies lack the close-on-exec flag, so descriptors 0 to 2 survive execve while the
    // pipe's own ends close.
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(stderrFd, 2);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QUORVANE_BINARY), nullptr};
    ::execve(QUORVANE_BINARY, argv, envp.data());
    ::_exit(127);
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp writes the final name over the X's in place, so `pattern` then holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-e2e-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Tests a candidate by binding it and closing the socket again, so the port is not reserved for
// the caller. With an ephemeral range from 32768, also the fallback when the file cannot be read,
// candidates are 10000 to 32767. A range that starts lower than 10002 leaves just 10000 and 10001.
uint16_t FreePort(int type) {
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> below(10000, std::max(10001, ephemeralLow - 1));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        const sockaddr_in sa = LoopbackAddress(static_cast<uint16_t>(below(random)));
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (free) return ntohs(sa.sin_port);
    }
    throw std::runtime_error("no free port");
}

QuorvaneProcess::QuorvaneProcess(ProcessOptions options) {
    if (options.workDir.empty()) {
        ownDir_.emplace();
        workDir_ = ownDir_->path();
    } else {
        workDir_ = options.workDir;
    }
    // Any entry for the address, even one that removes it, means the caller decides and the port
    // is never changed.
    pickedPort_ = !options.env.count("QUORVANE_API_ADDR");
    env_ = ChildEnvironment(options, FreePort());
    // Read back from the finished environment, so an address from the options counts too. Without
    // a usable port apiPort_ stays 0 and AwaitAPI returns false at once.
    for (const auto& e : env_) {
        if (e.starts_with(kAPIAddr)) apiPort_ = PortOf(e.substr(kAPIAddr.size()));
    }
    netns_ = options.netns;
    start();
    if (options.waitForAPI) AwaitAPI();
}

// Close-on-exec keeps other children from inheriting the write end, and the parent closes its own
// copy after the fork; with either left open, the reader would not see the end of stderr when this
// child dies. The reader thread takes over the read end and closes it.
void QuorvaneProcess::start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) ExecChild(workDir_, fds[1], env_, netns_);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { readStderr(fd); });
}

// A port we picked that someone else bound first is no fault of the test: the child is
// started again on another one.
bool QuorvaneProcess::restartOnAnotherPort() {
    if (!pickedPort_ || !WaitExit(std::chrono::seconds(10)).has_value()) return false;
    if (Stderr().find("bind: Address already in use") == std::string::npos) return false;
    // The old reader must be finished before the reset below, and assigning a new thread to a
    // joinable one would terminate the program.
    if (reader_.joinable()) reader_.join();
    apiPort_ = FreePort();
    for (auto& e : env_) {
        if (e.starts_with(kAPIAddr))
            e = std::string(kAPIAddr) + "127.0.0.1:" + std::to_string(apiPort_);
    }
    {
        std::lock_guard lock(mu_);
        stderr_.clear();
        stderrClosed_ = false;
    }
    // Left set, these would make reap() and Stop() pass over the new child.
    reaped_ = false;
    exitStatus_.reset();
    start();
    return true;
}

bool QuorvaneProcess::AwaitAPI() {
    if (apiPort_ == 0) return false;
    auto wait = [this] { apiReady_ = waitForAPI(std::chrono::seconds(60)); };
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (netns_.empty()) {
            wait();
        } else {
            // Entering a namespace affects the calling thread, so a short-lived one does it and
            // the test's thread stays where it was. The restart happens outside it, because a
            // child dies with the thread that forked it.
            std::thread([&] {
                if (NetworkNamespace::Enter(netns_)) wait();
            }).join();
        }
        if (apiReady_ || !restartOnAnotherPort()) break;
    }
    return apiReady_;
}

QuorvaneProcess::~QuorvaneProcess() {
    // Killing the child closes its end of the pipe, which lets the reader finish. After the join
    // no other thread writes stderr_, so it is read without the lock.
    Stop();
    if (reader_.joinable()) reader_.join();
    // A race found in the server under ThreadSanitizer fails the test that drove it.
    if (const auto at = stderr_.find("WARNING: ThreadSanitizer:"); at != std::string::npos) {
        ADD_FAILURE() << "the server reported:\n" << stderr_.substr(at);
    }
}

void QuorvaneProcess::readStderr(int fd) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Locked only after read returns, so a silent child does not block those who want the
        // text. A read error counts as the end, like a closed pipe.
        std::lock_guard lock(mu_);
        if (n <= 0) {
            stderrClosed_ = true;
            changed_.notify_all();
            break;
        }
        stderr_.append(chunk, static_cast<size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
}

// Nothing tells us when the port opens, so connect attempts are repeated, each a few ms apart,
// until one reaches the child's own listener, the process ends, or the limit passes.
bool QuorvaneProcess::waitForAPI(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(mu_);
    while (!stderrClosed_ && Clock::now() < deadline) {
        // Released while probing so that the reader can go on storing output and notice the end of
        // the process.
        lock.unlock();
        if (Accepts(apiPort_) && ListensOn(pid_, apiPort_)) return true;
        lock.lock();
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return false;
}

std::string QuorvaneProcess::Stderr() const {
    std::lock_guard lock(mu_);
    return stderr_;
}

// Searches all text since the start, so a line written before the call counts. The last search
// decides, as the wait may also end by closing or by the limit.
bool QuorvaneProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit,
                      [&] { return stderr_.find(text) != std::string::npos || stderrClosed_; });
    return stderr_.find(text) != std::string::npos;
}

std::optional<int> QuorvaneProcess::WaitExit(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(mu_);
        // The process's stderr closes when it ends: the event to wait for.
        if (!changed_.wait_for(lock, limit, [&] { return stderrClosed_; })) return std::nullopt;
    }
    reap();
    // A stored -1, death by signal, becomes nullopt. Later calls return the same result, since
    // stderr stays closed and reap() does nothing twice.
    return exitStatus_ && *exitStatus_ >= 0 ? exitStatus_ : std::nullopt;
}

// Collects the status once: exit(3) stores 3, a SIGKILL stores -1. If waitpid fails, nothing is
// recorded.
void QuorvaneProcess::reap() {
    if (reaped_ || pid_ <= 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return;
    reaped_ = true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void QuorvaneProcess::Stop() {
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // no orderly shutdown exists to ask for
    reap();
}

}  // namespace quorvane::testing
