#include "cli/edge/tunnel_frame_writer.h"

#include "cli/cli_options.h"
#include "cli/edge/tunnel_sizes.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tessaron::cli {

namespace asio = boost::asio;

TunnelFrameWriter::TunnelFrameWriter(asio::any_io_executor executor, Sink sink, Batching batching,
                                     PartSink partSink, std::function<void()> abandon)
    : executor_(std::move(executor)), sink_(std::move(sink)), batching_(std::move(batching)),
      partSink_(std::move(partSink)), abandon_(std::move(abandon)),
      belowMark_(executor_, asio::steady_timer::time_point::max()) {}

asio::awaitable<void> TunnelFrameWriter::send(const tunnel::TunnelResponseMessage& m) { return sendText(tunnel::encode(m)); }
asio::awaitable<void> TunnelFrameWriter::send(const tunnel::TunnelHeartbeatMessage& m) { return sendText(tunnel::encode(m)); }
asio::awaitable<void> TunnelFrameWriter::send(const tunnel::TunnelStreamDataMessage& m) { return sendText(tunnel::encode(m)); }
asio::awaitable<void> TunnelFrameWriter::send(const tunnel::TunnelStreamControlMessage& m) {
    return sendText(tunnel::encode(m));
}

namespace {
std::exception_ptr closedError() {
    return std::make_exception_ptr(CLIError::pairing("The tunnel connection is closed."));
}
}  // namespace

void TunnelFrameWriter::close() {
    closed_ = true;
    for (auto& waiting : queue_) {
        written(waiting->bytes);
        waiting->failed = true;
        waiting->wake.cancel();
    }
    queue_.clear();
    for (auto& waiting : roomQueue_) waiting->wake.cancel();
    roomQueue_.clear();
    roomWake_ = false;
    belowMark_.cancel();
}

void TunnelFrameWriter::written(std::size_t bytes) {
    unwrittenBytes_ -= bytes;
    wakeForRoom();
    if (lowMark_ > 0 && unwrittenBytes_ < lowMark_) belowMark_.cancel();
}

asio::awaitable<void> TunnelFrameWriter::waitBelow(std::size_t high, std::size_t low) {
    if (closed_ || unwrittenBytes_ < high) co_return;
    lowMark_ = std::max<std::size_t>(low, 1);
    while (!closed_ && unwrittenBytes_ >= lowMark_) {
        belowMark_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await belowMark_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    lowMark_ = 0;
}

void TunnelFrameWriter::wakeForRoom() {
    if (roomWake_ || roomQueue_.empty() || unwrittenBytes_ >= roomQueue_.front()->limit) return;
    roomWake_ = true;
    roomQueue_.front()->wake.cancel();
}

asio::awaitable<void> TunnelFrameWriter::waitForRoom(std::size_t limit) {
    if (roomFor(limit)) co_return;
    // Each written frame wakes one caller at most, so that a frame costs the same however
    // many wait.
    auto waiting = std::make_shared<RoomWaiting>(executor_, limit);
    roomQueue_.push_back(waiting);
    for (;;) {
        boost::system::error_code ignored;
        co_await waiting->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (closed_) co_return;
        // Woken while first: it looks, and waits again in its place if the room is gone.
        roomWake_ = false;
        if (unwrittenBytes_ < limit) break;
    }
    roomQueue_.pop_front();
    wakeForRoom();
}

asio::awaitable<void> TunnelFrameWriter::sendText(std::string text) { return inTurn(std::move(text), nullptr); }

asio::awaitable<void> TunnelFrameWriter::sendParts(PartSource source) {
    const Action action = [this, source]() -> asio::awaitable<void> {
        bool started = false;
        try {
            for (bool last = false; !last;) {
                const std::string_view part = source(last);
                if (partSink_) {
                    started = true;
                    co_await partSink_(part, last);
                } else {
                    // Without a part sink (tests), the parts are gathered into one message.
                    std::string whole(part);
                    while (!last) whole.append(source(last));
                    co_await sink_(whole);
                }
            }
        } catch (...) {
            if (started && abandon_) abandon_();
            throw;
        }
    };
    return inTurn({}, action);
}

asio::awaitable<void> TunnelFrameWriter::runInTurn(std::function<asio::awaitable<void>()> action) {
    return inTurn({}, std::move(action));
}

asio::awaitable<void> TunnelFrameWriter::inTurn(std::string text, Action action) {
    if (closed_) std::rethrow_exception(closedError());
    const std::size_t bytes = text.size() + sizes::sendingTaskBytes;
    unwrittenBytes_ += bytes;
    if (writing_) {
        // Another caller has the turn: this one waits in the queue until it is handed on.
        auto waiting = std::make_shared<Waiting>(executor_, bytes);
        queue_.push_back(waiting);
        while (!waiting->turn && !waiting->failed) {
            boost::system::error_code ignored;
            co_await waiting->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (waiting->failed) std::rethrow_exception(closedError());
        if (closed_) {
            // Handed the turn just before the writer closed.
            written(bytes);
            handTurnOn();
            std::rethrow_exception(closedError());
        }
    }
    writing_ = true;
    // While frames wait behind this one, the socket holds partial packets back, so that the
    // burst leaves in as few packets as it fills.
    if (!holding_ && batching_ && !queue_.empty()) {
        batching_(true);
        holding_ = true;
    }
    std::exception_ptr error;
    try {
        if (action) {
            co_await action();
        } else if (text.size() > sizes::wholeMessageBytes && partSink_) {
            for (std::size_t at = 0; at < text.size(); at += sizes::messagePartBytes) {
                const bool last = text.size() - at <= sizes::messagePartBytes;
                co_await partSink_(std::string_view(text).substr(at, sizes::messagePartBytes), last);
            }
        } else {
            co_await sink_(text);
        }
    } catch (...) {
        error = std::current_exception();
    }
    written(bytes);
    keepSpare(std::move(text));
    handTurnOn();
    if (error) std::rethrow_exception(error);
}

void TunnelFrameWriter::handTurnOn() {
    if (!queue_.empty() && !closed_) {
        auto next = std::move(queue_.front());
        queue_.pop_front();
        next->turn = true;
        next->wake.cancel();
        return;
    }
    if (holding_) {
        batching_(false);
        holding_ = false;
    }
    writing_ = false;
}

void TunnelFrameWriter::keepSpare(std::string&& text) {
    // Large frames leave their buffer for the next ones (a few at most); a rare huge one (an
    // answer of megabytes) is freed, so that it does not stay allocated for the connection's life.
    if (text.capacity() >= sizes::spareFromBytes && text.capacity() <= sizes::spareUpToBytes &&
        spare_.size() < sizes::spareBuffers) {
        spare_.push_back(std::move(text));
    }
}

std::string TunnelFrameWriter::takeBuffer() {
    if (spare_.empty()) return {};
    std::string text = std::move(spare_.back());
    spare_.pop_back();
    return text;
}

}  // namespace tessaron::cli
