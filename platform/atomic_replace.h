#pragma once
// Replacing a file's content as a whole: the new content goes to a fresh file in the same
// directory, is flushed to the disk and renamed over the old name, so that a failure or a crash
// leaves either the old file or the new one, never a part of one. An existing file that a fresh
// one could not stand in for (other names, an ACL or other extended attributes, an owner or
// group the process cannot give) is written in place instead (replaceKeepingFile).

#include <sys/stat.h>

#include <string>
#include <string_view>

enum class AtomicReplaceResult {
    Replaced,
    NotCreated,  // no fresh file could be made in the directory; errno says why
    NotWritten,  // writing, flushing or renaming failed; errno says why
    NotAlike,    // the fresh file could not be given the owner and group it must have
};

// Whether the fresh file must have the owner and group of the file whose place it takes.
enum class OwnerRule { WhereAllowed, Required };

// Puts a file holding content in place of the entry name of the open directory dirFd, whatever
// stands there (a planted link is replaced, never written through). like is the file whose
// place is taken: the new file gets its owner and group (where the system allows, or, with
// OwnerRule::Required, only: NotAlike otherwise) and its permission bits before its first byte.
// Without it the new file gets the mode any new file gets (0666 less the umask). On failure
// nothing has changed.
AtomicReplaceResult atomicReplace(int dirFd, const std::string& name, std::string_view content,
                                  const struct stat* like, OwnerRule owner = OwnerRule::WhereAllowed);

// The same for a path, split at its last "/" (a bare name lies in the working directory); the
// directory's own path is followed as given. A path ending in "/" names no file: NotCreated.
AtomicReplaceResult atomicReplace(const std::string& path, std::string_view content, const struct stat* like);

enum class KeepingReplaceResult {
    Written,
    NotAllowed,  // the file may not be written; errno says why
    NotOpened,   // it had to be written in place but could not be opened; errno says why
    Refused,     // it had to be written in place and mayWrite refused what was opened
    NotWritten,  // errno says why
};

// Gives the existing regular file name of the open directory dirFd (old: its status, taken
// without following a link) the content, so that it stays the file others share: its owner,
// group, mode, other names (hard links), ACL and extended attributes are kept. A fresh file
// takes its place (atomicReplace) only where it can be made just like it; otherwise the file
// itself is written, never through a link swapped in meanwhile, after mayWrite (when given)
// has accepted the opened file, and its old content is put back when that fails. Unless
// Written, the file is as it was.
KeepingReplaceResult replaceKeepingFile(int dirFd, const std::string& name, std::string_view content,
                                        const struct stat& old, bool (*mayWrite)(int fd) = nullptr);

// The same for a path, split as atomicReplace splits it.
KeepingReplaceResult replaceKeepingFile(const std::string& path, std::string_view content, const struct stat& old);
