// The two pairing flows run in-process against the loopback panel and the stand-in
// limactl, with the wait between polls replaced by a hook that acts as the panel's user
// (approves, injects an answer) so that every sequence is deterministic and fast.
// Standard output is captured around each run. The built program's runs are in
// tests/e2e/pairing_e2e_test.cpp.

#include "cli/cli_options.h"
#include "cli/legacy_pairing.h"
#include "cli/setup_pairing.h"
#include "cli/vm_resource_lock.h"
#include "host/agent_configuration.h"
#include "host/device_credential_store.h"
#include "host/hardware_support.h"
#include "host/json.h"
#include "panel/control_panel_client.h"
#include "panel/machine_removal.h"
#include "panel/receipt_store.h"
#include "panel/setup_progress.h"
#include "panel/setup_records.h"
#include "support/limactl_standin.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using cli::CLIOptions;
using testing::PanelProcess;

// An eligible Mac for the hardware check.
std::string eligibleMac() {
    // A snapshot that passes the hardware check: 16ull << 30 is 16 GiB in bytes, which reaches the
    // panel as memoryGiB 16, and the 10 reaches it as cpuCores, as the profile checked in
    // OnboardKeepsAStoppedVMAndStartsIt shows.
    return json::encode(HardwareSnapshot{"arm64", "Apple M2 Pro", "Mac14,12", 10, 16ull << 30, 14}.toJson());
}

