#include "platform/terminal_line_reader.h"

#include <histedit.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/text_encoding.h"

namespace {

constexpr int kHistorySize = 100;

std::wstring toWide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    const std::size_t length = std::mbstowcs(wide.data(), text.c_str(), wide.size());
    if (length == static_cast<std::size_t>(-1)) return std::wstring(text.begin(), text.end());
    wide.resize(length);
    return wide;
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
    if (!reader->editor_ || !reader->history_) return nullptr;
    return reader;
}

TerminalLineReader::TerminalLineReader(Key, int fd, std::FILE* out, const ReadInterrupt& interrupt,
                                       std::size_t maxLineChars)
    : fd_(fd),
      interrupt_(interrupt),
      max_line_chars_(maxLineChars),
      utf8_locale_(utf8LocaleIfAscii()),
      history_(::history_init(), &::history_end),
      editor_(nullptr, &::el_end) {
    // The editor notes the character set, and which characters it inserts, as it is set up.
    const ThreadLocaleScope utf8(utf8_locale_.get());
    editor_.reset(::el_init_fd("QuorvelAI", stdin, out, stderr, fd, ::fileno(out), STDERR_FILENO));
    ::tcgetattr(fd_, &saved_);
    if (!editor_ || !history_) return;
    HistEvent event;
    ::history(history_.get(), &event, H_SETSIZE, kHistorySize);
    ::history(history_.get(), &event, H_SETUNIQUE, 1);
    ::el_set(editor_.get(), EL_EDITOR, "emacs");
    ::el_set(editor_.get(), EL_HIST, ::history, history_.get());
    ::el_set(editor_.get(), EL_CLIENTDATA, this);
    ::el_wset(editor_.get(), EL_PROMPT, &TerminalLineReader::promptText);
    ::el_wset(editor_.get(), EL_GETCFN, &TerminalLineReader::readCharacter);
}

TerminalLineReader::~TerminalLineReader() {
    editor_.reset();
    ::tcsetattr(fd_, TCSADRAIN, &saved_);
}

LineStatus TerminalLineReader::readLine(const std::string& prompt, bool remember, std::string& line) {
    line.clear();
    if (interrupt_.raised()) return LineStatus::End;
    const ThreadLocaleScope utf8(utf8_locale_.get());
    prompt_ = toWide(prompt);
    too_long_ = false;
    ::el_resize(editor_.get());  // the window may have changed since the last line
    int count = 0;
    const char* text = ::el_gets(editor_.get(), &count);
    if (interrupt_.raised() || text == nullptr || count <= 0) return LineStatus::End;
    if (too_long_) {
        too_long_ = false;
        return LineStatus::TooLong;
    }
    line.assign(text, static_cast<std::size_t>(count));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (remember && !line.empty()) {
        HistEvent event;
        ::history(history_.get(), &event, H_ENTER, line.c_str());
    }
    return LineStatus::Line;
}

void TerminalLineReader::discardTypedAhead() {
    ::tcflush(fd_, TCIFLUSH);
    pending_.clear();
    pending_at_ = 0;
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
        if (pending_at_ == pending_.size() && !fill()) return 0;
        const char byte = pending_[pending_at_++];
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

bool TerminalLineReader::fill() {
    pending_.clear();
    pending_at_ = 0;
    char buffer[65536];
    while (interrupt_.waitReadable(fd_)) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got > 0) {
            pending_.assign(buffer, static_cast<std::size_t>(got));
            return true;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return false;  // hung up
    }
    return false;
}
