#pragma once
// One edge request's exchange with the local HTTP service, in its phases: a connection to
// the target port in turn, the request written (its body from its spool), the answer's
// head read, then its body into a spool, and a failure answered in the words of the bound
// it met. Only the answer of the request written on a connection is ever taken as its
// answer: informational answers (1xx) before it are read past, and a kept connection on
// which anything waits to be read (bytes, or its end) is closed rather than reused. A
// request whose kept connection the service closed before any byte of an answer goes once
// more on a new connection only when that is safe (see maySendAgain). The time-out is a
// time without progress: connecting, the service taking part of the request, and each part
// of its answer restart it; time spent waiting for room among the frames to be written to
// the edge (for the answer's next part, and for the whole answer before its connection goes
// to the next request) does not count.

#include "cli/edge/answer_body.h"
#include "cli/edge/local_connection_pool.h"
#include "cli/edge/request_bounds.h"
#include "cli/edge/request_refusals.h"
#include "cli/edge/spool.h"
#include "panel/tunnel_messages.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::cli {

class LocalAddresses;
class TunnelFrameWriter;

// What an exchange uses of its tunnel connection.
struct LocalExchange {
    const std::string& localHost;
    std::chrono::milliseconds timeout;
    const RequestBounds& bounds;
    // An answer reads on, and gives back its connection, only while fewer bytes than this
    // wait to be written to the edge.
    std::size_t writerRoom;
    LocalHTTPConnections& connections;
    // Where answers' bodies wait: memory within the requests' budget, then the spool's disk.
    MemoryBudget& memory;
    const std::shared_ptr<SpoolDirectory>& spool;
    TunnelFrameWriter& writer;
    LocalAddresses& addresses;
    // Where a request that met a bound says which.
    RefusalLog& refusals;
};

// Answers `request`, whose body waits in `body`, from the local service. Never throws for
// what the service does: every failure is an error answer. Its head is `headBytes` at most,
// as heldRequest measured it and found it within its bounds.
boost::asio::awaitable<LocalAnswer> exchangeWithLocalService(const tunnel::TunnelRequestMessage& request,
                                                             std::size_t headBytes, const Spool& body,
                                                             const LocalExchange& exchange);

// What an attempt on a kept connection had done when its service closed the connection
// before any byte of an answer came.
struct ClosedAttempt {
    std::size_t written = 0;  // bytes of the request handed to the socket
};
// Whether the request may go once more on a new connection: when nothing of it was written,
// or when it is replayable (GET, HEAD, OPTIONS or TRACE, or it carries an Idempotency-Key or
// X-Idempotency-Key field), since a service that had it may already have acted on it.
bool maySendAgain(const tunnel::TunnelRequestMessage& request, const ClosedAttempt& attempt);

// What a request holds in memory from when its frame is read until it is answered (its id,
// method, path and header fields, each field with its place among them); the size of the
// head built from them for its service, at most, its target included (the one measure of
// it: the head built is held at that size, only while it exists); and the bound that head
// meets when it can never be sent as it is, whatever room there is (a field longer than the
// HTTP library holds, or a head larger than its bound; none when neither), so that such a
// head is refused for its own cause before any memory is held. A request whose target is not
// usable (a port out of range, or a path that is no URL reference) is not measured: its
// answer, 400 "Invalid local target.", is given instead, found by a look at the frame's
// path, whatever its size, that copies none of it; so that such a request is answered
// before it holds any memory.
struct HeldRequest {
    std::size_t bytes = 0;
    std::size_t headBytes = 0;
    std::optional<Refusal> headRefusal;
    std::optional<tunnel::TunnelResponseMessage> invalidTarget;
};
HeldRequest heldRequest(const tunnel::TunnelRequestMessage& request, const std::string& localHost,
                        const RequestBounds& bounds);

// True when the text may stand in an HTTP request as a method / header name / header value.
bool isHTTPToken(std::string_view text);
bool isHTTPFieldValue(const std::string& text);

// Response header fields as one frame map: a repeated field is joined with ", ", except
// Set-Cookie, whose values cannot be comma-joined and are joined with a line feed (a
// character no field value can hold, so the edge can split them back losslessly). The
// fields are views, so a field that is not repeated is copied only once, into the map.
tunnel::HeaderFields joinResponseHeaders(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

}  // namespace tessaron::cli
