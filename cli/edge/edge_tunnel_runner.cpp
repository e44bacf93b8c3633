// The edge connection: its frame loop, and where each direction's work waits.
//
// The frame loop waits for its socket only, whatever the local services do, so the relay's
// pings are always answered; what a frame starts (a request, a stream's data) goes on in a
// task of its own or waits in a spool. Only the uplink holds it up: past the high mark of
// what waits to be sent (8 MiB), until under the low mark. Local readers and answers from
// services wait at 4 MiB already; the mark is met by what needs no wait to be given, such as
// a flood of refusals.
// Per direction, what a piece of work waits on, and what ends the wait:
//
//   work                      waits on                             ends when
//   a frame from the edge     the socket; past 8 MiB unsent,       a part arrives; the connection ends
//                             under 6 MiB unsent
//   a request's body          nothing: memory, then the spool      no room on disk (the log says which
//                                                                  bound): 502; not Base64: 400
//   a request                 a connection to its port (6 a port,  one comes free; the time-out; the
//                             64 in all)                           connection ends; beyond 1024
//                                                                  waiting for its port (4096 for
//                                                                  all), no room in its port's share
//                                                                  of memory, a head that cannot be
//                                                                  sent: 502 at once
//   the request to a service  the service taking it                it takes a part; 60 s without: 502
//   an answer from a service  the service; frames unsent < 4 MiB   a part comes; frames are written
//                             (for each part, and once whole
//                             before its connection goes on)
//   an answer to the edge     its turn among the messages          those ahead are written (a large one
//                                                                  in parts, pongs between them)
//   a stream's data           nothing: memory, then the spool      its reader takes it; 30 s stuck, or
//                                                                  no room on disk: stream_close
//   a stream's local data     its reader; frames unsent < 4 MiB    data comes; frames are written
//
// Where the loop does not wait but blocks, briefly: the spool's disk writes and reads, and
// the log's writes, are made on the loop's own thread, as a web server without its thread
// pool makes them; each is kept to one part at a time (a 64 KiB part of a large frame's
// body, a stream frame's payload, a 64 KiB part of an answer or of a body for its service,
// at most 1 MiB of one stream's waiting data a turn; one line of the log, and refused
// requests at most two lines a second for each cause of refusal, however many come).

#include "cli/edge/edge_tunnel_runner.h"

#include "cli/edge/answer_body.h"
#include "cli/edge/large_frame_reader.h"
#include "cli/edge/spool.h"
#include "cli/cli_options.h"
#include "cli/edge/close_on_exec_sockets.h"
#include "cli/edge/local_connection_pool.h"
#include "cli/edge/local_http_exchange.h"
#include "cli/output.h"
#include "cli/edge/request_refusals.h"
#include "cli/edge/socket_state.h"
#include "cli/edge/stream_forwarders.h"
#include "cli/edge/tunnel_frame_writer.h"
#include "host/base64.h"
#include "host/json.h"
#include "host/tls_trust.h"
#include "host/url.h"
#include "panel/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tessaron::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using tunnel::TunnelRequestMessage;
using tunnel::TunnelResponseMessage;

