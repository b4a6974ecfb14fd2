/*
 * Runs the console loop. Each line that is read is converted from the console encoding to UTF-8,
 * and dispatch then either handles a slash command against the session's ConversationLoop or sends
 * the text to the model as a chat turn. Every dispatched line runs under a turn mark taken from
 * the session lease. An exception from a command or a turn is logged on err, and the loop reads
 * the next line. Text from the history or the model goes through consoleText before it is printed.
 */
#include "agent_core/console_front_end.h"

#include <cstddef>
#include <exception>
#include <vector>

#include "agent_core/conversation_loop.h"
#include "platform/console_line.h"
#include "platform/control_escape.h"
#include "platform/log_line.h"
#include "platform/text_encoding.h"
#include "platform/utf8_text.h"

namespace {

// The number of content bytes that /history shows before "..." is added.
constexpr std::size_t kHistoryPreviewBytes = 100;

}  // namespace

ConsoleFrontEnd::ConsoleFrontEnd(quorvel::SessionLease& session, std::istream& in, std::ostream& out, std::ostream& err,
                                 const std::atomic<bool>* stopRequested)
    : session_(session), in_(in), out_(out), err_(err), stop_requested_(stopRequested) {}

void ConsoleFrontEnd::run() {
    std::string line;
    while (true) {
        // Checked before each prompt, so a stop that arrives during a turn ends the loop once that
        // turn returns.
        if (stop_requested_ != nullptr && stop_requested_->load()) {
            return;
        }
        const LineStatus status = readConsoleLine(in_, out_, "\n> ", LinePurpose::Command, line);
        if (status == LineStatus::End) {
            return;
        }
        // An over-long or empty line starts no turn; the prompt is simply shown again.
        if (status == LineStatus::TooLong || line.empty()) {
            continue;
        }
        const std::string text = consoleToUtf8(line);
        try {
            // Every command reads or changes the history, so each one counts as a turn.
            const quorvel::SessionLease::Turn turnMark = session_.beginTurn();
            if (!dispatch(text)) {
                return;
            }
        } catch (const std::exception& e) {
            logLine("CLI", std::string("Error: ") + e.what(), err_);
        } catch (...) {
            logLine("CLI", "Error: unknown error", err_);
        }
    }
}

bool ConsoleFrontEnd::dispatch(const std::string& text) {
    // Commands match exactly: "/save" with no space does not match "/save " and is sent to the
    // model as ordinary chat text.
    if (text == "exit" || text == "/exit") {
        out_ << "Goodbye!\n" << std::flush;
        return false;
    }
    if (text == "/new") {
        session_.loop()->clearHistory();
        out_ << "[New conversation started]\n";
    } else if (text == "/help") {
        showHelp();
    } else if (text.starts_with("/save ")) {
        // substr(6) keeps everything after "/save ", spaces included, so "/save  a.json" gives the
        // path " a.json".
        save(text.substr(6));
    } else if (text.starts_with("/load ")) {
        load(text.substr(6));
    } else if (text == "/history") {
        showHistory();
    } else {
        turn(text);
    }
    return true;
}

void ConsoleFrontEnd::showHelp() {
    out_ << "\n[QuorvelAI Commands]\n"
         << "  /new       Start a new conversation (clears history)\n"
         << "  /history   Display current message history\n"
         << "  /save <path>  Save session to a JSON file\n"
         << "  /load <path>  Load session from a JSON file\n"
         << "  /help      Show this help\n"
         << "  /exit      Exit the agent\n"
         << "\n";
}

void ConsoleFrontEnd::showHistory() {
    const std::vector<ChatMessage>& history = session_.loop()->getHistory();
    out_ << "\n[History: " << history.size() << " messages]\n";
    for (std::size_t i = 0; i < history.size(); ++i) {
        const ChatMessage& message = history[i];
        // Shown escaped; the history keeps the text as it came.
        out_ << "  [" << i << "] " << consoleText(message.role) << ": ";
        // A longer text is cut before the character that straddles the limit.
        out_ << consoleText(truncateOutput(message.content, kHistoryPreviewBytes, "...")) << "\n";
    }
}

void ConsoleFrontEnd::save(const std::string& path) {
    // Reached for "/save " with nothing after it.
    if (path.empty()) {
        out_ << "Usage: /save <filepath>\n";
        return;
    }
    session_.loop()->saveSession(path);
    // The path is UTF-8 at this point and is converted back for the console.
    out_ << "[Session saved to " << utf8ToConsole(path) << "]\n";
}

void ConsoleFrontEnd::load(const std::string& path) {
    if (path.empty()) {
        out_ << "Usage: /load <filepath>\n";
        return;
    }
    session_.loop()->loadSession(path);
    out_ << "[Session loaded from " << utf8ToConsole(path) << "]\n";
}

void ConsoleFrontEnd::turn(const std::string& text) {
    out_ << "[Thinking...]\n" << std::flush;
    // A stop request (Ctrl+C) cuts the turn short: the model call and a running command end.
    ConversationLoop& loop = *session_.loop();
    // The lambda captures the pointer and reads the flag each time it is asked; without a flag it
    // never stops the turn.
    loop.chat(text, [stop = stop_requested_] { return stop != nullptr && stop->load(); });
    out_ << "\nAI: " << consoleText(loop.lastTurn().text) << "\n";
}
