#pragma once
// The edge tunnel's fixed sizes: how much of its work is read, written, held or kept at once.
// None is a bound a user meets (those are in TunnelLimits); each bounds a piece of memory, a
// system call or a turn of the loop. And how the helper's sentences write amounts and times.

#include "panel/tunnel_messages.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaron::cli::sizes {

// Frames from the edge.
// A frame up to this is read whole (a full stream_data frame is about 350 KB); a larger one
// is read on in parts, and as much of its members as this is its own memory.
inline constexpr std::size_t wholeFrameBytes = 512u << 10;
// One read of a frame too large to hold whole.
inline constexpr std::size_t largeFramePartBytes = 64u << 10;
// The read buffer's room kept from one frame to the next.
inline constexpr std::size_t keptReadBufferBytes = 1u << 20;
// A large frame's members beyond its own take the requests' memory in steps of this.
inline constexpr std::size_t memberStepBytes = 64u << 10;
// The longest member name (as written, escapes and all) and top-level value a large frame's
// reader keeps while it reads them; longer ones are none it looks for.
inline constexpr std::size_t longestMemberName = 64;
inline constexpr std::size_t longestMemberValue = 256;

// Frames to the edge.
// What the edge's socket may keep unsent in the kernel before it takes more.
inline constexpr std::size_t unsentBytes = 128u << 10;
// Room to mask a whole stream_data frame, so that each frame goes out in one write.
inline constexpr std::size_t writeBufferBytes = 512u << 10;
// A message larger than this is written in parts of messagePartBytes, between which the
// socket's control frames pass.
inline constexpr std::size_t wholeMessageBytes = 512u << 10;
inline constexpr std::size_t messagePartBytes = 64u << 10;
// Written frames' buffers from spareFrom to spareUpTo bytes are kept, spares at most, for
// the next frames to be encoded in.
inline constexpr std::size_t spareFromBytes = 64u << 10;
inline constexpr std::size_t spareUpToBytes = 1u << 20;
inline constexpr std::size_t spareBuffers = 4;
// What a message waiting for the uplink holds beside its bytes (the task that sends it, and
// its place in the queue), counted with it.
inline constexpr std::size_t sendingTaskBytes = 2u << 10;
// An answer's frame is encoded from its spool in parts of about this.
inline constexpr std::size_t answerPartBytes = 64u << 10;

// Local HTTP services.
// A request's body is read back from disk for its service a part of this at a time.
inline constexpr std::size_t bodyPartBytes = 64u << 10;
// One read of an answer from its service.
inline constexpr std::size_t answerReadBytes = 64u << 10;
// A kept connection's read buffer keeps at most this room while it waits for its next request.
inline constexpr std::size_t keptLocalBufferBytes = 64u << 10;
// What a request is counted to hold in memory beside its members' bytes: each header field's
// place among them.
inline constexpr std::size_t heldFieldBytes = 96;

// Streams and the spool.
// Memory in a spool is held in pieces of at most this (a stream frame's payload makes one).
inline constexpr std::size_t spoolPieceBytes = 256u << 10;
// Where holes cannot be punched, a spool starts a new file once the read part of the old one
// is most of it and at least this.
inline constexpr std::uint64_t newSpoolFileAfterBytes = 1u << 20;
// At most what one write of a TCP stream's waiting data takes (a part on disk is read again
// when the socket takes less).
inline constexpr std::size_t waitingWriteBytes = tunnel::maxStreamPayload;
// What one stream's waiting data may take of the loop's turn before its other work runs.
inline constexpr std::size_t drainTurnBytes = 1u << 20;

}  // namespace tessaron::cli::sizes

namespace tessaron::cli {

// Amounts and times as the helper's sentences give them: "1 GiB", "4 MiB", "1 second",
// "0.5 seconds".
std::string amountText(std::uint64_t bytes);
std::string durationText(std::chrono::milliseconds time);

}  // namespace tessaron::cli