namespace {

void writeAll(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

struct EdgeAddress {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;
    std::string hostHeader;
    std::string displayHost;  // for the connected line
};

EdgeAddress parseEdge(const std::string& text) {
    const auto url = Url::parse(text);
    if (!url) throw CLIError::pairing("The edge URL is invalid: " + text);
    EdgeAddress address;
    const std::string scheme = url->scheme();
    if (scheme == "wss" || scheme == "https") {
        address.tls = true;
    } else if (scheme != "ws" && scheme != "http") {
        throw CLIError::pairing("The edge URL is not a WebSocket URL: " + text);
    }
    address.displayHost = url->host().empty() ? url->absoluteString() : url->host();
    address.host = url->hostName();
    if (address.host.empty()) throw CLIError::pairing("The edge URL has no host: " + text);
    const int port = url->port().value_or(address.tls ? 443 : 80);
    address.port = std::to_string(port);
    address.target = url->path().empty() ? "/" : url->path();
    if (url->query()) address.target += "?" + *url->query();
    const bool ipv6 = address.host.find(':') != std::string::npos;
    address.hostHeader = (ipv6 ? "[" + address.host + "]" : address.host);
    if (url->port()) address.hostHeader += ":" + address.port;
    return address;
}

// The control URL's scheme and authority ("https://panel.example:8443").
std::string origin(const std::string& controlURL) {
    const auto start = controlURL.find("://");
    if (start == std::string::npos) return controlURL;
    const auto end = controlURL.find_first_of("/?#", start + 3);
    return end == std::string::npos ? controlURL : controlURL.substr(0, end);
}

// While frames queue up behind each other, the socket holds partial packets back (TCP_CORK
// where the platform has it), and sends what it holds once the burst is written.
void holdPartialPackets(tcp::socket& socket, bool hold) {
#ifdef TCP_CORK
    const int value = hold ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#else
    (void)socket;
    (void)hold;
#endif
}

// Trusts the platform's authorities and those that SSL_CERT_FILE names.
asio::ssl::context clientContext() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_default_verify_paths();
    if (const auto file = tls::authorityFile()) {
        boost::system::error_code ec;
        context.load_verify_file(file->string(), ec);
        if (ec) throw CLIError::pairing(tls::unreadableAuthorityFileSentence(*file));
    }
    context.set_verify_mode(asio::ssl::verify_peer);
    return context;
}

}  // namespace

void sendPanelHeartbeat(const EdgeTunnelConfiguration& configuration, const std::string& token) {
    auto request = http::jsonRequest("POST", origin(configuration.controlURL) + "/api/tessaron/agent/heartbeat",
                                     token, json::encode(json::Json{{"machineId", configuration.machineID}}));
    request.timeout = std::chrono::seconds(60);
    const auto response = http::perform(request);
    if (response.status < 200 || response.status > 299) {
        throw CLIError::pairing("The control plane rejected the heartbeat.");
    }
}

