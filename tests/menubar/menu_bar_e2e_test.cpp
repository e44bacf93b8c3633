// The menu bar's logic against the real `tessaron`, the loopback panel and the stand-in
// limactl, as a user goes through the menu: keep public access off, reconnect it, turn
// the server off and on, and restart it. Each step changes the panel's or the VM's state
// and the rows follow. A start goes on to the end when the menu bar quits during it.

#include "host/agent_configuration.h"
#include "host/device_credential_store.h"
#include "host/json.h"
#include "model/menu_controller.h"
#include "support/limactl_standin.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"
#include "support/tessaron_process.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace tessaron::menubar {
namespace {

using namespace std::chrono_literals;

struct NoOpener final : desktop::Opener {
    void open(const QUrl&) override {}
};
struct Agreeing final : MenuConfirming {
    bool confirm(const MenuAlert&) override { return true; }
};

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "menu_bar_e2e_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

std::shared_ptr<TessaronCommandRunner> tessaronRunner() {
    return std::make_shared<TessaronCommandRunner>(
        [] { return std::optional<std::filesystem::path>(testing::tessaronPath()); });
}

// A HOME and LIMA_HOME of the test's own with the VM created, and the loopback panel.
class MenuBarEndToEnd : public ::testing::Test {
protected:
    MenuBarEndToEnd() { application(); }
    void SetUp() override { ASSERT_EQ(lima.create("tessaron").exitCode, 0); }

    testing::TempHome home;
    testing::StandinLimaHome lima;
    testing::TempDir tools;
    testing::ScopedEnv processLister{"TESSARON_PS_PATH", testing::writeHomeFilteredProcessLister(tools.path()).string()};
    testing::PanelProcess panel;
    NoOpener opener;
    Agreeing confirmer;
};

TEST_F(MenuBarEndToEnd, TheMenuChangesThePanelAndTheVM) {
    const auto mac = panel.createMachineWith({{"name", "Studio"}, {"vmState", "Running"}, {"bootId", "boot-1"}});
    testing::saveLink(mac, panel.base());

    MenuController controller({tessaronRunner(), &opener, &confirmer, testing::bundleDir(), {}, 5000});
    // Waits until the action and the read after it are over. A read that outlasts its
    // bound on a loaded machine is made again, as the next poll would.
    const auto settle = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 150s;
        const auto idle = [&] {
            while ((controller.busy() || controller.reading()) && std::chrono::steady_clock::now() < deadline)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return !controller.busy() && !controller.reading();
        };
        ASSERT_TRUE(idle());
        for (int read = 0; read < 3 && !controller.state(); ++read) {
            controller.refreshStatus();
            ASSERT_TRUE(idle());
        }
        ASSERT_TRUE(controller.state()) << controller.rows().feedback.title;
    };
    const auto publicAccessState = [&] { return panel.machineState(mac.machineId)["publicAccess"]["state"]; };

    controller.start();
    settle();
    EXPECT_EQ(controller.rows().connection.title, "Connection helper stopped");
    EXPECT_EQ(controller.rows().server.title, "Linux server: Running");
    EXPECT_EQ(controller.rows().publicAccess.title, "Mac not connected");

    ASSERT_TRUE(controller.rows().keepOff.visible);
    controller.keepPublicAccessOff();
    settle();
    EXPECT_EQ(publicAccessState(), "paused");
    EXPECT_EQ(controller.rows().publicAccess.title, "Public access paused");
    EXPECT_EQ(controller.rows().access.title, "Reconnect public access");

    controller.togglePublicAccess();
    settle();
    EXPECT_EQ(publicAccessState(), "enabled");

    controller.togglePower();
    settle();
    EXPECT_EQ(lima.run({"list", "tessaron", "--format", "{{.Status}}"}).standardOutput, "Stopped\n");
    EXPECT_EQ(json::parse(testing::readFile(home.supportDir() / "power-intent.json"))["desired"], "stopped");
    EXPECT_EQ(controller.rows().feedback.title, "Linux is off and using none of your Mac. Your files are kept.");
    EXPECT_EQ(controller.rows().power.title, "Start server");

    controller.togglePower();
    settle();
    EXPECT_EQ(lima.run({"list", "tessaron", "--format", "{{.Status}}"}).standardOutput, "Running\n");
    EXPECT_EQ(controller.rows().server.title, "Linux server: Running");

    ASSERT_TRUE(controller.rows().restart.enabled) << controller.rows().feedback.title;
    controller.confirmRestart();
    settle();
    const json::Json commands = panel.machineState(mac.machineId)["commands"];
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back()["kind"], "restart");
    EXPECT_EQ(controller.rows().restart.title, "Restart pending\u2026");
    EXPECT_EQ(controller.rows().feedback.title, "Restart queued. Waiting for your Mac.");
    controller.stop();
}

// The menu bar ends (SIGTERM from launchd at logout: its event loop quits, its controller stops
// and goes) while "Start server" is starting the VM, as slowly as a real boot: the start goes on
// alone and the VM ends up running.
TEST_F(MenuBarEndToEnd, AStartGoesOnWhenTheMenuBarQuits) {
    ASSERT_EQ(lima.run({"stop", "tessaron"}).exitCode, 0);
    lima.writeFaults(R"([{"command": "start", "effect": "delay", "seconds": 4}])");
    const auto mac = panel.createMachineWith({{"name", "Studio"}, {"vmState", "Stopped"}, {"bootId", "boot-1"}});
    testing::saveLink(mac, panel.base());

    auto controller = std::make_unique<MenuController>(
        MenuController::Dependencies{tessaronRunner(), &opener, &confirmer, testing::bundleDir(), {}, 5000});
    controller->start();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!controller->rows().power.enabled && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(controller->rows().power.title, "Start server") << controller->rows().feedback.title;
    lima.clearCalls();
    controller->togglePower();
    ASSERT_TRUE(lima.waitForCall("start", 60));

    controller->stop();
    controller.reset();
    EXPECT_TRUE(lima.waitForStatus("tessaron", "Running", 60));
}

}  // namespace
}  // namespace tessaron::menubar
