#pragma once
// The terminal and bash_script tools: run the model's command text as a shell script.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

inline constexpr char kTerminalToolDescription[] = "Execute a shell command and return stdout/stderr.";
inline constexpr char kTerminalToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "command": {"type": "string", "description": "Command to execute"},
    "timeout": {"type": "integer", "description": "Timeout in seconds"}
  },
  "required": ["command"]
})JSON";

inline constexpr char kBashScriptToolDescription[] = "Execute a shell script. Alias for terminal.";
inline constexpr char kBashScriptToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "command": {"type": "string", "description": "Script to execute"},
    "timeout": {"type": "integer", "description": "Timeout in seconds"}
  },
  "required": ["command"]
})JSON";

// Runs args["command"] with /bin/sh, bounded by args["timeout"] seconds (300 when missing, zero
// or negative). Returns {"stdout", "stderr", "exit_code"} or {"error", "exit_code": -1}. Bytes
// of output that are not UTF-8 are decoded as legacy text; at the time-out "stdout" holds what
// was printed until then, followed by the notice, and "exit_code" is -1. The result's compact
// JSON stays within the tool executor's cap: a long stream keeps its beginning and its end
// around a line that counts the bytes left out between them.
// Throws the JSON library's type error for an argument of the wrong kind.
nlohmann::json runTerminalCommand(const nlohmann::json& args);

// As above with the length of one time-out second given, so tests need not wait real seconds.
nlohmann::json runTerminalCommand(const nlohmann::json& args, std::chrono::milliseconds oneSecond);

// The handler of both terminal and bash_script: the result as compact JSON text.
std::string terminalToolHandler(const nlohmann::json& args);