namespace {

// Lets threads of their own hand a result back to a runner's loop while it runs, and
// drops it once the loop has ended.
class LoopGate {
public:
    explicit LoopGate(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    void post(std::function<void()> action) {
        const std::lock_guard lock(mutex_);
        if (open_) asio::post(executor_, std::move(action));
    }
    void close() {
        const std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    bool open_ = true;
    asio::any_io_executor executor_;
};

// One runner's loop and state, on one io_context.
class RunnerLoop {
public:
    RunnerLoop(const EdgeTunnelConfiguration& configuration, const std::string& edgeURL, const std::string& token,
               const EdgeTunnelSettings& settings)
        : configuration_(configuration), edgeURL_(edgeURL), token_(token), settings_(settings), backoff_(io_) {}

    void run(std::stop_token stop) {
        std::stop_callback onStop(stop, [this] { asio::post(io_, [this] { requestStop(); }); });
        asio::co_spawn(io_, loop(), [this](std::exception_ptr) { io_.stop(); });
        if (stop.stop_requested()) asio::post(io_, [this] { requestStop(); });
        io_.run();
        // A panel heartbeat still in flight finishes on its own thread, unheard.
        panelPosts_->close();
        pool_.stop();
        pool_.join();
    }

private:
    void requestStop() {
        stopping_ = true;
        backoff_.cancel();
        if (cancelCurrent_) cancelCurrent_();
    }

    // The helper's spool folder, looked at once per runner; while it cannot be used (the log
    // says why at start), what has no room in memory is refused, and each file it is asked
    // for looks at the folder again.
    std::shared_ptr<SpoolDirectory> spool() {
        if (!spool_) {
            spool_ = settings_.spool ? settings_.spool : SpoolDirectory::forThisUser(settings_.limits.disk);
            if (const std::string why = spool_->unusable(); !why.empty()) {
                printError("Waiting data cannot be kept on disk: " + why);
            }
        }
        return spool_;
    }

    void printLine(const std::string& line) {
        if (settings_.printLine) settings_.printLine(line); else writeAll(STDOUT_FILENO, line);
    }
    void printError(const std::string& line) {
        if (settings_.printError) settings_.printError(line); else writeAll(STDERR_FILENO, line);
    }

    asio::awaitable<void> loop() {
        const auto unit = settings_.backoffUnit;
        const auto longest = unit * 30;
        auto delay = unit;
        while (!stopping_) {
            std::chrono::milliseconds wait = unit;
            connectedAt_.reset();
            try {
                co_await connectOnce();
            } catch (const std::exception& e) {
                if (!stopping_) printError("Tunnel disconnected: " + errorSentence(e));
                // A connection that stayed up as long as the longest wait was a good one:
                // the back-off starts again from its first value.
                const bool lasted = connectedAt_ && std::chrono::steady_clock::now() - *connectedAt_ >= longest;
                wait = lasted ? unit : delay;
            }
            cancelCurrent_ = nullptr;
            if (stopping_) break;
            if (settings_.onBackoff) settings_.onBackoff(wait);
            backoff_.expires_after(wait);
            boost::system::error_code ignored;
            co_await backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (stopping_) break;
            delay = std::min(wait * 2, longest);
        }
    }

    // A stop while connecting or in the handshake closes the socket at once, instead of
    // waiting out the connect time-out.
    template <class WS>
    void cancelWhileConnecting(const std::shared_ptr<WS>& ws) {
        cancelCurrent_ = [ws] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
        };
    }

    asio::awaitable<void> connectOnce() {
        const EdgeAddress address = parseEdge(edgeURL_);
        tcp::resolver resolver(io_);
        boost::system::error_code ec;
        auto endpoints =
            co_await resolver.async_resolve(address.host, address.port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw CLIError::pairing(sentence(ec));
        if (address.tls) {
            asio::ssl::context tls = clientContext();
            auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(io_, tls);
            cancelWhileConnecting(ws);
            if (stopping_) co_return;
            SSL* native = ws->next_layer().native_handle();
            if (!SSL_set_tlsext_host_name(native, address.host.c_str()) ||
                !tls::requirePeerName(SSL_get0_param(native), address.host)) {
                throw CLIError::pairing("The TLS host name could not be set.");
            }
            beast::get_lowest_layer(*ws).expires_after(settings_.connectTimeout);
            co_await connect(beast::get_lowest_layer(*ws), endpoints);
            co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                const long verifyResult = SSL_get_verify_result(native);
                throw CLIError::pairing(verifyResult != X509_V_OK
                                            ? tls::refusedCertificateSentence(address.displayHost, verifyResult)
                                            : tls::failedConnectionSentence(address.displayHost));
            }
            co_await session(ws, address);
        } else {
            auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(io_);
            cancelWhileConnecting(ws);
            if (stopping_) co_return;
            beast::get_lowest_layer(*ws).expires_after(settings_.connectTimeout);
            co_await connect(beast::get_lowest_layer(*ws), endpoints);
            co_await session(ws, address);
        }
    }

    // The edge's socket, close-on-exec like every socket of the tunnel.
    static asio::awaitable<void> connect(beast::tcp_stream& stream, const tcp::resolver::results_type& found) {
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : found) endpoints.push_back(entry.endpoint());
        boost::system::error_code ec;
        co_await connectCloseOnExec(stream, endpoints, ec);
        if (ec) throw boost::system::system_error(ec);
    }

