#include "tools_and_memory/terminal_tools.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>

#include "platform/process_runner.h"

namespace {

constexpr int kDefaultTimeoutSeconds = 300;

nlohmann::json errorResult(const std::string& message) {
    return {{"error", message}, {"exit_code", -1}};
}

// A 32-bit count of seconds; fractions are cut toward zero. Numbers beyond the 32-bit range are
// clamped to it rather than wrapped into an unrelated (or undefined) value.
int readTimeoutSeconds(const nlohmann::json& args) {
    const auto found = args.find("timeout");
    if (found == args.end()) return kDefaultTimeoutSeconds;
    if (!found->is_number()) return found->get<int>();  // a bool reads as 0 or 1; others throw
    const double seconds = std::trunc(found->get<double>());
    if (std::isnan(seconds)) return kDefaultTimeoutSeconds;
    if (seconds >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (seconds <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<int>(seconds);
}

}  // namespace

nlohmann::json runTerminalCommand(const nlohmann::json& args) {
    return runTerminalCommand(args, std::chrono::seconds(1));
}

nlohmann::json runTerminalCommand(const nlohmann::json& args, std::chrono::milliseconds oneSecond) {
    const std::string command = args.value("command", std::string());
    if (command.empty()) return errorResult("command is required");
    int seconds = readTimeoutSeconds(args);
    if (seconds <= 0) seconds = kDefaultTimeoutSeconds;

    ScriptRun run = runShellScript(command, oneSecond * static_cast<std::int64_t>(seconds));
    switch (run.outcome) {
        case ScriptRun::Outcome::Finished:
            return {{"stdout", std::move(run.standardOutput)},
                    {"stderr", std::move(run.standardError)},
                    {"exit_code", run.exitCode}};
        case ScriptRun::Outcome::TimedOut:
            return {{"stdout", "(process killed due to timeout after " + std::to_string(seconds) + " seconds)"},
                    {"stderr", ""},
                    {"exit_code", -1}};
        case ScriptRun::Outcome::ScriptFileFailed:
            return errorResult("Failed to create temp batch file");
        case ScriptRun::Outcome::PipeFailed:
            return errorResult("Failed to create pipes for process");
        case ScriptRun::Outcome::SpawnFailed:
            break;
    }
    std::cerr << "[terminal] CreateProcess failed, error code: " << run.errorCode << std::endl;
    return errorResult("Failed to create process (error code: " + std::to_string(run.errorCode) + ")");
}

std::string terminalToolHandler(const nlohmann::json& args) {
    return runTerminalCommand(args).dump();
}
