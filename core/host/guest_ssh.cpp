// SSH preparation and the listening-port report: LimaManager runs guest_ssh.py and
// guest_listeners.py as root inside the guest and bounds what goes in and comes out.

#include "host/guest_connection_status.h"
#include "host/guest_scripts.h"
#include "host/json.h"
#include "host/lima_manager.h"
#include "host/base64.h"

#include <set>

namespace tessaron {

namespace guest_output {
namespace {

// ASCII-only character tests that, unlike std::isalpha and std::isdigit, do not depend on the
// current locale.
bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// Every rejection of the listener report throws this same commandFailed error, so the caller sees
// one message whichever check failed.
[[noreturn]] void unreadableReport() { throw LimaManagerError::commandFailed(unreadableListenersMessage); }

// One decoded report entry, held until every entry has been checked; processName stays empty when
// json::optionalString gives nothing.
struct Listener {
    std::string protocol;
    std::int64_t port = 0;
    std::optional<std::string> processName;
    std::string binding;
};

}  // namespace

// The account is handed to the root script as an argument. It must be 1 to 32 characters, start
// with a letter or underscore, and hold only letters, digits, "_" and "-"; "root" is refused. For
// example "dev_user" passes, while "2dev" and "a.b" fail.
bool isSafeAccountName(std::string_view name) {
    if (name.empty() || name.size() > 32 || name == "root") return false;
    if (!isASCIILetter(name[0]) && name[0] != '_') return false;
    for (char c : name.substr(1))
        if (!isASCIILetter(c) && !isASCIIDigit(c) && c != '_' && c != '-') return false;
    return true;
}

// Accepts 1 to 64 characters drawn from letters, digits, "_", ".", "+", space and "-".
// "python3.11" passes; "a/b" and an empty name fail.
bool isSafeProcessName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!isASCIILetter(c) && !isASCIIDigit(c) && c != '_' && c != '.' && c != '+' && c != ' ' && c != '-')
            return false;
    return true;
}

std::string validatedListenerReport(std::string_view output) {
    // The size is checked before decoding, so an oversized report is never parsed.
    if (output.size() > maxListenerReportBytes) unreadableReport();

    // Decoding: the three keys with their types; other keys are ignored.
    const json::Json report = json::parseObject(output);
    const bool available = json::boolean(report, "available");
    const bool truncated = json::boolean(report, "truncated");
    std::vector<Listener> listeners;
    // A listener that is not an object, or that lacks a key or has one of the wrong type, makes
    // the json helpers throw before any of the checks below.
    for (const json::Json& item : json::array(report, "listeners")) {
        json::requireObject(item, "a listener");
        Listener listener;
        listener.protocol = json::string(item, "protocol");
        listener.port = json::int64(item, "port");
        listener.processName = json::optionalString(item, "processName");
        listener.binding = json::string(item, "binding");
        listeners.push_back(std::move(listener));
    }

    if (listeners.size() > maxListeners) unreadableReport();
    // A report that says it is unavailable must list nothing and must not claim truncation.
    if (!available && (!listeners.empty() || truncated)) unreadableReport();
    std::set<std::string> seen;
    for (const Listener& listener : listeners)
        if (!seen.insert(listener.protocol + ":" + std::to_string(listener.port)).second) unreadableReport();
    for (const Listener& listener : listeners) {
        const bool valid = (listener.protocol == "tcp" || listener.protocol == "udp") && listener.port >= 1 &&
                           listener.port <= 65535 &&
                           (listener.binding == "all" || listener.binding == "loopback" ||
                            listener.binding == "specific") &&
                           (!listener.processName || isSafeProcessName(*listener.processName));
        if (!valid) unreadableReport();
    }

    // The answer is rebuilt from the checked fields alone, so extra keys from the script are
    // dropped and an absent process name is written as null.
    json::Json out = {{"available", available}, {"truncated", truncated}, {"listeners", json::Json::array()}};
    for (const Listener& listener : listeners) {
        out["listeners"].push_back({{"protocol", listener.protocol},
                                    {"port", listener.port},
                                    {"processName", listener.processName ? json::Json(*listener.processName) : json::Json()},
                                    {"binding", listener.binding}});
    }
    return json::encode(out);
}

}  // namespace guest_output

std::string LimaManager::prepareSSH(const std::string& request) {
    using namespace guest_output;
    // Both refusals happen before anything runs in the guest, and both give the same message.
    if (request.size() > maxSSHRequestBytes) throw LimaManagerError::commandFailed(keepRunningMessage);
    if (status() != "Running") throw LimaManagerError::commandFailed(keepRunningMessage);

    // The guest's ordinary account is whatever "id -un" prints in limactl's shell, trimmed.
    const std::string account =
        lima_text::trimmed(checkedRun({"shell", instanceName_, "--", "id", "-un"}, lima_bounds::read).standardOutput);
    if (!isSafeAccountName(account)) throw LimaManagerError::commandFailed(unsafeAccountMessage);

    const std::optional<std::string> script = guest_scripts::load("guest_ssh.py");
    if (!script) throw LimaManagerError::commandFailed(missingSSHScriptMessage);

    // The request is base64-encoded so it reaches the script as one argument whatever bytes it
    // holds. "sudo -n" fails instead of waiting for a password.
    const CommandResult result = checkedRun({"shell", instanceName_, "--", "sudo", "-n", "python3", "-c", *script,
                                             account, base64Encode(request)},
                                            lima_bounds::sshPreparation);
    // The answer goes to the panel as it is; one that is not text must not turn into an
    // empty success.
    if (!result.standardOutputValid || !isValidUTF8(result.standardOutput))
        throw LimaManagerError::commandFailed(sshAnswerNotTextMessage);
    // The size is checked after the text check, so an answer that is both too large and not UTF-8
    // reports the text error.
    if (result.standardOutput.size() > maxSSHAnswerBytes) throw LimaManagerError::commandFailed(sshAnswerTooLargeMessage);
    return result.standardOutput;
}

std::string LimaManager::listeningPorts() {
    using namespace guest_output;
    const std::optional<std::string> script = guest_scripts::load("guest_listeners.py");
    if (!script) throw LimaManagerError::commandFailed(missingListenerScriptMessage);
    const CommandResult result =
        checkedRun({"shell", instanceName_, "--", "sudo", "-n", "python3", "-c", *script}, lima_bounds::listenerReport);
    // Output cut off at the listenerReport bound already fails inside checkedRun, with the same
    // unreadable-report message.
    return validatedListenerReport(result.standardOutput);
}

}  // namespace tessaron
