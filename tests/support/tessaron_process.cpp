/*
 * Runs programs as children of the test. PreparedExec builds exec-ready argument and environment
 * arrays before the fork; runProgram forks a child into its own process group, feeds its standard
 * input and collects its output through pipes with poll until both output pipes close, killing the
 * group at the deadline. processesInHome scans /proc for processes whose environment holds a given
 * HOME, and writeHomeFilteredProcessLister writes a shell wrapper that applies the same HOME test
 * to a ps listing.
 */
#include "support/tessaron_process.h"
#include "support/limactl_standin.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessaron::testing {

std::filesystem::path tessaronPath() { return bundleDir() / "Contents" / "MacOS" / "tessaron"; }

PreparedExec::PreparedExec(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const ProgramEnvironment& environment)
    : path_(program.string()), directory_(environment.workingDirectory ? environment.workingDirectory->string() : ""),
      arguments_(arguments) {
    // The test's own environment, with the requested changes.
    std::map<std::string, std::string> values;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        // Entries without '=' are skipped.
        if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Requested values override inherited ones and nullopt removes a name; the map also sorts
    // names and keeps one value each.
    for (const auto& [name, value] : environment.variables) {
        if (value) values[name] = *value;
        else values.erase(name);
    }
    for (const auto& [name, value] : values) environment_.push_back(name + "=" + value);
    // argv_ and envp_ point into this object's own strings, taken only once those vectors are
    // complete so no reallocation moves them; the object must outlive exec.
    argv_.push_back(path_.data());
    for (auto& argument : arguments_) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    for (auto& entry : environment_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
}

void PreparedExec::exec() const {
    // Exit 126 marks a failed chdir and 127 a failed execve, so the parent can tell them apart.
    if (!directory_.empty() && ::chdir(directory_.c_str()) != 0) ::_exit(126);
    ::execve(path_.c_str(), argv_.data(), envp_.data());
    ::_exit(127);
}

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const ProgramEnvironment& environment, int timeoutSeconds) {
    const PreparedExec prepared(program, arguments, environment);
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of other children; dup2 clears the flag on descriptors
    // 0, 1 and 2, so this child still gets them.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::setpgid(0, 0);
        // Its own process group lets kill(-pid) at the deadline reach the program's children too.
        prepared.exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Empty input closes the pipe at once so the child sees end of file; otherwise writes are
    // non-blocking, so a child that does not read cannot stall the loop that drains its output.
    std::string_view pending = environment.standardInput;
    if (pending.empty()) {
        ::close(in[1]);
        in[1] = -1;
    } else {
        ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    }

    ProgramRun run;
    std::string* sinks[2] = {&run.standardOutput, &run.standardError};
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // Counts the open output pipes; the loop ends only when both reach end of file, that is, when
    // every process holding their write ends has closed them.
    int open = 2;
    bool killed = false;
    char buffer[65536];
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The group is killed once at the deadline; after that each pass waits up to a second for
        // the pipes to close.
        if (left <= 0 && !killed) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        // Capping the wait at 1000 ms rechecks the deadline at least every second; the stdin entry
        // is polled only while it is open.
        int ready = ::poll(fds, in[1] >= 0 ? 3 : 2, killed ? 1000 : static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            // End of file, or a read error other than EINTR, closes that pipe and counts it as
            // done.
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) sinks[i]->append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        if (in[1] >= 0 && fds[2].revents) {
            // A partial write drops the written prefix; EAGAIN waits for the next POLLOUT, and any
            // other error abandons the rest of the input.
            ssize_t n = ::write(in[1], pending.data(), pending.size());
            if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) pending = {};
            if (pending.empty()) {
                ::close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0) ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed at the deadline by SIGKILL gives 128 + 9 = 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::vector<std::string> processesInHome(const std::filesystem::path& home) {
    std::vector<std::string> names;
    const std::string wanted = "HOME=" + home.string();
    std::error_code error;
    // The error code keeps an unreadable /proc from throwing; entries that are not processes, or
    // whose environ cannot be read, yield no lines and are passed over.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream environment(entry.path() / "environ");
        std::string comm;
        // The environment is NUL-separated and matched whole, so HOME=/tmp/a does not match a home
        // of /tmp/ab.
        for (std::string variable; std::getline(environment, variable, '\0');) {
            if (variable != wanted) continue;
            std::ifstream(entry.path() / "comm") >> comm;
            break;
        }
        // A zombie keeps its environment's pages no more: only the living are listed.
        if (!comm.empty()) names.push_back(comm);
    }
    return names;
}

std::filesystem::path writeHomeFilteredProcessLister(const std::filesystem::path& dir,
                                                     const std::optional<std::filesystem::path>& lister) {
    // A tessaron line is kept only when that process's environ holds exactly the line HOME=$HOME,
    // and is dropped when environ cannot be read; other lines pass, reprinted with the pid
    // right-aligned in five columns.
    const std::string script =
        "#!/bin/sh\n"
        "\"" + lister.value_or(standinBinDir() / "ps").string() + "\" \"$@\" | while read -r pid comm; do\n"
        "  case \"$comm\" in\n"
        "    */tessaron|tessaron) tr '\\000' '\\n' < /proc/$pid/environ 2>/dev/null | grep -qxF \"HOME=$HOME\" || continue ;;\n"
        "  esac\n"
        "  printf '%5s %s\\n' \"$pid\" \"$comm\"\n"
        "done\n";
    StandinLimaHome::writeShim(dir, "ps", script);
    return dir / "ps";
}

}  // namespace tessaron::testing
