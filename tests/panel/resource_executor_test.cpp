/*
 * Tests an executor that carries out one resource command (CPU and memory) at most once on a VM,
 * across crashes and retries. A pass validates the command and checks it against the stored
 * receipt. It observes the VM, saves "prepared", asks the panel to claim, saves "attempted",
 * applies the change, observes again, saves "finished" and reports completion. The fakes can fail
 * or "crash" at each step. MemoryStore keeps only what survives a JSON round trip. Most tests
 * rerun the same command on a fresh executor over the same fakes and expect at most one resize and
 * exactly one accepted completion.
 */
#include "panel/resource_executor.h"

#include "host/error.h"
#include "panel/control_panel_client.h"
#include "support/fake_resource_vm.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

#include "host/process_runner.h"
#include "host/program_stop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace tessaron {
namespace {

using testing::FakeResourceVM;

}  // namespace

// Declared in tessaron rather than the anonymous namespace, so gtest finds it by
// argument-dependent lookup when printing a failed comparison of observations.
void PrintTo(const ResourceObservation& o, std::ostream* out) {
    *out << "{" << o.cpu << " CPU, " << o.memoryMiB << " MiB, " << o.vmState << ", boot " << o.bootId.value_or("none")
         << "}";
}

namespace {

// Stands for the death of the process: nothing in the executor may catch it.
struct Crash {};

// A well-formed lower-case UUID, used as the boot ID of a running VM.
const std::string bootA = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Stands in for the panel. Every claim attempt is recorded, but only accepted completions are
// recorded, with completionAttempts counting failed ones as well.
struct FakeClient : ResourceCommandClient {
    struct Completion {
        ResourceCommand command;
        bool success;
        ResourceObservation snapshot;
    };
    // The panel's answer to a claim; false means the command must not be executed.
    bool mayExecute = true;
    // The number of upcoming claims that throw after being recorded.
    int failingClaims = 0;
    int failingCompletions = 0;
    std::vector<ResourceObservation> claims;
    std::vector<Completion> completions;  // accepted ones only
    int completionAttempts = 0;

    // As the panel client does, nothing is sent once the helper's stop is requested.
    bool claimResource(const ResourceCommand&, const ResourceObservation& snapshot) override {
        program_stop::throwIfRequested();
        claims.push_back(snapshot);
        // The post-decrement yields the old, positive count, so the check is true and the count
        // drops. A count of 2 throws on the next two claims, then claims succeed.
        if (failingClaims > 0 && failingClaims--) throw Error("claim failed");
        return mayExecute;
    }
    void completeResource(const ResourceCommand& command, bool success, const ResourceObservation& snapshot) override {
        program_stop::throwIfRequested();
        ++completionAttempts;
        // The same countdown. A completion that throws is not added to completions.
        if (failingCompletions > 0 && failingCompletions--) throw Error("complete failed");
        completions.push_back({command, success, snapshot});
    }
};

// Stands in for the receipt file, with injectable load failures, a failing save, and a crash right
// after a save.
struct MemoryStore : ResourceReceiptStore {
    std::optional<ResourceReceipt> stored;
    std::vector<std::string> savedPhases;
    int failingLoads = 0;
    std::string failSaving;   // the save of this phase throws and keeps the old receipt
    std::string crashAfter;   // the save of this phase is kept, then the process dies

