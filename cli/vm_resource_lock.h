#pragma once
// The cross-process lock around work on the one Linux VM: an advisory flock on
// ~/Library/Application Support/Tessaron/vm-resources.lock. Readers of VM state take
// it shared, anything that changes the VM takes it exclusive. By default it never waits: a
// conflicting request fails at once and the caller reports it or tries again later. Only the
// one-shot commands a user starts to change the VM (vm start, stop and resize, pair and
// onboard) wait a bounded time, userCommandWait, for the holders before them: such a command
// would otherwise be lost to a status read that ends a moment later.
//
// A held lock is just the open descriptor; the caller releases it with release() (or
// lets a VMResourceLockHold do so) on every path.

#include <chrono>
#include <stop_token>
#include <utility>

namespace tessaron::cli {

namespace VMResourceOperationLock {

// How long a user's one-shot exclusive command waits for the lock, and how often it tries
// again meanwhile.
inline constexpr std::chrono::milliseconds userCommandWait{30'000};
inline constexpr std::chrono::milliseconds retryInterval{100};

// Returns a descriptor that holds the lock, or -1 when `create` is false and the lock
// file does not exist yet (nobody ever took it, so the caller proceeds unlocked).
// A lock held in a conflicting mode is tried again every retryInterval until `wait` has
// passed (zero: not at all) or `stop` is requested. Throws CLIError::pairing with the lock's
// messages, or the folder creation's own error. No descriptor is left open when it throws.
int acquire(bool exclusive, bool create, std::chrono::milliseconds wait = std::chrono::milliseconds::zero(),
            std::stop_token stop = {});

// flock(LOCK_UN) then close, only for a descriptor that is not negative.
void release(int fd) noexcept;

}  // namespace VMResourceOperationLock

// Owns an acquired lock descriptor and releases it when it goes away.
class VMResourceLockHold {
public:
    VMResourceLockHold(bool exclusive, bool create, std::chrono::milliseconds wait = std::chrono::milliseconds::zero(),
                       std::stop_token stop = {})
        : fd_(VMResourceOperationLock::acquire(exclusive, create, wait, std::move(stop))) {}
    ~VMResourceLockHold() { release(); }
    VMResourceLockHold(const VMResourceLockHold&) = delete;
    VMResourceLockHold& operator=(const VMResourceLockHold&) = delete;

    int descriptor() const noexcept { return fd_; }
    // Releases now; later calls and the destructor do nothing.
    void release() noexcept {
        VMResourceOperationLock::release(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace tessaron::cli
