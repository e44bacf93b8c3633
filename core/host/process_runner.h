#pragma once
// Running external programs (limactl, ps, launchctl, sudo, tessaron itself).
// Every external program goes through a CommandRunning so that tests can replace it.

#include "host/error.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace tessaron {

struct CommandResult {
    // The child's exit status; a child killed by signal N reports 128 + N, so it can
    // never be mistaken for success.
    std::int32_t exitCode = 0;
    std::string standardOutput;  // "" when the bytes are not valid UTF-8
    // The bytes as printed, valid UTF-8 or not (a bounded run keeps their end): shown only
    // escaped (escapedTail) or with invalid sequences replaced (replacingInvalidUTF8), so
    // that one bad byte never costs the program's reason.
    std::string standardError;
    // False when the child did print standard output but it was not valid UTF-8 (and
    // standardOutput was emptied), so that "no output" and "unreadable output" differ.
    bool standardOutputValid = true;
    // True when a bounded run kept only the first part of standard output: the child
    // printed more than the run's output limit.
    bool standardOutputTruncated = false;
    bool operator==(const CommandResult&) const = default;
};

// The program could not be started at all (missing, not executable, not permitted).
// The text is a full sentence, e.g. "The file “limactl” doesn’t exist."
class LaunchError : public Error {
public:
    LaunchError(const std::string& sentence, int code) : Error(sentence), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// The bounds of one captured run: how long it may take, and how many bytes of each output
// stream are kept.
struct RunBounds {
    std::chrono::milliseconds timeout;
    std::size_t outputLimit;
    bool operator==(const RunBounds&) const = default;
};

class CommandRunning {
public:
    virtual ~CommandRunning() = default;
    // Runs `executable` (an absolute path; PATH is not searched) with `arguments`,
    // capturing both output streams; blocks until the child exits. A non-zero exit
    // status is returned, not thrown; only a LaunchError is thrown.
    virtual CommandResult run(const std::string& executable, const std::vector<std::string>& arguments) = 0;
    // Runs the child attached to the caller's terminal and returns its exit status.
    // The default runs it captured and drops the output.
    virtual std::int32_t runInteractive(const std::string& executable, const std::vector<std::string>& arguments) {
        return run(executable, arguments).exitCode;
    }
    // The same two runs for a command whose caller knows its bounds. A runner that bounds
    // its runs keeps to them (BoundedCommandRunner); the others ignore them, so that what a
    // user started runs for as long as it takes, on the user's terminal.
    virtual CommandResult runWithin(const RunBounds& bounds, const std::string& executable,
                                    const std::vector<std::string>& arguments) {
        (void)bounds;
        return run(executable, arguments);
    }
    // An interactive run returns its exit status only; a runner that captures it returns
    // what it printed too.
    virtual CommandResult runInteractiveWithin(const RunBounds& bounds, const std::string& executable,
                                               const std::vector<std::string>& arguments) {
        (void)bounds;
        CommandResult result;
        result.exitCode = runInteractive(executable, arguments);
        return result;
    }
};

class ProcessCommandRunner : public CommandRunning {
public:
    CommandResult run(const std::string& executable, const std::vector<std::string>& arguments) override;
    std::int32_t runInteractive(const std::string& executable, const std::vector<std::string>& arguments) override;
};

// A run ended because its caller asked to stop (the helper is quitting): what the program
// was doing is unfinished rather than failed, and is left for the next run to settle. Its
// text is the one of a run that did not respond in time (program_stop's says that the
// helper is stopping).
class CommandStopped : public Error {
public:
    using Error::Error;
};

// One run that cannot hold its caller up for long (the desktop's and the menu bar's runs
// of `tessaron`). Standard input is /dev/null; standard output keeps its first
// `outputLimit` bytes, standard error its last (where a program says why it failed), and
// the rest is read and dropped, so the child never stalls on a full pipe. The child leads
// a process group of its own. When it is still running at `timeout`, or as soon as `stop` is
// requested (by the thread that requests it), the group is sent SIGTERM and, when the child
// outlives `grace` as well (counted from the request), the group is killed (SIGKILL); the
// output is then not returned. The run ends when the child has exited, even if a grandchild
// still holds its output open; after a normal exit what it left running is left alone.
// A child that ended once `stop` was requested was cut by it: the run is `stopped`
// whatever its status. So is one ended by a signal that the run did not send when the
// stop is requested within `grace` after (at logout the child and its caller are both
// sent SIGTERM, in no set order); only then is its end read as its own.
//
// A run that changes something its caller must not leave half done is started with
// `OnStop::release`: the child then leads a session of its own (so neither the caller's
// end nor a signal to the caller's process group reaches it), and a stop request lets it
// go instead of ending it: the run returns at once as stopped, the child's output is no
// longer read and the child is not waited for. So that its time-out still ends it then, with
// nobody left to end it, such a child is told its time-out in its environment, in whole
// milliseconds, as `releasedTimeLimitVariable`; the child (`tessaron`) keeps to it itself.
// No other child started here ever sees that variable, whatever this process's own
// environment holds.
//
// With `ChildGroup::caller` the child stays in the caller's process group instead of leading
// one, so that a signal to the caller's group (a released run being ended) reaches it and all
// it started. A stop or a time-out then ends the child alone, as above: it is sent SIGTERM,
// whether or not a signal to the caller's group reached it (the caller may have been signalled
// alone, or the child started just after), and killed when it outlives `grace`.
enum class OnStop { end, release };
enum class ChildGroup { own, caller };
inline constexpr const char* releasedTimeLimitVariable = "TESSARON_TIME_LIMIT_MS";
struct BoundedRun {
    bool timedOut = false;
    bool stopped = false;        // ended because `stop` was requested
    std::int32_t exitCode = 0;   // as in CommandResult; meaningless when timedOut or stopped
    std::string standardOutput;  // raw bytes, the first ones; empty when timedOut
    std::string standardError;   // raw bytes, the last ones (from a character's start when cut); likewise
    bool standardOutputTruncated = false;  // standard output went beyond `outputLimit`
};
// Throws LaunchError only when the program cannot be started.
BoundedRun runBounded(const std::string& executable, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout, std::size_t outputLimit,
                      std::chrono::milliseconds grace = std::chrono::seconds(1), std::stop_token stop = {},
                      OnStop onStop = OnStop::end, ChildGroup group = ChildGroup::own);

// A CommandRunning whose runs are bounded as runBounded's are, for callers that must never
// wait on a program for long (the desktop's reads of the VM, the connection helper's
// limactl). Output beyond `outputLimit` is dropped as runBounded drops it (a cut standard
// output sets standardOutputTruncated); a run that does not end in time throws an Error
// that says the program did not respond, one that is stopped a CommandStopped with the
// same text. Once `stop` is requested no program is started at all. A run with bounds of
// its own keeps to the tighter of those and the runner's; an interactive run is captured
// like the others.
class BoundedCommandRunner : public CommandRunning {
public:
    BoundedCommandRunner(std::chrono::milliseconds timeout, std::size_t outputLimit, std::stop_token stop = {},
                         ChildGroup group = ChildGroup::own, std::chrono::milliseconds grace = std::chrono::seconds(1))
        : timeout_(timeout), outputLimit_(outputLimit), stop_(std::move(stop)), group_(group), grace_(grace) {}
    CommandResult run(const std::string& executable, const std::vector<std::string>& arguments) override;
    CommandResult runWithin(const RunBounds& bounds, const std::string& executable,
                            const std::vector<std::string>& arguments) override;
    CommandResult runInteractiveWithin(const RunBounds& bounds, const std::string& executable,
                                       const std::vector<std::string>& arguments) override {
        return runWithin(bounds, executable, arguments);
    }

private:
    std::chrono::milliseconds timeout_;
    std::size_t outputLimit_;
    std::stop_token stop_;
    ChildGroup group_;
    std::chrono::milliseconds grace_;  // a program's time between its SIGTERM and its SIGKILL
};

// Every child started here gets its standard streams and no other descriptor of this
// process. For children started by other means (Qt's), the same: marks every descriptor
// above the standard streams close-on-exec. For the child's side of a fork, before its
// exec (it only makes system calls).
void closeOnExecAboveStandardStreams();

// The standard streams that a child started with only the descriptors it is told to keep
// (the Mac's spawn) is told to keep: those this process has open and not close-on-exec,
// as a plain exec passes them on, and not set up anew for the child (`setUp`, by
// descriptor). Naming a closed one would make the whole spawn fail.
std::vector<int> inheritedStandardStreams(const std::array<bool, 3>& setUp);

// True when `bytes` is well-formed UTF-8.
bool isValidUTF8(const std::string& bytes);

// `bytes` as UTF-8 text: every invalid sequence becomes U+FFFD.
std::string replacingInvalidUTF8(const std::string& bytes);

// Decodes a wait(2) status into the exit code convention above.
std::int32_t exitCodeFromWaitStatus(int status);

}  // namespace tessaron
