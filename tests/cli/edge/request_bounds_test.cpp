// What the edge's requests may hold, and when a request goes once more to its service.

#include "cli/edge/local_http_exchange.h"
#include "cli/edge/request_bounds.h"
#include "cli/edge/spool.h"
#include "cli/edge/stream_budgets.h"
#include "cli/edge/tunnel_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace tessaron;
using namespace tessaron::cli;

// The figures the README states are the defaults.
TEST(RequestBounds, TheDefaultsAreTheStatedFigures) {
    constexpr std::size_t MiB = 1u << 20;
    const TunnelLimits limits;
    const auto& [requests, streams, disk, openStreams, frameBytes, requestTimeout] = limits;
    const std::vector<std::tuple<const char*, std::uint64_t, std::uint64_t>> rows = {
        {"streams open at once", openStreams, 1000},
        {"a frame from the edge", frameBytes, 256 * MiB},
        {"a request's time without progress, in seconds", static_cast<std::uint64_t>(requestTimeout.count() / 1000), 60},
        {"connections to one local port", requests.connectionsPerPort, 6},
        {"local connections in all", requests.connections, 64},
        {"request bodies and answers in memory", requests.memoryBytes, 64 * MiB},
        {"an answer", requests.answerBytes, 128 * MiB},
        {"an answer's head", requests.answerHeadBytes, 64u << 10},
        {"a stream's data in memory", streams.streamBytes, 4 * MiB},
        {"all streams' data in memory", streams.connectionBytes, 32 * MiB},
        {"frames waiting to be sent", streams.sendingBytes, 4 * MiB},
        {"a stuck stream, in seconds", static_cast<std::uint64_t>(streams.stuckAfter.count() / 1000), 30},
        {"the spool on disk", disk.diskBytes, 1024 * MiB},
        {"free space left on disk", disk.freeFloorBytes, 2048 * MiB},
    };
    for (const auto& [what, value, stated] : rows) EXPECT_EQ(value, stated) << what;
}

// A request whose kept connection its service closed before any byte of an answer goes again
// when nothing of it was written, or when it is replayable; a POST that the service may have
// acted on is not sent twice.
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
    EXPECT_EQ(notSentAgainMet("POST"),
              "its service closed a kept connection after it had taken the request, and a POST request is not sent "
              "twice.");
}
