#pragma once
// The memory_tool (key-value notes) and session_search (the tool-result history) tools. Both
// work on the memory database of the tool registry they are registered in.

#include <string>

#include <nlohmann/json.hpp>

inline constexpr char kMemoryToolDescription[] =
    "SQLite-backed persistent key-value memory. Use save/search/list/get/delete.";
inline constexpr char kMemoryToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "action": {"type": "string", "description": "Action: save|search|list|get|delete"},
    "query": {"type": "string", "description": "Key for save/search/get/delete"},
    "content": {"type": "string", "description": "Value for save"}
  },
  "required": ["action"]
})JSON";

inline constexpr char kSessionSearchToolDescription[] = "Search and retrieve session conversation history from SQLite.";
inline constexpr char kSessionSearchToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "query": {"type": "string", "description": "Search query (optional - omit to list recent)"}
  }
})JSON";

class MemoryDB;

// db is null when no database opened. A database that cannot be written answers every call with
// an error naming the cause, so a note it holds never reads as missing.
std::string memoryTool(MemoryDB* db, const nlohmann::json& args);
std::string sessionSearchTool(MemoryDB* db, const nlohmann::json& args);