// Redirects standard output (descriptor 1) into a file until finish().
class CapturedOutput {
public:
    // Flushes stdio first so text buffered before the capture still goes to the old output, keeps
    // a duplicate of descriptor 1 to put back, and points descriptor 1 at a file in its own
    // temporary folder; both stdio and raw writes to descriptor 1 land there.
    CapturedOutput() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open((dir_.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // Puts the output back even when finish was never called, as when an assertion returns early
    // or the run throws past it.
    ~CapturedOutput() { restore(); }
    // Restores first: that flushes what stdio still holds into the file before the file is read.
    std::string finish() {
        restore();
        return testing::readFile(dir_.path() / "stdout");
    }

private:
    void restore() {
        // saved_ is -1 once restored, so finish followed by the destructor puts descriptor 1 back
        // just once.
        if (saved_ < 0) return;
        // Without this flush, text buffered during the capture would reach the real output after
        // the swap instead of the file.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // The folder is a member so the file lives as long as the capture; the destructor's body
    // restores descriptor 1 before the folder itself is destroyed.
    testing::TempDir dir_;
    int saved_ = -1;
};

// What one run of pair left behind: everything it printed and, if it threw, the message.
struct Outcome {
    std::string output;
    std::optional<std::string> error;  // the message of the error that ended the run
    // The output with each progress line replaced by "STATE <stage>".
    std::vector<std::string> lines() const {
        // Every line that decodes as a progress becomes "STATE <stage>", so tests compare stages
        // without the progress JSON; a line that does not decode, including an empty one, is kept
        // as printed.
        std::vector<std::string> result;
        std::istringstream stream(output);
        for (std::string line; std::getline(stream, line);) {
            if (auto progress = SetupProgressEvent::decode(line)) result.push_back("STATE " + progress->stage);
            else result.push_back(line);
        }
        return result;
    }
};

using Lines = std::vector<std::string>;

// A removal recorded for an earlier pairing with the panel at `controlURL`.
fs::path recordEarlierRemoval(const std::string& controlURL) {
    // Saves a removal notice for machine mac-0 tied to controlURL and returns where it sits, next
    // to the agent configuration; a pairing that gets saved is expected to remove it, one that
    // fails to keep it.
    removal_record::save(RemovalNotice{"mac-0", true},
                         AgentConfiguration{"mac-0", *Url::parse(controlURL), {}, "127.0.0.1", "tessaron", "wireguard"});
    return AgentConfigurationStore::defaultURL().parent_path() / "removal.json";
}

// Each test gets its own home, lima, eligible hardware variable and running panel, built in
// declaration order, so saved files and panel records do not carry over between tests.
class PairingFlow : public ::testing::Test {
protected:
    testing::TempHome home;
    testing::StandinLimaHome lima;
    testing::ScopedEnv hardware{standinHardwareVariable, eligibleMac()};
    testing::PanelProcess panel;
    // How many waits between polls the last run made; runRaw and legacy reset it to 0 before each
    // run.
    int pauses = 0;

    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        // The panel and limactl come first, so an extra --control later in the list is the one
        // that counts, as RefusalsBeforeAnyCode relies on.
        std::vector<std::string> words = {"--control", panel.base(), "--limactl", testing::limactlPath().string()};
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    }

    // Runs pair() with `words` as they stand; `onPause` runs at each wait between polls.
    Outcome runRaw(const std::vector<std::string>& words, bool createVM, std::function<void(int)> onPause = {}) {
        Outcome outcome;
        pauses = 0;
        // The capture starts before pair runs and finish is called after the catch, so output
        // printed before an error is kept too.
        CapturedOutput capture;
        try {
            // createVM true is the onboard run and false the pair run, as the tests name them. The
            // hook runs at each wait between polls: past 20 waits it throws "too many polls",
            // which bounds a run whose panel never approves and is itself an expected result
            // below.
            cli::pair(CLIOptions(words), createVM, [&] {
                ++pauses;
                if (pauses > 20) throw std::runtime_error("too many polls");
                if (onPause) onPause(pauses);
            });
        } catch (const std::exception& error) {
            // Only the message is kept, so a test compares the exact sentence a user would see.
            outcome.error = error.what();
        }
        outcome.output = capture.finish();
        return outcome;
    }
    Outcome run(std::vector<std::string> extra, bool createVM, std::function<void(int)> onPause = {}) {
        return runRaw(arguments(std::move(extra)), createVM, std::move(onPause));
    }
    // Approves the latest setup at the first wait.
    std::function<void(int)> approveAtFirstPause() {
        // Approves only at the first wait; a run that then needs no further wait ends with pauses
        // at 1.
        return [this](int pause) {
            if (pause == 1) panel.approveSetup();
        };
    }

    fs::path pendingFile() const { return home.supportDir() / "pending-setup.json"; }
    // The stages this Mac reported to the panel for its setup, as a JSON array.
    json::Json reported() { return panel.setupState()["reported"]; }
    bool limactlRan(const std::string& subcommand) const {
        // Each recorded limactl call is its argument list; a match on the first word tells whether
        // that subcommand ran at all.
        const auto calls = lima.calls();
        return std::any_of(calls.begin(), calls.end(), [&](const auto& call) { return call.at(0) == subcommand; });
    }
};

// The three lines printed once a setup is asked for, before any progress line: the code, the link
// and the wait.
std::vector<std::string> approvalLines(const std::string& code, const std::string& link) {
    return {"Approve this Mac in the web panel with code: " + code, "Setup link: " + link,
            "Waiting for account approval before creating Linux\u2026"};
}

TEST_F(PairingFlow, RefusalsBeforeThePanelIsAskedLeaveNoTrace) {
    struct Case {
        std::string name;
        std::vector<std::string> words;
        std::string message;
        std::function<void()> prepare;
    };
    const std::string base = panel.base();
    const std::string limactl = testing::limactlPath().string();
    // The sentence is built from HardwareSupport::evaluate for the same snapshot the case
    // installs, so it follows that code's wording, with the run's own second line added.
    const std::string unsupported =
        HardwareSupport::evaluate(HardwareSnapshot{"x86_64", "Intel Core i7", "MacBookPro15,1", 8, 16ull << 30, 14})
            .explanation() +
        "\nYou can still use the web panel on this computer to manage a compatible Mac.";
    const std::vector<Case> cases = {
        {"bare control", {"--control", "--limactl", limactl}, "Missing required option --control.", {}},
        {"no control", {"--limactl", limactl}, "Missing required option --control.", {}},
        {"not a URL", {"--control", "panel.example", "--limactl", limactl}, "Enter your HTTPS panel address.", {}},
        {"plain http to a remote panel",
         {"--control", "http://panel.example", "--limactl", limactl},
         "Use an HTTPS Tessaron panel address without a path or password.",
         {}},
        {"a path", {"--control", base + "/sub", "--limactl", limactl},
         "Use an HTTPS Tessaron panel address without a path or password.", {}},
        {"a user and password", {"--control", "https://me:pw@panel.example", "--limactl", limactl},
         "Use an HTTPS Tessaron panel address without a path or password.", {}},
        {"profile", {"--control", base, "--limactl", limactl, "--profile", "turbo"},
         "Invalid --profile: use eco, balanced, or performance.", {}},
        // The approval would be used up by a pairing that cannot be saved.
        {"a Tessaron folder open to others",
         {"--control", base, "--limactl", limactl},
         DeviceCredentialError::description(DeviceCredentialError::Kind::unsafeFile),
         [] {
             // Mode 0755 opens the support folder to group and others, which the run reports as an
             // unsafe credential file.
             const fs::path support = AgentConfigurationStore::defaultURL().parent_path();
             fs::create_directories(support);
             ::chmod(support.c_str(), 0755);
         }},
        {"unsupported hardware",
         {"--control", base, "--limactl", limactl},
         unsupported,
         [] {
             ::setenv(standinHardwareVariable,
                      json::encode(HardwareSnapshot{"x86_64", "Intel Core i7", "MacBookPro15,1", 8, 16ull << 30, 14}
                                       .toJson())
                          .c_str(),
                      1);
         }},
        {"already paired",
         {"--control", base, "--limactl", limactl},
         "This Mac is already linked. Use the web panel or reconnect public access; its existing server was preserved.",
         [] {
             // A saved agent configuration alone is what makes this Mac count as already linked
             // here.
             AgentConfigurationStore::save(
                 AgentConfiguration{"mac-1", *Url::parse("https://panel.example"), {}, "127.0.0.1", "tessaron", "wireguard"});
         }},
        {"setup of another panel saved",
         {"--control", base, "--limactl", limactl},
         "A setup for another panel is saved. Finish it before starting another setup; your VM was not changed.",
         [] {
             // A saved setup whose panel differs from the one given with --control.
             SetupTicket ticket{"setup_" + std::string(36, 'a'), "ABCDEF012345", std::string(40, 's'), 1e9,
                                *Url::parse("https://other.example/console/connect?setup=x")};
             SetupSessionStore::save(PendingSetup(ticket, *Url::parse("https://other.example"), 2, 4));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in a home of its own, and the checks below look in that home's support
        // folder.
        testing::TempHome caseHome;
        // Set again for each case because the unsupported-hardware case overwrites the variable
        // with setenv.
        testing::ScopedEnv caseHardware(standinHardwareVariable, eligibleMac());
        if (c.prepare) c.prepare();
        // Only the other-panel case has a pending setup before the run; the check below is that
        // the run neither creates one nor removes it.
        const bool hadPending = fs::exists(caseHome.supportDir() / "pending-setup.json");
        // Clears the panel's request log so the count below holds only this case's requests.
        panel.admin("DELETE", "/_admin/requests");
        // onboard and pair must give the same refusal, print nothing and leave the same state.
        for (bool createVM : {true, false}) {
            const Outcome outcome = runRaw(c.words, createVM);
            EXPECT_EQ(outcome.error, c.message);
            EXPECT_EQ(outcome.output, "");
        }
        EXPECT_EQ(panel.requests().size(), 0u) << "nothing reaches the panel";
        EXPECT_EQ(fs::exists(caseHome.supportDir() / "pending-setup.json"), hadPending);
        EXPECT_FALSE(limactlRan("start"));
    }
    // A disk size that onboard could not use is told before the panel is asked.
    {
        testing::TempHome caseHome;
        panel.admin("DELETE", "/_admin/requests");
        // 9 is below the least disk size of 10 GiB.
        const Outcome outcome = run({"--disk-gib", "9"}, true);
        EXPECT_EQ(outcome.error, "Invalid --disk-gib: enter a whole number of at least 10.");
        EXPECT_EQ(outcome.output, "");
        EXPECT_EQ(panel.requests().size(), 0u);
        EXPECT_FALSE(fs::exists(caseHome.supportDir() / "pending-setup.json"));
    }
    // Already paired is told before the VM lock is even taken: a held lock is not waited for.
    // Unpaired, the run waits for the holder to let go, then goes on to its next refusal.
    {
        using Clock = std::chrono::steady_clock;
        AgentConfigurationStore::save(
            AgentConfiguration{"mac-1", *Url::parse("https://panel.example"), {}, "127.0.0.1", "tessaron", "wireguard"});
        // Takes and holds the VM lock until held is reset.
        auto held = std::make_unique<cli::VMResourceLockHold>(true, true);
        auto start = Clock::now();
        EXPECT_EQ(run({}, true).error,
                  "This Mac is already linked. Use the web panel or reconnect public access; its existing server was "
                  "preserved.");
        // Returning within half of userCommandWait shows the linked check came before any wait for
        // the held lock.
        EXPECT_LT(Clock::now() - start, cli::VMResourceOperationLock::userCommandWait / 2);
        AgentConfigurationStore::forget();
        SetupSessionStore::save(PendingSetup(
            SetupTicket{"setup_" + std::string(36, 'a'), "ABCDEF012345", std::string(40, 's'), 1e9,
                        *Url::parse("https://other.example/console/connect?setup=x")},
            *Url::parse("https://other.example"), 2, 4));
        // Releases the lock after one second; the run below has to last at least that long, which
        // shows it waited for the lock rather than refusing at once.
        std::thread letGo([&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            held.reset();
        });
        start = Clock::now();
        EXPECT_EQ(run({}, true).error, SetupSessionStore::otherPanelMessage);
        EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
        letGo.join();
        // Removes the saved setup so the damaged-configuration run below meets no other refusal
        // first.
        SetupSessionStore::finish();
    }
    // A damaged configuration is not taken for an unpaired Mac.
    testing::writeFile(home.supportDir() / "agent.json", "{not json");
    ::chmod((home.supportDir() / "agent.json").c_str(), 0600);
    const Outcome damaged = run({}, true);
    ASSERT_TRUE(damaged.error);
    // So the failure comes from reading the file, not from the check for an existing pairing.
    EXPECT_EQ(damaged.error->find("already linked"), std::string::npos);
    EXPECT_EQ(panel.requests().size(), 0u);
}

TEST_F(PairingFlow, OnboardKeepsAStoppedVMAndStartsIt) {
    // The VM exists and is stopped before the run; clearing the calls leaves only the run's own
    // limactl calls for the checks below.
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    ASSERT_EQ(lima.run({"stop", "tessaron"}).exitCode, 0);
    lima.clearCalls();
    // A removal from an earlier pairing with this same panel, which the successful run must
    // delete.
    const fs::path earlierRemoval = recordEarlierRemoval(panel.base());

    // --cpus and --memory-gib are not read while a VM exists, --disk-gib not while it is kept.
    const Outcome outcome = run({"--cpus", "3", "--memory-gib", "3", "--disk-gib", "9", "--name", "Studio"}, true,
                                approveAtFirstPause());
    ASSERT_EQ(outcome.error, std::nullopt) << outcome.output;
    // setupState gives the panel's record of the latest setup: code, id, profile, reported stages,
    // machine id and token as used below.
    const json::Json setup = panel.setupState();
    // The link is the panel's base with the setup id as its setup parameter, as the run printed
    // it.
    Lines expected = approvalLines(setup["code"], panel.base() + "/console/connect?setup=" + std::string(setup["id"]));
    Lines tail = {"STATE awaiting_account",
                  "STATE approved",
                  "Account approved. Preparing your Linux server\u2026",
                  "STATE creating_vm",
                  "Keeping your existing Linux VM, files and resources.",
                  "STATE linking",
                  "STATE complete",
                  "Paired. Your Mac is linked; background hosting can now connect."};
    // awaiting_account and approved appear as progress lines but, as reported shows below, only
    // the VM phase and the end are reported to the panel.
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(outcome.lines(), expected);
    // One wait: the panel approved at the first pause and the next poll saw it.
    EXPECT_EQ(pauses, 1);

    // The VM's own size went to the panel.
    EXPECT_EQ(setup["profile"], (json::Json{{"name", "Studio"},
                                            {"chip", "Apple M2 Pro"},
                                            {"modelIdentifier", "Mac14,12"},
                                            {"cpuCores", 10},
                                            {"memoryGiB", 16},
                                            {"allocatedCpu", 2},
                                            {"allocatedMemoryGiB", 4}}));
    EXPECT_EQ(setup["reported"], (json::Json{"creating_vm", "linking", "complete"}));
    // The kept VM was started, not just left as it was.
    EXPECT_EQ(lima.run({"list", "tessaron", "--format", "{{.Status}}"}).standardOutput, "Running\n");
    // No edit call: --cpus and --memory-gib did not change the kept VM.
    EXPECT_FALSE(limactlRan("edit"));
    // The wish that the VM be running is saved for this Mac.
    const auto intent = VMPowerIntentFileStore::forThisMac().load();
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->desired, "running");

    const AgentConfiguration saved = AgentConfigurationStore::load();
    EXPECT_EQ(saved, (AgentConfiguration{setup["machineId"], *Url::parse(panel.base()), {}, "127.0.0.1", "tessaron",
                                         "wireguard"}));
    EXPECT_EQ(DeviceCredentialStore::tokenFromFile(DeviceCredentialStore::headlessURL()),
              std::string(setup["deviceToken"]));
    EXPECT_FALSE(fs::exists(pendingFile()));
    EXPECT_FALSE(fs::exists(earlierRemoval)) << "a new pairing is not the removed one";
    cli::VMResourceLockHold again(true, false);  // throws while the run still held it
    EXPECT_GE(again.descriptor(), 0);
}

TEST_F(PairingFlow, KeptVMInAnotherStateStopsTheRunAndTellsThePanel) {
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    // The injected answer makes the status query for the VM report Starting.
    lima.writeFaults(R"([{"argv": ["list", "tessaron", "--format", "{{.Status}}"], "effect": "status", "status": "Starting"}])");
    const Outcome outcome = run({}, false, approveAtFirstPause());
    EXPECT_EQ(outcome.error, "Linux is Starting. Wait for its current operation to finish, then resume setup.");
    const Lines lines = outcome.lines();
    ASSERT_GE(lines.size(), 3u);
    // The run reports the VM phase, says the VM is kept, then fails; the panel is told creating_vm
    // then failed, nothing after.
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{"STATE creating_vm", "Keeping your existing Linux VM, files and resources.", "STATE failed"}));
    EXPECT_EQ(reported(), (json::Json{"creating_vm", "failed"}));
    EXPECT_TRUE(fs::exists(pendingFile())) << "the setup is kept for the next run";
    // No configuration was saved, so loading it throws.
    EXPECT_THROW(AgentConfigurationStore::load(), AgentConfigurationError);
}

TEST_F(PairingFlow, AnInterruptedDownloadFailsPairButOnboardStartsItAgain) {
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    ASSERT_EQ(lima.run({"stop", "tessaron"}).exitCode, 0);
    // Without diffdisk the stopped VM reads as a download that never finished.
    fs::remove(lima.instanceDir("tessaron") / "diffdisk");
    lima.clearCalls();

    // pair cannot redo the download: it fails and reports failed without starting the VM.
    const Outcome paired = run({}, false, approveAtFirstPause());
    EXPECT_EQ(paired.error,
              "Your existing VM could not be found. Its setup was preserved; use Create your server to continue.");
    EXPECT_EQ(paired.lines().back(), "STATE failed");
    EXPECT_EQ(reported(), (json::Json{"creating_vm", "failed"}));
    EXPECT_FALSE(limactlRan("start"));

    // The same setup, resumed by onboard: the stage "failed" counts as approved.
    lima.clearCalls();
    // An unreadable --disk-gib does not stop this run, so the resumed path restarts the existing
    // VM without reading the option.
    const Outcome onboard = run({"--disk-gib", "abc"}, true);
    ASSERT_EQ(onboard.error, std::nullopt) << onboard.output;
    const json::Json setup = panel.setupState();
    Lines expected = {"Resuming your saved setup. Existing Linux files will be preserved."};
    for (const auto& line : approvalLines(setup["code"], panel.base() + "/console/connect?setup=" + std::string(setup["id"])))
        expected.push_back(line);
    for (const char* line :
         {"STATE failed", "Account approved. Preparing your Linux server\u2026", "STATE creating_vm",
          "The last setup stopped before your Linux server was downloaded. Starting it again \u2014 nothing was "
          "created, so nothing is lost.",
          "STATE linking", "STATE complete", "Paired. Your Mac is linked; background hosting can now connect."})
        expected.push_back(line);
    EXPECT_EQ(onboard.lines(), expected);
    EXPECT_EQ(pauses, 0) << "no wait when the panel has already approved";
    // The last limactl call starts the existing instance by name, with no create options.
    EXPECT_EQ(lima.calls().back(), (std::vector<std::string>{"start", "--yes", "tessaron"}));
}

TEST_F(PairingFlow, AnInterruptedSetupResumesAndCreatesTheVMWithTheSavedSize) {
    // The first run is stopped at its first wait, after the panel has its profile but before
    // approval.
    const Outcome first = run({"--cpus", "2", "--memory-gib", "2", "--disk-gib", "12", "--vm-template", "template://x"},
                              true, [](int) { throw std::runtime_error("interrupted"); });
    EXPECT_EQ(first.error, "interrupted");
    EXPECT_FALSE(limactlRan("start"));
    ASSERT_TRUE(fs::exists(pendingFile()));
    // The check above makes the dereference of the loaded optional hold; the sizes are saved with
    // the setup and were already sent to the panel.
    const PendingSetup saved = *SetupSessionStore::load();
    EXPECT_EQ(saved.requestedCPU(), 2);
    EXPECT_EQ(saved.requestedMemoryGiB(), 2);
    const json::Json profile = panel.setupState()["profile"];
    EXPECT_EQ(profile["allocatedCpu"], 2);
    EXPECT_EQ(profile["allocatedMemoryGiB"], 2);

    // The resuming run asks for more; the VM gets what the setup started with.
    const Outcome second = run({"--cpus", "3", "--memory-gib", "3", "--disk-gib", "+12"}, true, approveAtFirstPause());
    ASSERT_EQ(second.error, std::nullopt) << second.output;
    EXPECT_EQ(second.lines().front(), "Resuming your saved setup. Existing Linux files will be preserved.");
    const auto calls = lima.calls();
    // The VM is created by a start call whose third word is --name=tessaron.
    const auto create = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.size() > 2 && call[0] == "start" && call[2] == "--name=tessaron";
    });
    ASSERT_NE(create, calls.end());
    // The VM gets 2 CPUs and 2 GiB from the saved setup, not the 3 asked for now.
    EXPECT_NE(std::find(create->begin(), create->end(), "--cpus=2"), create->end());
    EXPECT_NE(std::find(create->begin(), create->end(), "--memory=2"), create->end());
    EXPECT_NE(std::find(create->begin(), create->end(), "--disk=12"), create->end());
    // The resumed setup reports resume first, then the VM phase and the end.
    EXPECT_EQ(panel.setupState()["reported"], (json::Json{"resume", "creating_vm", "linking", "complete"}));
    EXPECT_EQ(AgentConfigurationStore::load().machineID, std::string(panel.setupState()["machineId"]));
}

