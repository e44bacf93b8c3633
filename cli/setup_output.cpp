/*
 * Builds the fixed lines that pair and onboard write, which people read and the desktop
 * application parses. Most are constant texts. The panel's own words and the legacy pairing code
 * are passed through escapedForTerminal first. Progress lines differ: progressLine renders the
 * setup state with its line feed and enforces the length limit. publish writes that line to a
 * descriptor, so a line that is too long is thrown before anything is written.
 */
#include "cli/setup_output.h"

#include "cli/output.h"
#include "panel/setup_progress.h"

namespace tessaron::cli::setup_output {

std::string resuming() { return "Resuming your saved setup. Existing Linux files will be preserved."; }

// The panel's text sits between two fixed sentences, so the line still parses as this message
// whatever the panel says.
std::string savedSetupEnded(const std::string& panelText) {
    return "The panel ended the saved setup: " + escapedForTerminal(panelText) + " Starting a new setup.";
}

std::string approvalCode(const std::string& code) { return "Approve this Mac in the web panel with code: " + code; }

std::string setupLink(const Url& authorizeURL) { return "Setup link: " + authorizeURL.absoluteString(); }

std::string waitingForApproval() { return "Waiting for account approval before creating Linux\u2026"; }

std::string accountApproved() { return "Account approved. Preparing your Linux server\u2026"; }

std::string keepingExistingVM() { return "Keeping your existing Linux VM, files and resources."; }

std::optional<std::string> removedDownloads(std::uint64_t bytes) {
    // Zero bytes gives no line at all.
    if (bytes == 0) return std::nullopt;
    // Megabytes are whole 10^6 units rounded down: 2,500,000 bytes gives "Removed 2 MB". Anything
    // from 1 to 999,999 bytes gives "Removed 0 MB".
    return "Removed " + std::to_string(bytes / 1'000'000) + " MB of interrupted downloads from an earlier attempt.";
}

std::string creatingVM() { return "Creating the single Tessaron Linux VM\u2026"; }

std::string restartingInterruptedSetup() {
    return "The last setup stopped before your Linux server was downloaded. Starting it again \u2014 nothing was "
           "created, so nothing is lost.";
}

std::string paired() { return "Paired. Your Mac is linked; background hosting can now connect."; }

std::string legacyCode(const std::string& code) {
    // The leading line feed puts an empty line before the code.
    return "\nPair this Mac in the Tessaron dashboard with code: " + escapedForTerminal(code);
}

std::string legacyWaiting() { return "Waiting for approval\u2026"; }

std::string legacyPaired() {
    return "Paired. Your connection is saved privately on this Mac; run `tessaron serve` to connect. No Keychain "
           "permission is needed.";
}

std::string progressLine(const SetupProgress& progress) {
    std::string line = SetupProgressEvent::line(progress) + "\n";
    // The limit counts the line feed too, so the JSON text itself may be one byte shorter than
    // maximumLineBytes.
    if (line.size() > SetupProgressEvent::maximumLineBytes)
        throw Error("The panel's setup progress is too long to pass on.");
    return line;
}

void publish(const SetupProgress& progress, int fd) { writeAll(fd, progressLine(progress)); }

}  // namespace tessaron::cli::setup_output
