#include "support/limactl_standin.h"

#include "host/hardware_support.h"
#include "host/json.h"

#include "support/panel_process.h"

#include <sstream>

namespace tessaron::testing {
namespace fs = std::filesystem;

// dir_ is declared before limaHome_, so the directory exists before its path is exported, and
// LIMA_HOME is still set while the destructor body runs its deletes.
StandinLimaHome::StandinLimaHome() : limaHome_("LIMA_HOME", dir_.path().string()) {}

StandinLimaHome::~StandinLimaHome() {
    std::error_code error;
    // The fault file goes first, so the deletes below run without scripted faults.
    fs::remove(dir_.path() / "_standin" / "faults.json", error);
    // The error_code overloads end the loop on an error instead of throwing from a destructor;
    // names starting with '_' or '.', such as _standin, are not instances.
    for (fs::directory_iterator it(dir_.path(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '_' || name[0] == '.') continue;
        try {
            // A failed delete is swallowed so the remaining instances are still tried and the
            // destructor never throws.
            run({"delete", "-f", name});
        } catch (...) {
        }
    }
}

CommandResult StandinLimaHome::run(const std::vector<std::string>& arguments) const {
    ProcessCommandRunner runner;
    // A fresh runner on each call; the child inherits LIMA_HOME from this process.
    return runner.run(limactlPath().string(), arguments);
}

CommandResult StandinLimaHome::create(const std::string& name) const {
    return run({"start", "--yes", "--name=" + name, "--arch=aarch64", "--vm-type=vz", "--network=vzNAT",
                "--rosetta=false", "--containerd=none", "--mount-none", "--cpus=2", "--memory=4", "--disk=20"});
}

void StandinLimaHome::writeFaults(const std::string& json) const {
    writeFile(dir_.path() / "_standin" / "faults.json", json);
}

std::vector<std::vector<std::string>> StandinLimaHome::calls() const {
    std::vector<std::vector<std::string>> calls;
    std::error_code error;
    const fs::path log = dir_.path() / "_standin" / "calls.log";
    // No log yet means no calls, not an error.
    if (!fs::exists(log, error)) return calls;
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        // Each non-empty line must be a JSON array of strings, or this throws.
        calls.push_back(json::parse(line).get<std::vector<std::string>>());
    }
    return calls;
}

void StandinLimaHome::clearCalls() const {
    std::error_code error;
    fs::remove(dir_.path() / "_standin" / "calls.log", error);
}

void StandinLimaHome::writeShim(const fs::path& dir, const std::string& name, const std::string& script) {
    writeFile(dir / name, script);
    // Sets mode 0750, replacing the old one: others get no access.
    fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

StandinMacHardware::StandinMacHardware()
    : ScopedEnv(standinHardwareVariable,
                json::encode(HardwareSnapshot{"arm64", "Apple M3", "Mac15,3", 8, 16ull << 30, 14}.toJson())) {}

bool StandinLimaHome::waitForCall(const std::string& command, double seconds) const {
    return PanelProcess::waitFor([&] {
        const auto logged = calls();
        // Only the first word of the latest call is compared: a logged ["start", "--yes", ...]
        // matches command "start".
        return !logged.empty() && !logged.back().empty() && logged.back().front() == command;
    }, seconds);
}

bool StandinLimaHome::waitForStatus(const std::string& name, const std::string& status, double seconds) const {
    return PanelProcess::waitFor(
        [&] { return run({"list", name, "--format", "{{.Status}}"}).standardOutput == status + "\n"; }, seconds);
}

}  // namespace tessaron::testing