    template <class WS>
    asio::awaitable<void> session(std::shared_ptr<WS> ws, const EdgeAddress& address) {
        beast::get_lowest_layer(*ws).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = settings_.connectTimeout;
        timeouts.idle_timeout = settings_.idleTimeout;
        timeouts.keep_alive_pings = true;
        ws->set_option(timeouts);
        // No limit on a whole message: a frame too large to hold is read in parts, a request's
        // body bounded by its spool's room and the other members by frameBytes.
        ws->read_message_max(0);
        const std::string authorization = "Bearer " + token_;
        const std::string machineID = configuration_.machineID;
        ws->set_option(websocket::stream_base::decorator([authorization, machineID](websocket::request_type& request) {
            request.set("authorization", authorization);
            request.set("x-tessaron-machine-id", machineID);
        }));
        co_await ws->async_handshake(address.hostHeader, address.target, asio::use_awaitable);
        connectedAt_ = std::chrono::steady_clock::now();
        // A small message goes out as one frame (not split into 4 KiB continuation frames),
        // masked whole and written at once; a large one in parts of its own (see
        // TunnelFrameWriter). Small frames are not held back by Nagle's algorithm, and what
        // waits unsent in the kernel stays small, so that a pong never queues behind megabytes.
        ws->auto_fragment(false);
        ws->write_buffer_bytes(sizes::writeBufferBytes);
        auto& socket = beast::get_lowest_layer(*ws).socket();
        boost::system::error_code noDelayError;
        socket.set_option(tcp::no_delay(true), noDelayError);
        keepUnsentBelow(socket.native_handle(), sizes::unsentBytes);

        auto writer = frameWriter(ws);
        StreamTargets targets;
        targets.localHost = configuration_.localHost;
        targets.vmName = configuration_.vmName;
        targets.sshLocalPort = settings_.sshLocalPort;
        targets.connectTimeout = settings_.streamConnectTimeout;
        targets.maxOpenStreams = settings_.limits.openStreams;
        targets.budgets = settings_.limits.streams;
        targets.onWaitingHigh = settings_.onStreamWaitingHigh;
        targets.spool = spool();
        targets.printError = printErrorLine_;
        auto registry =
            std::make_shared<LocalForwarderRegistry>(io_.get_executor(), pool_.get_executor(), targets, writer);
        auto requests = std::make_shared<Requests>(io_.get_executor(), settings_.limits.requests, targets.spool,
                                                   printErrorLine_);
        auto heartbeat = std::make_shared<asio::steady_timer>(io_);
        auto ended = std::make_shared<bool>(false);
        Connection connection{address, writer, registry, requests, heartbeat, ended};

        // A stop ends the streams and requests at once, as the end of the connection does below.
        cancelCurrent_ = [this, ws, writer, registry, requests] {
            registry->closeAll();
            requests->close();
            closeGoingAway(ws, writer);
        };
        std::exception_ptr failure;
        try {
            co_await readFrames(*ws, connection);
        } catch (...) {
            failure = std::current_exception();
        }
        cancelCurrent_ = nullptr;
        *ended = true;
        heartbeat->cancel();
        registry->closeAll();
        requests->close();
        if (failure) {
            // As on a stop: "going away", then the socket is closed.
            closeGoingAway(ws, writer);
            std::rethrow_exception(failure);
        }
        writer->close();
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
    }

    // The writer of the connection's messages: a small one whole, a large one in parts.
    template <class WS>
    std::shared_ptr<TunnelFrameWriter> frameWriter(const std::shared_ptr<WS>& ws) {
        return std::make_shared<TunnelFrameWriter>(
            io_.get_executor(),
            [ws](const std::string& text) -> asio::awaitable<void> {
                ws->text(true);
                co_await ws->async_write(asio::buffer(text), asio::use_awaitable);
            },
            [ws](bool hold) { holdPartialPackets(beast::get_lowest_layer(*ws).socket(), hold); },
            [ws](std::string_view part, bool last) -> asio::awaitable<void> {
                ws->text(true);
                co_await ws->async_write_some(last, asio::buffer(part.data(), part.size()), asio::use_awaitable);
            },
            // A message cut off midway leaves the connection unusable: it ends.
            [ws] {
                boost::system::error_code ignored;
                beast::get_lowest_layer(*ws).socket().close(ignored);
            });
    }

