// `tessaron serve`, the long-running connection helper, run from the built bundle as a
// child process the way launchd runs it: against the loopback panel, the loopback edge
// relay and the stand-in limactl, each test in its own HOME and LIMA_HOME. The helper is
// stopped with SIGTERM, as launchd stops it, or ends by itself.

#include "cli/this_mac_removal.h"
#include "cli/vm_resource_lock.h"
#include "host/agent_configuration.h"
#include "host/device_credential_store.h"
#include "host/json.h"
#include "host/lima_manager.h"
#include "panel/http_client.h"
#include "panel/receipt_store.h"
#include "support/edge_process.h"
#include "support/limactl_standin.h"
#include "support/panel_process.h"
#include "support/scripted_http_server.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"
#include "support/tessaron_process.h"
#include "support/wireguard_guest_shims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <ctime>
#include <fstream>

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::EdgeProcess;
using testing::PanelProcess;
using testing::RunningProgram;

constexpr const char* alreadyRunning =
    "tessaron: A connection helper is already running for this Mac. No second helper was started.\n";

class ServeE2E : public ::testing::Test {
public:
    // Writes agent.json and the device token as a pairing would.
    void pair(const std::optional<std::string>& transport, const std::optional<std::string>& vmName,
              const std::vector<std::string>& edgeURLs = {}, const std::string& localHost = "127.0.0.1") {
        testing::saveLink(mac, panel.base(), {transport, vmName, edgeURLs, localHost});
    }

    ServeE2E() { testing::writeHomeFilteredProcessLister(tools.path()); }

    testing::ProgramEnvironment environment() const { return testing::helperEnvironment(tools.path()); }
    std::unique_ptr<RunningProgram> startServe() {
        return std::make_unique<RunningProgram>(testing::tessaronPath(), std::vector<std::string>{"serve"},
                                                environment());
    }
    testing::ProgramRun runServe(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments{"serve"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return testing::runTessaron(arguments, environment(), 30);
    }
    // SIGTERM, as launchd stops the helper: it must end by itself with status 0.
    static void expectStopsOnSIGTERM(RunningProgram& serve) {
        serve.signal(SIGTERM);
        const auto status = serve.waitForExit(30);
        ASSERT_TRUE(status.has_value()) << "serve did not end after SIGTERM\n" << serve.standardOutput();
        EXPECT_EQ(*status, 0) << serve.standardError();
    }

    std::string vmStatus() const { return lima.run({"list", "tessaron", "--format", "{{.Status}}"}).standardOutput; }
    std::string bootId() const {
        return lima_text::trimmed(
            lima.run({"shell", "tessaron", "--", "cat", "/proc/sys/kernel/random/boot_id"}).standardOutput);
    }
    bool limactlWasAskedTo(const std::string& subcommand) const {
        for (const auto& call : lima.calls())
            if (!call.empty() && call.front() == subcommand) return true;
        return false;
    }

    Json machine() { return panel.machineState(mac.machineId); }
    std::int64_t counter(const std::string& key) { return machine().value(key, std::int64_t{0}); }
    std::int64_t registrations() { return machine()["network"].value("registrations", std::int64_t{0}); }
    // The record of command `id` among the panel's `list` of them; null when there is none.
    Json commandRecord(const std::string& id, const std::string& list = "commands") {
        const Json commands = machine()[list];
        for (const Json& command : commands)
            if (command["id"] == id) return command;
        return nullptr;
    }

    testing::TempDir tools;
    testing::TempHome home;
    testing::StandinLimaHome lima;
    PanelProcess panel;
    PanelProcess::Machine mac = panel.createMachine("Studio");
};

// A running VM with the WireGuard shims in its guest.
class WireGuardServeE2E : public ServeE2E {
protected:
    void SetUp() override {
        const CommandResult created = lima.create("tessaron");
        ASSERT_EQ(created.exitCode, 0) << created.standardError;
        guest = std::make_unique<testing::WireGuardGuestShims>(lima.guestShimDir("tessaron"));
        guest->setHandshake(static_cast<long>(std::time(nullptr)));
        pair("wireguard", "tessaron");
    }
    std::unique_ptr<testing::WireGuardGuestShims> guest;
};

TEST_F(WireGuardServeE2E, QueuedRestartRunsOnceAndTheRemovalEndsServeAndForgetsThePairing) {
    const std::string firstBoot = bootId();
    ASSERT_FALSE(firstBoot.empty());
    const Json restart = panel.queueCommand(mac.machineId, "restart", firstBoot);

    auto serve = startServe();
    ASSERT_TRUE(PanelProcess::waitFor([&] {
        const Json record = commandRecord(restart["id"]);
        return !record.is_null() && (record["status"] == "succeeded" || record["status"] == "failed");
    }, 40)) << serve->standardOutput() << serve->standardError();
    EXPECT_NE(bootId(), firstBoot);
    EXPECT_TRUE(guest->interfaceUp());

    // Later passes keep polling but never run the restart again.
    const std::int64_t polls = counter("commandPolls");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return counter("commandPolls") >= polls + 2; }, 30));
    const Json record = commandRecord(restart["id"]);
    EXPECT_EQ(record["status"], "succeeded") << record.dump();
    EXPECT_EQ(record["claims"].size(), 1u) << record.dump();
    EXPECT_EQ(record["completion"]["repeats"], 0) << record.dump();
    EXPECT_GE(registrations(), 1);

    // The panel removes the Mac: serve stops the VM, forgets the pairing and ends with 0.
    panel.removeMachine(mac.machineId, /*deleteServer=*/false);
    const auto status = serve->waitForExit(30);
    ASSERT_TRUE(status.has_value()) << serve->standardOutput();
    EXPECT_EQ(*status, 0) << serve->standardError();
    // (limactl's own progress, which `vm start` shows on the terminal, may be there)
    EXPECT_EQ(serve->standardError().find("tessaron: "), std::string::npos) << serve->standardError();
    const auto lines = serve->outputLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], cli::removedAndKeptLine);
    EXPECT_EQ(lines.back(), cli::backToPairingLine);
    EXPECT_FALSE(fs::exists(AgentConfigurationStore::defaultURL()));
    EXPECT_FALSE(fs::exists(DeviceCredentialStore::headlessURL()));
    EXPECT_EQ(vmStatus(), "Stopped\n");
    EXPECT_TRUE(fs::exists(lima.instanceDir("tessaron"))) << "kept, as the panel asked";
}

