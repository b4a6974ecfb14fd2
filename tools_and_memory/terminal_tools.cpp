#include "tools_and_memory/terminal_tools.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "platform/json_int.h"
#include "platform/log_line.h"
#include "platform/process_runner.h"
#include "platform/utf8_text.h"

namespace {

constexpr int kDefaultTimeoutSeconds = 300;
// Far more than the tool executor passes on (100000 bytes), so the cap never shows; it only
// keeps endless output (yes, cat of a huge file) from exhausting memory.
constexpr size_t kKeptOutputBytes = 8 << 20;

// A command's output as the result shows it: valid UTF-8, so that the result can be written as
// JSON. Output cut at the cap may end inside a character, which is dropped first so that the
// rest is not taken for text of another encoding; other bytes that are not UTF-8 are decoded
// as legacy text.
std::string shownOutput(std::string text) {
    if (text.size() >= kKeptOutputBytes) text.resize(lengthWithoutCutCharacter(text));
    return toValidUtf8(text);
}

// What the command printed before it was killed, then the notice on a line of its own.
std::string withNotice(std::string output, const std::string& notice) {
    output = shownOutput(std::move(output));
    if (!output.empty() && output.back() != '\n') output += '\n';
    return output + notice;
}

nlohmann::json commandErrorResult(const std::string& message) { return {{"error", message}, {"exit_code", -1}}; }

// A 32-bit count of seconds; fractions are cut toward zero. Numbers beyond the 32-bit range are
// clamped to it rather than wrapped into an unrelated (or undefined) value.
int readTimeoutSeconds(const nlohmann::json& args) {
    const auto found = args.find("timeout");
    if (found == args.end()) return kDefaultTimeoutSeconds;
    if (found->is_number_float() && std::isnan(found->get<double>())) return kDefaultTimeoutSeconds;
    return clampedInt(*found);  // a bool reads as 0 or 1; other types throw
}

}  // namespace

nlohmann::json runTerminalCommand(const nlohmann::json& args) {
    return runTerminalCommand(args, std::chrono::seconds(1));
}

nlohmann::json runTerminalCommand(const nlohmann::json& args, std::chrono::milliseconds oneSecond) {
    const std::string command = args.value("command", std::string());
    if (command.empty()) return commandErrorResult("command is required");
    int seconds = readTimeoutSeconds(args);
    if (seconds <= 0) seconds = kDefaultTimeoutSeconds;

    ScriptRun run = runShellScript(command, oneSecond * static_cast<std::int64_t>(seconds), kKeptOutputBytes);
    switch (run.outcome) {
        case ScriptRun::Outcome::Finished:
            return {{"stdout", shownOutput(std::move(run.standardOutput))},
                    {"stderr", shownOutput(std::move(run.standardError))},
                    {"exit_code", run.exitCode}};
        case ScriptRun::Outcome::TimedOut:
            return {{"stdout", withNotice(std::move(run.standardOutput), "(process killed due to timeout after " +
                                                                             std::to_string(seconds) + " seconds)")},
                    {"stderr", shownOutput(std::move(run.standardError))},
                    {"exit_code", -1}};
        case ScriptRun::Outcome::Stopped:
            return {{"stdout", "(process killed because the program is stopping)"}, {"stderr", ""}, {"exit_code", -1}};
        case ScriptRun::Outcome::ScriptFileFailed: return commandErrorResult("Failed to create temp batch file");
        case ScriptRun::Outcome::PipeFailed: return commandErrorResult("Failed to create pipes for process");
        case ScriptRun::Outcome::SpawnFailed: break;
    }
    logLine("terminal", "CreateProcess failed, error code: " + std::to_string(run.errorCode));
    return commandErrorResult("Failed to create process (error code: " + std::to_string(run.errorCode) + ")");
}

std::string terminalToolHandler(const nlohmann::json& args) { return runTerminalCommand(args).dump(); }
