// The desktop model's runs of `tessaron` against hostile stand-ins (shell scripts): each run ends
// within its time-out and grace with a readable, bounded failure and nothing left running, and
// quitting ends the reads in flight.

#include "desktop/model_harness.h"

#include "support/limactl_standin.h"

#include <csignal>
#include <fstream>

namespace tessaron::desktop {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads VmHWM, the process's peak resident memory in KiB, from /proc/self/status; substr(6) drops
// the "VmHWM:" label and stol skips the spaces and stops at " kB". It returns 0 when no such line
// is found.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

TEST(BoundedRuns, HostileProgramsEndInTimeWithAReadableFailureAndQuittingEndsThem) {
    application();
    TempHome home;
    TempDir dir;
    RecordingOpener opener;
    tessaron::testing::StandinLimaHome lima;
    ASSERT_EQ(lima.create("tessaron").exitCode, 0);
    const std::string pids = (dir / "pids").string();
    const std::string ok =
        R"({"tunnelState":"connected","vmState":"Running","agentState":"running","publishingPaused":false})";
    std::vector<QString> shown;  // the connection headline, detail and lifecycle error after each change
    // A model on a `tessaron` that runs `hostile` for `command` and reads the status well
    // otherwise; every process it starts is listed in `pids`.
    const auto modelOn = [&](const std::string& command, const std::string& hostile, std::chrono::milliseconds timeout) {
        // Each run first appends its own PID ($$), so the tessaron script's PID comes first in the
        // file. The hostile branch is listed before 'server status', so for a status case it takes
        // over that branch, and any command the case doesn't list prints nothing.
        tessaron::testing::writeFile(dir / "tessaron", "#!/bin/sh\necho $$ >> '" + pids + "'\ncase \"$1 $2\" in\n'" +
                                                           command + "') " + hostile + " ;;\n'server status') echo '" +
                                                           ok + "' ;;\nesac\n");
        // Without execute permission the model could not start the script at all.
        std::filesystem::permissions(dir / "tessaron", std::filesystem::perms::owner_all);
        DesktopModelOptions options = quietOptions(home.path());
        options.limactl = tessaron::testing::limactlPath().string();
        // The first six timeouts take the case's value; the seventh stays at 500ms in every case.
        options.timeouts = {timeout, timeout, timeout, timeout, timeout, timeout, 500ms};
        auto model = std::make_unique<DesktopModel>(dir / "tessaron", opener, options);
        // The model is the context object, so this recorder goes away with the model and never
        // outlives `shown`.
        QObject::connect(model.get(), &DesktopModel::changed, model.get(), [&shown, m = model.get()] {
            shown.insert(shown.end(), {m->connection(), m->connectionDetail(), m->lifecycleError()});
        });
        return model;
    };
    // PIDs come back in file order, so the script's own PID is index 0 and a grandchild's, when
    // there is one, is index 1.
    const auto started = [&] {
        std::vector<pid_t> found;
        std::ifstream file(pids);
        for (long pid; file >> pid;) found.push_back(static_cast<pid_t>(pid));
        return found;
    };

    // `$!` is the PID of the backgrounded sleep, so the grandchild is listed right after the
    // script that started it.
    const std::string grandchild = "sleep 60 & echo $! >> '" + pids + "'; ";
    const QString unresponsive = "The connection check did not respond in time.";
    struct Case {
        const char* name;
        std::string command;  // the run that misbehaves
        std::string hostile;
        std::chrono::milliseconds timeout;
        QString expected;       // among the texts shown
        bool leavesGrandchild;  // a program that exits by itself leaves what it started alone
    };
    const Case cases[] = {
        {"hangs", "server status", "exec sleep 60", 1500ms, unresponsive, false},
        {"ignores SIGTERM", "server status", "trap '' TERM; exec sleep 60", 1500ms, unresponsive, false},
        {"leaves a grandchild when timed out", "server status", grandchild + "exec sleep 60", 1500ms, unresponsive, false},
        {"holds the pipe after valid JSON", "server status", grandchild + "echo '" + ok + "'", 20s, "Connected", true},
        {"floods standard output", "server status", "head -c 200000000 /dev/zero", 60s,
         "The data couldn\u2019t be read because it isn\u2019t in the correct format.", false},
        {"floods standard error", "server status", "head -c 50000000 /dev/zero | tr '\\000' e >&2; exit 1", 60s,
         QString(64 * 1024, 'e'), false},
        {"writes invalid UTF-8", "server status", "printf ' bad \\377 byte \\n' >&2; exit 1", 20s, "bad \uFFFD byte",
         false},
        {"hangs a server action", "server disconnect", grandchild + "trap '' TERM; exec sleep 60", 1500ms,
         "Could not confirm the request. Check status before trying again.", false},
        {"hangs turning the VM off", "vm stop", grandchild + "exec sleep 60", 1500ms,
         "The server did not respond. Check its status before trying again.", false},
    };
    const long peakBefore = peakResidentKiB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = modelOn(c.command, c.hostile, c.timeout);
        if (c.command != "server status") {  // an action needs the VM and public access known
            bool refreshed = false;
            QObject::connect(model.get(), &DesktopModel::refreshCompleted, model.get(), [&] { refreshed = true; });
            model->refresh();
            ASSERT_TRUE(waitUntil([&] { return refreshed; }, 90));
        }
        // Removed after the preparatory refresh, so only processes from the measured run are
        // checked below.
        std::filesystem::remove(pids);
        shown.clear();
        bool statusRead = false;
        QObject::connect(model.get(), &DesktopModel::statusReadCompleted, model.get(), [&] { statusRead = true; });
        // Timing starts after the refresh, so only the misbehaving run counts toward the time
        // limit.
        const auto begun = Clock::now();
        if (c.command == "server status") model->refreshConnection();
        if (c.command == "vm stop") model->performPower("stop");
        if (c.command == "server disconnect") model->performLifecycle("disconnect");
        ASSERT_TRUE(
            waitUntil([&] { return statusRead && !model->resourceActionsBusy() && !model->refreshingAccess(); }, 90));
        // For example, a 1500ms case must finish within 11.5s, which allows for process grace and
        // teardown on top of the time-out.
        EXPECT_LT(Clock::now() - begun, c.timeout + 10s);
        EXPECT_NE(std::find(shown.begin(), shown.end(), c.expected), shown.end());
        // The stderr flood case expects exactly 64 Ki 'e' characters, so shown text reaches this
        // cap but never goes past it.
        for (const QString& text : shown) EXPECT_LE(text.size(), 64 * 1024);
        const auto processes = started();
        ASSERT_FALSE(processes.empty());
        for (std::size_t i = 0; i < processes.size(); ++i) {
            // Only the case whose script exits by itself keeps its grandchild at index 1 alive; it
            // is then killed so it doesn't outlast the test.
            const bool left = c.leavesGrandchild && i == 1;
            if (left) EXPECT_TRUE(tessaron::testing::processRunning(processes[i])) << "process " << i;
            else EXPECT_TRUE(tessaron::testing::processEnds(processes[i])) << "process " << i;
            if (left) ::kill(processes[i], SIGKILL);
        }
    }
    // VmHWM is a high-water mark, so this bounds growth across every case. A 64 MiB limit sits
    // well under the 200 MB stdout flood.
    EXPECT_LT(peakResidentKiB() - peakBefore, 64 * 1024) << "a flood is not held in memory";

