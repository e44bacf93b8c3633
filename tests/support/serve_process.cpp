/*
 * Runs test programs as child processes, optionally under another user ID. There are helpers to
 * pick an unused ID, hand a tree to it, and publish copies it can read. RunningProgram forks into
 * its own process group, copies stdout and stderr on a reader thread, and reaps with a timeout.
 * The output strings, drained_ and stopReading_ are shared with that thread under mutex_; status_
 * is set only by waitForExit. runProgramAs chains start, wait, kill on timeout and collection of
 * the output.
 */
#include "support/serve_process.h"

#include "host/agent_configuration.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>


namespace tessaron::testing {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Converts fractional seconds, for example 0.5, into a steady-clock duration.
Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool uidHasProcesses(uid_t uid) {
    std::error_code error;
    // Non-process entries and processes that vanish mid-scan give no status lines and are passed
    // over.
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) != 0) continue;
            // The first number after "Uid:" is the real user ID; stoul skips the tab before it.
            if (std::stoul(line.substr(4)) == uid) return true;
            break;
        }
    }
    return false;
}

}  // namespace

ChildIdentity unusedIdentity() {
    // Starting from 40000 plus the pid modulo 20000, pid 123456 starts at 43456, so parallel test
    // processes tend to try different IDs. At most 1000 are tried.
    for (uid_t candidate = 40000 + static_cast<uid_t>(getpid() % 20000), tries = 0; tries < 1000; ++candidate, ++tries) {
        // The group ID equals the user ID, so the number must be free as a group too, and no
        // process may run under it.
        if (::getpwuid(candidate) || ::getgrgid(candidate) || uidHasProcesses(candidate)) continue;
        return ChildIdentity{candidate, static_cast<gid_t>(candidate)};
    }
    throw std::runtime_error("no unused user ID found");
}

void chownTree(const fs::path& path, const ChildIdentity& identity) {
    // lchown changes links themselves, never their targets; the first failure throws and leaves
    // the tree partly changed.
    if (::lchown(path.c_str(), identity.uid, identity.gid) != 0) throw std::runtime_error("lchown " + path.string());
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        if (::lchown(entry.path().c_str(), identity.uid, identity.gid) != 0)
            throw std::runtime_error("lchown " + entry.path().string());
    }
}

namespace {

// Read (and search or run, where the owner may) for everyone.
void openToEveryone(const fs::path& path) {
    // Adds read for all, plus execute for all when the owner has it: 0700 becomes 0755 and 0600
    // becomes 0644.
    const fs::perms mode = fs::symlink_status(path).permissions();
    fs::perms added = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    if ((mode & fs::perms::owner_exec) != fs::perms::none)
        added |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(path, added, fs::perm_options::add);
}

}  // namespace

ReachableCopies::ReachableCopies() {
    // Mode 0755, so another identity can list the folder and reach the copies inside.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
}

fs::path ReachableCopies::add(const fs::path& source) {
    // Copies are named after the source's file name, so two sources with the same name collide in
    // this folder.
    const fs::path copy = dir_.path() / source.filename();
    fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    openToEveryone(copy);
    if (fs::is_directory(fs::symlink_status(copy))) {
        for (const auto& entry : fs::recursive_directory_iterator(copy))
            if (!entry.is_symlink()) openToEveryone(entry.path());
    }
    return copy;
}

RunningProgram::RunningProgram(const fs::path& program, const std::vector<std::string>& arguments,
                               const ProgramEnvironment& environment, const std::optional<ChildIdentity>& identity) {
    // Built in the parent before the fork; the child only calls its exec().
    const PreparedExec prepared(program, arguments, environment);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The first pipe is closed when the second fails, so nothing leaks before the throw.
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe");
    }
    // If /dev/null cannot be opened, the child keeps the test's stdin.
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // The signal mask and ignored dispositions both survive exec, so the program would
        // otherwise start with whatever the test process blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(s, SIG_DFL);
        // As root: supplementary groups are dropped first, and the group is set before the user,
        // since after setuid setgid would no longer be permitted. Any failure exits with 126.
        if (identity && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(identity->gid) != 0 || ::setuid(identity->uid) != 0) ::_exit(126);
        } else if (identity && identity->uid != ::geteuid() && !becomeUser(identity->uid)) {
            ::_exit(126);
        }
        // After the change of identity, which clears it: the child dies with the test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Same check as in EdgeProcess: a parent gone before prctl would never deliver the death
        // signal.
        if (::getppid() != parent) ::_exit(126);
        prepared.exec();
    }
    ::setpgid(pid_, pid_);  // also from this side, so that signalling the group never races the child
    if (devNull >= 0) ::close(devNull);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    // Started last, once both read descriptors are stored.
    reader_ = std::thread([this] { readOutput(); });
}

