// The stream registry on its own I/O loop, with a frame writer whose socket the test can
// hold, and local sockets the test reads (or does not read) itself.

#include "cli/edge/stream_forwarders.h"
#include "cli/edge/tunnel_sizes.h"

#include "host/base64.h"
#include "panel/tunnel_messages.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tessaron;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A listening loopback socket; `receiveBuffer` > 0 makes accepted sockets' buffers small.
int listeningSocket(int& port, int receiveBuffer = 0) {
    const int fd = tessaron::testing::boundLoopbackSocket(SOCK_STREAM, port);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    listen(fd, 8);
    return fd;
}

// Bytes that differ from one position to the next, so that data out of order shows.
std::string bulk(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 8));
    return bytes;
}

int acceptWithin(int fd, int seconds) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, seconds * 1000) <= 0) return -1;
    return accept(fd, nullptr, nullptr);
}

// A registry whose frames go to `frames`; while `hold` is set the writer's socket takes nothing.
struct Harness {
    explicit Harness(cli::StreamTargets targets = {}) : targets(std::move(targets)) {}
    cli::StreamTargets targets;
    asio::io_context io;
    std::vector<std::string> frames;
    bool hold = false;
    asio::steady_timer released{io, asio::steady_timer::time_point::max()};
    std::shared_ptr<cli::TunnelFrameWriter> writer = std::make_shared<cli::TunnelFrameWriter>(
        io.get_executor(), [this](const std::string& text) -> asio::awaitable<void> {
            while (hold) {
                boost::system::error_code ignored;
                co_await released.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            frames.push_back(text);
        },
        [this](bool hold) { batching.emplace_back(hold, frames.size()); });
    // Each call of the writer's batching hook, with the number of frames written by then.
    std::vector<std::pair<bool, std::size_t>> batching;
    // Where the VM's SSH port is looked up.
    asio::thread_pool blocking{1};
    std::shared_ptr<cli::LocalForwarderRegistry> registry =
        std::make_shared<cli::LocalForwarderRegistry>(io.get_executor(), blocking.get_executor(), targets, writer);

    void release() {
        hold = false;
        released.cancel();
    }
    // Runs the loop until `condition` holds, at most 20 s.
    template <class Condition>
    bool runUntil(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
        return condition();
    }
    std::vector<std::string> types() const {
        std::vector<std::string> found;
        for (const auto& frame : frames) found.push_back(tunnel::decodeKind(frame).type);
        return found;
    }
    void open(const std::string& id, int port, tunnel::TunnelTransport transport = tunnel::TunnelTransport::tcp) {
        registry->spawn(id, nullptr, registry->open({"stream_open", id, transport, port}));
    }
};

}  // namespace

TEST(StreamForwarders, ANotifiedCloseWhileTheReaderWaitsOnTheWriterIsStillReported) {
    int port = 0;
    const int listener = listeningSocket(port);
    Harness h;
    h.open("s", port);
    ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 1; }));
    const int local = acceptWithin(listener, 20);
    ASSERT_GE(local, 0);

    // The guest's data is read, and its frame waits for the held socket.
    h.hold = true;
    ASSERT_EQ(write(local, "hello", 5), 5);
    ASSERT_TRUE(h.runUntil([&] { return h.writer->unwrittenBytes() > 0; }));
    // Invalid data from the edge closes the stream with notification meanwhile.
    h.registry->receive("s", std::nullopt);
    h.io.run_for(50ms);
    h.release();
    ASSERT_TRUE(h.runUntil([&] { return h.frames.size() >= 3; }));
    h.io.run_for(100ms);
    EXPECT_EQ(h.types(), (std::vector<std::string>{"stream_opened", "stream_data", "stream_close"}));
    close(local);
    close(listener);
}

