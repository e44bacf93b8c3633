/*
 * Connects the TCP and UDP streams that the edge opens over a tunnel to local sockets, and carries
 * data both ways. open() checks the request and counts it against maxOpenStreams. It finds the
 * local target, which for guest SSH means a port looked up on the blocking executor. It then
 * builds a LocalForwarder with its memory budget and spool, connects it, reports "stream_opened"
 * and spawns the reader, forwardResponses(). Edge data enters through receive(): what the
 * non-blocking socket does not take at once waits in the stream's spool, and drain() writes it
 * later, while watchStuckStreams() closes streams whose readers stop. Everything shares one
 * executor, and buffer_ is only used between suspensions.
 */
#include "cli/edge/stream_forwarders.h"

#include "cli/edge/close_on_exec_sockets.h"
#include "cli/output.h"
#include "cli/edge/socket_state.h"
#include "cli/edge/tunnel_sizes.h"
#include "host/base64.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace tessaron::cli {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using tunnel::TunnelTransport;

namespace {

// Reported whenever cancel() is what ended an operation, in place of the error that closing the
// socket produces.
constexpr const char* cancelledText = "The local connection was cancelled.";

// The length that a waiting UDP datagram follows in its stream's spool.
constexpr std::size_t datagramHeaderBytes = 4;

// Shorthand for sentence(), used for resolver and socket error codes.
std::string describe(const boost::system::error_code& ec) { return sentence(ec); }

// `length` bytes from `offset` of the waiting data, in one piece: a view into memory when
// they are there in one piece, else copied into `buffer` (which has room for them). Fewer
// when fewer wait.
std::string_view gather(const Spool& waiting, std::uint64_t offset, std::size_t length, char* buffer) {
    // The first piece either points into the spool's memory or was placed in `buffer`; only in the
    // first case is it copied over. For length 4 where the first view holds 3 bytes in memory,
    // those 3 are copied to buffer[0..2], and a second view fills buffer[3].
    const std::string_view first = waiting.view(offset, buffer, length);
    // A whole first piece needs no copy, and an empty one means nothing waits at `offset`.
    if (first.size() == length || first.empty()) return first;
    // Moves the first piece into `buffer` so that later pieces land right after it.
    if (first.data() != buffer) std::memcpy(buffer, first.data(), first.size());
    std::size_t have = first.size();
    while (have < length) {
        const std::string_view more = waiting.view(offset + have, buffer + have, length - have);
        // The spool ran out. The shorter view returned here is what callers compare against the
        // length they asked for.
        if (more.empty()) break;
        if (more.data() != buffer + have) std::memcpy(buffer + have, more.data(), more.size());
        have += more.size();
    }
    return {buffer, have};
}

}  // namespace

// Turns a message such as "connection refused" into "Connection refused.". An empty message stays
// empty and gets no full stop.
std::string sentence(const boost::system::error_code& ec) {
    std::string text = ec.message();
    // The cast to unsigned char keeps toupper's argument in the range it accepts for bytes above
    // 127.
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

std::string errorSentence(const std::exception& error) {
    // A system error's what() carries the library's source location; its message does not.
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) return sentence(system->code());
    return error.what();
}

// Rethrows to recover the exception's type. Anything not derived from std::exception becomes
// "Unknown error.". The pointer must not be null, since rethrowing a null exception_ptr is
// undefined.
std::string errorSentence(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorSentence(e);
    } catch (...) {
        return "Unknown error.";
    }
}

// Picks which bound was exceeded: this stream's own streamBytes, or the connection's
// connectionBytes.
std::string stuckStreamSentence(const StreamBudgets& budgets, bool overStreamBudget) {
    return "The local service took none of this stream’s data for " + durationText(budgets.stuckAfter) + " while " +
           (overStreamBudget ? "more than the stream’s " + amountText(budgets.streamBytes) + " were waiting for it."
                             : "the connection’s " + amountText(budgets.connectionBytes) +
                                   " for waiting data were full.");
}

std::string spoolFullSentence(const std::string& refused) {
    return "The local service did not take this stream’s data as fast as it came, and " + refused + ".";
}

// The id comes from the tunnel, so it is escaped before it can reach the terminal in the error
// log.
std::string streamFailedSentence(const std::string& id, const std::string& why) {
    return "Stream " + escapedForTerminal(id) + " was closed after a failure in the helper: " + why;
}

// ---- LocalAddresses ----

