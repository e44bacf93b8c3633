#pragma once
// A run of `tessaron` that the desktop application or the menu bar may let go when it quits: an
// action the user asked for (a start, a stop, a resize, a public-access change, `service enable`)
// finishes on its own then, in a session of its own. The application marks such a run twice: it
// starts it leading a session of its own, and tells it its time limit in its environment
// (releasedTimeLimitVariable, see process_runner.h). A `tessaron` that finds the variable but does
// not lead its session (typed in a shell, one job of a pipeline, a script's exec) removes it and
// runs as if typed by hand: no limit, no relay, its own streams handed on.
//
// A released run ends whole at whichever limit comes first: the application's own time-out while
// it is open (SIGTERM to the run's process group, SIGKILL a second later), a SIGTERM or SIGINT
// sent to it otherwise, or its own time limit once the application is gone. Whichever it is, the
// run sends its group SIGTERM itself. Everything it starts stays in its process group, so that the group's
// signal reaches limactl and whatever limactl started. Once the run is to end, what it runs is
// sent SIGTERM by its runner at once (whether or not a signal to the group reached it), killed by
// it well before the group is if it is still there, and fails as a program that did not respond
// in time; a request to the control panel is abandoned at once. The VM's lock is let go once
// limactl is gone, the failure is written and delivered, and a second after the SIGTERM whatever
// is left of the group, the run included, is killed: the next action never runs beside a
// leftover. Its piped output goes through the output relay, which outlives a reader that went
// away.

#include "host/process_runner.h"

#include <memory>
#include <stop_token>

namespace tessaron::cli::released_run {

// First thing in main, before any thread starts: reads (and removes, so that nothing it starts
// sees it) the time limit, and in a released run sets up the relay and the limit. Never throws.
void begin() noexcept;

// Stopped once a released run is to end; never for any other run.
std::stop_token timeLimit();

// The runner for limactl: the plain one for a run typed by hand (limactl on the caller's
// terminal), a bounded one in the run's own process group that ends with the run for a
// released run.
std::shared_ptr<CommandRunning> limactlRunner();

// The runner for the other programs a released run starts (launchctl, ps), likewise; null for
// a run typed by hand, whose callers then use their own.
CommandRunning* commandRunner();

}  // namespace tessaron::cli::released_run
