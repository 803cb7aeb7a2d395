/*
 * Parks connections in list nodes that move between a backend's list and a spare list. Put appends
 * a node and arms its close watch, Take hands out the newest usable one, and drop retires a node
 * whether the watch, the size bound, the sweep or shutdown asks for it. Nodes are spliced, not
 * freed, so a handler that runs late still finds its node. Nothing here locks, so calls and
 * handlers must not run concurrently.
 */
#include "internal/platform/http/h1_client_pool.hpp"

#include <boost/beast/core/stream_traits.hpp>

namespace quorvane::http::h1 {

namespace asio = boost::asio;

boost::asio::execution_context::id IdlePool::id;

struct IdlePool::Idle {
    PlainStream& socket() {
        return std::visit(
            [](auto& s) -> PlainStream& {
                if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                    std::abort();  // a node in use always holds its stream
                } else {
                    return boost::beast::get_lowest_layer(s);
                }
            },
            stream);
    }

    IdlePool* pool = nullptr;
    std::variant<std::monostate, PlainStream, TLSStream> stream;
    List* list = nullptr;  // the backend's, while parked
    // Its own position, so that leaving the list needs no search.
    List::iterator at;
    std::chrono::steady_clock::time_point since;
    net::LateKeepAlive keepAlive;
    std::shared_ptr<BackendRead> read;  // plain streams
    // Bumped whenever the node's connection leaves, so that a TLS stream's readiness wait,
    // which ends after that, leaves its next connection alone.
    std::uint64_t generation = 0;
};

// The context must be an io_context, which is all that Of accepts; the cast does not check.
IdlePool::IdlePool(asio::execution_context& context)
    : service(context), sweep_(static_cast<asio::io_context&>(context)) {}

IdlePool::~IdlePool() = default;

template <class Stream>
std::optional<IdlePool::Parked<Stream>> IdlePool::Take(const BackendKey& key) {
    auto found = idle_.find(key);
    if (found == idle_.end()) return std::nullopt;
    List& list = found->second;
    while (!list.empty()) {
        Idle& idle = list.back();
        auto* stream = std::get_if<Stream>(&idle.stream);
        // A finished read may not have reported yet: its completion is still queued, so the node
        // is still listed here.
        if (stream == nullptr || (idle.read && idle.read->Finished())) {
            drop(idle);
            continue;
        }
        // Before the cancel below, whose handler runs later and must find a different number.
        ++idle.generation;
        idle.keepAlive.Stop();
        std::optional<Parked<Stream>> taken;
        if (idle.read) {
            // Only the callback goes; the queued read stays armed and passes to the caller.
            idle.read->Unwatch();
        } else {
            boost::system::error_code ignored;
            idle.socket().cancel(ignored);
        }
        // The move also leaves the node's read null, which Put relies on when a TLS stream reuses
        // the node.
        taken.emplace(Parked<Stream>{std::move(*stream), std::move(idle.read)});
        idle.stream = std::monostate{};
        spare_.splice(spare_.end(), list, idle.at);
        return taken;
    }
    return std::nullopt;
}

template <class Stream>
void IdlePool::Put(const BackendKey& key, Stream stream, std::chrono::seconds keepAlive,
                   std::shared_ptr<BackendRead> read) {
    // The stream is destroyed on return, which closes it.
    if (shut_) return;
    List& list = idle_[key];
    // With 100 parked, the oldest makes room for this one, and its node is the spare used below if
    // no other is.
    if (list.size() >= kMaxPerBackend) drop(list.front());
    if (spare_.empty()) {
        list.emplace_back();
    } else {
        list.splice(list.end(), spare_, spare_.begin());
    }
    Idle& idle = list.back();
    idle.pool = this;
    idle.list = &list;
    idle.at = std::prev(list.end());
    idle.since = std::chrono::steady_clock::now();
    // The stream must be in the node before a watch starts, since the watches refer to the socket
    // there.
    idle.stream.template emplace<Stream>(std::move(stream));
    if (read) {
        idle.read = std::move(read);
        idle.read->Watch(idle.socket(), &IdlePool::closedWhileParked, &idle);
    } else {
        // A parked connection has nothing to say: readable means closed (or broken) by the
        // backend.
        idle.socket().async_wait(
            PlainStream::wait_read,
            [this, &idle, generation = idle.generation](boost::system::error_code) {
                if (idle.generation == generation) drop(idle);
            });
    }
    idle.keepAlive.Watch(idle.socket(), keepAlive);
    // A timer already set is never too late: parked at 0 s and 40 s, two connections need it at 90
    // s, and the sweep then sets it for 130 s.
    if (!sweeping_) sweepAt(idle.since + kIdleLimit);
}

std::size_t IdlePool::Size() const {
    std::size_t n = 0;
    for (const auto& [key, list] : idle_) n += list.size();
    return n;
}

void IdlePool::closedWhileParked(void* idle) {
    auto* parked = static_cast<Idle*>(idle);
    parked->pool->drop(*parked);
}

// The node must be in the list it names; afterwards it is spare, and the next Put may reuse it.
void IdlePool::drop(Idle& idle) {
    ++idle.generation;
    idle.keepAlive.Stop();
    if (idle.read) idle.read->Unwatch();
    idle.read.reset();
    idle.stream = std::monostate{};  // closes it
    spare_.splice(spare_.end(), *idle.list, idle.at);
}

void IdlePool::sweepAt(std::chrono::steady_clock::time_point at) {
    sweeping_ = true;
    sweep_.expires_at(at);
    sweep_.async_wait([this](boost::system::error_code ec) {
        // Cleared even when the sweep finds nothing left, so that the next Put sets the timer
        // again.
        sweeping_ = false;
        if (!ec && !shut_) sweep();
    });
}

// Ends the connections idle for the limit; runs again when the oldest left reaches it.
void IdlePool::sweep() {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
        // Put appends, so times ascend and the first connection still within the limit ends the
        // search.
        List& list = it->second;
        while (!list.empty() && list.front().since + kIdleLimit <= now) drop(list.front());
        if (list.empty()) {
            // Only here do backends emptied by Take or drop lose their entry; no node points to an
            // empty list.
            it = idle_.erase(it);
        } else {
            next = std::min(next, list.front().since + kIdleLimit);
            ++it;
        }
    }
    if (next != std::chrono::steady_clock::time_point::max()) sweepAt(next);
}

void IdlePool::shutdown() {
    // Set first, so that a later Put parks nothing.
    shut_ = true;
    sweep_.cancel();
    for (auto& [key, list] : idle_) {
        while (!list.empty()) drop(list.front());
    }
    idle_.clear();
}

// The templates are defined in this file, so another stream type needs its own lines here.
template std::optional<IdlePool::Parked<PlainStream>> IdlePool::Take(const BackendKey&);
template std::optional<IdlePool::Parked<TLSStream>> IdlePool::Take(const BackendKey&);
template void IdlePool::Put(const BackendKey&, PlainStream, std::chrono::seconds,
                            std::shared_ptr<BackendRead>);
template void IdlePool::Put(const BackendKey&, TLSStream, std::chrono::seconds,
                            std::shared_ptr<BackendRead>);

}  // namespace quorvane::http::h1
