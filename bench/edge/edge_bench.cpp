// Benchmark of the edge tunnel on loopback, outside the tests. For every variant (a
// helper program with this program's `helper` mode and a relay stand-in, for example the
// build before a change and after it) a relay and a helper run as child processes, and
// every figure is taken in rounds, all paths side by side under the same load:
//   (a) one TCP stream each way (upload to a local sink, download from a local source),
//       direct, through socat (untuned and -b 262144) and through each relay + helper:
//       MB/s, and the helper's CPU (from /proc) per MB, all and user only, beside that of the
//       tuned socat, which shows what the kernel alone costs to relay a MB here;
//   (b) HTTP load from wrk at 1, 16, 64 and 256 connections against the local server
//       directly and through each relay + helper: requests/s, errors, helper CPU per request;
//   (c) the helper's memory when idle, with 1,000 open streams and after 1,000 reconnects,
//       in a run of its own;
//   (d) the helper's instructions per MB and per request on a small fixed workload, counted
//       by valgrind's callgrind (they hold still on a noisy machine);
//   (e) the helper's memory under large requests arriving at once through the relay's public
//       HTTP port (a 150 MiB POST to a service that reads 8 MiB/s, three 60 MiB POSTs to one
//       that reads 4 MiB/s, two 100 MiB GETs at full speed), in a run of its own: its peak
//       resident memory, the most its spool files took on disk (sampled), the wall time, and
//       whether every request came back whole; bounded by --memory-seconds (default 300);
//   (f) the helper's memory under a flood of HEAD requests over a slow uplink, in a run of
//       its own per answer head: the relay reads the helper at 256 KiB/s and pings it as
//       WebSocket libraries do (every 20 s, a pong due within 20 s), and sends requests to a
//       service that answers each at once without a body, with a head of about 48 KiB or of
//       about 200 bytes, never more than 512 ahead of what the service has answered, up to
//       --flood-requests (default 60,000) or --flood-seconds (default 60): the helper's peak
//       resident memory, whether the connection stayed up, and whether every answer that
//       reached the relay is well-formed and its own request's (stopped at 1 GiB resident).
// Each figure of (a) and (b) is min / median / max of the runs. --only runs some parts:
// streams (a), http (b), connections (c), instructions (d), memory (e), flood (f),
// comma-separated.
// Every relay and helper runs with a HOME of its own in a temporary folder (the helper's
// spool lives there), removed when it stops, and on die() or an interrupting signal.
//
//   tessaron-edge-bench --variant NAME:HELPER:RELAY ... | --relay PATH
//                       [--only PART,...] [--runs N] [--mb N] [--seconds N] [--streams N]
//                       [--reconnects N] [--memory-seconds N] [--flood-requests N] [--flood-seconds N]
//                       [--socat PATH] [--wrk PATH] [--valgrind PATH] [--no-instructions]
//                       [--profiles DIR (keeps the callgrind profiles there)]
//   tessaron-edge-bench helper --edge URL [--backoff-ms N]

#include "cli/edge/edge_tunnels.h"
#include "panel/http_client.h"
#include "panel/tunnel_messages.h"
#include "host/json.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// ---- what this program leaves behind ----

// The children this program started and the folders it made for them. On every way out,
// die() and an interrupting signal included, the children are killed and waited for before
// their folders are removed (a helper could still be writing into its spool there).
class Leftovers {
public:
    static Leftovers& instance() {
        static Leftovers leftovers;
        return leftovers;
    }
    void addChild(pid_t pid) {
        const std::lock_guard lock(mutex_);
        children_.push_back(pid);
    }
    void forgetChild(pid_t pid) {
        const std::lock_guard lock(mutex_);
        std::erase(children_, pid);
    }
    void addFolder(const std::filesystem::path& folder) {
        const std::lock_guard lock(mutex_);
        folders_.push_back(folder);
    }
    // Removes a folder (its children must be gone) with everything in it.
    void removeFolder(const std::filesystem::path& folder) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        const std::lock_guard lock(mutex_);
        std::erase(folders_, folder);
    }
    // Kills the children left, removes the folders left and ends this program.
    [[noreturn]] void cleanUpAndExit(int code) {
        {
            const std::lock_guard lock(mutex_);
            for (const pid_t pid : children_) kill(pid, SIGKILL);
            for (const pid_t pid : children_) waitpid(pid, nullptr, 0);
            std::error_code ignored;
            for (const auto& folder : folders_) std::filesystem::remove_all(folder, ignored);
        }
        std::fflush(nullptr);
        _exit(code);
    }

private:
    std::mutex mutex_;
    std::vector<pid_t> children_;
    std::vector<std::filesystem::path> folders_;
};

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "tessaron-edge-bench: %s\n", text.c_str());
    Leftovers::instance().cleanUpAndExit(1);
}

// SIGINT, SIGTERM and SIGHUP end the run through Leftovers: the handler only writes the
// signal's number to a pipe, and a thread of its own cleans up.
int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &number, 1);
}

void cleanUpOnSignals() {
    if (pipe2(signalPipe, O_CLOEXEC) != 0) die("pipe failed");
    std::thread([] {
        unsigned char number = 0;
        while (read(signalPipe[0], &number, 1) < 0 && errno == EINTR) {
        }
        std::fprintf(stderr, "tessaron-edge-bench: stopped by signal %d, cleaning up\n", number);
        Leftovers::instance().cleanUpAndExit(128 + number);
    }).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// A new empty folder in the temporary folder, removed on every way out (see Leftovers).
std::filesystem::path temporaryFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) die("cannot make a temporary folder: " + std::string(std::strerror(errno)));
    const auto folder = std::filesystem::canonical(pattern);
    Leftovers::instance().addFolder(folder);
    return folder;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- child processes ----

struct Child {
    pid_t pid = -1;
    std::string firstLine;
};

// Starts `argv` with output to /dev/null, or with the first line of its standard output
// read (at most 20 s) when `readLine` is set; with `home` as its HOME when one is given.
// The child dies with this program.
Child spawn(const std::vector<std::string>& argv, bool readLine, const std::filesystem::path& home = {}) {
    // All the child needs is made before the fork: in a program with threads, the child
    // makes only system calls (an allocation there could wait for ever on a lock that
    // another thread held at the fork).
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (home.empty() || std::strncmp(*entry, "HOME=", 5) != 0) environment.emplace_back(*entry);
    }
    if (!home.empty()) environment.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    const pid_t parent = getpid();
    Child child;
    child.pid = fork();
    if (child.pid < 0) die("fork failed");
    if (child.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(readLine ? out[1] : null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    Leftovers::instance().addChild(child.pid);
    close(out[1]);
    if (readLine) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            pollfd entry{out[0], POLLIN, 0};
            if (poll(&entry, 1, 200) <= 0) continue;
            char c;
            if (read(out[0], &c, 1) != 1 || c == '\n') break;
            child.firstLine += c;
        }
    }
    close(out[0]);
    return child;
}