void RunningProgram::readOutput() {
    // The 100 ms poll timeout bounds how long stopReading_ can go unnoticed.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    int open = 2;
    char buffer[16384];
    while (open > 0) {
        {
            std::lock_guard lock(mutex_);
            if (stopReading_) break;
        }
        const int ready = ::poll(fds, 2, 100);
        // EINTR retries; any other poll error leaves the loop with drained_ false.
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // negative: poll ignores it
                --open;
            }
        }
    }
    std::lock_guard lock(mutex_);
    // True only when both pipes reached end of file or an error, not when the loop was stopped.
    drained_ = open == 0;
}

RunningProgram::~RunningProgram() {
    // Not yet reaped: SIGKILL goes to the whole group, then to the child itself, and the child is
    // reaped.
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    {
        std::lock_guard lock(mutex_);
        stopReading_ = true;
    }
    // Joined before the descriptors are closed, so the thread never polls a closed or reused
    // number.
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

std::string RunningProgram::standardOutput() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string RunningProgram::standardError() const {
    std::lock_guard lock(mutex_);
    return err_;
}

// Only complete lines count: "a\nb" gives {"a"}.
std::vector<std::string> RunningProgram::outputLines() const {
    const std::string text = standardOutput();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Checks at least once, even with zero seconds, then every 20 ms.
bool RunningProgram::waitForOutput(const std::string& fragment, double seconds) const {
    const auto deadline = deadlineAfter(seconds);
    for (;;) {
        if (standardOutput().find(fragment) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RunningProgram::signal(int signal) const {
    // Nothing is sent once status_ is set, since the reaped pid may already belong to another
    // process.
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> RunningProgram::waitForExit(double seconds) {
    // Repeated calls return the status recorded the first time.
    if (status_) return status_;
    const auto deadline = deadlineAfter(seconds);
    for (;;) {
        siginfo_t info{};
        // Observed without reaping, so that the group ID stays reserved while stragglers
        // of the group are killed.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            // Exit code, or 128 plus the signal number: a SIGKILL gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The rest of the output: the pipes end once no process holds them.
    const auto drainDeadline = deadlineAfter(5);
    // Waits at most 5 s for the reader to see end of file on both pipes; the status is returned
    // even when that does not happen.
    while (Clock::now() < drainDeadline) {
        {
            std::lock_guard lock(mutex_);
            if (drained_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// A zero-second wait: when the child has exited, this also kills its group, reaps it and records
// the status.
bool RunningProgram::running() { return !waitForExit(0).has_value(); }

ProgramRun runProgramAs(const fs::path& program, const std::vector<std::string>& arguments,
                        const ProgramEnvironment& environment, const std::optional<ChildIdentity>& identity,
                        int timeoutSeconds) {
    RunningProgram child(program, arguments, environment, identity);
    auto status = child.waitForExit(timeoutSeconds);
    if (!status) {
        // SIGKILL goes to the child itself; its group is killed once waitForExit sees the exit.
        // Without an exit within 10 more seconds the code is -1.
        child.signal(SIGKILL);
        status = child.waitForExit(10);
    }
    ProgramRun run;
    run.exitCode = status.value_or(-1);
    run.standardOutput = child.standardOutput();
    run.standardError = child.standardError();
    return run;
}

// Sets the helper's ps path inside processListerDir, the default agent configuration path and a
// 200 ms pass interval.
ProgramEnvironment helperEnvironment(const fs::path& processListerDir) {
    ProgramEnvironment environment;
    environment.variables["TESSARON_PS_PATH"] = (processListerDir / "ps").string();
    environment.variables["TESSARON_CONFIG_PATH"] = AgentConfigurationStore::defaultURL().string();
    environment.variables["TESSARON_PASS_INTERVAL_MS"] = "200";
    return environment;
}

}  // namespace tessaron::testing
