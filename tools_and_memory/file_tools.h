#pragma once
// The built-in file tools: read_file, write_file, list_dir (toolset core) and patch,
// create_file, remove_file (toolset edit). Each handler takes the call's argument object and
// reports every outcome in its result text; an argument of the wrong kind throws the JSON
// library's type error, which the registry turns into an "Error: " text.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/directory_walk.h"

// What read_file shows of a file at most when no setting is given.
inline constexpr int kDefaultMaxFileReadChars = 100000;

// maxFileReadChars caps what is shown of the file (security.max_file_read_chars), up to what
// the tool executor passes on; a result cut short ends with a note that the executor keeps,
// naming the offset to read on from.
std::string readFileTool(const nlohmann::json& args, int maxFileReadChars = kDefaultMaxFileReadChars);
std::string writeFileTool(const nlohmann::json& args);
// The array of entry objects, or {"error": ...} for a blocked path. Each directory is entered
// once; after maxEntries entries the array ends with a mark that it was cut.
nlohmann::json listDirTool(const nlohmann::json& args, std::size_t maxEntries = kMaxWalkEntries);
// list_dir's registered handler: listDirTool's result as compact JSON text, written as it is
// found and no further than the tool executor keeps.
std::string listDirToolHandler(const nlohmann::json& args);
std::string patchTool(const nlohmann::json& args);
std::string createFileTool(const nlohmann::json& args);
std::string removeFileTool(const nlohmann::json& args);

// What the model is shown: one description and one JSON Schema text per tool.
inline constexpr char kReadFileToolDescription[] = "Read content of a file. Supports offset and limit for pagination.";
inline constexpr char kReadFileToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Absolute path to the file"},
    "offset": {"type": "integer", "description": "Byte offset to start reading"},
    "limit": {"type": "integer", "description": "Max bytes to read (0=unlimited)"}
  },
  "required": ["path"]
})JSON";

inline constexpr char kWriteFileToolDescription[] = "Write content to a file. Creates parent directories if needed.";
inline constexpr char kWriteFileToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "File path to write"},
    "content": {"type": "string", "description": "Content to write"},
    "append": {"type": "boolean", "description": "Append mode"}
  },
  "required": ["path", "content"]
})JSON";

inline constexpr char kListDirToolDescription[] = "List contents of a directory.";
inline constexpr char kListDirToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Directory path"},
    "recursive": {"type": "boolean", "description": "Recursive listing"}
  }
})JSON";

inline constexpr char kPatchToolDescription[] = "Replace text in a file (sed-style). old_string must match exactly.";
inline constexpr char kPatchToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "File path"},
    "old_string": {"type": "string", "description": "Text to replace"},
    "new_string": {"type": "string", "description": "Replacement text"},
    "all": {"type": "boolean", "description": "Replace all occurrences"}
  },
  "required": ["path", "old_string", "new_string"]
})JSON";

inline constexpr char kCreateFileToolDescription[] = "Create a new empty file or file with content.";
inline constexpr char kCreateFileToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "File path to create"},
    "content": {"type": "string", "description": "Initial content"}
  },
  "required": ["path"]
})JSON";

inline constexpr char kRemoveFileToolDescription[] = "Delete a file or directory.";
inline constexpr char kRemoveFileToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Path to remove"}
  },
  "required": ["path"]
})JSON";