TEST_F(WireGuardServeE2E, SIGTERMEndsServeWithZeroAndReleasesTheLease) {
    auto first = startServe();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return registrations() >= 1; }, 30))
        << first->standardOutput() << first->standardError();
    expectStopsOnSIGTERM(*first);
    EXPECT_TRUE(fs::exists(AgentConfigurationStore::defaultURL())) << "a stop is not an unpairing";
    EXPECT_TRUE(fs::exists(DeviceCredentialStore::headlessURL()));

    // The lease went with the first helper: the next one starts and serves.
    const std::int64_t before = registrations();
    auto second = startServe();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return registrations() > before; }, 30))
        << second->standardOutput() << second->standardError();
    EXPECT_TRUE(second->running());
    expectStopsOnSIGTERM(*second);
}

// The running `limactl` processes that `parent` started.
std::vector<pid_t> limactlChildren(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string stat;  // "pid (comm) state ppid …"
        if (!std::getline(std::ifstream(entry.path() / "stat"), stat)) continue;
        const auto close = stat.rfind(") ");
        if (close == std::string::npos || stat.find("(limactl) ") == std::string::npos || stat[close + 2] == 'Z') continue;
        if (std::stol(stat.substr(close + 4)) == parent) found.push_back(std::stoi(stat));
    }
    return found;
}

long peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

TEST_F(WireGuardServeE2E, SIGTERMDuringAHungGuestCommandEndsTheHelperAndItsLimactl) {
    lima.writeFaults(R"([{"command": "shell", "effect": "delay", "seconds": 200}])");
    auto serve = startServe();
    std::vector<pid_t> hung;  // provisioning waits on its first guest command
    ASSERT_TRUE(PanelProcess::waitFor([&] {
        hung = limactlChildren(serve->pid());
        return limactlWasAskedTo("shell") && !hung.empty();
    }, 30)) << serve->standardOutput() << serve->standardError();

    const auto signalled = std::chrono::steady_clock::now();
    serve->signal(SIGTERM);
    const auto status = serve->waitForExit(10);
    ASSERT_TRUE(status.has_value()) << "serve still runs 10 s after SIGTERM";
    EXPECT_EQ(*status, 0) << serve->standardError();
    for (const pid_t pid : hung) EXPECT_FALSE(testing::processRunning(pid)) << "limactl " << pid << " outlived serve";
    EXPECT_EQ(serve->standardOutput().find("pending"), std::string::npos) << "the stop is not a failure to report";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
    EXPECT_NO_THROW(cli::VMResourceLockHold(/*exclusive=*/true, /*create=*/true));
}

