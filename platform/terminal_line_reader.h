#pragma once
// Reads terminal lines with libedit: editing, history, and no cut at the 4095 bytes a terminal
// in canonical mode keeps of a line. The terminal is in non-canonical mode only while a line is
// being read; its settings are put back after each read and when the reader goes away. Log lines
// for the same terminal that come while a line is read are shown above its prompt. Keys are bound
// as readline binds them; a tab is text, and an escape sequence not bound is dropped.

#include <locale.h>
#include <termios.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/console_line.h"
#include "platform/log_line.h"
#include "platform/read_interrupt.h"
#include "platform/unique_fd.h"

struct editline;
struct history;

class TerminalLineReader final : public LogLineDisplay {
public:
    // Reads fd and echoes to out; null unless both are terminals and the editor starts. The
    // interrupt must outlive the reader; once raised, reads end as end of input. A line that
    // grows past maxLineChars characters is dropped whole. Blocks SIGWINCH and SIGCONT in the
    // calling thread and takes them while a line is read, to draw it anew after a resize and
    // after the program was stopped and continued: open it before other threads start, as they
    // inherit the mask, and a thread without it would lose the signal.
    static std::unique_ptr<TerminalLineReader> open(int fd, std::FILE* out, const ReadInterrupt& interrupt,
                                                    std::size_t maxLineChars = kMaxConsoleLineChars);
    struct Key {
        explicit Key() = default;
    };
    TerminalLineReader(Key, int fd, std::FILE* out, const ReadInterrupt& interrupt, std::size_t maxLineChars);
    ~TerminalLineReader() override;

    TerminalLineReader(const TerminalLineReader&) = delete;
    TerminalLineReader& operator=(const TerminalLineReader&) = delete;

    // Shows prompt (one line of text) and reads one line. With history, earlier lines read with
    // it can be recalled with the arrow keys and this one is kept for later; without (the answer
    // to a question), nothing is recalled and nothing kept.
    LineStatus readLine(const std::string& prompt, bool withHistory, std::string& line);

    // Drops what was typed and not yet read.
    void discardTypedAhead();

    // While a line is being read: writes text (whole lines) above the prompt, then draws the
    // prompt and what was typed so far again. False when no line is being read. Any thread.
    bool showAbove(std::string_view text);
    // Log lines for standard output or error, when that is this reader's terminal.
    bool takeLogLine(int fd, std::string_view line) override;

private:
    static int readCharacter(editline* editor, wchar_t* character);
    static const wchar_t* promptText(editline* editor);
    int nextCharacter(wchar_t* character);
    bool nextByte(char& byte);
    bool takeKeySequence();
    bool fill();
    // On the reading thread, inside the editor: the text waiting for showAbove, drawn.
    void drawWaitingAbove();
    struct Place {
        int row = 0;  // counted from the prompt's
        int column = 0;
    };
    // Where the editor puts the place end of its line (after the prompt), at the given width.
    Place placeOf(const wchar_t* end, int columns) const;
    int columns() const;
    // Clears the prompt and the line from the screen, from rowsUp rows above the cursor's (where
    // the terminal allows), writes above, and has the editor draw the prompt and the line again.
    void redraw(std::string_view above, int rowsUp);
    // After a resize from drawnColumns: the cursor's row, counted from the prompt's.
    int rowsAfterResize(int drawnColumns);
    int reportedCursorColumn();
    int takePositionReport();
    // A window change or a continue after a stop, taken from the signal descriptor.
    void takeSignals(bool drawn);

    struct FreeLocale {
        void operator()(locale_t locale) const { ::freelocale(locale); }
    };

    int fd_;
    std::FILE* out_;
    const ReadInterrupt& interrupt_;
    // Under an ASCII locale: a UTF-8 one that the editor works in on this thread, so that the
    // terminal is read, shown and handed on as UTF-8 (null otherwise). Before editor_.
    std::size_t max_line_chars_;
    std::unique_ptr<std::remove_pointer_t<locale_t>, FreeLocale> utf8_locale_;
    termios saved_{};
    std::unique_ptr<history, void (*)(history*)> history_;
    std::unique_ptr<history, void (*)(history*)> no_history_;  // stays empty
    std::unique_ptr<editline, void (*)(editline*)> editor_;
    std::wstring prompt_;
    std::string pending_;  // bytes read from the terminal, not yet handed to the editor
    std::size_t pending_at_ = 0;
    std::mbstate_t decode_{};
    std::string key_;  // a bound key's escape sequence, handed to the editor byte by byte
    std::size_t key_at_ = 0;
    bool too_long_ = false;       // the line outgrew the bound: the rest of it is dropped
    bool cursor_motion_ = false;  // the terminal can move the cursor up and clear below it

    bool shows_standard_[3] = {};  // standard descriptors that reach this reader's terminal
    std::mutex above_mutex_;
    bool reading_ = false;  // by above_mutex_
    std::string above_;     // by above_mutex_: text for showAbove, not yet drawn
    std::atomic<bool> above_waiting_{false};
    UniqueFd above_wake_read_;  // readable while text waits: it wakes the editor's wait for keys
    UniqueFd above_wake_write_;
    UniqueFd signals_;  // SIGWINCH and SIGCONT, blocked and read here
};
