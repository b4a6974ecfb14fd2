#pragma once
// Log lines of the agent core: each is written whole in one write, so that the lines of turns
// running on other threads at the same moment never break into it.

#include <ostream>
#include <string>

inline void writeLogLine(std::ostream& out, const std::string& line) { out << (line + "\n") << std::flush; }