LocalAddresses::LocalAddresses(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// The order is numeric parse, then cache, then an async resolve with no service. Only a
// successful, non-empty result is cached, so a failed name is resolved again by the next stream.
// Two lookUp calls for the same name that overlap both resolve, since the cache is written after
// the co_await.
asio::awaitable<std::vector<asio::ip::address>> LocalAddresses::lookUp(std::string host) {
    boost::system::error_code ec;
    const auto numeric = asio::ip::make_address(host, ec);
    // Numeric addresses are returned directly and never enter known_.
    if (!ec) co_return std::vector<asio::ip::address>{numeric};
    if (const auto known = known_.find(host); known != known_.end()) co_return known->second;
    tcp::resolver resolver(executor_);
    // redirect_error turns a resolver failure into `ec` instead of a boost exception, so it leaves
    // as a LocalForwardingError with a plain sentence.
    const auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw LocalForwardingError::connectionFailed(describe(ec));
    std::vector<asio::ip::address> addresses;
    for (const auto& entry : results) {
        // Keeps the first of each repeated address, in the resolver's order. start() depends on
        // that order: UDP uses only the front entry.
        if (std::find(addresses.begin(), addresses.end(), entry.endpoint().address()) == addresses.end()) {
            addresses.push_back(entry.endpoint().address());
        }
    }
    if (addresses.empty()) throw LocalForwardingError::connectionFailed("The local host has no address.");
    known_[host] = addresses;
    co_return addresses;
}

// ---- LocalForwarder ----

LocalForwarder::LocalForwarder(asio::any_io_executor executor, std::string id, TunnelTransport transport,
                               std::string host, int port)
    : executor_(executor), id_(std::move(id)), transport_(transport), host_(std::move(host)), port_(port),
      tcp_(executor), udp_(executor), connected_(executor, asio::steady_timer::time_point::max()) {
    // Checked after the members are built. Callers such as open() catch the throw, which covers an
    // SSH lookup that returns 0.
    if (port < 1 || port > 65535) throw LocalForwardingError::invalidPort();
}

// cancelled_ is set first, so that waits and writes failing because of the close below report
// cancelledText. Cancelling connected_ wakes waitUntilConnected(). Errors are ignored and the
// is_open checks make repeated calls harmless.
void LocalForwarder::cancel() {
    cancelled_ = true;
    connected_.cancel();
    boost::system::error_code ignored;
    if (tcp_.is_open()) {
        tcp_.shutdown(tcp::socket::shutdown_both, ignored);
        tcp_.close(ignored);
    }
    if (udp_.is_open()) udp_.close(ignored);
}

asio::awaitable<void> LocalForwarder::start(LocalAddresses& addresses) {
    auto self = shared_from_this();
    // However start() ends, data waiting for the connection goes on (or fails).
    struct Ready {
        LocalForwarder& forwarder;
        // Runs on every exit from start(), including throws. connecting_ is cleared before the
        // timer is cancelled, so woken waiters leave their loop and look at established_.
        ~Ready() {
            forwarder.connecting_ = false;
            forwarder.connected_.cancel();
        }
    } ready{*this};
    boost::system::error_code ec;
    // The expiry is fixed here, before the address lookup, so lookup time counts against
    // connectTimeout_ for TCP.
    asio::steady_timer deadline(executor_, connectTimeout_);
    struct ConnectState { bool timedOut = false; bool done = false; };
    // Shared with the deadline handler, which can run after start() has resumed and returned. The
    // captured `self` keeps the forwarder alive until then.
    auto state = std::make_shared<ConnectState>();

    // Looked up once per tunnel connection (no look-up at all for a numeric address).
    const std::vector<asio::ip::address> found = co_await addresses.lookUp(host_);
    // cancel() can run while the lookup is suspended. The socket is not open yet, so only the flag
    // shows it.
    if (cancelled_) throw LocalForwardingError::connectionFailed(cancelledText);
    if (transport_ == TunnelTransport::tcp) {
        std::vector<tcp::endpoint> endpoints;
        for (const auto& address : found) endpoints.emplace_back(address, static_cast<unsigned short>(port_));
        // Fires only when the timer really expired, not when it was cancelled, the connect
        // finished or the stream was cancelled. Closing the socket aborts the connect, and
        // timedOut lets the result be reported as a time-out rather than as that abort.
        deadline.async_wait([self, state](boost::system::error_code e) {
            if (!e && !state->done && !self->cancelled_) {
                state->timedOut = true;
                boost::system::error_code ignored;
                self->tcp_.close(ignored);
            }
        });
        // Failures come back in `ec` rather than as a throw.
        co_await connectCloseOnExec(tcp_, endpoints, ec);
        // `done` is set before the timer is cancelled, so a handler already queued with a success
        // code does nothing.
        state->done = true;
        deadline.cancel();
        // Cancellation and time-out both close the socket and so also leave an error in `ec`.
        // Checking them first gives the cause rather than that error.
        if (cancelled_) throw LocalForwardingError::connectionFailed(cancelledText);
        if (state->timedOut) throw LocalForwardingError::connectionFailed("The local connection timed out.");
        if (ec) throw LocalForwardingError::connectionFailed(describe(ec));
        tcp_.set_option(tcp::no_delay(true), ec);
        // Non-blocking mode lets writeNow() and readNow() return would_block at once instead of
        // holding up the I/O thread.
        tcp_.non_blocking(true, ec);
    } else {
        // Only the first address is used. A UDP connect just fixes the peer and does not wait on
        // the network, so no deadline applies.
        const udp::endpoint target(found.front(), static_cast<unsigned short>(port_));
        openCloseOnExec(udp_, target.protocol(), ec);
        if (!ec) udp_.connect(target, ec);
        if (!ec) udp_.non_blocking(true, ec);
        if (ec) throw LocalForwardingError::connectionFailed(describe(ec));
    }
    // Only a completed start() sets this. receive() writes directly only after it, and drain()
    // reports failures only for established streams.
    established_ = true;
    co_return;
}

// connected_ expires at time_point::max, so the wait ends only when the timer is cancelled by
// start()'s end or by cancel(). A failed start() also lands on the throw, with the cancellation
// sentence.
asio::awaitable<void> LocalForwarder::waitUntilConnected() {
    // Data may arrive while the stream is still connecting: it is written once connected.
    while (connecting_ && !cancelled_) {
        boost::system::error_code ignored;
        co_await connected_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (cancelled_ || !established_) throw LocalForwardingError::connectionFailed(cancelledText);
}

// Returns 0 when the socket's buffer is full, and the caller spools the rest. For example, a TCP
// write of 10000 bytes of which the socket takes 6000 returns 6000, adds 6000 to written_, and
// leaves 4000 to wait.
std::size_t LocalForwarder::writeNow(std::string_view bytes) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (transport_ == TunnelTransport::tcp) {
        n = tcp_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    } else {
        n = udp_.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
    if (ec) throw LocalForwardingError::connectionFailed(cancelled_ ? std::string(cancelledText) : describe(ec));
    // UDP is treated as all-or-nothing: a send that did not would-block counts as the whole
    // datagram.
    if (transport_ == TunnelTransport::udp) return bytes.size();
    written_ += n;
    return n;
}

// Compares the acknowledged count for written_ with the last one seen, which only moves up. Going
// from 5000 to 8000 returns true and stores 8000; seeing 8000 again returns false. UDP and closed
// sockets always return false.
bool LocalForwarder::readerTookMore() {
    if (transport_ != TunnelTransport::tcp || !tcp_.is_open()) return false;
    const std::size_t acknowledged = acknowledgedBytes(tcp_.native_handle(), written_);
    if (acknowledged <= acknowledged_) return false;
    acknowledged_ = acknowledged;
    return true;
}

asio::awaitable<void> LocalForwarder::waitWritable() { return waitFor(asio::socket_base::wait_write); }

// shutdown_send ends the local side's input while replies can still be read.
void LocalForwarder::finishWritingNow() {
    if (transport_ == TunnelTransport::udp) return;
    boost::system::error_code ec;
    tcp_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) throw LocalForwardingError::connectionFailed(describe(ec));
}

asio::awaitable<void> LocalForwarder::waitReadable() {
    // An idle stream holds no read buffer: it waits until something can be read.
    return waitFor(asio::socket_base::wait_read);
}

// Cancellation is checked before `ec`, because a wait aborted by cancel() carries an abort error.
asio::awaitable<void> LocalForwarder::waitFor(asio::socket_base::wait_type what) {
    boost::system::error_code ec;
    if (transport_ == TunnelTransport::tcp) {
        co_await tcp_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await udp_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (cancelled_) throw LocalForwardingError::connectionFailed(cancelledText);
    if (ec) throw LocalForwardingError::connectionFailed(describe(ec));
}

// Reads at most tunnel::maxStreamPayload bytes. Returns {0, false} when the readiness was
// spurious, and {n, true} on TCP end of data. UDP never reports an end.
std::pair<std::size_t, bool> LocalForwarder::readNow(char* buffer) {
    if (cancelled_) throw LocalForwardingError::connectionFailed(cancelledText);
    boost::system::error_code ec;
    std::size_t n = 0;
    const auto room = asio::buffer(buffer, tunnel::maxStreamPayload);
    if (transport_ == TunnelTransport::tcp) {
        n = tcp_.read_some(room, ec);
        if (ec == asio::error::eof) return {n, true};
    } else {
        n = udp_.receive(room, 0, ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) return {0, false};
    if (ec) throw LocalForwardingError::connectionFailed(describe(ec));
    return {n, false};
}

// Loops: wait for data, wait for writer room, read, encode, send. A throw from any step ends the
// loop as a failure. The caller runs readerFinished() afterwards in every case, so this only
// reports.
asio::awaitable<void> LocalForwarder::forwardResponses(TunnelFrameWriter& writer, char* readBuffer) {
    auto self = shared_from_this();
    // Ends when the stream is closed, also while a frame of it was being written: a close
    // with notification is then still reported.
    for (;;) {
        std::exception_ptr failure;
        bool finished = false;
        try {
            co_await waitReadable();
            // Frames of all streams that wait for the edge's socket are bounded together.
            if (!writer.roomFor(sendingBytes_)) co_await writer.waitForRoom(sendingBytes_);
            // The read and its frame's encoding happen together, so the read buffer is free
            // again before anything else runs.
            const auto [n, end] = readNow(readBuffer);
            finished = end;
            if (n > 0) {
                // The frame is encoded into a string taken from the writer.
                std::string frame = writer.takeBuffer();
                tunnel::encodeStreamData(id_, std::string_view(readBuffer, n), frame);
                co_await writer.sendText(std::move(frame));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // notifyOnClose is false when the registry already reported or silenced the stream.
            // After close(id, true), the cancellation surfaces here and is reported with the
            // cancellation sentence.
            if (notifyOnClose) {
                try {
                    const tunnel::TunnelStreamControlMessage close{"stream_close", id_, errorSentence(failure)};
                    co_await writer.send(close);
                } catch (...) {
                }
            }
            co_return;
        }
        // Only TCP end of data sets `finished`. A zero-byte read without an end just loops.
        if (finished && transport_ == TunnelTransport::tcp) {
            if (notifyOnClose) {
                try {
                    const tunnel::TunnelStreamControlMessage end{"stream_end", id_, std::nullopt};
                    co_await writer.send(end);
                } catch (...) {
                }
            }
            co_return;
        }
    }
}

// ---- LocalForwarderRegistry ----

LocalForwarderRegistry::LocalForwarderRegistry(asio::any_io_executor executor, asio::any_io_executor blockingExecutor,
                                               StreamTargets targets, std::shared_ptr<TunnelFrameWriter> writer)
    : executor_(std::move(executor)), blockingExecutor_(std::move(blockingExecutor)), targets_(std::move(targets)),
      writer_(std::move(writer)), addresses_(std::make_shared<LocalAddresses>(executor_)),
      memory_(std::make_shared<MemoryBudget>(targets_.budgets.connectionBytes)),
      buffer_(std::make_unique_for_overwrite<char[]>(tunnel::maxStreamPayload)) {}

// Every exception is swallowed, so a failed control message never fails the caller's path.
asio::awaitable<void> LocalForwarderRegistry::sendControl(std::string type, std::string id,
                                                          std::optional<std::string> error) {
    try {
        const tunnel::TunnelStreamControlMessage message{std::move(type), std::move(id), std::move(error)};
        co_await writer_->send(message);
    } catch (...) {
    }
}

// The SSH port look-up that concurrent "stream_open"s to port 22 share.
struct LocalForwarderRegistry::SSHPortLookup {
    // The timer never expires by itself; finishing the lookup cancels it to wake every waiting
    // open.
    explicit SSHPortLookup(asio::any_io_executor executor) : finished(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer finished;
    bool ended = false;
    int port = 0;
    std::exception_ptr error;
};

asio::awaitable<std::pair<std::string, int>> LocalForwarderRegistry::localTarget(int port, TunnelTransport transport) {
    if (transport == TunnelTransport::tcp && port == 22 && targets_.vmName) {
        if (!targets_.sshLocalPort) throw LocalForwardingError::connectionFailed("The VM’s SSH port is unknown.");
        if (!sshLookup_) {
            // limactl runs off the I/O thread, once for all the opens that wait meanwhile.
            auto lookup = std::make_shared<SSHPortLookup>(executor_);
            sshLookup_ = lookup;
            asio::co_spawn(
                executor_,
                [self = shared_from_this(), lookup, find = targets_.sshLocalPort,
                 vmName = *targets_.vmName]() -> asio::awaitable<void> {
                    // Named, not a temporary: g++ 12 destroys capturing lambdas and braced
                    // aggregates that are temporaries of a co_await expression twice.
                    auto job = [find, vmName]() -> asio::awaitable<int> { co_return find(vmName); };
                    try {
                        // The blocking call runs on blockingExecutor_. Its exception, if any, is
                        // stored and rethrown into every waiting open.
                        lookup->port = co_await asio::co_spawn(self->blockingExecutor_, job, asio::use_awaitable);
                    } catch (...) {
                        lookup->error = std::current_exception();
                    }
                    lookup->ended = true;
                    // Clears the slot only if it still holds this lookup, so a later lookup stored
                    // there stays.
                    if (self->sshLookup_ == lookup) self->sshLookup_.reset();
                    // `ended` is set before the wake-up, so woken waiters leave their loop.
                    lookup->finished.cancel();
                },
                asio::detached);
        }
        // Each open keeps its own reference, since sshLookup_ may be reset while it waits.
        const auto lookup = sshLookup_;
        while (!lookup->ended) {
            boost::system::error_code ignored;
            co_await lookup->finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (lookup->error) std::rethrow_exception(lookup->error);
        co_return std::pair{std::string("127.0.0.1"), lookup->port};
    }
    co_return std::pair{targets_.localHost, port};
}

// Removes the map entry only if it belongs to this forwarder. A null forwarder, from an open that
// failed before creating one, removes nothing. notifyOnClose is cleared before cancel() so the
// reader does not send a second close.
void LocalForwarderRegistry::discard(const std::string& id, const std::shared_ptr<LocalForwarder>& forwarder) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second == forwarder) streams_.erase(it);
    if (forwarder) {
        forwarder->notifyOnClose = false;
        forwarder->cancel();
        dropWaiting(*forwarder);
    }
}

// A request is refused up front for a taken id or an out-of-range port, and these are not counted.
// Otherwise it counts in opening_ until it is registered in streams_ or fails.
asio::awaitable<void> LocalForwarderRegistry::open(tunnel::TunnelStreamOpenMessage message) {
    auto self = shared_from_this();
    const std::string id = message.id;
    if (streams_.count(id) != 0 || message.targetPort < 1 || message.targetPort > 65535) {
        co_await sendControl("stream_open_error", id, std::string("The requested stream is invalid."));
        co_return;
    }
    // Each stream holds a local socket: beyond the bound the process would run out of them.
    // Opens still looking up their target count too, so a flood of them stays bounded.
    if (streams_.size() + opening_ >= targets_.maxOpenStreams) {
        co_await sendControl("stream_open_error", id, std::string("Too many streams are open."));
        co_return;
    }
    struct Opening {
        std::size_t& count;
        bool counted = true;
        // `counted` makes done() idempotent. It runs at registration, on early return, after the
        // try and in the destructor, yet decrements once.
        void done() {
            if (counted) --count;
            counted = false;
        }
        ~Opening() { done(); }
    } opening{opening_};
    ++opening_;
    std::shared_ptr<LocalForwarder> forwarder;
    std::exception_ptr failure;
    try {
        const auto [host, port] = co_await localTarget(static_cast<int>(message.targetPort), message.transport);
        // The id may have been taken while the SSH port was looked up.
        if (streams_.count(id) != 0) {
            opening.done();
            co_await sendControl("stream_open_error", id, std::string("The requested stream is invalid."));
            co_return;
        }
        // Can throw invalidPort when a looked-up SSH port is out of range. The catch below turns
        // that into "stream_open_error".
        forwarder = std::make_shared<LocalForwarder>(executor_, id, message.transport, host, port);
        forwarder->connectTimeout_ = targets_.connectTimeout;
        forwarder->sendingBytes_ = targets_.budgets.sendingBytes;
        forwarder->connectionMemory_ = memory_;
        // The stream's budget is built with the connection's budget as its parent, and the spool
        // draws on the stream's budget.
        forwarder->memory_ = std::make_unique<MemoryBudget>(targets_.budgets.streamBytes, memory_.get());
        forwarder->waiting_ = std::make_unique<Spool>(*forwarder->memory_, targets_.spool);
        // Registered before connecting, so data arriving during the connect finds the stream and
        // waits in its spool. From here streams_.size() counts it, hence done().
        streams_[id] = forwarder;
        opening.done();
        co_await forwarder->start(*addresses_);
        // cancel() may come after start()'s last check, for example while the UDP socket opened.
        if (forwarder->cancelled()) throw LocalForwardingError::connectionFailed(cancelledText);
        const tunnel::TunnelStreamControlMessage opened{"stream_opened", id, std::nullopt};
        co_await writer_->send(opened);
    } catch (...) {
        failure = std::current_exception();
    }
    opening.done();
    if (failure) {
        // Only this open's own forwarder is removed: a newer stream with the same id stays.
        discard(id, forwarder);
        co_await sendControl("stream_open_error", id, errorSentence(failure));
        co_return;
    }
    // The coroutine lambda has no captures: self and forwarder are parameters, which the coroutine
    // frame keeps, while the lambda object is a temporary.
    spawn(id, forwarder, [](std::shared_ptr<LocalForwarderRegistry> self,
                 std::shared_ptr<LocalForwarder> forwarder) -> asio::awaitable<void> {
        co_await forwarder->forwardResponses(*self->writer_, self->buffer_.get());
        // Runs even when the stream was already removed or replaced. readerFinished() only erases
        // its own entry.
        self->readerFinished(forwarder->id(), forwarder);
    }(self, forwarder));
}

// The completion handler ignores a normal end. A failure is logged. With an owner, the stream is
// failed only if it still holds the id. Without one, a "stream_close" goes out only if no stream
// holds the id.
void LocalForwarderRegistry::spawn(std::string id, std::shared_ptr<LocalForwarder> owner, asio::awaitable<void> task) {
    asio::co_spawn(executor_, std::move(task),
                   [self = shared_from_this(), id = std::move(id),
                    owner = std::move(owner)](std::exception_ptr failure) {
                       if (!failure) return;
                       const std::string why = errorSentence(failure);
                       if (self->targets_.printError) self->targets_.printError(streamFailedSentence(id, why));
                       const auto it = self->streams_.find(id);
                       if (owner) {
                           // Only the task's own stream. One already gone was reported by
                           // whoever removed it, and its id may be a newer stream's, open or
                           // still opening: that one goes on.
                           if (it != self->streams_.end() && it->second == owner) self->fail(owner, why);
                       } else if (it == self->streams_.end()) {
                           asio::co_spawn(
                               self->executor_,
                               [self, id, why]() -> asio::awaitable<void> {
                                   co_await self->sendControl("stream_close", id, why);
                               },
                               asio::detached);
                       }
                   });
}

// Missing data, oversized data or an unknown id closes the stream with notification; for an
// unknown id close() does nothing. Empty data and data for a cancelled stream are dropped.
void LocalForwarderRegistry::receive(std::string_view id, std::optional<std::string_view> bytes) {
    auto it = streams_.find(id);
    if (!bytes || bytes->size() > tunnel::maxStreamPayload || it == streams_.end()) {
        close(std::string(id), true);
        return;
    }
    auto forwarder = it->second;
    if (forwarder->cancelled() || bytes->empty()) return;
    std::size_t taken = 0;
    // With nothing waiting ahead of them, the local socket takes what it can of the bytes now.
    if (!forwarder->draining_ && forwarder->established()) {
        try {
            taken = forwarder->writeNow(*bytes);
        } catch (const std::exception& e) {
            fail(forwarder, errorSentence(e));
            return;
        }
    }
    if (taken == bytes->size()) return;
    // Whatever the socket did not take, possibly all of it, is copied into the spool.
    if (!wait(forwarder, bytes->substr(taken))) {
        fail(forwarder, spoolFullSentence(forwarder->waiting_->refused()));
    }
}

// Discards first, silencing the reader and removing the entry; the explicit "stream_close" follows
// asynchronously. The id is copied before discard.
void LocalForwarderRegistry::fail(const std::shared_ptr<LocalForwarder>& forwarder, std::string sentence) {
    discard(forwarder->id(), forwarder);
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), id = forwarder->id(), sentence = std::move(sentence)]() -> asio::awaitable<void> {
            co_await self->sendControl("stream_close", id, sentence);
        },
        asio::detached);
}

// When the spool was empty, lastTaken_ restarts so the stuck clock measures from this data. The
// watcher and drain() are started only if not already running.
bool LocalForwarderRegistry::wait(const std::shared_ptr<LocalForwarder>& forwarder, std::string_view bytes) {
    Spool& waiting = *forwarder->waiting_;
    if (waiting.empty()) forwarder->lastTaken_ = std::chrono::steady_clock::now();
    const std::uint64_t before = waiting.size();
    bool kept = false;
    if (forwarder->transport() == TunnelTransport::udp) {
        // Datagrams keep their bounds: each waits behind its length.
        const auto length = static_cast<std::uint32_t>(bytes.size());
        // Big-endian 4-byte length: a 300-byte datagram is stored as 00 00 01 2C followed by 300
        // bytes, so the spool grows by 304.
        const char header[datagramHeaderBytes] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                                  static_cast<char>(length >> 8), static_cast<char>(length)};
        kept = waiting.append(std::string_view(header, sizeof header)) && waiting.append(bytes);
    } else {
        kept = waiting.append(bytes);
    }
    // Counted from the size change, so a header kept while its datagram was refused is counted
    // too; fail() then runs dropWaiting(), which subtracts the whole spool.
    waitingBytes_ += waiting.size() - before;
    if (!kept) return false;
    // Only a new high calls onWaitingHigh, so the callback sees a rising series.
    if (memory_->used() > memoryHigh_) {
        memoryHigh_ = memory_->used();
        if (targets_.onWaitingHigh) targets_.onWaitingHigh(memoryHigh_);
    }
    if (!watching_) {
        watching_ = true;
        asio::co_spawn(executor_, watchStuckStreams(), asio::detached);
    }
    if (!forwarder->draining_) {
        forwarder->draining_ = true;
        spawn(forwarder->id(), forwarder, drain(forwarder));
    }
    return true;
}

