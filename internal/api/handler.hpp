#pragma once
// The shape every API handler and layer shares: a request read in full, a reply built in memory.
// Kept free of the HTTP library so handlers and their tests see plain values. Handlers are
// coroutines on the event loop: they never block it, and run blocking work through
// OffLoop (blocking.hpp).

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;  // as received: path plus optional "?query"
    HeaderList headers;  // in arrival order
    std::string body;
    bool bodyTooLarge = false;  // the body passed the cap and was not read

    // The target up to the first "?".
    std::string_view Path() const;
    // The first value of the header, names compared without regard to letter case.
    std::optional<std::string_view> Header(std::string_view name) const;
    // The first value of the query parameter, percent-decoded; "" when absent.
    std::string QueryValue(std::string_view key) const;
};

struct Response {
    int status = 200;
    HeaderList headers;
    std::string body;

    // Replaces every earlier value of the header.
    void SetHeader(std::string_view name, std::string value);
    std::optional<std::string_view> Header(std::string_view name) const;
};

// The request and reply outlive the coroutine; so does the Handler object itself (a layer's
// coroutine reads what its closure holds).
using Task = boost::asio::awaitable<void>;
using Handler = std::function<Task(Response&, const Request&)>;

// The error form: status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// message plus one newline. Headers set earlier (CORS) stay.
void writeError(Response& w, int status, std::string_view message);

// The JSON form: "application/json", the JSON text plus one newline, status left as it is.
void writeJSON(Response& w, const boost::json::value& value);

}  // namespace quorvane::api
