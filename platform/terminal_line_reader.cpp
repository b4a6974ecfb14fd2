#include "platform/terminal_line_reader.h"

#include <fcntl.h>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/text_encoding.h"

namespace {

constexpr int kHistorySize = 100;
// How long a terminal is given to report its cursor's position after a resize.
constexpr std::chrono::milliseconds kPositionReportWait{300};

// The keys that send escape sequences, bound as readline users know them (Debian's inputrc):
// xterm's, rxvt's and the Linux console's spellings of the arrows, Home, End, Delete and
// Ctrl+Left/Right, and the Meta keys of word editing. Any other sequence is dropped whole, as
// the editor would insert the part of it that it does not know as text.
struct KeyBinding {
    const char* keys;
    const char* function;
};
constexpr KeyBinding kKeyBindings[] = {
    {"\033[A", "ed-prev-history"},       {"\033OA", "ed-prev-history"},      {"\033[B", "ed-next-history"},
    {"\033OB", "ed-next-history"},       {"\033[C", "ed-next-char"},         {"\033OC", "ed-next-char"},
    {"\033[D", "ed-prev-char"},          {"\033OD", "ed-prev-char"},         {"\033[1;5C", "em-next-word"},
    {"\033[5C", "em-next-word"},         {"\033f", "em-next-word"},          {"\033[1;5D", "ed-prev-word"},
    {"\033[5D", "ed-prev-word"},         {"\033b", "ed-prev-word"},          {"\033[1~", "ed-move-to-beg"},
    {"\033[7~", "ed-move-to-beg"},       {"\033[H", "ed-move-to-beg"},       {"\033OH", "ed-move-to-beg"},
    {"\033[4~", "ed-move-to-end"},       {"\033[8~", "ed-move-to-end"},      {"\033[F", "ed-move-to-end"},
    {"\033OF", "ed-move-to-end"},        {"\033[3~", "ed-delete-next-char"}, {"\033d", "em-delete-next-word"},
    {"\033\x7f", "ed-delete-prev-word"}, {"\033\b", "ed-delete-prev-word"},  {"\033u", "em-upper-case"},
    {"\033l", "em-lower-case"},          {"\033c", "em-capitol-case"},
};

bool isBoundKey(std::string_view keys) {
    for (const KeyBinding& binding : kKeyBindings) {
        if (keys == binding.keys) return true;
    }
    return false;
}

// Whether the terminal's description has the string capability (a dumb terminal has no "up").
bool hasCapability(editline* editor, const char* name) {
    const char* value = nullptr;
    return ::el_get(editor, EL_GETTC, name, &value, nullptr) == 0 && value != nullptr && *value != '\0';
}

std::wstring toWide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    const std::size_t length = std::mbstowcs(wide.data(), text.c_str(), wide.size());
    if (length == static_cast<std::size_t>(-1)) return std::wstring(text.begin(), text.end());
    wide.resize(length);
    return wide;
}

// Whether the two descriptors are one terminal.
bool sameTerminal(int fd, int other) {
    struct stat a {};
    struct stat b {};
    return ::isatty(fd) != 0 && ::fstat(fd, &a) == 0 && ::fstat(other, &b) == 0 && a.st_rdev == b.st_rdev &&
           a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// The C and POSIX locales know only ASCII: every other byte typed would be dropped. The terminal
// in such an environment nearly always speaks UTF-8, as the console's output takes it to.
locale_t utf8LocaleIfAscii() {
    if (!isAsciiCharset(::nl_langinfo(CODESET))) return nullptr;
    const locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
    if (base == nullptr) return nullptr;
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
    if (utf8 == nullptr) ::freelocale(base);
    return utf8;
}

// SIGWINCH and SIGCONT, blocked in this thread (and the threads it starts) and read from the
// returned descriptor; an invalid one when that cannot be had.
UniqueFd windowSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    sigaddset(&set, SIGCONT);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return UniqueFd();
    return UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

// Puts a locale in force on this thread for a scope; a null locale changes nothing.
class ThreadLocaleScope {
public:
    explicit ThreadLocaleScope(locale_t locale) : previous_(locale != nullptr ? ::uselocale(locale) : nullptr) {}
    ~ThreadLocaleScope() {
        if (previous_ != nullptr) ::uselocale(previous_);
    }
    ThreadLocaleScope(const ThreadLocaleScope&) = delete;
    ThreadLocaleScope& operator=(const ThreadLocaleScope&) = delete;

private:
    locale_t previous_;
};

}  // namespace

