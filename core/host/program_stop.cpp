/*
 * Keeps one process-wide stop token behind a mutex: each Scope swaps its token in when built and
 * restores the one it replaced when destroyed, so nested scopes must end in reverse order;
 * requested() reads whichever token is current.
 */
#include "host/program_stop.h"

#include <mutex>
#include <utility>

namespace tessaron::program_stop {
namespace {

std::mutex tokenMutex;
std::stop_token programToken;

}  // namespace

Scope::Scope(std::stop_token token) {
    const std::lock_guard lock(tokenMutex);
    previous_ = std::exchange(programToken, std::move(token));
}

Scope::~Scope() {
    const std::lock_guard lock(tokenMutex);
    programToken = std::move(previous_);
}

bool requested() noexcept {
    const std::lock_guard lock(tokenMutex);
    return programToken.stop_requested();
}

void throwIfRequested() {
    if (requested()) throw CommandStopped("The connection helper is stopping. What it was doing is left for its next start.");
}

}  // namespace tessaron::program_stop
