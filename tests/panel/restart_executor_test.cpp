/*
 * Tests RestartExecutor's handling of panel commands (restart, stop, start) by wiring it to fakes
 * and checking what it saved, did to the VM and reported. FakeClient records claims and
 * completions and can refuse a claim or fail reports. RecordingStore writes real receipt files and
 * records each phase saved. FakeVM supplies boot IDs and carries out actions. Each Rig builds one
 * executor over these in a temporary directory. The tests check the order of a granted restart
 * (receipt "prepared", claim, "attempted", VM action, "finished", completion), resumption from a
 * saved receipt, refusal of untrustworthy commands, power intents, and a full run against a
 * loopback panel process.
 */
#include "panel/restart_executor.h"

#include "panel/control_panel_client.h"
#include "host/process_runner.h"
#include "host/program_stop.h"
#include "support/fake_vm.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace tessaron {
namespace {
using testing::FakeVM;
using testing::TempDir;
using Completion = std::tuple<std::string, std::string, std::optional<std::string>>;  // id, status, boot
using Claim = std::pair<std::string, std::string>;                                    // id, boot

// Stands in for the panel: claims and completions are recorded in call order, so tests compare
// whole vectors against what the executor sent.
class FakeClient : public RestartCommandClient {
public:
    // Returned from claim: false makes the executor treat the command as refused by the panel.
    bool mayExecute = true;
    bool failClaim = false;
    // Counts down once per throwing call, so 1 makes only the first report fail and 2 makes the
    // first two fail.
    int failCompletions = 0;  // how many completion calls throw before they get through
    std::vector<Claim> claims;
    std::vector<Completion> completions;  // those that got through
    // Counts every completion call that got past the stop check, both failed and successful,
    // unlike completions.
    int completionAttempts = 0;

    // As the panel client does, nothing is sent once the helper's stop is requested.
    bool claim(const RestartCommand& command, const std::string& bootId) override {
        // Checked before anything is recorded, so a helper whose stop was requested leaves no
        // claim behind.
        program_stop::throwIfRequested();
        if (failClaim) throw LifecycleFailure("The panel could not be reached.");
        claims.emplace_back(command.id, bootId);
        return mayExecute;
    }
    void complete(const RestartCommand& command, const std::string& status,
                  const std::optional<std::string>& bootId) override {
        program_stop::throwIfRequested();
        // Incremented before the failure check, so a test can tell "never tried" (0) apart from
        // "tried and failed".
        ++completionAttempts;
        if (failCompletions > 0) {
            --failCompletions;
            throw LifecycleFailure("The panel could not be reached.");
        }
        completions.emplace_back(command.id, status, bootId);
    }
};

// The real file store, with a record of the phases saved and a phase whose save fails.
class RecordingStore : public RestartReceiptStore {
public:
    // Only saves that succeed reach phases. A failing phase throws before the disk write, so the
    // file keeps the phase saved before it.
    explicit RecordingStore(std::filesystem::path file) : disk(std::move(file)) {}
    DiskOperationReceiptStore<RestartReceipt> disk;
    std::vector<std::string> phases;
    std::optional<std::string> failingPhase;

    std::optional<RestartReceipt> load() override { return disk.load(); }
    void save(const RestartReceipt& receipt) override {
        // failingPhase is an optional string; it compares unequal to every phase while empty, so
        // by default nothing fails.
        if (receipt.phase == failingPhase) throw LifecycleFailure("Could not persist the restart receipt.");
        disk.save(receipt);
        phases.push_back(receipt.phase);
    }
};

// UUID-shaped boot IDs, as isUUID requires. bootA is the guest's boot when a Rig starts; bootB
// stands for a later boot.
const std::string bootA = "aaaaaaaa-1111-4222-8333-444444444444";
const std::string bootB = "bbbbbbbb-1111-4222-8333-444444444444";

// Members are built in declaration order. dir must come before the stores whose paths use it, and
// executor comes last because it holds references to client, receipts, vm and intent.
struct Rig {
    TempDir dir;
    FakeVM vm{bootA};
    FakeClient client;
    RecordingStore receipts{dir / "lifecycle" / "key.json"};
    DiskOperationReceiptStore<VMPowerIntent> intent{dir / "power-intent.json"};
    RestartExecutor executor{client, receipts, vm, &intent};

    // Reads the file directly, bypassing RecordingStore, so it shows what a later helper would
    // find on disk.
    std::optional<RestartReceipt> receipt() { return receipts.disk.load(); }
    // Returns the recorded desired power state, or nullopt when no intent file has been written.
    std::optional<std::string> wish() {
        auto saved = intent.load();
        return saved ? std::optional<std::string>(saved->desired) : std::nullopt;
    }
};

// Turns a thrown std::exception into its message so EXPECT_EQ can compare it. When nothing is
// thrown it returns "(nothing)", which makes a failed expectation show that the call returned
// normally.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(nothing)";
}

