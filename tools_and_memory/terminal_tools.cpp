#include "tools_and_memory/terminal_tools.h"

#include <cmath>
#include <cstdint>

#include "platform/json_int.h"
#include "platform/log_line.h"
#include "platform/process_runner.h"
#include "tools_and_memory/command_result.h"
#include "tools_and_memory/tool_executor.h"

namespace {

constexpr int kDefaultTimeoutSeconds = 300;
// Neither end of a stream can show more bytes than the whole result holds (a stream's JSON is
// never shorter than its bytes); what lies between is only counted, so endless output (yes, cat
// of a huge file) keeps memory bounded.
constexpr size_t kKeptOutputBytes = kMaxToolOutputBytes;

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

    const ScriptRun run = runShellScript(command, oneSecond * static_cast<std::int64_t>(seconds), kKeptOutputBytes);
    // The result stays within what the tool executor passes on, so that it is never cut there.
    switch (run.outcome) {
        case ScriptRun::Outcome::Finished:
            return fittedCommandResult(run.standardOutput, run.standardError, run.exitCode, "", kMaxToolOutputBytes);
        case ScriptRun::Outcome::TimedOut:
            return fittedCommandResult(run.standardOutput, run.standardError, -1,
                                       "(process killed due to timeout after " + std::to_string(seconds) + " seconds)",
                                       kMaxToolOutputBytes);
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
