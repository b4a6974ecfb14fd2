#pragma once
// The search_files and grep_content tools: find the lines below a directory that hold a text.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/directory_walk.h"

inline constexpr char kSearchFilesToolDescription[] = "Search for text pattern in files within a directory.";
inline constexpr char kSearchFilesToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Directory to search"},
    "pattern": {"type": "string", "description": "Search pattern"},
    "case_sensitive": {"type": "boolean", "description": "Case sensitive search"}
  },
  "required": ["path", "pattern"]
})JSON";

inline constexpr char kGrepContentToolDescription[] = "Search for text pattern in files.";
inline constexpr char kGrepContentToolParameters[] = R"JSON({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Directory to search"},
    "pattern": {"type": "string", "description": "Search pattern"},
    "case_sensitive": {"type": "boolean", "description": "Case sensitive"}
  },
  "required": ["path", "pattern"]
})JSON";

// The time one search may take before it stops with what it found.
inline constexpr std::chrono::seconds kMaxSearchTime{60};

// The bounds of one search: the entries it may meet and the time it may take, by the clock given.
struct SearchBounds {
    size_t maxEntries = kMaxWalkEntries;
    std::chrono::steady_clock::duration maxTime = kMaxSearchTime;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Searches every file below args["path"] (default "."), or that file when the path names one,
// line by line for the plain text args["pattern"]; args["case_sensitive"] (default false) off
// folds the ASCII letters only. Returns [{"file", "line", "content"}, ...] in walk order: a
// directory's entries in the platform's order, each subdirectory's matches where its entry is
// met. Links are followed, but each directory is entered once. Unreadable entries, files the
// file tools refuse, what is no regular file, and the files of the kernel's file systems (proc,
// sys and the like) met on the walk are skipped. File names show as the file tools read them back (showPath);
// a line's text that is not UTF-8 is repaired as tool output is and cut with a mark past the
// tool output limit. At a bound the walk stops and the array ends with a mark that says so.
// Throws the JSON library's type error for an argument of the wrong kind.
nlohmann::json searchFilesTool(const nlohmann::json& args, const SearchBounds& bounds);
nlohmann::json searchFilesTool(const nlohmann::json& args, size_t maxEntries = kMaxWalkEntries);

// The handler of both search_files and grep_content: the matches as compact JSON text, written
// as they are found and no further than the tool executor keeps.
std::string searchToolHandler(const nlohmann::json& args);
