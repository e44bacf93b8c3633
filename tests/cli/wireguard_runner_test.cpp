// The WireGuard runner against a scripted panel and a small model of limactl: the
// provisioning request and its refusals, the lines of the loop, the "turned off" passes,
// the machine removal, the listener report and the SSH acknowledgement.

#include "cli/this_mac_removal.h"
#include "cli/vm_resource_lock.h"
#include "cli/wireguard_runner.h"
#include "host/agent_configuration.h"
#include "host/device_credential_store.h"
#include "host/json.h"
#include "host/pairing_store.h"
#include "panel/receipt_store.h"
#include "support/fake_command_runner.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace tessaron::cli {
namespace {
using testing::FakeCommandRunner;
using testing::ScriptedHttpServer;
using Reply = FakeCommandRunner::Reply;
using Argv = std::vector<std::string>;

constexpr std::uint64_t GiB = 1ULL << 30;
constexpr const char* guestKey = "hqObNZSe+fl+AuYK1ywlAOk3rt1in4bEuRl3/15cFyk=";

// limactl as far as the runner drives it. `failures` replaces the answer of an
// operation ("status", "start", "stop", "delete", "init", "apply", "listeners", "ssh",
// "account") while it holds replies.
struct VMModel {
    std::string state = "Running";
    std::string bootId = "0b1b7a52-8d1e-4a57-9a52-6f2f0c0a0001";
    std::int64_t cpus = 4;
    std::uint64_t memory = 6 * GiB + 512 * (1ULL << 20);
    bool deleted = false;
    std::string listenerReport = R"({"available":true,"truncated":false,"listeners":[{"protocol":"tcp","port":8080,"binding":"all"}]})";
    std::string sshAnswer = R"({"success":true,"addedKeys":1})";
    std::string applied;
    std::map<std::string, std::vector<Reply>> failures;
    std::vector<std::string> operations;
    std::function<void(const std::string& operation)> observe;  // called as each operation runs

    std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();

    VMModel() {
        runner->setResponder([this](const FakeCommandRunner::Call& call) { return answer(call.arguments); });
    }

    std::optional<Reply> failure(const std::string& operation) {
        operations.push_back(operation);
        if (observe) observe(operation);
        auto found = failures.find(operation);
        if (found == failures.end() || found->second.empty()) return std::nullopt;
        Reply reply = found->second.front();
        found->second.erase(found->second.begin());
        return reply;
    }

    Reply answer(const Argv& a) {
        const auto is = [&](std::size_t i, const std::string& word) { return a.size() > i && a[i] == word; };
        if (is(0, "list") && is(3, "{{.Status}}")) {
            if (auto f = failure("status")) return *f;
            return Reply::output(state + "\n");
        }
        if (is(0, "list") && is(2, "--json"))
            return Reply::output(json::encode({{"status", state}, {"cpus", cpus}, {"memory", memory}}));
        if (is(0, "start")) {
            if (auto f = failure("start")) return *f;
            state = "Running";
            bootId.back() = bootId.back() == '9' ? '0' : static_cast<char>(bootId.back() + 1);
            return Reply::output("");
        }
        if (is(0, "stop")) {
            if (auto f = failure("stop")) return *f;
            if (state != "Running") return Reply::failure(1, "level=fatal msg=\"not running\"");
            state = "Stopped";
            return Reply::output("");
        }
        if (is(0, "delete")) {
            if (auto f = failure("delete")) return *f;
            deleted = true;
            return Reply::output("");
        }
        if (is(0, "shell")) {
            if (state != "Running") return Reply::failure(1, "level=fatal msg=\"instance is not running\"");
            if (is(3, "cat")) return Reply::output(bootId + "\n");
            if (is(3, "id")) {
                if (auto f = failure("account")) return *f;
                return Reply::output("tessa\n");
            }
            if (is(4, "sh")) return Reply::output("");
            if (is(4, "python3") && is(7, "init")) {
                if (auto f = failure("init")) return *f;
                return Reply::output(json::encode({{"publicKey", guestKey}}) + "\n");
            }
            if (is(4, "python3") && is(7, "apply")) {
                if (auto f = failure("apply")) return *f;
                applied = a.at(8);
                return Reply::output(R"({"tunnelState":"connected","handshakeAt":1800000000})" "\n");
            }
            if (is(4, "-n") && a.size() == 8) {
                if (auto f = failure("listeners")) return *f;
                return Reply::output(listenerReport + "\n");
            }
            if (is(4, "-n") && a.size() == 10) {
                if (auto f = failure("ssh")) return *f;
                return Reply::output(sshAnswer + "\n");
            }
        }
        ADD_FAILURE() << "unexpected limactl call: " << json::encode(a);
        return Reply::failure(99, "unexpected call");
    }
};

// A panel whose answers the test sets per path; everything is recorded.
struct Panel {
    using Answer = std::function<ScriptedHttpServer::Response(const json::Json& body)>;
    std::mutex mutex;
    std::map<std::string, Answer> answers;
    ScriptedHttpServer server{[this](const ScriptedHttpServer::Request& request) {
        Answer answer;
        {
            std::lock_guard lock(mutex);
            auto found = answers.find(request.target);
            if (found != answers.end()) answer = found->second;
        }
        json::Json body;
        try {
            body = json::parse(request.body);
        } catch (const std::exception&) {
        }
        if (!answer) return ScriptedHttpServer::Response{404, R"({"error":"Not found."})", {}};
        return answer(body);
    }};