// A helper stopped at a chosen limactl call leaves what it cut as a crash would: nothing
// recorded as finished, reported to the panel or forgotten. The next helper settles it,
// once, by what the VM then has.
struct StopRow {
    std::string name;
    Json held;    // the stand-in's matcher of the call that the stop comes during ("argv" or "argvIncludes")
    Json faults;  // other faults of the stand-in
    std::function<void(class ServeStopTable&)> ask;  // the panel's request, once the helper serves
    std::optional<int> limactlFirstMs;  // at logout: limactl gets SIGTERM first, the helper this much later
    std::function<void(ServeStopTable&)> leftForTheNext;
    std::function<bool(ServeStopTable&)> settled;  // true once the next helper settled it
    std::function<void(ServeStopTable&)> whileHeld = nullptr;  // what else happens before the stop comes
};

void PrintTo(const StopRow& row, std::ostream* out) { *out << row.name; }

class ServeStopTable : public WireGuardServeE2E, public ::testing::WithParamInterface<StopRow> {
public:
    std::string phaseIn(const std::string& folder) const {
        for (const auto& entry : fs::directory_iterator(home.supportDir() / folder))
            return json::parse(testing::readFile(entry.path()))["phase"];
        return "(none)";
    }
    // What the request was completed with, null until it is.
    Json completion(const std::string& list) {
        const Json record = commandRecord(request["id"], list);
        return record.is_null() ? record : record["completion"];
    }
    static bool isHeld(const Json& held, const std::vector<std::string>& call) {
        if (held.contains("argv")) return Json(call) == held["argv"];
        const std::string part = held["argvIncludes"];
        return std::any_of(call.begin(), call.end(), [&](const std::string& a) { return a.find(part) != std::string::npos; });
    }

    // The panel takes the removed Mac back under its machine ID and token.
    void readmit() {
        panel.admin("DELETE", "/_admin/machines/" + mac.machineId);
        panel.createMachine("Studio", mac.machineId, mac.deviceToken);
    }
    fs::path removalRecord() const { return home.supportDir() / "removal.json"; }

    Json request;  // what the panel asked
    std::int64_t listenerReportsAtStop = 0;
    std::unique_ptr<RunningProgram> stopped, next;
};

TEST_P(ServeStopTable, AStopAtAChosenLimactlCallLeavesItsWorkForTheNextHelper) {
    const StopRow& row = GetParam();
    stopped = startServe();
    // Once a whole pass was made (its last step polls for resource changes).
    ASSERT_TRUE(PanelProcess::waitFor([&] { return registrations() >= 1 && counter("resourcePolls") >= 1; }, 30))
        << stopped->standardOutput() << stopped->standardError();
    Json faults = row.faults.is_array() ? row.faults : Json::array();
    Json held = row.held;
    held.update(Json{{"effect", "delay"}, {"seconds", 60}, {"times", 1}});
    faults.push_back(held);
    lima.writeFaults(faults.dump());
    if (row.ask) row.ask(*this);

    std::vector<pid_t> limactl;
    ASSERT_TRUE(PanelProcess::waitFor([&] {
        const auto calls = lima.calls();
        limactl = limactlChildren(stopped->pid());
        return !limactl.empty() && !calls.empty() && isHeld(row.held, calls.back());
    }, 60)) << "the chosen call never came\n" << stopped->standardOutput() << stopped->standardError();
    listenerReportsAtStop = counter("listenerReports");
    if (row.whileHeld) row.whileHeld(*this);
    if (row.limactlFirstMs) {
        for (const pid_t pid : limactl) ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(*row.limactlFirstMs));
    }
    expectStopsOnSIGTERM(*stopped);
    for (const auto& line : stopped->outputLines()) {
        EXPECT_NE(line, cli::removedAndKeptLine);
        EXPECT_NE(line, cli::removedAndDeletedLine);
    }
    row.leftForTheNext(*this);
    lima.writeFaults("[]");

    next = startServe();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return row.settled(*this); }, 60))
        << machine().dump() << "\n" << next->standardOutput() << next->standardError();
    if (next->running()) expectStopsOnSIGTERM(*next);
    EXPECT_EQ(next->waitForExit(30), 0) << next->standardError();
}

