#pragma once
// The local HTTP service's connections of one tunnel connection, pooled (see
// request_bounds.h for their bounds): at most connectionsPerPort to one port and
// `connections` in all, busy, connecting or kept alive; the requests beyond wait for one
// in order of arrival, within their waiting bounds; connections the service keeps alive
// are kept idle per port and reused by later requests. The pool also keeps each port's
// share of the requests' memory. The connections of a tunnel connection that ends are
// closed at once, the busy ones too.

#include "cli/edge/request_bounds.h"
#include "cli/edge/request_refusals.h"
#include "cli/edge/spool.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessaron::cli {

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

    // `refusals` logs the requests refused as too many waiting; `memory` is the requests'
    // (each port's share is taken from it). Both outlive the pool and what is held.
    LocalHTTPConnections(boost::asio::any_io_executor executor, RequestBounds bounds, RefusalLog& refusals,
                         MemoryBudget& memory);

    // What a request's fields hold in memory until it is answered: `bytes` of the share of
    // `port` (a port out of range has one share for all), or nothing when that share or the
    // memory has no room.
    MemoryBudget::Hold hold(std::int64_t port, std::size_t bytes);
    // What a request's head holds while it is built and sent: `bytes` of the memory, outside
    // its port's share (a request holds its head only once it has a connection, so a port's
    // heads are bounded by its connections), or nothing when the memory has no room.
    MemoryBudget::Hold holdHead(std::size_t bytes) { return memory_.hold(bytes); }

    // Waits in turn for a connection to `port`: a kept one, or a new one not yet connected.
    // Refused at once when waitingRequests already wait for the port, or
    // connectionWaitingRequests for all (the refusals' log says so, for `requestID`);
    // timed out when none came within `wait`; closed once closeAll() was called.
    boost::asio::awaitable<Taken> take(int port, std::chrono::milliseconds wait, const std::string& requestID);
    // Gives back what take() gave: when `keep`, to the first request waiting for its port, or
    // kept idle for the next (closed at once if a request waiting for another port needs its
    // room); else closed, its room going to the request that waited longest.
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
    RefusalLog& refusals_;
    bool closed_ = false;
};

}  // namespace tessaron::cli
