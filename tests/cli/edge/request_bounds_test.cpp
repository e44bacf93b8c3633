// What the edge's requests may hold, and when a request goes once more to its service.

#include "cli/edge/local_connection_pool.h"
#include "cli/edge/local_http_exchange.h"
#include "cli/edge/request_bounds.h"
#include "cli/edge/request_refusals.h"
#include "cli/edge/spool.h"
#include "cli/edge/stream_budgets.h"
#include "cli/edge/tunnel_limits.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace tessaron;
using namespace tessaron::cli;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Outcome = LocalHTTPConnections::Outcome;

namespace {

// Requests that take local connections on their own loop, each outcome kept by its request.
struct Takers {
    explicit Takers(const RequestBounds& bounds)
        : memory(bounds.memoryBytes),
          refusals(io.get_executor(), [this](const std::string& line) { log.push_back(line); }),
          connections(io.get_executor(), bounds, refusals, memory) {}

    asio::io_context io;
    std::vector<std::string> log;
    MemoryBudget memory;
    RefusalLog refusals;
    LocalHTTPConnections connections;
    std::map<std::string, LocalHTTPConnections::Taken> taken;

    // Starts the requests, and runs what they do at once.
    void take(const std::vector<std::string>& ids, int port, std::chrono::milliseconds wait = 20s) {
        for (const auto& id : ids) {
            asio::co_spawn(
                io,
                [this, id, port, wait]() -> asio::awaitable<void> {
                    taken.emplace(id, co_await connections.take(port, wait, id));
                },
                asio::detached);
        }
        poll();
    }
    void give(const std::string& id, int port, bool keep) {
        connections.give(port, std::move(taken.at(id).connection), keep);
        poll();
    }
    void poll() {
        io.restart();
        io.poll();
    }
    std::optional<Outcome> outcome(const std::string& id) const {
        return taken.contains(id) ? std::optional(taken.at(id).outcome) : std::nullopt;
    }
};

}  // namespace

// The figures the README states are the defaults.
TEST(RequestBounds, TheDefaultsAreTheStatedFigures) {
    constexpr std::size_t MiB = 1u << 20;
    const TunnelLimits limits;
    const auto& [requests, streams, disk, openStreams, frameBytes, sendingHigh, sendingLow, requestTimeout] = limits;
    const std::vector<std::tuple<const char*, std::uint64_t, std::uint64_t>> rows = {
        {"streams open at once", openStreams, 1000},
        {"a frame from the edge, but for a request's body", frameBytes, 256 * MiB},
        {"a request's time without progress, in seconds", static_cast<std::uint64_t>(requestTimeout.count() / 1000), 60},
        {"connections to one local port", requests.connectionsPerPort, 6},
        {"local connections in all", requests.connections, 64},
        {"request bodies and answers in memory", requests.memoryBytes, 64 * MiB},
        {"an answer", requests.answerBytes, 128 * MiB},
        {"an answer's head", requests.answerHeadBytes, 64u << 10},
        {"a request's head", requests.requestHeadBytes, MiB},
        {"what the requests to one port hold in memory with their heads", requests.portMemoryBytes(), 8 * MiB},
        {"request bodies and answers in memory, the rest left to heads", requests.spooledBytes(), 48 * MiB},
        {"requests waiting for a connection to one local port", requests.waitingRequests, 1024},
        {"requests waiting for a local connection, all ports", requests.connectionWaitingRequests, 4096},
        {"a stream's data in memory", streams.streamBytes, 4 * MiB},
        {"all streams' data in memory", streams.connectionBytes, 32 * MiB},
        {"frames waiting to be sent", streams.sendingBytes, 4 * MiB},
        {"what waits to be sent when the edge's frames wait", sendingHigh, 8 * MiB},
        {"what waits to be sent when they are read again", sendingLow, 6 * MiB},
        {"a stuck stream, in seconds", static_cast<std::uint64_t>(streams.stuckAfter.count() / 1000), 30},
        {"the spool on disk", disk.diskBytes, 1024 * MiB},
        {"free space left on disk", disk.freeFloorBytes, 2048 * MiB},
        {"files of the spool open at once", disk.files, 1024},
    };
    for (const auto& [what, value, stated] : rows) EXPECT_EQ(value, stated) << what;
}

