#pragma once
// A private temporary file that is removed when its owner goes away.

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

class TempFile {
public:
    // Creates "<dir>/<prefix>XXXXXX" with a unique name, mode 0600, where dir is $TMPDIR when
    // set and not empty, else /tmp. Check created() before use.
    explicit TempFile(std::string_view prefix);

    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool created() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // Writes all of text and closes the file; false when either fails.
    bool writeAndClose(std::string_view text);

private:
    std::string path_;
    UniqueFd fd_;
};
