#pragma once
// What the edge's HTTP requests may hold and open on one tunnel connection, and the local
// HTTP service's connections they use. Per tunnel connection:
//  - at most connectionsPerPort connections to one local port, busy or kept alive; the
//    requests beyond wait for one in order of arrival, at most the request time-out;
//  - at most waitingRequests requests waiting for a connection to one port, and
//    connectionWaitingRequests for all ports together, so that a port whose service takes
//    none holds up only its own requests; one more is answered at once as unavailable, and
//    the log says so at most twice a second for each of the two bounds;
//  - at most `connections` local connections for all ports together, so that the
//    descriptors of the streams stay free; an idle connection to another port is closed
//    to make room;
//  - what requests and answers hold in memory, together, memoryBytes: a request's path and
//    header fields and the head built from them from when its frame is read until it is
//    answered, at most portMemoryBytes() for the requests to one port; bodies and answers
//    within spooledBytes(), so that the rest stays for the heads, what has no room there
//    waiting in the spool on disk (see spool.h). A request whose head has no room fails;
//  - a request whose head is larger than requestHeadBytes, or has a field name or value
//    longer than longestFieldBytes (what the HTTP library holds), fails;
//  - an answer larger than answerBytes, or with a head larger than answerHeadBytes, fails.
// The connections of a tunnel connection that ends are closed at once, the busy ones too.

#include "cli/edge/spool.h"
#include "panel/tunnel_messages.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessaron::cli {

struct RequestBounds {
    std::size_t connectionsPerPort = 6;
    std::size_t connections = 64;
    std::size_t memoryBytes = 64u << 20;
    std::size_t answerBytes = 128u << 20;
    // The status line and header fields of an answer.
    std::size_t answerHeadBytes = 64u << 10;
    // The start line and header fields of a request, as sent to its service.
    std::size_t requestHeadBytes = 1u << 20;
    // Requests waiting for a local connection: to one port, and to all ports together.
    std::size_t waitingRequests = 1024;
    std::size_t connectionWaitingRequests = 4096;

    // Of memoryBytes, what the requests to one port may hold with their heads (an eighth),
    // and what bodies and answers may take (three quarters, the rest staying for heads).
    std::size_t portMemoryBytes() const { return memoryBytes / 8; }
    std::size_t spooledBytes() const { return memoryBytes - memoryBytes / 4; }
};

// The longest header field name or value that the HTTP library holds (it keeps each, with
// two bytes more, in a 16-bit size).
inline constexpr std::size_t longestFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

// The log line of a request that met one of the bounds; the edge is told, as for any
// failure to reach the service, that the local port is unavailable.
std::string boundMetSentence(const std::string& requestID, int port, const std::string& what);
// The log line of a request whose answer was cut off midway, which ends the edge connection.
std::string answerCutOffSentence(const std::string& requestID, int port, const std::string& what);
// A request that its service may have acted on is not sent again on a new connection.
std::string notSentAgainMet(const std::string& method);
std::string answerBytesMet(const RequestBounds& bounds);
std::string answerHeadBytesMet(const RequestBounds& bounds);
std::string connectionWaitMet(const RequestBounds& bounds, std::chrono::milliseconds waited);
std::string connectTimeMet(std::chrono::milliseconds timeout);
std::string silenceMet(std::chrono::milliseconds timeout);
// A request's body or its answer whose part on disk could not be read back (`error`: the
// system's words).
std::string unreadableMet(const std::string& what, const std::string& error);
// A request frame whose members other than its body had no room in memory.
std::string membersRefusedMet(std::size_t frameBytes);
// A request whose path, header fields and head had no room in its port's share of memory.
std::string headRoomMet(const RequestBounds& bounds);
std::string requestHeadBytesMet(const RequestBounds& bounds);
std::string fieldBytesMet();
// A request whose handling failed in the helper itself (`error`: the failure's words).
std::string failedMet(const std::string& error);
std::string waitingMet(const RequestBounds& bounds);
std::string connectionWaitingMet(const RequestBounds& bounds);
// The log line of `count` more requests that met the same bound.
std::string moreBoundMetSentence(std::size_t count, const std::string& what);

// The answer to a request that met one of the bounds, "Local port … is unavailable."; the
// log says which bound.
tunnel::TunnelResponseMessage refusedAnswer(const tunnel::TunnelRequestMessage& request, const std::string& bound,
                                            const std::function<void(const std::string&)>& printError);