    std::optional<ResourceReceipt> load() override {
        if (failingLoads > 0 && failingLoads--) throw Error("load failed");
        return stored;
    }
    // As the disk store does, nothing is recorded once the helper's stop is requested.
    void save(const ResourceReceipt& receipt) override {
        program_stop::throwIfRequested();
        // failSaving is cleared before throwing, so only the first save of that phase fails and a
        // retry of it succeeds.
        if (!failSaving.empty() && receipt.phase == failSaving) {
            failSaving.clear();
            throw Error("save failed");
        }
        // A receipt survives the process only as what its JSON says.
        stored = ResourceReceipt::decode(receipt.encode());
        savedPhases.push_back(receipt.phase);
        // The receipt is already stored and its phase recorded before the Crash, as when a process
        // dies right after the write reaches the disk.
        if (!crashAfter.empty() && receipt.phase == crashAfter) {
            crashAfter.clear();
            throw Crash{};
        }
    }
};

ResourceObservation running(std::int64_t cpu = 2, std::int64_t memoryMiB = 4096, std::string boot = bootA) {
    // By default a running VM has 2 CPUs, 4096 MiB and bootA.
    return {cpu, memoryMiB, "Running", boot};
}
ResourceObservation stopped(std::int64_t cpu = 2, std::int64_t memoryMiB = 4096) {
    // A stopped VM has no boot ID, which the validation rules below require.
    return {cpu, memoryMiB, "Stopped", std::nullopt};
}

ResourceCommand request(ResourceObservation before, std::string status = "queued", std::int64_t cpu = 4,
                        std::int64_t memoryMiB = 8192, std::string id = "res-1") {
    // By default a queued command asks for 4 CPUs and 8192 MiB under the ID res-1.
    return {std::move(id), std::move(status), cpu, memoryMiB, std::move(before)};
}

struct Rig {
    // The VM starts in the given state. The client and store start empty.
    explicit Rig(ResourceObservation initial) : vm(std::move(initial)) {}
    FakeResourceVM vm;
    FakeClient client;
    MemoryStore store;
    std::stop_source helperStop;  // the stop of the helper that runs the first pass
    // Each call builds a new executor over the same fakes, so only the fakes' state carries from
    // one pass to the next, as across separate runs.
    void handle(const ResourceCommand& command) { ResourceExecutor(client, store, vm).handle(command); }
    // Returns the text of a LifecycleFailure. Any other exception passes through to the test.
    std::string failure(const ResourceCommand& command) {
        try {
            handle(command);
        } catch (const LifecycleFailure& error) {
            return error.what();
        }
        return "(no failure)";
    }
};

TEST(ResourceExecutor, RefusesMalformedCommandsWithoutTouchingAnything) {
    struct Case {
        const char* name;
        std::function<void(ResourceCommand&)> change;
        bool valid;
    };
    // The cases show the rules. The ID may have up to 100 characters, and 100 two-byte é
    // characters also pass. The status must be exactly "queued" or "running". Memory must come in
    // 256 MiB steps, with 1792 refused and 2304 accepted. CPUs must be 1 to 1024. A "Running"
    // state needs a plain UUID boot ID in either case, and "Stopped" must have none.
    const Case cases[] = {
        {"as sent", [](ResourceCommand&) {}, true},
        {"memory 2304 MiB", [](ResourceCommand& c) { c.memoryMiB = 2304; }, true},
        {"largest memory", [](ResourceCommand& c) { c.memoryMiB = 16'777'216; }, true},
        {"1024 cpus", [](ResourceCommand& c) { c.cpu = 1024; }, true},
        {"running status", [](ResourceCommand& c) { c.status = "running"; }, true},
        {"id of 100 characters", [](ResourceCommand& c) { c.id = std::string(100, 'x'); }, true},
        {"100 non-ASCII characters", [](ResourceCommand& c) {
             c.id.clear();
             for (int i = 0; i < 100; ++i) c.id += "\u00e9";
         }, true},
        {"upper-case boot id", [](ResourceCommand& c) { c.before.bootId = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, true},
        {"stopped without boot id", [](ResourceCommand& c) { c.before = stopped(); }, true},
        {"id of 101 characters", [](ResourceCommand& c) { c.id = std::string(101, 'x'); }, false},
        {"finished status", [](ResourceCommand& c) { c.status = "completed"; }, false},
        {"status case", [](ResourceCommand& c) { c.status = "Queued"; }, false},
        {"memory not in 256 MiB steps", [](ResourceCommand& c) { c.memoryMiB = 2100; }, false},
        {"memory below 2 GiB", [](ResourceCommand& c) { c.memoryMiB = 1792; }, false},
        {"memory above 16 TiB", [](ResourceCommand& c) { c.memoryMiB = 16'777'472; }, false},
        {"negative memory", [](ResourceCommand& c) { c.memoryMiB = -2048; }, false},
        {"memory overflowing bytes", [](ResourceCommand& c) { c.memoryMiB = std::int64_t(1) << 52; }, false},
        {"no cpu", [](ResourceCommand& c) { c.cpu = 0; }, false},
        {"1025 cpus", [](ResourceCommand& c) { c.cpu = 1025; }, false},
        {"running without boot id", [](ResourceCommand& c) { c.before.bootId.reset(); }, false},
        {"running with a non-UUID boot id", [](ResourceCommand& c) { c.before.bootId = "boot-1"; }, false},
        {"boot id with braces", [](ResourceCommand& c) { c.before.bootId = "{" + bootA + "}"; }, false},
        {"stopped with a boot id", [](ResourceCommand& c) { c.before = stopped(); c.before.bootId = bootA; }, false},
        {"unknown before state", [](ResourceCommand& c) { c.before.vmState = "running"; }, false},
    };
    for (const Case& c : cases) {
        ResourceCommand command = request(running());
        c.change(command);
        // The VM starts exactly as the command describes it, so a valid command does not fail the
        // changed-VM check.
        Rig rig(command.before);
        // A refused claim ends a valid command without resizing, leaving exactly one completion to
        // count.
        rig.client.mayExecute = false;
        if (c.valid) {
            EXPECT_NO_THROW(rig.handle(command)) << c.name;
            EXPECT_EQ(rig.client.completions.size(), 1u) << c.name;
        } else {
            EXPECT_EQ(rig.failure(command), ResourceExecutor::invalidCommandMessage) << c.name;
            // An invalid command is refused before the VM is observed or changed, before any save,
            // and before the panel hears of it.
            EXPECT_EQ(rig.vm.observationCalls + rig.vm.applyCalls, 0) << c.name;
            EXPECT_TRUE(rig.store.savedPhases.empty()) << c.name;
            EXPECT_TRUE(rig.client.claims.empty() && rig.client.completions.empty()) << c.name;
        }
    }
}

TEST(ResourceExecutor, CarriesOutAQueuedCommandOnce) {
    for (ResourceObservation before : {running(), stopped()}) {
        Rig rig(before);
        ResourceCommand command = request(before);
        rig.handle(command);

        EXPECT_EQ(rig.store.savedPhases, (std::vector<std::string>{"prepared", "attempted", "finished"}));
        EXPECT_EQ(rig.client.claims, std::vector<ResourceObservation>{before});
        EXPECT_EQ(rig.vm.resizes, 1);
        ASSERT_EQ(rig.client.completions.size(), 1u);
        const FakeClient::Completion completion = rig.client.completions[0];
        EXPECT_TRUE(completion.success);
        EXPECT_EQ(completion.snapshot, rig.vm.state);
        EXPECT_EQ(completion.command, command);
        EXPECT_EQ(rig.vm.state.cpu, 4);
        EXPECT_EQ(rig.vm.state.memoryMiB, 8192);
        // After the change a running VM has a boot ID again; a stopped VM still has none.
        EXPECT_EQ(rig.vm.state.bootId.has_value(), before.vmState == "Running");
        EXPECT_EQ(rig.store.stored->success, std::optional<bool>(true));
        EXPECT_EQ(rig.store.stored->actual, rig.vm.state);

        // The same command again only repeats the report.
        int observations = rig.vm.observationCalls;
        rig.handle(command);
        EXPECT_EQ(rig.vm.resizes, 1);
        EXPECT_EQ(rig.vm.observationCalls, observations);
        EXPECT_EQ(rig.client.claims.size(), 1u);
        ASSERT_EQ(rig.client.completions.size(), 2u);
        EXPECT_TRUE(rig.client.completions[1].success);
        EXPECT_EQ(rig.client.completions[1].snapshot, completion.snapshot);
    }
}

TEST(ResourceExecutor, ReceiptOfAnotherCommandIsReplaced) {
    Rig rig(stopped());
    // A finished receipt for res-0 with a different target and before state.
    ResourceReceipt old(request(running(8, 16384), "queued", 2, 4096, "res-0"), "finished", true, running());
    rig.store.stored = old;
    rig.handle(request(stopped()));
    // A receipt for a different ID is replaced, and the new command starts from "prepared".
    EXPECT_EQ(rig.store.stored->command.id, "res-1");
    EXPECT_EQ(rig.store.savedPhases.front(), "prepared");
    EXPECT_EQ(rig.vm.resizes, 1);
}

TEST(ResourceExecutor, ReceiptOfTheSameIdMustAgree) {
    ResourceCommand command = request(running());
    const std::vector<std::function<void(ResourceCommand&)>> disagreements = {
        [](ResourceCommand& c) { c.cpu = 6; },
        [](ResourceCommand& c) { c.memoryMiB = 4096; },
        [](ResourceCommand& c) { c.before.cpu = 3; },
        [](ResourceCommand& c) { c.before.memoryMiB = 2048; },
        [](ResourceCommand& c) { c.before.bootId = "7c9e6679-7425-40de-944b-e07fc1f90ae7"; },
        [](ResourceCommand& c) { c.before = stopped(); },
    };
    // Any difference in the target or in the before state of a receipt with the same ID is refused
    // before the VM is observed, anything is saved, or anything is reported.
    for (std::size_t i = 0; i < disagreements.size(); ++i) {
        Rig rig(command.before);
        ResourceCommand stored = command;
        disagreements[i](stored);
        rig.store.stored = ResourceReceipt(stored, "attempted");
        EXPECT_EQ(rig.failure(command), ResourceExecutor::receiptMismatchMessage) << i;
        EXPECT_EQ(rig.vm.observationCalls + rig.vm.applyCalls, 0) << i;
        EXPECT_TRUE(rig.store.savedPhases.empty() && rig.client.completions.empty()) << i;
    }

    // The stored copy of the status is not compared.
    Rig rig(command.before);
    ResourceCommand stored = command;
    stored.status = "running";
    rig.store.stored = ResourceReceipt(stored, "prepared");
    rig.handle(command);
    EXPECT_EQ(rig.vm.resizes, 1);
    // The receipt keeps its own copy of the command, so its status is still the stored "running".
    EXPECT_EQ(rig.store.stored->command.status, "running");
}

TEST(ResourceExecutor, RunningCommandWithoutReceiptIsReportedAsNotDone) {
    Rig rig(running());
    // A "running" command without a receipt was claimed but never recorded here. It is reported as
    // not done with the current observation, with no claim, save or change.
    rig.handle(request(running(), "running"));
    EXPECT_TRUE(rig.client.claims.empty());
    EXPECT_TRUE(rig.store.savedPhases.empty());
    EXPECT_FALSE(rig.store.stored);
    EXPECT_EQ(rig.vm.applyCalls, 0);
    ASSERT_EQ(rig.client.completions.size(), 1u);
    EXPECT_FALSE(rig.client.completions[0].success);
    EXPECT_EQ(rig.client.completions[0].snapshot, running());
}

TEST(ResourceExecutor, RunningCommandWithPreparedReceiptFinishesUnchanged) {
    Rig rig(running());
    rig.store.stored = ResourceReceipt(request(running()), "prepared");
    // A "prepared" receipt means the claim was never made here, so a "running" command is finished
    // as not done without being applied.
    rig.handle(request(running(), "running"));
    EXPECT_TRUE(rig.client.claims.empty());
    EXPECT_EQ(rig.vm.applyCalls, 0);
    EXPECT_EQ(rig.store.savedPhases, std::vector<std::string>{"finished"});
    ASSERT_EQ(rig.client.completions.size(), 1u);
    EXPECT_FALSE(rig.client.completions[0].success);
}

// When the claim is refused, the receipt goes straight from "prepared" to "finished" with success
// false and the observed, unchanged VM.
TEST(ResourceExecutor, RefusedClaimFinishesWithTheUnchangedVM) {
    Rig rig(running());
    rig.client.mayExecute = false;
    rig.handle(request(running()));
    EXPECT_EQ(rig.vm.applyCalls, 0);
    EXPECT_EQ(rig.store.savedPhases, (std::vector<std::string>{"prepared", "finished"}));
    EXPECT_EQ(rig.store.stored->success, std::optional<bool>(false));
    EXPECT_EQ(rig.store.stored->actual, running());
    ASSERT_EQ(rig.client.completions.size(), 1u);
    EXPECT_FALSE(rig.client.completions[0].success);
    EXPECT_EQ(rig.client.completions[0].snapshot, running());
}

TEST(ResourceExecutor, VMThatChangedIsNotTouched) {
    // No receipt yet: nothing is saved.
    Rig fresh(running(2, 4096, "7c9e6679-7425-40de-944b-e07fc1f90ae7"));
    EXPECT_EQ(fresh.failure(request(running())), ResourceExecutor::changedBeforePrepareMessage);
    EXPECT_TRUE(fresh.store.savedPhases.empty());
    EXPECT_TRUE(fresh.client.claims.empty() && fresh.client.completions.empty());

    // A prepared receipt stays prepared, and the claim is not made.
    Rig resumed(stopped(3));
    resumed.store.stored = ResourceReceipt(request(stopped()), "prepared");
    EXPECT_EQ(resumed.failure(request(stopped())), ResourceExecutor::changedBeforeClaimMessage);
    EXPECT_EQ(resumed.store.stored->phase, "prepared");
    EXPECT_TRUE(resumed.client.claims.empty() && resumed.client.completions.empty());
    EXPECT_EQ(resumed.vm.applyCalls, 0);
}

TEST(ResourceExecutor, FailedChangeIsReportedNotThrown) {
    struct Case {
        const char* name;
        FakeResourceVM::ApplyFault fault;
        bool resized;
    };
    // Each fault makes the change fail. The result is reported as unsuccessful with the VM as
    // observed afterwards, not thrown. resized records whether the fake took the new size.
    for (const Case& c : {Case{"refused", FakeResourceVM::ApplyFault::beforeChange, false},
                          Case{"changed, then failed", FakeResourceVM::ApplyFault::afterChange, true},
                          Case{"left unchanged", FakeResourceVM::ApplyFault::ignoreRequest, false}}) {
        Rig rig(running());
        rig.vm.applyFault = c.fault;
        EXPECT_NO_THROW(rig.handle(request(running()))) << c.name;
        EXPECT_EQ(rig.vm.resizes, c.resized ? 1 : 0) << c.name;
        ASSERT_EQ(rig.client.completions.size(), 1u) << c.name;
        EXPECT_FALSE(rig.client.completions[0].success) << c.name;
        EXPECT_EQ(rig.client.completions[0].snapshot, rig.vm.state) << c.name;
        EXPECT_EQ(rig.store.stored->phase, "finished") << c.name;
        EXPECT_EQ(rig.store.stored->actual, rig.vm.state) << c.name;
    }
}

TEST(ResourceExecutor, CompletionWithoutAnyObservationIsUnconfirmed) {
    Rig rig(running());
    // The observation after the failed change and the one for the report both fail.
    ResourceCommand command = request(running());
    rig.vm.applyFault = FakeResourceVM::ApplyFault::afterChange;
    // Both observations that follow the change fail. The receipt is finished with success false
    // and no actual state, and the pass throws unconfirmedMessage without reporting.
    rig.vm.afterResize = [&] { rig.vm.failingObservations = 2; };
    EXPECT_EQ(rig.failure(command), ResourceExecutor::unconfirmedMessage);
    EXPECT_EQ(rig.store.stored->phase, "finished");
    EXPECT_EQ(rig.store.stored->success, std::optional<bool>(false));
    EXPECT_FALSE(rig.store.stored->actual);
    EXPECT_TRUE(rig.client.completions.empty());

    // Next pass: the report goes out with a fresh observation; the VM is left alone.
    rig.vm.afterResize = nullptr;
    // The next pass observes afresh and reports without applying again; applyCalls stays at 1.
    rig.handle(command);
    EXPECT_EQ(rig.vm.applyCalls, 1);
    ASSERT_EQ(rig.client.completions.size(), 1u);
    EXPECT_FALSE(rig.client.completions[0].success);
    EXPECT_EQ(rig.client.completions[0].snapshot, rig.vm.state);
}

// An interruption by the helper's stop, with the error that the change then ends in.
template <class Failure>
std::function<void(Rig&)> stopping(const std::string& text) {
    // Builds an interrupt that, during the resize, requests the helper's stop and then throws
    // Failure. Both orders in which the stop and the failed change can meet are covered this way.
    return [text](Rig& r) {
        // The handler captures r by reference. It is stored inside r.vm, so r outlives it.
        r.vm.afterResize = [&r, text] {
            r.helperStop.request_stop();
            throw Failure(text);
        };
    };
}

TEST(ResourceExecutor, ResumesFromEveryInterruptionWithoutChangingTheVMAgain) {
    // Each case interrupts the first run at one point; later runs with the same command
    // must end in exactly one accepted report, with the VM changed at most once.
    struct Case {
        const char* name;
        std::function<void(Rig&)> interrupt;
        bool changed;  // the VM took the new size
        bool success;  // what the panel is finally told
    };
    const Case cases[] = {
        {"crash after prepared", [](Rig& r) { r.store.crashAfter = "prepared"; }, true, true},
        {"crash after attempted, before the change", [](Rig& r) { r.store.crashAfter = "attempted"; }, false,
         false},
        {"crash during the change", [](Rig& r) { r.vm.afterResize = [] { throw Crash{}; }; }, true, true},
        // The helper's stop comes during the change: it ends limactl (seen as a stop), or
        // limactl ends first by the signal and the change fails before the stop is seen.
        {"helper stopped during the change", stopping<CommandStopped>("stopped"), true, true},
        {"limactl ended by the helper's stop signal first",
         stopping<Error>("Resource change failed: limactl exited with status 143. Recovery also failed: "
                         "\u201climactl\u201d did not respond in time."),
         true, true},
        {"crash after finished", [](Rig& r) { r.store.crashAfter = "finished"; }, true, true},
        {"prepared not saved", [](Rig& r) { r.store.failSaving = "prepared"; }, true, true},
        {"attempted not saved", [](Rig& r) { r.store.failSaving = "attempted"; }, true, true},
        {"finished not saved", [](Rig& r) { r.store.failSaving = "finished"; }, true, true},
        {"claim lost", [](Rig& r) { r.client.failingClaims = 1; }, true, true},
        {"completion lost", [](Rig& r) { r.client.failingCompletions = 1; }, true, true},
        {"completion lost twice", [](Rig& r) { r.client.failingCompletions = 2; }, true, true},
        {"receipt unreadable", [](Rig& r) { r.store.failingLoads = 1; }, true, true},
    };
    for (const Case& c : cases) {
        for (ResourceObservation before : {running(), stopped()}) {
            SCOPED_TRACE(std::string(c.name) + " / " + before.vmState);
            Rig rig(before);
            ResourceCommand command = request(before);
            c.interrupt(rig);
            bool interrupted = false;
            try {
                // The helper's stop token is in force only for the first run. Later passes run
                // outside this Scope and are not stopped.
                const program_stop::Scope helper(rig.helperStop.get_token());
                rig.handle(command);
            } catch (const Crash&) {
                interrupted = true;
                rig.vm.afterResize = nullptr;
            } catch (const Error&) {
                interrupted = true;
            }
            EXPECT_TRUE(interrupted);
            EXPECT_TRUE(rig.client.completions.empty());
            // When the stop was requested mid-change, the "finished" save is refused by the stop,
            // so "attempted" is what remains.
            if (rig.helperStop.stop_requested()) {
                EXPECT_EQ(rig.store.stored->phase, "attempted");
            }
            rig.vm.afterResize = nullptr;
            // Up to three passes run until a completion is accepted, ignoring Errors. "Completion
            // lost twice" needs all three.
            for (int pass = 0; pass < 3 && rig.client.completions.empty(); ++pass) {
                try {
                    rig.handle(command);
                } catch (const Error&) {
                }
            }
            EXPECT_LE(rig.vm.resizes, 1);
            EXPECT_EQ(rig.vm.resizes, c.changed ? 1 : 0);
            ASSERT_EQ(rig.client.completions.size(), 1u);
            EXPECT_EQ(rig.client.completions[0].success, c.success);
            EXPECT_EQ(rig.client.completions[0].snapshot, rig.vm.state);
            EXPECT_EQ(rig.store.stored->phase, "finished");
        }
    }
}

TEST(ResourceExecutor, AttemptedReceiptIsSettledByObservation) {
    // The VM shows the new size with a new boot: success without applying again.
    ResourceCommand command = request(running());
    // Receipt "attempted", and the VM shows the new size under another boot ID: counted as done,
    // with no claim and no second apply.
    Rig done(running(4, 8192, FakeResourceVM::bootId(7)));
    done.store.stored = ResourceReceipt(command, "attempted");
    done.handle(command);
    EXPECT_EQ(done.vm.applyCalls, 0);
    EXPECT_TRUE(done.client.claims.empty());
    ASSERT_EQ(done.client.completions.size(), 1u);
    EXPECT_TRUE(done.client.completions[0].success);

    // The new size in the old boot is not the restart that was asked for.
    Rig sameBoot(running(4, 8192));
    sameBoot.store.stored = ResourceReceipt(command, "attempted");
    sameBoot.handle(command);
    ASSERT_EQ(sameBoot.client.completions.size(), 1u);
    EXPECT_FALSE(sameBoot.client.completions[0].success);

    // An unknown phase is settled as not done.
    Rig odd(running(4, 8192, FakeResourceVM::bootId(7)));
    odd.store.stored = ResourceReceipt(command, "applying");
    odd.handle(command);
    EXPECT_EQ(odd.vm.applyCalls, 0);
    ASSERT_EQ(odd.client.completions.size(), 1u);
    EXPECT_FALSE(odd.client.completions[0].success);
}

TEST(ResourceExecutor, ErrorsElsewherePassThroughAndKeepTheReceipt) {
    Rig rig(running());
    // A failed "attempted" save propagates unchanged, and the VM is not touched.
    rig.store.failSaving = "attempted";
    try {
        rig.handle(request(running()));
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "save failed");
    }
    EXPECT_EQ(rig.vm.applyCalls, 0);  // the VM is touched only once "attempted" is on disk
    EXPECT_EQ(rig.store.stored->phase, "prepared");

    Rig claim(running());
    claim.client.failingClaims = 1;
    // A failed claim propagates. The receipt stays "prepared", so a later pass claims again.
    EXPECT_THROW(claim.handle(request(running())), Error);
    EXPECT_EQ(claim.store.stored->phase, "prepared");
    EXPECT_EQ(claim.vm.applyCalls, 0);

    Rig observe(running());
    // A failed observation for a "running" command propagates, and no completion is sent.
    observe.vm.failingObservations = 1;
    try {
        observe.handle(request(running(), "running"));
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), FakeResourceVM::observationFailure);
    }
    EXPECT_TRUE(observe.client.completions.empty());
}