// Defaults to a queued restart of command "cmd-1" aimed at bootA, the boot the fake VM starts
// with.
RestartCommand restartCommand(const std::string& status = "queued", const std::string& boot = bootA,
                              const std::string& id = "cmd-1") {
    return RestartCommand{id, status, boot, "restart"};
}

TEST(RestartExecutor, AGrantedRestartIsRecordedBeforeAndAfter) {
    Rig rig;
    std::optional<RestartReceipt> duringRestart;
    // Takes a snapshot of the receipt at the moment the VM acts, to show "attempted" is on disk
    // before the restart happens.
    rig.vm.onAction = [&](const std::string&) { duringRestart = rig.receipt(); };

    rig.executor.handle(restartCommand());

    // The fake gives the guest a new boot ID on restart; that ID is what the finished receipt and
    // the completion must carry.
    ASSERT_TRUE(rig.vm.boot());
    const std::string after = *rig.vm.boot();
    EXPECT_NE(after, bootA);
    EXPECT_EQ(rig.vm.actions(), std::vector<std::string>{"restart " + bootA});
    ASSERT_TRUE(duringRestart);
    EXPECT_EQ(duringRestart->phase, "attempted");
    EXPECT_EQ(rig.receipts.phases, (std::vector<std::string>{"prepared", "attempted", "finished"}));
    EXPECT_EQ(rig.receipt(), (RestartReceipt{"cmd-1", bootA, "finished", "succeeded", after}));
    EXPECT_EQ(rig.client.claims, (std::vector<Claim>{{"cmd-1", bootA}}));
    EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"cmd-1", "succeeded", after}}));
}

// With the claim refused, the command is still finished and reported failed, with the unchanged
// bootA as the boot after.
TEST(RestartExecutor, ARefusedClaimRestartsNothing) {
    Rig rig;
    rig.client.mayExecute = false;
    rig.executor.handle(restartCommand());
    EXPECT_TRUE(rig.vm.actions().empty());
    EXPECT_EQ(rig.receipt(), (RestartReceipt{"cmd-1", bootA, "finished", "failed", bootA}));
    EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"cmd-1", "failed", bootA}}));
}

// Each case makes the VM action go wrong in a different way. In every case handle must return
// normally, finish the receipt with "failed", and report whatever boot the VM has afterwards.
TEST(RestartExecutor, AFailedRestartIsReportedNotThrown) {
    struct Case {
        std::string name;
        std::function<void(FakeVM&)> arrange;
        std::string outcome;
        bool bootKnown;  // whether a boot ID is reported
    };
    const std::vector<Case> cases = {
        {"restart refused by the VM", [](FakeVM& vm) { vm.failRestart = true; }, "failed", true},
        {"restart failed and the VM is down",
         [](FakeVM& vm) {
             vm.failRestart = true;
             // The VM goes down during the failed restart, so neither the receipt nor the report
             // has a boot ID.
             vm.onAction = [&vm](const std::string&) { vm.setBoot(std::nullopt); };
         },
         "failed", false},
        {"restart rebooted but reported an error", [](FakeVM& vm) { vm.restartThenFail = true; }, "failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig.vm);
        EXPECT_NO_THROW(rig.executor.handle(restartCommand()));
        auto receipt = rig.receipt();
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->phase, "finished");
        EXPECT_EQ(receipt->outcome, c.outcome);
        // The recorded boot after is the VM's actual boot, even when the restart reported an error
        // after rebooting.
        EXPECT_EQ(receipt->afterBootID, rig.vm.boot());
        EXPECT_EQ(receipt->afterBootID.has_value(), c.bootKnown);
        EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"cmd-1", c.outcome, rig.vm.boot()}}));
    }
}