std::unique_ptr<TerminalLineReader> TerminalLineReader::open(int fd, std::FILE* out, const ReadInterrupt& interrupt,
                                                             std::size_t maxLineChars) {
    if (::isatty(fd) == 0 || ::isatty(::fileno(out)) == 0) return nullptr;
    auto reader = std::make_unique<TerminalLineReader>(Key{}, fd, out, interrupt, maxLineChars);
    if (!reader->editor_ || !reader->history_ || !reader->no_history_) return nullptr;
    return reader;
}

TerminalLineReader::TerminalLineReader(Key, int fd, std::FILE* out, const ReadInterrupt& interrupt,
                                       std::size_t maxLineChars)
    : fd_(fd),
      out_(out),
      interrupt_(interrupt),
      max_line_chars_(maxLineChars),
      utf8_locale_(utf8LocaleIfAscii()),
      history_(::history_init(), &::history_end),
      no_history_(::history_init(), &::history_end),
      editor_(nullptr, &::el_end) {
    // The editor notes the character set, and which characters it inserts, as it is set up.
    const ThreadLocaleScope utf8(utf8_locale_.get());
    editor_.reset(::el_init_fd("QuorvelAI", stdin, out, stderr, fd, ::fileno(out), STDERR_FILENO));
    ::tcgetattr(fd_, &saved_);
    if (!editor_ || !history_ || !no_history_) return;
    HistEvent event;
    ::history(history_.get(), &event, H_SETSIZE, kHistorySize);
    ::history(history_.get(), &event, H_SETUNIQUE, 1);
    ::el_set(editor_.get(), EL_EDITOR, "emacs");
    ::el_set(editor_.get(), EL_CLIENTDATA, this);
    ::el_wset(editor_.get(), EL_PROMPT, &TerminalLineReader::promptText);
    ::el_wset(editor_.get(), EL_GETCFN, &TerminalLineReader::readCharacter);
    // No completion: a tab typed or pasted is text.
    ::el_set(editor_.get(), EL_BIND, "^I", "ed-insert", nullptr);
    cursor_motion_ = hasCapability(editor_.get(), "up") && hasCapability(editor_.get(), "cd");
    for (const KeyBinding& binding : kKeyBindings)
        ::el_set(editor_.get(), EL_BIND, binding.keys, binding.function, nullptr);

    for (const int standard : {STDOUT_FILENO, STDERR_FILENO}) {
        shows_standard_[standard] = sameTerminal(standard, ::fileno(out));
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        above_wake_read_.reset(ends[0]);
        above_wake_write_.reset(ends[1]);
    }
    signals_ = windowSignals();
}

TerminalLineReader::~TerminalLineReader() {
    clearLogLineDisplay(this);
    editor_.reset();
    ::tcsetattr(fd_, TCSADRAIN, &saved_);
}