// Also cancels a queued half-close, so a dropped stream never half-closes later.
void LocalForwarderRegistry::dropWaiting(LocalForwarder& forwarder) {
    if (forwarder.waiting_) {
        waitingBytes_ -= forwarder.waiting_->size();
        forwarder.waiting_->clear();
    }
    forwarder.finishQueued_ = false;
}

// The std::min keeps `room` from wrapping when used exceeds limit: with limit 1000 and used 1200,
// room is 0. Memory counts as full when fewer bytes than one maximum frame are left, or than the
// whole limit if that is smaller.
bool LocalForwarderRegistry::memoryFull() const {
    const std::size_t room = memory_->limit() - std::min(memory_->used(), memory_->limit());
    return room < std::min(memory_->limit(), tunnel::maxStreamPayload);
}

// TCP writes the front of the spool, up to waitingWriteBytes, as far as the socket takes it. UDP
// reads the 4-byte length, then the datagram, both through buffer_, with no suspension before
// writeNow(). A header of 00 00 01 2C gives 300, so success consumes 304.
std::size_t LocalForwarderRegistry::writeWaiting(LocalForwarder& forwarder) {
    Spool& waiting = *forwarder.waiting_;
    char* const buffer = buffer_.get();
    std::size_t consumed = 0;
    if (forwarder.transport() == TunnelTransport::tcp) {
        consumed = forwarder.writeNow(waiting.view(0, buffer, sizes::waitingWriteBytes));
    } else {
        const std::string_view header = gather(waiting, 0, datagramHeaderBytes, buffer);
        // A short header or datagram means the spool no longer holds what wait() stored. The throw
        // ends drain() as a failure.
        if (header.size() != datagramHeaderBytes) throw LocalForwardingError::invalidPayload();
        std::size_t length = 0;
        for (const char byte : header) length = length << 8 | static_cast<unsigned char>(byte);
        const std::string_view datagram = gather(waiting, datagramHeaderBytes, length, buffer);
        if (datagram.size() != length) throw LocalForwardingError::invalidPayload();
        if (forwarder.writeNow(datagram) == length) consumed = datagramHeaderBytes + length;
    }
    // Any bytes taken count as the reader making progress for watchStuckStreams().
    if (consumed > 0) {
        waiting.consume(consumed);
        waitingBytes_ -= consumed;
        forwarder.lastTaken_ = std::chrono::steady_clock::now();
    }
    return consumed;
}

