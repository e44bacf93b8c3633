#include "cli/edge/request_bounds.h"

#include "cli/output.h"
#include "cli/edge/stream_budgets.h"
#include "cli/edge/spool.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaron::cli {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// A rare large answer does not stay allocated while its connection waits for the next.
constexpr std::size_t keptLocalBufferBytes = 64u << 10;
}  // namespace

std::string boundMetSentence(const std::string& requestID, int port, const std::string& what) {
    return "Request " + escapedForTerminal(requestID) + " to local port " + std::to_string(port) +
           " was answered as unavailable: " + what;
}

std::string spoolFullMet(const SpoolLimits& limits) { return spoolFullWords(limits) + "."; }

std::string notSentAgainMet(const std::string& method) {
    return "its service closed a kept connection after it had taken the request, and a " + method +
           " request is not sent twice.";
}

std::string answerBytesMet(const RequestBounds& bounds) {
    return "its answer was larger than " + amountText(bounds.answerBytes) + ".";
}

std::string answerHeadBytesMet(const RequestBounds& bounds) {
    return "its answer’s head was larger than " + amountText(bounds.answerHeadBytes) + ".";
}

std::string connectionWaitMet(const RequestBounds& bounds, std::chrono::milliseconds waited) {
    return "no connection to the port came free within " + durationText(waited) + " (at most " +
           std::to_string(bounds.connectionsPerPort) + " at once).";
}

std::string connectTimeMet(std::chrono::milliseconds timeout) {
    return "its service did not accept a connection within " + durationText(timeout) + ".";
}

std::string silenceMet(std::chrono::milliseconds timeout) {
    return "its service made no progress for " + durationText(timeout) +
           " (it took none of the request and sent none of its answer).";
}

// ---- LocalHTTPConnections ----

LocalHTTPConnections::LocalHTTPConnections(asio::any_io_executor executor, RequestBounds bounds)
    : executor_(std::move(executor)), bounds_(bounds) {}

asio::awaitable<std::optional<LocalHTTPConnections::Connection>> LocalHTTPConnections::take(
    int port, std::chrono::milliseconds wait) {
    if (closed_) co_return std::nullopt;
    Port& entry = ports_[port];
    if (entry.waiting.empty()) {
        if (!entry.idle.empty()) {
            Connection connection = std::move(entry.idle.back());
            entry.idle.pop_back();
            co_return lent(std::move(connection));
        }
        if (entry.open < bounds_.connectionsPerPort && makeRoom(port)) {
            ++entry.open;
            ++open_;
            co_return lent(nullptr);
        }
    }
    auto waiter = std::make_shared<Waiter>(executor_, arrivals_++);
    waiter->wake.expires_after(wait);
    waiter->place = entry.waiting.insert(entry.waiting.end(), waiter);
    ++waiting_;
    boost::system::error_code ignored;
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (waiter->granted && !closed_) co_return lent(std::move(*waiter->granted));
    if (waiter->place) {
        entry.waiting.erase(*waiter->place);
        --waiting_;
    }
    if (waiter->granted) give(port, std::move(*waiter->granted), false);
    co_return std::nullopt;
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
        // None waits for this port: with others waiting, the connection makes room for them.
        if (waiting_ == 0) {
            connection->stream.expires_never();
            if (connection->buffer.capacity() > keptLocalBufferBytes) connection->buffer = boost::beast::flat_buffer();
            entry.idle.push_back(std::move(connection));
            return;
        }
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
