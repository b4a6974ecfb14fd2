#include "platform/console_line.h"

#include "platform/interruptible_input.h"

LineStatus readConsoleLine(std::istream& in, std::ostream& out, const std::string& prompt, LinePurpose purpose,
                           std::string& line) {
    auto* console = dynamic_cast<InterruptibleInput*>(in.rdbuf());
    const bool terminal = console != nullptr && console->isTerminal();
    TerminalLineReader* editor = terminal ? console->editor() : nullptr;
    // The editor draws the prompt's last line itself, so that it knows where the line begins.
    const std::size_t lastLineAt = editor != nullptr ? prompt.rfind('\n') + 1 : prompt.size();
    out << prompt.substr(0, lastLineAt) << std::flush;
    // Text typed while the console was busy was not meant as this answer.
    if (terminal && purpose == LinePurpose::Answer) console->discardTypedAhead();

    LineStatus status = LineStatus::Line;
    if (editor != nullptr) {
        status = editor->readLine(prompt.substr(lastLineAt), purpose == LinePurpose::Command, line);
    } else if (!std::getline(in, line)) {
        if (terminal) in.clear();
        status = LineStatus::End;
    }
    if (status == LineStatus::TooLong) {
        out << "[CLI] Line longer than " << kMaxConsoleLineChars << " characters: dropped\n" << std::flush;
    }
    return status;
}