TEST_F(PairingFlow, ASavedSetupIsStartedAnewOnlyWhenThePanelHasEndedIt) {
    // Every run here stops at its first wait, so none gets past the approval.
    const auto interrupt = [](int) { throw std::runtime_error("interrupted"); };
    ASSERT_EQ(run({}, false, interrupt).error, "interrupted");
    const std::string saved = panel.setupState()["id"];
    // A server error keeps the record; a panel that no longer knows the setup ends it.
    for (const auto& [status, kept] : std::vector<std::pair<int, bool>>{{503, true}, {401, false}}) {
        SCOPED_TRACE(status);
        // The injected answer is for the POST the run makes to resume the saved setup.
        panel.injectFault({{"path", "/api/tessaron/agent/setup/" + saved}, {"method", "POST"}, {"status", status},
                           {"body", {{"error", "Not now."}}}});
        const Outcome outcome = run({}, false, interrupt);
        // Kept, the run ends with the panel's own message before any wait; ended, a new setup
        // starts and stops at its wait as usual.
        EXPECT_EQ(outcome.error, kept ? "Not now." : "interrupted");
        // Kept, the saved id stays; ended, the saved setup is the panel's new one.
        EXPECT_EQ(SetupSessionStore::load()->ticket.id, kept ? saved : std::string(panel.setupState()["id"]));
        EXPECT_EQ(outcome.lines().empty() ? "" : outcome.lines().front(),
                  kept ? "" : "The panel ended the saved setup: Not now. Starting a new setup.");
    }
    // After the 401 round the panel's latest setup is a new one.
    EXPECT_NE(panel.setupState()["id"], saved);
}