void stop(Child& child) {
    if (child.pid <= 0) return;
    kill(child.pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
            Leftovers::instance().forgetChild(child.pid);
            child.pid = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    Leftovers::instance().forgetChild(child.pid);
    child.pid = -1;
}

// VmRSS or VmHWM of a process in KiB.
long memoryKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// ---- sockets ----

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- helper mode ----

int helperMain(int argc, char** argv) {
    std::string edge;
    long backoffMs = 1000;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--edge") edge = argv[i + 1];
        else if (arg == "--backoff-ms") backoffMs = std::stol(argv[i + 1]);
        else die("unknown option " + arg);
    }
    if (edge.empty()) die("helper needs --edge");
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::stop_source stopSource;
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        stopSource.request_stop();
    });
    tessaron::cli::EdgeTunnelConfiguration configuration;
    configuration.machineID = "bench";
    configuration.controlURL = "http://127.0.0.1:9";  // nothing listens: heartbeat POSTs fail at once
    configuration.edgeURLs = {edge};
    tessaron::cli::EdgeTunnelSettings settings;
    settings.backoffUnit = std::chrono::milliseconds(backoffMs);
    tessaron::cli::runEdgeTunnels(configuration, "bench-token", stopSource.get_token(), settings);
    waiter.join();
    return 0;
}

// ---- local services: a stream service and an HTTP server, on their own threads ----

std::uint64_t queryNumber(std::string_view target, std::string_view name, std::uint64_t otherwise);

// The stream service reads one command byte: 'U' takes everything until the client's end
// of data and answers "ok"; 'D' followed by an 8-byte big-endian count sends that many
// bytes and closes. The HTTP server answers "hello world", and "/flood?pad=N" at once
// without a body, with its target in X-Target and N bytes in X-Padding, counting those.
class LocalServices {
public:
    LocalServices() {
        for (auto* acceptor : {&streamAcceptor_, &httpAcceptor_}) {
            acceptor->open(tcp::v4());
            acceptor->set_option(tcp::acceptor::reuse_address(true));
            acceptor->bind({asio::ip::make_address("127.0.0.1"), 0});
            acceptor->listen(4096);
        }
        asio::co_spawn(io_, accept(streamAcceptor_, true), asio::detached);
        asio::co_spawn(io_, accept(httpAcceptor_, false), asio::detached);
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~LocalServices() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    int streamPort() const { return streamAcceptor_.local_endpoint().port(); }
    int httpPort() const { return httpAcceptor_.local_endpoint().port(); }
    std::atomic<int> openStreams{0};
    std::atomic<long> floodAnswered{0};

private:
    asio::awaitable<void> accept(tcp::acceptor& acceptor, bool stream) {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) continue;
            if (stream) {
                asio::co_spawn(acceptor.get_executor(), streamSession(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(acceptor.get_executor(), httpSession(std::move(socket)), asio::detached);
            }
        }
    }

    asio::awaitable<void> streamSession(tcp::socket socket) {
        ++openStreams;
        boost::system::error_code ec;
        char command = 0;
        co_await asio::async_read(socket, asio::buffer(&command, 1), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && command == 'U') {
            std::vector<char> buffer(256 * 1024);
            for (;;) {
                co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
                if (ec == asio::error::eof) {
                    co_await asio::async_write(socket, asio::buffer("ok", 2), asio::redirect_error(asio::use_awaitable, ec));
                    break;
                }
                if (ec) break;
            }
        } else if (!ec && command == 'D') {
            unsigned char size[8];
            co_await asio::async_read(socket, asio::buffer(size), asio::redirect_error(asio::use_awaitable, ec));
            std::uint64_t left = 0;
            for (unsigned char byte : size) left = (left << 8) | byte;
            const std::vector<char> chunk(1 << 20, 'y');
            while (!ec && left > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                co_await asio::async_write(socket, asio::buffer(chunk.data(), n), asio::redirect_error(asio::use_awaitable, ec));
                left -= n;
            }
        }
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        --openStreams;
    }

    asio::awaitable<void> httpSession(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> request;
            boost::system::error_code ec;
            co_await bhttp::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            bhttp::response<bhttp::string_body> response(bhttp::status::ok, request.version());
            const std::string_view target(request.target().data(), request.target().size());
            if (target.starts_with("/flood")) {
                response.set("X-Target", target);
                response.set("X-Padding", std::string(queryNumber(target, "pad", 0), 'p'));
                ++floodAnswered;
            } else {
                response.set(bhttp::field::content_type, "text/plain");
                response.body() = "hello world\n";
            }
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !request.keep_alive()) break;
        }
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::io_context io_;
    tcp::acceptor streamAcceptor_{io_};
    tcp::acceptor httpAcceptor_{io_};
    std::vector<std::thread> threads_;
};

// ---- the memory scenario's local service ----

// The bytes of the memory scenario's bodies: a function of the body's seed and the offset,
// so that a byte lost, doubled, out of place or taken from another body is seen.
std::uint64_t mixed(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

void fillPattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint64_t at = offset + i;
        const std::uint64_t word = mixed((seed << 48) ^ (at / 8));
        for (std::uint64_t byte = at % 8; byte < 8 && i < size; ++byte, ++i) {
            out[i] = static_cast<char>(word >> (8 * byte));
        }
    }
}

// How many of `size` bytes, found at `offset` of the body with `seed`, differ from the
// pattern (`scratch` has room for `size` bytes).
std::uint64_t unlikePattern(std::uint64_t seed, std::uint64_t offset, const char* data, std::size_t size,
                            char* scratch) {
    fillPattern(seed, offset, scratch, size);
    std::uint64_t unlike = 0;
    for (std::size_t i = 0; i < size; ++i) unlike += data[i] != scratch[i];
    return unlike;
}

