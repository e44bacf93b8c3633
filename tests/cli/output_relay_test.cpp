// The output relay at its edges: whatever the program wrote reaches its reader however the
// program ends (its end, abort, std::terminate, a signal), also when the output is full for a
// while or was left non-blocking by whoever shares it, and a program left writing into it holds
// the end up for about a second only. A relay that stops working lets the program's writes fail
// rather than wait forever.

#include "cli/output.h"
#include "cli/output_relay.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessaron::cli {
namespace {

using Clock = std::chrono::steady_clock;

// More than a pipe holds, so that some of it is still in the relay when the program ends.
const std::string written = std::string(96 * 1024, 'x') + "END\n";

// This test program, run again with TESSARON_RELAY_ENDING set, is the program whose output is
// relayed: it writes, then ends as the variable says, before the test's main runs.
[[noreturn]] void endAs(const std::string& ending) {
    relayPipedOutput();
    if (ending == "poll failure") {
        // The relay's next poll fails: it watches more descriptors than the limit now allows.
        // The program's writes fail then, as they would to a reader that went away; it ends
        // with 0 when they do.
        std::signal(SIGPIPE, SIG_IGN);
        rlimit limits{};
        ::getrlimit(RLIMIT_NOFILE, &limits);
        rlimit one = limits;
        one.rlim_cur = 1;
        ::setrlimit(RLIMIT_NOFILE, &one);
        ssize_t n = 0;
        while ((n = ::write(STDOUT_FILENO, written.data(), written.size())) > 0) {
        }
        const bool failed = n < 0 && errno == EPIPE;
        ::setrlimit(RLIMIT_NOFILE, &limits);
        std::exit(failed ? 0 : 1);
    }
    writeAll(STDOUT_FILENO, written);
    if (ending == "abort") std::abort();
    if (ending == "terminate") std::terminate();
    if (ending == "signal") ::raise(SIGTERM);
    if (ending == "leftover writers") {
        // Programs it leaves behind write for as long as anyone reads the relay, more than it
        // can copy: the relay's end is this program's.
        for (int i = 0; i < 4; ++i) {
            if (::fork() != 0) continue;
            ::closefrom(STDERR_FILENO + 1);
            const std::string block(65536, 'y');
            while (::write(STDOUT_FILENO, block.data(), block.size()) > 0) {
            }
            std::_Exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // they are writing
    }
    std::exit(0);
}

const bool runAsRelayedProgram = [] {
    if (const char* ending = std::getenv("TESSARON_RELAY_ENDING")) endAs(ending);
    return false;
}();

TEST(OutputRelay, WhatWasWrittenArrivesHoweverTheProgramEnds) {
    struct Case {
        const char* ending;
        bool nonBlocking;  // the output's reader left it non-blocking
        int signal;        // what ends it; 0: its own exit
        bool arrives = true;  // what it wrote reaches the reader
        // Read late and slowly, so that the leftover writers keep the relay busy to its bound: the
        // end comes a second after the program's, not after the reader's start.
        bool lateSlowReader = false;
    };
    const Case cases[] = {
        {"exit", false, 0},       {"exit", true, 0},       {"abort", false, SIGABRT},
        {"terminate", false, SIGABRT}, {"signal", false, SIGTERM}, {"leftover writers", false, 0, true, true},
        {"poll failure", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ending) + (c.nonBlocking ? ", non-blocking" : ""));
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's own checks open files as the copier ends, which the limit forbids.
        if (std::string(c.ending) == "poll failure") continue;
#endif
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        if (c.nonBlocking) ::fcntl(output[1], F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
        char program[] = "/proc/self/exe";
        char* argv[] = {program, nullptr};
        pid_t pid = -1;
        ::setenv("TESSARON_RELAY_ENDING", c.ending, 1);
        const auto spawned = Clock::now();
        ASSERT_EQ(::posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
        ::unsetenv("TESSARON_RELAY_ENDING");
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);

        // Nothing is read at first: the pipe fills and the rest waits in the relay.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.lateSlowReader ? 1000 : 300));
        std::string read;
        char buffer[65536];
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        for (pollfd polled{output[0], POLLIN, 0}; Clock::now() < deadline;) {
            if (::poll(&polled, 1, 100) <= 0) continue;
            const ssize_t n = ::read(output[0], buffer, c.lateSlowReader ? 16384 : sizeof buffer);
            if (n <= 0) break;
            read.append(buffer, static_cast<std::size_t>(n));
            if (c.lateSlowReader) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (c.lateSlowReader) EXPECT_LT(Clock::now() - spawned, std::chrono::milliseconds(1700));
        ::close(output[0]);
        if (Clock::now() >= deadline) ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_LT(Clock::now(), deadline) << "the end was held up";

        if (c.arrives) {
            EXPECT_EQ(read.compare(0, written.size(), written), 0) << read.size() << " bytes";
        }
        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        if (std::string(c.ending) == "terminate") {
            EXPECT_NE(read.find("terminate called"), std::string::npos);  // the runtime's own line
        }
    }
}

}  // namespace
}  // namespace tessaron::cli