TEST_F(PairingFlow, ASetupFinishedAtThePanelButNotSavedLocallyFinishesWithoutTheVM) {
    // The VM exists, so neither run below has to create it.
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    {
        // The credential cannot be written: the panel has linked the Mac, this Mac has not.
        testing::TempDir shared;
        ::chmod(shared.path().c_str(), 0700);
        // The credential goes to a folder chosen through TESSARON_CREDENTIAL_PATH, owner-only at
        // first so the checks made when the run begins pass.
        testing::ScopedEnv credential("TESSARON_CREDENTIAL_PATH", (shared.path() / "token").string());
        // The folder was fine when the run began and is opened to others while it waits.
        const Outcome failed = run({}, false, [&](int pause) {
            if (pause != 1) return;
            ::chmod(shared.path().c_str(), 0755);
            panel.approveSetup();
        });
        ASSERT_TRUE(failed.error);
        // The panel finished the setup, yet neither credential nor configuration was written, and
        // the pending setup is kept so it can be finished later.
        EXPECT_FALSE(fs::exists(shared.path() / "token"));
        EXPECT_EQ(failed.lines().back(), "STATE complete");
        EXPECT_EQ(reported(), (json::Json{"creating_vm", "linking", "complete"})) << "not reported as failed";
        EXPECT_TRUE(fs::exists(pendingFile()));
        EXPECT_FALSE(fs::exists(home.supportDir() / "agent.json"));
    }
    lima.clearCalls();
    // A second pair run, outside the scope of that variable, finds the panel's setup complete and
    // only saves locally.
    const Outcome resumed = run({}, false);
    ASSERT_EQ(resumed.error, std::nullopt) << resumed.output;
    const json::Json setup = panel.setupState();
    Lines expected = {"Resuming your saved setup. Existing Linux files will be preserved."};
    for (const auto& line : approvalLines(setup["code"], panel.base() + "/console/connect?setup=" + std::string(setup["id"])))
        expected.push_back(line);
    expected.push_back("STATE complete");
    expected.push_back("Paired. Your Mac is linked; background hosting can now connect.");
    EXPECT_EQ(resumed.lines(), expected);
    // No wait: the panel already says complete.
    EXPECT_EQ(pauses, 0);
    // Only status queries reach limactl: the VM phase is not run again.
    for (const auto& call : lima.calls()) EXPECT_EQ(call.at(0), "list") << "no VM step";
    EXPECT_EQ(DeviceCredentialStore::tokenFromFile(DeviceCredentialStore::headlessURL()),
              std::string(setup["deviceToken"]));
    EXPECT_EQ(AgentConfigurationStore::load().machineID, std::string(setup["machineId"]));
    EXPECT_FALSE(fs::exists(pendingFile()));
}

TEST_F(PairingFlow, AFinalAnswerWithoutAUsableMachineIsNotSaved) {
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    // An empty machine id, and one carrying CR LF and a header line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Setup is not yet linked. Return to the app and retry."},
        // It would be sent as a header of the tunnel's upgrade request.
        {"mac-1\r\nX-Injected: yes", "The panel returned an invalid machine ID."},
    };
    for (const auto& [machineId, message] : cases) {
        SCOPED_TRACE(machineId);
        testing::TempHome caseHome;
        // machineId is copied into its own capture because a structured binding cannot be captured
        // by a lambda in C++17.
        const Outcome outcome = run({}, false, [this, machineId = machineId](int pause) {
            if (pause != 1) return;
            // waitForSetup gives the id of the setup the run created; the injected GET answer says
            // complete with the case's machine id.
            const std::string id = panel.waitForSetup();
            panel.injectFault({{"path", "/api/tessaron/agent/setup/" + id},
                               {"method", "GET"},
                               {"status", 200},
                               {"body", {{"stage", "complete"}, {"machineId", machineId}}}});
        });
        EXPECT_EQ(outcome.error, message);
        EXPECT_EQ(outcome.lines().back(), "STATE complete");
        EXPECT_TRUE(fs::exists(caseHome.supportDir() / "pending-setup.json"));
        EXPECT_FALSE(fs::exists(caseHome.supportDir() / "agent.json"));
        EXPECT_FALSE(fs::exists(caseHome.supportDir() / "headless-token"));
        // The injected answer skipped straight to complete, so nothing of the VM phase was sent,
        // and the refusal was not reported as a failure either.
        EXPECT_EQ(reported(), json::Json::array()) << "neither the VM phase nor a failure was reported";
    }
}