// --- With the receipt file and the panel over HTTP -------------------------------------

// The disk store, with the process dying right after one phase reached the disk.
struct CrashingFileStore : ResourceReceiptStore {
    explicit CrashingFileStore(const std::filesystem::path& file, std::string crashAfter = "")
        : disk(file), crashAfter(std::move(crashAfter)) {}
    ResourceReceiptFileStore disk;
    std::string crashAfter;
    std::optional<ResourceReceipt> load() override { return disk.load(); }
    void save(const ResourceReceipt& receipt) override {
        disk.save(receipt);
        if (receipt.phase == crashAfter) throw Crash{};
    }
};

TEST(ResourceExecutor, ResumesFromTheReceiptFileAfterACrash) {
    testing::TempHome home;
    AgentConfiguration configuration{"mac-1", *Url::parse("https://panel.example"), {}, "127.0.0.1", std::nullopt,
                                     std::nullopt};
    // The store is built only to learn its path; true selects the resource-changes folder.
    const std::filesystem::path file = ResourceReceiptFileStore(configuration, std::nullopt, true).url();
    EXPECT_EQ(file.parent_path(), home.supportDir() / "resource-changes");

    for (const char* phase : {"prepared", "attempted", "finished"}) {
        SCOPED_TRACE(phase);
        // The file is removed, so each phase starts with no receipt left over from the previous
        // one.
        std::filesystem::remove(file);
        FakeResourceVM vm(running());
        FakeClient client;
        ResourceCommand command = request(running());
        {
            // The store and executor are scoped to this block, so the rerun below uses fresh
            // objects and only the file carries over.
            CrashingFileStore store(file, phase);
            EXPECT_THROW(ResourceExecutor(client, store, vm).handle(command), Crash);
        }
        EXPECT_EQ(ResourceReceiptFileStore(file).load()->phase, phase);
        int resizes = vm.resizes;

        // A new process: fresh store and executor over the same file.
        ResourceReceiptFileStore store(file);
        ResourceExecutor(client, store, vm).handle(command);
        EXPECT_LE(vm.resizes, 1);
        // Only a crash at "prepared" can lead to a resize in the rerun. Later phases must leave
        // the resize count as it was.
        if (std::string(phase) != "prepared") {
            EXPECT_EQ(vm.resizes, resizes);
        }
        ASSERT_EQ(client.completions.size(), 1u);
        // Success is reported exactly when the VM ended up resized once. A crash at "attempted"
        // occurs before the resize, so it ends in failure.
        EXPECT_EQ(client.completions[0].success, vm.resizes == 1);
        EXPECT_EQ(client.completions[0].snapshot, vm.state);
        ResourceReceipt saved = *store.load();
        EXPECT_EQ(saved.phase, "finished");
        EXPECT_EQ(saved.command, command);
        EXPECT_EQ(saved.actual, vm.state);
    }
}

