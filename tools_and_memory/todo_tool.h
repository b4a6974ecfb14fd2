#pragma once
// The todo_tool: one in-memory to-do list for the whole process, shared by every session and
// by the HTTP API, safe to use from several threads at once.

#include <string>

#include <nlohmann/json.hpp>

inline constexpr char kTodoToolDescription[] = "In-memory todo list. Phase 1 placeholder.";
inline constexpr char kTodoToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "action": {"type": "string", "description": "Action: list|add|complete|remove"},
    "task": {"type": "string", "description": "Task description"},
    "id": {"type": "integer", "description": "Task ID"}
  },
  "required": ["action"]
})JSON";

// Runs one action ("list", "add", "complete", "remove") and returns its result text. An item's
// id is its current position in the list.
std::string todoTool(const nlohmann::json& args);