    // Quitting ends a read in flight at once, with what it started, and its result is dropped.
    std::filesystem::remove(pids);
    // The 60s time-out is far past the 5s check below, so only shutdown can end this read in time.
    auto quitting = modelOn("server status", grandchild + "trap '' TERM; exec sleep 60", 60s);
    quitting->refreshConnection();
    // Waiting for both PIDs ensures the script and its grandchild are running before shutdown.
    // Since ignored signals stay ignored across exec, the sleep ignores SIGTERM.
    ASSERT_TRUE(waitUntil([&] { return started().size() == 2; }));
    const auto begun = Clock::now();
    quitting->shutdown();
    EXPECT_LT(Clock::now() - begun, 5s);
    for (const pid_t pid : started()) EXPECT_TRUE(tessaron::testing::processEnds(pid));
    settle();
    // The headline is still the initial checking text, so no result from the ended read was
    // applied.
    EXPECT_EQ(quitting->connection(), "Checking connection\u2026");
}

// A limactl that hangs holds up neither the refresh loop nor the quit.
TEST(BoundedRuns, AHungVMReadEndsInTime) {
    application();
    TempHome home;
    TempDir dir;
    RecordingOpener opener;
    const std::string pid = (dir / "pid").string();
    // `>` overwrites the file, so only the most recent limactl run's PID is kept, and exec makes
    // that PID the sleep itself.
    tessaron::testing::writeFile(dir / "limactl", "#!/bin/sh\necho $$ > '" + pid + "'\nexec sleep 60\n");
    std::filesystem::permissions(dir / "limactl", std::filesystem::perms::owner_all);
    DesktopModelOptions options = quietOptions(home.path());
    options.limactl = (dir / "limactl").string();
    // Only the VM read gets a short limit; the 60s sleep would otherwise hold up the refresh.
    options.timeouts.vmRead = 500ms;
    DesktopModel model(dir / "tessaron", opener, options);
    bool refreshed = false;
    QObject::connect(&model, &DesktopModel::refreshCompleted, &model, [&] { refreshed = true; });
    const auto begun = Clock::now();
    model.refresh();
    ASSERT_TRUE(waitUntil([&] { return refreshed; }, 60));
    EXPECT_LT(Clock::now() - begun, 20s);
    EXPECT_TRUE(tessaron::testing::processEnds(static_cast<pid_t>(std::stol(tessaron::testing::readFile(pid)))));
}

}  // namespace
}  // namespace tessaron::desktop
