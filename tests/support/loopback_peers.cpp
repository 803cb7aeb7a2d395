#include "tests/support/loopback_peers.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>

#include "tests/support/quorvane_process.hpp"

namespace quorvane::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of 0. `done` runs on the calling thread.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

uint16_t FreeUDPPort() {
    return FreePort(SOCK_DGRAM);
}

TCPPeer::TCPPeer(Serve serve, uint16_t port)
    : serve_(std::move(serve)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), port}) {
    // With port 0 the kernel picks the port during the bind, so the number has to be read back
    // from the socket.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
}

TCPPeer::~TCPPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    // Once this thread has ended nothing adds to connections_, which is why the last loop can walk
    // it without the lock.
    thread_.join();
    {
        std::lock_guard lock(mu_);
        // Shut down rather than closed: the serving threads still use these sockets, and a blocked
        // read returns when its socket is shut down.
        for (auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    // Joined without mu_, because a connection thread takes mu_ to erase its socket before it
    // ends; holding it here would deadlock.
    for (std::thread& t : connections_) t.join();
}

int TCPPeer::accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

void TCPPeer::acceptLoop() {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        ++accepted_;
        // Stored before its thread starts, so the erase at the end of that thread finds it.
        // Finished threads themselves stay in connections_ until the destructor joins them.
        sockets_.push_back(socket);
        connections_.emplace_back([this, socket] {
            serve_(*socket);
            std::lock_guard done(mu_);
            std::erase(sockets_, socket);  // closed once this thread lets go of it
        });
    }
}

std::string ReadToEnd(tcp::socket& socket) {
    std::string data;
    char buffer[16384];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        // Appended before the error is looked at, so bytes that came ahead of the end are kept. A
        // reset ends the loop just as a normal end of stream does.
        data.append(buffer, n);
        if (ec) return data;
    }
}

bool WriteAll(tcp::socket& socket, const std::string& data) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(data), ec);
    return !ec;
}

EchoBackend::EchoBackend(std::string backendName, uint16_t port) : name(std::move(backendName)) {
    peer_ = std::make_unique<TCPPeer>(
        [this](tcp::socket& socket) {
            WriteAll(socket, name + "\n");
            std::string seen;
            char buffer[16384];
            for (;;) {
                boost::system::error_code ec;
                const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
                seen.append(buffer, n);
                // A failed echo ends the loop as the client's end does, and what was read so far
                // is still recorded.
                if (n > 0 && !WriteAll(socket, std::string(buffer, n))) break;
                if (ec) break;
            }
            std::lock_guard lock(mu_);
            // Added only when the connection is over, so the order of received() is the order of
            // ending, not of accepting.
            received_.push_back(std::move(seen));
            cv_.notify_all();
        },
        port);
}

std::vector<std::string> EchoBackend::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

bool EchoBackend::WaitForConnections(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return received_.size() >= n; });
}

std::string GreetingAt(uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return "";
    // Read by hand with a time limit: a connection queued on a listener that nobody accepts
    // from must not hang the test.
    const timeval limit{10, 0};
    // The 10 seconds bound each recv, not the whole line.
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string line;
    char c = 0;
    while (::recv(socket.native_handle(), &c, 1, 0) == 1 && c != '\n') line.push_back(c);
    // Only a line ended by a newline counts: "b1\n" gives "b1", while "b1" followed by a close or
    // a timeout gives "".
    return c == '\n' ? line : "";
}

UDPBackend::UDPBackend() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = socket_.local_endpoint().port();
    thread_ = std::thread([this] {
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
        // short.
        std::vector<char> buffer(70000);
        for (;;) {
            udp::endpoint sender;
            boost::system::error_code ec;
            const std::size_t n = socket_.receive_from(asio::buffer(buffer), sender, 0, ec);
            if (ec || stopping_) return;
            std::lock_guard lock(mu_);
            queue_.push_back({std::string(buffer.data(), n), sender});
            cv_.notify_all();
        }
    });
}

