/*
 * Routes the command-line words to one command. run treats an empty list, or a help word before
 * any guest words, as a request for usage; otherwise it splits off the first word as the command,
 * parses the remaining words into CLIOptions and runs the first commandTable entry that lists that
 * word. main wraps run so that every exception becomes one printed message and exit status 1, with
 * 0 only when run returns.
 */
#include "cli/tessaron_cli.h"

#include "cli/connection_status.h"
#include "cli/headless_installer.h"
#include "cli/service_commands.h"
#include "cli/serve_command.h"
#include "cli/setup_pairing.h"
#include "cli/output.h"
#include "cli/server_commands.h"
#include "cli/vm_commands.h"
#include "host/lima_manager.h"
#include "cli/usage.h"

#include <algorithm>
#include <exception>
#include <unistd.h>

namespace tessaron::cli {

namespace {

void printUsage() { writeAll(STDOUT_FILENO, usageText()); }

bool isHelpWord(const std::string& word) { return word == "--help" || word == "-h"; }

}  // namespace

// Words meant for the guest shell are left alone: `ssh -h` and `vm shell --help` ask for help, but
// `ssh ls --help` and `vm shell ls --help` pass the help word through to the guest.
bool asksForHelp(const std::vector<std::string>& words) {
    // Where the guest's own words begin, if the command has any.
    std::size_t guestWords = words.size();
    if (!words.empty() && words[0] == "ssh") guestWords = 2;
    if (words.size() > 1 && words[0] == "vm" && words[1] == "shell") guestWords = 3;
    // guestWords can be larger than the list (2 for a lone "ssh"), so the min keeps the end inside
    // the words.
    const auto end = words.begin() + static_cast<std::ptrdiff_t>(std::min(guestWords, words.size()));
    return std::any_of(words.begin(), end, isHelpWord);
}

// Built once, on first use; entries match by exact word, and the first entry naming the command
// wins.
const std::vector<CommandEntry>& commandTable() {
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> entries;
        entries.push_back({{"pair"}, [](const auto&, const auto& options) { pair(options, /*createVM=*/false); }});
        entries.push_back({{"onboard"}, [](const auto&, const auto& options) { pair(options, /*createVM=*/true); }});
        entries.push_back({{"serve"}, [](const auto&, const auto&) { serve(); }});
        entries.push_back({{"enable-headless"}, [](const auto&, const auto&) { HeadlessServiceInstaller::enable(); }});
        entries.push_back({{"service"}, [](const auto& arguments, const auto& options) { runService(arguments, options); }});
        entries.push_back({{"network"}, [](const auto&, const auto&) { runNetwork(); }});
        entries.push_back({{"connection-status"}, [](const auto&, const auto&) { printJSON(connectionStatus()); }});
        entries.push_back({{"server"}, [](const auto& arguments, const auto& options) { runServer(arguments, options); }});
        entries.push_back({{"install-headless"}, [](const auto&, const auto& options) {
            HeadlessServiceInstaller::install(options.value("plist"));
        }});
        entries.push_back({{"vm"}, [](const auto& arguments, const auto&) { runVM(arguments); }});
        entries.push_back({{"ssh"}, [](const auto& arguments, const auto&) {
            LimaManager(LimaManager::defaultInstanceName, LimaManager::defaultExecutable()).shell(arguments);
        }});
        entries.push_back({{"help", "--help", "-h"}, [](const auto&, const auto&) { printUsage(); }});
        return entries;
    }();
    return table;
}

void run(const std::vector<std::string>& words) {
    if (words.empty() || asksForHelp(words)) {
        printUsage();
        return;
    }
    const std::string& command = words.front();
    // Commands get only the words after their own name, both raw and as parsed options.
    const std::vector<std::string> arguments(words.begin() + 1, words.end());
    const CLIOptions options(arguments);
    for (const auto& entry : commandTable()) {
        for (const auto& word : entry.words) {
            if (word == command) {
                entry.run(arguments, options);
                return;
            }
        }
    }
    // The unknown word is escaped before being echoed, since it comes straight from the user's
    // input.
    throw CLIError::pairing("Unknown command `" + escapedForTerminal(command) + "`. Run `tessaron help`.");
}

int main(const std::vector<std::string>& words) {
    makeStandardOutputUnbuffered();
    std::string message;
    bool ownLines = false;  // a message of the program's own lines, not quoting anyone
    try {
        run(words);
        return 0;
    } catch (const CLIError& error) {
        message = error.what();
        // Only an unsupported-Mac error is printed as the program's own lines; every other message
        // is treated as quoted.
        ownLines = error.kind() == CLIError::Kind::unsupportedMac;
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        // Thrown values that are not std::exception carry no message of their own.
        message = "An unexpected error occurred.";
    }
    printError(message, ownLines);
    return 1;
}

}  // namespace tessaron::cli
