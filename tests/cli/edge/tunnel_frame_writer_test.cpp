// The frame writer's room, on its own I/O loop.

#include "cli/edge/tunnel_frame_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace tessaron;
namespace asio = boost::asio;

// Callers that find no room wait in order of arrival and are woken one at a time as frames
// are written (a frame a turn of the loop): each goes on only with room under its limit, and
// their frames leave in the order they began to wait, also when frames sent without waiting
// take the room a woken caller was about to use (it waits again, first); a caller that comes
// while others wait finds no room ahead of them. Each frame written wakes one caller at most,
// so the loop's work grows with the frames, not with the frames times the waiters.
TEST(TunnelFrameWriter, CallersWaitingForRoomAreWokenOneAtATimeInOrder) {
    constexpr std::size_t limit = 100;
    constexpr int waiters = 100;
    asio::io_context io;
    std::vector<std::string> frames;
    cli::TunnelFrameWriter writer(io.get_executor(), [&](const std::string& text) -> asio::awaitable<void> {
        co_await asio::post(io, asio::use_awaitable);
        frames.push_back(text);
        // Every tenth waiter's frame is followed by one sent without waiting for room.
        if (text[0] == 'w' && std::stoi(text.substr(1)) % 10 == 0) {
            asio::co_spawn(io, writer.sendText("o" + std::string(59, '.')), asio::detached);
        }
    });
    asio::co_spawn(io, writer.sendText(std::string(limit, 'f')), asio::detached);
    std::vector<int> wentOn, expected;
    std::size_t mostWhenGoingOn = 0;
    for (int i = 0; i < waiters; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                co_await writer.waitForRoom(limit);
                wentOn.push_back(i);
                mostWhenGoingOn = std::max(mostWhenGoingOn, writer.unwrittenBytes());
                if (i + 1 < waiters) {
                    EXPECT_FALSE(writer.roomFor(limit)) << i;
                }
                std::string frame = "w" + std::to_string(i) + " ";
                frame.resize(40, '.');
                co_await writer.sendText(std::move(frame));
            },
            asio::detached);
        expected.push_back(i);
    }
    std::size_t handlers = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frames.size() < 1 + waiters + waiters / 10 && std::chrono::steady_clock::now() < deadline) {
        handlers += io.run_one_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(frames.size(), 1u + waiters + waiters / 10);
    std::vector<int> order;
    for (const auto& frame : frames) {
        if (frame[0] == 'w') order.push_back(std::stoi(frame.substr(1)));
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(wentOn, expected);
    EXPECT_LT(mostWhenGoingOn, limit);
    // A frame's write, its turn and its caller's wake-up take a few handlers.
    EXPECT_LE(handlers / frames.size(), 8u);
}
