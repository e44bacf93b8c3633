#pragma once
// The TCP and UDP streams that the edge opens over one tunnel connection. The registry
// maps stream ids to forwarders; each forwarder owns one local socket and, once open,
// a reader that pumps what the local side sends back into the tunnel. Data from the edge
// is written to the local socket at once when it takes it; what it does not take waits in
// the stream's own spool (memory, then disk), in order, and the connection reads on
// without waiting: a local reader that stops holds up neither the other streams nor the
// connection's frames (see StreamBudgets for the bounds). Everything runs on the
// connection's I/O thread; blocking look-ups run on the blocking executor.

#include "cli/edge/spool.h"
#include "cli/edge/stream_budgets.h"
#include "cli/edge/tunnel_frame_writer.h"
#include "host/error.h"
#include "panel/tunnel_messages.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaron::cli {

class LocalForwardingError : public Error {
public:
    enum class Kind { connectionFailed, invalidPort, invalidPayload };
    static LocalForwardingError connectionFailed(const std::string& text) { return {Kind::connectionFailed, text}; }
    static LocalForwardingError invalidPort() { return {Kind::invalidPort, "The requested guest port is invalid."}; }
    static LocalForwardingError invalidPayload() {
        return {Kind::invalidPayload, "The tunnel sent an invalid data frame."};
    }
    Kind kind() const noexcept { return kind_; }

private:
    LocalForwardingError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
    Kind kind_;
};

// An error as a user sentence: a system error by its message alone, never with the
// library's source location that its what() carries.
std::string sentence(const boost::system::error_code& ec);
std::string errorSentence(const std::exception& error);
std::string errorSentence(std::exception_ptr error);

// The addresses of the local host, looked up once per tunnel connection instead of once
// per stream or request; a numeric address needs no look-up.
class LocalAddresses {
public:
    explicit LocalAddresses(boost::asio::any_io_executor executor);
    // Throws LocalForwardingError when the name cannot be looked up.
    boost::asio::awaitable<std::vector<boost::asio::ip::address>> lookUp(std::string host);

private:
    boost::asio::any_io_executor executor_;
    std::map<std::string, std::vector<boost::asio::ip::address>> known_;
};

// Where the streams of one helper go.
struct StreamTargets {
    std::string localHost = "127.0.0.1";
    std::optional<std::string> vmName;
    // The loopback port that Lima forwards to the guest's SSH server (blocking; may throw).
    std::function<int(const std::string& vmName)> sshLocalPort;
    std::chrono::milliseconds connectTimeout{30'000};
    // Streams open at once (each holds a local socket); a "stream_open" beyond this is refused.
    std::size_t maxOpenStreams = 1000;
    StreamBudgets budgets;
    // Where data that does not fit in memory waits; null: nowhere, it is refused as when
    // the disk budget is in use.
    std::shared_ptr<SpoolDirectory> spool;
    // Called with the bytes held in memory for local readers whenever that total reaches a
    // new high (tests).
    std::function<void(std::size_t)> onWaitingHigh;
    // The helper's error log (a stream whose task failed in the helper says so).
    std::function<void(const std::string&)> printError;
};

class LocalForwarder : public std::enable_shared_from_this<LocalForwarder> {
public:
    LocalForwarder(boost::asio::any_io_executor executor, std::string id, tunnel::TunnelTransport transport,
                   std::string host, int port);

    const std::string& id() const { return id_; }
    tunnel::TunnelTransport transport() const { return transport_; }

    boost::asio::awaitable<void> start(LocalAddresses& addresses);
    // Writes what the connected socket takes now without waiting: the number of bytes
    // taken (a datagram is taken whole or not at all); throws when the socket fails.
    std::size_t writeNow(std::string_view bytes);
    // Waits until a write will not block; throws when the stream was cancelled or failed.
    boost::asio::awaitable<void> waitWritable();
    // Half-closes a TCP stream towards the local side (nothing for UDP).
    void finishWritingNow();
    // Waits until a read will not block (data, end of data or an error).
    boost::asio::awaitable<void> waitReadable();
    // Waits until the socket is ready for `what`; throws when the stream was cancelled or failed.
    boost::asio::awaitable<void> waitFor(boost::asio::socket_base::wait_type what);
    // Then reads once into `buffer` (room for tunnel::maxStreamPayload bytes): the number of
    // bytes and whether the local side finished sending; throws when the read fails.
    std::pair<std::size_t, bool> readNow(char* buffer);
    boost::asio::awaitable<void> forwardResponses(TunnelFrameWriter& writer, char* readBuffer);

    // Waits while start() is still connecting; throws when the stream was cancelled.
    boost::asio::awaitable<void> waitUntilConnected();