TEST_F(PairingFlow, DiskSizeAndProfileOptions) {
    using cli::pairing_options::diskGiB;
    // Absent or bare, --disk-gib means 40; a leading plus or zeros are accepted; anything below
    // 10, a negative sign, an empty value, a lone plus, a fraction, a leading space or a number
    // past the integer range is refused with one message.
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::int64_t>>> disks = {
        {{}, 40},
        {{"--disk-gib"}, 40},
        {{"--disk-gib", "10"}, 10},
        {{"--disk-gib", "+12"}, 12},
        {{"--disk-gib", "0100"}, 100},
        {{"--disk-gib", "9"}, std::nullopt},
        {{"--disk-gib", "-12"}, std::nullopt},
        {{"--disk-gib", ""}, std::nullopt},
        {{"--disk-gib", "+"}, std::nullopt},
        {{"--disk-gib", "12.5"}, std::nullopt},
        {{"--disk-gib", " 12"}, std::nullopt},
        {{"--disk-gib", "99999999999999999999"}, std::nullopt},
    };
    for (const auto& [words, expected] : disks) {
        SCOPED_TRACE(::testing::PrintToString(words));
        if (expected) {
            EXPECT_EQ(diskGiB(CLIOptions(words)), *expected);
        } else {
            // Each refusal must be a CLIError with exactly that sentence; accepting the value is a
            // failure on its own.
            try {
                diskGiB(CLIOptions(words));
                ADD_FAILURE() << "accepted";
            } catch (const cli::CLIError& error) {
                EXPECT_STREQ(error.what(), "Invalid --disk-gib: enter a whole number of at least 10.");
            }
        }
    }
    using cli::pairing_options::profile;
    // The profile defaults to balanced, also when the option has no value; names match without
    // regard to case, but nothing is trimmed and an empty value is refused.
    EXPECT_EQ(profile(CLIOptions()), ResourceProfile::balanced);
    EXPECT_EQ(profile(CLIOptions({"--profile"})), ResourceProfile::balanced);
    EXPECT_EQ(profile(CLIOptions({"--profile", "ECO"})), ResourceProfile::eco);
    EXPECT_EQ(profile(CLIOptions({"--profile", "Performance"})), ResourceProfile::performance);
    EXPECT_THROW(profile(CLIOptions({"--profile", " eco"})), cli::CLIError);
    EXPECT_THROW(profile(CLIOptions({"--profile", ""})), cli::CLIError);
}

// ---- the pairing-code flow ----

class LegacyFlow : public PairingFlow {
protected:
    // Same as runRaw, but the extra words always follow the panel and limactl options.
    Outcome legacy(std::vector<std::string> extra, bool createVM, std::function<void(int)> onPause = {}) {
        Outcome outcome;
        pauses = 0;
        CapturedOutput capture;
        try {
            cli::pair(CLIOptions(arguments(std::move(extra))), createVM, [&] {
                ++pauses;
                if (pauses > 20) throw std::runtime_error("too many polls");
                if (onPause) onPause(pauses);
            });
        } catch (const std::exception& error) {
            outcome.error = error.what();
        }
        outcome.output = capture.finish();
        return outcome;
    }
    // The panel approves the latest pairing code at the first wait and hands back `edges` with it.
    std::function<void(int)> approveCodeAtFirstPause(std::vector<std::string> edges = {}) {
        return [this, edges](int pause) {
            if (pause == 1) panel.approvePairingCode("latest", edges);
        };
    }
    // What a successful code pairing prints: a blank line, the code the panel issued last, the
    // wait line and the saved line, each ended by a line feed.
    std::string expectedOutput() {
        const std::string code = panel.admin("GET", "/_admin/pairing-codes/latest").body["code"];
        return "\nPair this Mac in the Tessaron dashboard with code: " + code +
               "\nWaiting for approval\u2026\nPaired. Your connection is saved privately on this Mac; run `tessaron "
               "serve` to connect. No Keychain permission is needed.\n";
    }
};

TEST_F(LegacyFlow, RefusalsBeforeAnyCode) {
    // The VM exists for every case, which is why onboard here refuses with "already exists" and
    // pair with --cpus refuses with resize advice.
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    struct Case {
        std::vector<std::string> words;
        bool createVM;
        std::string message;
    };
    const std::string limactl = testing::limactlPath().string();
    const std::vector<Case> cases = {
        {{"--transport", "legacy", "--cpus", "2"}, false,
         "Pairing preserves your existing VM. Change its allocation with `tessaron vm resize --cpus N --memory-gib N "
         "--restart`, then pair it."},
        {{"--legacy-pairing", "--memory-gib"}, false,
         "Pairing preserves your existing VM. Change its allocation with `tessaron vm resize --cpus N --memory-gib N "
         "--restart`, then pair it."},
        {{"--legacy-pairing", "--cpus"}, true, "Missing required option --cpus."},
        {{"--legacy-pairing", "yes", "--cpus", "2", "--memory-gib"}, true, "Missing required option --memory-gib."},
        {{"--legacy-pairing", "--profile", "max"}, false, "Invalid --profile: use eco, balanced, or performance."},
        {{"--legacy-pairing", "--transport", "udp"}, false,
         "Invalid --transport: use wireguard (default), or legacy for an existing operator installation."},
        {{"--legacy-pairing"}, true,
         "The Tessaron VM already exists. Use `tessaron vm resize` to change resources, or `tessaron pair` to connect "
         "it. Its files were not changed."},
    };
    // None of these runs prints anything, and the empty request log below shows none reached the
    // panel.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const Outcome outcome = legacy(c.words, c.createVM);
        EXPECT_EQ(outcome.error, c.message);
        EXPECT_EQ(outcome.output, "");
    }
    // The control URL: http only to the loopback names; other schemes are not URLs here.
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"ftp://127.0.0.1/", "Invalid URL: ftp://127.0.0.1/"},
        {"panel.example", "Invalid URL: panel.example"},
        {"http://panel.example", "Use HTTPS for a remote control server."},
        {"HTTP://panel.example", "Use HTTPS for a remote control server."},
        {"ws://127.0.0.1", "Invalid URL: ws://127.0.0.1"},
        // What the user typed is shown with its control characters escaped.
        {"ftp://x\x1B[2J\n", "Invalid URL: ftp://x\\x1B[2J\\n"},
        {"https://me:pw@panel.example", "Use a control server address without a user name or password."},
        {"https://me@panel.example", "Use a control server address without a user name or password."},
    };
    for (const auto& [url, message] : urls) {
        SCOPED_TRACE(url);
        const Outcome outcome =
            legacy({"--legacy-pairing", "--control", url, "--limactl", limactl}, false);  // later --control wins
        EXPECT_EQ(outcome.error, message);
    }
    EXPECT_EQ(panel.requests().size(), 0u);
    // Plain http to [::1] and localhost passes the check and fails only at the connection.
    for (const std::string url : {"http://[::1]:1", "http://localhost:1"}) {
        const Outcome outcome = legacy({"--legacy-pairing", "--control", url}, false);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->find("HTTPS"), std::string::npos) << *outcome.error;
        EXPECT_EQ(outcome.error->find("Invalid"), std::string::npos) << *outcome.error;
    }
    // Pairing over WireGuard needs the VM.
    lima.run({"delete", "-f", "tessaron"});
    EXPECT_EQ(legacy({"--legacy-pairing"}, false).error, "Create the single Linux VM with tessaron onboard before pairing.");
}