std::vector<StopRow> stopRows() {
    const auto once = [](const char* list, const char* key, const Json& value) {
        return [=](ServeStopTable& t) {
            const Json completion = t.completion(list);
            if (completion.is_null()) return false;
            EXPECT_EQ(completion[key], value) << completion.dump();
            EXPECT_EQ(completion["repeats"], 0) << "told once";
            return true;
        };
    };
    const auto unreported = [](const char* list, const char* folder) {
        return [=](ServeStopTable& t) {
            EXPECT_EQ(t.phaseIn(folder), "attempted");
            EXPECT_TRUE(t.completion(list).is_null());
        };
    };
    // The next helper carried the removal out and ended, saying `line`; `vm` checks what it left.
    const auto removed = [](const char* line, std::function<void(ServeStopTable&)> vm) {
        return [=](ServeStopTable& t) {
            if (t.next->running()) return false;
            const auto lines = t.next->outputLines();
            EXPECT_TRUE(lines.size() >= 2 && lines[lines.size() - 2] == line) << t.next->standardOutput();
            EXPECT_FALSE(fs::exists(AgentConfigurationStore::defaultURL()));
            vm(t);
            return true;
        };
    };
    // The next helper started the VM and serves: nothing was deleted or forgotten.
    const auto served = [](ServeStopTable& t) {
        if (t.next->running() && t.registrations() < 1) return false;
        EXPECT_TRUE(t.next->running()) << "the helper ended\n" << t.next->standardOutput();
        EXPECT_TRUE(t.limactlWasAskedTo("start"));
        EXPECT_FALSE(t.limactlWasAskedTo("delete"));
        EXPECT_TRUE(fs::exists(t.lima.instanceDir("tessaron")));
        EXPECT_TRUE(fs::exists(AgentConfigurationStore::defaultURL())) << "the pairing is kept";
        return true;
    };
    const auto removedWithTheServer = [](ServeStopTable& t) { t.panel.removeMachine(t.mac.machineId, /*deleteServer=*/true); };
    // The record that the cut removal left is made another pairing's by `change`; the panel
    // has taken the Mac back.
    const auto recordOfAnotherPairing = [](std::function<void(Json&)> change) {
        return [=](ServeStopTable& t) {
            Json record = json::parse(testing::readFile(t.removalRecord()));
            change(record);
            testing::writeFile(t.removalRecord(), record.dump());
            t.readmit();
            t.lima.clearCalls();
        };
    };
    std::vector<StopRow> rows = {
        // The forward start fails; the rollback's edit back to the stand-in's 2 CPUs and 4 GiB is held.
        // The next helper starts the VM, at the asked size: the change took effect.
        {"ResizeRollback", {{"argv", {"edit", "--yes", "--cpus", "2", "--memory", "4.0", "tessaron"}}},
         Json::array({{{"argv", {"start", "--yes", "tessaron"}}, {"effect", "fail"}, {"exitCode", 1}, {"times", 1},
                       {"stderr", "level=fatal msg=\"disk image locked by another process\"\n"}}}),
         [](ServeStopTable& t) { t.request = t.panel.queueResourceCommand(t.mac.machineId, 1, 2560); }, std::nullopt,
         unreported("resourceCommands", "resource-changes"), once("resourceCommands", "success", true)},
        // The removal's stop of the VM is held; the next helper carries the removal out and ends.
        {"Removal", {{"argv", {"stop", "tessaron"}}}, nullptr,
         [](ServeStopTable& t) { t.panel.removeMachine(t.mac.machineId, /*deleteServer=*/false); }, std::nullopt,
         [](ServeStopTable&) {
             EXPECT_TRUE(fs::exists(AgentConfigurationStore::defaultURL())) << "the pairing is kept";
             EXPECT_TRUE(fs::exists(DeviceCredentialStore::headlessURL()));
         },
         removed(cli::removedAndKeptLine, [](ServeStopTable& t) { EXPECT_EQ(t.vmStatus(), "Stopped\n"); })},
        // The removal's deletion is held, and the VM deleted meanwhile: the stop comes after the
        // deletion. The next helper finishes the removal without starting (and so creating) the VM.
        {"RemovalCutAfterTheDelete", {{"argv", {"delete", "-f", "tessaron"}}}, nullptr,
         [](ServeStopTable& t) { t.panel.removeMachine(t.mac.machineId, /*deleteServer=*/true); }, std::nullopt,
         [](ServeStopTable& t) {
             EXPECT_TRUE(fs::exists(AgentConfigurationStore::defaultURL())) << "the pairing is kept";
             t.lima.clearCalls();
         },
         removed(cli::removedAndDeletedLine,
                 [](ServeStopTable& t) {
                     EXPECT_FALSE(t.limactlWasAskedTo("start")) << "the VM was started, or created anew";
                     EXPECT_FALSE(fs::exists(t.lima.instanceDir("tessaron")));
                 }),
         [](ServeStopTable& t) { EXPECT_EQ(t.lima.run({"delete", "-f", "tessaron"}).exitCode, 0); }},
        // The removal's stop of the VM is held; before any helper runs again, the user pairs
        // this Mac anew and the panel gives it the same machine ID. The new pairing's helper
        // serves it.
        {"RemovalCutThenPairedAgain", {{"argv", {"stop", "tessaron"}}}, nullptr, removedWithTheServer, std::nullopt,
         [](ServeStopTable& t) {
             ASSERT_TRUE(fs::exists(t.removalRecord()));
             const testing::StandinMacHardware hardware;
             RunningProgram pair(testing::tessaronPath(), {"pair", "--legacy-pairing", "--control", t.panel.base()},
                                 t.environment());
             const std::string code = t.panel.waitForPairingCode();
             t.panel.admin("DELETE", "/_admin/machines/" + t.mac.machineId);
             t.panel.admin("POST", "/_admin/pairing-codes/" + code + "/approve", Json{{"machineId", t.mac.machineId}});
             EXPECT_EQ(pair.waitForExit(60), 0) << pair.standardOutput() << pair.standardError();
             EXPECT_FALSE(fs::exists(t.removalRecord()));
             t.lima.clearCalls();
         },
         served},
        // A removal recorded for another pairing is no removal of this one.
        {"RemovalRecordOfAnotherPanel", {{"argv", {"stop", "tessaron"}}}, nullptr, removedWithTheServer, std::nullopt,
         recordOfAnotherPairing([](Json& record) { record["controlURL"] = "https://panel.example.net"; }), served},
        {"RemovalRecordOfAnotherVM", {{"argv", {"stop", "tessaron"}}}, nullptr, removedWithTheServer, std::nullopt,
         recordOfAnotherPairing([](Json& record) { record["vmName"] = "tessaron-old"; }), served},
        {"RemovalRecordNamingNoPairing", {{"argv", {"stop", "tessaron"}}}, nullptr, removedWithTheServer, std::nullopt,
         recordOfAnotherPairing([](Json& record) { record = {{"machineID", record["machineID"]}, {"deleteServer", true}}; }),
         served},
        {"GuestSSHStep", {{"argvIncludes", "Prepares SSH access to this Linux guest"}}, nullptr,
         [](ServeStopTable& t) { t.request = t.panel.queueSSH(t.mac.machineId, {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 stop"}); },
         std::nullopt, [](ServeStopTable& t) { EXPECT_TRUE(t.machine()["sshAcknowledgements"].empty()); },
         [](ServeStopTable& t) { return t.machine()["sshAcknowledgements"].size() == 1; }},
        {"ListenerReport", {{"argvIncludes", "Lists the TCP and UDP ports"}}, nullptr, nullptr, std::nullopt,
         [](ServeStopTable& t) { EXPECT_EQ(t.counter("listenerReports"), t.listenerReportsAtStop) << "told that nothing listens"; },
         [](ServeStopTable& t) { return t.counter("listenerReports") > t.listenerReportsAtStop; }},
    };
    // At logout: the restart's start is held and signalled before the helper. Stopped
    // before it started the VM again, the next helper's start gives it its new boot.
    for (const int late : {0, 50})
        rows.push_back({"RestartAtLogoutHelperSignalled" + std::to_string(late) + "msAfterLimactl",
                        {{"argv", {"start", "--yes", "tessaron"}}}, nullptr,
                        [](ServeStopTable& t) { t.request = t.panel.queueCommand(t.mac.machineId, "restart", t.bootId()); },
                        late, unreported("commands", "lifecycle"), once("commands", "status", "succeeded")});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, ServeStopTable, ::testing::ValuesIn(stopRows()),
                         [](const ::testing::TestParamInfo<StopRow>& info) { return info.param.name; });

// limactl's last words, escaped: after long progress too, and with a byte that is not UTF-8.
TEST_F(WireGuardServeE2E, AFailedLimactlSaysWhyInTheHelpersLog) {
    ASSERT_EQ(lima.run({"stop", "tessaron"}).exitCode, 0);
    const std::string locked = "level=fatal msg=\"disk image locked by another process";
    std::string progress;
    while (progress.size() < 100 * 1024)
        progress += "time=\"2026-01-01T00:00:00Z\" level=info msg=\"[hostagent] Waiting for the essential requirement\"\n";
    const std::string said = "Network reconnect pending: limactl exited with status 1. It said: ";
    struct Case {
        std::string standardError, logged;
    };
    const std::vector<Case> cases = {
        {"level=info msg=\"starting\"\n" + locked + "\"\n", said + "level=info msg=\"starting\"\\n" + locked + "\"\n"},
        {progress + locked + " \xFF\"\n", "\\n" + locked + " \\xFF\"\n"},
    };
    testing::TempDir files;
    const fs::path standardError = files / "start-stderr";
    for (const Case& c : cases) {
        testing::writeFile(standardError, c.standardError);
        lima.writeFaults(Json::array({{{"command", "start"}, {"effect", "fail"}, {"exitCode", 1},
                                       {"stderrFile", standardError.string()}}}).dump());
        auto serve = startServe();
        EXPECT_TRUE(serve->waitForOutput(c.logged, 30)) << serve->standardOutput();
        const std::string log = serve->standardOutput();
        const std::size_t line = log.rfind('\n', log.find(c.logged)) + 1;  // the logged line's start
        EXPECT_EQ(log.compare(line, said.size(), said), 0) << log;
        expectStopsOnSIGTERM(*serve);
    }
}

TEST_F(WireGuardServeE2E, AGuestPrintingWithoutEndFailsTheStepAndLeavesTheHelperSmall) {
    lima.writeFaults(R"([{"command": "shell", "effect": "output", "bytes": 300000000}])");
    auto serve = startServe();
    // Neither the WireGuard key nor the boot identity can be read (the installation's output is not read).
    for (const char* step : {"Network reconnect pending: ", "Server control pending: "}) {
        ASSERT_TRUE(serve->waitForOutput(std::string(step) + "limactl printed more output than expected.", 60))
            << serve->standardOutput() << serve->standardError();
    }
    EXPECT_LT(peakResidentKiB(serve->pid()), 200 * 1024);
    EXPECT_EQ(registrations(), 0);
    expectStopsOnSIGTERM(*serve);
}

TEST_F(WireGuardServeE2E, NetworkRunsOneProvisioningPassBesideARunningHelper) {
    auto serve = startServe();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return registrations() >= 1; }, 30)) << serve->standardOutput();
    // `network` takes no lease: it runs next to the helper and prints the guest's answer.
    const std::int64_t before = registrations();
    const auto run = testing::runTessaron({"network"}, environment(), 30);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_FALSE(run.standardOutput.empty());
    EXPECT_EQ(run.standardOutput.find('\n'), run.standardOutput.size() - 1) << run.standardOutput;
    EXPECT_GT(registrations(), before);
    EXPECT_TRUE(guest->interfaceUp());
    EXPECT_TRUE(serve->running());
    expectStopsOnSIGTERM(*serve);
}