    Panel() {
        set("/api/tessaron/agent/network", [](const json::Json&) {
            return ScriptedHttpServer::Response{200, R"({"address":"10.77.0.2/32"})", {}};
        });
        set("/api/tessaron/agent/commands", [](const json::Json&) {
            return ScriptedHttpServer::Response{200, R"({"command":null})", {}};
        });
        set("/api/tessaron/agent/listeners", [](const json::Json&) { return ScriptedHttpServer::Response{200, "{}", {}}; });
        set("/api/tessaron/agent/ssh", [](const json::Json&) {
            return ScriptedHttpServer::Response{200, R"({"needsApply":false})", {}};
        });
        set("/api/tessaron/agent/resources", [](const json::Json&) {
            return ScriptedHttpServer::Response{200, R"({"command":null})", {}};
        });
    }
    void set(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex);
        answers[path] = std::move(answer);
    }
    std::vector<ScriptedHttpServer::Request> requests(const std::string& path) const {
        std::vector<ScriptedHttpServer::Request> matching;
        for (auto& request : server.requests())
            if (request.target == path) matching.push_back(request);
        return matching;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> all;
        for (auto& request : server.requests()) all.push_back(request.target);
        return all;
    }
};

struct Fixture {
    testing::TempHome home;
    VMModel vm;
    Panel panel;
    std::vector<std::string> lines;
    double now = 1'800'000'010;

    AgentConfiguration configuration(const std::string& control = "") const {
        AgentConfiguration c;
        c.machineID = "mac-1";
        c.controlURL = *Url::parse(control.empty() ? panel.server.base() : control);
        c.localHost = "127.0.0.1";
        c.vmName = "tessaron";
        c.transport = "wireguard";
        return c;
    }
    WireGuardRunner runner(const AgentConfiguration& c) {
        WireGuardRunnerSettings settings;
        settings.passInterval = std::chrono::milliseconds(1);
        settings.printLine = [this](const std::string& line) { lines.push_back(line); };
        settings.makeVM = [this](const std::string& name) { return LimaManager(name, "/opt/lima/bin/limactl", vm.runner); };
        settings.now = [this] { return now; };
        return WireGuardRunner(c, "device-token", settings);
    }
    WireGuardRunner runner() { return runner(configuration()); }
    void setIntent(const std::string& desired) { VMPowerIntentFileStore::forThisMac().save({desired, 1.0}); }
    void pair() const {
        AgentConfigurationStore::save(configuration());
        DeviceCredentialStore::save("device-token", "mac-1");
    }
};

const ScriptedHttpServer::Response removedAndDeleted{410, R"({"code":"machine_removed","deleteServer":true})", {}};

std::string errorText(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& error) {
        return error.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return "";
}

