/*
 * Loops write, or pwrite at offset plus the bytes done, until the whole buffer is out. An
 * interrupted call is retried, and any other failure or zero-byte write returns false.
 */
#include "platform/write_all.h"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

bool writeAll(int fd, std::string_view data, std::int64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = offset < 0 ? ::write(fd, data.data() + done, data.size() - done)
                                       : ::pwrite(fd, data.data() + done, data.size() - done,
                                                  static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (put < 0 && errno == EINTR) continue;
        // A zero-byte write would make no progress, so it stops the loop like an error.
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}