UDPBackend::~UDPBackend() {
    // Set before the waking datagram goes out. The other way round, the thread could queue that
    // datagram and block again, and the join would never return.
    stopping_ = true;
    // A datagram to itself wakes the blocked receive (shutdown does not, unconnected).
    udp::socket waker(io_, udp::endpoint(udp::v4(), 0));
    waker.send_to(asio::buffer("", 0), socket_.local_endpoint());
    thread_.join();
}

// Takes the oldest datagram out of the queue; on a timeout `out` is left as it was.
bool UDPBackend::Next(Datagram& out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !queue_.empty(); })) {
        return false;
    }
    out = std::move(queue_.front());
    queue_.erase(queue_.begin());
    return true;
}

void UDPBackend::Reply(const udp::endpoint& to, const std::string& payload) {
    boost::system::error_code ignored;
    // Sent from the receiving socket, so the other side sees port() as the source. A failed send
    // shows only as a missing reply.
    socket_.send_to(asio::buffer(payload), to, 0, ignored);
}

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// False when the connection ends before the blank line or before the announced body is complete.
bool readRequest(tcp::socket& socket, SeenRequest& request) {
    asio::streambuf buffer;
    boost::system::error_code ec;
    asio::read_until(socket, buffer, "\r\n\r\n", ec);
    if (ec) return false;
    std::istream in(&buffer);
    std::string line;
    std::getline(in, line);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    request.method = line.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4: "/a".
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // getline removes only the "\n", so the blank line that ends the headers reads as "\r".
    while (std::getline(in, line) && line != "\r") {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (!value.empty() && value.back() == '\r') value.pop_back();
        // A header that is repeated keeps its last value.
        request.headers[lower(line.substr(0, colon))] = value;
    }
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        length = std::stoul(it->second);
    }
    // read_until may have taken bytes past the blank line, so the body starts with what is left in
    // the buffer. With a Content-Length of 10 and 4 bytes buffered, 6 more are read from the
    // socket.
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (body.size() < length) {
        std::string rest(length - body.size(), '\0');
        asio::read(socket, asio::buffer(rest), ec);
        if (ec) return false;
        body += rest;
    }
    request.body = body;
    return true;
}

}  // namespace

HTTPPeer::HTTPPeer(std::function<Answer(const SeenRequest&)> handler)
    : handler_(std::move(handler)) {
    peer_ = std::make_unique<TCPPeer>([this](tcp::socket& socket) { serve(socket); });
}

HTTPPeer::~HTTPPeer() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock, so a hanging serve() cannot miss the notification between testing
        // the flag and going to sleep.
        stopping_ = true;
    }
    cv_.notify_all();
    // Joins the connection threads. Those that hang must be released first, since shutting down
    // their sockets does not end a condition variable wait.
    peer_.reset();
}

void HTTPPeer::serve(tcp::socket& socket) {
    SeenRequest request;
    if (!readRequest(socket, request)) return;
    // Called without the lock, so connections open at the same time may run the handler at the
    // same time.
    const Answer answer = handler_(request);
    {
        std::unique_lock lock(mu_);
        // Recorded before the answer is sent, so a client that has its answer can count on its
        // request being in requests().
        requests_.push_back(request);
        cv_.notify_all();
        if (answer.hang) {
            cv_.wait(lock, [&] { return stopping_; });
            return;
        }
    }
    WriteAll(socket, "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
                         "\r\n" + answer.headers +
                         "Content-Length: " + std::to_string(answer.body.size()) +
                         "\r\nConnection: close\r\n\r\n" + answer.body);
    boost::system::error_code ignored;
    // Ends the sending side, then reads until the client closes. Closing with unread input would
    // make TCP send a reset, which can cost the client the answer.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    ReadToEnd(socket);
}

std::vector<SeenRequest> HTTPPeer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

// `n` counts from the start of the peer, not from the previous wait.
bool HTTPPeer::WaitForRequests(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return requests_.size() >= n; });
}

}  // namespace quorvane::testing
