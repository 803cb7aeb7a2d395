/*
 * Runs each piece of work on its own thread and keeps the handles under a mutex until they are
 * joined.
 */
#include "internal/engine/task_group.hpp"

#include <utility>

namespace quorvane::engine {

void TaskGroup::Spawn(std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done]() mutable {
        work();
        work = nullptr;  // release what the work captured before announcing the end
        done->store(true);
    });
    std::lock_guard lock(mu_);
    // A set flag means the work is over, so this join is brief even under the lock.
    std::erase_if(tasks_, [](Task& task) {
        if (!task.done->load()) return false;
        task.thread.join();
        return true;
    });
    tasks_.push_back({std::move(thread), std::move(done)});
}

void TaskGroup::Wait() {
    for (;;) {
        // Joined outside the lock, because a running task may call Spawn, which needs it.
        std::vector<Task> batch;
        {
            std::lock_guard lock(mu_);
            if (tasks_.empty()) return;
            batch.swap(tasks_);
        }
        for (Task& task : batch) task.thread.join();
    }
}

}  // namespace quorvane::engine