// A number from a target's query ("/upload?rate=8&seed=1"), or `otherwise`.
std::uint64_t queryNumber(std::string_view target, std::string_view name, std::uint64_t otherwise) {
    const auto query = target.find('?');
    if (query == std::string_view::npos) return otherwise;
    std::string_view rest = target.substr(query + 1);
    while (!rest.empty()) {
        const auto end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
            return std::strtoull(std::string(pair.substr(name.size() + 1)).c_str(), nullptr, 10);
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return otherwise;
}

// An HTTP service on threads of its own, for the memory scenario:
//   POST /upload?rate=R&seed=S   reads the body at R MiB/s and answers 200 with
//                                "read N bytes, M unlike the pattern";
//   GET /download?bytes=N&seed=S answers N bytes of the pattern as fast as they are taken.
class BulkService {
public:
    BulkService() {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen(64);
        asio::co_spawn(io_, accept(), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Stops, and closes every connection (their coroutines are destroyed with the context).
    ~BulkService() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) continue;
            asio::co_spawn(acceptor_.get_executor(), session(std::move(socket)), asio::detached);
        }
    }

    static std::string head(unsigned status, std::string_view reason, std::string_view type, std::uint64_t length,
                            bool keepAlive) {
        return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " +
               std::string(type) + "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
               (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        std::vector<char> piece(64 << 10), scratch(1 << 20);
        for (;;) {
            bhttp::request_parser<bhttp::buffer_body> parser;
            parser.body_limit(boost::none);
            boost::system::error_code ec;
            co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            auto& request = parser.get();
            const std::string_view target(request.target().data(), request.target().size());
            const bool keepAlive = request.keep_alive();
            if (request.method() == bhttp::verb::post && target.starts_with("/upload")) {
                const double bytesPerSecond = static_cast<double>(queryNumber(target, "rate", 1) << 20);
                const std::uint64_t seed = queryNumber(target, "seed", 0);
                std::uint64_t got = 0, unlike = 0;
                const auto start = Clock::now();
                asio::steady_timer pace(stream.get_executor());
                while (!ec && !parser.is_done()) {
                    // The next read waits until the pace allows it.
                    const std::chrono::duration<double> earliest(static_cast<double>(got) / bytesPerSecond);
                    const auto due = start + std::chrono::duration_cast<Clock::duration>(earliest);
                    if (due > Clock::now()) {
                        pace.expires_at(due);
                        co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                        if (ec) break;
                    }
                    request.body().data = piece.data();
                    request.body().size = piece.size();
                    co_await bhttp::async_read_some(stream, buffer, parser,
                                                    asio::redirect_error(asio::use_awaitable, ec));
                    if (ec == bhttp::error::need_buffer) ec = {};
                    const std::size_t n = piece.size() - request.body().size;
                    unlike += unlikePattern(seed, got, piece.data(), n, scratch.data());
                    got += n;
                }
                if (ec) break;
                const std::string text =
                    "read " + std::to_string(got) + " bytes, " + std::to_string(unlike) + " unlike the pattern\n";
                const std::string answer = head(200, "OK", "text/plain", text.size(), keepAlive) + text;
                co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
            } else if (request.method() == bhttp::verb::get && target.starts_with("/download") && parser.is_done()) {
                const std::uint64_t size = queryNumber(target, "bytes", 0), seed = queryNumber(target, "seed", 0);
                const std::string answer = head(200, "OK", "application/octet-stream", size, keepAlive);
                co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
                for (std::uint64_t sent = 0; !ec && sent < size;) {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, scratch.size()));
                    fillPattern(seed, sent, scratch.data(), n);
                    co_await asio::async_write(stream, asio::buffer(scratch.data(), n),
                                               asio::redirect_error(asio::use_awaitable, ec));
                    sent += n;
                }
            } else {
                const std::string text = "no such thing here\n";
                const std::string answer = head(404, "Not Found", "text/plain", text.size(), false) + text;
                co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
                break;
            }
            if (ec || !keepAlive) break;
        }
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::vector<std::thread> threads_;
};

template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit, std::chrono::milliseconds step = 5ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

std::string fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string selfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) die("cannot find this program");
    return std::string(path, static_cast<std::size_t>(n));
}

// CPU seconds of a process so far: its own, or (`children`) that of its children it has
// already waited for, as user and system time.
struct CpuTimes {
    double user = 0, system = 0;
    double total() const { return user + system; }
    CpuTimes operator-(const CpuTimes& other) const { return {user - other.user, system - other.system}; }
};

CpuTimes cpuTimes(pid_t pid, bool children = false) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    CpuTimes ticks;
    // After the command: state is field 3; utime and stime are fields 14 and 15, the
    // waited-for children's cutime and cstime 16 and 17.
    const int user = children ? 16 : 14;
    for (int i = 3; i <= user + 1 && fields >> field; ++i) {
        if (i == user) ticks.user = std::stod(field);
        if (i == user + 1) ticks.system = std::stod(field);
    }
    const auto perSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {ticks.user / perSecond, ticks.system / perSecond};
}

double cpuSeconds(pid_t pid) { return cpuTimes(pid).total(); }

