#include "tools_and_memory/terminal_tools.h"

#include <cmath>
#include <cstdint>

#include "platform/json_int.h"
#include "platform/log_line.h"
#include "platform/process_runner.h"
#include "platform/utf8_text.h"

namespace {

constexpr int kDefaultTimeoutSeconds = 300;
// Far more than the tool executor passes on (100000 bytes), so the cap never shows; it only
// keeps endless output (yes, cat of a huge file) from exhausting memory.
constexpr size_t kKeptOutputBytes = 8 << 20;

// Output cut at the cap may end inside a UTF-8 character; drop that partial character so the
// text still writes as JSON.
void dropCutCharacter(std::string& text) {
    if (text.size() < kKeptOutputBytes) return;
    text.resize(lengthWithoutCutCharacter(text));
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
            dropCutCharacter(run.standardOutput);
            dropCutCharacter(run.standardError);
            return {{"stdout", std::move(run.standardOutput)},
                    {"stderr", std::move(run.standardError)},
                    {"exit_code", run.exitCode}};
        case ScriptRun::Outcome::TimedOut:
            return {{"stdout", "(process killed due to timeout after " + std::to_string(seconds) + " seconds)"},
                    {"stderr", ""},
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