// A helper that quits midway leaves the command as a crash would, for the next helper to
// settle: whether the stop ended limactl, or limactl ended first by a signal (at logout both
// are sent SIGTERM) and the failure came before the helper saw its stop.
TEST(RestartExecutor, AHelperStoppedMidwayLeavesTheCommandForTheNextOne) {
    // Runs twice: once where the helper's stop is seen while limactl runs, and once where limactl
    // fails with a plain Error before the stop is noticed.
    for (const bool limactlFirst : {false, true}) {
        SCOPED_TRACE(limactlFirst ? "limactl ended by the signal first" : "stop seen while limactl ran");
        // A helper whose stop comes during its VM action.
        const auto stoppedDuring = [&](Rig& r, const RestartCommand& command) {
            std::stop_source helperStop;
            // Installs the stop token for program_stop while the lambda runs, so FakeClient's
            // throwIfRequested throws once the stop is requested.
            const program_stop::Scope helper(helperStop.get_token());
            r.vm.onAction = [&](const std::string&) {
                helperStop.request_stop();
                // Even this plain Error must come out of handle as CommandStopped, because the
                // stop was already requested when it surfaced.
                if (limactlFirst) throw Error("limactl exited with status 143.");
                throw CommandStopped("\u201climactl\u201d did not respond in time.");
            };
            EXPECT_THROW(r.executor.handle(command), CommandStopped);
            // Cleared so the next helper's actions succeed. The Scope ends with the lambda, so the
            // next helper also runs without a stop.
            r.vm.onAction = nullptr;
        };
        Rig rig, power;
        stoppedDuring(rig, restartCommand());
        // The restart stays at "attempted" with no outcome, exactly as a crash would leave it, and
        // nothing is reported.
        EXPECT_EQ(rig.receipt(), (RestartReceipt{"cmd-1", bootA, "attempted", std::nullopt, std::nullopt}));
        EXPECT_TRUE(rig.client.completions.empty());
        stoppedDuring(power, RestartCommand{"cmd-2", "queued", bootA, "stop"});
        EXPECT_TRUE(power.client.completions.empty());
        // A power command is claimed before its action but leaves no receipt, so only the claim
        // shows it was begun.
        EXPECT_EQ(power.client.claims, (std::vector<Claim>{{"cmd-2", bootA}}));

        // The next helper.
        rig.vm.setBoot(bootB);  // its launch started the VM anew
        // The command is now "running" with an "attempted" receipt. The boot changed from bootA to
        // bootB, so it is reported succeeded without a second restart.
        rig.executor.handle(restartCommand("running"));
        EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"cmd-1", "succeeded", bootB}}));
        // The stop was never carried out and the VM still runs at bootA, so the next helper
        // reports it failed.
        power.executor.handle(RestartCommand{"cmd-2", "running", bootA, "stop"});
        EXPECT_EQ(power.client.completions, (std::vector<Completion>{{"cmd-2", "failed", bootA}}));
    }
}

// With a receipt already saved, the executor neither claims nor acts again. It finishes the
// receipt from the VM's boot now: a boot other than the receipt's bootA counts as succeeded, while
// bootA or no boot counts as failed.
TEST(RestartExecutor, ResumesFromTheReceiptWithoutRestartingAgain) {
    struct Case {
        std::string name;
        std::string status;
        RestartReceipt saved;
        std::optional<std::string> vmBoot;  // the guest's boot now
        std::string reported;
    };
    const auto attempted = RestartReceipt{"cmd-1", bootA, "attempted", std::nullopt, std::nullopt};
    const auto prepared = RestartReceipt{"cmd-1", bootA, "prepared", std::nullopt, std::nullopt};
    const std::vector<Case> cases = {
        {"crash after attempted, VM restarted", "running", attempted, bootB, "succeeded"},
        {"crash after attempted, VM not restarted", "running", attempted, bootA, "failed"},
        {"crash after attempted, VM down", "running", attempted, std::nullopt, "failed"},
        {"attempted, offered as queued again", "queued", attempted, bootB, "succeeded"},
        {"prepared, no longer queued", "running", prepared, bootA, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Saved straight to disk, so phases stays empty and the receipt looks like one left by an
        // earlier helper.
        rig.receipts.disk.save(c.saved);
        rig.vm.setBoot(c.vmBoot);
        rig.executor.handle(restartCommand(c.status));
        EXPECT_TRUE(rig.vm.actions().empty());
        EXPECT_TRUE(rig.client.claims.empty());
        EXPECT_EQ(rig.receipt(), (RestartReceipt{"cmd-1", bootA, "finished", c.reported, c.vmBoot}));
        EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"cmd-1", c.reported, c.vmBoot}}));
    }
}

