#pragma once
// The desktop application and the menu bar read this program's output through pipes, and may
// quit while it carries out what the user asked (a start, a resize). A program it started with
// its own standard streams would then die of SIGPIPE at its next line of progress, halfway
// through. So in such a run a standard stream that is a pipe or a socket is handed on through a
// pipe of this process instead, copied by a thread that keeps reading and drops what can no
// longer be delivered. Terminals and files are left as they are.
//
// Whatever this process wrote reaches the original streams as it ends: at a normal exit, at
// abort or std::terminate, and at a signal that ends it (the signal then ends it as before).
// That last delivery takes about a second at most, however much a program left running still
// writes. An output that is full waits for room; only a reader that went away drops the rest.

namespace tessaron::cli {

// Puts the relay between this process and its standard output and error, where those are
// pipes or sockets. A relay that cannot be set up leaves the streams as they are. Never throws.
void relayPipedOutput() noexcept;

}  // namespace tessaron::cli