// Whatever escapes a stream's task is not dropped: the task's own stream is closed with a
// "stream_close" that says why, and the log says so; a newer stream that took the id of a
// closed one goes on when a task of the old one fails, open or still opening.
TEST(StreamForwarders, AFailureEscapingAStreamsTaskClosesTheStreamWithAReason) {
    int port = 0;
    const int listener = listeningSocket(port);
    std::vector<std::string> log;
    cli::StreamTargets targets;
    targets.printError = [&](const std::string& line) { log.push_back(line); };
    // The VM's SSH port is found once the test says so.
    std::promise<void> sshFound;
    targets.vmName = "vm";
    targets.sshLocalPort = [&, found = sshFound.get_future().share()](const std::string&) {
        found.wait_for(20s);
        return port;
    };
    Harness h(targets);
    const auto failing = [] {
        return []() -> asio::awaitable<void> { throw std::length_error("field value too large"); co_return; }();
    };
    h.open("s", port);
    ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 1; }));
    const auto old = h.registry->stream("s");
    h.registry->close("s", false);
    h.open("s", port);
    ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 2; }));
    h.registry->spawn("s", old, failing());
    ASSERT_TRUE(h.runUntil([&] { return !log.empty(); }));
    EXPECT_EQ(h.registry->size(), 1u);
    h.registry->spawn("s", h.registry->stream("s"), failing());
    ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 3 && h.registry->size() == 0; }));
    // An open's task, whose stream is gone.
    h.registry->spawn("s", nullptr, failing());
    h.io.restart();
    ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 4; }));
    EXPECT_EQ(h.types(), (std::vector<std::string>{"stream_opened", "stream_opened", "stream_close", "stream_close"}));
    EXPECT_EQ(tunnel::decodeStreamControl(h.frames[2]).error, "field value too large");
    EXPECT_EQ(log, std::vector<std::string>(3, cli::streamFailedSentence("s", "field value too large")));
    EXPECT_EQ(h.registry->size(), 0u);

    // The edge closes "t" and opens it again to the VM's SSH port; a task of the old "t" fails
    // while the new one waits for that port: the new one alone is reported, as opened.
    h.io.restart();
    h.open("t", port);
    ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 5; }));
    const auto closed = h.registry->stream("t");
    h.registry->close("t", false);
    h.open("t", 22);
    h.registry->spawn("t", closed, failing());
    ASSERT_TRUE(h.runUntil([&] { return log.size() == 4; }));
    sshFound.set_value();
    ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 6; }));
    EXPECT_EQ(tunnel::decodeStreamControl(h.frames[5]).type, "stream_opened");
    h.registry->closeAll();
    close(listener);
}

// Data its reader does not take waits in memory up to the stream's budget, then on disk,
// while every call returns at once; once the reader reads, it arrives whole and in order,
// then the end of data, and the memory and disk are given back. A reader that takes a little
// at a time, slower than its socket's buffer frees room for a write, is not stuck.
TEST(StreamForwarders, DataALocalReaderDoesNotTakeWaitsInMemoryThenOnDiskAndArrivesWhole) {
    int port = 0;
    const int listener = listeningSocket(port, 4096);
    tessaron::testing::TempDir dir;
    cli::StreamTargets targets;
    targets.budgets.streamBytes = 1u << 20;
    targets.budgets.connectionBytes = 4u << 20;
    targets.budgets.stuckAfter = 1s;
    targets.spool = std::make_shared<cli::SpoolDirectory>(dir / "spool", cli::SpoolLimits{64u << 20, 0});
    std::size_t high = 0;
    targets.onWaitingHigh = [&](std::size_t bytes) { high = bytes; };
    Harness h(targets);
    h.open("s", port);
    ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 1; }));
    const int local = acceptWithin(listener, 20);
    ASSERT_GE(local, 0);

    // 60 frames of 256 KiB, each with its own bytes, then the end of data, while nobody reads.
    std::string expected;
    for (int i = 0; i < 60; ++i) {
        std::string frame(tunnel::maxStreamPayload, static_cast<char>('a' + i % 26));
        frame[0] = static_cast<char>(i);
        expected += frame;
        h.registry->receive("s", std::string_view(frame));
    }
    h.registry->finishWriting("s");
    EXPECT_LE(high, targets.budgets.streamBytes);
    EXPECT_GE(high, targets.budgets.streamBytes - tunnel::maxStreamPayload);
    EXPECT_GT(targets.spool->used(), 8u << 20);

    // The stuck clock runs from when data began to wait, and the loop that watches it runs
    // only below: it starts once the reader has taken its first bytes (those the socket
    // took at once), so that a late start of the reader's thread does not count against it.
    std::string received;
    std::atomic<int> reads{0};
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        char buffer[65536];
        for (int slow = 30;; --slow) {
            // For 3 s (three times the stuck limit), 4 KiB each 100 ms; then as fast as it comes.
            if (slow > 0) std::this_thread::sleep_for(100ms);
            pollfd entry{local, POLLIN, 0};
            if (poll(&entry, 1, 20000) <= 0) break;
            const ssize_t n = read(local, buffer, slow > 0 ? 4096 : sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
            ++reads;
        }
        readerDone = true;
    });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (reads == 0 && !readerDone && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    h.runUntil([&] { return readerDone.load(); });  // the half-close ends the reader
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "bytes out of order";
    EXPECT_EQ(targets.spool->used(), 0u);
    EXPECT_EQ(h.types(), (std::vector<std::string>{"stream_opened"}));
    close(local);
    close(listener);
}