TEST(RestartExecutor, AFinishedReceiptOnlyRepeatsTheCompletion) {
    Rig rig;
    rig.client.failCompletions = 1;
    // The restart is carried out and its receipt finished before the report fails. The report's
    // error propagates out of handle.
    EXPECT_EQ(failureOf([&] { rig.executor.handle(restartCommand()); }), "The panel could not be reached.");
    const auto finished = rig.receipt();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->phase, "finished");
    // Clears the VM's call log so the loop below checks only calls made while re-handling.
    rig.vm.clearCalls();

    // Whether the command is re-offered as queued or running, a finished receipt only repeats the
    // completion: the VM is not touched and the panel is not claimed again.
    for (const std::string status : {"queued", "running"}) {
        rig.executor.handle(restartCommand(status));
        EXPECT_TRUE(rig.vm.calls().empty());
    }
    EXPECT_EQ(rig.client.claims.size(), 1u);
    // Two completions, not three: the first report threw before being recorded.
    EXPECT_EQ(rig.client.completions, (std::vector<Completion>(2, {"cmd-1", "succeeded", finished->afterBootID})));
    EXPECT_EQ(rig.receipt(), finished);

    // A finished receipt without an outcome reports "failed".
    rig.receipts.disk.save(RestartReceipt{"cmd-2", bootA, "finished", std::nullopt, std::nullopt});
    rig.executor.handle(restartCommand("queued", bootA, "cmd-2"));
    EXPECT_EQ(rig.client.completions.back(), (Completion{"cmd-2", "failed", std::nullopt}));
}

// A running command with no receipt was claimed by a helper that left no trace here, so it is
// reported failed without touching the VM or writing a receipt.
TEST(RestartExecutor, ARunningCommandWithoutReceiptIsReportedFailed) {
    Rig rig;
    rig.executor.handle(restartCommand("running"));
    EXPECT_TRUE(rig.vm.calls().empty());
    EXPECT_FALSE(rig.receipt());
    EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"cmd-1", "failed", std::nullopt}}));
}

// Each case must throw its message before any claim or VM action and leave the saved receipt as it
// was. Only commands whose IDs are too long are also reported failed, with no boot; the rest send
// no report at all.
TEST(RestartExecutor, RefusesCommandsItCannotTrust) {
    struct Case {
        std::string name;
        RestartCommand command;
        std::optional<RestartReceipt> saved;
        std::string vmBoot;
        std::string message;
        bool reportedFailed = false;  // the panel is told it was not carried out
    };
    // The "finished" receipt, the largest, takes 164 bytes besides the ID; the file holds 4,096.
    const std::string longestID(4096 - 164, 'x');
    // longestID is 4096 − 164 = 3932 bytes, so longestID + "x" is one byte too long for its
    // finished receipt.
    const std::vector<Case> cases = {
        {"finished status", restartCommand("succeeded"), std::nullopt, bootA, RestartExecutor::invalidRestartMessage},
        {"ID whose finished receipt would not fit", restartCommand("queued", bootA, longestID + "x"), std::nullopt,
         bootA, RestartExecutor::invalidRestartMessage, true},
        {"ID of 3,990 bytes, running", restartCommand("running", bootA, std::string(3990, 'x')), std::nullopt, bootA,
         RestartExecutor::invalidRestartMessage, true},
        {"ID that grows when saved", restartCommand("queued", bootA, std::string(700, '\x01')), std::nullopt, bootA,
         RestartExecutor::invalidRestartMessage, true},
        {"empty boot ID", restartCommand("queued", ""), std::nullopt, bootA, RestartExecutor::invalidRestartMessage},
        {"boot ID not a UUID", restartCommand("queued", "boot-1"), std::nullopt, bootA,
         RestartExecutor::invalidRestartMessage},
        {"boot ID with braces", restartCommand("queued", "{" + bootA.substr(1, 34) + "}"), std::nullopt, bootA,
         RestartExecutor::invalidRestartMessage},
        {"receipt for the command with another boot", restartCommand(),
         RestartReceipt{"cmd-1", bootB, "prepared", std::nullopt, std::nullopt}, bootA,
         RestartExecutor::receiptMismatchMessage},
        {"guest rebooted before the request was prepared", restartCommand(), std::nullopt, bootB,
         RestartExecutor::restartedBeforePrepareMessage},
        {"guest rebooted after the request was prepared", restartCommand(),
         RestartReceipt{"cmd-1", bootA, "prepared", std::nullopt, std::nullopt}, bootB,
         RestartExecutor::restartedBeforeClaimMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.saved) rig.receipts.disk.save(*c.saved);
        rig.vm.setBoot(c.vmBoot);
        EXPECT_EQ(failureOf([&] { rig.executor.handle(c.command); }), c.message);
        EXPECT_TRUE(rig.vm.actions().empty());
        EXPECT_TRUE(rig.client.claims.empty());
        if (c.reportedFailed) {
            EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{c.command.id, "failed", std::nullopt}}));
        } else {
            EXPECT_EQ(rig.client.completionAttempts, 0);
        }
        // Refusing a command writes no receipt: the file holds exactly what the case saved, or
        // nothing.
        EXPECT_EQ(rig.receipt(), c.saved);
    }
    // Upper-case hexadecimal is a UUID too.
    EXPECT_TRUE(RestartExecutor::isUUID("AAAAAAAA-1111-4222-8333-44444444444F"));
    // The longest ID whose receipts all fit is carried out and recorded to the end.
    Rig rig;
    // At 3932 bytes every phase still fits, so the restart runs through all three saves and
    // succeeds.
    rig.executor.handle(restartCommand("queued", bootA, longestID));
    EXPECT_EQ(rig.receipts.phases, (std::vector<std::string>{"prepared", "attempted", "finished"}));
    EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{longestID, "succeeded", rig.vm.boot()}}));
}

