#pragma once
// Directory enumeration for the tools that walk trees, and the guard that lets a walk enter
// each directory once.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
    bool onKernelFileSystem = false;      // proc, sys and the like (isOnKernelFileSystem)
    std::vector<DirectoryEntry> entries;  // in the platform's order, without "." and ".."
};

// True when the open file or directory lies on one of the kernel's file systems (proc, sys,
// debugfs and the like), whose files are made up on reading: some endless, some huge.
bool isOnKernelFileSystem(int fd);

// Reads all entries of a directory; nothing when it cannot be opened (missing, a file, no right).
std::optional<DirectoryListing> readDirectory(const std::string& path);

// Joins a directory and an entry name with one "/"; a backslash is an ordinary character.
std::string joinPath(const std::string& directory, const std::string& name);

// The directories a walk has entered. A walk that follows links enters each directory once,
// however many links lead to it, so a link web such as /sys cannot make it go round.
class VisitedDirectories {
public:
    // True the first time a directory is met; false when it was entered before.
    bool enter(const DirectoryIdentity& directory);

private:
    std::set<std::pair<dev_t, ino_t>> entered_;
};

// The number of entries one walk may meet before it stops; the tools then mark their result as
// cut, so that a walk of / ends in bounded time and memory.
inline constexpr std::size_t kMaxWalkEntries = 1000000;