TEST_F(LegacyFlow, EdgeURLsAndTheSavedConfiguration) {
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    struct Case {
        std::string name;
        std::vector<std::string> words;
        std::vector<std::string> panelEdges;
        std::optional<std::string> error;
        std::vector<std::string> savedEdges;
        std::string localHost;
        std::optional<std::string> vmName;
    };
    // Given edges win over the panel's and empty pieces between commas are dropped; an https edge
    // is refused; legacy transport needs at least one edge; --legacy-pairing alone saves the VM
    // name and the default local host, while --transport legacy saves no VM name.
    const std::vector<Case> cases = {
        {"edges with an empty piece", {"--transport", "legacy", "--edges", "wss://a.example/t,,wss://b.example/t"},
         {"wss://panel.example/ignored"}, std::nullopt, {"wss://a.example/t", "wss://b.example/t"}, "127.0.0.1",
         std::nullopt},
        {"an https edge is refused", {"--transport", "legacy", "--edges", "wss://a.example/t,https://b.example/t"}, {},
         "The control plane did not return valid edge tunnel URLs.", {}, "", std::nullopt},
        {"the panel's edges", {"--transport", "legacy", "--local-host", "10.0.0.5"}, {"wss://edge.example/tunnel"},
         std::nullopt, {"wss://edge.example/tunnel"}, "10.0.0.5", std::nullopt},
        {"no edges over legacy", {"--transport", "legacy"}, {}, "The control plane did not return valid edge tunnel URLs.",
         {}, "", std::nullopt},
        {"one edge", {"--legacy-pairing", "--edge", "ws://127.0.0.1:9/t"}, {"wss://edge.example/tunnel"}, std::nullopt,
         {"ws://127.0.0.1:9/t"}, "127.0.0.1", "tessaron"},
        {"wireguard without edges", {"--legacy-pairing"}, {}, std::nullopt, {}, "127.0.0.1", "tessaron"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome caseHome;
        const fs::path earlierRemoval = recordEarlierRemoval(panel.base());
        // Every case pairs by code through pair, with the panel approving at the first wait.
        const Outcome outcome = legacy(c.words, false, approveCodeAtFirstPause(c.panelEdges));
        EXPECT_EQ(outcome.error, c.error);
        // A new pairing is not the removed one; a pairing that is not saved leaves the record.
        EXPECT_EQ(fs::exists(earlierRemoval), c.error.has_value());
        if (c.error) {
            EXPECT_FALSE(fs::exists(caseHome.supportDir() / "agent.json"));
            EXPECT_FALSE(fs::exists(caseHome.supportDir() / "headless-token"));
            continue;
        }
        // A saved pairing prints exactly the three code-flow lines.
        EXPECT_EQ(outcome.output, expectedOutput());
        const json::Json pairing = panel.admin("GET", "/_admin/pairing-codes/latest").body;
        const std::string machineId = pairing["machineId"];
        std::vector<Url> edges;
        for (const auto& text : c.savedEdges) edges.push_back(*Url::parse(text));
        // A word exactly "legacy" appears only after --transport; --legacy-pairing does not match
        // it, so those cases expect wireguard.
        const std::string transport = std::find(c.words.begin(), c.words.end(), "legacy") != c.words.end() ? "legacy" : "wireguard";
        EXPECT_EQ(AgentConfigurationStore::load(),
                  (AgentConfiguration{machineId, *Url::parse(panel.base()), edges, c.localHost, c.vmName, transport}));
        // The token saved for this machine is the one the panel keeps for it.
        EXPECT_EQ(DeviceCredentialStore::load(machineId), std::string(panel.machineState(machineId)["deviceToken"]));
    }
}

TEST_F(LegacyFlow, ClaimAnswersThatAreNotUsableKeepPollingAndAClaimedCodeStops) {
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    // A "paired" answer without a device token is polled again.
    const Outcome outcome = legacy({"--legacy-pairing", "--name", "Studio"}, false, [this](int pause) {
        if (pause != 1) return;
        const std::string code = panel.waitForPairingCode();
        panel.injectFault({{"path", "/api/tessaron/agent/pairing-codes/" + code},
                           {"status", 200},
                           {"body", {{"status", "paired"}, {"machineId", "mac-x"}}}});
    });
    ASSERT_EQ(outcome.error, std::optional<std::string>("too many polls")) << "the code was never approved";
    EXPECT_GE(pauses, 2);

    // This time the first answer has a token but no machine id and is passed over the same way;
    // the real approval comes at the second wait.
    const Outcome approved = legacy({"--legacy-pairing", "--name", "Studio"}, false, [this](int pause) {
        if (pause == 1) {
            const std::string code = panel.waitForPairingCode();
            panel.injectFault({{"path", "/api/tessaron/agent/pairing-codes/" + code},
                               {"status", 200},
                               {"body", {{"status", "paired"}, {"deviceToken", std::string(40, 't')}}}});
        }
        if (pause == 2) panel.approvePairingCode();
    });
    ASSERT_EQ(approved.error, std::nullopt) << approved.output;
    // Two waits show the token-only answer was polled past, not saved.
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(approved.output, expectedOutput());
    const json::Json pairing = panel.admin("GET", "/_admin/pairing-codes/latest").body;
    // The name given with --name reaches the panel's profile.
    EXPECT_EQ(pairing["profile"]["name"], "Studio");
    // The existing VM's own size, as in the setup flow's profile, since no sizes are given.
    EXPECT_EQ(pairing["profile"]["allocatedCpu"], 2) << "the VM's own size";
    EXPECT_EQ(pairing["profile"]["allocatedMemoryGiB"], 4);

    // A claimed code ends the wait with its own refusal instead of another poll.
    const Outcome claimed = legacy({"--legacy-pairing"}, false, [this](int pause) {
        if (pause != 1) return;
        const std::string code = panel.waitForPairingCode();
        panel.injectFault({{"path", "/api/tessaron/agent/pairing-codes/" + code},
                           {"status", 200},
                           {"body", {{"status", "claimed"}}}});
    });
    EXPECT_EQ(claimed.error, "This pairing credential was already claimed. Generate a new code.");
}

// The control plane's form of a time `offset` from now, written in the zone `hours` east of UTC.
std::string timestampFromNow(std::chrono::seconds offset, int hours = 0) {
    // The zone's hours are added to the UTC instant before it is formatted with gmtime, so the
    // fields read as local time in that zone; for hours 2 at 10:00 UTC the text reads
    // 12:00:00.250+02:00.
    const std::time_t when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset) + hours * 3600;
    std::tm fields{};
    char text[64];
    // The fraction is always .250; only the date and time come from strftime.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.250", ::gmtime_r(&when, &fields));
    // %+03d writes the sign and two digits, so -5 becomes -05 and the suffix -05:00; hours 0 gives
    // Z.
    std::snprintf(text + length, sizeof text - length, hours == 0 ? "Z" : "%+03d:00", hours);
    return text;
}

