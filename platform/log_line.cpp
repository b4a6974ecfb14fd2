#include "platform/log_line.h"

#include <string>

void logLine(std::string_view tag, std::string_view text, std::ostream& out) {
    std::string line;
    line.reserve(tag.size() + text.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += text;
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}
