#pragma once
// A run of `tessaron` that the desktop application or the menu bar may let go when it quits: an
// action the user asked for (a start, a stop, a resize, a public-access change, `service enable`)
// finishes on its own then, in a session of its own. Such a run is told its time limit in its
// environment (releasedTimeLimitVariable, see process_runner.h) and keeps to it itself, since
// the application that gave it may be gone: limactl is run within what is left of it, and once
// the time is up whatever still runs is ended, so that the VM's lock is free for the next action.
// Its piped output goes through the output relay, which outlives a reader that went away.
//
// A run typed by hand has no time limit and hands its own streams to what it starts (a guest
// shell in a pipeline ends with its reader).

#include "host/process_runner.h"

#include <memory>
#include <stop_token>

namespace tessaron::cli::released_run {

// First thing in main: reads (and removes, so that nothing it starts sees it) the time limit,
// and when there is one sets up the relay and the limit. Never throws.
void begin() noexcept;

// Stopped once the run's time is up; never for a run without a time limit.
std::stop_token timeLimit();

// The runner for limactl: the plain one for a run typed by hand, a bounded one that ends its
// program when the time limit is up for a released run.
std::shared_ptr<CommandRunning> limactlRunner();

}  // namespace tessaron::cli::released_run
