#pragma once
// Log lines, "[tag] text": each is written whole in one write and flushed, so that the lines of
// threads logging at the same moment never break into each other. They go to standard error
// unless the caller names another stream.

#include <iostream>
#include <string_view>

void logLine(std::string_view tag, std::string_view text, std::ostream& out = std::cerr);