// Waits for the connect, then writes in turns of up to drainTurnBytes. After the spool empties it
// performs a queued half-close. On every exit it clears what is left and resets draining_, so
// receive() can write directly again.
asio::awaitable<void> LocalForwarderRegistry::drain(std::shared_ptr<LocalForwarder> forwarder) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await forwarder->waitUntilConnected();
        // The reader's clock starts once it can read.
        forwarder->lastTaken_ = std::chrono::steady_clock::now();
        while (!forwarder->waiting_->empty() && !forwarder->cancelled()) {
            std::size_t turn = 0;
            // `wrote` starts at 1 only to enter the loop. A turn ends when the socket takes
            // nothing, the turn budget is spent, or the spool is empty.
            for (std::size_t wrote = 1; wrote > 0 && turn < sizes::drainTurnBytes && !forwarder->waiting_->empty();) {
                wrote = writeWaiting(*forwarder);
                turn += wrote;
            }
            if (turn > 0) {
                // After progress, re-queues this coroutine so that other streams and the
                // connection's reads run between turns.
                co_await asio::post(executor_, asio::use_awaitable);
            } else {
                // Nothing was taken, so sleep until the socket can be written.
                co_await forwarder->waitWritable();
            }
        }
        if (forwarder->finishQueued_ && !forwarder->cancelled()) {
            forwarder->finishQueued_ = false;
            forwarder->finishWritingNow();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    dropWaiting(*forwarder);
    // Reset after the spool is cleared, so a stream seen with draining_ false has nothing waiting.
    forwarder->draining_ = false;
    // A stream that never opened is reported by its open ("stream_open_error") alone, and one
    // closed by someone else by whoever closed it; a local write failure is reported here.
    if (failure && forwarder->established() && !forwarder->cancelled()) {
        discard(forwarder->id(), forwarder);
        co_await sendControl("stream_close", forwarder->id(), errorSentence(failure));
    }
}

