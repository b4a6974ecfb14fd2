#include "platform/log_line.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/control_escape.h"

namespace {

// The terminal is one for the whole process, and so is what draws on it.
std::mutex g_displayMutex;
LogLineDisplay* g_display = nullptr;

int standardFd(const std::ostream& out) {
    if (&out == &std::cerr || &out == &std::clog) return STDERR_FILENO;
    if (&out == &std::cout) return STDOUT_FILENO;
    return -1;
}

}  // namespace

void logLine(std::string_view tag, std::string_view text, std::ostream& out) {
    std::string line;
    line.reserve(tag.size() + text.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += text;
    // A line carries text from outside (a server's error body, a plug-in's name, a path), which
    // must not drive the terminal.
    line = consoleText(line);
    line += '\n';
    const int fd = standardFd(out);
    // Held while the line is written too, so that a display set meanwhile starts drawing only
    // after it.
    std::unique_lock<std::mutex> lock(g_displayMutex, std::defer_lock);
    if (fd >= 0) {
        lock.lock();
        if (g_display != nullptr && g_display->takeLogLine(fd, line)) return;
    }
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

void setLogLineDisplay(LogLineDisplay* display) {
    const std::lock_guard<std::mutex> lock(g_displayMutex);
    g_display = display;
}

void clearLogLineDisplay(LogLineDisplay* display) {
    const std::lock_guard<std::mutex> lock(g_displayMutex);
    if (g_display == display) g_display = nullptr;
}
