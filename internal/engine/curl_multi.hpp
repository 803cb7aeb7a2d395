#pragma once
// libcurl transfers as coroutines on one io_context: one multi handle whose sockets and
// timer are waited on by Asio (the multi_socket interface), so any number of transfers
// share the context's thread instead of holding a thread each.

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <unordered_map>

namespace quorvane::engine {

class CurlMulti {
  public:
    // Everything runs on `io`, which must be run by exactly one thread.
    explicit CurlMulti(boost::asio::io_context& io);
    ~CurlMulti();  // every transfer must have ended
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // Runs the transfer `easy` is set up for to its end and returns its result; the handle
    // stays the caller's. Awaited on the context's thread.
    boost::asio::awaitable<CURLcode> Perform(CURL* easy);

  private:
    struct Watched;
    struct Transfer;

    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    void watch(curl_socket_t fd, int what);
    void arm(const std::shared_ptr<Watched>& w, int direction);
    void act(curl_socket_t fd, int flags);
    void finishDone();

    boost::asio::io_context& io_;
    CURLM* multi_;
    boost::asio::steady_timer timer_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets_;
};

}  // namespace quorvane::engine
