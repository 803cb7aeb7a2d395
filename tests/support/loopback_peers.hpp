#pragma once
// Peers on loopback for tests of the traffic paths: backends that record what reached them,
// a fake HTTP endpoint (probes, alert API), and a bounded wait for an event.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

// Polls `done` every few milliseconds for at most `limit`; true once it holds. The limit is
// generous: eight people build and test on the machine at once, so a passing condition
// can take many times longer than on an idle one, and a failing one is rare.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

// A UDP port that was free on 127.0.0.1 a moment ago (FreePort of quorvane_process.hpp
// gives a TCP one).
uint16_t FreeUDPPort();

// A TCP server on 127.0.0.1 with a thread per connection, each running `serve`.
// Ending the peer shuts down every connection still open, then joins the threads.
class TCPPeer {
  public:
    using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;
    // `port` 0 takes any free one; a given port is bound with address reuse.
    explicit TCPPeer(Serve serve, uint16_t port = 0);
    ~TCPPeer();
    uint16_t port() const { return port_; }
    int accepted() const;

  private:
    void acceptLoop();
    Serve serve_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    int accepted_ = 0;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

// Reads the connection until the peer ends its sending and returns every byte.
std::string ReadToEnd(boost::asio::ip::tcp::socket& socket);
// Writes all of `data`; false on failure.
bool WriteAll(boost::asio::ip::tcp::socket& socket, const std::string& data);

// A backend that answers every connection with its name, then echoes until the client ends,
// and records the bytes each connection brought (the PROXY header included).
class EchoBackend {
  public:
    explicit EchoBackend(std::string name, uint16_t port = 0);
    uint16_t port() const { return peer_->port(); }
    std::vector<std::string> received() const;
    // Waits until `n` connections have ended and been recorded.
    bool WaitForConnections(std::size_t n);
    const std::string name;

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> received_;
    std::unique_ptr<TCPPeer> peer_;
};

// Connects to 127.0.0.1:port and returns the first line it is sent (an EchoBackend's name,
// when one answers through whatever forwards that port), or "" when nothing answers.
std::string GreetingAt(uint16_t port);

// A UDP socket on 127.0.0.1 that records every datagram and its sender.
class UDPBackend {
  public:
    UDPBackend();
    ~UDPBackend();
    uint16_t port() const { return port_; }
    struct Datagram {
        std::string payload;
        boost::asio::ip::udp::endpoint sender;
    };
    // Waits for the next datagram; false when none came within the wait.
    bool Next(Datagram& out);
    // Answers `to` with `payload` from this socket.
    void Reply(const boost::asio::ip::udp::endpoint& to, const std::string& payload);

  private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Datagram> queue_;
    std::thread thread_;
};

// One HTTP/1.1 request as an HTTP peer saw it.
struct SeenRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// An HTTP/1.1 server answering each request with handler(request) = {status, extra headers};
// each connection serves one request and closes. Records every request.
class HTTPPeer {
  public:
    struct Answer {
        int status = 200;
        std::string headers;  // extra header lines, each ending in "\r\n"
        std::string body;
        bool hang = false;  // never answer (for time limits)
    };
    explicit HTTPPeer(std::function<Answer(const SeenRequest&)> handler);
    ~HTTPPeer();
    uint16_t port() const { return peer_->port(); }
    std::vector<SeenRequest> requests() const;
    bool WaitForRequests(std::size_t n);

  private:
    void serve(boost::asio::ip::tcp::socket& socket);
    std::function<Answer(const SeenRequest&)> handler_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SeenRequest> requests_;
    bool stopping_ = false;
    std::unique_ptr<TCPPeer> peer_;
};

}  // namespace quorvane::testing
