// The exchange of one request with its local service, on its own I/O loop.

#include "cli/edge/local_http_exchange.h"

#include "cli/edge/stream_forwarders.h"
#include "cli/edge/tunnel_frame_writer.h"
#include "host/base64.h"
#include "support/loopback.h"
#include "support/open_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace tessaron;
namespace asio = boost::asio;

// A body whose part on disk cannot be read back is not sent cut short as if whole: the
// request is answered 502, the log says why, and the service sees its connection end.
TEST(LocalHTTPExchange, ABodyThatCannotBeReadBackIsAnswered502AndTheLogSaysWhy) {
    int port = 0;
    const int listener = tessaron::testing::boundLoopbackSocket(SOCK_STREAM, port);
    ASSERT_GE(listener, 0);
    listen(listener, 4);
    tessaron::testing::TempDir folder;
    const auto spool = std::make_shared<cli::SpoolDirectory>(folder / "spool", cli::SpoolLimits{64u << 20, 0});
    cli::MemoryBudget memory(0);
    cli::Spool body(memory, spool);
    ASSERT_TRUE(body.append(std::string(256u << 10, 'b')));
    // The spool's file now refuses reads ("Bad file descriptor").
    tessaron::testing::breakReadsOfFilesIn(folder / "spool");

    asio::io_context io;
    const cli::RequestBounds bounds;
    std::vector<std::string> log;
    cli::RefusalLog refusals(io.get_executor(), [&](const std::string& line) { log.push_back(line); });
    cli::MemoryBudget requests(bounds.memoryBytes);
    cli::LocalHTTPConnections connections(io.get_executor(), bounds, refusals, requests);
    cli::TunnelFrameWriter writer(io.get_executor(), [](const std::string&) -> asio::awaitable<void> { co_return; });
    cli::LocalAddresses addresses(io.get_executor());
    const std::string host = "127.0.0.1";
    const std::shared_ptr<cli::SpoolDirectory> answers = spool;
    const cli::LocalExchange exchange{host,   std::chrono::seconds(20), bounds,    4u << 20,  connections,
                                      memory, answers,                  writer,    addresses, refusals};
    const tunnel::TunnelRequestMessage request{"request", "up", "POST", "/upload", {}, "", port};
    std::optional<cli::LocalAnswer> answer;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const std::size_t headBytes = cli::heldRequest(request, host, bounds).headBytes;
            answer = co_await cli::exchangeWithLocalService(request, headBytes, body, exchange);
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.status, 502);
    EXPECT_EQ(base64Decode(answer->message.body), "Local port " + std::to_string(port) + " is unavailable.");
    EXPECT_EQ(log, std::vector<std::string>{cli::boundMetSentence(
                       "up", port, cli::unreadableMet("body", "Bad file descriptor"))});
    // The service got none of the body, then the end of its connection (each wait bounded).
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 20'000), 1);
    const int service = accept(listener, nullptr, nullptr);
    ASSERT_GE(service, 0);
    const timeval bound{20, 0};
    setsockopt(service, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = read(service, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the connection did not end";
    EXPECT_LT(got.size(), 1024u) << got;
    close(service);
    close(listener);
}