    // Closes the socket; pending operations fail. Idempotent.
    void cancel();
    bool cancelled() const { return cancelled_; }
    bool established() const { return established_; }
    bool notifyOnClose = true;

private:
    boost::asio::any_io_executor executor_;
    std::string id_;
    tunnel::TunnelTransport transport_;
    std::string host_;
    int port_;
    boost::asio::ip::tcp::socket tcp_;
    boost::asio::ip::udp::socket udp_;
    bool cancelled_ = false;
    // Until start() has ended, data from the edge waits for the connection.
    bool connecting_ = true;
    bool established_ = false;  // start() succeeded
    boost::asio::steady_timer connected_;  // cancelled when start() ends
    std::chrono::milliseconds connectTimeout_{30'000};
    std::size_t sendingBytes_ = StreamBudgets{}.sendingBytes;
    // Data from the edge the socket has not taken yet, in memory within the stream's own
    // budget (within the connection's), then on disk; written by the registry's drain(),
    // and not empty only while that runs. A UDP datagram waits behind its length (4 bytes).
    std::shared_ptr<MemoryBudget> connectionMemory_;  // outlives the stream's budget
    std::unique_ptr<MemoryBudget> memory_;
    std::unique_ptr<Spool> waiting_;
    bool draining_ = false;
    bool finishQueued_ = false;  // half-close once the waiting data is written
    // When the local reader last took waiting bytes (the socket took some, or its side
    // acknowledged more), or when data last began to wait.
    std::chrono::steady_clock::time_point lastTaken_;
    // Of a TCP stream: the bytes the socket took, and how many of them the reader's side had
    // acknowledged when last looked at.
    std::size_t written_ = 0;
    std::size_t acknowledged_ = 0;
    // True when the reader's side acknowledged more since the last look.
    bool readerTookMore();
    friend class LocalForwarderRegistry;
};

class LocalForwarderRegistry : public std::enable_shared_from_this<LocalForwarderRegistry> {
public:
    LocalForwarderRegistry(boost::asio::any_io_executor executor, boost::asio::any_io_executor blockingExecutor,
                           StreamTargets targets, std::shared_ptr<TunnelFrameWriter> writer);

    boost::asio::awaitable<void> open(tunnel::TunnelStreamOpenMessage message);
    // Runs a task of the stream `id` (its open, its reader, the writing of its waiting data)
    // on its own: what escapes the task is not dropped, the log says so, and the task's own
    // stream, `owner`, is closed with a "stream_close" that says why while it holds its id
    // (for an open, whose stream is not yet made, `owner` is none: one is sent when no stream
    // holds the id).
    void spawn(std::string id, std::shared_ptr<LocalForwarder> owner, boost::asio::awaitable<void> task);
    // Data for a stream, Base64-decoded (nullopt: the data was invalid). Returns at once:
    // what the local socket does not take now waits in the stream's spool (a copy, so the
    // bytes need to stay valid only until this returns).
    void receive(std::string_view id, std::optional<std::string_view> bytes);
    // The edge's end of data: the half-close, at once or after the data still waiting.
    void finishWriting(const std::string& id);
    void close(const std::string& id, bool notify);
    void closeAll();
    void readerFinished(const std::string& id, const std::shared_ptr<LocalForwarder>& forwarder);
    boost::asio::awaitable<std::pair<std::string, int>> localTarget(int port, tunnel::TunnelTransport transport);

    std::size_t size() const { return streams_.size(); }
    // The stream that holds `id`, or none.
    std::shared_ptr<LocalForwarder> stream(std::string_view id) const {
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }
    LocalAddresses& addresses() { return *addresses_; }

private:
    boost::asio::awaitable<void> sendControl(std::string type, std::string id, std::optional<std::string> error);
    void discard(const std::string& id, const std::shared_ptr<LocalForwarder>& forwarder);
    // Closes a stream with a "stream_close" that says why.
    void fail(const std::shared_ptr<LocalForwarder>& forwarder, std::string sentence);
    // Writes a stream's waiting data in order, then its half-close if one was asked for.
    boost::asio::awaitable<void> drain(std::shared_ptr<LocalForwarder> forwarder);
    // Writes what the local socket takes now of the front of the waiting data (a datagram
    // whole or not at all): the number of bytes it took.
    std::size_t writeWaiting(LocalForwarder& forwarder);
    // Keeps `bytes` waiting for the stream's reader; false when there is no room for them.
    bool wait(const std::shared_ptr<LocalForwarder>& forwarder, std::string_view bytes);
    void dropWaiting(LocalForwarder& forwarder);
    // The connection's memory has no room for one more frame.
    bool memoryFull() const;
    // While data waits: closes the streams whose local readers are stuck (see StreamBudgets).
    boost::asio::awaitable<void> watchStuckStreams();

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor blockingExecutor_;
    StreamTargets targets_;
    std::shared_ptr<TunnelFrameWriter> writer_;
    std::map<std::string, std::shared_ptr<LocalForwarder>, std::less<>> streams_;
    std::size_t opening_ = 0;  // opens counted against the bound and not yet in streams_
    struct SSHPortLookup;
    std::shared_ptr<SSHPortLookup> sshLookup_;  // while one runs
    std::shared_ptr<LocalAddresses> addresses_;
    // What all streams hold in memory for their readers, within connectionBytes.
    std::shared_ptr<MemoryBudget> memory_;
    std::size_t memoryHigh_ = 0;
    std::uint64_t waitingBytes_ = 0;  // all streams' waiting data, in memory and on disk
    bool watching_ = false;           // watchStuckStreams() runs
    // One buffer for every stream: a read from the local socket and the encoding of its
    // frame, or a read of waiting data from disk and its write to the local socket, happen
    // without a suspension in between.
    std::unique_ptr<char[]> buffer_;
};

}  // namespace tessaron::cli
