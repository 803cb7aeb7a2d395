#pragma once
// The other nodes' configuration writes, heard as PostgreSQL notifications on a connection
// of the feed's own (LISTEN on kConfigChannel). A lost connection is opened again with
// back-off; since notifications sent meanwhile are lost, every start of listening counts as
// a change too.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace quorvane::orm {

class ChangeFeed {
  public:
    // `conninfo`: a connection string in URL or key/value form. `changed` runs on the feed's
    // thread for each notification whose payload is not `ownTag` and each time listening
    // (re)starts. Retries begin at 100 ms and double up to 5 s.
    ChangeFeed(std::string conninfo, std::string ownTag, std::function<void()> changed);
    ~ChangeFeed();  // stops listening and joins the thread
    ChangeFeed(const ChangeFeed&) = delete;
    ChangeFeed& operator=(const ChangeFeed&) = delete;

  private:
    void run();
    // Listens until the connection is lost (true) or the feed stops (false).
    bool listenOnce(bool& listened);
    // Waits for `fd` to be readable or the feed to stop; -1 waits without limit. False
    // when stopping.
    bool wait(int fd, int timeoutMs);

    const std::string conninfo_;
    const std::string ownTag_;
    const std::function<void()> changed_;
    int wake_ = -1;  // eventfd: written once to stop
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

}  // namespace quorvane::orm
