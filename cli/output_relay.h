#pragma once
// The desktop application and the menu bar read this program's output through pipes, and may
// quit while it carries out what the user asked (a start, a resize). The programs it starts
// with its own standard streams (limactl) would then die of SIGPIPE at their next line of
// progress, halfway through. So a standard stream that is a pipe or a socket is handed on
// through a pipe of this process instead, copied by a thread that keeps reading and drops what
// can no longer be delivered. Terminals and files are left as they are.

namespace tessaron::cli {

// Puts the relay between this process and its standard output and error, where those are
// pipes or sockets; at the program's end what was written is delivered and the original
// streams take over again.
void relayPipedOutput();

}  // namespace tessaron::cli