// The local service behind the edge, on the configuration's local host.
class LocalService {
public:
    testing::ScriptedHttpServer server{[](const testing::ScriptedHttpServer::Request& request) {
        testing::ScriptedHttpServer::Response response;
        response.status = 201;
        response.headers = {{"X-Seen-Method", request.method}};
        response.body = "local answer to " + request.target + " with " + request.body;
        return response;
    }};
};

TEST_F(ServeE2E, EdgeTransportAnswersAPublicRequestFromTheLocalService) {
    LocalService local;
    EdgeProcess edge({"--token", mac.deviceToken, "--machine-id", mac.machineId, "--http-target",
                      std::to_string(local.server.port())});
    pair(std::nullopt, std::nullopt, {edge.wsURL()});

    auto serve = startServe();
    ASSERT_TRUE(EdgeProcess::waitFor([&] { return edge.connected(); }, 30))
        << serve->standardOutput() << serve->standardError();

    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(edge.httpPort()) + "/orders?id=7";
    request.body = "payload";
    request.timeout = std::chrono::seconds(30);
    const http::Response response = http::perform(request);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "local answer to /orders?id=7 with payload");
    bool methodSeen = false;
    for (const auto& [name, value] : response.headers)
        if (strcasecmp(name.c_str(), "X-Seen-Method") == 0) methodSeen = value == "POST";
    EXPECT_TRUE(methodSeen);
    ASSERT_EQ(local.server.requests().size(), 1u);

    expectStopsOnSIGTERM(*serve);
    EXPECT_TRUE(EdgeProcess::waitFor([&] { return !edge.connected(); }, 20));
}

