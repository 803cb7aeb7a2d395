#pragma once
// The one way a configuration change reaches the running load balancers: a local write, a
// signal, or another node's notification each call Changed(), and the reload runs on a thread
// of its own. Changes coalesce: while a reload runs, any number of them give one more.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvane::engine {

class ConfigChanges {
  public:
    // `reload` runs on the reload thread, one run at a time.
    explicit ConfigChanges(std::function<void()> reload);
    ~ConfigChanges();  // Close()
    ConfigChanges(const ConfigChanges&) = delete;
    ConfigChanges& operator=(const ConfigChanges&) = delete;

    // Never blocks on a reload; returns at once.
    void Changed();
    // Blocks until no reload is due or running.
    void Wait();
    // Ends the reload thread after the reload it is running, dropping one that is due.
    // Idempotent; Changed() afterwards does nothing.
    void Close();

  private:
    void run();

    std::function<void()> reload_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool due_ = false;
    bool running_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace quorvane::engine
