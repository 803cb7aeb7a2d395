#pragma once
// Threads started for one-off blocking work (a probe, an alert, a callback), each joined by
// the group: finished ones when the next is spawned, all of them by Wait.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::engine {

class TaskGroup {
  public:
    TaskGroup() = default;
    ~TaskGroup() { Wait(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs `work` on a new thread. May be called from inside a task of the group.
    void Spawn(std::function<void()> work);
    // Joins every task, including those spawned by tasks while waiting.
    void Wait();

  private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::mutex mu_;
    std::vector<Task> tasks_;
};

}  // namespace quorvane::engine
