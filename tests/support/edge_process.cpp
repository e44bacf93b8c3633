#include "edge_process.h"

#include "host/json.h"
#include "panel/http_client.h"
#include "temp_dir.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessaron::testing {

// Twenty milliseconds is also the step of waitFor, so its default of 20 seconds gives 20 × 50 =
// 1000 rounds.
void sleepBriefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

EdgeProcess::EdgeProcess(const std::vector<std::string>& arguments) {
    const std::string program = (standinBinDir() / "tessaron-edge").string();
    int out[2];
    // Both ends are close-on-exec; the dup2 onto stdout in the child makes a copy without that
    // flag, so the relay keeps only its stdout end of the pipe.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Made before the fork: the child of a process with threads may only make system calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken before the fork so the child can tell whether its parent already died before the death
    // signal was armed.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The relay never outlives the test program, even one that crashes: a relay left
        // behind would hold the test's output open and keep ctest waiting.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that exited between fork and prctl would never send the death signal, so a
        // child whose parent changed gives up with 127.
        if (getppid() != parent) _exit(127);
        dup2(out[1], STDOUT_FILENO);
        // When /dev/null cannot be opened, the relay keeps the test's stdin.
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // With the parent's write end closed, a relay that exits without printing gives end of file at
    // once instead of a wait until the deadline.
    close(out[1]);
    // The first line names the ports; wait for it at most 20 s.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // Recomputed before each byte, so the 20 s bound covers the whole line, not each poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{out[0], POLLIN, 0};
        // A timeout or poll error ends the wait with whatever partial line has arrived.
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        // One byte per read leaves nothing past the newline buffered in the parent; end of file, a
        // read error or the newline all end the line.
        if (read(out[0], &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    // From here the pipe has no reader, so later writes by the relay to its stdout fail with a
    // broken pipe.
    close(out[0]);
    // For example "tessaron-edge ws=8001 http=8002 tcp=8003 udp=8004 admin=8005" fills all five;
    // an empty or cut-off line converts fewer than five and counts as a failed start.
    if (std::sscanf(line.c_str(), "tessaron-edge ws=%d http=%d tcp=%d udp=%d admin=%d", &ws_, &http_, &tcp_, &udp_,
                    &admin_) != 5) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("tessaron-edge did not start: " + line);
    }
    // " wss=" is looked for anywhere in the line and the number is read 5 characters past the
    // match, its length; without it wss_ stays 0.
    if (const auto secure = line.find(" wss="); secure != std::string::npos) wss_ = std::atoi(line.c_str() + secure + 5);
}

// No graceful shutdown is tried: SIGKILL, then waitpid so no zombie remains.
EdgeProcess::~EdgeProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Only POST carries the body. The 256u << 20 cap is 268435456 bytes, so a long frame log fits.
// Only the response body is returned; the status is not checked here.
std::string EdgeProcess::admin(const std::string& method, const std::string& path, const std::string& body) const {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(admin_) + path;
    if (method == "POST") request.body = body;
    request.timeout = std::chrono::seconds(20);
    request.maxResponseBytes = 256u << 20;
    return http::perform(request).body;
}

// Splits the body on newlines: "a\nb\n" and "a\nb" both give {"a", "b"}, and an empty body gives
// an empty list, since the loop needs start below the size.
std::vector<std::string> EdgeProcess::frames() const {
    std::vector<std::string> all;
    const std::string text = admin("GET", "/frames");
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        all.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return all;
}

// A frame that does not parse as a JSON object, or has no string "type", throws inside the loop
// and is skipped.
std::vector<std::string> EdgeProcess::frames(const std::string& type) const {
    std::vector<std::string> matching;
    for (auto& frame : frames()) {
        try {
            if (json::string(json::parseObject(frame), "type") == type) matching.push_back(frame);
        } catch (const std::exception&) {
        }
    }
    return matching;
}

std::string EdgeProcess::state() const { return admin("GET", "/state"); }
// Each call fetches /state afresh; the 64-bit count is narrowed to int.
int EdgeProcess::connections() const { return static_cast<int>(json::int64(json::parseObject(state()), "connections")); }
bool EdgeProcess::connected() const { return json::boolean(json::parseObject(state()), "connected"); }
void EdgeProcess::send(const std::string& frame) const { admin("POST", "/send", frame); }
// Every frame, the last included, ends with a newline, and all go in a single POST.
void EdgeProcess::sendTogether(const std::vector<std::string>& frames) const {
    std::string body;
    for (const auto& frame : frames) body += frame + "\n";
    admin("POST", "/send-lines", body);
}
void EdgeProcess::drop() const { admin("POST", "/drop"); }
void EdgeProcess::setDelay(int milliseconds) const { admin("POST", "/delay?ms=" + std::to_string(milliseconds)); }
// The rate travels as a query parameter; the body stays empty.
void EdgeProcess::setReadRate(std::size_t bytesPerSecond) const {
    admin("POST", "/read-rate?bytes=" + std::to_string(bytesPerSecond));
}

}  // namespace tessaron::testing