// A UDP stream's datagrams that wait (here for the local host's name to be looked up), in
// memory and on disk, reach the service one by one, each whole.
TEST(StreamForwarders, DatagramsThatWaitKeepTheirBounds) {
    // Either of the local host's addresses reaches the service.
    const int service = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(service, 0);
    const int no = 0;
    setsockopt(service, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(service, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    getsockname(service, reinterpret_cast<sockaddr*>(&address), &length);
    tessaron::testing::TempDir dir;
    cli::StreamTargets targets;
    targets.localHost = "localhost";
    targets.budgets.streamBytes = 16;
    targets.spool = std::make_shared<cli::SpoolDirectory>(dir / "spool", cli::SpoolLimits{64u << 20, 0});
    Harness h(targets);
    h.open("u", ntohs(address.sin6_port), tunnel::TunnelTransport::udp);
    while (h.registry->size() == 0 && h.io.run_one_for(20s) > 0) {
    }
    const std::vector<std::string> datagrams = {"one", "two!!", bulk(60000), "four"};
    for (const auto& datagram : datagrams) h.registry->receive("u", std::string_view(datagram));
    EXPECT_GT(targets.spool->used(), 0u);  // the large one and those behind it wait on disk
    ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 1; }));

    std::vector<std::string> received;
    char buffer[65536];
    while (received.size() < datagrams.size()) {
        if (!h.runUntil([&] { pollfd entry{service, POLLIN, 0}; return poll(&entry, 1, 0) > 0; })) break;
        const ssize_t n = recv(service, buffer, sizeof buffer, 0);
        if (n < 0) break;
        received.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received, datagrams);
    EXPECT_EQ(targets.spool->used(), 0u);
    close(service);
}

// Frames that queue up behind a slow write leave as one burst: the socket holds partial
// packets from the first queued frame until the queue is empty; a lone frame is not held.
// Each caller goes on once its own frame is written, whatever waits behind it.
TEST(TunnelFrameWriter, HoldsPartialPacketsOnlyWhileFramesWaitInTurn) {
    Harness h;
    // Each sender, with the number of frames written when it went on.
    std::vector<std::pair<std::string, std::size_t>> finished;
    auto send = [&](std::string id) {
        asio::co_spawn(
            h.io,
            [&, id]() -> asio::awaitable<void> {
                // Named, not a temporary of the co_await expression (g++ 12 would destroy it twice).
                const tunnel::TunnelStreamControlMessage message{"stream_end", id, std::nullopt};
                co_await h.writer->send(message);
                finished.emplace_back(id, h.frames.size());
            },
            asio::detached);
    };
    send("alone");
    ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 1; }));
    EXPECT_TRUE(h.batching.empty());

    h.io.restart();
    h.hold = true;
    // Once all three count as unwritten (each with its task), "a" is in the held sink and "b" and "c" wait their turn.
    std::size_t queued = 0;
    for (const char* id : {"a", "b", "c"}) {
        send(id);
        queued += tunnel::encode(tunnel::TunnelStreamControlMessage{"stream_end", id, std::nullopt}).size() +
                  cli::sizes::sendingTaskBytes;
    }
    ASSERT_TRUE(h.runUntil([&] { return h.writer->unwrittenBytes() == queued; }));
    h.release();
    ASSERT_TRUE(h.runUntil([&] { return finished.size() == 4; }));
    const std::vector<std::pair<bool, std::size_t>> expected = {{true, 2}, {false, 4}};
    EXPECT_EQ(h.batching, expected);
    const std::vector<std::pair<std::string, std::size_t>> order = {{"alone", 1}, {"a", 2}, {"b", 3}, {"c", 4}};
    EXPECT_EQ(finished, order);
}

// Data that finds no room on disk (the helper's disk budget in use, or no folder at all)
// closes its stream with a reason, and the local socket with it; the disk is given back.
TEST(StreamForwarders, DataThatFindsNoRoomClosesItsStreamWithAReason) {
    tessaron::testing::TempDir dir;
    const auto small = std::make_shared<cli::SpoolDirectory>(dir / "spool", cli::SpoolLimits{1u << 20, 0});
    const std::string opening = "The local service did not take this stream’s data as fast as it came, and ";
    struct Case {
        const char* name;
        std::shared_ptr<cli::SpoolDirectory> spool;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"the disk budget is in use", small, opening + "the helper’s 1 MiB on disk for waiting data were in use."},
        {"no folder", nullptr,
         opening + "no folder for waiting data could be used (the helper has no folder for waiting data)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        const int listener = listeningSocket(port, 4096);
        cli::StreamTargets targets;
        targets.budgets.streamBytes = 256u << 10;
        targets.spool = c.spool;
        Harness h(targets);
        h.open("s", port);
        ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 1; }));
        const int local = acceptWithin(listener, 20);
        ASSERT_GE(local, 0);
        timeval timeout{20, 0};
        setsockopt(local, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

        const std::string frame(tunnel::maxStreamPayload, 'x');
        for (int i = 0; i < 32; ++i) h.registry->receive("s", frame);
        ASSERT_TRUE(h.runUntil([&] { return h.frames.size() == 2; }));
        EXPECT_EQ(h.types(), (std::vector<std::string>{"stream_opened", "stream_close"}));
        EXPECT_EQ(tunnel::decodeStreamControl(h.frames[1]).error, c.reason);
        EXPECT_EQ(h.registry->size(), 0u);
        // The service reads what it was given, then the end of the connection.
        char buffer[65536];
        ssize_t n = 0;
        while ((n = read(local, buffer, sizeof buffer)) > 0) {
        }
        EXPECT_LE(n, 0);
        EXPECT_EQ(small->used(), 0u);
        close(local);
        close(listener);
    }
}
