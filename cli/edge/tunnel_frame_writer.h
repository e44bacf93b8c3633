#pragma once
// Sends the messages of one edge connection one at a time, in the order the callers asked:
// a small one as one frame, a large one (an answer of megabytes) in parts, frames of one
// message between which the socket's control frames (the relay's pings and their pongs)
// pass, so that they never wait behind a whole large message. Callers on the connection's I/O thread co_await send(): each writes its
// own frame through the sink in its turn, and hands the turn to the next caller waiting,
// so that a caller goes on as soon as its own frame is written, whatever is queued behind
// it. Nothing here blocks the thread. What waits for the uplink is counted (each message's
// bytes, and what its sending task holds beside them), so that readers of local data, and
// the connection's frame loop at a higher mark, can wait for room before they take more.

#include "panel/tunnel_messages.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::cli {

class TunnelFrameWriter {
public:
    // Writes one text message; throws when the socket refuses it.
    using Sink = std::function<boost::asio::awaitable<void>(const std::string& text)>;
    // Writes one part of a text message as a frame of its own, `last` ending the message.
    using PartSink = std::function<boost::asio::awaitable<void>(std::string_view part, bool last)>;
    // Gives the next part of a message (valid until the next call), setting `last` with the
    // last one; may throw.
    using PartSource = std::function<std::string_view(bool& last)>;
    // Asked to hold back partial packets (true) while more frames wait behind the one being
    // written, and to send what it holds (false) once the queue is empty: frames written in
    // one burst then leave in as few packets as they fill.
    using Batching = std::function<void(bool hold)>;

    // `abandon` is called when a message in parts cannot be finished (its source failed after
    // some parts were written): the connection cannot carry another message then.
    TunnelFrameWriter(boost::asio::any_io_executor executor, Sink sink, Batching batching = nullptr,
                      PartSink partSink = nullptr, std::function<void()> abandon = nullptr);

    boost::asio::awaitable<void> send(const tunnel::TunnelResponseMessage& message);
    boost::asio::awaitable<void> send(const tunnel::TunnelHeartbeatMessage& message);
    boost::asio::awaitable<void> send(const tunnel::TunnelStreamDataMessage& message);
    boost::asio::awaitable<void> send(const tunnel::TunnelStreamControlMessage& message);
    // Queues one already encoded message and waits until it is written (in parts when it
    // is larger than sizes::wholeMessageBytes).
    boost::asio::awaitable<void> sendText(std::string text);
    // Writes one message given in parts, in turn; throws what the source or the socket throws.
    boost::asio::awaitable<void> sendParts(PartSource source);
    // A string left by a written large frame (its capacity and length kept), to encode the
    // next one in without a new allocation; empty when there is none.
    std::string takeBuffer();

    // What waits for the uplink: the bytes of the messages accepted and not yet written (the
    // one being written included), each with sizes::sendingTaskBytes for its task.
    std::size_t unwrittenBytes() const { return unwrittenBytes_; }
    // Waits while `limit` bytes or more are unwritten (returns at once once closed). Callers
    // wait in order of arrival, behind those already waiting whatever their limits (the
    // connection's callers share one): as frames are written the first is woken once its
    // limit has room, and, going on, wakes the next if room is left; one that finds the room
    // taken again on waking stays first.
    boost::asio::awaitable<void> waitForRoom(std::size_t limit);
    // Whether a caller may go on at once, without waitForRoom(): none waits for room ahead
    // of it and `limit` has room (or the writer is closed). What waitForRoom() looks at
    // first, without the cost of a wait when there is none.
    bool roomFor(std::size_t limit) const { return closed_ || (roomQueue_.empty() && unwrittenBytes_ < limit); }

    // The frame loop's watermark: while `high` bytes or more are unwritten, waits until fewer
    // than `low` are (returns at once once closed). For one caller at a time, apart from
    // those waiting for room.
    boost::asio::awaitable<void> waitBelow(std::size_t high, std::size_t low);

    // Runs an action on the socket (a close frame) in turn with the frames.
    boost::asio::awaitable<void> runInTurn(std::function<boost::asio::awaitable<void>()> action);

    // After this every queued and later send fails with "The tunnel connection is closed.".
    void close();
    bool closed() const { return closed_; }

private:
    using Action = std::function<boost::asio::awaitable<void>()>;
    // Writes `text` (or runs `action`) in turn, then hands the turn on.
    boost::asio::awaitable<void> inTurn(std::string text, Action action);
    // The next caller waiting takes the turn; with none, the writer is idle.
    void handTurnOn();
    void keepSpare(std::string&& text);
    void written(std::size_t bytes);
    // Wakes the first caller waiting for room, when its limit has room and none is awake.
    void wakeForRoom();
    // A caller waiting for its turn.
    struct Waiting {
        explicit Waiting(boost::asio::any_io_executor executor, std::size_t bytes)
            : bytes(bytes), wake(std::move(executor), boost::asio::steady_timer::time_point::max()) {}
        std::size_t bytes;
        bool turn = false;
        bool failed = false;  // the writer closed first
        boost::asio::steady_timer wake;
    };
    // A caller waiting for room.
    struct RoomWaiting {
        explicit RoomWaiting(boost::asio::any_io_executor executor, std::size_t limit)
            : limit(limit), wake(std::move(executor), boost::asio::steady_timer::time_point::max()) {}
        std::size_t limit;
        boost::asio::steady_timer wake;
    };

    boost::asio::any_io_executor executor_;
    Sink sink_;
    Batching batching_;
    PartSink partSink_;
    std::function<void()> abandon_;
    std::deque<std::shared_ptr<Waiting>> queue_;
    std::vector<std::string> spare_;
    bool writing_ = false;  // a caller has the turn
    bool holding_ = false;  // partial packets held back
    bool closed_ = false;
    std::size_t unwrittenBytes_ = 0;
    // The first stays in place while it is woken, until it has looked at the room.
    std::deque<std::shared_ptr<RoomWaiting>> roomQueue_;
    bool roomWake_ = false;  // the first has been woken and has not looked yet
    // The caller of waitBelow(), woken once fewer than lowMark_ bytes are unwritten.
    boost::asio::steady_timer belowMark_;
    std::size_t lowMark_ = 0;  // 0: none waits
};

}  // namespace tessaron::cli
