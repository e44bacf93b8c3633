// The built `tessaron` program run as a child process, as the desktop application and
// the menu bar run it: the dispatcher, connection-status, the server controls against
// the loopback panel, and the vm commands against the stand-in limactl. Each test has
// its own HOME and LIMA_HOME.

#include "cli/usage.h"
#include "cli/vm_resource_lock.h"
#include "host/agent_configuration.h"
#include "host/device_credential_store.h"
#include "host/json.h"
#include "host/process_runner.h"
#include "support/limactl_standin.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"
#include "support/tessaron_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace tessaron {
namespace {

using testing::ProgramRun;
using testing::runTessaron;

class TessaronProgram : public ::testing::Test {
protected:
    testing::TempHome home;
    testing::StandinLimaHome lima;
    testing::TempDir tools;
    // The helper check sees only this test's processes (other tests run side by side).
    testing::ScopedEnv processLister{"TESSARON_PS_PATH", testing::writeHomeFilteredProcessLister(tools.path()).string()};

    // Writes agent.json and the device token as a pairing would.
    void pair(const std::string& controlURL, const std::string& machineID, const std::string& token,
              std::optional<std::string> transport, std::optional<std::string> vmName = "tessaron") {
        AgentConfiguration configuration{machineID, *Url::parse(controlURL), {}, "127.0.0.1", vmName, transport};
        AgentConfigurationStore::save(configuration);
        DeviceCredentialStore::save(token, machineID);
    }

    json::Json jsonLine(const ProgramRun& run) {
        EXPECT_EQ(run.exitCode, 0) << run.standardError;
        EXPECT_EQ(run.standardError, "");
        if (run.standardOutput.empty()) {
            ADD_FAILURE() << "no output";
            return nullptr;
        }
        EXPECT_EQ(run.standardOutput.find('\n'), run.standardOutput.size() - 1) << "exactly one line";
        return json::parse(run.standardOutput);
    }

    static void expectFailure(const ProgramRun& run, const std::string& message) {
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.standardOutput, "");
        EXPECT_EQ(run.standardError, "tessaron: " + message + "\n");
    }

    // `tessaron` as the application releases a run (a session of its own and a time limit), under a
    // shell that runs `ready`, then `ending` ($run is its pid), and waits for it: what it wrote.
    static ProgramRun runReleased(std::vector<std::string> words, const std::string& limitMs, const std::string& ready,
                                  const std::string& ending) {
        testing::ProgramEnvironment released;
        released.variables[releasedTimeLimitVariable] = limitMs;
        const std::string shell = "setsid \"$0\" \"$@\" 2>&1 & run=$!; " + ready + "; " + ending + "; wait $run";
        words.insert(words.begin(), {"-c", shell, testing::tessaronPath().string()});
        return testing::runProgram("/bin/sh", words, released, 60);
    }
};

TEST_F(TessaronProgram, UsageAndUnknownCommands) {
    const std::string usage = cli::usageText();
    EXPECT_EQ(usage.substr(0, 62), "Tessaron \u2014 one Linux VM, exposed through a self-hosted edge\n");
    EXPECT_NE(usage.find("\ntessaron onboard --control https://panel.tessaron.invalid\n"), std::string::npos);
    EXPECT_EQ(usage.substr(usage.size() - 60), "can start after reboot without waiting for a desktop login.\n");
    EXPECT_EQ(usage.find(" \n"), std::string::npos) << "no trailing blanks";
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h"}, {"help", "anything"}}) {
        const auto run = runTessaron(words);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.standardOutput, usage);
        EXPECT_EQ(run.standardError, "");
    }
    expectFailure(runTessaron({"HELP"}), "Unknown command `HELP`. Run `tessaron help`.");
    expectFailure(runTessaron({"Serve"}), "Unknown command `Serve`. Run `tessaron help`.");
    expectFailure(runTessaron({"--control", "http://x", "pair"}), "Unknown command `--control`. Run `tessaron help`.");
}