TEST_F(ServeE2E, ASecondServeIsRefusedAndLeavesTheVMAlone) {
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    ASSERT_EQ(lima.run({"stop", "tessaron"}).exitCode, 0);
    EdgeProcess edge;
    pair(std::nullopt, "tessaron", {edge.wsURL()});

    // No power intent recorded: the first helper brings the VM up, then serves.
    auto first = startServe();
    ASSERT_TRUE(EdgeProcess::waitFor([&] { return edge.connected(); }, 30))
        << first->standardOutput() << first->standardError();
    EXPECT_EQ(vmStatus(), "Running\n");

    ASSERT_EQ(lima.run({"stop", "tessaron"}).exitCode, 0);
    lima.clearCalls();
    const auto second = runServe();
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.standardOutput, "");
    EXPECT_EQ(second.standardError, alreadyRunning);
    EXPECT_TRUE(lima.calls().empty()) << "the refused helper must not touch the VM";
    EXPECT_EQ(vmStatus(), "Stopped\n");

    EXPECT_TRUE(first->running());
    expectStopsOnSIGTERM(*first);
}

TEST_F(ServeE2E, HelpersStartedTogetherLeaveExactlyOneRunning) {
    EdgeProcess edge;
    pair(std::nullopt, std::nullopt, {edge.wsURL()});
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<RunningProgram>> helpers;
        for (int i = 0; i < 4; ++i) helpers.push_back(startServe());

        std::vector<RunningProgram*> refused;
        ASSERT_TRUE(PanelProcess::waitFor([&] {
            refused.clear();
            for (const auto& helper : helpers)
                if (!helper->running()) refused.push_back(helper.get());
            return refused.size() >= 3;
        }, 30));
        for (RunningProgram* helper : refused) {
            EXPECT_EQ(helper->waitForExit(0), 1);
            EXPECT_EQ(helper->standardError(), alreadyRunning);
        }
        ASSERT_EQ(refused.size(), 3u) << "no helper is left running";
        for (const auto& helper : helpers) {
            if (!helper->running()) continue;
            EXPECT_TRUE(EdgeProcess::waitFor([&] { return edge.connected(); }, 30)) << helper->standardError();
            expectStopsOnSIGTERM(*helper);
        }
        EXPECT_TRUE(EdgeProcess::waitFor([&] { return !edge.connected(); }, 20));
    }
}

