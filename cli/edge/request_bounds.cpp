/*
 * Builds the log sentences and plain-text answers for requests that meet a bound, throttles
 * repeated refusal lines with a one-second timer, and pools local HTTP connections per port. take
 * gives a request one of four results: an idle connection, room for a new one, a refusal, or a
 * place in its port's queue, where it sleeps on a timer until grant wakes it or the wait runs out.
 * give returns a connection in one of three ways: to its port's first waiter, to the idle list, or
 * by closing it and passing its room to the oldest waiter of any port through grantRoom. The
 * totals open_ and waiting_ change together with the per-port open counts and queues on every
 * path. closeAll marks the pool closed, closes busy streams, drops idle ones and wakes every
 * waiter.
 */
#include "cli/edge/request_bounds.h"

#include "cli/output.h"
#include "cli/edge/stream_budgets.h"
#include "cli/edge/tunnel_sizes.h"
#include "host/base64.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaron::cli {

namespace asio = boost::asio;

namespace {
// "Request <id> to local port <port>", as the log names a request.
std::string requestNamed(const std::string& requestID, int port) {
    return "Request " + escapedForTerminal(requestID) + " to local port " + std::to_string(port);
}
}  // namespace

std::string boundMetSentence(const std::string& requestID, int port, const std::string& what) {
    return requestNamed(requestID, port) + " was answered as unavailable: " + what;
}

std::string answerCutOffSentence(const std::string& requestID, int port, const std::string& what) {
    return requestNamed(requestID, port) +
           " had its answer cut off, and the edge connection ends (nothing may follow a message cut off midway): " +
           what;
}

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

std::string unreadableMet(const std::string& what, const std::string& error) {
    return "its " + what + " could not be read back from disk (" + error + ").";
}

std::string membersRefusedMet(std::size_t frameBytes) {
    return "its path and header fields took more memory than was left for them (at most " + amountText(frameBytes) +
           ").";
}

std::string headRoomMet(const RequestBounds& bounds) {
    return "its path and header fields had no room in memory (the requests to one port hold at most " +
           amountText(bounds.portMemoryBytes()) + " of them).";
}

std::string requestHeadBytesMet(const RequestBounds& bounds) {
    return "its head was larger than " + amountText(bounds.requestHeadBytes) + ".";
}

std::string fieldBytesMet() {
    return "a header field’s name or value was longer than " + amountText(longestFieldBytes) + ".";
}

std::string failedMet(const std::string& error) {
    // Drops one trailing period so the parenthesis does not end in "..": "Broken pipe." becomes
    // "(Broken pipe).", and an empty error gives "()".
    const std::string words = !error.empty() && error.back() == '.' ? error.substr(0, error.size() - 1) : error;
    return "the helper failed to handle it (" + words + ").";
}

std::string waitingMet(const RequestBounds& bounds) {
    return std::to_string(bounds.waitingRequests) + " requests were already waiting for a local connection.";
}

std::string connectionWaitingMet(const RequestBounds& bounds) {
    return std::to_string(bounds.connectionWaitingRequests) +
           " requests to all ports were already waiting for a local connection.";
}

std::string moreBoundMetSentence(std::size_t count, const std::string& what) {
    return std::to_string(count) + (count == 1 ? " more request was" : " more requests were") +
           " answered as unavailable: " + what;
}

tunnel::TunnelResponseMessage plainAnswer(const std::string& id, int status, const std::string& text) {
    // The body travels Base64-encoded in the tunnel message, like every body these answers carry.
    return {"response", id, status, {{"content-type", "text/plain; charset=utf-8"}}, base64Encode(text)};
}

tunnel::TunnelResponseMessage unavailableAnswer(const tunnel::TunnelRequestMessage& request) {
    return plainAnswer(request.id, 502, "Local port " + std::to_string(request.targetPort) + " is unavailable.");
}

tunnel::TunnelResponseMessage refusedAnswer(const tunnel::TunnelRequestMessage& request, const std::string& bound,
                                            const std::function<void(const std::string&)>& printError) {
    // The refusal is logged before the 502 is built, with targetPort narrowed to int for the
    // sentence.
    printError(boundMetSentence(request.id, static_cast<int>(request.targetPort), bound));
    return unavailableAnswer(request);
}