// A help word after the command prints the usage text and runs nothing: no limactl
// call, no file written, no panel asked. After `ssh` and `vm shell` the words from the
// second on are the guest's command and reach it unchanged.
TEST_F(TessaronProgram, HelpAfterACommandRunsNothing) {
    testing::PanelProcess panel;
    const auto mac = panel.createMachine("Studio");
    pair(panel.base(), mac.machineId, mac.deviceToken, "wireguard");
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    lima.clearCalls();
    const auto supportFiles = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.supportDir()))
            names.push_back(entry.path().string());
        return names;
    };
    const auto filesBefore = supportFiles();
    const json::Json panelBefore = panel.machineState(mac.machineId);
    const std::string usage = cli::usageText();
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"vm", "stop", "--help"},
             {"vm", "start", "-h"},
             {"vm", "resize", "--cpus", "2", "--memory-gib", "3", "--restart", "-h"},
             {"vm", "-h", "shell"},
             {"vm", "shell", "--help"},
             {"network", "--help"},
             {"serve", "-h"},
             {"server", "restart", "--confirm", "--help"},
             {"server", "disconnect", "-h"},
             {"pair", "--control", panel.base(), "--help"},
             {"onboard", "--control", "-h"},
             {"service", "enable", "--help"},
             {"enable-headless", "-h"},
             {"install-headless", "--plist", "/tmp/x.plist", "--help"},
             {"ssh", "-h"},
             {"connection-status", "--help"},
         }) {
        const std::string line = json::encode(json::Json(words));
        const auto run = runTessaron(words, {}, 30);
        EXPECT_EQ(run.exitCode, 0) << line << "\n" << run.standardError;
        EXPECT_EQ(run.standardOutput, usage) << line;
        EXPECT_EQ(run.standardError, "") << line;
    }
    EXPECT_TRUE(lima.calls().empty()) << json::encode(json::Json(lima.calls()));
    EXPECT_EQ(supportFiles(), filesBefore);
    EXPECT_EQ(panel.machineState(mac.machineId), panelBefore);
    EXPECT_EQ(runTessaron({"vm", "status"}).standardOutput, "Running\n");

    // The guest's own options.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"ssh", "echo", "x", "-h"}, {"vm", "shell", "echo", "x", "--help"}}) {
        const auto run = runTessaron(words, {}, 30);
        EXPECT_EQ(run.exitCode, 0) << run.standardError;
        EXPECT_EQ(run.standardOutput, "x " + words.back() + "\n");
    }
}

TEST_F(TessaronProgram, ConnectionStatusInEachPairingState) {
    // Not paired: the fixed line, no "error".
    auto status = jsonLine(runTessaron({"connection-status"}));
    EXPECT_EQ(json::encode(status),
              R"({"agentState":"stopped","lastHandshakeAt":null,"paired":false,"transport":null,)"
              R"("tunnelState":"not-configured","vmState":"Unknown"})");

    // A damaged agent.json: not paired, and the load error reported.
    testing::writeFile(home.supportDir() / "agent.json", "{\"machineID\": 7}");
    std::filesystem::permissions(home.supportDir(), std::filesystem::perms::owner_all);
    status = jsonLine(runTessaron({"connection-status"}));
    EXPECT_EQ(status["paired"], false);
    EXPECT_TRUE(status["error"].is_string());

    // Paired by the older flow, VM stopped.
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    ASSERT_EQ(lima.run({"stop", "tessaron"}).exitCode, 0);
    pair("http://127.0.0.1:9", "mac-1", "token-1", std::nullopt);
    status = jsonLine(runTessaron({"connection-status"}));
    EXPECT_EQ(status["paired"], true);
    EXPECT_EQ(status["transport"], "legacy");
    EXPECT_EQ(status["vmState"], "Stopped");
    EXPECT_EQ(status["tunnelState"], "unknown");
    EXPECT_EQ(status["agentState"], "stopped");
    EXPECT_EQ(status["error"], "This pairing uses the older relay. Its tunnel status cannot be inspected by this version.");

    // Paired without a VM name.
    pair("http://127.0.0.1:9", "mac-1", "token-1", std::nullopt, std::nullopt);
    status = jsonLine(runTessaron({"connection-status"}));
    EXPECT_EQ(status["error"], "This pairing has no Linux server configured.");
    EXPECT_EQ(status["vmState"], "Unknown");

    // WireGuard pairing while another operation holds the VM lock exclusively: the
    // lock's message alone.
    pair("http://127.0.0.1:9", "mac-1", "token-1", "wireguard");
    {
        cli::VMResourceLockHold held(/*exclusive=*/true, /*create=*/true);
        status = jsonLine(runTessaron({"connection-status"}));
    }
    EXPECT_EQ(status["error"], "Another resource or connection operation is already running. Wait for it to finish.");
    EXPECT_EQ(status["vmState"], "Unknown");
    EXPECT_EQ(status["tunnelState"], "unknown");
    EXPECT_EQ(status["transport"], "wireguard");
}

