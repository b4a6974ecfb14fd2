/*
 * Creates a uniquely named temporary file with mkostemp. The destructor closes the descriptor
 * first and then unlinks the path, but only when creation succeeded.
 */
#include "platform/temp_file.h"

#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/write_all.h"

TempFile::TempFile(std::string_view prefix) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    pattern += '/';
    pattern += prefix;
    pattern += "XXXXXX";
    // mkostemp rewrites the XXXXXX in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Close-on-exec, so that a process started meanwhile by another thread does not inherit it.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    // On failure path_ stays empty, so created() is false and nothing is unlinked.
    if (fd < 0) return;
    fd_.reset(fd);
    path_ = name.data();
}

TempFile::~TempFile() {
    fd_.reset();
    if (created()) ::unlink(path_.c_str());
}

bool TempFile::writeAndClose(std::string_view text) {
    if (!fd_.valid()) return false;
    if (!writeAll(fd_.get(), text)) {
        fd_.reset();
        return false;
    }
    return ::close(fd_.release()) == 0;
}
