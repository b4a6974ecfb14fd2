#pragma once
// What the file and search tools share about paths: the blocked-path test lives on ToolRegistry
// (ToolRegistry::isPathAllowed); this header holds its parts that a tree walk reuses, and the
// directory helper.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// True when the path, taken as it stands, begins with a blocked path (ASCII case ignored; so
// /etc/passwd.bak and /etc/shadow- too). A blocked path further in is part of the user's own
// names (~/dev/nullsafe, ~/src/etc/passwd-tools).
bool beginsWithBlockedPath(const std::string& path);

// True when the path as written, or made absolute with "." and ".." resolved, begins with a
// blocked path. Where links lead is not looked at.
bool isBlockedPath(const std::string& path);

// The files that exist under a name that a blocked path begins (/etc/shadow, /etc/shadow-, and
// all that a directory so named holds), known by device and inode, so that every other way to
// one of them (a link, a hard link, a walk through a link) is refused too. Taken when
// constructed; cheap to test, so a walk tests every file it opens.
class BlockedFiles {
public:
    BlockedFiles();
    bool contains(const struct stat& file) const;
    bool contains(dev_t device, ino_t inode) const;

private:
    void addTree(const std::string& path);

    std::vector<std::pair<dev_t, ino_t>> files_;
};

// The absolute path that path finally names, every symbolic link on the way resolved, also
// those whose target does not exist (yet); what does not exist is taken as written. nullopt when
// there are more links on the way than the system follows: it refuses such a path (ELOOP).
std::optional<std::string> resolveFinalPath(const std::string& path);

// The file that a tool's path argument names: "~" and a path starting with "~/" start at the
// home directory, and the form that showPath (platform/utf8_text.h) gives to bytes that are not
// UTF-8 is turned back into those bytes. nullopt when the argument cannot name a file (a NUL
// outside that form, or no home directory is known).
std::optional<std::string> toolPath(const std::string& argument);

// The blocked-path test on what was really opened, so that a link swapped between the test of
// the name and the open cannot lead a tool to a blocked file: false when the open file is a
// blocked file, or its path as the kernel names it begins with a blocked path.
bool isOpenedFileAllowed(int fd);

// The same for the entry name inside an open directory, before it is replaced or removed.
bool isEntryAllowed(int dirFd, const std::string& name);

// Creates the directories missing on the way to the parent of path (split at "/"). Every
// failure is ignored: the caller finds out when it opens its file.
void ensureParentDirectories(const std::string& path);
