#include "internal/platform/http/h1_client_pool.hpp"

#include <boost/beast/core/stream_traits.hpp>

namespace quorvane::http::h1 {

namespace asio = boost::asio;

boost::asio::execution_context::id IdlePool::id;

struct IdlePool::Idle {
    Idle(PlainStream s, const BackendKey& k) : stream(std::move(s)), key(k), timer(executor()) {}
    Idle(TLSStream s, const BackendKey& k) : stream(std::move(s)), key(k), timer(executor()) {}

    PlainStream& socket() {
        return std::visit([](auto& s) -> PlainStream& { return boost::beast::get_lowest_layer(s); },
                          stream);
    }
    asio::any_io_executor executor() {
        return std::visit([](auto& s) { return asio::any_io_executor(s.get_executor()); }, stream);
    }

    std::variant<PlainStream, TLSStream> stream;
    BackendKey key;
    asio::steady_timer timer;
    net::LateKeepAlive keepAlive;
    List::iterator at;
    bool parked = true;
};

IdlePool::IdlePool(asio::execution_context& context) : service(context) {}

template <class Stream>
std::optional<Stream> IdlePool::Take(const BackendKey& key) {
    auto found = idle_.find(key);
    if (found == idle_.end()) return std::nullopt;
    List& list = found->second;
    while (!list.empty()) {
        std::shared_ptr<Idle> idle = list.back();
        list.pop_back();
        idle->parked = false;
        boost::system::error_code ignored;
        idle->timer.cancel();
        idle->keepAlive.Stop();
        idle->socket().cancel(ignored);
        if (auto* stream = std::get_if<Stream>(&idle->stream)) {
            if (list.empty()) idle_.erase(found);
            return std::move(*stream);
        }
        idle->socket().close(ignored);
    }
    idle_.erase(found);
    return std::nullopt;
}

template <class Stream>
void IdlePool::Put(const BackendKey& key, Stream stream, std::chrono::seconds keepAlive) {
    if (shut_) return;
    List& list = idle_[key];
    if (list.size() >= kMaxPerBackend) drop(list.front());
    auto idle = std::make_shared<Idle>(std::move(stream), key);
    idle->at = list.insert(list.end(), idle);
    // A parked connection has nothing to say: readable means closed (or broken) by the
    // backend.
    idle->socket().async_wait(PlainStream::wait_read, [this, idle](boost::system::error_code) {
        if (idle->parked) drop(idle);
    });
    idle->keepAlive.Watch(idle->socket(), keepAlive);
    idle->timer.expires_after(kIdleLimit);
    idle->timer.async_wait([this, idle](boost::system::error_code) {
        if (idle->parked) drop(idle);
    });
}

std::size_t IdlePool::Size() const {
    std::size_t n = 0;
    for (const auto& [key, list] : idle_) n += list.size();
    return n;
}

void IdlePool::drop(const std::shared_ptr<Idle>& idle) {
    if (!idle->parked) return;
    idle->parked = false;
    boost::system::error_code ignored;
    idle->timer.cancel();
    idle->keepAlive.Stop();
    idle->socket().close(ignored);
    auto found = idle_.find(idle->key);
    if (found == idle_.end()) return;
    found->second.erase(idle->at);
    if (found->second.empty()) idle_.erase(found);
}

void IdlePool::shutdown() {
    shut_ = true;
    for (auto& [key, list] : idle_) {
        for (auto& idle : list) {
            idle->parked = false;
            idle->keepAlive.Stop();
            boost::system::error_code ignored;
            idle->socket().close(ignored);
        }
    }
    idle_.clear();
}

template std::optional<PlainStream> IdlePool::Take(const BackendKey&);
template std::optional<TLSStream> IdlePool::Take(const BackendKey&);
template void IdlePool::Put(const BackendKey&, PlainStream, std::chrono::seconds);
template void IdlePool::Put(const BackendKey&, TLSStream, std::chrono::seconds);

}  // namespace quorvane::http::h1
