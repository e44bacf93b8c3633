#pragma once
// What the kernel holds for a connected TCP socket: how much of what was written the peer
// has acknowledged, whether anything waits to be read on it while this side is not reading,
// and how much of what was written it keeps unsent.

#include <cstddef>

namespace tessaron::cli {

// Of the `written` bytes handed to the socket, those the peer has acknowledged (what the
// socket no longer holds); all of them where the platform does not tell.
std::size_t acknowledgedBytes(int socket, std::size_t written);

// True when nothing waits to be read on the socket: no byte, no end of data and no error.
bool nothingToRead(int socket);

// Has the socket take new bytes only while fewer than `bytes` of those written wait unsent
// (TCP_NOTSENT_LOWAT, on Linux and macOS alike), so that a frame written now, a pong among
// them, does not queue behind megabytes in the kernel. False where the platform refuses.
bool keepUnsentBelow(int socket, std::size_t bytes);

}  // namespace tessaron::cli