// The VM lock is free again: an exclusive hold succeeds.
void expectLockFree() {
    EXPECT_NO_THROW(VMResourceLockHold(true, true));
}

// ---------------------------------------------------------------------------------------
// Provisioning

TEST(WireGuardProvisioning, RegistersKeyAndAllocationAndAppliesThePanelAnswer) {
    Fixture f;
    EXPECT_EQ(f.runner().provisionOnce(), R"({"tunnelState":"connected","handshakeAt":1800000000})");
    const auto requests = f.panel.requests("/api/tessaron/agent/network");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer device-token");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    const json::Json body = json::parseObject(requests[0].body);
    EXPECT_EQ(body, json::parse(R"({"machineId":"mac-1","publicKey":"hqObNZSe+fl+AuYK1ywlAOk3rt1in4bEuRl3/15cFyk=",
                                   "allocation":{"cpu":4,"memoryGiB":6.5}})"));
    EXPECT_EQ(f.vm.applied, R"({"address":"10.77.0.2/32"})");  // the answer, whole
    expectLockFree();

    // Whole GiB go out as a number with a fraction; a trailing slash does not double.
    f.vm.memory = 6 * GiB;
    f.runner(f.configuration(f.panel.server.base() + "/")).provisionOnce();
    const auto again = f.panel.requests("/api/tessaron/agent/network");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(again[1].body.find("\"memoryGiB\":6.0"), std::string::npos) << again[1].body;
}

TEST(WireGuardProvisioning, ControlURLAndVMNameChecksComeFirst) {
    Fixture f;
    const std::string port = std::to_string(f.panel.server.port());
    for (const std::string& url : std::vector<std::string>{"http://example.com", "http://10.0.0.1:" + port, "ftp://127.0.0.1:" + port,
                                  "HTTP://127.0.0.1:" + port, "http://127.0.0.2:" + port, "wss://127.0.0.1:" + port}) {
        EXPECT_EQ(errorText([&] { f.runner(f.configuration(url)).provisionOnce(); }), "The control server must use HTTPS.")
            << url;
        expectLockFree();
    }
    EXPECT_TRUE(f.vm.runner->calls().empty());
    for (const std::string& url : std::vector<std::string>{"http://localhost:" + port, "http://127.0.0.1:" + port})
        EXPECT_NO_THROW(f.runner(f.configuration(url)).provisionOnce()) << url;
    EXPECT_TRUE(WireGuardRunner::isAllowedControlURL(*Url::parse("http://[::1]:8080")));
    EXPECT_TRUE(WireGuardRunner::isAllowedControlURL(*Url::parse("https://panel.example.net")));

    AgentConfiguration noVM = f.configuration();
    noVM.vmName.reset();
    EXPECT_EQ(errorText([&] { f.runner(noVM).provisionOnce(); }),
              "WireGuard requires the Tessaron Linux VM. Run tessaron onboard.");
    expectLockFree();
}

TEST(WireGuardProvisioning, AnythingButA200IsARefusal) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {201, R"({"error":"Use the new endpoint."})", "Use the new endpoint."},
        {204, "", "The control server rejected network provisioning."},
        {500, R"({"error":"The relay is full."})", "The relay is full."},
        {403, "<html>denied</html>", "The control server rejected network provisioning."},
        {410, R"({"code":"machine_removed","deleteServer":false,"error":"This Mac was removed."})", "This Mac was removed."},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.panel.set("/api/tessaron/agent/network",
                    [&](const json::Json&) { return ScriptedHttpServer::Response{c.status, c.body, {}}; });
        EXPECT_EQ(errorText([&] { f.runner().provisionOnce(); }), c.expected) << c.status;
        EXPECT_TRUE(f.vm.applied.empty());
        expectLockFree();
    }
    // A redirect is not followed.
    Fixture f;
    f.panel.set("/api/tessaron/agent/network", [&](const json::Json&) {
        return ScriptedHttpServer::Response{302, "", {{"Location", f.panel.server.base() + "/elsewhere"}}};
    });
    EXPECT_EQ(errorText([&] { f.runner().provisionOnce(); }), "The control server rejected network provisioning.");
    EXPECT_TRUE(f.panel.requests("/elsewhere").empty());
}

