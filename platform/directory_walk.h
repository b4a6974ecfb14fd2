#pragma once
// Directory enumeration for the tools that walk trees, and the guard that keeps a walk out of
// loops made by links to a directory's own ancestors.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct DirectoryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

struct DirectoryEntry {
    std::string name;
    bool isDirectory = false;    // links are followed: a link to a directory counts as one
    bool isRegularFile = false;  // likewise; false for pipes, sockets, devices, broken links
    std::uint64_t size = 0;      // bytes of the file (of the link itself when it is broken)
};

struct DirectoryListing {
    DirectoryIdentity identity;           // of the directory that was opened
    std::vector<DirectoryEntry> entries;  // in the platform's order, without "." and ".."
};

// Reads all entries of a directory; nothing when it cannot be opened (missing, a file, no right).
std::optional<DirectoryListing> readDirectory(const std::string& path);

// Joins a directory and an entry name with one "/"; a backslash is an ordinary character.
std::string joinPath(const std::string& directory, const std::string& name);

// The directories on the way from a walk's start down to one directory. A walk that follows
// links enters a directory only when the way to it does not hold it yet, so a link back to an
// ancestor is listed but not entered. Copies share their common part, so a stack of pending
// directories, each with its own way, stays cheap.
class WalkAncestry {
public:
    bool contains(const DirectoryIdentity& directory) const;
    // The way one level further down, through directory.
    WalkAncestry through(const DirectoryIdentity& directory) const;

private:
    struct Step {
        DirectoryIdentity directory;
        std::shared_ptr<const Step> parent;
    };
    std::shared_ptr<const Step> last_;
};
