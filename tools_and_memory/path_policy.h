#pragma once
// What the file and search tools share about paths: the blocked-path test lives on ToolRegistry
// (ToolRegistry::isPathAllowed); this header holds its parts that a tree walk reuses, and the
// directory helper.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// True when a blocked fragment occurs anywhere in the path as written (ASCII case ignored).
bool holdsBlockedFragment(const std::string& path);

// The blocked paths that exist, known by device and inode, so that another name of one of them
// (a hard link) is refused too. Taken when constructed.
class BlockedFiles {
public:
    BlockedFiles();
    bool contains(const struct stat& file) const;

private:
    std::vector<std::pair<dev_t, ino_t>> files_;
};

// The absolute path that path finally names, every symbolic link on the way resolved, also
// those whose target does not exist (yet); what does not exist is taken as written.
std::string resolveFinalPath(const std::string& path);

// Creates the directories missing on the way to the parent of path (split at "/"). Every
// failure is ignored: the caller finds out when it opens its file.
void ensureParentDirectories(const std::string& path);