// A receipt for a different command does not block this one; it is overwritten by the new
// command's receipts.
TEST(RestartExecutor, AnotherCommandsReceiptIsReplaced) {
    Rig rig;
    rig.receipts.disk.save(RestartReceipt{"old", bootB, "finished", "succeeded", bootA});
    rig.executor.handle(restartCommand());
    auto receipt = rig.receipt();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->commandID, "cmd-1");
    EXPECT_EQ(receipt->outcome, "succeeded");
}

// Any kind other than the power kinds is carried out as a restart of the command's boot.
TEST(RestartExecutor, AnUnknownKindIsARestart) {
    Rig rig;
    auto command = restartCommand();
    command.kind = "reboot-now";
    rig.executor.handle(command);
    EXPECT_EQ(rig.vm.actions(), std::vector<std::string>{"restart " + bootA});
}

TEST(RestartExecutor, FailuresBeforeTheRestartLeaveTheVMAlone) {
    {
        Rig rig;
        // Failing to save "attempted" must stop before the VM is touched, leaving "prepared" on
        // disk and nothing reported.
        rig.receipts.failingPhase = "attempted";
        EXPECT_EQ(failureOf([&] { rig.executor.handle(restartCommand()); }), "Could not persist the restart receipt.");
        EXPECT_TRUE(rig.vm.actions().empty());
        EXPECT_EQ(rig.receipt()->phase, "prepared");
        EXPECT_TRUE(rig.client.completions.empty());
        // The next offer resumes: claims again and restarts once.
        rig.receipts.failingPhase.reset();
        // The "prepared" receipt lets the next offer claim again, so there are two claims but only
        // one restart.
        rig.executor.handle(restartCommand());
        EXPECT_EQ(rig.vm.actions().size(), 1u);
        EXPECT_EQ(rig.client.claims.size(), 2u);
    }
    {
        Rig rig;
        // A claim that cannot reach the panel also stops before the restart, with "prepared" kept
        // for the next offer.
        rig.client.failClaim = true;
        EXPECT_EQ(failureOf([&] { rig.executor.handle(restartCommand()); }), "The panel could not be reached.");
        EXPECT_TRUE(rig.vm.actions().empty());
        EXPECT_EQ(rig.receipt()->phase, "prepared");
    }
    {
        Rig rig;
        // With no boot ID to check the command against, the executor refuses before saving a
        // receipt or reporting.
        rig.vm.setBoot(std::nullopt);  // no boot ID to check against
        EXPECT_EQ(failureOf([&] { rig.executor.handle(restartCommand()); }), "The Linux VM is not running.");
        EXPECT_FALSE(rig.receipt());
        EXPECT_EQ(rig.client.completionAttempts, 0);
    }
    {
        // Crash between the restart and the "finished" receipt: the next offer finishes it.
        Rig rig;
        // The restart happened but "finished" could not be saved. The next offer sees "attempted"
        // with a changed boot and reports success without acting again.
        rig.receipts.failingPhase = "finished";
        EXPECT_THROW(rig.executor.handle(restartCommand()), LifecycleFailure);
        EXPECT_EQ(rig.receipt()->phase, "attempted");
        rig.receipts.failingPhase.reset();
        const auto rebooted = rig.vm.boot();
        rig.executor.handle(restartCommand("running"));
        EXPECT_EQ(rig.vm.actions().size(), 1u);
        EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"cmd-1", "succeeded", rebooted}}));
    }
}

// Power commands default to ID "p-1", status queued and an empty boot ID.
RestartCommand powerCommand(const std::string& kind, const std::string& status = "queued",
                            const std::string& boot = "") {
    return RestartCommand{"p-1", status, boot, kind};
}

