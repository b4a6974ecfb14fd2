#pragma once
// Reading a whole file that the user names (settings, session files) without ever blocking:
// a FIFO or a device at that path would otherwise hang the open or the read forever.

#include <string>

// Reads the whole regular file at path into text. False when it cannot be opened or read, or is
// not a regular file (a directory, FIFO, socket or device); cause then says why.
bool readRegularFile(const std::string& path, std::string& text, std::string& cause);

// Reads the rest of an open regular file, from its file position, into text, by the same rules.
bool readOpenedRegularFile(int fd, std::string& text, std::string& cause);