TEST_F(TessaronProgram, ServerControlsGoThroughThePanel) {
    testing::PanelProcess panel;
    const auto mac = panel.createMachine("Studio");

    expectFailure(runTessaron({"server"}), "Use `tessaron server status`, `disconnect`, `connect`, or `restart --confirm`.");
    expectFailure(runTessaron({"server", "reboot"}),
                  "Use `tessaron server status`, `disconnect`, `connect`, or `restart --confirm`.");
    // Unpaired: status is the local report, no request; actions fail with not-paired.
    auto status = jsonLine(runTessaron({"server", "status"}));
    EXPECT_FALSE(status.contains("controlError"));
    expectFailure(runTessaron({"server", "connect"}), "This Mac is not paired. Run `tessaron pair` first.");

    pair(panel.base(), mac.machineId, mac.deviceToken, "wireguard", std::nullopt);
    const auto before = panel.requests().size();
    for (const std::vector<std::string>& words : {std::vector<std::string>{"server", "restart"},
                                                 {"server", "restart", "--confirm", "yes"}}) {
        expectFailure(runTessaron(words), "Restart interrupts every workload in this Linux server. Use --confirm to continue.");
    }
    EXPECT_EQ(panel.requests().size(), before) << "nothing sent without confirmation";

    // Actions print the panel's answer as received, each with a fresh request id.
    const auto disconnect = runTessaron({"server", "disconnect"});
    ASSERT_EQ(disconnect.exitCode, 0) << disconnect.standardError;
    EXPECT_EQ(json::parse(disconnect.standardOutput)["publishingPaused"], true);
    const auto connect = runTessaron({"server", "connect"});
    ASSERT_EQ(connect.exitCode, 0) << connect.standardError;
    EXPECT_EQ(json::parse(connect.standardOutput)["publishingPaused"], false);
    // The panel's refusal is the command's error, word for word.
    expectFailure(runTessaron({"server", "restart", "--confirm"}),
                  "Linux is not running on this Mac, so it cannot be restarted now.");

    std::vector<std::string> requestIds;
    for (const auto& request : panel.requests()) {
        if (!request.contains("body") || !request["body"].is_string()) continue;
        json::Json body;
        try {
            body = json::parse(request["body"].get<std::string>());
        } catch (const json::DecodingError&) {
            continue;
        }
        if (!body.is_object()) continue;
        if (body.contains("requestId") && body["requestId"].is_string()) requestIds.push_back(body["requestId"]);
    }
    ASSERT_EQ(requestIds.size(), 3u) << "connect, disconnect and the refused restart";
    EXPECT_NE(requestIds[0], requestIds[1]);
    EXPECT_EQ(requestIds[0].size(), 36u);

    // Status merges the panel's keys, keeping the local vmState.
    status = jsonLine(runTessaron({"server", "status"}));
    EXPECT_EQ(status["paired"], true);
    EXPECT_EQ(status["vmState"], "Unknown");
    EXPECT_FALSE(status.contains("controlError")) << status.dump();
    EXPECT_TRUE(status.contains("publishingPaused"));

    // A panel answering with an array, or not at all: still status 0, with controlError.
    panel.injectFault({{"path", "/api/tessaron/agent/control"}, {"status", 200}, {"body", json::Json::array({1})}, {"times", 1}});
    status = jsonLine(runTessaron({"server", "status"}));
    EXPECT_EQ(status["controlError"], "Invalid panel status.");
    // An answer that would drive the terminal is printed escaped, its line feeds too unless they
    // are white space in JSON.
    const std::vector<std::pair<std::string, std::string>> answers = {
        {"\x1b[2J\x1b]0;owned\x07\n{}", "\\x1B[2J\\x1B]0;owned\\x07\\n{}\n"},
        {"{\"a\": \"\u202e\"\n}", "{\"a\": \"\\u202E\"\n}\n"},
    };
    for (const auto& [body, printed] : answers) {
        panel.injectFault({{"path", "/api/tessaron/agent/control"}, {"status", 200}, {"body", body}, {"times", 1}});
        const auto hostile = runTessaron({"server", "connect"});
        EXPECT_EQ(hostile.exitCode, 0) << hostile.standardError;
        EXPECT_EQ(hostile.standardOutput, printed);
    }
    // A run the application released (a session of its own and a time limit) ends at its limit
    // when the panel does not answer in time, and says so.
    panel.injectFault({{"path", "/api/tessaron/agent/control"}, {"delayMs", 20000}, {"times", 1}});
    testing::ProgramEnvironment released;
    released.variables[releasedTimeLimitVariable] = "1000";
    const auto started = std::chrono::steady_clock::now();
    const auto cut = testing::runProgram("/usr/bin/setsid", {"-w", testing::tessaronPath().string(), "server", "connect"},
                                         released, 60);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(cut.standardError.starts_with("tessaron: The control panel did not respond in time.\n"))
        << cut.standardError;
    // Signalled alone, it abandons the request at once: its message comes well before a group's
    // SIGKILL, every time.
    for (int i = 0; i < 4; ++i) {
        panel.injectFault({{"path", "/api/tessaron/agent/control"}, {"delayMs", 20000}, {"times", 1}});
        EXPECT_EQ(runReleased({"server", "connect"}, "60000", "sleep 0.3", "kill $run; sleep 0.25; kill -KILL -$run")
                      .standardOutput,
                  "tessaron: The control panel did not respond in time.\n");
    }
    panel.kill();
    status = jsonLine(runTessaron({"server", "status"}));
    EXPECT_TRUE(status["controlError"].is_string());
    EXPECT_EQ(runTessaron({"server", "connect"}).exitCode, 1);
}