// "Local port … is unavailable." without a line in the log (the edge connection has ended,
// or the service could not be reached).
tunnel::TunnelResponseMessage unavailableAnswer(const tunnel::TunnelRequestMessage& request);
// A 502, 400 … answer with a plain text body.
tunnel::TunnelResponseMessage plainAnswer(const std::string& id, int status, const std::string& text);
// The answer to a request whose body is not valid Base64 (its service is not asked): 400
// "Invalid request body.".
tunnel::TunnelResponseMessage invalidBodyAnswer(const tunnel::TunnelRequestMessage& request);

// Logs the requests that met one bound without a line each: the first at once, those in
// the second after it as one line with their count when that second ends.
class BoundMetLog {
public:
    using Print = std::function<void(const std::string&)>;
    BoundMetLog(boost::asio::any_io_executor executor, std::string what, Print print);
    void met(const std::string& requestID, int port);
    // Logs what was counted so far; the timer is let go.
    void close();

private:
    struct State {
        State(boost::asio::any_io_executor executor, std::string what, Print print)
            : timer(std::move(executor)), what(std::move(what)), print(std::move(print)) {}
        boost::asio::steady_timer timer;
        std::string what;
        Print print;
        bool counting = false;  // within the second after a logged line
        std::size_t count = 0;
    };
    // Logs the count, if any, and ends the second.
    static void flush(State& state);
    // Shared with the timer's handler, which may run once the log is gone.
    std::shared_ptr<State> state_;
};

// The local HTTP service's connections of one tunnel connection: connections the service
// keeps alive are kept idle per port and reused by later requests.
class LocalHTTPConnections {
public:
    // A connection with its read buffer, which keeps its room from one answer to the next.
    struct LocalConnection {
        explicit LocalConnection(boost::asio::any_io_executor executor) : stream(std::move(executor)) {}
        boost::beast::tcp_stream stream;
        boost::beast::flat_buffer buffer;
        bool connected = false;  // false: the caller connects it
    };
    using Connection = std::unique_ptr<LocalConnection>;

    enum class Outcome { taken, refused, timedOut, closed };
    struct Taken {
        Outcome outcome;
        Connection connection;  // with `taken`
    };

    // `print` is the helper's error log; `memory` is the requests' (each port's share is
    // taken from it), and outlives what is held of it.
    LocalHTTPConnections(boost::asio::any_io_executor executor, RequestBounds bounds, BoundMetLog::Print print,
                         MemoryBudget& memory);

    // What a request holds in memory until it is answered: `bytes` of the share of `port` (a
    // port out of range has one share for all), or nothing when that share or the memory has
    // no room.
    MemoryBudget::Hold hold(std::int64_t port, std::size_t bytes);

    // Waits in turn for a connection to `port`: a kept one, or a new one not yet connected.
    // Refused at once when waitingRequests already wait for the port, or
    // connectionWaitingRequests for all (the log says so, for `requestID`);
    // timed out when none came within `wait`; closed once closeAll() was called.
    boost::asio::awaitable<Taken> take(int port, std::chrono::milliseconds wait, const std::string& requestID);
    // Gives back what take() gave: kept for the next request when `keep`, else closed.
    void give(int port, Connection connection, bool keep);
    // Closes every connection, those in use too (what their requests wait for fails at once).
    void closeAll();
    bool closed() const { return closed_; }

private:
    // Counts a connection handed out as busy, a new one made when there is none.
    Connection lent(Connection connection);
    struct Waiter;
    // A request that gives up leaves its port's queue by its own place in it.
    using Queue = std::list<std::shared_ptr<Waiter>>;
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor executor, std::uint64_t order) : order(order), wake(executor) {}
        std::uint64_t order;
        boost::asio::steady_timer wake;
        std::optional<Connection> granted;
        std::optional<Queue::iterator> place;  // none once out of the queue
    };
    struct Port {
        std::vector<Connection> idle;
        std::size_t open = 0;  // busy, connecting and idle
        Queue waiting;
        std::unique_ptr<MemoryBudget> memory;  // its share, once a request held some
    };
    // Takes the first waiter out of its port's queue and wakes it with `granted`.
    void grant(Port& entry, Connection granted);
    // Room for one more connection, closing an idle one of another port if need be.
    bool makeRoom(int port);
    // Lets the requests that waited longest open the connections there is room for.
    void grantRoom();

    boost::asio::any_io_executor executor_;
    RequestBounds bounds_;
    std::map<int, Port> ports_;
    std::set<LocalConnection*> busy_;
    std::size_t open_ = 0;
    std::uint64_t arrivals_ = 0;
    std::size_t waiting_ = 0;  // of all ports
    MemoryBudget& memory_;
    // Requests refused as too many waiting for their port, and for all ports.
    BoundMetLog refusals_;
    BoundMetLog connectionRefusals_;
    bool closed_ = false;
};

}  // namespace tessaron::cli
