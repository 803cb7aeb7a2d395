#pragma once
// Runs the built server (QUORVANE_BINARY) for end-to-end tests: a fresh working directory, a
// chosen environment, stderr captured, stopped by its pid when the test is done.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

// A directory under /tmp removed with everything in it when this goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A loopback port (TCP, or UDP for SOCK_DGRAM) that was free a moment ago. Picked at random
// below the kernel's ephemeral range: a port the kernel hands out for port 0 can be taken by
// any outgoing connection on a busy machine before the test's server binds it.
uint16_t FreePort(int type = SOCK_STREAM);

// What the defaults of a run are; every one can be changed or removed through `env`.
inline constexpr const char* kTestJWTSecret = "e2e-signing-key";
inline constexpr const char* kTestAdminPassword = "e2e-admin-password";

struct ProcessOptions {
    // Over the defaults: QUORVANE_API_ADDR=127.0.0.1:<free port>, QUORVANE_JWT_SECRET,
    // QUORVANE_ADMIN_PASSWORD, DB_DSN=sqlite, QUORVANE_WORKERS=2. nullopt removes a variable.
    // Every other QUORVANE_* and DB_DSN of the test's own environment is removed.
    std::map<std::string, std::optional<std::string>> env;
    // The working directory; empty: a fresh one owned by the process object.
    std::string workDir;
    // Wait until the process listens on the API port (or has ended) before Start returns.
    bool waitForAPI = true;
    // A network namespace (NetworkNamespace::name) to run in; the wait for the API port
    // looks there too. The process dies with the thread that starts it (PR_SET_PDEATHSIG),
    // so start several at once with waitForAPI off and AwaitAPI afterwards.
    std::string netns;
};

class QuorvaneProcess {
  public:
    explicit QuorvaneProcess(ProcessOptions options = {});
    ~QuorvaneProcess();  // Stop()
    QuorvaneProcess(const QuorvaneProcess&) = delete;
    QuorvaneProcess& operator=(const QuorvaneProcess&) = delete;

    uint16_t apiPort() const { return apiPort_; }
    const std::string& workDir() const { return workDir_; }
    pid_t pid() const { return pid_; }
    // True when the API port was found accepting (at start, or by AwaitAPI).
    bool apiReady() const { return apiReady_; }
    // Waits until the process listens on the API port (in its namespace) or has ended; for
    // processes started without waitForAPI. A picked port found taken starts it on another.
    bool AwaitAPI();

    // Everything written to stderr so far.
    std::string Stderr() const;
    // Waits until stderr holds `text` or the process closed it; true when found.
    bool WaitForStderr(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits for the process to end by itself; its exit status, or nullopt when it ended by a
    // signal or did not end within the limit.
    std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Ends the process (SIGKILL) and reaps it. Idempotent.
    void Stop();

  private:
    void start();
    bool restartOnAnotherPort();
    void readStderr(int fd);
    bool waitForAPI(std::chrono::milliseconds limit);
    void reap();  // blocks until the process has ended

    std::string netns_;
    std::vector<std::string> env_;
    bool pickedPort_ = false;  // the API port is ours to change

    std::optional<TempDir> ownDir_;
    std::string workDir_;
    uint16_t apiPort_ = 0;
    pid_t pid_ = -1;
    bool apiReady_ = false;
    std::optional<int> exitStatus_;  // set once reaped; -1 for a signal
    bool reaped_ = false;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string stderr_;
    bool stderrClosed_ = false;
    std::thread reader_;
};

}  // namespace quorvane::testing
