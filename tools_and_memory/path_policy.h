#pragma once
// What the file tools share about paths: the blocked-path test lives on ToolRegistry
// (ToolRegistry::isPathAllowed); this header holds the directory helper.

#include <string>

// Creates the directories missing on the way to the parent of path (split at "/"). Every
// failure is ignored: the caller finds out when it opens its file.
void ensureParentDirectories(const std::string& path);