// Runs while any stream has data waiting. It ticks at stuckAfter/8, kept between 10 ms and 1 s: 30
// s gives 3750 ms, clamped to 1000 ms, and 40 ms gives 5 ms, raised to 10 ms. A stream is closed
// when it is over its own budget, or the connection's memory is full, and its reader took nothing
// for stuckAfter.
asio::awaitable<void> LocalForwarderRegistry::watchStuckStreams() {
    auto self = shared_from_this();
    const StreamBudgets& budgets = targets_.budgets;
    const auto period = std::clamp<std::chrono::milliseconds>(budgets.stuckAfter / 8, std::chrono::milliseconds(10),
                                                              std::chrono::milliseconds(1000));
    asio::steady_timer tick(executor_);
    while (waitingBytes_ > 0) {
        tick.expires_after(period);
        boost::system::error_code ignored;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        const auto now = std::chrono::steady_clock::now();
        const bool connectionFull = memoryFull();
        // Collected first, because fail() erases from streams_, which would break the loop over
        // it.
        std::vector<std::pair<std::shared_ptr<LocalForwarder>, bool>> stuck;
        for (const auto& [id, forwarder] : streams_) {
            // A stream still connecting has no reader yet; its connect time-out bounds it.
            if (!forwarder->waiting_ || forwarder->waiting_->empty() || forwarder->connecting_) continue;
            // A reader slower than the socket's buffer frees room for the next write still
            // takes data: what its side acknowledged says so.
            if (forwarder->readerTookMore()) forwarder->lastTaken_ = now;
            const bool overBudget = forwarder->waiting_->size() > budgets.streamBytes;
            if ((overBudget || connectionFull) && now - forwarder->lastTaken_ >= budgets.stuckAfter) {
                stuck.emplace_back(forwarder, overBudget);
            }
        }
        for (const auto& [forwarder, overBudget] : stuck) fail(forwarder, stuckStreamSentence(budgets, overBudget));
    }
    // Cleared once nothing waits, so the next wait() starts a new watcher.
    watching_ = false;
}

