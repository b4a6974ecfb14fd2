#pragma once
// Replacing a file's content as a whole: the new content goes to a fresh file in the same
// directory, is flushed to the disk and renamed over the old name, so that a failure or a crash
// leaves either the old file or the new one, never a part of one.

#include <sys/stat.h>

#include <string>
#include <string_view>

enum class AtomicReplaceResult {
    Replaced,
    NotCreated,  // no fresh file could be made in the directory; errno says why
    NotWritten,  // writing, flushing or renaming failed; errno says why
};

// Puts a file holding content in place of the entry name of the open directory dirFd, whatever
// stands there (a planted link is replaced, never written through). like is the file whose
// place is taken: the new file gets its owner and group (where the system allows) and its
// permission bits before its first byte. Without it the new file gets the mode any new file
// gets (0666 less the umask). On failure nothing has changed.
AtomicReplaceResult atomicReplace(int dirFd, const std::string& name, std::string_view content,
                                  const struct stat* like);

// The same for a path, split at its last "/" (a bare name lies in the working directory); the
// directory's own path is followed as given. A path ending in "/" names no file: NotCreated.
AtomicReplaceResult atomicReplace(const std::string& path, std::string_view content, const struct stat* like);