TEST(RestartExecutor, StopAndStartRecordTheWishClaimActAndReport) {
    {
        Rig rig;
        std::optional<std::string> wishWhenStopping;
        // Records the intent at the moment the VM acts, to show "stopped" is written before the
        // stop.
        rig.vm.onAction = [&](const std::string&) { wishWhenStopping = rig.wish(); };
        rig.executor.handle(powerCommand("stop", "queued", bootA));
        EXPECT_EQ(wishWhenStopping, "stopped");
        EXPECT_EQ(rig.vm.actions(), std::vector<std::string>{"stop"});
        EXPECT_EQ(rig.client.claims, (std::vector<Claim>{{"p-1", bootA}}));
        // A completed stop carries no boot ID and writes no restart receipt.
        EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"p-1", "succeeded", std::nullopt}}));
        EXPECT_FALSE(rig.receipt());
    }
    {
        Rig rig;
        rig.vm.setBoot(std::nullopt);
        // A start replaces an earlier "stopped" wish with "running". With the VM down, it is
        // claimed with an empty boot ID.
        rig.intent.want("stopped");
        rig.executor.handle(powerCommand("start"));
        EXPECT_EQ(rig.wish(), "running");
        ASSERT_TRUE(rig.vm.boot());
        EXPECT_EQ(rig.client.claims, (std::vector<Claim>{{"p-1", ""}}));
        EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"p-1", "succeeded", rig.vm.boot()}}));
    }
    {
        // A wish that cannot be recorded (a link in the way) is logged after the stop is reported.
        Rig rig;
        // A symlink at the intent file's path makes recording the wish fail.
        std::filesystem::create_symlink(rig.dir / "elsewhere.json", rig.dir / "power-intent.json");
        // The stop is still done and reported first; the recording error is thrown afterwards. The
        // link's target is never created, so the link was not written through.
        EXPECT_EQ(failureOf([&] { rig.executor.handle(powerCommand("stop", "queued", bootA)); }),
                  "Could not record that the VM should be stopped. Could not safely read power-intent.json. It still "
                  "stops the VM as asked, but the connection helper will not know to keep it stopped.");
        EXPECT_EQ(rig.vm.actions(), std::vector<std::string>{"stop"});
        EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"p-1", "succeeded", std::nullopt}}));
        EXPECT_FALSE(std::filesystem::exists(rig.dir / "elsewhere.json"));
    }
}

TEST(RestartExecutor, AStopSucceedsOnlyWhenTheVMIsStopped) {
    // A guest that does not tell its boot ID is stopped only if the VM manager says so;
    // one that hangs while the VM runs is stopped like any other.
    struct Case {
        std::string name;
        std::function<void(FakeVM&)> arrange;
        bool mayExecute;
        std::vector<std::string> actions;
        std::string reported;
        std::optional<std::string> wish;
    };
    // Both arrangements leave the guest without a readable boot ID; "hangs" does so while the VM
    // still runs.
    const auto stopped = [](FakeVM& vm) { vm.setBoot(std::nullopt); };
    const auto hangs = [](FakeVM& vm) { vm.failBootID = true; };
    // Every case claims with an empty boot ID, since none can be read. A refused claim succeeds
    // only when the VM is already stopped. A failing stop is reported failed, but the "stopped"
    // wish was already recorded.
    const std::vector<Case> cases = {
        {"VM stopped, claim refused", stopped, false, {}, "succeeded", "stopped"},
        {"guest hangs", hangs, true, {"stop"}, "succeeded", "stopped"},
        {"guest hangs, claim refused", hangs, false, {}, "failed", std::nullopt},
        {"guest hangs, the stop fails",
         [](FakeVM& vm) {
             vm.failBootID = true;
             vm.failStop = true;
         },
         true, {"stop"}, "failed", "stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.client.mayExecute = c.mayExecute;
        c.arrange(rig.vm);
        rig.executor.handle(powerCommand("stop", "queued", bootA));
        EXPECT_EQ(rig.wish(), c.wish);
        EXPECT_EQ(rig.vm.actions(), c.actions);
        EXPECT_EQ(rig.client.claims, (std::vector<Claim>{{"p-1", ""}}));
        EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"p-1", c.reported, std::nullopt}}));
    }
    // Whether the VM is stopped cannot be told: nothing is claimed, done or reported.
    Rig rig;
    rig.vm.setBoot(std::nullopt);
    // No boot ID and no VM listing leaves the VM's state unknown, so the executor throws before
    // claiming, reporting or recording a wish.
    rig.vm.failListing = true;
    EXPECT_EQ(failureOf([&] { rig.executor.handle(powerCommand("stop")); }), "Could not list the Linux VMs.");
    EXPECT_TRUE(rig.client.claims.empty());
    EXPECT_EQ(rig.client.completionAttempts, 0);
    EXPECT_FALSE(rig.wish());
}

