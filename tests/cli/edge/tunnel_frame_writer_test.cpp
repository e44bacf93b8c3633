// The frame writer's room, on its own I/O loop.

#include "cli/edge/tunnel_frame_writer.h"
#include "cli/edge/tunnel_sizes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

using namespace tessaron;
namespace asio = boost::asio;

// Callers that find no room wait in order of arrival and are woken one at a time as frames
// are written (a frame a turn of the loop): each goes on only with room under its limit, and
// their frames leave in the order they began to wait, also when frames sent without waiting
// take the room a woken caller was about to use (it waits again, first), and when a new
// caller comes while a woken one has not yet run (it waits behind all of them, whatever the
// room). Each frame written wakes one caller at most, so the loop's work grows with the
// frames, not with the frames times the waiters.
TEST(TunnelFrameWriter, CallersWaitingForRoomAreWokenOneAtATimeInOrder) {
    constexpr std::size_t limit = 100;
    constexpr int waiters = 100;
    asio::io_context io;
    std::vector<std::string> frames;
    cli::TunnelFrameWriter writer(io.get_executor(), [&](const std::string& text) -> asio::awaitable<void> {
        co_await asio::post(io, asio::use_awaitable);
        frames.push_back(text);
        // Every tenth waiter's frame is followed by one sent without waiting for room, and,
        // five later, by a new caller that looks for room as callers do, arriving once this
        // frame is written and before the waiter its room wakes has run.
        const int waiter = text[0] == 'w' ? std::stoi(text.substr(1)) : -1;
        if (waiter % 10 == 0) asio::co_spawn(io, writer.sendText("o" + std::string(59, '.')), asio::detached);
        if (waiter % 10 == 5) {
            asio::post(io, [&, waiter] {
                asio::co_spawn(
                    io,
                    [&, waiter, room = writer.roomFor(limit)]() -> asio::awaitable<void> {
                        if (!room) co_await writer.waitForRoom(limit);
                        std::string frame = "n" + std::to_string(waiter) + " ";
                        frame.resize(40, '.');
                        co_await writer.sendText(std::move(frame));
                    },
                    asio::detached);
            });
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
                std::string frame = "w" + std::to_string(i) + " ";
                frame.resize(40, '.');
                co_await writer.sendText(std::move(frame));
            },
            asio::detached);
        expected.push_back(i);
    }
    std::size_t handlers = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::size_t total = 1 + waiters + 2 * (waiters / 10);
    while (frames.size() < total && std::chrono::steady_clock::now() < deadline) {
        handlers += io.run_one_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(frames.size(), total);
    // The waiters' frames, then the new callers' (as waiter + 1000).
    std::vector<int> order;
    for (const auto& frame : frames) {
        if (frame[0] == 'w' || frame[0] == 'n') order.push_back(std::stoi(frame.substr(1)) + (frame[0] == 'n') * 1000);
    }
    for (int i = 5; i < waiters; i += 10) expected.push_back(1000 + i);
    EXPECT_EQ(order, expected);
    expected.resize(waiters);
    EXPECT_EQ(wentOn, expected);
    EXPECT_LT(mostWhenGoingOn, limit);
    // A frame's write, its turn and its caller's wake-up take a few handlers.
    EXPECT_LE(handlers / frames.size(), 8u);
}

// The frame loop's mark: once what waits to be sent (each message with its task) reaches the
// high mark, the loop waits until less than the low mark waits, not merely less than the
// high one; under the high mark, and once the writer is closed, it goes on at once.
TEST(TunnelFrameWriter, TheFrameLoopWaitsFromTheHighMarkUntilUnderTheLowMark) {
    asio::io_context io;
    std::deque<std::shared_ptr<asio::steady_timer>> writing;  // one a frame, cancelled to end its write
    cli::TunnelFrameWriter writer(io.get_executor(), [&](const std::string&) -> asio::awaitable<void> {
        auto done = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        writing.push_back(done);
        boost::system::error_code ignored;
        co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    });
    const std::size_t each = 1000 + cli::sizes::sendingTaskBytes;
    for (int i = 0; i < 5; ++i) asio::co_spawn(io, writer.sendText(std::string(1000, 'x')), asio::detached);
    int wentOn = 0;
    const auto loop = [&]() -> asio::awaitable<void> {
        co_await writer.waitBelow(4 * each, 2 * each);
        ++wentOn;
    };
    asio::co_spawn(io, loop(), asio::detached);
    io.poll();
    ASSERT_EQ(writer.unwrittenBytes(), 5 * each);
    // Written one by one: 4, 3 and 2 left are not under the low mark; 1 is.
    for (const std::size_t left : {4, 3, 2, 1}) {
        EXPECT_EQ(wentOn, 0) << left;
        writing.front()->cancel();
        writing.pop_front();
        io.poll();
        ASSERT_EQ(writer.unwrittenBytes(), left * each);
    }
    EXPECT_EQ(wentOn, 1);
    asio::co_spawn(io, loop(), asio::detached);
    io.poll();
    EXPECT_EQ(wentOn, 2);
    for (int i = 0; i < 4; ++i) asio::co_spawn(io, writer.sendText(std::string(1000, 'x')), asio::detached);
    asio::co_spawn(io, loop(), asio::detached);
    io.poll();
    EXPECT_EQ(wentOn, 2);
    writer.close();
    io.poll();
    EXPECT_EQ(wentOn, 3);
}
