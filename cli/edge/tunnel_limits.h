#pragma once
// The bounds of one edge connection, and of the disk that the helper's spool may take: the
// figures the README states are the defaults. Beside them, the fixed sizes of the tunnel's
// pieces of work, and how the helper's sentences write amounts and times.

#include "cli/edge/request_bounds.h"
#include "cli/edge/spool.h"
#include "cli/edge/stream_budgets.h"
#include "cli/edge/tunnel_sizes.h"

#include <chrono>
#include <cstddef>

namespace tessaron::cli {

struct TunnelLimits {
    // Local HTTP connections and the requests waiting for them; requests and answers in
    // memory; a request's head, an answer's size and head.
    RequestBounds requests;
    // Streams' data in memory, per stream and for all; a stuck reader; frames waiting to be sent.
    StreamBudgets streams;
    // What has no room in memory waits on disk, within these (for all of a helper's connections).
    SpoolLimits disk;
    // Streams open at once; a "stream_open" beyond is refused.
    std::size_t openStreams = 1000;
    // A frame from the edge apart from a request's body, which waits in its spool: its other
    // members are held in memory, within the requests' memory too. A request beyond is
    // answered 502 alone; a frame of another type beyond ends the connection.
    std::size_t frameBytes = 256u << 20;
    // What waits for the uplink (see TunnelFrameWriter::unwrittenBytes). Local data is read,
    // and a finished answer gives back its local connection, only while less than
    // streams.sendingBytes waits: requests then wait before their service is asked, and the
    // frame loop reads on, so the relay's pings are answered. What is given without that wait
    // (an answer without a service, such as a refusal) may pass it: from sendingHighBytes on,
    // the frame loop reads no new frame until less than sendingLowBytes waits.
    std::size_t sendingHighBytes = 8u << 20;
    std::size_t sendingLowBytes = 6u << 20;
    // A request ends when its service lets this pass without progress, or when no
    // connection to its port comes free within it.
    std::chrono::milliseconds requestTimeout{60'000};
};

}  // namespace tessaron::cli