    // The requests of one connection: the memory they hold, their local connections (which
    // count each port's share of that memory), the part of it their bodies and answers
    // take, beyond which they wait in the spool, and the log of those refused. Kept by every
    // request until it ends.
    struct Requests {
        Requests(asio::any_io_executor executor, const RequestBounds& bounds, std::shared_ptr<SpoolDirectory> spool,
                 const std::function<void(const std::string&)>& printError)
            : memory(bounds.memoryBytes), spooled(bounds.spooledBytes(), &memory), refusals(executor, printError),
              local(executor, bounds, refusals, memory), spool(std::move(spool)) {}
        // Once the connection has ended: its local connections closed, its refusals logged.
        void close() {
            local.closeAll();
            refusals.close();
        }
        MemoryBudget memory;
        MemoryBudget spooled;
        RefusalLog refusals;
        LocalHTTPConnections local;
        std::shared_ptr<SpoolDirectory> spool;
    };

    // What the frames of one connection go to.
    struct Connection {
        const EdgeAddress& address;
        std::shared_ptr<TunnelFrameWriter> writer;
        std::shared_ptr<LocalForwarderRegistry> registry;
        std::shared_ptr<Requests> requests;
        std::shared_ptr<asio::steady_timer> heartbeat;
        std::shared_ptr<bool> ended;
        bool heartbeatStarted = false;
    };

    // The frame loop: it waits only for its socket, and for the uplink past its high mark. A
    // frame is read whole while it is small and dispatched at once; a larger one (a request
    // with a large body) is read on in parts, its body decoded into its place as it comes. No
    // handler waits for a local service, a budget or another request.
    template <class WS>
    asio::awaitable<void> readFrames(WS& ws, Connection& connection) {
        beast::flat_buffer buffer;
        // Stream data, the bulk of the traffic, is decoded straight from the frame into one
        // reused buffer while the frame is scanned.
        const auto payload = std::make_unique_for_overwrite<char[]>(tunnel::streamDataBufferSize);
        for (;;) {
            buffer.consume(buffer.size());
            // A rare large frame does not stay allocated for the connection's life.
            if (buffer.capacity() > sizes::keptReadBufferBytes) buffer.shrink_to_fit();
            // Past the high mark of what waits for the uplink, no new work is taken on.
            co_await connection.writer->waitBelow(settings_.limits.sendingHighBytes, settings_.limits.sendingLowBytes);
            boost::system::error_code ec;
            do {
                co_await ws.async_read_some(buffer, sizes::wholeFrameBytes - buffer.size(),
                                            asio::redirect_error(asio::use_awaitable, ec));
            } while (!ec && !ws.is_message_done() && buffer.size() < sizes::wholeFrameBytes);
            if (ec) {
                if (stopping_) co_return;
                throw CLIError::pairing(sentence(ec));
            }
            if (ws.is_message_done()) {
                dispatch(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()),
                         payload.get(), connection);
            } else if (!co_await readLargeFrame(ws, buffer, connection)) {
                co_return;
            }
        }
    }

