#pragma once
// The protocol-independent request and response that the reverse proxy works on. The
// HTTP/1.1, HTTP/2 and HTTP/3 server adapters build a Request from what the client sent;
// the backend transport sends it and returns a Response. Everything of one request runs on
// the io_context of the client connection, so nothing here is synchronised.
//
// Cancellation: when the client goes away before the response head has arrived, the adapter
// emits terminal cancellation on the slot of the coroutine that runs the exchange; the
// transport's pending operations end with operation_aborted.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "internal/platform/http/body.hpp"
#include "internal/platform/http/headers.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::http {

// Values attached to one request by the director for the transport, looked up by a key of
// static storage (e.g. "selected_backend"). Holds pointers only; the owner outlives the request.
class RequestContext {
  public:
    // Returns false when every slot is taken (the set of keys is fixed by the program).
    template <class T>
    bool Set(std::string_view key, const T* value) {
        for (std::size_t i = 0; i < used_; ++i) {
            if (slots_[i].key == key) {
                slots_[i] = {key, value, &typeid(T)};
                return true;
            }
        }
        if (used_ == slots_.size()) return false;
        slots_[used_++] = {key, value, &typeid(T)};
        return true;
    }

    // The value stored under key, or null when none was stored or it has another type.
    template <class T>
    const T* Get(std::string_view key) const {
        for (std::size_t i = 0; i < used_; ++i) {
            if (slots_[i].key == key && *slots_[i].type == typeid(T)) {
                return static_cast<const T*>(slots_[i].value);
            }
        }
        return nullptr;
    }

  private:
    struct Slot {
        std::string_view key;
        const void* value = nullptr;
        const std::type_info* type = nullptr;
    };
    std::array<Slot, 4> slots_{};
    std::size_t used_ = 0;
};

// Passes an informational (1xx, not 101) response from the backend on to the client as it
// arrives. The server adapter implements it; "100 Continue" goes to the client at most once.
class InformationalSink {
  public:
    virtual ~InformationalSink() = default;
    virtual Task<Status> SendInformational(int status, const Headers& headers) = 0;
};

struct Request {
    std::string method;
    // The URL. Scheme and authority stay empty until the director points the request at a
    // backend: a host named in an absolute-form target only becomes `host`, so a request no
    // backend was chosen for names nowhere to go. Target is path and query ("/a?b=1", "*").
    std::string scheme;
    std::string authority;
    std::string target;
    // The Host the client asked for (Host header or :authority); kept out of `headers`.
    std::string host;
    Headers headers;
    // Both ends of the client connection; IPv4-mapped IPv6 addresses are given as IPv4.
    // `tls` tells whether the client connection is TLS.
    boost::asio::ip::tcp::endpoint remote;
    boost::asio::ip::tcp::endpoint local;
    bool tls = false;
    // Null when the request has no body. Owned by the server adapter's connection.
    BodyReader* body = nullptr;
    // Null when informational responses cannot be passed on.
    InformationalSink* informational = nullptr;
    RequestContext context;

    // "scheme://authority/target", or the target alone while no authority is set.
    std::string URL() const;
};

struct Response {
    int status = 0;
    Headers headers;
    // Null for a response without body (HEAD, 204, 304, 101). Owns what it reads from, so
    // destroying it releases the backend connection.
    std::unique_ptr<BodyReader> body;
    // Set only with status 101: the backend connection, now a raw byte stream.
    std::unique_ptr<ByteStream> upgraded;
};

}  // namespace quorvane::http