TEST(WireGuardProvisioning, AStoppedVMIsStartedUnlessTurnedOffByRequest) {
    {
        Fixture f;  // no saved wish
        f.vm.state = "Stopped";
        EXPECT_NO_THROW(f.runner().provisionOnce());
        EXPECT_EQ(f.vm.state, "Running");
    }
    {
        Fixture f;
        f.setIntent("running");
        f.vm.state = "Stopped";
        EXPECT_NO_THROW(f.runner().provisionOnce());
        EXPECT_EQ(f.vm.state, "Running");
    }
    {
        Fixture f;
        f.setIntent("stopped");
        f.vm.state = "Stopped";
        EXPECT_EQ(errorText([&] { f.runner().provisionOnce(); }), "Your Linux server is turned off. Start it to publish again.");
        EXPECT_EQ(f.vm.state, "Stopped");
        EXPECT_TRUE(f.panel.paths().empty());
        expectLockFree();
    }
    {
        Fixture f;  // the status cannot be read: the start is tried, and its error is what fails
        f.vm.failures["status"] = {Reply::launchFailure("The file \u201climactl\u201d doesn\u2019t exist.")};
        f.vm.failures["start"] = {Reply::failure(1)};
        EXPECT_EQ(errorText([&] { f.runner().provisionOnce(); }), "limactl exited with status 1.");
        expectLockFree();
    }
    {
        Fixture f;  // a damaged wish counts as none
        std::filesystem::create_directories(VMPowerIntentFileStore::forThisMac().url().parent_path());
        testing::writeFile(VMPowerIntentFileStore::forThisMac().url(), "not json");
        ::chmod(VMPowerIntentFileStore::forThisMac().url().c_str(), 0600);
        f.vm.state = "Stopped";
        EXPECT_NO_THROW(f.runner().provisionOnce());
        EXPECT_EQ(f.vm.state, "Running");
    }
}

TEST(WireGuardProvisioning, TheLockIsSharedAndABusyLockFailsThePass) {
    Fixture f;
    {
        VMResourceLockHold shared(false, true);
        EXPECT_NO_THROW(f.runner().provisionOnce());
    }
    VMResourceLockHold exclusive(true, true);
    EXPECT_EQ(errorText([&] { f.runner().provisionOnce(); }),
              "Another resource or connection operation is already running. Wait for it to finish.");
}

// ---------------------------------------------------------------------------------------
// The loop

// Runs the loop until the commands endpoint was polled `passes` times (or the loop ends).
void runPasses(Fixture& f, WireGuardRunner runner, int passes) {
    std::stop_source stop;
    auto polls = std::make_shared<std::atomic<int>>(0);
    Panel::Answer commands;
    {
        std::lock_guard lock(f.panel.mutex);
        commands = f.panel.answers["/api/tessaron/agent/commands"];
    }
    f.panel.set("/api/tessaron/agent/commands", [commands, polls, passes, &stop](const json::Json& body) {
        if (body.value("action", "") == "poll" && ++*polls >= passes) stop.request_stop();
        return commands(body);
    });
    std::thread loop([&] { runner.runForever(stop.get_token()); });
    loop.join();
}

TEST(WireGuardLoop, LinesArePrintedOnlyWhenTheyChange) {
    Fixture f;
    // Passes 1 and 2 fail everywhere, pass 3 succeeds, pass 4 fails again.
    int networkCalls = 0, commandPolls = 0, resourcePolls = 0;
    f.panel.set("/api/tessaron/agent/network", [&](const json::Json&) {
        ++networkCalls;
        if (networkCalls == 3) return ScriptedHttpServer::Response{200, "{}", {}};
        return ScriptedHttpServer::Response{503, R"({"error":"Relay unavailable."})", {}};
    });
    f.panel.set("/api/tessaron/agent/commands", [&](const json::Json&) {
        ++commandPolls;
        if (commandPolls == 3) return ScriptedHttpServer::Response{200, R"({"command":null})", {}};
        return ScriptedHttpServer::Response{500, R"({"error":"Queue offline."})", {}};
    });
    f.panel.set("/api/tessaron/agent/resources", [&](const json::Json&) {
        ++resourcePolls;
        if (resourcePolls == 3) return ScriptedHttpServer::Response{200, R"({"command":null})", {}};
        return ScriptedHttpServer::Response{500, R"({"error":"Resources offline."})", {}};
    });
    runPasses(f, f.runner(), 5);  // (pass 5 ends after its command step, and repeats pass 4's lines)
    EXPECT_EQ(f.lines, (std::vector<std::string>{
                           "Network reconnect pending: Relay unavailable.",
                           "Server control pending: Queue offline.",
                           "Resource change pending: Resources offline.",
                           // pass 3: the guest answered a handshake 10 s old
                           "WireGuard connected. Published services use the relay; ordinary outbound traffic uses your "
                           "internet connection.",
                           // pass 4
                           "Network reconnect pending: Relay unavailable.",
                           "Server control pending: Queue offline.",
                           "Resource change pending: Resources offline.",
                       }));
}