    // The rest of a frame too large to hold whole, read in parts: a request's body goes to its
    // spool, and what has no room is passed over to the frame's end, so that one request is
    // refused alone. A frame of another type whose members have no room ends the connection,
    // as a message over the limit does. False when the connection is stopping.
    template <class WS>
    asio::awaitable<bool> readLargeFrame(WS& ws, beast::flat_buffer& buffer, Connection& connection) {
        auto body = std::make_unique<Spool>(connection.requests->spooled, connection.requests->spool);
        // The reader's memory is given back once the frame is decoded: the request it carries
        // counts what it holds from then on.
        auto reader = std::make_unique<LargeFrameReader>([&body](std::string_view part) { return body->append(part); },
                                                         settings_.limits.frameBytes, &connection.requests->memory,
                                                         sizes::wholeFrameBytes);
        for (;;) {
            reader->feed(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
            buffer.consume(buffer.size());
            if (ws.is_message_done()) break;
            boost::system::error_code ec;
            co_await ws.async_read_some(buffer, sizes::largeFramePartBytes, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (stopping_) co_return false;
                throw CLIError::pairing(sentence(ec));
            }
        }
        auto read = reader->finish();
        auto frame = read.membersRefused ? tunnel::ReceivedFrame{} : tunnel::classify(read.frame);
        std::string().swap(read.frame);
        reader.reset();
        if (read.membersRefused) {
            if (read.type != "request" || read.id.empty() || !read.targetPort) {
                throw CLIError::pairing(sentence(websocket::error::message_too_big));
            }
            TunnelRequestMessage request;
            request.type = read.type;
            request.id = read.id;
            request.targetPort = *read.targetPort;
            const Refusal refusal{RefusalCause::members, membersRefusedMet(settings_.limits.frameBytes)};
            takeRequest(std::move(request), RequestBody{nullptr, refusal}, connection);
            co_return true;
        }
        auto* request = std::get_if<TunnelRequestMessage>(&frame);
        if (!request) {
            body.reset();
            dispatchClassified(std::move(frame), connection);
        } else if (read.body == LargeFrameReader::Body::none) {
            takeFramedRequest(*request, connection);
        } else {
            RequestBody taken{std::move(body)};
            if (read.body == LargeFrameReader::Body::invalid) taken.answered = invalidBodyAnswer(*request);
            if (read.body == LargeFrameReader::Body::refused) {
                taken.refused = Refusal{RefusalCause::body, taken.spool->refused() + "."};
            }
            takeRequest(std::move(*request), std::move(taken), connection);
        }
        co_return true;
    }

    // A whole frame.
    void dispatch(std::string_view bytes, char* payload, Connection& connection) {
        if (const auto data = tunnel::readStreamData(bytes, payload)) {
            std::optional<std::string_view> decoded;
            if (data->valid) decoded = std::string_view(payload, data->size);
            connection.registry->receive(data->id, decoded);
            return;
        }
        dispatchClassified(tunnel::classify(bytes), connection);
    }

    void dispatchClassified(tunnel::ReceivedFrame frame, Connection& connection) {
        if (std::holds_alternative<tunnel::ReadyFrame>(frame)) {
            // Each "ready" prints the connected line; the first one starts the connection's
            // only heartbeat.
            printLine("Tunnel connected to " + connection.address.displayHost + " for " + configuration_.machineID +
                      ".");
            if (!connection.heartbeatStarted) {
                connection.heartbeatStarted = true;
                asio::co_spawn(io_, heartbeatTask(connection.writer, connection.heartbeat, connection.ended),
                               asio::detached);
            }
        } else if (auto* open = std::get_if<tunnel::TunnelStreamOpenMessage>(&frame)) {
            connection.registry->spawn(open->id, nullptr, connection.registry->open(*open));
        } else if (auto* data = std::get_if<tunnel::TunnelStreamDataMessage>(&frame)) {
            const auto decoded = base64Decode(data->data);
            std::optional<std::string_view> bytes;
            if (decoded) bytes = std::string_view(*decoded);
            connection.registry->receive(data->id, bytes);
        } else if (auto* end = std::get_if<tunnel::StreamEndFrame>(&frame)) {
            connection.registry->finishWriting(end->message.id);
        } else if (auto* close = std::get_if<tunnel::StreamCloseFrame>(&frame)) {
            connection.registry->close(close->message.id, false);
        } else if (auto* request = std::get_if<TunnelRequestMessage>(&frame)) {
            takeFramedRequest(*request, connection);
        } else if (auto* refused = std::get_if<tunnel::RefusedRequestFrame>(&frame)) {
            // Beyond the decoder's bounds: refused alone, the connection going on.
            TunnelRequestMessage request;
            request.type = "request";
            request.id = std::move(refused->id);
            request.targetPort = refused->targetPort;
            const Refusal refusal{RefusalCause::frame, frameBoundMet(refused->bound)};
            takeRequest(std::move(request), RequestBody{nullptr, refusal}, connection);
        }
    }

    // A request's body as its frame gave it: in its spool, or the reason its service is not
    // asked (a bound it met, answered 502 and logged; or its answer without one, 400: a body
    // that is not Base64, a target that is not usable).
    struct RequestBody {
        std::unique_ptr<Spool> spool;
        std::optional<Refusal> refused;
        std::optional<TunnelResponseMessage> answered = std::nullopt;
    };

    // A request whose body is the Base64 text of its frame: decoded once into its place, the
    // request taken from the frame.
    void takeFramedRequest(TunnelRequestMessage& request, Connection& connection) {
        RequestBody body{std::make_unique<Spool>(connection.requests->spooled, connection.requests->spool)};
        const auto decoded = base64Decode(request.body);
        std::string().swap(request.body);
        if (!decoded) {
            body.answered = invalidBodyAnswer(request);
        } else if (!body.spool->append(*decoded)) {
            body.refused = Refusal{RefusalCause::body, body.spool->refused() + "."};
        }
        takeRequest(std::move(request), std::move(body), connection);
    }

    // Answered: what is sent of the request from here is its id and port, and it holds
    // nothing more of its frame.
    static void answeredOnlyFromHere(TunnelRequestMessage& request) {
        std::string().swap(request.method);
        tunnel::HeaderFields().swap(request.headers);
        std::string().swap(request.path);
    }

    // A request, its body in its place (or why it has none), answered in a task of its own.
    // One whose target is not usable is answered so, whatever its size, holding nothing. A
    // head that can never be sent is refused for that first; else what the request holds
    // counts in its port's share of the requests' memory from now until it is answered, and
    // with no room there, it is refused alone.
    void takeRequest(TunnelRequestMessage request, RequestBody body, Connection& connection) {
        MemoryBudget::Hold held;
        std::size_t headBytes = 0;
        if (!body.answered) {
            auto [bytes, measured, headRefusal, invalidTarget] =
                heldRequest(request, configuration_.localHost, settings_.limits.requests);
            headBytes = measured;
            if (invalidTarget) {
                body.answered = std::move(invalidTarget);
            } else if (!body.refused && headRefusal) {
                body.refused = std::move(headRefusal);
            } else {
                held = connection.requests->local.hold(request.targetPort, bytes);
            }
            if (!held && !body.answered && !body.refused) {
                body.refused = Refusal{RefusalCause::memory, headRoomMet(settings_.limits.requests)};
            }
        }
        if (body.answered) answeredOnlyFromHere(request);
        if (body.answered || body.refused) body.spool.reset();
        asio::co_spawn(io_,
                       answerRequest(connection.requests, std::move(held), std::move(request), headBytes,
                                     std::move(body), connection.writer, connection.registry),
                       asio::detached);
    }

    // `requests` comes first: its memory budget outlives what the request holds of it and the
    // body's spool, however the task ends. Whatever escapes the exchange is answered here, and
    // logged: a request is never left without its answer.
    asio::awaitable<void> answerRequest(std::shared_ptr<Requests> requests, MemoryBudget::Hold held,
                                        TunnelRequestMessage request, std::size_t headBytes, RequestBody body,
                                        std::shared_ptr<TunnelFrameWriter> writer,
                                        std::shared_ptr<LocalForwarderRegistry> registry) {
        LocalAnswer reply;
        std::exception_ptr failure;
        try {
            if (body.answered) {
                reply.message = std::move(*body.answered);
            } else if (body.refused) {
                reply.message = refusedAnswer(request, *body.refused, requests->refusals);
            } else {
                const LocalExchange exchange{configuration_.localHost,
                                             settings_.limits.requestTimeout,
                                             settings_.limits.requests,
                                             settings_.limits.streams.sendingBytes,
                                             requests->local,
                                             requests->spooled,
                                             requests->spool,
                                             *writer,
                                             registry->addresses(),
                                             requests->refusals};
                reply = co_await exchangeWithLocalService(request, headBytes, *body.spool, exchange);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const Refusal refusal{RefusalCause::failure, failedMet(errorSentence(failure))};
            reply = LocalAnswer(refusedAnswer(request, refusal, requests->refusals));
        }
        body.spool.reset();
        answeredOnlyFromHere(request);
        // Once the connection has ended, its answers are dropped unencoded.
        if (requests->local.closed()) {
            held = {};
            co_return;
        }
        // Until it is written, the answer holds its bytes of the requests' memory in place of
        // what the request held; they are in memory already, so they are held whatever the
        // room, and leave none for other requests meanwhile.
        const auto waiting = requests->memory.holdAnyway(waitingAnswerBytes(reply));
        held = {};
        co_await sendAnswer(*writer, std::move(reply), request, requests->refusals, printErrorLine_);
    }

    // Sends a close frame with "going away" and no reason, in turn with the frames being
    // written; if the edge does not answer within 2 s, the socket is closed.
    template <class WS>
    void closeGoingAway(const std::shared_ptr<WS>& ws, const std::shared_ptr<TunnelFrameWriter>& writer) {
        asio::co_spawn(
            io_,
            [ws, writer]() -> asio::awaitable<void> {
                // Named, not a temporary: g++ 12 destroys capturing lambdas and braced
                // aggregates that are temporaries of a co_await expression twice.
                std::function<asio::awaitable<void>()> closeFrame = [ws]() -> asio::awaitable<void> {
                    boost::system::error_code ignored;
                    co_await ws->async_close(websocket::close_code::going_away,
                                             asio::redirect_error(asio::use_awaitable, ignored));
                };
                try {
                    co_await writer->runInTurn(closeFrame);
                } catch (...) {
                }
                writer->close();
                boost::system::error_code ignored;
                beast::get_lowest_layer(*ws).socket().close(ignored);
            },
            asio::detached);
        auto fallback = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(2));
        fallback->async_wait([ws, fallback](boost::system::error_code) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
        });
    }

