// The relay stand-in's keepalive and read rate, as a plain WebSocket client in the helper's
// place sees them: pings answered keep the connection, a helper that stops reading is failed
// with 1011 "keepalive ping timeout", pongs the relay itself held up are not late, and a
// read rate slows the helper's writes while its pongs still get through.

#include "host/json.h"
#include "panel/tunnel_messages.h"
#include "support/edge_process.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessaron {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using testing::EdgeProcess;
using Clock = std::chrono::steady_clock;

constexpr int pingIntervalMs = 200;
constexpr int pongDeadlineMs = 1000;

std::vector<std::string> keepaliveArguments(int deadlineMs = pongDeadlineMs) {
    return {"--ping-interval-ms", std::to_string(pingIntervalMs), "--pong-deadline-ms", std::to_string(deadlineMs)};
}

std::int64_t stateField(const EdgeProcess& edge, const char* name) {
    return json::int64(json::parseObject(edge.state()), name);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A WebSocket client in the helper's place, on a thread of its own. It reads (and so answers
// the relay's pings) only once told to, and writes the messages it is given in order, as
// Beast does by default: in small frames, with control frames between them.
class Peer {
public:
    explicit Peer(int port, int sendBuffer = 0) : ws_(io_) {
        auto& socket = ws_.next_layer();
        socket.open(tcp::v4());
        if (sendBuffer > 0) socket.set_option(tcp::socket::send_buffer_size(sendBuffer));
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        ws_.handshake("127.0.0.1", "/tunnel");
        fd_ = socket.native_handle();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Peer() {
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            ws_.next_layer().close(ignored);
        });
        work_.reset();
        thread_.join();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // From now on every message is read, until the connection ends.
    void keepReading() {
        asio::post(io_, [this] { readNext(); });
    }
    void send(std::string message) {
        asio::post(io_, [this, message = std::move(message)]() mutable {
            outbox_.push_back(std::move(message));
            if (outbox_.size() == 1) writeNext();
        });
    }

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    // The close frame the relay sent, once the connection ended.
    std::optional<websocket::close_reason> closeReceived() const {
        std::lock_guard lock(mutex_);
        return closeReceived_;
    }
    // Bytes written to the socket that the relay has not acknowledged yet.
    int unacknowledgedBytes() const {
        int queued = 0;
        return ioctl(fd_, SIOCOUTQ, &queued) == 0 ? queued : 0;
    }

private:
    void readNext() {
        ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
            std::lock_guard lock(mutex_);
            if (ec) {
                closeReceived_ = ws_.reason();
                return;
            }
            messages_.push_back(beast::buffers_to_string(buffer_.data()));
            buffer_.consume(buffer_.size());
            readNext();
        });
    }
    void writeNext() {
        ws_.async_write(asio::buffer(outbox_.front()), [this](boost::system::error_code ec, std::size_t) {
            outbox_.pop_front();
            {
                std::lock_guard lock(mutex_);
                ++written_;
            }
            if (!ec && !outbox_.empty()) writeNext();
        });
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    websocket::stream<tcp::socket> ws_;
    int fd_ = -1;
    std::thread thread_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;  // of the io thread
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::size_t written_ = 0;
    std::optional<websocket::close_reason> closeReceived_;
};

TEST(EdgeRelayKeepalive, AHelperThatAnswersThePingsStaysConnected) {
    EdgeProcess edge(keepaliveArguments());
    Peer peer(edge.wsPort());
    peer.keepReading();
    // Eight rounds: well past an interval and a deadline.
    ASSERT_TRUE(EdgeProcess::waitFor([&] { return stateField(edge, "pings") >= 8; }));
    const auto state = json::parseObject(edge.state());
    EXPECT_GE(json::int64(state, "pongs"), json::int64(state, "pings") - 1);
    EXPECT_EQ(json::int64(state, "pingTimeouts"), 0);
    EXPECT_TRUE(json::boolean(state, "connected"));
    EXPECT_EQ(json::int64(state, "connections"), 1);
    EXPECT_FALSE(peer.closeReceived());
}

TEST(EdgeRelayKeepalive, AHelperThatStopsReadingIsFailedWith1011AfterTheDeadline) {
    EdgeProcess edge(keepaliveArguments());
    const auto start = Clock::now();
    Peer peer(edge.wsPort());  // reads nothing, so no ping is answered
    // The first ping goes out an interval after the handshake; the deadline runs from it.
    // Past both, a loaded machine gets some seconds more.
    const double slack = 5;
    ASSERT_TRUE(EdgeProcess::waitFor([&] { return stateField(edge, "pingTimeouts") == 1; },
                                     (pingIntervalMs + pongDeadlineMs) / 1000.0 + slack));
    EXPECT_GE(secondsSince(start), (pingIntervalMs + pongDeadlineMs) / 1000.0);
    EXPECT_TRUE(EdgeProcess::waitFor([&] { return !edge.connected(); }));
    EXPECT_GE(stateField(edge, "pings"), 1);
    EXPECT_EQ(stateField(edge, "pongs"), 0);

    // What the relay sent before it closed: the close frame a WebSocket library sends.
    peer.keepReading();
    ASSERT_TRUE(EdgeProcess::waitFor([&] { return peer.closeReceived().has_value(); }));
    EXPECT_EQ(peer.closeReceived()->code, websocket::close_code::internal_error);
    EXPECT_EQ(peer.closeReceived()->reason, "keepalive ping timeout");
    EXPECT_EQ(stateField(edge, "pingTimeouts"), 1);
}

