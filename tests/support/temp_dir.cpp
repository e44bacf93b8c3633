/*
 * Shared test helpers: temporary folders and environment variables that undo themselves with their
 * objects, whole-file reads and writes, identity helpers for ownership tests, /proc probes of
 * process state, and build-tree paths fixed at compile time. TempHome relies on member order: its
 * folder exists before HOME is pointed at it, and on destruction the variables are restored before
 * the folder is removed.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessaron::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tessaron-test-XXXXXX").string();
    // mkdtemp replaces the six X's in the buffer itself and creates the folder readable only by
    // its owner, so the pattern must be a writable copy.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Make everything removable again first (tests chmod things away).
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Each folder gets owner permissions before the iterator steps into it, so a folder a test
        // made unreadable is still descended into; symbolic links are skipped so no target outside
        // the tree is changed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // Errors are swallowed because a destructor must not throw.
    fs::remove_all(path_, ignored);
}

std::error_code removeFolderBesideItsOwners(const fs::path& folder) {
    std::error_code error;
    // A pass can fail when a running process removed a file first; the loop tries again while the
    // folder exists, at most 100 passes.
    for (int i = 0; i < 100 && fs::exists(folder); ++i) fs::remove_all(folder, error);
    if (!fs::exists(folder)) error.clear();
    return error;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is kept so the destructor can restore it; a variable that was unset before
    // ends unset again.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

TempHome::TempHome()
    : home_("HOME", dir_.path().string()),
      configPath_("TESSARON_CONFIG_PATH", std::nullopt),
      credentialPath_("TESSARON_CREDENTIAL_PATH", std::nullopt) {}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Checking the stream after writing catches both a failed open and a failed write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

uid_t macUserId(uid_t whenRoot) { return ::geteuid() == 0 ? whenRoot : ::geteuid(); }

ForeignPath makeForeign(const fs::path& path, uid_t other) {
    // Not root: the path stays ours and the code under test is to expect `other`; euid 1000 and
    // other 4242 give {1000, 4242}, while root gives {4242, 0}.
    if (::geteuid() != 0) return {::geteuid(), other};
    if (::lchown(path.c_str(), other, other) != 0) throw std::runtime_error("lchown " + path.string());
    return {other, ::geteuid()};
}

bool becomeUser(uid_t uid) {
    // The group is changed first: after setuid drops root, setgid would be refused.
    if (::geteuid() == 0) return ::setgid(uid) == 0 && ::setuid(uid) == 0;
    const std::string user = std::to_string(::geteuid()), group = std::to_string(::getegid());
    // The outside IDs are read before unshare, since the maps written below must name them.
    if (::unshare(CLONE_NEWUSER) != 0) return false;
    const auto put = [](const char* file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        out.close();
        return !out.fail();
    };
    // An unprivileged process must deny setgroups before writing gid_map. Each map line is "inside
    // outside count": euid 1000 becoming 1001 writes "1001 1000 1".
    return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", std::to_string(uid) + " " + user + " 1") &&
           put("/proc/self/gid_map", std::to_string(uid) + " " + group + " 1");
}

bool canBecomeAnotherUser() {
    if (::geteuid() == 0) return true;
    const pid_t child = ::fork();
    // The probe runs in a forked child so the test keeps its own identity; the new child is also
    // single-threaded, which unshare of a user namespace requires.
    if (child == 0) ::_exit(becomeUser(::geteuid() + 1) ? 0 : 1);
    int status = 1;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool processRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name in parentheses may itself contain ')', so the last one is used; the state
    // letter sits two characters past it.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool processEnds(pid_t pid) {
    // 500 checks 10 ms apart: about five seconds.
    for (int i = 0; i < 500 && processRunning(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !processRunning(pid);
}

fs::path sourceDir() { return TESSARON_SOURCE_DIR; }
fs::path buildDir() { return TESSARON_BUILD_DIR; }
fs::path bundleDir() { return TESSARON_BUNDLE_DIR; }
fs::path standinBinDir() { return TESSARON_STANDIN_BIN_DIR; }
fs::path limactlPath() { return bundleDir() / "Contents" / "Resources" / "lima" / "bin" / "limactl"; }

}  // namespace tessaron::testing