tunnel::TunnelResponseMessage invalidBodyAnswer(const tunnel::TunnelRequestMessage& request) {
    return plainAnswer(request.id, 400, "Invalid request body.");
}

// ---- BoundMetLog ----

BoundMetLog::BoundMetLog(asio::any_io_executor executor, std::string what, Print print)
    : state_(std::make_shared<State>(std::move(executor), std::move(what), std::move(print))) {}

// The first refusal of a quiet period prints a full sentence and opens a one-second window;
// refusals inside the window are only counted, and flush prints them as one line when it ends.
// Five refusals within a second give two lines: this one, then "4 more requests were answered as
// unavailable: …".
void BoundMetLog::met(const std::string& requestID, int port) {
    if (state_->counting) {
        ++state_->count;
        return;
    }
    if (state_->print) state_->print(boundMetSentence(requestID, port, state_->what));
    state_->counting = true;
    state_->timer.expires_after(std::chrono::seconds(1));
    // The handler holds the shared state, so it can run after the log is gone; a cancelled wait
    // reports an error and skips flush, which close has already done.
    state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
        if (!ec) flush(*state);
    });
}

// Flushes before cancelling so a pending count is printed once; the cancelled handler then sees an
// error and prints nothing more.
void BoundMetLog::close() {
    flush(*state_);
    state_->timer.cancel();
}

void BoundMetLog::flush(State& state) {
    if (state.count > 0 && state.print) state.print(moreBoundMetSentence(state.count, state.what));
    state.count = 0;
    // Ending the window lets the next met print a full sentence at once.
    state.counting = false;
}

// ---- LocalHTTPConnections ----

LocalHTTPConnections::LocalHTTPConnections(asio::any_io_executor executor, RequestBounds bounds,
                                           BoundMetLog::Print print, MemoryBudget& memory)
    : executor_(executor), bounds_(bounds), memory_(memory), refusals_(executor, waitingMet(bounds), print),
      connectionRefusals_(executor, connectionWaitingMet(bounds), std::move(print)) {}

MemoryBudget::Hold LocalHTTPConnections::hold(std::int64_t port, std::size_t bytes) {
    // Ports outside 1..65535 share entry 0, so an out-of-range port still gets a budget.
    Port& entry = ports_[port >= 1 && port <= 65535 ? static_cast<int>(port) : 0];
    // Each port's budget is made on first use, sized portMemoryBytes() and given a pointer to the
    // shared budget memory_.
    if (!entry.memory) entry.memory = std::make_unique<MemoryBudget>(bounds_.portMemoryBytes(), &memory_);
    return entry.memory->hold(bytes);
}

asio::awaitable<LocalHTTPConnections::Taken> LocalHTTPConnections::take(int port, std::chrono::milliseconds wait,
                                                                        const std::string& requestID) {
    // After closeAll no connection or room is handed out.
    if (closed_) co_return Taken{Outcome::closed, nullptr};
    Port& entry = ports_[port];
    // Only with no one already queued may a new request skip the queue, which keeps arrival order
    // within a port.
    if (entry.waiting.empty()) {
        if (!entry.idle.empty()) {
            // The most recently returned idle connection is reused first.
            Connection connection = std::move(entry.idle.back());
            entry.idle.pop_back();
            co_return Taken{Outcome::taken, lent(std::move(connection))};
        }
        // A new connection needs room under both the per-port and the total bound; makeRoom may
        // close another port's idle connection to free the latter.
        if (entry.open < bounds_.connectionsPerPort && makeRoom(port)) {
            ++entry.open;
            ++open_;
            co_return Taken{Outcome::taken, lent(nullptr)};
        }
    }
    // A flood of requests to a service that takes none is answered at once, rather than
    // held in memory until the time-out; the requests to other ports go on waiting their turn.
    if (entry.waiting.size() >= bounds_.waitingRequests || waiting_ >= bounds_.connectionWaitingRequests) {
        (entry.waiting.size() >= bounds_.waitingRequests ? refusals_ : connectionRefusals_).met(requestID, port);
        co_return Taken{Outcome::refused, nullptr};
    }
    // arrivals_ gives each waiter a rising order number, which grantRoom compares across ports to
    // find the longest wait.
    auto waiter = std::make_shared<Waiter>(executor_, arrivals_++);
    waiter->wake.expires_after(wait);
    // The stored iterator lets a timed-out waiter remove itself; grant resets it after popping the
    // waiter.
    waiter->place = entry.waiting.insert(entry.waiting.end(), waiter);
    ++waiting_;
    boost::system::error_code ignored;
    // The timer either expires (the wait ran out) or is cancelled by grant or closeAll; the
    // outcome is read from granted and place, not from the error code.
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (waiter->granted && !closed_) co_return Taken{Outcome::taken, lent(std::move(*waiter->granted))};
    // place still set means no grant came, so the waiter removes itself; after a grant place is
    // empty and nothing is erased twice.
    if (waiter->place) {
        entry.waiting.erase(*waiter->place);
        --waiting_;
    }
    // Reached with a grant only when the pool closed meanwhile: the grant, which may be only room
    // (an empty Connection), goes back with keep false so its open count is released.
    if (waiter->granted) give(port, std::move(*waiter->granted), false);
    co_return Taken{closed_ ? Outcome::closed : Outcome::timedOut, nullptr};
}