// Waits (at most 5 s) until a forking server such as socat has waited for all its children,
// so that their CPU time is counted in its own.
void awaitChildren(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    for (int i = 0; i < 500; ++i) {
        std::ifstream file(path);
        std::string pids;
        if (!std::getline(file, pids) || pids.find_first_not_of(' ') == std::string::npos) return;
        std::this_thread::sleep_for(10ms);
    }
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- relay + helper ----

struct Variant {
    std::string name;
    std::string helperProgram;  // a tessaron-edge-bench with the `helper` mode
    std::string relayProgram;
};

// A relay and a helper. The helper (and the relay) run with a HOME of their own in a
// temporary folder, removed with the tunnel: the helper's spool lives there, never in the
// home of the user who runs the benchmark.
class Tunnel {
public:
    // `relayOptions` replace the relay's default "--no-frame-log".
    Tunnel(const Variant& variant, int streamTarget, int httpTarget, const std::vector<std::string>& wrapper = {},
           std::chrono::seconds connectLimit = 20s, const std::vector<std::string>& relayOptions = {"--no-frame-log"})
        : home_(temporaryFolder("tessaron-edge-bench-home-")) {
        std::vector<std::string> relayArgv = {variant.relayProgram, "--tcp-target", std::to_string(streamTarget),
                                              "--http-target", std::to_string(httpTarget)};
        relayArgv.insert(relayArgv.end(), relayOptions.begin(), relayOptions.end());
        relay_ = spawn(relayArgv, true, home_);
        if (std::sscanf(relay_.firstLine.c_str(), "tessaron-edge ws=%d http=%d tcp=%d udp=%d admin=%d", &ws, &http,
                        &tcp, &udp, &admin) != 5)
            die(variant.name + ": the relay did not start: " + relay_.firstLine);
        std::vector<std::string> argv = wrapper;
        for (const auto& a : {variant.helperProgram, std::string("helper"), std::string("--edge"),
                              "ws://127.0.0.1:" + std::to_string(ws) + "/tunnel", std::string("--backoff-ms"),
                              std::string("0")}) {
            argv.push_back(a);
        }
        helper_ = spawn(argv, false, home_);
        if (!waitFor([&] { return connected(); }, connectLimit, 20ms)) die(variant.name + ": the helper did not connect");
    }
    Tunnel(const Variant& variant, const LocalServices& local, const std::vector<std::string>& wrapper = {},
           std::chrono::seconds connectLimit = 20s)
        : Tunnel(variant, local.streamPort(), local.httpPort(), wrapper, connectLimit) {}
    ~Tunnel() {
        stop(helper_);
        stop(relay_);
        Leftovers::instance().removeFolder(home_);
    }
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;
    // Where the helper keeps its spool files (see cli/edge/spool.h).
    std::filesystem::path spoolFolder() const { return home_ / "Library" / "Caches" / "Tessaron" / "EdgeSpool"; }
    std::string call(const std::string& method, const std::string& path, const std::string& body = "") const {
        tessaron::http::Request request;
        request.method = method;
        request.url = "http://127.0.0.1:" + std::to_string(admin) + path;
        if (method == "POST") request.body = body;
        request.timeout = 20s;
        request.maxResponseBytes = 1u << 30;  // the frame log
        return tessaron::http::perform(request).body;
    }
    int connections() const {
        return static_cast<int>(tessaron::json::int64(tessaron::json::parseObject(call("GET", "/state")), "connections"));
    }
    bool connected() const {
        try {
            return tessaron::json::boolean(tessaron::json::parseObject(call("GET", "/state")), "connected");
        } catch (const std::exception&) {
            return false;
        }
    }
    // Stops the helper with SIGTERM and waits up to `limit` for it to end.
    void stopHelper(std::chrono::seconds limit) {
        kill(helper_.pid, SIGTERM);
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (waitpid(helper_.pid, nullptr, WNOHANG) == helper_.pid) {
                Leftovers::instance().forgetChild(helper_.pid);
                helper_.pid = -1;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        stop(helper_);
    }
    pid_t helperPid() const { return helper_.pid; }
    pid_t relayPid() const { return relay_.pid; }
    int ws = 0, http = 0, tcp = 0, udp = 0, admin = 0;

private:
    std::filesystem::path home_;
    Child relay_, helper_;
};

// ---- one TCP stream, both directions ----

// Sends `bytes` after the 'U' command and waits for "ok": MB/s (10^6 bytes), or -1.
double upload(int port, std::size_t bytes) {
    const int fd = connectTo(port);
    if (fd < 0) return -1;
    const std::string chunk(1 << 20, 'x');
    const auto start = Clock::now();
    std::thread writer([&] {
        std::size_t left = bytes;
        bool ok = sendAll(fd, "U", 1);
        while (ok && left > 0) {
            const std::size_t n = std::min(left, chunk.size());
            ok = sendAll(fd, chunk.data(), n);
            left -= n;
        }
        shutdown(fd, SHUT_WR);
    });
    std::string answer;
    char buffer[16];
    while (answer.size() < 2) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const double elapsed = secondsSince(start);
    writer.join();
    close(fd);
    return answer == "ok" ? static_cast<double>(bytes) / 1e6 / elapsed : -1;
}

// Asks for `bytes` with the 'D' command and reads them to the end: MB/s, or -1.
double download(int port, std::size_t bytes) {
    const int fd = connectTo(port);
    if (fd < 0) return -1;
    unsigned char command[9] = {'D'};
    for (int i = 0; i < 8; ++i) command[1 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(bytes) >> (56 - 8 * i));
    const auto start = Clock::now();
    if (!sendAll(fd, reinterpret_cast<const char*>(command), sizeof command)) {
        close(fd);
        return -1;
    }
    std::vector<char> buffer(1 << 20);
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    const double elapsed = secondsSince(start);
    close(fd);
    return got == bytes ? static_cast<double>(bytes) / 1e6 / elapsed : -1;
}

// ---- HTTP load ----

struct LoadResult {
    double requestsPerSecond = 0;
    long requests = 0;
    long errors = 0;
};

// wrk against one port; errors are socket errors plus non-2xx/3xx answers.
LoadResult wrk(const std::string& program, int port, int connections, double seconds) {
    const int threads = std::min(connections, 4);
    const std::string command = program + " -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                                " -d" + fixed(seconds, 0) + "s http://127.0.0.1:" + std::to_string(port) +
                                "/hello 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) die("cannot run wrk");
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
    LoadResult result;
    if (const auto at = output.find("Requests/sec:"); at != std::string::npos) {
        result.requestsPerSecond = std::stod(output.substr(at + 13));
    }
    if (const auto at = output.find(" requests in "); at != std::string::npos) {
        const auto start = output.rfind('\n', at);
        result.requests = std::stol(output.substr(start + 1, at - start - 1));
    }
    if (const auto at = output.find("Socket errors:"); at != std::string::npos) {
        long connect = 0, readErrors = 0, write = 0, timeout = 0;
        std::sscanf(output.c_str() + at, "Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &connect,
                    &readErrors, &write, &timeout);
        result.errors += connect + readErrors + write + timeout;
    }
    if (const auto at = output.find("Non-2xx or 3xx responses:"); at != std::string::npos) {
        result.errors += std::stol(output.substr(at + 25));
    }
    if (result.requests == 0) std::fprintf(stderr, "wrk said:\n%s\n", output.c_str());
    return result;
}

// `count` requests on `connections` keep-alive connections, each request answered before
// the next (a fixed workload for the instruction counts): the number answered with 200.
long fixedRequests(int port, int connections, long count) {
    std::atomic<long> left{count}, answered{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < connections; ++i) {
        workers.emplace_back([&] {
            const std::string request = "GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n";
            int fd = connectTo(port);
            std::string pending;
            char buffer[16384];
            while (fd >= 0 && left.fetch_sub(1) > 0) {
                if (!sendAll(fd, request.data(), request.size())) break;
                std::size_t headerEnd;
                bool ok = true;
                while (ok && (headerEnd = pending.find("\r\n\r\n")) == std::string::npos) {
                    const ssize_t n = read(fd, buffer, sizeof buffer);
                    if (n <= 0) ok = false; else pending.append(buffer, static_cast<std::size_t>(n));
                }
                if (!ok) break;
                std::string header = pending.substr(0, headerEnd);
                for (auto& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::size_t length = 0;
                if (const auto at = header.find("content-length:"); at != std::string::npos) {
                    length = std::stoul(header.substr(at + 15));
                }
                while (ok && pending.size() < headerEnd + 4 + length) {
                    const ssize_t n = read(fd, buffer, sizeof buffer);
                    if (n <= 0) ok = false; else pending.append(buffer, static_cast<std::size_t>(n));
                }
                if (!ok) break;
                if (header.rfind("http/1.1 200", 0) == 0) ++answered;
                pending.erase(0, headerEnd + 4 + length);
            }
            if (fd >= 0) close(fd);
        });
    }
    for (auto& w : workers) w.join();
    return answered.load();
}

// ---- figures ----

// min / median / max of the runs.
std::string spread(std::vector<double> values, int digits) {
    if (values.empty()) return "-";
    std::sort(values.begin(), values.end());
    return fixed(values.front(), digits) + " / " + fixed(values[values.size() / 2], digits) + " / " +
           fixed(values.back(), digits);
}

struct Table {
    std::vector<std::pair<std::string, std::string>> rows;
    void add(const std::string& name, const std::string& value) {
        rows.emplace_back(name, value);
        std::fprintf(stderr, "  %-64s %s\n", name.c_str(), value.c_str());
    }
};

// The total instruction count ("totals:" or "summary:") of a callgrind output file.
double callgrindTotal(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    double total = -1;
    while (std::getline(file, line)) {
        if (line.rfind("totals:", 0) == 0) total = std::stod(line.substr(7));
        else if (line.rfind("summary:", 0) == 0 && total < 0) total = std::stod(line.substr(8));
    }
    return total;
}


// ---- the memory scenario: large requests at once ----

// Waits until `fd` is ready for `events`: false at the deadline or on an error.
bool awaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd, events, 0};
        const int n = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool sendAllBefore(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && awaitReady(fd, POLLOUT, deadline)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Bytes read into `buffer`: 0 at the end of the connection, -1 on an error or at the deadline.
ssize_t receiveBefore(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
    for (;;) {
        const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0) return n;
        if ((errno != EAGAIN && errno != EINTR) || !awaitReady(fd, POLLIN, deadline)) return -1;
    }
}

// One request of the memory scenario, and what came of it.
struct LargeRequest {
    LargeRequest(std::string method, std::uint64_t bytes, int readMiBPerSecond, std::uint64_t seed)
        : method(std::move(method)), bytes(bytes), readMiBPerSecond(readMiBPerSecond), seed(seed) {}
    std::string method;  // POST (the body sent) or GET (the answer's body asked for)
    std::uint64_t bytes;
    int readMiBPerSecond;  // POST: the pace of the service that reads the body
    std::uint64_t seed;
    bool ok = false;
    std::string result;  // "200 in 19.8 s", or what went wrong
    double seconds = 0;

    std::string name() const { return method + " " + std::to_string(bytes >> 20) + " MiB"; }
};

// Sends the request to the relay's public HTTP port and reads its answer: a POST must be
// answered 200 with the service's count of the bytes it read and none unlike the pattern; a
// GET's answer must be 200 with the whole body, every byte as the pattern has it.
void perform(LargeRequest& request, int port, Clock::time_point deadline) {
    const auto start = Clock::now();
    auto finish = [&](bool ok, const std::string& what) {
        request.seconds = secondsSince(start);
        request.ok = ok;
        request.result = what + " after " + fixed(request.seconds, 1) + " s";
    };
    const int fd = connectTo(port);
    if (fd < 0) return finish(false, "no connection to the relay");
    const bool post = request.method == "POST";
    const std::string seed = "&seed=" + std::to_string(request.seed);
    std::string head = post ? "POST /upload?rate=" + std::to_string(request.readMiBPerSecond) + seed
                            : "GET /download?bytes=" + std::to_string(request.bytes) + seed;
    head += " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n";
    if (post) {
        head += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(request.bytes) + "\r\n";
    }
    head += "\r\n";
    std::vector<char> buffer(1 << 20), scratch(1 << 20);
    bool sent = sendAllBefore(fd, head.data(), head.size(), deadline);
    for (std::uint64_t offset = 0; post && sent && offset < request.bytes;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(request.bytes - offset, buffer.size()));
        fillPattern(request.seed, offset, buffer.data(), n);
        sent = sendAllBefore(fd, buffer.data(), n, deadline);
        offset += n;
    }
    // The answer's head (read even when sending failed: the relay may have answered early).
    std::string pending;
    std::size_t headEnd = std::string::npos;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos && pending.size() < (64u << 10)) {
        const ssize_t n = receiveBefore(fd, buffer.data(), buffer.size(), deadline);
        if (n <= 0) break;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (headEnd == std::string::npos) {
        close(fd);
        const bool late = Clock::now() >= deadline;
        return finish(false, std::string(late ? "no answer by the time limit" : "no answer") +
                                 (sent ? "" : " (the request was not sent whole)"));
    }
    std::string lower = pending.substr(0, headEnd);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int status = 0;
    std::sscanf(lower.c_str(), "http/1.%*d %d", &status);
    std::optional<std::uint64_t> length;
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
    pending.erase(0, headEnd + 4);
    if (!post && status == 200) {
        // The body, checked as it comes and not kept.
        std::uint64_t got = 0, unlike = 0;
        auto check = [&](const char* data, std::size_t size) {
            for (std::size_t done = 0; done < size;) {
                const std::size_t n = std::min(size - done, scratch.size());
                unlike += unlikePattern(request.seed, got, data + done, n, scratch.data());
                got += n;
                done += n;
            }
        };
        check(pending.data(), pending.size());
        const std::uint64_t expected = length.value_or(request.bytes);
        while (got < expected) {
            const ssize_t n = receiveBefore(fd, buffer.data(), buffer.size(), deadline);
            if (n <= 0) break;
            check(buffer.data(), static_cast<std::size_t>(n));
        }
        close(fd);
        if (got != request.bytes || length != request.bytes) {
            return finish(false, "200 with " + std::to_string(got) + " of " + std::to_string(request.bytes) + " bytes" +
                                     (length ? " (length " + std::to_string(*length) + ")" : ""));
        }
        if (unlike > 0) return finish(false, "200, but " + std::to_string(unlike) + " byte(s) unlike the pattern");
        return finish(true, "200");
    }
    // A small body: the service's count, or the relay's or the helper's error text.
    while (pending.size() < length.value_or(1u << 20)) {
        const ssize_t n = receiveBefore(fd, buffer.data(), buffer.size(), deadline);
        if (n <= 0) break;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
    if (pending.size() > 160) pending = pending.substr(0, 160) + "…";
    const std::string expected = "read " + std::to_string(request.bytes) + " bytes, 0 unlike the pattern";
    if (post && status == 200 && pending == expected) return finish(true, "200");
    return finish(false, std::to_string(status) + " \"" + pending + "\"");
}

// What the open files of `pid` in `folder` take on disk. The spool's files are unlinked as
// soon as they are made, so only the process's descriptors still show them.
std::uint64_t diskOfOpenFiles(pid_t pid, const std::string& folder) {
    const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = opendir(descriptors.c_str());
    if (!directory) return 0;
    std::uint64_t bytes = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = descriptors + "/" + entry->d_name;
        char target[4096];
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || !std::string_view(target, static_cast<std::size_t>(n)).starts_with(folder + "/")) continue;
        struct stat file {};
        if (stat(link.c_str(), &file) == 0) bytes += static_cast<std::uint64_t>(file.st_blocks) * 512;
    }
    closedir(directory);
    return bytes;
}