LineStatus TerminalLineReader::readLine(const std::string& prompt, bool withHistory, std::string& line) {
    line.clear();
    if (interrupt_.raised()) return LineStatus::End;
    const ThreadLocaleScope utf8(utf8_locale_.get());
    prompt_ = toWide(prompt);
    too_long_ = false;
    ::el_set(editor_.get(), EL_HIST, ::history, withHistory ? history_.get() : no_history_.get());
    takeSignals(false);
    ::el_resize(editor_.get());  // the window may have changed since the last line
    {
        const std::lock_guard<std::mutex> lock(above_mutex_);
        reading_ = above_wake_read_.valid();
    }
    const bool showsLogLines = shows_standard_[STDOUT_FILENO] || shows_standard_[STDERR_FILENO];
    if (showsLogLines) setLogLineDisplay(this);
    // The editor draws its prompt before it leaves the terminal's canonical mode: a key typed
    // right then would meet the terminal's own line editing (a paste cut at 4096 bytes, Ctrl+D
    // read as end of input). Editing mode first, then the prompt; the read ends in cooked mode.
    ::el_set(editor_.get(), EL_PREP_TERM, 1);
    int count = 0;
    const char* text = ::el_gets(editor_.get(), &count);
    if (showsLogLines) clearLogLineDisplay(this);
    std::string late;  // came after the last key: the line is done, so it goes below it
    {
        const std::lock_guard<std::mutex> lock(above_mutex_);
        reading_ = false;
        late.swap(above_);
        above_waiting_ = false;
    }
    if (!late.empty()) {
        std::fwrite(late.data(), 1, late.size(), out_);
        std::fflush(out_);
    }
    if (interrupt_.raised() || text == nullptr || count <= 0) return LineStatus::End;
    if (too_long_) {
        too_long_ = false;
        return LineStatus::TooLong;
    }
    line.assign(text, static_cast<std::size_t>(count));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (withHistory && !line.empty()) {
        HistEvent event;
        ::history(history_.get(), &event, H_ENTER, line.c_str());
    }
    return LineStatus::Line;
}

void TerminalLineReader::discardTypedAhead() {
    ::tcflush(fd_, TCIFLUSH);
    pending_.clear();
    pending_at_ = 0;
    key_.clear();
    key_at_ = 0;
    decode_ = {};
}

int TerminalLineReader::readCharacter(editline* editor, wchar_t* character) {
    void* self = nullptr;
    ::el_get(editor, EL_CLIENTDATA, &self);
    return static_cast<TerminalLineReader*>(self)->nextCharacter(character);
}

const wchar_t* TerminalLineReader::promptText(editline* editor) {
    void* self = nullptr;
    ::el_get(editor, EL_CLIENTDATA, &self);
    return static_cast<TerminalLineReader*>(self)->prompt_.c_str();
}

// Hands the editor one character; 0 is end of input. Once the line has reached the bound, the
// rest of it up to its end of line is dropped unseen and only that end of line handed on.
int TerminalLineReader::nextCharacter(wchar_t* character) {
    while (true) {
        char byte = 0;
        if (key_at_ < key_.size()) {
            byte = key_[key_at_++];
        } else {
            if (!nextByte(byte)) return 0;
            if (byte == '\x1b' && !too_long_) {
                decode_ = {};  // a character cut short by a key is no character
                if (!takeKeySequence()) return 0;
                continue;
            }
        }
        const bool endOfLine = byte == '\n' || byte == '\r';
        if (too_long_) {
            if (!endOfLine) continue;
            *character = L'\n';
            return 1;
        }
        const std::size_t used = std::mbrtowc(character, &byte, 1, &decode_);
        if (used == static_cast<std::size_t>(-2)) continue;  // more bytes of this character to come
        if (used == static_cast<std::size_t>(-1)) {
            decode_ = {};  // not a character of the locale's set: dropped
            continue;
        }
        const LineInfoW* current = ::el_wline(editor_.get());
        if (!endOfLine && static_cast<std::size_t>(current->lastchar - current->buffer) >= max_line_chars_) {
            too_long_ = true;
            continue;
        }
        return 1;
    }
}

bool TerminalLineReader::nextByte(char& byte) {
    if (above_waiting_.load()) drawWaitingAbove();
    if (pending_at_ == pending_.size() && !fill()) return false;
    byte = pending_[pending_at_++];
    return true;
}

