#pragma once
// Writing a whole buffer to a file descriptor, across short and interrupted writes.

#include <cstdint>
#include <string_view>

// Writes all of data at the file position, or at offset when it is not negative (the file
// position then stays). False when a write fails; errno then says why.
bool writeAll(int fd, std::string_view data, std::int64_t offset = -1);