    asio::awaitable<void> heartbeatTask(std::shared_ptr<TunnelFrameWriter> writer,
                                        std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> ended) {
        while (!*ended && !stopping_) {
            try {
                const tunnel::TunnelHeartbeatMessage message{"heartbeat", tunnel::heartbeatTimestampNow()};
                co_await writer->send(message);
            } catch (...) {
            }
            if (*ended) break;
            // The POST may take up to a minute; it runs on a thread of its own that a stop
            // does not wait for. That thread may outlive the loop and its io_context, so it
            // holds the timer only weakly: the timer is only ever released on the loop.
            auto posted = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
            std::thread([configuration = configuration_, token = token_, gate = panelPosts_,
                         weakPosted = std::weak_ptr<asio::steady_timer>(posted)] {
                try {
                    sendPanelHeartbeat(configuration, token);
                } catch (...) {
                }
                gate->post([weakPosted] {
                    if (const auto timer = weakPosted.lock()) timer->cancel();
                });
            }).detach();
            boost::system::error_code ignoredWait;
            co_await posted->async_wait(asio::redirect_error(asio::use_awaitable, ignoredWait));
            if (*ended) break;
            timer->expires_after(settings_.heartbeatPeriod);
            boost::system::error_code ignored;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    // One thread runs the loop: handlers it posts itself skip the shared queue.
    asio::io_context io_{1};
    asio::thread_pool pool_{2};
    const EdgeTunnelConfiguration& configuration_;
    const std::string& edgeURL_;
    const std::string& token_;
    const EdgeTunnelSettings& settings_;
    asio::steady_timer backoff_;
    bool stopping_ = false;
    std::function<void()> cancelCurrent_;
    std::shared_ptr<LoopGate> panelPosts_ = std::make_shared<LoopGate>(io_.get_executor());
    // The error log as the requests' exchanges write to it.
    const std::function<void(const std::string&)> printErrorLine_ = [this](const std::string& line) {
        printError(line);
    };
    std::shared_ptr<SpoolDirectory> spool_;
    // When the current connection's handshake completed.
    std::optional<std::chrono::steady_clock::time_point> connectedAt_;
};

}  // namespace

EdgeTunnelRunner::EdgeTunnelRunner(EdgeTunnelConfiguration configuration, std::string edgeURL, std::string token,
                                   EdgeTunnelSettings settings)
    : configuration_(std::move(configuration)), edgeURL_(std::move(edgeURL)), token_(std::move(token)),
      settings_(std::move(settings)) {}

void EdgeTunnelRunner::runForever(std::stop_token stop) {
    RunnerLoop loop(configuration_, edgeURL_, token_, settings_);
    loop.run(stop);
}

}  // namespace tessaron::cli
