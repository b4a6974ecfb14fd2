#pragma once
// Log lines, "[tag] text": each is written whole in one write and flushed, so that the lines of
// threads logging at the same moment never break into each other. They go to standard error
// unless the caller names another stream. Control characters in the text are shown escaped, as
// the console shows text from outside (only the line's own end of line is written as it is).

#include <iostream>
#include <string_view>

void logLine(std::string_view tag, std::string_view text, std::ostream& out = std::cerr);

// Shows log lines meant for standard output or error while a line is being edited on the
// terminal they would reach, so that they do not land inside the typed text.
class LogLineDisplay {
public:
    // Takes one whole log line (its end of line included) meant for the standard stream fd; false
    // when it does not show it now, and the caller writes it itself. Called from any thread.
    virtual bool takeLogLine(int fd, std::string_view line) = 0;

    virtual ~LogLineDisplay() = default;
};

// From now on, log lines written to std::cout or std::cerr are offered to display first (one
// display at a time; a later one takes the place of an earlier one). When it returns, no log
// line is being written to those streams.
void setLogLineDisplay(LogLineDisplay* display);
// Offers no more lines to display, when it is the one set; after the call none is in progress.
void clearLogLineDisplay(LogLineDisplay* display);
