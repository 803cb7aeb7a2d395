/*
 * Parses requests from each socket that peer_ hands to serve(), records them in seen_ and answers
 * them in turn on the same connection. A request is recorded before it is answered, so a test that
 * has its reply will also find the request. Test threads wait on cv_ for requests to arrive, and
 * serve() waits on it for Release(); mu_ guards the state they share.
 */
#include "tests/support/http_backend.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>

namespace quorvane::testing {

namespace bh = boost::beast::http;
using boost::asio::ip::tcp;

std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    // The letters repeat every 23 bytes, and each block of 4093 shifts them by 0, 1 or 2, so
    // blocks moved by a whole period still differ. Offset 4093 gives 'a' + 22 + 1, which is 'x'.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23 + (i / 4093) % 3);
    return s;
}

std::string Received::Field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (boost::beast::iequals(n, name)) return v;
    }
    return "<none>";
}

int Received::Count(std::string_view name) const {
    int n = 0;
    for (const auto& f : fields) n += boost::beast::iequals(f.first, name);
    return n;
}

HTTPBackend::HTTPBackend() : peer_([this](tcp::socket& s) { serve(s); }) {}

Received HTTPBackend::WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.size() >= n; });
    return seen_.size() >= n ? seen_[n - 1] : Received{};
}

bool HTTPBackend::WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ > 0; });
}

void HTTPBackend::Release() {
    std::lock_guard lock(mu_);
    // Never reset, so later requests to "/hold" pass without waiting.
    released_ = true;
    cv_.notify_all();
}

void HTTPBackend::serve(tcp::socket& socket) {
    // Outlives the loop because a read may take in bytes of the next request, which the next
    // parser needs.
    boost::beast::flat_buffer buffer;
    for (;;) {
        bh::request_parser<bh::string_body> parser;
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        bh::read(socket, buffer, parser, ec);
        if (ec) return;
        const auto& request = parser.get();
        Received r{std::string(request.method_string()),
                   std::string(request.target()),
                   request.body(),
                   {}};
        for (const auto& f : request) r.fields.emplace_back(f.name_string(), f.value());
        std::string body = "backend:" + r.target;
        if (r.target == "/echo") {
            body = r.body;
        } else if (r.target.starts_with("/bytes/")) {
            body = Pattern(std::stoul(r.target.substr(7)));
        }
        {
            // The lock ends with this block, so a slow client cannot hold up other threads during
            // the write.
            std::unique_lock lock(mu_);
            seen_.push_back(std::move(r));
            cv_.notify_all();
            // The lock has been held since push_back, so back() is still this request.
            if (seen_.back().target == "/hold") {
                ++held_;
                cv_.wait(lock, [&] { return released_; });
            }
        }
        if (!WriteAll(socket, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body)) {
            return;
        }
    }
}

}  // namespace quorvane::testing