TEST(ResourceExecutor, TalksToThePanel) {
    testing::TempHome home;
    ResourceObservation before = stopped();
    ResourceCommand command = request(before);
    int failCompletions = 1;
    // The scripted panel answers a poll with the command and allows the claim. It fails the first
    // completion with 503 and accepts the rest.
    testing::ScriptedHttpServer panel([&](const testing::ScriptedHttpServer::Request& http) {
        json::Json body = json::parse(http.body);
        if (body["action"] == "poll")
            return testing::ScriptedHttpServer::Response{200, json::encode({{"command", toJson(command)}}), {}};
        if (body["action"] == "claim") return testing::ScriptedHttpServer::Response{200, R"({"mayExecute":true})", {}};
        // The same countdown: only the first completion gets 503.
        if (failCompletions > 0 && failCompletions--)
            return testing::ScriptedHttpServer::Response{503, R"({"error":"Try again later."})", {}};
        return testing::ScriptedHttpServer::Response{200, "{}", {}};
    });
    AgentConfiguration configuration{"mac-1", *Url::parse(panel.base()), {}, "127.0.0.1", std::nullopt, std::nullopt};
    LifecycleResourceClient client(LifecycleClient(configuration, "token-1"));
    ResourceReceiptFileStore store(configuration, std::nullopt, true);
    FakeResourceVM vm(before);

    std::optional<ResourceCommand> polled = client.pollResources(vm.resourceObservation());
    ASSERT_EQ(polled, command);
    ResourceExecutor executor(client, store, vm);
    try {
        executor.handle(*polled);
        ADD_FAILURE() << "no error";
    } catch (const LifecycleFailure& error) {
        // The panel's error text surfaces as the LifecycleFailure message.
        EXPECT_STREQ(error.what(), "Try again later.");
    }
    // The second pass reuses the finished receipt and only repeats the completion; the VM is
    // resized once in all.
    executor.handle(*polled);
    EXPECT_EQ(vm.resizes, 1);

    std::vector<std::string> actions;
    for (const auto& http : panel.requests()) {
        json::Json body = json::parse(http.body);
        actions.push_back(body["action"]);
        // Every request after the poll names the command by its ID.
        if (body["action"] != "poll") {
            EXPECT_EQ(body["commandId"], "res-1");
        }
        if (body["action"] == "claim") {
            EXPECT_EQ(body["snapshot"], toJson(before));
        }
        if (body["action"] == "complete") {
            EXPECT_EQ(body["success"], true);
            EXPECT_EQ(body["snapshot"], toJson(vm.state));
        }
    }
    // Exactly one claim is sent; the retried completion is the only repeat.
    EXPECT_EQ(actions, (std::vector<std::string>{"poll", "claim", "complete", "complete"}));
}

}  // namespace
}  // namespace tessaron