// After an escape: the rest of its sequence (a control sequence "ESC [ ... final", "ESC O x", or
// a Meta key "ESC x"), queued for the editor when it is bound and dropped otherwise. A byte that
// cannot continue the sequence ends it and is read anew. False at end of input.
bool TerminalLineReader::takeKeySequence() {
    std::string keys = "\x1b";
    char byte = 0;
    if (!nextByte(byte)) return false;
    // Escape pressed alone, then a key such as Enter or another escape sequence: that key counts.
    if (byte == '\x1b' || (static_cast<unsigned char>(byte) < 0x20 && byte != '\b')) {
        --pending_at_;
        return true;
    }
    keys += byte;
    if (byte == '[' || byte == 'O') {
        // Parameters and intermediates (0x20 to 0x3f), then the final byte (0x40 to 0x7e).
        while (true) {
            if (!nextByte(byte)) return false;
            const auto code = static_cast<unsigned char>(byte);
            if (code < 0x20 || code > 0x7e) {
                --pending_at_;
                return true;
            }
            if (keys.size() < 16) keys += byte;
            if (code >= 0x40) break;
        }
    }
    if (isBoundKey(keys)) {
        key_ = keys;
        key_at_ = 0;
    }
    return true;
}

bool TerminalLineReader::fill() {
    pending_.clear();
    pending_at_ = 0;
    char buffer[65536];
    while (true) {
        const int ready = interrupt_.waitReadable(fd_, {above_wake_read_.get(), signals_.get()});
        if (ready < 0) return false;
        if (ready == signals_.get()) {
            takeSignals(true);
            if (pending_at_ < pending_.size()) return true;  // keys typed while the cursor was asked for
            continue;
        }
        if (ready != fd_) {
            drawWaitingAbove();
            continue;
        }
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got > 0) {
            pending_.assign(buffer, static_cast<std::size_t>(got));
            return true;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return false;  // hung up
    }
}

bool TerminalLineReader::showAbove(std::string_view text) {
    const std::lock_guard<std::mutex> lock(above_mutex_);
    if (!reading_) return false;
    above_ += text;
    above_waiting_ = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(above_wake_write_.get(), &byte, 1);
    return true;
}

bool TerminalLineReader::takeLogLine(int fd, std::string_view line) {
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO) return false;
    return shows_standard_[fd] && showAbove(line);
}

void TerminalLineReader::drawWaitingAbove() {
    std::string text;
    {
        const std::lock_guard<std::mutex> lock(above_mutex_);
        text.swap(above_);
        above_waiting_ = false;
        char drained[64];
        while (::read(above_wake_read_.get(), drained, sizeof drained) > 0) {
        }
    }
    if (!text.empty()) redraw(text, placeOf(::el_wline(editor_.get())->cursor, columns()).row);
}

void TerminalLineReader::redraw(std::string_view above, int rowsUp) {
    std::string shown = "\r";
    if (cursor_motion_) {
        if (rowsUp > 0) shown += "\x1b[" + std::to_string(rowsUp) + "A";
        shown += "\x1b[J";
    } else if (const Place end = placeOf(::el_wline(editor_.get())->lastchar, columns()); end.row == 0) {
        // No cursor motion: a line on one row is blanked out, a longer one stays above the new.
        shown += std::string(static_cast<std::size_t>(end.column), ' ') + "\r";
    } else {
        shown += "\n";
    }
    shown += above;
    std::fwrite(shown.data(), 1, shown.size(), out_);
    std::fflush(out_);
    ::el_set(editor_.get(), EL_REFRESH);
}

// drawn: the editor is reading and its line is on the screen; otherwise the signals that came
// between reads are only taken, as each read starts from the terminal as it is.
void TerminalLineReader::takeSignals(bool drawn) {
    bool resized = false;
    bool continued = false;
    signalfd_siginfo info{};
    while (signals_.valid() && ::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        resized = resized || info.ssi_signo == SIGWINCH;
        continued = continued || info.ssi_signo == SIGCONT;
    }
    if (!drawn) return;
    if (continued) {
        // Whoever had the terminal meanwhile (the shell) has set its own modes: editing mode
        // again, from the settings it left. The screen holds the shell's lines below the old
        // prompt: a new one goes there.
        ::el_set(editor_.get(), EL_PREP_TERM, 0);
        ::el_set(editor_.get(), EL_PREP_TERM, 1);
        if (resized) ::el_resize(editor_.get());
        redraw("", 0);
    } else if (resized) {
        const int drawnColumns = columns();
        ::el_resize(editor_.get());
        redraw("", rowsAfterResize(drawnColumns));
    }
}

