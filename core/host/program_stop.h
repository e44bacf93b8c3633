#pragma once
// The stop of a long-running program (the connection helper) as one rule for the whole
// process: once it is requested, nothing the program was doing is recorded as finished,
// reported to the panel or acted on as done. The places where work is recorded (the
// receipt store's writes, the pairing being forgotten) or reported (every request to the
// panel) ask here first, so that whatever a catch made of the cut-short work, it stays as
// a crash would leave it, for the next run to settle by what the VM then has.

#include "host/process_runner.h"

#include <stop_token>

namespace tessaron::program_stop {

// While a Scope lives, a stop requested on its token is the program's stop; scopes nest.
class Scope {
public:
    explicit Scope(std::stop_token token);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::stop_token previous_;
};

bool requested() noexcept;
// Throws CommandStopped once the program's stop is requested.
void throwIfRequested();

}  // namespace tessaron::program_stop
