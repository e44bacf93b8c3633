#include "cli/edge/local_http_exchange.h"

#include "cli/edge/close_on_exec_sockets.h"
#include "cli/edge/socket_state.h"
#include "cli/edge/stream_forwarders.h"
#include "cli/edge/tunnel_frame_writer.h"
#include "cli/edge/tunnel_sizes.h"
#include "host/base64.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

namespace tessaron::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using tunnel::TunnelRequestMessage;
using tunnel::TunnelResponseMessage;

bool isHTTPToken(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

bool isHTTPFieldValue(const std::string& text) {
    for (unsigned char c : text) {
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

tunnel::HeaderFields joinResponseHeaders(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
    tunnel::HeaderFields joined;
    // The fields in order of their names without regard to case, and in their own order
    // within one name: each run of one name is one joined field under its first spelling.
    std::vector<std::size_t> order(fields.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return beast::iless()(fields[a].first, fields[b].first); });
    for (std::size_t at = 0; at < order.size();) {
        const auto& [name, first] = fields[order[at]];
        std::string value(first);
        const std::string_view separator = beast::iequals(name, "set-cookie") ? "\n" : ", ";
        for (++at; at < order.size() && beast::iequals(fields[order[at]].first, name); ++at) {
            value.append(separator).append(fields[order[at]].second);
        }
        joined.insert_or_assign(std::string(name), std::move(value));
    }
    return joined;
}

namespace {

// The origin-form target of a path, as a view into it: a "/" in front when its path part has
// none, then the rest. Measured without being built.
struct TargetParts {
    bool slash = false;
    std::string_view rest;
    std::size_t size() const { return rest.size() + (slash ? 1 : 0); }
};

// The bytes no target holds: controls, space, those beyond ASCII, and those a URL leaves out.
constexpr std::array<bool, 256> notInTarget = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = c <= 0x20 || c >= 0x7f ||
                   std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
    }
    return table;
}();

std::optional<TargetParts> targetParts(std::string_view path) {
    if (std::any_of(path.begin(), path.end(), [](unsigned char c) { return notInTarget[c]; })) return std::nullopt;
    std::string_view reference = path.substr(0, path.find('#'));
    // An absolute reference keeps only its path and query.
    const auto colon = reference.find(':');
    const auto firstDelimiter = reference.find_first_of("/?");
    if (colon != std::string_view::npos && (firstDelimiter == std::string_view::npos || colon < firstDelimiter)) {
        if (!isHTTPToken(reference.substr(0, colon))) return std::nullopt;
        reference.remove_prefix(colon + 1);
    }
    if (reference.starts_with("//")) {
        const auto end = reference.find_first_of("/?", 2);
        reference = end == std::string_view::npos ? std::string_view() : reference.substr(end);
    }
    // An empty path part becomes "/", and one without its leading "/" gets it.
    return TargetParts{!reference.starts_with('/'), reference};
}

// The target of a request, when it is usable: its port in range and its path a target.
std::optional<TargetParts> usableTarget(const TunnelRequestMessage& request) {
    if (request.targetPort < 1 || request.targetPort > 65535) return std::nullopt;
    return targetParts(request.path);
}

TunnelResponseMessage invalidTargetAnswer(const TunnelRequestMessage& request) {
    return plainAnswer(request.id, 400, "Invalid local target.");
}

// True for the methods whose requests define a meaning for a body (HTTP clients send the
// length of an empty one).
bool definesBody(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// The fields of a request that its service is not sent: the helper sets Host and the body's
// length itself, and the others concern the visitor's own connection.
bool droppedField(std::string_view name) {
    static constexpr std::string_view dropped[] = {"connection", "content-length", "host", "transfer-encoding",
                                                   "upgrade"};
    return std::any_of(std::begin(dropped), std::end(dropped),
                       [&](std::string_view field) { return beast::iequals(name, field); });
}

// The Host field's value for the local service, and its size.
std::string hostField(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
std::size_t hostFieldBytes(const std::string& host, int port) {
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    return (host.find(':') != std::string::npos ? host.size() + 2 : host.size()) + 1 +
           static_cast<std::size_t>(end - digits);
}

// The size of the head sent to the request's service, at most (a field that a later one of
// the same name replaces is counted too): "<method> <target> HTTP/1.1", Host (`hostBytes`
// its value), Content-Length, the fields kept and the empty line. And the bound it meets, if
// any: a field the HTTP library cannot hold, or a head larger than its bound. The one
// measure of a head, taken when its frame is read (see heldRequest).
struct HeadMeasure {
    std::size_t bytes = 0;
    std::optional<Refusal> refusal;
};
HeadMeasure measureHead(const TunnelRequestMessage& request, std::size_t targetBytes, std::size_t hostBytes,
                        const RequestBounds& bounds) {
    HeadMeasure head;
    // "<method> <target> HTTP/1.1\r\n", "Host: <host>\r\n", Content-Length's line at most, "\r\n".
    head.bytes = request.method.size() + 1 + targetBytes + 11 + 6 + hostBytes + 2 + 40 + 2;
    for (const auto& [name, value] : request.headers) {
        if (droppedField(name)) continue;
        if (name.size() > longestFieldBytes || value.size() > longestFieldBytes) {
            head.refusal = Refusal{RefusalCause::field, fieldBytesMet()};
            return head;
        }
        head.bytes += name.size() + value.size() + 4;
    }
    if (head.bytes > bounds.requestHeadBytes) head.refusal = Refusal{RefusalCause::head, requestHeadBytesMet(bounds)};
    return head;
}

// The request's start line and header fields, as the HTTP library keeps them (a later field
// replaces an earlier one of the same name), in a string with room for `bytes`. The body's
// length is sent whenever there is a body, and for an empty one when the method defines a
// body or the visitor sent a length: services that require a length answer 411 to a POST
// without one.
std::string requestHead(const TunnelRequestMessage& request, const TargetParts& target, const std::string& host,
                        std::size_t bodyBytes, std::size_t bytes) {
    bool visitorSentLength = false;
    bhttp::request_header<> outgoing;
    outgoing.method_string(request.method);
    outgoing.set(bhttp::field::host, host);
    for (const auto& [name, value] : request.headers) {
        if (droppedField(name)) {
            visitorSentLength = visitorSentLength || beast::iequals(name, "content-length");
            continue;
        }
        outgoing.set(name, value);
    }
    if (bodyBytes > 0 || visitorSentLength || definesBody(request.method)) {
        outgoing.set(bhttp::field::content_length, std::to_string(bodyBytes));
    }
    std::string head;
    head.reserve(bytes);
    head.append(outgoing.method_string()).append(1, ' ');
    if (target.slash) head.append(1, '/');
    head.append(target.rest).append(" HTTP/1.1\r\n");
    for (const auto& field : outgoing) {
        head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

// A status that announces the answer rather than being it (101 ends HTTP on the
// connection, and is taken as the answer).
bool informational(unsigned status) { return status / 100 == 1 && status != 101; }

using AnswerParser = bhttp::response_parser<AnswerBody>;

// Ends an exchange once its service has let the time-out pass without progress, by closing
// the connection (what the exchange waits for then fails). Progress is each step that moves:
// a part of the request taken, a part of the answer read, and the service's side
// acknowledging more of the request, which the watch looks for often while some is not yet
// acknowledged, so that the time-out counts from the acknowledgement itself. While the
// helper itself waits for room, the watch is paused.
class SilenceWatch {
public:
    using Clock = std::chrono::steady_clock;

    SilenceWatch(tcp::socket& socket, std::chrono::milliseconds timeout)
        : state_(std::make_shared<State>(socket, timeout)) {
        arm(state_, timeout);
    }
    ~SilenceWatch() {
        state_->socket = nullptr;
        state_->timer.cancel();
    }
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;

    void moved() { state_->last = Clock::now(); }
    // All of the request handed to the socket so far: its acknowledgement is looked for soon.
    void wrote(std::size_t total) {
        state_->written = total;
        moved();
        if (state_->delivered < total && state_->timer.expiry() > state_->last + state_->lookEvery) {
            arm(state_, state_->lookEvery);
        }
    }
    void pause() { state_->paused = true; }
    void resume() {
        state_->paused = false;
        moved();
    }
    // The time-out passed, and the connection was closed.
    bool ended() const { return state_->ended; }

private:
    struct State {
        State(tcp::socket& socket, std::chrono::milliseconds timeout)
            : timer(socket.get_executor()), socket(&socket), timeout(timeout),
              lookEvery(std::clamp<std::chrono::milliseconds>(timeout / 60, std::chrono::milliseconds(10),
                                                              std::chrono::milliseconds(1000))) {}
        asio::steady_timer timer;
        tcp::socket* socket;  // none once the exchange is over
        std::chrono::milliseconds timeout;
        // How often acknowledgements are looked for while some are awaited.
        std::chrono::milliseconds lookEvery;
        Clock::time_point last = Clock::now();
        std::size_t written = 0;
        std::size_t delivered = 0;
        bool paused = false;
        bool ended = false;
    };

    // Looks again after `wait`, or ends the exchange.
    static void arm(const std::shared_ptr<State>& state, Clock::duration wait) {
        state->timer.expires_after(wait);
        state->timer.async_wait([state](const boost::system::error_code& ec) {
            if (ec || !state->socket) return;
            const auto now = Clock::now();
            if (state->paused) state->last = now;
            // What the service's side acknowledged of the request since the last look.
            const std::size_t delivered = state->socket->is_open()
                                              ? acknowledgedBytes(state->socket->native_handle(), state->written)
                                              : state->delivered;
            if (delivered > state->delivered) {
                state->delivered = delivered;
                state->last = now;
            }
            const auto silentFor = now - state->last;
            if (silentFor < state->timeout) {
                const Clock::duration left = state->timeout - silentFor;
                arm(state, delivered < state->written ? std::min<Clock::duration>(left, state->lookEvery) : left);
                return;
            }
            state->ended = true;
            boost::system::error_code ignored;
            state->socket->close(ignored);
        });
    }

    std::shared_ptr<State> state_;
};

// One step of reading an answer: the parser takes what the buffer holds and, when that is not
// enough for a step, one read of at most 64 KiB from the socket follows. Every read that
// brings bytes is progress for the watch, a part of a head or of a chunk's size line too.
// `headTaken` counts what the parser has taken of the current head, so that a head is
// bounded as a whole, whatever parts it came in. need_more never leaves this.
asio::awaitable<void> readStep(beast::tcp_stream& stream, beast::flat_buffer& buffer, AnswerParser& parser,
                               SilenceWatch& watch, std::size_t headBound, std::size_t& headTaken,
                               boost::system::error_code& ec) {
    const auto parse = [&] {
        const bool inHead = !parser.is_header_done();
        if (inHead) {
            if (headTaken >= headBound) {
                ec = bhttp::error::header_limit;
                return;
            }
            parser.header_limit(static_cast<std::uint32_t>(headBound - headTaken));
        }
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (inHead && !parser.is_header_done()) headTaken += used;
    };
    if (buffer.size() > 0) {
        parse();
        if (ec != bhttp::error::need_more) co_return;
    }
    ec = {};
    const std::size_t size = beast::read_size(buffer, sizes::answerReadBytes);
    const std::size_t read =
        co_await stream.async_read_some(buffer.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(read);
    if (read > 0) watch.moved();
    if (ec == asio::error::eof) {
        // The end of a body that runs to the connection's end, or an answer cut short.
        if (parser.got_some()) {
            ec = {};
            parser.put_eof(ec);
        } else {
            ec = bhttp::error::end_of_stream;
        }
        co_return;
    }
    if (ec) co_return;
    parse();
    if (ec == bhttp::error::need_more) ec = {};
}

// The connection of one exchange, given back however the exchange ends: kept for the
// next request when its service keeps it alive and nothing of this answer is left on it.
struct Slot {
    LocalHTTPConnections& connections;
    int port;
    LocalHTTPConnections::Connection connection;
    bool keep = false;
    ~Slot() { connections.give(port, std::move(connection), keep); }
};

// How one attempt on a connection went.
struct Attempt {
    bool reused = false;       // on a connection kept from an earlier request
    std::size_t written = 0;   // of the request
    bool answerBegun = false;  // a byte of an answer came (an informational one too)
    std::string unreadBody;    // why the request's body could not be read back from disk
    boost::system::error_code ec;
    std::optional<AnswerParser> parser;
};

// The service closed the connection (before, or while, this side used it).
bool closedByService(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

// Nothing with a line break or other forbidden character reaches the local service.
std::optional<TunnelResponseMessage> invalidRequestAnswer(const TunnelRequestMessage& request,
                                                          const std::optional<TargetParts>& target) {
    if (!target) return invalidTargetAnswer(request);
    bool valid = isHTTPToken(request.method);
    for (const auto& [name, value] : request.headers) valid = valid && isHTTPToken(name) && isHTTPFieldValue(value);
    if (!valid) return plainAnswer(request.id, 400, "Invalid request header fields.");
    return std::nullopt;
}

// A new connection for the slot (the connection time-out has its own bound); an error
// answer when none could be made.
asio::awaitable<std::optional<TunnelResponseMessage>> connectSlot(const TunnelRequestMessage& request, Slot& slot,
                                                                  const LocalExchange& exchange) {
    beast::tcp_stream& stream = slot.connection->stream;
    std::vector<tcp::endpoint> endpoints;
    try {
        for (const auto& address : co_await exchange.addresses.lookUp(exchange.localHost)) {
            endpoints.emplace_back(address, static_cast<unsigned short>(slot.port));
        }
    } catch (const std::exception&) {
        co_return unavailableAnswer(request);
    }
    if (exchange.connections.closed()) co_return unavailableAnswer(request);
    slot.connection->buffer.clear();
    boost::system::error_code ec;
    stream.expires_after(exchange.timeout);
    co_await connectCloseOnExec(stream, endpoints, ec);
    if (ec == beast::error::timeout && !exchange.connections.closed()) {
        co_return refusedAnswer(request, Refusal{RefusalCause::service, connectTimeMet(exchange.timeout)},
                                exchange.refusals);
    }
    if (ec || exchange.connections.closed()) co_return unavailableAnswer(request);
    stream.expires_never();
    slot.connection->connected = true;
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    co_return std::nullopt;
}

// The request's head, then its body from its spool, in as few writes as the socket takes.
asio::awaitable<void> writeRequest(beast::tcp_stream& stream, const std::string& head, const Spool& body,
                                   SilenceWatch& watch, Attempt& attempt) {
    // The body's bytes on disk are read into this, a part at a time.
    std::unique_ptr<char[]> scratch;
    if (body.inMemory() < body.size()) scratch = std::make_unique_for_overwrite<char[]>(sizes::bodyPartBytes);
    std::size_t headAt = 0;
    std::uint64_t bodyAt = 0;
    while (!attempt.ec && (headAt < head.size() || bodyAt < body.size())) {
        std::string_view part;
        try {
            part = body.view(bodyAt, scratch.get(), sizes::bodyPartBytes);
        } catch (const SystemError& e) {
            attempt.unreadBody = std::strerror(e.code());
            attempt.ec = asio::error::no_buffer_space;
            co_return;
        }
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data() + headAt, head.size() - headAt),
                                                        asio::buffer(part)};
        const std::size_t wrote =
            co_await stream.async_write_some(buffers, asio::redirect_error(asio::use_awaitable, attempt.ec));
        const std::size_t ofHead = std::min(wrote, head.size() - headAt);
        headAt += ofHead;
        bodyAt += wrote - ofHead;
        attempt.written += wrote;
        watch.wrote(attempt.written);
    }
}

// Heads until the answer's own: informational ones are read past.
asio::awaitable<void> readHead(const TunnelRequestMessage& request, LocalHTTPConnections::LocalConnection& connection,
                               SilenceWatch& watch, const LocalExchange& exchange, Attempt& attempt) {
    do {
        attempt.answerBegun = attempt.answerBegun || attempt.parser.has_value();
        attempt.parser.emplace();
        attempt.parser->body_limit(exchange.bounds.answerBytes);
        attempt.parser->get().body().spool = std::make_shared<Spool>(exchange.memory, exchange.spool);
        if (request.method == "HEAD") attempt.parser->skip(true);
        std::size_t headTaken = 0;
        while (!attempt.ec && !attempt.parser->is_header_done()) {
            co_await readStep(connection.stream, connection.buffer, *attempt.parser, watch,
                              exchange.bounds.answerHeadBytes, headTaken, attempt.ec);
        }
        attempt.answerBegun = attempt.answerBegun || attempt.parser->got_some() || connection.buffer.size() > 0;
    } while (!attempt.ec && informational(attempt.parser->get().result_int()));
}

// Whether the writer has room for more of an answer: less than its room of frames wait to
// be written to the edge.
bool uplinkRoom(const LocalExchange& exchange) { return exchange.writer.roomFor(exchange.writerRoom); }

// Waits until the writer has room. Waiting for room is the helper's own time, not the
// service's silence.
asio::awaitable<void> waitForUplink(SilenceWatch& watch, const LocalExchange& exchange) {
    watch.pause();
    co_await exchange.writer.waitForRoom(exchange.writerRoom);
    watch.resume();
}

// The answer's body, into its spool, read on only while there is room among the frames to
// be written to the edge.
asio::awaitable<void> readBody(LocalHTTPConnections::LocalConnection& connection, SilenceWatch& watch,
                               const LocalExchange& exchange, Attempt& attempt) {
    std::size_t headTaken = 0;  // the head is done: only the body is read here
    while (!attempt.ec && !attempt.parser->is_done()) {
        if (!uplinkRoom(exchange)) co_await waitForUplink(watch, exchange);
        co_await readStep(connection.stream, connection.buffer, *attempt.parser, watch,
                          exchange.bounds.answerHeadBytes, headTaken, attempt.ec);
    }
}

// The answer to an attempt that failed, in the words of the bound it met.
TunnelResponseMessage failureAnswer(const TunnelRequestMessage& request, const Attempt& attempt, bool silent,
                                    const LocalExchange& exchange) {
    const auto& ec = attempt.ec;
    const auto refuse = [&](RefusalCause cause, const std::string& bound) {
        return refusedAnswer(request, Refusal{cause, bound}, exchange.refusals);
    };
    if (silent) return refuse(RefusalCause::service, silenceMet(exchange.timeout));
    if (!attempt.unreadBody.empty()) return refuse(RefusalCause::unreadable, unreadableMet("body", attempt.unreadBody));
    if (attempt.parser && attempt.parser->get().body().spoolFull) {
        return refuse(RefusalCause::answer, attempt.parser->get().body().spool->refused() + ".");
    }
    if (ec == bhttp::error::header_limit) return refuse(RefusalCause::answer, answerHeadBytesMet(exchange.bounds));
    if (ec == bhttp::error::body_limit) return refuse(RefusalCause::answer, answerBytesMet(exchange.bounds));
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return plainAnswer(request.id, 502, "The local service returned an invalid response.");
    }
    return unavailableAnswer(request);
}

// The answer as the frame carries it: the head's own fields (the trailer fields of a chunked
// body, which the parser adds among them, are not passed on), and the body's spool.
LocalAnswer takeAnswer(const TunnelRequestMessage& request, AnswerParser& parser,
                       const std::vector<std::pair<std::string_view, std::string_view>>& headFields) {
    auto& incoming = parser.get();
    LocalAnswer answered{TunnelResponseMessage{"response", request.id, incoming.result_int(),
                                               joinResponseHeaders(headFields), ""}};
    if (incoming.body().spool && !incoming.body().spool->empty()) answered.body = std::move(incoming.body().spool);
    return answered;
}

}  // namespace

bool maySendAgain(const TunnelRequestMessage& request, const ClosedAttempt& attempt) {
    if (attempt.written == 0) return true;
    static constexpr std::string_view replayableMethods[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
    if (std::find(std::begin(replayableMethods), std::end(replayableMethods), request.method) !=
        std::end(replayableMethods)) {
        return true;
    }
    return std::any_of(request.headers.begin(), request.headers.end(), [](const auto& field) {
        return beast::iequals(field.first, "idempotency-key") || beast::iequals(field.first, "x-idempotency-key");
    });
}

HeldRequest heldRequest(const TunnelRequestMessage& request, const std::string& localHost,
                        const RequestBounds& bounds) {
    std::size_t fieldBytes = 0;
    for (const auto& [name, value] : request.headers) fieldBytes += name.size() + value.size();
    HeldRequest held;
    held.bytes = request.id.size() + request.method.size() + request.path.size() + fieldBytes +
                 request.headers.size() * sizes::heldFieldBytes;
    const auto target = usableTarget(request);
    if (!target) {
        held.invalidTarget = invalidTargetAnswer(request);
        return held;
    }
    const std::size_t hostBytes = hostFieldBytes(localHost, static_cast<int>(request.targetPort));
    auto [headBytes, refusal] = measureHead(request, target->size(), hostBytes, bounds);
    held.headBytes = headBytes;
    held.headRefusal = std::move(refusal);
    return held;
}

asio::awaitable<LocalAnswer> exchangeWithLocalService(const TunnelRequestMessage& request, std::size_t headBytes,
                                                      const Spool& body, const LocalExchange& exchange) {
    // A view into the request's path: what waits holds no copy of it.
    const auto target = usableTarget(request);
    if (auto invalid = invalidRequestAnswer(request, target)) co_return std::move(*invalid);
    const int port = static_cast<int>(request.targetPort);
    LocalHTTPConnections& connections = exchange.connections;

    // A connection to the port in turn: a kept-alive one, or room to open one. This wait
    // has its own bound, and so has the number of requests that wait (the connections log
    // those refused, without a line each).
    auto taken = co_await connections.take(port, exchange.timeout, request.id);
    using Outcome = LocalHTTPConnections::Outcome;
    if (taken.outcome == Outcome::timedOut) {
        const Refusal refusal{RefusalCause::connectionWait, connectionWaitMet(exchange.bounds, exchange.timeout)};
        co_return refusedAnswer(request, refusal, exchange.refusals);
    }
    if (taken.outcome != Outcome::taken) co_return unavailableAnswer(request);
    Slot slot{connections, port, std::move(taken.connection)};
    // Built once a connection is there, its target too, and held while it exists: what
    // waits holds its fields alone, nothing made of them.
    const auto headHeld = connections.holdHead(headBytes);
    if (!headHeld) {
        co_return refusedAnswer(request, Refusal{RefusalCause::memory, builtHeadRoomMet(exchange.bounds)},
                                exchange.refusals);
    }
    const std::string head =
        requestHead(request, *target, hostField(exchange.localHost, port), body.size(), headBytes);
    // A kept connection on which something waits to be read (a late answer, or its end) is
    // not this request's to use.
    if (slot.connection->connected && !nothingToRead(slot.connection->stream.socket().native_handle())) {
        slot.connection->stream.close();
        slot.connection->connected = false;
    }

    // A kept connection first; if its service closed it before any byte of an answer came,
    // the request goes once more on a new connection when that is safe. Once the tunnel
    // connection has ended (its connections are closed), the request ends at its next step.
    for (int round = 0; round < 2; ++round) {
        if (connections.closed()) co_return unavailableAnswer(request);
        Attempt attempt;
        attempt.reused = slot.connection->connected;
        if (!attempt.reused) {
            if (auto failed = co_await connectSlot(request, slot, exchange)) co_return std::move(*failed);
        }
        auto& connection = *slot.connection;
        SilenceWatch watch(connection.stream.socket(), exchange.timeout);
        co_await writeRequest(connection.stream, head, body, watch, attempt);
        if (!attempt.ec) co_await readHead(request, connection, watch, exchange, attempt);
        if (attempt.reused && !attempt.answerBegun && !watch.ended() && closedByService(attempt.ec)) {
            connection.stream.close();
            connection.connected = false;
            if (maySendAgain(request, ClosedAttempt{attempt.written})) continue;
            co_return refusedAnswer(request, Refusal{RefusalCause::service, notSentAgainMet(request.method)},
                                    exchange.refusals);
        }
        std::vector<std::pair<std::string_view, std::string_view>> headFields;
        if (!attempt.ec) {
            for (const auto& field : attempt.parser->get()) headFields.emplace_back(field.name_string(), field.value());
            co_await readBody(connection, watch, exchange, attempt);
        }
        if (attempt.ec) {
            boost::system::error_code ignored;
            connection.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return failureAnswer(request, attempt, watch.ended(), exchange);
        }
        // Nothing of this answer is left unread on a connection that is kept.
        if (attempt.parser->keep_alive() && connection.buffer.size() == 0 &&
            attempt.parser->get().result_int() != 101) {
            slot.keep = true;
        } else {
            boost::system::error_code ignored;
            connection.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        }
        // The connection goes to the next request only once there is room for this answer
        // among the frames to be written: over a slow uplink the requests wait for their
        // service, their number bounded, rather than answers without a body piling up.
        if (!uplinkRoom(exchange)) co_await waitForUplink(watch, exchange);
        co_return takeAnswer(request, *attempt.parser, headFields);
    }
    co_return unavailableAnswer(request);
}

}  // namespace tessaron::cli
