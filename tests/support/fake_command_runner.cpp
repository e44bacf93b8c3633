/*
 * Implements the scripted runner: the reply queue, the call log and the responder share one mutex,
 * and all three run methods go through next(). next() records the call and then answers it from
 * the oldest queued reply, or else from the responder, or else fails the test and throws. run()
 * hands back the whole CommandResult, runInteractive() only its exit code, and
 * runInteractiveWithin() answers from the script only when capturesBoundedRuns is set.
 */
#include "support/fake_command_runner.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessaron::testing {

// Leaves standardError empty; failure() below leaves standardOutput empty, and launchFailure()
// leaves the result at its defaults.
FakeCommandRunner::Reply FakeCommandRunner::Reply::output(std::string standardOutput, std::int32_t exitCode) {
    Reply reply;
    reply.result.exitCode = exitCode;
    reply.result.standardOutput = std::move(standardOutput);
    return reply;
}

FakeCommandRunner::Reply FakeCommandRunner::Reply::failure(std::int32_t exitCode, std::string standardError) {
    Reply reply;
    reply.result.exitCode = exitCode;
    reply.result.standardError = std::move(standardError);
    return reply;
}

FakeCommandRunner::Reply FakeCommandRunner::Reply::launchFailure(std::string sentence) {
    Reply reply;
    reply.launchError = std::move(sentence);
    return reply;
}

// Locked because the code under test may run commands on other threads while the test queues
// replies; *this is returned for chaining.
FakeCommandRunner& FakeCommandRunner::then(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
    return *this;
}

FakeCommandRunner& FakeCommandRunner::thenOutput(std::string standardOutput) {
    return then(Reply::output(std::move(standardOutput)));
}

FakeCommandRunner& FakeCommandRunner::thenFailure(std::int32_t exitCode, std::string standardError) {
    return then(Reply::failure(exitCode, std::move(standardError)));
}

FakeCommandRunner& FakeCommandRunner::thenLaunchError(std::string sentence) {
    return then(Reply::launchFailure(std::move(sentence)));
}

void FakeCommandRunner::setResponder(std::function<Reply(const Call&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

// A copy made under the lock, so the test can inspect it while calls keep arriving.
std::vector<FakeCommandRunner::Call> FakeCommandRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::vector<std::string>> FakeCommandRunner::argumentVectors() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> vectors;
    vectors.reserve(calls_.size());
    for (const auto& call : calls_) vectors.push_back(call.arguments);
    return vectors;
}

std::size_t FakeCommandRunner::pendingReplies() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
}

void FakeCommandRunner::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// The call is logged before any answer, so calls() shows even the one that found no reply.
FakeCommandRunner::Reply FakeCommandRunner::next(Call call) {
    std::function<Reply(const Call&)> responder;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        // Queued replies win over the responder; the responder answers only once the queue is
        // empty.
        if (!replies_.empty()) {
            Reply reply = std::move(replies_.front());
            replies_.pop_front();
            return reply;
        }
        // Copied under the lock and called outside it, so a responder may itself call then() or
        // calls() without deadlocking on the non-recursive mutex.
        responder = responder_;
    }
    if (responder) return responder(call);
    // For arguments {"start", "vm"} this builds " start vm", giving "no reply scripted for start
    // vm".
    std::string described;
    for (const auto& argument : call.arguments) described += " " + argument;
    // ADD_FAILURE marks the test failed even when the code under test catches the throw that
    // follows.
    ADD_FAILURE() << "FakeCommandRunner: no reply scripted for" << described;
    throw UnexpectedCall("no reply scripted for" + described);
}

CommandResult FakeCommandRunner::run(const std::string& executable, const std::vector<std::string>& arguments) {
    Reply reply = next({executable, arguments, false});
    // Every scripted launch error is raised with errno ENOENT, whatever its text.
    if (reply.launchError) throw LaunchError(*reply.launchError, ENOENT);
    return reply.result;
}

std::int32_t FakeCommandRunner::runInteractive(const std::string& executable, const std::vector<std::string>& arguments) {
    Reply reply = next({executable, arguments, true});
    if (reply.launchError) throw LaunchError(*reply.launchError, ENOENT);
    // Only the exit code of the reply is used; its output and error text are dropped.
    return reply.result.exitCode;
}

CommandResult FakeCommandRunner::runInteractiveWithin(const RunBounds& bounds, const std::string& executable,
                                                     const std::vector<std::string>& arguments) {
    // Without the flag, the bounds go to CommandRunning's own implementation. With it, the bounds
    // are ignored, and the call is logged as interactive and answered with the whole reply, output
    // included.
    if (!capturesBoundedRuns) return CommandRunning::runInteractiveWithin(bounds, executable, arguments);
    Reply reply = next({executable, arguments, true});
    if (reply.launchError) throw LaunchError(*reply.launchError, ENOENT);
    return reply.result;
}

}  // namespace tessaron::testing
