/*
 * Runs a thread that connects to PostgreSQL, listens on the configuration channel and calls back
 * when another node has written. The outer loop reconnects after a pause; the inner one sleeps in
 * poll until the socket or the stop event is readable. The destructor uses that event to end
 * either sleep before it joins the thread.
 */
#include "internal/orm/change_feed.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "internal/orm/db.hpp"

namespace quorvane::orm {
namespace {

constexpr int kFirstRetryMs = 100;
constexpr int kLastRetryMs = 5000;

struct ConnClose {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnClose>;

// The connection string as given, with a connect time limit and TCP keep-alives, so that a
// server gone without a word is noticed within half a minute.
Conn connect(const std::string& conninfo) {
    const char* keys[] = {"dbname",
                          "connect_timeout",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          nullptr};
    // Entries after dbname override the same settings in the connection string. A silent server is
    // given up after about 10 + 3 * 5 = 25 seconds.
    const char* values[] = {conninfo.c_str(), "5", "1", "10", "5", "3", nullptr};
    return Conn(PQconnectdbParams(keys, values, 1));
}

}  // namespace

// The thread starts in the last initialiser, and thread_ is the last member declared, so run()
// finds all other members ready.
ChangeFeed::ChangeFeed(std::string conninfo, std::string ownTag, std::function<void()> changed)
    : conninfo_(std::move(conninfo)),
      ownTag_(std::move(ownTag)),
      changed_(std::move(changed)),
      wake_(eventfd(0, EFD_CLOEXEC)),
      thread_([this] { run(); }) {}

ChangeFeed::~ChangeFeed() {
    // Set before the event is written, so the woken thread sees it. The event is never read back
    // and stays readable, which makes later waits return at once too.
    stopping_ = true;
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
    thread_.join();
    if (wake_ >= 0) close(wake_);
}

// A timeout also returns true, meaning carry on. With fd -1 only the stop event is polled, which
// turns the call into a sleep that can be cut short.
bool ChangeFeed::wait(int fd, int timeoutMs) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int count = fd >= 0 ? 2 : 1;
    while (!stopping_) {
        const int ready = poll(fds, count, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        return !stopping_ && !(fds[0].revents & POLLIN);
    }
    return false;
}

void ChangeFeed::run() {
    int retryMs = kFirstRetryMs;
    while (!stopping_) {
        bool listened = false;
        if (!listenOnce(listened)) return;
        if (listened) retryMs = kFirstRetryMs;
        if (!wait(-1, retryMs)) return;
        // Failed attempts wait 100, 200, 400 and so on up to 3200 ms, then 5000. An attempt that
        // got as far as listening starts again at 100.
        if (!listened) retryMs = std::min(retryMs * 2, kLastRetryMs);
    }
}

bool ChangeFeed::listenOnce(bool& listened) {
    Conn conn = connect(conninfo_);
    if (stopping_) return false;
    if (PQstatus(conn.get()) != CONNECTION_OK) return true;
    PGresult* result = PQexec(conn.get(), (std::string("LISTEN ") + kConfigChannel).c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!ok) return true;
    listened = true;
    changed_();  // writes made while nobody listened went unheard
    for (;;) {
        if (!wait(PQsocket(conn.get()), -1)) return false;
        if (!PQconsumeInput(conn.get())) return true;
        // Takes out everything buffered, since poll would not report data that libpq has already
        // read from the socket.
        while (PGnotify* note = PQnotifies(conn.get())) {
            const bool ours = ownTag_ == note->extra;
            PQfreemem(note);
            if (!ours) changed_();
        }
        if (PQstatus(conn.get()) != CONNECTION_OK) return true;
    }
}

}  // namespace quorvane::orm