TEST_F(ServeE2E, PowerIntentStoppedKeepsTheVMOffWhileTheTransportRuns) {
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    ASSERT_EQ(lima.run({"stop", "tessaron"}).exitCode, 0);
    VMPowerIntentFileStore::forThisMac().save(VMPowerIntent{"stopped", 1'800'000'000});
    EdgeProcess edge({"--token", mac.deviceToken, "--machine-id", mac.machineId});
    pair(std::nullopt, "tessaron", {edge.wsURL()});
    lima.clearCalls();

    auto serve = startServe();
    ASSERT_TRUE(EdgeProcess::waitFor([&] { return edge.connected(); }, 30))
        << serve->standardOutput() << serve->standardError();
    EXPECT_FALSE(limactlWasAskedTo("start"));
    EXPECT_EQ(vmStatus(), "Stopped\n");
    expectStopsOnSIGTERM(*serve);
}

TEST_F(ServeE2E, AFailedVMStartStillServesThroughTheVMsLoopbackAddress) {
    // The VM's services are reached on 127.0.0.1 whatever local host was stored, and a
    // VM that does not start does not keep the helper from serving.
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    ASSERT_EQ(lima.run({"stop", "tessaron"}).exitCode, 0);
    lima.writeFaults(R"([{"command": "start", "effect": "fail", "stderr": "start refused", "exitCode": 1}])");
    LocalService local;
    EdgeProcess edge({"--token", mac.deviceToken, "--machine-id", mac.machineId, "--http-target",
                      std::to_string(local.server.port())});
    pair(std::nullopt, "tessaron", {edge.wsURL()}, /*localHost=*/"192.0.2.1");

    auto serve = startServe();
    ASSERT_TRUE(EdgeProcess::waitFor([&] { return edge.connected(); }, 30))
        << serve->standardOutput() << serve->standardError();
    EXPECT_TRUE(limactlWasAskedTo("start"));
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(edge.httpPort()) + "/status";
    request.timeout = std::chrono::seconds(30);
    const http::Response response = http::perform(request);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "local answer to /status with ");
    expectStopsOnSIGTERM(*serve);
}

TEST_F(ServeE2E, StartUpOutcomesWithoutALongRunningTransport) {
    // Not paired.
    auto run = runServe();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError, "tessaron: This Mac is not paired. Run `tessaron pair` first.\n");
    run = testing::runTessaron({"network"}, environment(), 30);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError, "tessaron: This Mac is not paired. Run `tessaron pair` first.\n");

    // No WireGuard transport and no edge: nothing to serve, status 0 at once. Only the
    // exact transport word "wireguard" selects WireGuard; unread options are ignored.
    struct Case {
        std::optional<std::string> transport;
        std::vector<std::string> extra;
    };
    // Each start also sweeps what a writer killed mid-save left behind.
    const fs::path stray = home.supportDir() / "lifecycle" / ".restart-0F1E2D3C-4B5A-4968-8776-655443322110";
    for (const Case& c : {Case{std::nullopt, {}}, Case{"WireGuard", {}}, Case{"edge", {}},
                          Case{std::nullopt, {"--anything", "value", "--flag"}}}) {
        SCOPED_TRACE(c.transport.value_or("(none)"));
        pair(c.transport, std::nullopt);
        testing::writeFile(stray, "{\"commandID\":");
        fs::last_write_time(stray, fs::file_time_type::clock::now() - std::chrono::hours(1));
        run = runServe(c.extra);
        EXPECT_EQ(run.exitCode, 0) << run.standardError;
        EXPECT_EQ(run.standardError, "");
        EXPECT_FALSE(fs::exists(stray));
    }

    // Values saved before they were checked that would add header lines are never sent:
    // a token, and a machine ID (the edge tunnel's upgrade request carries it).
    pair(std::nullopt, std::nullopt, {"ws://127.0.0.1:9/tunnel"});
    testing::writeFile(DeviceCredentialStore::headlessURL(), mac.deviceToken + "\r\nX-Injected: yes");
    fs::permissions(DeviceCredentialStore::headlessURL(), fs::perms::owner_read | fs::perms::owner_write);
    run = runServe();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError, "tessaron: The Tessaron headless credential file is empty or invalid.\n");
    pair(std::nullopt, std::nullopt, {"ws://127.0.0.1:9/tunnel"});
    const fs::path configuration = AgentConfigurationStore::defaultURL();
    json::Json saved = json::parse(testing::readFile(configuration));
    saved["machineID"] = mac.machineId + "\r\nX-Injected: yes";
    testing::writeFile(configuration, saved.dump());
    run = runServe();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError.rfind("tessaron: The Tessaron configuration \u201c" + configuration.string() + "\u201d", 0),
              0u) << run.standardError;
    for (const Json& request : panel.requests()) EXPECT_EQ(request.dump().find("X-Injected"), std::string::npos);
    pair(std::nullopt, std::nullopt);

    // The device token missing or readable by others: refused with the credential's
    // message, and the lease is given back each time.
    fs::remove(DeviceCredentialStore::headlessURL());
    run = runServe();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError,
              "tessaron: Your saved Tessaron connection is missing. Reconnect this Mac to your account; keep your "
              "existing Linux server. No Keychain permission is needed.\n");
    testing::writeFile(DeviceCredentialStore::headlessURL(), mac.deviceToken);
    fs::permissions(DeviceCredentialStore::headlessURL(), fs::perms::owner_read | fs::perms::owner_write |
                                                              fs::perms::group_read | fs::perms::others_read);
    run = runServe();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError,
              "tessaron: The saved Tessaron connection has unsafe file permissions or ownership. Contact support; "
              "your Linux server and files have not been removed.\n");

    // A VM operation holding the resource lock: serve ends with the lock's message,
    // and gives its lease back (the next start is not refused as a second helper).
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    pair(std::nullopt, "tessaron");
    {
        cli::VMResourceLockHold held(/*exclusive=*/true, /*create=*/true);
        run = runServe();
    }
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError,
              "tessaron: Another resource or connection operation is already running. Wait for it to finish.\n");
    run = runServe();
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
}

}  // namespace
}  // namespace tessaron