// The relay stops reading the helper on purpose while its public clients are slow; the pong
// that waits behind that is not the helper's fault. Here the public client reads nothing,
// the connection's budget fills, and the relay holds back for seconds (far past the pong
// deadline) until it closes the stuck stream and reads on.
TEST(EdgeRelayKeepalive, PongsHeldUpWhileTheRelayHoldsBackFromReadingAreNotLate) {
    constexpr std::size_t connectionBudget = 1u << 20;
    auto arguments = keepaliveArguments();
    arguments.insert(arguments.end(), {"--connection-budget", std::to_string(connectionBudget), "--stream-budget",
                                       "524288", "--stuck-after-ms", "4000", "--no-frame-log"});
    EdgeProcess edge(arguments);
    Peer peer(edge.wsPort());
    peer.keepReading();

    const int port = edge.tcpPort();
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    const int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    std::string id;
    ASSERT_TRUE(EdgeProcess::waitFor([&] {
        for (const auto& message : peer.messages()) {
            if (tunnel::decodeKind(message).type == "stream_open") id = tunnel::decodeStreamOpen(message).id;
        }
        return !id.empty();
    }));
    peer.send(tunnel::encode(tunnel::TunnelStreamControlMessage{"stream_opened", id, std::nullopt}));
    const std::string payload(tunnel::maxStreamPayload, 'd');
    const std::size_t parts = 32;  // 8 MiB: the budget and every buffer on the way fill
    for (std::size_t i = 0; i < parts; ++i) peer.send(tunnel::encodeStreamData(id, payload));

    ASSERT_TRUE(EdgeProcess::waitFor([&] { return stateField(edge, "stuckStreams") == 1; }));
    ASSERT_TRUE(EdgeProcess::waitFor([&] { return peer.written() == parts + 1; }));
    const auto pongsAfter = stateField(edge, "pongs");
    EXPECT_TRUE(EdgeProcess::waitFor([&] { return stateField(edge, "pongs") > pongsAfter; }));
    const auto state = json::parseObject(edge.state());
    EXPECT_GE(static_cast<std::size_t>(json::int64(state, "waitingHigh")), connectionBudget);
    EXPECT_EQ(json::int64(state, "pingTimeouts"), 0);
    EXPECT_TRUE(json::boolean(state, "connected"));
    EXPECT_EQ(json::int64(state, "connections"), 1);
    close(client);
}

// The relay reads the helper's socket at the rate: a message written in one piece takes about
// its size over the rate to leave the helper (only a lower bound is checked: a loaded machine
// only makes it slower), and the pongs between its frames still arrive in time.
TEST(EdgeRelayKeepalive, TheReadRateSlowsTheHelpersWritesAndPongsStillArrive) {
    constexpr std::size_t rate = 1u << 20;
    constexpr std::size_t size = 2u << 20;
    // What the helper's and the relay's kernel buffers take at once, and a slice more.
    constexpr std::size_t buffered = 512u << 10;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::size_t> rateBeforeWriting;  // set through the admin API
        std::optional<std::size_t> rateWhileWriting;
        double atLeastSeconds;
    };
    const std::vector<Case> cases = {
        {"--read-rate", {"--read-rate", std::to_string(rate)}, std::nullopt, std::nullopt,
         static_cast<double>(size - buffered) / rate},
        {"set on the live connection", {}, rate, std::nullopt, static_cast<double>(size - buffered) / rate},
        // At 1 KiB/s the message would take half an hour: only the lifted rate lets it through.
        {"lifted while writing", {"--read-rate", "1024"}, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto arguments = keepaliveArguments(3000);
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EdgeProcess edge(arguments);
        // A small send buffer, so that the write ends when the relay has read nearly all of it.
        Peer peer(edge.wsPort(), 64 << 10);
        peer.keepReading();
        ASSERT_TRUE(EdgeProcess::waitFor([&] { return edge.connected(); }));
        if (c.rateBeforeWriting) edge.setReadRate(*c.rateBeforeWriting);

        const auto start = Clock::now();
        peer.send(std::string(size, 'x'));
        if (c.rateWhileWriting) {
            // The message is on its way (the socket holds part of it), and the rate holds it.
            ASSERT_TRUE(EdgeProcess::waitFor([&] { return peer.unacknowledgedBytes() > 0 || peer.written() > 0; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(peer.written(), 0u);
            edge.setReadRate(*c.rateWhileWriting);
        }
        ASSERT_TRUE(EdgeProcess::waitFor([&] { return peer.written() == 1; }, 60));
        EXPECT_GE(secondsSince(start), c.atLeastSeconds);

        // The relay got the whole message, and the pings kept being answered.
        ASSERT_TRUE(EdgeProcess::waitFor([&] {
            const auto frames = edge.frames();
            return !frames.empty() && frames.back().size() == size;
        }));
        const auto state = json::parseObject(edge.state());
        EXPECT_GE(json::int64(state, "pongs"), 1);
        EXPECT_EQ(json::int64(state, "pingTimeouts"), 0);
        EXPECT_TRUE(json::boolean(state, "connected"));
    }
}

}  // namespace
}  // namespace tessaron