// Watches a helper on a thread of its own: the peak resident memory it last showed (known
// even when the helper ends before the end) and the most its spool files took on disk at
// once, sampled every 20 ms.
class HelperWatch {
public:
    HelperWatch(pid_t pid, std::string spoolFolder)
        : thread_([this, pid, folder = std::move(spoolFolder)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  if (const long kib = memoryKiB(pid, "VmHWM"); kib > 0) peakKiB_ = kib;
                  spoolPeak_ = std::max(spoolPeak_.load(), diskOfOpenFiles(pid, folder));
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    long peakKiB() const { return peakKiB_; }
    std::uint64_t spoolPeak() const { return spoolPeak_; }

private:
    std::atomic<long> peakKiB_{-1};
    std::atomic<std::uint64_t> spoolPeak_{0};
    std::jthread thread_;
};

std::string mebibytes(double bytes) { return fixed(bytes / (1 << 20), 1); }

// Large requests, all arriving together through the relay's public HTTP port, to a fresh
// relay and helper: one POST of 150 MiB to a service that reads 8 MiB/s, three POSTs of
// 60 MiB to one that reads 4 MiB/s, and two GETs of 100 MiB at full speed. The helper's peak
// resident memory, the most its spool took on disk, and the wall time; every request must
// come back whole. Bounded by `limit`: what has not come back by then has failed.
void largeRequestsAtOnce(const Variant& variant, int streamTarget, std::chrono::seconds limit, Table& table) {
    std::fprintf(stderr, "large requests at once, %s\n", variant.name.c_str());
    BulkService service;
    Tunnel tunnel(variant, streamTarget, service.port());
    const pid_t helper = tunnel.helperPid();
    HelperWatch watch(helper, tunnel.spoolFolder().string());
    std::vector<LargeRequest> requests = {{"POST", 150u << 20, 8, 1}, {"POST", 60u << 20, 4, 2},
                                          {"POST", 60u << 20, 4, 3},  {"POST", 60u << 20, 4, 4},
                                          {"GET", 100u << 20, 0, 5},  {"GET", 100u << 20, 0, 6}};
    const auto start = Clock::now();
    const auto deadline = start + limit;
    std::latch go(1);
    std::vector<std::thread> clients;
    for (auto& request : requests) {
        clients.emplace_back([&] {
            go.wait();
            perform(request, tunnel.http, deadline);
        });
    }
    go.count_down();
    for (auto& client : clients) client.join();
    const double wall = secondsSince(start);
    watch.stop();
    const long helperPeak = std::max(memoryKiB(helper, "VmHWM"), watch.peakKiB());
    const long relayPeak = memoryKiB(tunnel.relayPid(), "VmHWM");
    siginfo_t ended{};
    waitid(P_PID, static_cast<id_t>(helper), &ended, WEXITED | WNOHANG | WNOWAIT);  // not reaped: ~Tunnel does that
    const bool helperRunning = ended.si_pid == 0;

    const std::string prefix = "(e) " + variant.name + ": ";
    const auto complete = std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.ok; });
    std::string outcome = std::to_string(complete) + " of " + std::to_string(requests.size()) + " complete";
    if (!helperRunning) outcome += "; the helper ended during the run";
    table.add(prefix + "POST 150 MiB (read 8 MiB/s), 3 x POST 60 MiB (4 MiB/s), 2 x GET 100 MiB at once", outcome);
    std::string each;
    for (const auto& request : requests) {
        each += (each.empty() ? "" : "; ") + request.name() +
                (request.ok ? " " + fixed(request.seconds, 1) + " s" : ": " + request.result);
    }
    table.add(prefix + "each request", each);
    table.add(prefix + "helper peak RSS (VmHWM), MiB", helperPeak > 0 ? mebibytes(helperPeak * 1024.0) : "not read");
    table.add(prefix + "helper spool on disk at most (sampled every 20 ms), MiB",
              watch.spoolPeak() > 0 ? mebibytes(static_cast<double>(watch.spoolPeak())) : "0 (no spool file seen)");
    const bool stopped = Clock::now() >= deadline;
    table.add(prefix + "wall time, s",
              fixed(wall, 1) + (stopped ? " (stopped at the " + std::to_string(limit.count()) + " s limit)" : ""));
    table.add(prefix + "relay peak RSS (VmHWM), MiB", relayPeak > 0 ? mebibytes(relayPeak * 1024.0) : "not read");
}

