#pragma once
// What the edge's HTTP requests may hold and open on one tunnel connection. Per tunnel
// connection:
//  - at most connectionsPerPort connections to one local port, busy or kept alive; the
//    requests beyond wait for one in order of arrival, at most the request time-out;
//  - at most waitingRequests requests waiting for a connection to one port, and
//    connectionWaitingRequests for all ports together, so that a port whose service takes
//    none holds up only its own requests; one more is answered at once as unavailable;
//  - at most `connections` local connections for all ports together, so that the
//    descriptors of the streams stay free; an idle connection to another port is closed
//    to make room;
//  - what requests and answers hold in memory, together, memoryBytes: a request's path and
//    header fields from when its frame is read until it is answered, at most
//    portMemoryBytes() for the requests to one port, and the head built from them while it
//    is sent; bodies and answers within spooledBytes(), so that the rest stays for the
//    heads, what has no room there waiting in the spool on disk (see spool.h). A request
//    whose fields or head have no room fails;
//  - a request whose head is larger than requestHeadBytes, or has a field name or value
//    longer than longestFieldBytes (what the HTTP library holds), fails, whatever room
//    there is;
//  - an answer larger than answerBytes, or with a head larger than answerHeadBytes, fails.
// Each refusal is answered and logged as request_refusals.h says; the local connections
// are pooled as local_connection_pool.h says.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace tessaron::cli {

struct RequestBounds {
    std::size_t connectionsPerPort = 6;
    std::size_t connections = 64;
    std::size_t memoryBytes = 64u << 20;
    std::size_t answerBytes = 128u << 20;
    // The status line and header fields of an answer.
    std::size_t answerHeadBytes = 64u << 10;
    // The start line and header fields of a request, as sent to its service.
    std::size_t requestHeadBytes = 1u << 20;
    // Requests waiting for a local connection: to one port, and to all ports together.
    std::size_t waitingRequests = 1024;
    std::size_t connectionWaitingRequests = 4096;

    // Of memoryBytes, what the requests to one port may hold with their fields (an eighth),
    // and what bodies and answers may take (three quarters, the rest staying for heads).
    std::size_t portMemoryBytes() const { return memoryBytes / 8; }
    std::size_t spooledBytes() const { return memoryBytes - memoryBytes / 4; }
};

// The longest header field name or value that the HTTP library holds (it keeps each, with
// two bytes more, in a 16-bit size).
inline constexpr std::size_t longestFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

}  // namespace tessaron::cli
