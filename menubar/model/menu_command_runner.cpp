/*
 * Finds `tessaron` next to the menu bar's own bundle and runs it once per request, turning every
 * outcome into a MenuCommandResult. A missing program and a LaunchError both give
 * launchFailedText, so the caller never sees an exception from a launch.
 */
#include "model/menu_command_runner.h"

#include "host/lima_manager.h"  // lima_text::trimmed

namespace tessaron::menubar {

std::filesystem::path enclosingApplication(const std::filesystem::path& menuBarBundle) {
    std::filesystem::path bundle = menuBarBundle;
    if (!bundle.has_filename()) bundle = bundle.parent_path();  // a trailing slash
    // Four steps up, from TessaronMenuBar.app through LoginItems, Library and Contents, leaves
    // Tessaron.app.
    for (int i = 0; i < 4; ++i) bundle = bundle.parent_path();
    return bundle;
}

std::filesystem::path tessaronProgram(const std::filesystem::path& menuBarBundle) {
    return enclosingApplication(menuBarBundle) / "Contents" / "MacOS" / "tessaron";
}

TessaronCommandRunner::TessaronCommandRunner(std::function<std::optional<std::filesystem::path>()> program,
                                             std::chrono::milliseconds grace)
    : program_(std::move(program)), grace_(grace) {}

MenuCommandResult TessaronCommandRunner::run(const std::vector<std::string>& arguments,
                                             std::chrono::milliseconds timeout, std::stop_token stop,
                                             OnStop atStop) {
    const std::optional<std::filesystem::path> program = program_();
    if (!program) return {"", launchFailedText};
    BoundedRun run;
    try {
        run = runBounded(program->string(), arguments, timeout, outputLimit, grace_, std::move(stop), atStop);
    } catch (const LaunchError&) {
        return {"", launchFailedText};
    }
    // A stopped run reads as a time-out, and its partial output is dropped.
    if (run.timedOut || run.stopped) return {"", timedOutText};
    if (run.exitCode == 0) return {std::move(run.standardOutput), std::nullopt};
    // A failure keeps its output, and standard error that trims to nothing gives the generic
    // sentence.
    const std::string reason = lima_text::trimmed(replacingInvalidUTF8(run.standardError));
    return {std::move(run.standardOutput), reason.empty() ? failedWithoutReasonText : reason};
}

}  // namespace tessaron::menubar