TEST_F(LegacyFlow, TheWaitEndsWithTheCodeOrAtAStateItDoesNotKnow) {
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    const std::string expired = "This pairing code has expired. Generate a new code.";
    using namespace std::chrono_literals;
    const json::Json pending = {{"status", "pending"}};
    struct Case {
        std::string name, expiresAt;
        json::Json claimAnswer;
        std::string message;
        int minimumPauses;
    };
    // Expired in the past ends before any wait; expiring in 2 seconds, written two hours east, is
    // reached only while waiting, which shows the offset is read; an hour left but an expired
    // status ends at once; an unknown status is refused with its line feed escaped.
    const std::vector<Case> cases = {
        {"expired before the first claim", timestampFromNow(-5s), pending, expired, 0},
        {"expires while waiting, written with an offset", timestampFromNow(2s, 2), pending, expired, 2},
        {"the control plane says so", timestampFromNow(1h, -5), {{"status", "expired"}}, expired, 0},
        {"a state it does not know", timestampFromNow(1h), {{"status", "approved\nnow"}},
         "The control plane returned an unknown pairing status: approved\\nnow.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        panel.clearFaults();
        // Every run gets the code WAIT-0001, so the claim answer can be set up on its path before
        // the run starts.
        panel.injectFault({{"path", "/api/tessaron/agent/pairing-codes"}, {"method", "POST"}, {"status", 200},
                           {"body", {{"code", "WAIT-0001"}, {"expiresAt", c.expiresAt}, {"deviceSecret", "secret"}}}});
        // A pending answer is sent with status 202 and any other with 200.
        panel.injectFault({{"path", "/api/tessaron/agent/pairing-codes/WAIT-0001"},
                           {"status", c.claimAnswer == pending ? 202 : 200}, {"body", c.claimAnswer}, {"times", 0}});
        const Outcome outcome = legacy({"--legacy-pairing"}, false,
                                       [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
        EXPECT_EQ(outcome.error, c.message);
        EXPECT_GE(pauses, c.minimumPauses);
        // No case leaves a configuration behind.
        EXPECT_FALSE(fs::exists(home.supportDir() / "agent.json"));
    }
    panel.clearFaults();
}

TEST_F(LegacyFlow, ValuesThatWouldBreakAHeaderAreRefusedBeforeTheyAreSavedOrSent) {
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    const std::string injected = "x\r\nX-Injected: yes";
    struct Case {
        std::string name;
        json::Json fault;  // the answer that carries the value
        bool atCode;       // given with the code (else with the claim)
        std::string message;
    };
    const std::vector<Case> cases = {
        {"device secret",
         {{"method", "POST"}, {"status", 200}, {"body", {{"code", "ABC"}, {"expiresAt", "soon"}, {"deviceSecret", injected}}}},
         true, "The control plane returned an invalid device secret."},
        {"machine ID", {{"status", 200}, {"body", {{"status", "paired"}, {"machineId", injected}, {"deviceToken", "tok"}}}},
         false, "The control plane returned an invalid machine ID."},
        {"device token", {{"status", 200}, {"body", {{"status", "paired"}, {"machineId", "mac-9"}, {"deviceToken", injected}}}},
         false, "The control plane returned an invalid device token."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome caseHome;
        panel.admin("DELETE", "/_admin/requests");
        // A copy the hook can add the claim's path to; it is captured by reference and lives
        // through each run.
        json::Json fault = c.fault;
        if (c.atCode) {
            // With the code: answers the POST that asks for a code, set before the run starts.
            fault["path"] = "/api/tessaron/agent/pairing-codes";
            panel.injectFault(fault);
        }
        const Outcome outcome = legacy({"--legacy-pairing"}, false, [&](int pause) {
            if (pause != 1 || c.atCode) return;
            // With the claim: the code is known only once the run has asked for it, so the answer
            // is set at the first wait.
            fault["path"] = "/api/tessaron/agent/pairing-codes/" + panel.waitForPairingCode();
            panel.injectFault(fault);
        });
        EXPECT_EQ(outcome.error, c.message);
        EXPECT_FALSE(fs::exists(caseHome.supportDir() / "agent.json"));
        EXPECT_FALSE(fs::exists(caseHome.supportDir() / "headless-token"));
        // No request the run sent carries the injected header line, so the value was refused
        // before it was used.
        for (const json::Json& request : panel.requests())
            EXPECT_EQ(request.dump().find("X-Injected: yes"), std::string::npos) << request.dump();
    }
}

// However a token reaches this Mac (the pairing code's claim, the setup this Mac
// completes, a credential file written by hand), the white space around it is dropped
// before it is checked, and what is unsafe inside it is refused with the flow's sentence.
TEST_F(LegacyFlow, APaddedTokenPairsTrimmedAndOneUnsafeInsideIsRefused) {
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    // The sentence for an unusable credential file, shared by the setup and stored-file flows.
    const std::string invalidFile = DeviceCredentialError::description(DeviceCredentialError::Kind::invalidFile);
    enum class Flow { legacyClaim, setupCompletion, storedFile };
    // Each flow gets `token` as given and returns the error that ended it.
    const auto pairWith = [&](Flow flow, const std::string& token,
                              const std::string& trimmed) -> std::optional<std::string> {
        switch (flow) {
        case Flow::legacyClaim:
            // The panel has a machine whose token is the trimmed one, and the claim answer hands
            // over the padded token.
            return legacy({"--legacy-pairing"}, false, [&](int pause) {
                if (pause != 1) return;
                const std::string id = panel.createMachine("Studio", "", trimmed).machineId;
                panel.injectFault({{"path", "/api/tessaron/agent/pairing-codes/" + panel.waitForPairingCode()},
                                   {"status", 200},
                                   {"body", {{"status", "paired"}, {"machineId", id}, {"deviceToken", token}}}});
            }).error;
        case Flow::setupCompletion: {
            // A saved setup whose token carries the padding, resumed and approved.
            const Outcome started = run({}, false, [](int) { throw std::runtime_error("stopped"); });
            if (started.error != "stopped") return started.error;
            json::Json saved = SetupSessionStore::load().value().toJson();
            saved["deviceToken"] = token;
            SetupSessionStore::save(PendingSetup::fromJson(saved));
            // The resumed run, approved at the first wait, must use the token from the saved
            // setup.
            return run({}, false, approveAtFirstPause()).error;
        }
        case Flow::storedFile: {
            // No run: a link and a padded token file are written directly, and loading the
            // credential later is what is checked.
            testing::saveLink({panel.createMachine("Studio", "", trimmed).machineId, "written-over"}, panel.base());
            testing::writeFile(DeviceCredentialStore::headlessURL(), token);
            return std::nullopt;
        }
        }
        return std::nullopt;
    };
    struct Case {
        std::string name;
        Flow flow;
        std::string before, after;  // around the token
        std::string inside;         // put in the middle of the token
        std::optional<std::string> error;
    };
    const std::string invalidClaim = "The control plane returned an invalid device token.";
    const std::vector<Case> cases = {
        {"claim, padded", Flow::legacyClaim, "  ", "\n", "", std::nullopt},
        {"claim, CR inside", Flow::legacyClaim, "", "\n", "\r", invalidClaim},
        {"claim, LF inside", Flow::legacyClaim, " ", "", "\nX-Injected: yes\n", invalidClaim},
        {"claim, control inside", Flow::legacyClaim, "", "", "\x01", invalidClaim},
        {"setup, padded", Flow::setupCompletion, "\t ", " \r\n", "", std::nullopt},
        {"setup, CR inside", Flow::setupCompletion, "", "", "\r", invalidFile},
        {"setup, control inside", Flow::setupCompletion, " ", "", "\x1b", invalidFile},
        {"file, trailing newline", Flow::storedFile, "", "\n", "", std::nullopt},
        {"file, LF inside", Flow::storedFile, "", "\n", "\n", invalidFile},
        {"file, control inside", Flow::storedFile, "", "", "\x7f", invalidFile},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome caseHome;
        // Each case gets its own token: "tsr_" with the case number and 20 a's, then what goes
        // inside, then 20 b's; case 1's trimmed token is tsr_1 followed by those 40 letters.
        const std::string half = "tsr_" + std::to_string(++number) + std::string(20, 'a');
        const std::string trimmed = half + c.inside + std::string(20, 'b');
        const std::optional<std::string> error = pairWith(c.flow, c.before + trimmed + c.after, trimmed);
        const fs::path credential = caseHome.supportDir() / "headless-token";
        if (c.error) {
            // A stored file is not read during pairing, so its refusal only comes when the
            // credential is loaded.
            if (c.flow == Flow::storedFile) {
                EXPECT_EQ(error, std::nullopt);
                try {
                    DeviceCredentialStore::load(AgentConfigurationStore::load().machineID);
                    ADD_FAILURE() << "the stored token was handed out";
                } catch (const DeviceCredentialError& refused) {
                    EXPECT_EQ(refused.what(), *c.error);
                }
            } else {
                EXPECT_EQ(error, c.error);
                // The panel was never handed a token that could not be used.
                if (c.flow == Flow::setupCompletion) {
                    // The setup flow tells the panel failed rather than completing with a bad
                    // token.
                    EXPECT_EQ(reported().back(), "failed");
                }
                EXPECT_FALSE(fs::exists(credential));
                EXPECT_FALSE(fs::exists(caseHome.supportDir() / "agent.json"));
            }
            continue;
        }
        ASSERT_EQ(error, std::nullopt);
        if (c.flow != Flow::storedFile) {
            // The file holds the token without its padding.
            EXPECT_EQ(testing::readFile(credential), trimmed);
        }
        // The configuration saved by the flow, or written by saveLink in the stored-file case.
        const AgentConfiguration configuration = AgentConfigurationStore::load();
        const std::string token = DeviceCredentialStore::load(configuration.machineID);
        EXPECT_EQ(token, trimmed);
        // The panel knows this Mac by the trimmed token.
        const std::string status = LifecycleClient(configuration, token).control("status", std::nullopt, false);
        EXPECT_EQ(json::parse(status)["machineId"], configuration.machineID);
    }
}

TEST_F(LegacyFlow, APairingThatCannotBeSavedIsRefusedBeforeACodeOrLeavesTheOldOne) {
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    const fs::path configuration = home.supportDir() / "agent.json";
    const fs::path credential = home.supportDir() / "headless-token";

    // Told before a code is asked for.
    fs::create_directories(configuration);
    ::chmod(home.supportDir().c_str(), 0700);
    panel.admin("DELETE", "/_admin/requests");
    // A directory where agent.json goes makes the save impossible; the run says so before asking
    // for a code, as the empty request log shows.
    EXPECT_EQ(legacy({"--legacy-pairing"}, false).error, "Could not save " + configuration.string() + ": Is a directory.");
    EXPECT_EQ(panel.requests().size(), 0u);
    fs::remove(configuration);

    // Failing only once the panel approved: neither new file is kept, the old pairing stays whole.
    ASSERT_EQ(legacy({"--legacy-pairing"}, false, approveCodeAtFirstPause()).error, std::nullopt);
    const AgentConfiguration before = AgentConfigurationStore::load();
    const std::string tokenBefore = DeviceCredentialStore::load(before.machineID);
    const Outcome failed = legacy({"--legacy-pairing"}, false, [&](int pause) {
        if (pause != 1) return;
        panel.approvePairingCode();
        // After approval the configuration is moved aside and a directory put in its place, so
        // only the final save fails.
        fs::rename(configuration, home.path() / "kept.json");
        fs::create_directories(configuration);
    });
    ASSERT_TRUE(failed.error);
    // The old token file is unchanged and the moved configuration equals the one loaded before.
    EXPECT_EQ(DeviceCredentialStore::tokenFromFile(credential), tokenBefore);
    EXPECT_EQ(AgentConfigurationStore::load(home.path() / "kept.json"), before);
}

TEST_F(LegacyFlow, OnboardCreatesTheVMAndIgnoresASavedSetup) {
    // A pending setup of another panel does not matter to the pairing-code flow.
    SetupTicket ticket{"setup_" + std::string(36, 'a'), "ABCDEF012345", std::string(40, 's'), 1e9,
                       *Url::parse("https://other.example/console/connect?setup=x")};
    // A saved setup of another panel, which the code flow must neither refuse on nor remove.
    SetupSessionStore::save(PendingSetup(ticket, *Url::parse("https://other.example"), 2, 4));

    const Outcome outcome = legacy({"--legacy-pairing", "--transport", "legacy", "--local-host", "10.0.0.5", "--cpus",
                                    "2", "--memory-gib", "2", "--disk-gib", "11", "--edges", "wss://edge.example/t"},
                                   true, approveCodeAtFirstPause());
    ASSERT_EQ(outcome.error, std::nullopt) << outcome.output;
    const std::string code = panel.admin("GET", "/_admin/pairing-codes/latest").body["code"];
    // Onboard prints the creating line before the usual code lines.
    EXPECT_EQ(outcome.output,
              "Creating the single Tessaron Linux VM\u2026\n" + expectedOutput());
    const auto calls = lima.calls();
    ASSERT_FALSE(calls.empty());
    // The first start call is the one that created the VM, and it carries the requested sizes.
    const auto create = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.at(0) == "start"; });
    ASSERT_NE(create, calls.end());
    EXPECT_NE(std::find(create->begin(), create->end(), "--cpus=2"), create->end());
    EXPECT_NE(std::find(create->begin(), create->end(), "--memory=2"), create->end());
    EXPECT_NE(std::find(create->begin(), create->end(), "--disk=11"), create->end());
    const AgentConfiguration saved = AgentConfigurationStore::load();
    // Onboard by code names the VM and uses the legacy transport as asked, but does not keep
    // --local-host.
    EXPECT_EQ(saved.vmName, "tessaron");
    EXPECT_EQ(saved.localHost, "127.0.0.1") << "onboard always forwards to this Mac";
    EXPECT_EQ(saved.transport, "legacy");
    EXPECT_EQ(VMPowerIntentFileStore::forThisMac().load()->desired, "running");
    // The other panel's saved setup is still there after the code pairing.
    EXPECT_TRUE(fs::exists(pendingFile()));
}

}  // namespace
}  // namespace tessaron