// An unknown id is ignored. A stream still connecting gets a drain() just for the queued
// half-close, which waits for the connect. A failed immediate half-close fails the stream.
void LocalForwarderRegistry::finishWriting(const std::string& id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto forwarder = it->second;
    // After the data still waiting, or once the stream is connected.
    if (forwarder->draining_ || forwarder->connecting_) {
        forwarder->finishQueued_ = true;
        if (!forwarder->draining_) {
            forwarder->draining_ = true;
            spawn(forwarder->id(), forwarder, drain(forwarder));
        }
        return;
    }
    try {
        forwarder->finishWritingNow();
    } catch (const std::exception& e) {
        fail(forwarder, errorSentence(e));
    }
}

// Removes the stream whoever holds it. `notify` decides whether its reader reports the close with
// a "stream_close".
void LocalForwarderRegistry::close(const std::string& id, bool notify) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto forwarder = it->second;
    streams_.erase(it);
    forwarder->notifyOnClose = notify;
    forwarder->cancel();
    dropWaiting(*forwarder);
}

// After the move, clear() leaves streams_ empty rather than in a moved-from state. Readers that
// end later find no entry to erase.
void LocalForwarderRegistry::closeAll() {
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, forwarder] : streams) {
        forwarder->notifyOnClose = false;
        forwarder->cancel();
        dropWaiting(*forwarder);
    }
}

// Erases only this forwarder's entry, since a newer stream may hold the id.
void LocalForwarderRegistry::readerFinished(const std::string& id, const std::shared_ptr<LocalForwarder>& forwarder) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second == forwarder) streams_.erase(it);
    // The reader has ended, so its socket is closed whichever way the stream was removed.
    forwarder->notifyOnClose = false;
    forwarder->cancel();
    dropWaiting(*forwarder);
}

}  // namespace tessaron::cli