// Precondition: the port has a waiter. The oldest one is popped and handed the connection, or an
// empty one meaning room to open its own, and cancelling its timer wakes it.
void LocalHTTPConnections::grant(Port& entry, Connection granted) {
    auto next = std::move(entry.waiting.front());
    entry.waiting.pop_front();
    --waiting_;
    next->place.reset();
    next->granted = std::move(granted);
    next->wake.cancel();
}

LocalHTTPConnections::Connection LocalHTTPConnections::lent(Connection connection) {
    // An empty connection becomes a new LocalConnection; every lent one is tracked in busy_ so
    // closeAll can close its stream.
    if (!connection) connection = std::make_unique<LocalConnection>(executor_);
    busy_.insert(connection.get());
    return connection;
}

void LocalHTTPConnections::give(int port, Connection connection, bool keep) {
    busy_.erase(connection.get());
    Port& entry = ports_[port];
    if (keep && connection && !closed_) {
        // A waiter of the same port takes the connection directly, so the open counts do not
        // change.
        if (!entry.waiting.empty()) {
            grant(entry, std::move(connection));
            return;
        }
        // None waits for this port: with others waiting, the connection makes room for them.
        if (waiting_ == 0) {
            // The stream's time-out is cleared while the connection sits idle.
            connection->stream.expires_never();
            // A buffer grown past keptLocalBufferBytes is replaced so idle connections do not keep
            // that memory.
            if (connection->buffer.capacity() > sizes::keptLocalBufferBytes) connection->buffer = boost::beast::flat_buffer();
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

// Under the total bound nothing is closed. Otherwise one idle connection of another port is
// destroyed and uncounted, and the caller counts the new one in its place. Fails when no other
// port has an idle connection.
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

// Repeatedly picks, among ports below connectionsPerPort, the one whose first waiter arrived
// earliest, and grants it room until no waiter fits or makeRoom fails. With port 3000's first
// waiter at order 7 and port 8080's at 4, port 8080 is served first.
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
        // An empty Connection is room only; the woken waiter's lent makes the new connection.
        grant(*first, Connection{});
    }
}

void LocalHTTPConnections::closeAll() {
    closed_ = true;
    // Their requests see the failure at their next step and give them back.
    for (auto* connection : busy_) connection->stream.close();
    for (auto& [port, entry] : ports_) {
        // Idle connections are dropped and uncounted here; busy ones stay counted until their
        // requests give them back.
        entry.open -= entry.idle.size();
        open_ -= entry.idle.size();
        entry.idle.clear();
        // Cancelling wakes each waiter, which then sees closed_, leaves the queue and decrements
        // waiting_ itself.
        for (auto& waiter : entry.waiting) waiter->wake.cancel();
    }
    // Prints each log's pending count before the connection's log ends.
    refusals_.close();
    connectionRefusals_.close();
}

}  // namespace tessaron::cli
