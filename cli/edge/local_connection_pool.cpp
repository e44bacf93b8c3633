#include "cli/edge/local_connection_pool.h"

#include "cli/edge/tunnel_sizes.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaron::cli {

namespace asio = boost::asio;

LocalHTTPConnections::LocalHTTPConnections(asio::any_io_executor executor, RequestBounds bounds,
                                           RefusalLog& refusals, MemoryBudget& memory)
    : executor_(std::move(executor)), bounds_(bounds), memory_(memory), refusals_(refusals) {}

MemoryBudget::Hold LocalHTTPConnections::hold(std::int64_t port, std::size_t bytes) {
    Port& entry = ports_[port >= 1 && port <= 65535 ? static_cast<int>(port) : 0];
    if (!entry.memory) entry.memory = std::make_unique<MemoryBudget>(bounds_.portMemoryBytes(), &memory_);
    return entry.memory->hold(bytes);
}

asio::awaitable<LocalHTTPConnections::Taken> LocalHTTPConnections::take(int port, std::chrono::milliseconds wait,
                                                                        const std::string& requestID) {
    if (closed_) co_return Taken{Outcome::closed, nullptr};
    Port& entry = ports_[port];
    if (entry.waiting.empty()) {
        if (!entry.idle.empty()) {
            Connection connection = std::move(entry.idle.back());
            entry.idle.pop_back();
            co_return Taken{Outcome::taken, lent(std::move(connection))};
        }
        if (entry.open < bounds_.connectionsPerPort && makeRoom(port)) {
            ++entry.open;
            ++open_;
            co_return Taken{Outcome::taken, lent(nullptr)};
        }
    }
    // A flood of requests to a service that takes none is answered at once, rather than
    // held in memory until the time-out; the requests to other ports go on waiting their turn.
    if (entry.waiting.size() >= bounds_.waitingRequests || waiting_ >= bounds_.connectionWaitingRequests) {
        const bool forPort = entry.waiting.size() >= bounds_.waitingRequests;
        refusals_.refused(requestID, port,
                          forPort ? Refusal{RefusalCause::waitingForPort, waitingMet(bounds_, port)}
                                  : Refusal{RefusalCause::waitingForAll, connectionWaitingMet(bounds_)});
        co_return Taken{Outcome::refused, nullptr};
    }
    auto waiter = std::make_shared<Waiter>(executor_, arrivals_++);
    waiter->wake.expires_after(wait);
    waiter->place = entry.waiting.insert(entry.waiting.end(), waiter);
    ++waiting_;
    boost::system::error_code ignored;
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (waiter->granted && !closed_) co_return Taken{Outcome::taken, lent(std::move(*waiter->granted))};
    if (waiter->place) {
        entry.waiting.erase(*waiter->place);
        --waiting_;
    }
    if (waiter->granted) give(port, std::move(*waiter->granted), false);
    co_return Taken{closed_ ? Outcome::closed : Outcome::timedOut, nullptr};
}

void LocalHTTPConnections::grant(Port& entry, Connection granted) {
    auto next = std::move(entry.waiting.front());
    entry.waiting.pop_front();
    --waiting_;
    next->place.reset();
    next->granted = std::move(granted);
    next->wake.cancel();
}

LocalHTTPConnections::Connection LocalHTTPConnections::lent(Connection connection) {
    if (!connection) connection = std::make_unique<LocalConnection>(executor_);
    busy_.insert(connection.get());
    return connection;
}

void LocalHTTPConnections::give(int port, Connection connection, bool keep) {
    busy_.erase(connection.get());
    Port& entry = ports_[port];
    if (keep && connection && !closed_) {
        if (!entry.waiting.empty()) {
            grant(entry, std::move(connection));
            return;
        }
        // None waits for this port: kept idle for it. A request waiting for another port
        // that could open a connection but for the bound on all of them takes its room
        // (makeRoom() closes an idle one); those waiting for a port at its own bound cannot.
        connection->stream.expires_never();
        if (connection->buffer.capacity() > sizes::keptLocalBufferBytes) {
            connection->buffer = boost::beast::flat_buffer();
        }
        entry.idle.push_back(std::move(connection));
        if (waiting_ > 0) grantRoom();
        return;
    }
    // Closed: its room goes to the request that waited longest.
    connection.reset();
    --entry.open;
    --open_;
    grantRoom();
}

bool LocalHTTPConnections::makeRoom(int port) {
    if (open_ < bounds_.connections) return true;
    for (auto& [otherPort, other] : ports_) {
        if (otherPort == port || other.idle.empty()) continue;
        other.idle.pop_back();
        --other.open;
        --open_;
        return true;
    }
    return false;
}

void LocalHTTPConnections::grantRoom() {
    if (closed_) return;
    for (;;) {
        Port* first = nullptr;
        int firstPort = 0;
        for (auto& [port, entry] : ports_) {
            if (entry.waiting.empty() || entry.open >= bounds_.connectionsPerPort) continue;
            if (!first || entry.waiting.front()->order < first->waiting.front()->order) {
                first = &entry;
                firstPort = port;
            }
        }
        if (!first || !makeRoom(firstPort)) return;
        ++first->open;
        ++open_;
        grant(*first, Connection{});
    }
}

void LocalHTTPConnections::closeAll() {
    closed_ = true;
    // Their requests see the failure at their next step and give them back.
    for (auto* connection : busy_) connection->stream.close();
    for (auto& [port, entry] : ports_) {
        entry.open -= entry.idle.size();
        open_ -= entry.idle.size();
        entry.idle.clear();
        for (auto& waiter : entry.waiting) waiter->wake.cancel();
    }
}

}  // namespace tessaron::cli
