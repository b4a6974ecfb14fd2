#pragma once
// A private temporary file that is removed when its owner goes away.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

// Creates a new file relative to dirFd (AT_FDCWD: the working directory) under a fresh name,
// prefix + a random number + suffix, with the given mode less the umask (by default the mode any
// new file gets); it tries a few names before giving up. name receives the name. Invalid when no
// file was created; errno then says why.
UniqueFd createFreshFile(int dirFd, std::string_view prefix, std::string_view suffix, std::string& name,
                         mode_t mode = 0666);

class TempFile {
public:
    // Creates "<dir>/<prefix>XXXXXX" with a unique name, mode 0600, where dir is $TMPDIR when
    // set and not empty, else /tmp. Check created() before use.
    explicit TempFile(std::string_view prefix);

    // Creates a file with a fresh name beside target, in the same directory so that it can be
    // renamed over target, with the mode any new file gets (0666 less the umask). Check
    // created() before use; errno says why it was not.
    static TempFile beside(const std::string& target);

    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool created() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // Writes all of text and closes the file; false when either fails.
    bool writeAndClose(std::string_view text);

    // Writes all of text, flushes it to the disk, closes the file and renames it to target,
    // which it then is: it is no longer removed. A crash leaves target with its old or its new
    // text, never half of it. False when a step fails; errno then says why.
    bool writeAndRenameTo(const std::string& target, std::string_view text);

private:
    TempFile(std::string path, UniqueFd fd);

    std::string path_;
    UniqueFd fd_;
};