TEST(WireGuardLoop, WhatThePanelAndLimactlSayIsEscapedInTheLines) {
    Fixture f;
    f.panel.set("/api/tessaron/agent/network", [](const json::Json&) {
        return ScriptedHttpServer::Response{503, R"({"error":"\u001b[2J\u001b]0;owned\u0007"})", {}};
    });
    // The first status read is provisioning's (a failure there only means "start it").
    f.vm.failures["status"] = {Reply::failure(1), Reply::failure(1, "level=fatal msg=\"\x1b[31mred\r\x9b\"\n")};
    runPasses(f, f.runner(), 1);
    EXPECT_EQ(f.lines, (std::vector<std::string>{
                           "Network reconnect pending: \\x1B[2J\\x1B]0;owned\\x07",
                           "Server control pending: level=fatal msg=\"\\x1B[31mred\\r\\x9B\"",
                       }));
}

TEST(WireGuardLoop, PassesAreFifteenSecondsApartUnlessATestShortensThem) {
    EXPECT_EQ(WireGuardRunnerSettings{}.passInterval, std::chrono::seconds(15));
    // A stop request cuts the pause short.
    Fixture f;
    WireGuardRunnerSettings settings;
    settings.printLine = [](const std::string&) {};
    settings.makeVM = [&f](const std::string& name) { return LimaManager(name, "/opt/lima/bin/limactl", f.vm.runner); };
    std::stop_source stop;
    std::thread loop([&] { WireGuardRunner(f.configuration(), "device-token", settings).runForever(stop.get_token()); });
    ASSERT_TRUE([&] {
        for (int i = 0; i < 400 && f.panel.requests("/api/tessaron/agent/resources").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return !f.panel.requests("/api/tessaron/agent/resources").empty();
    }());
    stop.request_stop();
    loop.join();  // returns long before the 15 s pause would end
    EXPECT_EQ(f.panel.requests("/api/tessaron/agent/commands").size(), 1u);
}

TEST(WireGuardLoop, AnOldHandshakeMeansWaiting) {
    Fixture f;
    f.now = 1'800'000'180;  // the guest's handshake is exactly 180 s old
    runPasses(f, f.runner(), 2);
    EXPECT_EQ(f.lines, (std::vector<std::string>{"Guest networking configured. Waiting for the relay handshake\u2026"}));
}

TEST(WireGuardLoop, TurnedOffByRequestOnlyServerCommandsRun) {
    Fixture f;
    f.setIntent("stopped");
    f.vm.state = "Stopped";
    runPasses(f, f.runner(), 3);
    EXPECT_EQ(f.lines, (std::vector<std::string>{"Linux is turned off by request. Waiting for a start command."}));
    EXPECT_EQ(f.panel.paths(), (std::vector<std::string>(3, "/api/tessaron/agent/commands")));
    for (const auto& request : f.panel.requests("/api/tessaron/agent/commands")) {
        const json::Json body = json::parseObject(request.body);
        EXPECT_EQ(body["vmState"], "Stopped");
        EXPECT_TRUE(body["bootId"].is_null());
        EXPECT_EQ(body["powerIntent"], "stopped");
    }
    EXPECT_EQ(f.vm.state, "Stopped");
    for (const std::string& operation : f.vm.operations) EXPECT_EQ(operation, "status");
}

TEST(WireGuardLoop, WithoutAVMOnlyProvisioningComplains) {
    Fixture f;
    AgentConfiguration noVM = f.configuration();
    noVM.vmName.reset();
    std::stop_source stop;
    std::thread loop([&] { f.runner(noVM).runForever(stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
    loop.join();
    EXPECT_EQ(f.lines, (std::vector<std::string>{"Network reconnect pending: WireGuard requires the Tessaron Linux VM. Run "
                                                 "tessaron onboard."}));
    EXPECT_TRUE(f.panel.paths().empty());
    EXPECT_TRUE(f.vm.runner->calls().empty());
}

// ---------------------------------------------------------------------------------------
// Removal

// What agent.json holds when the removal comes: the helper's own pairing; a new pairing of
// this Mac (another machine ID, the same VM), saved before the removal or while it changes the
// VM; or nothing.
TEST(WireGuardLoop, ARemovedMacStopsOrDeletesItsVMForgetsThePairingAndEnds) {
    for (const bool deleteServer : {true, false}) {
        for (const std::string saved : {"its own pairing", "a new pairing", "a new pairing during the removal", "none"}) {
            SCOPED_TRACE(saved + (deleteServer ? ", deleting the server" : ", keeping it"));
            Fixture f;
            f.pair();
            const json::Json removal = {{"code", "machine_removed"}, {"deleteServer", deleteServer}, {"error", "Removed."}};
            f.panel.set("/api/tessaron/agent/commands",
                        [&](const json::Json&) { return ScriptedHttpServer::Response{410, json::encode(removal), {}}; });
            // A deletion is recorded for this pairing before the VM is touched, until the pairing
            // is forgotten; a removal that keeps the server leaves no earlier record in place.
            const auto record = f.home.supportDir() / "removal.json";
            const std::string earlierRecord =
                R"({"controlURL":"https://panel.example","machineID":"mac-0","vmName":"tessaron","deleteServer":true})";
            testing::writeFile(record, earlierRecord);
            std::filesystem::permissions(record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

            AgentConfiguration newPairing = f.configuration();
            newPairing.machineID = "mac-2";
            if (saved == "a new pairing") PairingStore::save(newPairing, "new-token");
            if (saved == "none") AgentConfigurationStore::forget();
            std::thread pairing;
            std::atomic<bool> done{false};
            std::optional<json::Json> recordedAtStop;
            f.vm.observe = [&](const std::string& operation) {
                if (operation != "stop") return;
                recordedAtStop = std::filesystem::exists(record) ? json::parse(testing::readFile(record)) : nullptr;
                if (saved != "a new pairing during the removal") return;
                // Given a moment to finish, which it takes only once the removal has ended.
                pairing = std::thread([&] {
                    PairingStore::save(newPairing, "new-token");
                    done = true;
                });
                for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            };
            std::stop_source never;
            f.runner().runForever(never.get_token());  // returns by itself
            if (pairing.joinable()) pairing.join();

            // Nothing after the command step of the ending pass.
            EXPECT_TRUE(f.panel.requests("/api/tessaron/agent/listeners").empty());
            if (saved == "its own pairing" || saved == "a new pairing during the removal") {
                const json::Json thisPairing = {{"controlURL", f.configuration().controlURL.absoluteString()},
                                                {"machineID", "mac-1"},
                                                {"vmName", "tessaron"},
                                                {"deleteServer", true}};
                EXPECT_EQ(recordedAtStop, deleteServer ? thisPairing : json::Json(nullptr));
                EXPECT_FALSE(std::filesystem::exists(record));
                EXPECT_EQ(f.vm.state, "Stopped");
                EXPECT_EQ(f.vm.deleted, deleteServer);
                ASSERT_EQ(f.lines.size(), 3u);
                EXPECT_EQ(f.lines[1], deleteServer ? removedAndDeletedLine : removedAndKeptLine);
                EXPECT_EQ(f.lines[2], "Tessaron is back to its pairing screen. Connect this Mac again to start over.");
            } else {
                // Nothing was touched, recorded or forgotten.
                EXPECT_FALSE(recordedAtStop) << "the VM was stopped";
                EXPECT_FALSE(f.vm.deleted);
                EXPECT_EQ(testing::readFile(record), earlierRecord);
                EXPECT_EQ(f.lines, (std::vector<std::string>{f.lines.at(0), pairingReplacedLine}));
            }
            if (saved == "its own pairing" || saved == "none") {
                EXPECT_FALSE(std::filesystem::exists(AgentConfigurationStore::defaultURL()));
                EXPECT_EQ(std::filesystem::exists(DeviceCredentialStore::headlessURL()), saved == "none");
            } else {
                EXPECT_EQ(AgentConfigurationStore::load(), newPairing);
                EXPECT_EQ(DeviceCredentialStore::load("mac-2"), "new-token");
            }
        }
    }
}

TEST(WireGuardLoop, TheRemovalWaitsForAUsersVMCommandAndHoldsTheLockWhileChangingTheVM) {
    Fixture f;
    f.pair();
    // A user's resize takes the VM lock as the removal goes out, and keeps it for 400 ms.
    std::unique_ptr<VMResourceLockHold> resize;
    std::atomic<bool> taken{false}, released{false};
    std::thread user;
    f.panel.set("/api/tessaron/agent/commands", [&](const json::Json&) {
        if (!taken.exchange(true)) {
            resize = std::make_unique<VMResourceLockHold>(true, true);
            user = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                released = true;
                resize.reset();
            });
        }
        return removedAndDeleted;
    });
    std::vector<std::string> changes;
    f.vm.observe = [&](const std::string& operation) {
        if (operation != "stop" && operation != "delete") return;
        const bool locked = !errorText([] { VMResourceLockHold(false, true); }).empty();  // not even for a reader
        changes.push_back(operation + (released ? " after the resize" : " during the resize") +
                          (locked ? ", locked" : ", unlocked"));
    };
    std::stop_source never;
    f.runner().runForever(never.get_token());
    user.join();
    EXPECT_EQ(changes, (std::vector<std::string>{"stop after the resize, locked", "delete after the resize, locked"}));
    EXPECT_TRUE(f.vm.deleted);
    expectLockFree();
}

TEST(WireGuardLoop, AStopWhileTheRemovalWaitsForTheLockEndsTheLoopAndForgetsNothing) {
    Fixture f;
    f.pair();
    std::unique_ptr<VMResourceLockHold> user;  // a user's command that outlasts the helper
    std::stop_source stop;
    f.panel.set("/api/tessaron/agent/commands", [&](const json::Json&) {
        if (!user) user = std::make_unique<VMResourceLockHold>(true, true);
        stop.request_stop();
        return removedAndDeleted;
    });
    const auto begin = std::chrono::steady_clock::now();
    f.runner().runForever(stop.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, VMResourceOperationLock::userCommandWait / 2);
    EXPECT_FALSE(f.vm.deleted);
    EXPECT_EQ(f.vm.state, "Running");
    EXPECT_TRUE(std::filesystem::exists(AgentConfigurationStore::defaultURL()));
}

TEST(WireGuardLoop, AFailedRemovalForgetsNothingAndIsRetried) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> arrange;
        std::string pending;
        std::function<void(Fixture&)> mend;  // before the panel is asked again
    };
    const auto record = [](const Fixture& f) { return f.home.supportDir() / "removal.json"; };
    const std::vector<Case> cases = {
        {"the deletion fails",
         [](Fixture& f) { f.vm.failures["delete"] = {Reply::failure(1, "level=fatal msg=\"disk busy\"")}; },
         "Server control pending: level=fatal msg=\"disk busy\"", [](Fixture&) {}},
        {"the record cannot be written", [&](Fixture& f) { std::filesystem::create_directories(record(f)); },
         "Server control pending: Could not record that the VM should be deleted. The file removal.json has unsafe "
         "ownership, permissions or size. This Mac was not removed yet; the connection helper tries again.",
         [&](Fixture& f) {
             EXPECT_EQ(f.vm.state, "Running") << "the VM is not touched before the removal is recorded";
             std::filesystem::remove(record(f));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.pair();
        f.setIntent("stopped");  // only the command step runs
        c.arrange(f);
        int polls = 0;
        f.panel.set("/api/tessaron/agent/commands", [&](const json::Json&) {
            if (++polls == 2) c.mend(f);
            return removedAndDeleted;
        });
        std::stop_source never;
        f.runner().runForever(never.get_token());

        EXPECT_EQ(f.lines, (std::vector<std::string>{"Linux is turned off by request. Waiting for a start command.",
                                                     c.pending, removedAndDeletedLine, backToPairingLine}));
        EXPECT_EQ(polls, 2);
        EXPECT_TRUE(f.vm.deleted);
        EXPECT_FALSE(std::filesystem::exists(AgentConfigurationStore::defaultURL()));
    }
}

// ---------------------------------------------------------------------------------------
// Listener report and SSH

TEST(WireGuardSteps, ListenerReportCarriesTheGuestReportOrTheEmptyOne) {
    Fixture f;
    f.vm.listenerReport = R"({"available":true,"truncated":false,"machineId":"guest-says","listeners":[{"protocol":"udp","port":53,"binding":"loopback"}]})";
    f.runner().reportListeningPorts();
    f.vm.state = "Stopped";
    f.runner().reportListeningPorts();
    f.vm.state = "Running";
    f.vm.failures["listeners"] = {Reply::failure(1, "sudo: a password is required")};
    f.runner().reportListeningPorts();

    const auto requests = f.panel.requests("/api/tessaron/agent/listeners");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(json::parse(requests[0].body),
              json::parse(R"({"available":true,"truncated":false,"machineId":"mac-1",
                              "listeners":[{"protocol":"udp","port":53,"processName":null,"binding":"loopback"}]})"));
    const json::Json empty = json::parse(R"({"available":false,"truncated":false,"listeners":[],"machineId":"mac-1"})");
    EXPECT_EQ(json::parse(requests[1].body), empty);
    EXPECT_EQ(json::parse(requests[2].body), empty);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer device-token");
    expectLockFree();

    // A control URL with a user, or plain HTTP to another host: no report, no error.
    const std::string port = std::to_string(f.panel.server.port());
    for (const std::string& url : std::vector<std::string>{"http://user:secret@127.0.0.1:" + port, "http://example.com:" + port}) {
        EXPECT_NO_THROW(f.runner(f.configuration(url)).reportListeningPorts());
    }
    EXPECT_EQ(f.panel.requests("/api/tessaron/agent/listeners").size(), 3u);
}

TEST(WireGuardSteps, SSHIsAppliedOnlyWhenAskedAndAFailureIsAcknowledgedAsSuch) {
    Fixture f;
    std::string sshAnswer = R"({"needsApply":false})";
    f.panel.set("/api/tessaron/agent/ssh", [&](const json::Json& body) {
        if (body.value("action", "") == "poll") return ScriptedHttpServer::Response{200, sshAnswer, {}};
        return ScriptedHttpServer::Response{200, R"({"ok":true})", {}};
    });
    f.runner().reconcileSSH();
    sshAnswer = R"({"needsApply":"yes"})";
    f.runner().reconcileSSH();
    EXPECT_EQ(f.panel.requests("/api/tessaron/agent/ssh").size(), 2u);  // two polls, nothing else

    sshAnswer = R"({"needsApply":true,"requestId":"ssh-1","publicKeys":["ssh-ed25519 AAAA"],"success":true})";
    f.runner().reconcileSSH();
    f.vm.failures["account"] = {Reply::output("root\n")};
    f.runner().reconcileSSH();

    const auto requests = f.panel.requests("/api/tessaron/agent/ssh");
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(json::parse(requests[3].body),
              json::parse(R"({"action":"acknowledge","success":true,"addedKeys":1,"requestId":"ssh-1","machineId":"mac-1"})"));
    EXPECT_EQ(json::parse(requests[5].body),
              json::parse(R"({"action":"acknowledge","needsApply":true,"requestId":"ssh-1","publicKeys":["ssh-ed25519 AAAA"],
                              "success":false,"machineId":"mac-1"})"));
    expectLockFree();
}

}  // namespace
}  // namespace tessaron::cli