// Some terminals wrap the rows of a line anew for the new width, others keep the rows as they
// were drawn (and a terminal that rewraps keeps rows the editor broke itself): the cursor's row
// is either where the new width puts it or where the old one did. Where the two differ, the
// cursor's column, which the terminal reports, tells which.
int TerminalLineReader::rowsAfterResize(int drawnColumns) {
    const wchar_t* cursor = ::el_wline(editor_.get())->cursor;
    const Place rewrapped = placeOf(cursor, columns());
    if (!cursor_motion_) return rewrapped.row;
    const Place kept = placeOf(cursor, drawnColumns);
    const int keptColumn = std::min(kept.column, columns() - 1);  // a narrower window cuts the row
    if (kept.row == rewrapped.row || keptColumn == rewrapped.column) return rewrapped.row;
    return reportedCursorColumn() == keptColumn ? kept.row : rewrapped.row;
}

// Asks the terminal where its cursor is ("ESC [ 6 n", answered "ESC [ row ; column R" among the
// keys); the column counted from 0, or -1 when no answer comes in time. Keys typed meanwhile
// stay for the editor.
int TerminalLineReader::reportedCursorColumn() {
    static constexpr char kQuery[] = "\x1b[6n";
    std::fwrite(kQuery, 1, sizeof kQuery - 1, out_);
    std::fflush(out_);
    const auto deadline = std::chrono::steady_clock::now() + kPositionReportWait;
    while (true) {
        if (const int column = takePositionReport(); column >= 0) return column;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return -1;
        char buffer[256];
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got > 0) {
            pending_.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return -1;
        }
    }
}

// Removes the first cursor position report from the keys not yet handed on; its column.
int TerminalLineReader::takePositionReport() {
    for (std::size_t at = pending_.find("\x1b[", pending_at_); at != std::string::npos;
         at = pending_.find("\x1b[", at + 1)) {
        std::size_t end = at + 2;
        int numbers = 0;
        int column = 0;
        while (end < pending_.size() && numbers < 2) {
            const char byte = pending_[end];
            if (byte >= '0' && byte <= '9' && column < 100000) {
                column = numbers == 1 ? column * 10 + (byte - '0') : column;
            } else if (byte == ';' && numbers == 0) {
                numbers = 1;
            } else {
                numbers = byte == 'R' && numbers == 1 ? 2 : 3;
                break;
            }
            ++end;
        }
        if (numbers == 2 && column >= 1) {
            pending_.erase(at, end + 1 - at);
            return column - 1;
        }
    }
    return -1;
}

int TerminalLineReader::columns() const {
    int columns = 0;
    ::el_get(editor_.get(), EL_GETTC, "co", &columns, nullptr);
    return columns > 0 ? columns : 80;
}

// As the editor lays the prompt and the line out up to end, at the given width: a character that
// does not fit on a row begins the next one, and a full row puts the cursor at the start of the
// next.
TerminalLineReader::Place TerminalLineReader::placeOf(const wchar_t* end, int columns) const {
    Place place;
    const auto advance = [&](int width) {
        if (place.column + width > columns) {
            place.column = 0;
            ++place.row;
        }
        place.column += width;
        if (place.column >= columns) {
            place.column = 0;
            ++place.row;
        }
    };
    const auto put = [&](wchar_t character) {
        if (character == L'\t') {
            // Blanks up to the next multiple of 8 of the row, or to its end.
            do {
                advance(1);
            } while (place.column % 8 != 0);
            return;
        }
        const int width = ::wcwidth(character);
        advance(width < 0 ? 2 : width);  // a control character is shown as ^X
    };
    for (const wchar_t character : prompt_) put(character);
    for (const wchar_t* at = ::el_wline(editor_.get())->buffer; at < end; ++at) put(*at);
    return place;
}