TEST_F(TessaronProgram, VMCommandsDriveTheOneVM) {
    expectFailure(runTessaron({"vm"}), "Use `tessaron vm start`, `stop`, `status`, `shell`, `resources`, `listeners`, or `resize`.");
    expectFailure(runTessaron({"vm", "reboot"}), "Unknown VM action `reboot`. ");
    expectFailure(runTessaron({"vm", "resize", "--cpus", "2"}), "Missing required option --memory-gib.");
    expectFailure(runTessaron({"vm", "resize", "--cpus", "2", "--memory-gib", "3", "--restart", "now"}),
                  "Invalid --restart: is a flag, without a value.");

    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    lima.clearCalls();
    auto run = runTessaron({"vm", "status"});
    EXPECT_EQ(run.standardOutput, "Running\n");

    // A running VM is not resized without --restart, and is left untouched.
    run = runTessaron({"vm", "resize", "--cpus", "2", "--memory-gib", "3"});
    EXPECT_EQ(run.exitCode, 1);
    for (const auto& call : lima.calls()) EXPECT_NE(call.front(), "edit");

    auto report = jsonLine(runTessaron({"vm", "resize", "--cpus", "2", "--memory-gib", "3", "--restart"}));
    EXPECT_EQ(report["cpu"], 2);
    EXPECT_EQ(report["memoryGiB"], 3.0);
    EXPECT_EQ(report["state"], "Running");
    EXPECT_EQ(report["bounds"]["minCPU"], 1);
    EXPECT_EQ(report["bounds"]["minMemoryGiB"], 2);
    EXPECT_EQ(jsonLine(runTessaron({"vm", "resources"})), report);
    // The limits are those of the Mac the hardware check sees: a stand-in 8-CPU, 16 GiB
    // Mac keeps 2 CPUs and 4 GiB whatever this machine has.
    testing::ProgramEnvironment standinMac;
    standinMac.variables["TESSARON_STANDIN_HARDWARE"] =
        R"({"architecture":"arm64","chipName":"Apple M3","modelIdentifier":"Mac15,3","logicalCPUCount":8,)"
        R"("memoryBytes":17179869184,"operatingSystemMajorVersion":14})";
    EXPECT_EQ(jsonLine(runTessaron({"vm", "resources"}, standinMac))["bounds"],
              json::parse(R"({"maxCPU":6,"maxMemoryGiB":12,"minCPU":1,"minMemoryGiB":2})"));

    // stop records the wish before taking the lock, then waits for a status read that holds
    // it for 3 s and stops the VM once it lets go. The wish it finds, cut short and open to
    // others (a restored backup), is replaced.
    const auto intentFile = home.supportDir() / "power-intent.json";
    testing::writeFile(intentFile, R"({"desired":"runn)");
    ASSERT_EQ(::chmod(intentFile.c_str(), 0644), 0);
    {
        auto held = std::make_unique<cli::VMResourceLockHold>(/*exclusive=*/false, /*create=*/true);
        std::string wishWhileHeld, stateWhileHeld;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            for (int i = 0; i < 100 && !std::filesystem::exists(intentFile); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (std::filesystem::exists(intentFile)) wishWhileHeld = testing::readFile(intentFile);
            stateWhileHeld = runTessaron({"vm", "status"}).standardOutput;
            held.reset();
        });
        const auto start = std::chrono::steady_clock::now();
        run = runTessaron({"vm", "stop"});
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        reader.join();
        EXPECT_EQ(run.exitCode, 0) << run.standardError;
        EXPECT_NE(wishWhileHeld.find("\"stopped\""), std::string::npos) << wishWhileHeld;
        EXPECT_EQ(stateWhileHeld, "Running\n");
    }
    EXPECT_EQ(runTessaron({"vm", "status"}).standardOutput, "Stopped\n");
    expectFailure(runTessaron({"vm", "listeners"}), "Your Linux server is not running. Start it to check its app list.");

    // A wish that cannot be recorded (a link in its place) is said; the VM starts all the same.
    std::filesystem::remove(intentFile);
    std::filesystem::create_symlink(home.path() / "elsewhere.json", intentFile);
    run = runTessaron({"vm", "start"});
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    const std::string unrecorded =
        "tessaron: Could not record that the VM should be running. Could not safely read power-intent.json. It still "
        "starts the VM as asked, but the connection helper will not know to keep it running.\n";
    EXPECT_EQ(run.standardError.rfind(unrecorded, 0), 0u) << "first, before limactl's own progress: " << run.standardError;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "elsewhere.json"));
    std::filesystem::remove(intentFile);
    run = runTessaron({"vm", "listeners"});
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(json::parse(run.standardOutput)["available"], true);

    // The shell has the caller's own streams: in a pipeline it ends as soon as its reader goes,
    // read whole it delivers everything, and a failing command is the program's failure.
    for (const std::string shell : {"ssh", "vm shell"}) {
        SCOPED_TRACE(shell);
        const std::string tessaron = "'" + testing::tessaronPath().string() + "' " + shell;
        run = testing::runProgram("/bin/sh", {"-c", tessaron + " yes | head -n 1"}, {}, 60);
        EXPECT_EQ(run.exitCode, 0) << "ended by itself, not at the time-out";
        EXPECT_EQ(run.standardOutput, "y\n");
        run = testing::runProgram("/bin/sh", {"-c", tessaron + " sh -c 'seq 200000; echo last >&2'"}, {}, 60);
        EXPECT_EQ(run.exitCode, 0) << run.standardError;
        EXPECT_EQ(std::count(run.standardOutput.begin(), run.standardOutput.end(), '\n'), 200000);
        EXPECT_EQ(run.standardOutput.substr(run.standardOutput.size() - 7), "200000\n");
        EXPECT_EQ(run.standardError, "last\n");
        run = testing::runProgram("/bin/sh", {"-c", tessaron + " sh -c 'exit 3'"}, {}, 60);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.standardError, "tessaron: limactl exited with status 3.\n");
    }

    // A time limit typed by hand, in a job of a shell with job control, is not a released run's:
    // the start takes the time it takes, and the job's reader ends normally.
    ASSERT_EQ(lima.run({"stop", "tessaron"}).exitCode, 0);
    lima.writeFaults(R"([{"command": "start", "effect": "delay", "seconds": 3}])");
    run = testing::runProgram("/bin/bash", {"-c", "set -m; TESSARON_TIME_LIMIT_MS=1000 '" + testing::tessaronPath().string() +
                                                      "' vm start 2>&1 | (cat; echo the reader ended)"},
                              {}, 60);
    lima.writeFaults("[]");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.standardOutput.ends_with("the reader ended\n")) << run.standardOutput;
    EXPECT_EQ(run.standardOutput.find("did not respond"), std::string::npos) << run.standardOutput;
    EXPECT_EQ(runTessaron({"vm", "status"}).standardOutput, "Running\n");

    // A released start whose limactl hangs and takes SIGTERM without ending, as does what it
    // started, however the run is ended: both get SIGTERM, limactl is killed before the group is,
    // the failure is delivered, nothing is left, and the lock is free for the next start.
    const std::string mark = (tools / "mark").string();
    testing::StandinLimaHome::writeShim(tools.path(), "limactl",
                                        "#!/bin/sh\n(trap 'echo CHILD >> " + mark + "' TERM; : > " + mark +
                                            ".child; while :; do sleep 0.05; done) &\nuntil [ -e " + mark +
                                            ".child ]; do sleep 0.01; done\ntrap 'echo TERM >> " + mark + "' TERM INT\necho $$ > " + mark +
                                            ".pid\nwhile :; do sleep 0.05; done\n");
    for (const std::string ending : {":" /* its own limit */, "kill $run", "kill -INT $run",
                                     "kill -- -$run; sleep 1; kill -KILL -- -$run" /* the application's time-out */}) {
        SCOPED_TRACE(ending);
        std::filesystem::remove(mark);
        std::filesystem::remove(mark + ".pid");
        std::filesystem::remove(mark + ".child");
        run = runReleased({"vm", "start", "--limactl", (tools / "limactl").string()}, ending == ":" ? "1500" : "60000",
                          "until [ -s " + mark + ".pid ]; do sleep 0.02; done", ending);
        EXPECT_EQ(run.standardOutput, "tessaron: \u201climactl\u201d did not respond in time.\n");
        const std::string marks = testing::readFile(mark);
        EXPECT_NE(marks.find("TERM"), std::string::npos) << "limactl had its SIGTERM";
        EXPECT_NE(marks.find("CHILD"), std::string::npos) << "what it started had one too";
        EXPECT_TRUE(testing::processEnds(static_cast<pid_t>(std::stol(testing::readFile(mark + ".pid")))));
        EXPECT_EQ(runTessaron({"vm", "start"}).exitCode, 0);
    }
    EXPECT_EQ(lima.run({"delete", "-f", "tessaron"}).exitCode, 0);
}

}  // namespace
}  // namespace tessaron