// A request whose kept connection its service closed before any byte of an answer goes again
// when nothing of it was written, or when it is replayable; a POST that the service may have
// acted on is not sent twice, and the log says so quoting its method short and escaped.
TEST(RequestBounds, ARequestIsSentAgainOnlyWhenThatIsSafe) {
    const std::vector<std::tuple<std::string, tunnel::HeaderFields, std::size_t, bool>> rows = {
        {"POST", {}, 0, true},
        {"POST", {}, 1, false},
        {"PATCH", {}, 4096, false},
        {"PUT", {}, 10, false},
        {"DELETE", {}, 10, false},
        {"LOCK", {}, 10, false},
        {"GET", {}, 200, true},
        {"HEAD", {}, 200, true},
        {"OPTIONS", {}, 200, true},
        {"TRACE", {}, 200, true},
        {"get", {}, 200, false},
        {"POST", {{"Idempotency-Key", "a1"}}, 300, true},
        {"POST", {{"x-idempotency-key", "a1"}}, 300, true},
        {"POST", {{"X-Request-Id", "a1"}}, 300, false},
    };
    for (const auto& [method, headers, written, again] : rows) {
        tunnel::TunnelRequestMessage request{"request", "r", method, "/", headers, "", 8080};
        EXPECT_EQ(maySendAgain(request, ClosedAttempt{written}), again) << method << " " << written;
    }
    // The method is the visitor's: the log quotes it escaped and short, however long it is.
    const std::vector<std::pair<std::string, std::string>> methods = {
        {"POST", "POST"},
        {std::string(32, 'M'), std::string(32, 'M')},
        {std::string(1u << 20, 'M'), std::string(32, 'M') + "\u2026"},
        {"PO\x1B[2JST\r\n", "PO\\x1B[2JST\\r\\n"},
        // Cut where a character starts.
        {std::string(31, 'M') + "\u00e9" + std::string(100, 'M'), std::string(31, 'M') + "\u2026"},
    };
    for (const auto& [method, quoted] : methods) {
        EXPECT_EQ(notSentAgainMet(method), "its service closed a kept connection after it had taken the request, and a " +
                                               quoted + " request is not sent twice.")
            << method.size();
    }
    // The count line of as many such requests as it names stays a short line.
    std::vector<BoundCount> bounds;
    for (char c = 'A'; c < 'A' + static_cast<char>(RefusalLog::boundsNamed); ++c) {
        bounds.push_back({notSentAgainMet(std::string(1u << 20, c)), 1});
    }
    EXPECT_LT(moreBoundsMetSentence(bounds.size() + 1, bounds).size(), 2048u);
}

// Requests beyond a waiting bound, their port's or the connection's, are answered at once,
// and the log says so without a line each: the first at once, the others in one line with
// their count (when their second ends, or the connection first; nothing then keeps the
// loop). A request that gives up waiting leaves its place; room for a new connection goes to
// the request that waited longest whatever its port, a kept connection to the first request
// waiting for its port. A port at its share of memory leaves the rest to the others, and
// what a request held is given back when it goes.
TEST(LocalConnections, RequestsBeyondTheWaitingBoundsAreRefusedAtOnceAndTheOthersGoInOrder) {
    RequestBounds bounds;
    bounds.connectionsPerPort = 1;
    bounds.connections = 1;
    bounds.waitingRequests = 2;
    bounds.connectionWaitingRequests = 3;
    Takers t(bounds);
    t.take({"a1"}, 8080);
    t.take({"a2"}, 8080, 10ms);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!t.outcome("a2") && std::chrono::steady_clock::now() < deadline) t.io.run_one_for(10ms);
    EXPECT_EQ(t.outcome("a2"), Outcome::timedOut);
    t.take({"b1"}, 9090);
    t.take({"a3", "a4", "a5", "a6"}, 8080);
    t.take({"b2"}, 9090);
    EXPECT_EQ(t.outcome("a1"), Outcome::taken);
    for (const char* waiting : {"b1", "a3", "a4"}) EXPECT_EQ(t.outcome(waiting), std::nullopt) << waiting;
    for (const char* refused : {"a5", "a6", "b2"}) EXPECT_EQ(t.outcome(refused), Outcome::refused) << refused;
    EXPECT_EQ(t.log, (std::vector<std::string>{boundMetSentence("a5", 8080, waitingMet(bounds, 8080)),
                                               boundMetSentence("b2", 9090, connectionWaitingMet(bounds))}));

    t.give("a1", 8080, false);
    EXPECT_EQ(t.outcome("b1"), Outcome::taken);
    EXPECT_EQ(t.outcome("a3"), std::nullopt);
    // Kept while others wait for another port, it would hold the only room: it is closed.
    t.give("b1", 9090, true);
    EXPECT_EQ(t.outcome("a3"), Outcome::taken);
    auto* const kept = t.taken.at("a3").connection.get();
    t.give("a3", 8080, true);
    EXPECT_EQ(t.outcome("a4"), Outcome::taken);
    EXPECT_EQ(t.taken.at("a4").connection.get(), kept);

    const std::size_t share = bounds.portMemoryBytes();
    auto first = t.connections.hold(8080, share - 10);
    EXPECT_TRUE(first);
    EXPECT_FALSE(t.connections.hold(8080, 11));
    EXPECT_TRUE(t.connections.hold(9090, share));
    EXPECT_EQ(t.memory.used(), share - 10);
    first = {};
    EXPECT_TRUE(t.connections.hold(8080, share));
    EXPECT_EQ(t.memory.used(), 0u);

    // The requests refused for one cause within a second met two of its bounds: the count line
    // names each with its own count.
    const Refusal fields{RefusalCause::memory, headRoomMet(bounds)};
    const Refusal head{RefusalCause::memory, builtHeadRoomMet(bounds)};
    for (const Refusal* refusal : {&fields, &fields, &fields, &head, &fields, &fields}) {
        t.refusals.refused("m", 9090, *refusal);
    }

    t.give("a4", 8080, false);
    t.connections.closeAll();
    t.refusals.close();
    // Once the connection has ended, a refused request is not answered, nor logged as such.
    t.refusals.refused("late", 9090, fields);
    ASSERT_EQ(t.log.size(), 5u);
    EXPECT_EQ(t.log[3], "1 more request was answered as unavailable: 2 requests were already waiting for a connection "
                        "to local port 8080.");
    EXPECT_EQ(t.log[4], "5 more requests were answered as unavailable: 4 because its path and header fields had no "
                        "room in memory (the requests to one port hold at most 8 MiB of them); 1 because its head "
                        "had no room in memory (requests and answers hold at most 64 MiB together).");
    t.poll();
    EXPECT_TRUE(t.io.stopped());
}
