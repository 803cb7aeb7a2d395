/*
 * Sends HTTP requests with blocking calls, giving each exchange its own io_context and a socket
 * that closes on return. HttpRequest() builds and parses messages with Beast and reports a
 * transport failure in the reply's error, leaving status at 0. Login() goes through it to fetch a
 * token, which Bearer() turns into a header for later requests. RawExchange() bypasses the HTTP
 * library, so malformed requests can be sent and the answer seen byte for byte.
 */
#include "tests/support/http_client.hpp"

#include <strings.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quorvane::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

bool EqualFold(std::string_view a, std::string_view b) {
    // The sizes are compared first because string views need not end in NUL; strncasecmp then
    // stays within both.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

tcp::endpoint Loopback(uint16_t port) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

}  // namespace

std::optional<std::string> HttpReply::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualFold(key, name)) return value;
    }
    return std::nullopt;
}

size_t HttpReply::HeaderCount(std::string_view name) const {
    size_t n = 0;
    for (const auto& [key, value] : headers) n += EqualFold(key, name);
    return n;
}

HttpReply HttpRequest(uint16_t port, std::string_view method, std::string_view target,
                      std::string_view body, const Headers& headers) {
    HttpReply reply;
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(Loopback(port), ec);
    if (ec) {
        reply.error = "connect: " + ec.message();
        return reply;
    }
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    req.body() = std::string(body);
    bool framed = false;
    for (const auto& [name, value] : headers) {
        // insert adds a field beside one of the same name, so a caller's Host goes out in addition
        // to the one set above, and repeated headers are all sent.
        req.insert(name, value);
        framed =
            framed || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding");
    }
    // prepare_payload would replace the caller's own framing, so it is skipped when there is any,
    // which lets a test send a wrong length on purpose. An empty POST gets "Content-Length: 0", an
    // empty GET no length at all.
    if (!framed && (!body.empty() || method == "POST" || method == "PUT")) req.prepare_payload();
    http::write(socket, req, ec);
    if (ec) {
        reply.error = "write: " + ec.message();
        return reply;
    }
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast caps response bodies by default, which would make large replies fail.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A reply to HEAD may declare a length but carries no body, so without this the parser would
    // wait for bytes that never come.
    parser.skip(method == "HEAD");
    http::read(socket, buffer, parser, ec);
    if (ec) {
        reply.error = "read: " + ec.message();
        return reply;
    }
    const auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = res.body();
    return reply;
}

std::string RawExchange(uint16_t port, std::string_view bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(Loopback(port), ec);
    if (ec) return {};
    // The read loop runs whatever this write returns, since a server may answer and close before
    // taking all the bytes.
    asio::write(socket, asio::buffer(bytes), ec);
    std::string out;
    char chunk[16 * 1024];
    for (;;) {
        const size_t n = socket.read_some(asio::buffer(chunk), ec);
        // Appending comes before the error test, and n is 0 on failure, so what arrived before the
        // close is kept. A server that keeps the connection open keeps this loop waiting.
        out.append(chunk, n);
        if (ec) break;
    }
    return out;
}

Headers Bearer(std::string_view token) {
    return {{"Authorization", "Bearer " + std::string(token)}};
}

std::optional<std::string> Login(uint16_t port, std::string_view username,
                                 std::string_view password) {
    const std::string body =
        boost::json::serialize(boost::json::object{{"username", username}, {"password", password}});
    HttpReply reply = HttpRequest(port, "POST", "/api/v1/auth/login", body);
    if (reply.status != 200) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(reply.body, ec);
    // is_object() is tested first because as_object() throws on another kind of value. A 200 reply
    // without a token also gives nullopt.
    if (ec || !v.is_object() || !v.as_object().contains("token")) return std::nullopt;
    return std::string(v.as_object().at("token").as_string());
}

}  // namespace quorvane::testing
