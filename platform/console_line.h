#pragma once
// One line typed at the console after a prompt. On a terminal the line editor reads it (no
// length cut, editing, history); from a pipe or a file it is read as it comes.

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

enum class LineStatus {
    Line,     // a line was read
    End,      // end of input (Ctrl+D on an empty line, a stop request, a closed pipe)
    TooLong,  // a terminal line over kMaxConsoleLineChars: dropped, with a notice
};

enum class LinePurpose {
    Command,  // the console prompt: kept in the editor's history
    Answer,   // an answer to a question: what was typed before the question appeared is dropped, and
              // the editor's history is neither recalled nor added to
};

inline constexpr std::size_t kMaxConsoleLineChars = 1024 * 1024;

// Writes prompt to out and reads one line from in into line (without its end of line). When in
// reads through an InterruptibleInput over a terminal, the end of input of one read does not end
// the later ones, as a terminal goes on after Ctrl+D; from a pipe it stays at its end.
LineStatus readConsoleLine(std::istream& in, std::ostream& out, const std::string& prompt, LinePurpose purpose,
                           std::string& line);