// The flood of HEAD requests over a slow uplink, to a fresh relay and helper for each answer
// head: requests go to the helper as the relay's frames, never more than 512 ahead of what
// the service has answered, up to `requests` or `limit`. Every answer the relay received
// (its frame log) must be a well-formed response to a request sent, once: 200 with the
// request's own target in X-Target and the head's padding whole, or the helper's 502.
void floodOverASlowUplink(const Variant& variant, LocalServices& local, long requests, std::chrono::seconds limit,
                          Table& table) {
    constexpr long ahead = 512;
    constexpr long stopAtKiB = 1l << 20;  // the helper's resident memory at which the run stops
    for (const std::size_t pad : {std::size_t{48} << 10, std::size_t{200}}) {
        const std::string head = pad >= 1024 ? std::to_string(pad >> 10) + " KiB" : std::to_string(pad) + " bytes";
        std::fprintf(stderr, "flood of HEAD requests, answer heads of %s, %s\n", head.c_str(), variant.name.c_str());
        Tunnel tunnel(variant, local.streamPort(), local.httpPort(), {}, 20s,
                      {"--read-rate", "262144", "--ping-interval-ms", "20000", "--pong-deadline-ms", "20000"});
        const pid_t helper = tunnel.helperPid();
        HelperWatch watch(helper, tunnel.spoolFolder().string());
        const std::string target = "/flood?pad=" + std::to_string(pad) + "&n=";
        const long answeredBefore = local.floodAnswered.load();
        long sent = 0;
        bool overMemory = false;
        const auto start = Clock::now();
        while (sent < requests && Clock::now() - start < limit) {
            if (memoryKiB(helper, "VmRSS") > stopAtKiB) {
                overMemory = true;
                break;
            }
            const long room = std::min(local.floodAnswered.load() - answeredBefore + ahead, requests) - sent;
            if (room <= 0) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            std::string lines;
            for (long i = 0; i < room; ++i, ++sent) {
                lines += tessaron::tunnel::encode(tessaron::tunnel::TunnelRequestMessage{
                             "request", "f" + std::to_string(sent), "HEAD", target + std::to_string(sent), {}, "",
                             local.httpPort()}) +
                         "\n";
            }
            tunnel.call("POST", "/send-lines", lines);
        }
        const double wall = secondsSince(start);
        const long answered = local.floodAnswered.load() - answeredBefore;
        watch.stop();
        const long peak = std::max(memoryKiB(helper, "VmHWM"), watch.peakKiB());
        const auto state = tessaron::json::parseObject(tunnel.call("GET", "/state"));
        // The answers that reached the relay.
        std::vector<bool> seen(static_cast<std::size_t>(sent), false);
        long ok = 0, unavailable = 0, wrong = 0;
        std::istringstream frames(tunnel.call("GET", "/frames"));
        for (std::string line; std::getline(frames, line);) {
            if (line.find(R"("type":"response")") == std::string::npos) continue;
            try {
                const auto response = tessaron::tunnel::decodeResponse(line);
                const long n = response.id.starts_with("f") ? std::stol(response.id.substr(1)) : -1;
                if (n < 0 || n >= sent || seen[static_cast<std::size_t>(n)]) throw std::runtime_error("not a request's");
                seen[static_cast<std::size_t>(n)] = true;
                const auto field = [&](std::string_view name) {
                    for (const auto& [key, value] : response.headers) {
                        if (beast::iequals(key, name)) return value;
                    }
                    return std::string();
                };
                if (response.status == 200 && field("x-target") == target + std::to_string(n) &&
                    field("x-padding") == std::string(pad, 'p')) {
                    ++ok;
                } else if (response.status == 502) {
                    ++unavailable;
                } else {
                    ++wrong;
                }
            } catch (const std::exception&) {
                ++wrong;
            }
        }
        const std::string prefix = "(f) " + variant.name + ", heads of " + head + ": ";
        table.add(prefix + "requests sent / answered by the service",
                  std::to_string(sent) + " / " + std::to_string(answered) + " in " + fixed(wall, 1) + " s" +
                      (overMemory ? " (stopped: the helper passed 1 GiB resident)" : ""));
        table.add(prefix + "helper peak RSS (VmHWM), MiB", peak > 0 ? mebibytes(peak * 1024.0) : "not read");
        table.add(prefix + "answers at the relay: 200 its own / 502 / wrong or malformed",
                  std::to_string(ok) + " / " + std::to_string(unavailable) + " / " + std::to_string(wrong));
        table.add(prefix + "connections, pings / pongs, late pongs",
                  std::to_string(tessaron::json::int64(state, "connections")) + ", " +
                      std::to_string(tessaron::json::int64(state, "pings")) + " / " +
                      std::to_string(tessaron::json::int64(state, "pongs")) + ", " +
                      std::to_string(tessaron::json::int64(state, "pingTimeouts")) +
                      (tessaron::json::boolean(state, "connected") ? "" : " (not connected at the end)"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "helper") return helperMain(argc, argv);

    std::vector<Variant> variants;
    std::string socat = "/usr/bin/socat", wrkProgram = "/usr/bin/wrk", valgrind = "/usr/bin/valgrind";
    std::size_t megabytes = 256;
    double seconds = 5;
    int runs = 3, streams = 1000, reconnects = 1000;
    bool instructions = true;
    std::string profiles;  // where callgrind's profiles are kept, for callgrind_annotate
    const std::vector<std::string> parts = {"streams", "http", "connections", "instructions", "memory", "flood"};
    std::vector<std::string> only = parts;
    std::chrono::seconds memoryLimit = 300s, floodLimit = 60s;
    long floodRequests = 60'000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-instructions") {
            instructions = false;
            continue;
        }
        if (i + 1 >= argc) die(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--variant") {
            // NAME:HELPER-PROGRAM:RELAY-PROGRAM
            const auto first = value.find(':'), second = value.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) die("--variant NAME:HELPER:RELAY");
            variants.push_back({value.substr(0, first), value.substr(first + 1, second - first - 1), value.substr(second + 1)});
        } else if (arg == "--relay") {
            variants.push_back({"this build", selfPath(), value});
        } else if (arg == "--socat") socat = value;
        else if (arg == "--wrk") wrkProgram = value;
        else if (arg == "--valgrind") valgrind = value;
        else if (arg == "--mb") megabytes = std::stoul(value);
        else if (arg == "--seconds") seconds = std::stod(value);
        else if (arg == "--runs") runs = std::stoi(value);
        else if (arg == "--streams") streams = std::stoi(value);
        else if (arg == "--reconnects") reconnects = std::stoi(value);
        else if (arg == "--profiles") profiles = value;
        else if (arg == "--memory-seconds") memoryLimit = std::chrono::seconds(std::stol(value));
        else if (arg == "--flood-seconds") floodLimit = std::chrono::seconds(std::stol(value));
        else if (arg == "--flood-requests") floodRequests = std::stol(value);
        else if (arg == "--only") {
            only.clear();
            std::istringstream names(value);
            for (std::string name; std::getline(names, name, ',');) {
                if (std::find(parts.begin(), parts.end(), name) == parts.end()) {
                    die("--only takes a list of streams, http, connections, instructions, memory, flood");
                }
                only.push_back(name);
            }
        } else die("unknown option " + arg);
    }
    if (variants.empty()) die("--variant NAME:HELPER:RELAY (or --relay PATH) is required");
    auto selected = [&](const std::string& part) { return std::find(only.begin(), only.end(), part) != only.end(); };
    std::signal(SIGPIPE, SIG_IGN);
    cleanUpOnSignals();
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    Table table;
    std::fprintf(stderr, "edge tunnel benchmark (loopback, %u cores, load %s)\n", std::thread::hardware_concurrency(),
                 loadAverage().c_str());
    table.add("load average (1/5/15 min) at start", loadAverage());
    LocalServices local;

    // (a) one TCP stream each way, and (b) HTTP through every path, in rounds, so that every
    // path is measured side by side under the same load.
    if (selected("streams") || selected("http")) {
        std::vector<std::unique_ptr<Tunnel>> tunnels;
        for (const auto& variant : variants) tunnels.push_back(std::make_unique<Tunnel>(variant, local));
        if (selected("streams")) {
            const int socatPort = freePort(), socatBigPort = freePort();
            Child socatChild, socatBigChild;
            const bool haveSocat = access(socat.c_str(), X_OK) == 0;
            auto socatReady = [&](int port) {
                return waitFor(
                    [&] {
                        const int fd = connectTo(port);
                        if (fd < 0) return false;
                        close(fd);
                        return true;
                    },
                    10s, 20ms);
            };
            if (haveSocat) {
                const std::string target = "TCP:127.0.0.1:" + std::to_string(local.streamPort());
                socatChild = spawn({socat, "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork", target}, false);
                socatBigChild = spawn({socat, "-b", "262144",
                                       "TCP-LISTEN:" + std::to_string(socatBigPort) + ",bind=127.0.0.1,reuseaddr,fork", target},
                                      false);
                if (!socatReady(socatPort) || !socatReady(socatBigPort)) die("socat did not start");
            }
            // The process whose CPU time is read around each transfer: the helper, or socat (its
            // children, one per connection, once it has waited for them), for comparison.
            struct Path {
                std::string name;
                int streamPort;
                Tunnel* tunnel;
                pid_t relayingProcess;
            };
            std::vector<Path> paths = {{"direct", local.streamPort(), nullptr, -1}};
            if (haveSocat) {
                paths.push_back({"socat", socatPort, nullptr, -1});
                paths.push_back({"socat -b 262144", socatBigPort, nullptr, socatBigChild.pid});
            }
            for (std::size_t i = 0; i < variants.size(); ++i) {
                paths.push_back({"relay + helper, " + variants[i].name, tunnels[i]->tcp, tunnels[i].get(), tunnels[i]->helperPid()});
            }

            const std::size_t bytes = megabytes << 20;
            std::map<std::string, std::vector<double>> up, down, upCpu, downCpu, upUser, downUser;
            for (int run = 0; run < runs; ++run) {
                std::fprintf(stderr, "stream round %d of %d\n", run + 1, runs);
                for (const auto& path : paths) {
                    const pid_t pid = path.relayingProcess;
                    const bool children = !path.tunnel;
                    auto cpuNow = [&] {
                        if (pid <= 0) return CpuTimes{};
                        if (children) awaitChildren(pid);
                        return cpuTimes(pid, children);
                    };
                    const CpuTimes cpu0 = cpuNow();
                    up[path.name].push_back(upload(path.streamPort, bytes));
                    const CpuTimes cpu1 = cpuNow();
                    down[path.name].push_back(download(path.streamPort, bytes));
                    const CpuTimes cpu2 = cpuNow();
                    if (pid > 0) {
                        const double megabytesMoved = static_cast<double>(bytes) / 1e6;
                        upCpu[path.name].push_back((cpu1 - cpu0).total() * 1e3 / megabytesMoved);
                        downCpu[path.name].push_back((cpu2 - cpu1).total() * 1e3 / megabytesMoved);
                        upUser[path.name].push_back((cpu1 - cpu0).user * 1e3 / megabytesMoved);
                        downUser[path.name].push_back((cpu2 - cpu1).user * 1e3 / megabytesMoved);
                    }
                }
            }
            stop(socatChild);
            stop(socatBigChild);
            const std::string size = std::to_string(megabytes) + " MiB";
            for (const auto& path : paths) {
                table.add("(a) upload, " + path.name + ", MB/s (" + size + ", min / median / max)", spread(up[path.name], 0));
                table.add("(a) download, " + path.name + ", MB/s", spread(down[path.name], 0));
                if (path.relayingProcess > 0) {
                    const std::string who = path.tunnel ? "helper" : "relaying socat";
                    table.add("(a) upload, " + path.name + ", " + who + " CPU ms per MB (user + system)", spread(upCpu[path.name], 3));
                    table.add("(a) download, " + path.name + ", " + who + " CPU ms per MB (user + system)",
                              spread(downCpu[path.name], 3));
                    table.add("(a) upload, " + path.name + ", " + who + " user CPU ms per MB", spread(upUser[path.name], 3));
                    table.add("(a) download, " + path.name + ", " + who + " user CPU ms per MB", spread(downUser[path.name], 3));
                }
            }
            if (haveSocat) {
                for (const auto& path : paths) {
                    if (!path.tunnel) continue;
                    auto ratio = [&](const std::map<std::string, std::vector<double>>& values) {
                        std::vector<double> ratios;
                        for (int run = 0; run < runs; ++run) {
                            ratios.push_back(values.at(path.name)[run] / values.at("socat -b 262144")[run]);
                        }
                        return spread(ratios, 2);
                    };
                    table.add("(a) upload, " + path.name + " / socat -b 262144, same round", ratio(up));
                    table.add("(a) download, " + path.name + " / socat -b 262144, same round", ratio(down));
                }
            }
        }
        if (selected("http")) {
            const bool haveWrk = access(wrkProgram.c_str(), X_OK) == 0;
            if (!haveWrk) table.add("(b) HTTP", "wrk missing (" + wrkProgram + ")");
            for (int connections : {1, 16, 64, 256}) {
                if (!haveWrk) break;
                std::map<std::string, std::vector<double>> rps, cpuPerRequest;
                std::map<std::string, long> errors;
                for (int run = 0; run < runs; ++run) {
                    std::fprintf(stderr, "HTTP %d connections, round %d of %d\n", connections, run + 1, runs);
                    const LoadResult direct = wrk(wrkProgram, local.httpPort(), connections, seconds);
                    rps["direct"].push_back(direct.requestsPerSecond);
                    errors["direct"] += direct.errors;
                    for (std::size_t i = 0; i < variants.size(); ++i) {
                        const double cpu0 = cpuSeconds(tunnels[i]->helperPid());
                        const LoadResult result = wrk(wrkProgram, tunnels[i]->http, connections, seconds);
                        const double cpu = cpuSeconds(tunnels[i]->helperPid()) - cpu0;
                        rps[variants[i].name].push_back(result.requestsPerSecond);
                        errors[variants[i].name] += result.errors;
                        if (result.requests > 0) cpuPerRequest[variants[i].name].push_back(cpu * 1e6 / static_cast<double>(result.requests));
                    }
                }
                const std::string c = std::to_string(connections) + " conn";
                table.add("(b) HTTP, " + c + ", direct, req/s", spread(rps["direct"], 0) + ", errors " + std::to_string(errors["direct"]));
                for (const auto& variant : variants) {
                    table.add("(b) HTTP, " + c + ", relay + helper, " + variant.name + ", req/s",
                              spread(rps[variant.name], 0) + ", errors " + std::to_string(errors[variant.name]));
                    table.add("(b) HTTP, " + c + ", " + variant.name + ", helper CPU us per request",
                              spread(cpuPerRequest[variant.name], 1));
                }
            }
        }
        for (std::size_t i = 0; i < variants.size(); ++i) {
            table.add("(a+b) peak RSS (VmHWM) after all that, KiB, " + variants[i].name,
                      "helper " + std::to_string(memoryKiB(tunnels[i]->helperPid(), "VmHWM")) + ", relay " +
                          std::to_string(memoryKiB(tunnels[i]->relayPid(), "VmHWM")));
        }
        tunnels.clear();
    }

    // (c) memory with many streams and reconnects, in a run of its own per variant.
    if (selected("connections")) {
        for (const auto& variant : variants) {
            std::fprintf(stderr, "connections, %s\n", variant.name.c_str());
            Tunnel tunnel(variant, local);
            const pid_t helper = tunnel.helperPid();
            table.add("(c) " + variant.name + ": helper RSS connected and idle, KiB", std::to_string(memoryKiB(helper, "VmRSS")));
            std::vector<int> clients;
            for (int i = 0; i < streams; ++i) {
                const int fd = connectTo(tunnel.tcp);
                if (fd >= 0) clients.push_back(fd);
            }
            const bool allOpen = waitFor([&] { return local.openStreams.load() >= streams; }, 60s, 20ms);
            table.add("(c) " + variant.name + ": helper RSS with " + std::to_string(streams) + " open TCP streams, KiB",
                      std::to_string(memoryKiB(helper, "VmRSS")) +
                          (allOpen ? "" : " (only " + std::to_string(local.openStreams.load()) + " open)"));
            for (int fd : clients) close(fd);
            waitFor([&] { return local.openStreams.load() == 0; }, 60s, 20ms);
            int done = 0;
            for (int i = 0; i < reconnects; ++i) {
                const int before = tunnel.connections();
                tunnel.call("POST", "/drop");
                if (!waitFor([&] { return tunnel.connections() > before && tunnel.connected(); }, 20s, 1ms)) break;
                ++done;
            }
            table.add("(c) " + variant.name + ": helper RSS after " + std::to_string(done) + " reconnects, KiB",
                      std::to_string(memoryKiB(helper, "VmRSS")));
            table.add("(c) " + variant.name + ": helper peak RSS (VmHWM), KiB", std::to_string(memoryKiB(helper, "VmHWM")));
        }
    }

    // (d) instructions of the helper on a fixed small workload, counted by callgrind (they
    // hold still on a busy machine): each workload in a helper of its own, less an idle one.
    if (selected("instructions") && instructions && access(valgrind.c_str(), X_OK) == 0) {
        const std::size_t workloadBytes = 16u << 20;
        const long workloadRequests = 2000;
        const std::string folder = temporaryFolder("tessaron-edge-bench-").string();
        for (const auto& variant : variants) {
            std::map<std::string, double> totals;
            for (const std::string workload : {"idle", "upload", "download", "requests"}) {
                std::fprintf(stderr, "instructions, %s, %s\n", variant.name.c_str(), workload.c_str());
                const std::string out = folder + "/" + workload + ".out";
                Tunnel tunnel(variant, local, {valgrind, "--tool=callgrind", "--callgrind-out-file=" + out}, 120s);
                if (workload == "upload") upload(tunnel.tcp, workloadBytes);
                if (workload == "download") download(tunnel.tcp, workloadBytes);
                if (workload == "requests") fixedRequests(tunnel.http, 4, workloadRequests);
                tunnel.stopHelper(120s);
                totals[workload] = callgrindTotal(out);
                if (profiles.empty()) {
                    std::remove(out.c_str());
                } else {
                    const std::string kept = profiles + "/" + variant.name + "." + workload + ".callgrind";
                    if (std::rename(out.c_str(), kept.c_str()) != 0) std::remove(out.c_str());
                }
            }
            const double mb = static_cast<double>(workloadBytes) / 1e6;
            table.add("(d) " + variant.name + ": helper instructions per MB, upload (callgrind, 16 MiB)",
                      fixed((totals["upload"] - totals["idle"]) / mb / 1e6, 2) + " M");
            table.add("(d) " + variant.name + ": helper instructions per MB, download",
                      fixed((totals["download"] - totals["idle"]) / mb / 1e6, 2) + " M");
            table.add("(d) " + variant.name + ": helper instructions per request (2,000 on 4 connections)",
                      fixed((totals["requests"] - totals["idle"]) / static_cast<double>(workloadRequests) / 1e3, 1) + " k");
        }
        Leftovers::instance().removeFolder(folder);
    } else if (selected("instructions")) {
        table.add("(d) instructions", "not counted (valgrind missing or --no-instructions)");
    }

    // (e) the helper's memory and spool under large requests at once, in a run of its own
    // per variant.
    if (selected("memory")) {
        for (const auto& variant : variants) largeRequestsAtOnce(variant, local.streamPort(), memoryLimit, table);
    }
    // (f) the helper's memory under a flood of requests over a slow uplink, in a run of its own
    // per variant and head.
    if (selected("flood")) {
        for (const auto& variant : variants) floodOverASlowUplink(variant, local, floodRequests, floodLimit, table);
    }
    table.add("load average (1/5/15 min) at the end", loadAverage());

    std::printf("\n| measure | result |\n|---|---|\n");
    for (const auto& [name, value] : table.rows) std::printf("| %s | %s |\n", name.c_str(), value.c_str());
    return 0;
}