TEST(RestartExecutor, PowerCommandsThatCannotActAreReconciled) {
    struct Case {
        std::string name;
        RestartCommand command;
        std::optional<std::string> vmBoot;
        bool mayExecute;
        Completion reported;
        bool claimed;
    };
    // When no action is taken, the report follows the VM's state: a stop counts as succeeded only
    // if the VM is stopped, and a start only if it runs. Queued commands are claimed first;
    // running ones are not.
    const std::vector<Case> cases = {
        {"queued stop, claim refused, VM runs", powerCommand("stop"), bootA, false, {"p-1", "failed", bootA}, true},
        {"running stop, VM runs", powerCommand("stop", "running"), bootA, true, {"p-1", "failed", bootA}, false},
        {"queued start, claim refused, VM stopped", powerCommand("start"), std::nullopt, false,
         {"p-1", "failed", std::nullopt}, true},
        {"queued start, claim refused, VM runs", powerCommand("start"), bootA, false, {"p-1", "succeeded", bootA},
         true},
        {"running start, VM runs", powerCommand("start", "running", bootA), bootA, true,
         {"p-1", "succeeded", bootA}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.vm.setBoot(c.vmBoot);
        rig.client.mayExecute = c.mayExecute;
        rig.executor.handle(c.command);
        EXPECT_TRUE(rig.vm.actions().empty());
        EXPECT_EQ(rig.client.claims.size(), c.claimed ? 1u : 0u);
        EXPECT_EQ(rig.client.completions, std::vector<Completion>{c.reported});
        EXPECT_FALSE(rig.wish());
    }
}

TEST(RestartExecutor, AFailedStopOrStartIsReportedNotThrown) {
    struct Case {
        std::string name;
        RestartCommand command;
        std::optional<std::string> vmBoot;
        std::function<void(FakeVM&)> arrange;
        bool reportsBoot;
    };
    // A failed stop or start reports no boot ID. A start that boots the VM and then errs reports
    // the new boot.
    const std::vector<Case> cases = {
        {"stop fails", powerCommand("stop"), bootA, [](FakeVM& vm) { vm.failStop = true; }, false},
        {"start fails", powerCommand("start"), std::nullopt, [](FakeVM& vm) { vm.failStart = true; }, false},
        {"start boots but fails", powerCommand("start"), std::nullopt, [](FakeVM& vm) { vm.startThenFail = true; },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.vm.setBoot(c.vmBoot);
        c.arrange(rig.vm);
        EXPECT_NO_THROW(rig.executor.handle(c.command));
        ASSERT_EQ(rig.client.completions.size(), 1u);
        EXPECT_EQ(std::get<1>(rig.client.completions[0]), "failed");
        EXPECT_EQ(std::get<2>(rig.client.completions[0]).has_value(), c.reportsBoot);
        if (c.reportsBoot) { EXPECT_EQ(std::get<2>(rig.client.completions[0]), rig.vm.boot()); }
    }

    // The success report fails and the failure report gets through: returns normally.
    Rig rig;
    // The success report throws, so a failure report follows. Because that one gets through,
    // handle returns normally.
    rig.client.failCompletions = 1;
    EXPECT_NO_THROW(rig.executor.handle(powerCommand("stop")));
    EXPECT_EQ(rig.client.completions, (std::vector<Completion>{{"p-1", "failed", std::nullopt}}));
    // Neither report gets through: the error of the last one is thrown.
    Rig unreachable;
    // Both reports fail, so the second report's error propagates after two attempts.
    unreachable.client.failCompletions = 2;
    EXPECT_EQ(failureOf([&] { unreachable.executor.handle(powerCommand("stop")); }), "The panel could not be reached.");
    EXPECT_EQ(unreachable.client.completionAttempts, 2);
    Rig failedStop;
    // When the stop itself failed, only the failure report is tried; its error is thrown after a
    // single attempt.
    failedStop.client.failCompletions = 1;
    failedStop.vm.failStop = true;
    EXPECT_EQ(failureOf([&] { failedStop.executor.handle(powerCommand("stop")); }), "The panel could not be reached.");
    EXPECT_EQ(failedStop.client.completionAttempts, 1);
}

TEST(RestartExecutor, RefusesPowerCommandsForAnotherBootOrState) {
    struct Case {
        RestartCommand command;
        std::string message;
    };
    // A status other than queued or running is invalid. A boot other than the VM's current bootA
    // means the power state changed, even for a running command.
    const std::vector<Case> cases = {
        {powerCommand("stop", "succeeded"), RestartExecutor::invalidPowerMessage},
        {powerCommand("start", ""), RestartExecutor::invalidPowerMessage},
        {powerCommand("stop", "queued", bootB), RestartExecutor::powerChangedMessage},
        {powerCommand("start", "running", bootB), RestartExecutor::powerChangedMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.kind + " " + c.command.status + " " + c.command.bootId);
        Rig rig;
        EXPECT_EQ(failureOf([&] { rig.executor.handle(c.command); }), c.message);
        EXPECT_TRUE(rig.vm.actions().empty());
        EXPECT_TRUE(rig.client.claims.empty());
        EXPECT_EQ(rig.client.completionAttempts, 0);
        EXPECT_FALSE(rig.wish());
    }
}

TEST(RestartExecutor, WithoutAnIntentStorePowerCommandsRecordNothing) {
    TempDir dir;
    FakeVM vm{bootA};
    FakeClient client;
    RecordingStore receipts{dir / "r.json"};
    // nullptr means no intent store: power commands still act and report, but no wish is written
    // anywhere.
    RestartExecutor executor{client, receipts, vm, nullptr};
    executor.handle(powerCommand("stop"));
    executor.handle(powerCommand("start"));
    EXPECT_EQ(vm.actions(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(client.completions.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir / "power-intent.json"));
}

// The whole path against the loopback panel: poll, claim, restart, complete, then a stop,
// then the removal answer.
TEST(RestartExecutor, CarriesOutCommandsOfTheLoopbackPanel) {
    testing::TempHome home;
    testing::PanelProcess panel;
    const auto mac = panel.createMachine("Studio");
    // The client is configured from the panel's new machine ID and base URL and authenticated with
    // the machine's device token.
    LifecycleClient client(AgentConfiguration{mac.machineId, *Url::parse(panel.base()), {}, "127.0.0.1", std::nullopt,
                                              std::nullopt},
                           mac.deviceToken);
    // The restart receipts live in a file store derived from the client's configuration.
    DiskOperationReceiptStore<RestartReceipt> receipts(client.configuration(), std::nullopt, false);
    auto intent = DiskOperationReceiptStore<VMPowerIntent>::forThisMac();
    FakeVM vm{bootA};
    RestartExecutor executor(client, receipts, vm, &intent);

    // With no command queued, polling returns nothing.
    EXPECT_EQ(client.poll("Running", bootA), std::nullopt);
    const auto queued = panel.queueCommand(mac.machineId, "restart", bootA);
    auto command = client.poll("Running", bootA);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->id, json::string(queued, "id"));
    EXPECT_EQ(command->kind, "restart");
    EXPECT_EQ(command->bootId, bootA);

    executor.handle(*command);
    ASSERT_TRUE(vm.boot());
    const std::string rebooted = *vm.boot();
    EXPECT_NE(rebooted, bootA);
    EXPECT_EQ(receipts.load()->outcome, "succeeded");

    auto state = panel.machineState(mac.machineId);
    ASSERT_EQ(state["commands"].size(), 1u);
    EXPECT_EQ(state["commands"][0]["status"], "succeeded");
    EXPECT_EQ(state["commands"][0]["completion"]["bootId"], rebooted);
    // Once completed, the command is no longer offered at the new boot.
    EXPECT_EQ(client.poll("Running", rebooted), std::nullopt);

    // The same command offered again (a lost completion answer) restarts nothing.
    command->status = "running";
    executor.handle(*command);
    EXPECT_EQ(vm.actions().size(), 1u);

    // Queued without a boot ID, so the stop is not tied to a particular boot.
    panel.queueCommand(mac.machineId, "stop");
    auto stop = client.poll("Running", rebooted);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->kind, "stop");
    executor.handle(*stop);
    EXPECT_FALSE(vm.boot());
    EXPECT_TRUE(intent.wantsStopped());
    // Reporting the VM as stopped is what the panel's state is then checked against, including the
    // recorded power intent.
    client.poll("Stopped", std::nullopt);
    state = panel.machineState(mac.machineId);
    EXPECT_EQ(state["commands"][1]["status"], "succeeded");
    EXPECT_EQ(state["powerIntent"], "stopped");

    // After removal, the next poll must throw MachineRemovedError, whose notice carries the
    // machine ID and the flag passed to removeMachine.
    panel.removeMachine(mac.machineId, true);
    try {
        client.poll("Stopped", std::nullopt);
        FAIL() << "no removal error";
    } catch (const MachineRemovedError& removed) {
        EXPECT_EQ(removed.notice(), (RemovalNotice{mac.machineId, true}));
    }
}

}  // namespace
}  // namespace tessaron
