#include "standins/limactl/faults.h"

#include "host/json.h"
#include "host/private_file.h"
#include "standins/limactl/lima_home.h"

#include <algorithm>
#include <set>

namespace tessaron::standin::limactl {
namespace {

// Effect names that validate accepts; any other "effect" value makes the whole list invalid.
const std::set<std::string> knownEffects = {"fail",       "delay",       "output", "stayStopped",
                                            "keepBootId", "notRetained", "status"};

// Only the first matcher present is used, in this order: "argv", "argvPrefix", "argvIncludes",
// "command". A rule with both "argv" and "command" compares only argv. An empty "argvPrefix"
// matches every call, and "argvIncludes":"sta" matches an argument "start".
bool matches(const json::Json& rule, const std::vector<std::string>& arguments, const std::string& command) {
    if (auto argv = rule.find("argv"); argv != rule.end()) {
        return json::stringArray(rule, "argv") == arguments;
    }
    if (auto prefix = rule.find("argvPrefix"); prefix != rule.end()) {
        auto wanted = json::stringArray(rule, "argvPrefix");
        return wanted.size() <= arguments.size() && std::equal(wanted.begin(), wanted.end(), arguments.begin());
    }
    if (auto part = rule.find("argvIncludes"); part != rule.end()) {
        const std::string wanted = json::string(rule, "argvIncludes");
        return std::any_of(arguments.begin(), arguments.end(),
                           [&](const std::string& argument) { return argument.find(wanted) != std::string::npos; });
    }
    return json::string(rule, "command") == command;
}

// Runs for each rule as the loop reaches it. A bad rule late in the list throws after earlier
// rules were counted down, and the throw skips the write-back, so those counts stay as they were
// on disk.
void validate(const json::Json& rule) {
    json::requireObject(rule, "a fault");
    if (!rule.contains("command") && !rule.contains("argv") && !rule.contains("argvPrefix") &&
        !rule.contains("argvIncludes"))
        throw json::DecodingError("A fault needs \"command\", \"argv\", \"argvPrefix\" or \"argvIncludes\".");
    const std::string effect = json::string(rule, "effect");
    if (!knownEffects.count(effect)) throw json::DecodingError("Unknown fault effect \"" + effect + "\".");
    // The value is thrown away; the call only makes the member this effect needs fail at
    // validation time.
    if (effect == "status") json::string(rule, "status");
    if (effect == "delay") json::number(rule, "seconds");
    if (effect == "output") json::uint64(rule, "bytes");
    // Zero is allowed and marks a rule as used up; only a negative count is refused.
    if (auto times = json::optionalInt64(rule, "times"); times && *times < 0)
        throw json::DecodingError("\"times\" must not be negative.");
    json::optionalString(rule, "stderr");
    json::optionalString(rule, "stderrFile");
    json::optionalString(rule, "stdout");
    json::optionalInt64(rule, "exitCode");
}

}  // namespace

FaultEffects takeFaults(const std::vector<std::string>& arguments, const std::string& command) {
    FaultEffects effects;
    const fs::path path = standinDir() / "faults.json";
    std::error_code error;
    // With no file there are no faults, and no lock is taken.
    if (!fs::exists(path, error)) return effects;

    // Held until return, so two calls at once cannot both spend the same last count.
    FileLock lock(standinDir() / "faults.lock");
    std::string text;
    if (!readSmallFile(path, text)) return effects;
    json::Json rules;
    bool changed = false;
    try {
        rules = json::parse(text);
        if (!rules.is_array()) throw json::DecodingError("The document is not an array.");
        for (auto& rule : rules) {
            validate(rule);
            auto times = json::optionalInt64(rule, "times");
            // Skipped only after validate, so a used-up rule that is malformed still fails the
            // call.
            if (times && *times == 0) continue;
            if (!matches(rule, arguments, command)) continue;
            // The count goes down before the effect is read. A "fail" rule that loses to an
            // earlier failure below still spends one count, for example going from 2 to 1.
            if (times) {
                rule["times"] = *times - 1;
                changed = true;
            }
            const std::string effect = json::string(rule, "effect");
            if (effect == "fail") {
                if (effects.failure) continue;  // the first failure wins
                InjectedFailure failure;
                failure.standardError = json::optionalString(rule, "stderr").value_or("");
                if (const auto file = json::optionalString(rule, "stderrFile")) {
                    // Bytes as they are, which a JSON text cannot carry when they are not UTF-8.
                    std::string bytes;
                    if (!readSmallFile(*file, bytes))
                        throw json::DecodingError("\"stderrFile\" " + *file + " cannot be read.");
                    failure.standardError += bytes;
                }
                failure.standardOutput = json::optionalString(rule, "stdout").value_or("");
                // The exit code defaults to 1 when the rule gives none.
                failure.exitCode = static_cast<int>(json::optionalInt64(rule, "exitCode").value_or(1));
                effects.failure = failure;
            } else if (effect == "delay") {
                // Delays add up: matching rules of 1.5 and 2 seconds give 3.5.
                effects.delaySeconds += json::number(rule, "seconds");
            } else if (effect == "output") {
                effects.outputBytes += json::uint64(rule, "bytes");
            } else if (effect == "stayStopped") {
                effects.stayStopped = true;
            } else if (effect == "keepBootId") {
                effects.keepBootId = true;
            } else if (effect == "notRetained") {
                effects.notRetained = true;
            } else if (effect == "status") {
                // Unlike "fail", a later matching "status" replaces an earlier one.
                effects.status = json::string(rule, "status");
            }
        }
    } catch (const json::DecodingError& decoding) {
        // Every decoding problem, including an unreadable stderrFile, becomes one error with exit
        // code 2.
        throw LimactlError(path.string() + " is not a valid fault list: " + decoding.what(), 2);
    }
    if (changed) private_file::write(path, rules.dump(2) + "\n");
    return effects;
}

}  // namespace tessaron::standin::limactl
