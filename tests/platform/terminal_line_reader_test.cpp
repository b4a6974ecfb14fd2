// The line editor on a pseudo-terminal of the test's own: what it hands on, and what it leaves
// of the terminal.

#include "platform/terminal_line_reader.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/unique_fd.h"
#include "support/text_contains.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal whose output is drained on a thread of its own, so echo never blocks the
// reader; the test types through the master end.
class Terminal {
public:
    Terminal() {
        master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        char name[128];
        if (!master_.valid() || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0 ||
            ptsname_r(master_.get(), name, sizeof name) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        echo_.reset(fdopen(fcntl(slave_.get(), F_DUPFD_CLOEXEC, 0), "w"));
        drain_ = std::thread([this] { drain(); });
    }
    ~Terminal() {
        stop_ = true;
        drain_.join();
    }

    int slave() const { return slave_.get(); }
    void setColumns(unsigned short columns) {
        const winsize size{24, columns, 0, 0};
        ioctl(slave_.get(), TIOCSWINSZ, &size);
    }
    std::FILE* echo() const { return echo_.get(); }

    void type(const std::string& text) {
        for (std::size_t done = 0; done < text.size();) {
            pollfd p{master_.get(), POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n =
                ::write(master_.get(), text.data() + done, std::min<std::size_t>(text.size() - done, 512));
            if (n > 0) done += static_cast<std::size_t>(n);
        }
    }

    // Waits (bounded) until the terminal has shown text.
    bool shows(const std::string& text) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (contains(shown_, text)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // What the terminal has shown since the last forget().
    std::string shown() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }

    // Drops what the terminal has shown so far: shows() looks only at what comes after.
    void forget() {
        const std::lock_guard<std::mutex> lock(mutex_);
        shown_.clear();
    }

    termios settings() const {
        termios now{};
        tcgetattr(slave_.get(), &now);
        return now;
    }

private:
    void drain() {
        while (!stop_) {
            pollfd p{master_.get(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
            if (n <= 0) continue;
            const std::lock_guard<std::mutex> lock(mutex_);
            shown_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    struct CloseFile {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    UniqueFd master_;
    UniqueFd slave_;
    std::unique_ptr<std::FILE, CloseFile> echo_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string shown_;
    std::thread drain_;
};

bool sameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag;
}

// A reader on the terminal, which the terminal library takes for the type named (TERM).
std::unique_ptr<TerminalLineReader> openReader(Terminal& terminal, const ReadInterrupt& interrupt,
                                               const char* type = "xterm",
                                               std::size_t maxLineChars = kMaxConsoleLineChars) {
    ::setenv("TERM", type, 1);
    return TerminalLineReader::open(terminal.slave(), terminal.echo(), interrupt, maxLineChars);
}

// On a thread of its own: types each line (its pieces one after the other, then Enter) once the
// read of it has drawn the prompt "> ".
std::thread typeAtEachPrompt(Terminal& terminal, std::vector<std::vector<std::string>> lines) {
    return std::thread([&terminal, lines = std::move(lines)] {
        for (const std::vector<std::string>& pieces : lines) {
            if (!terminal.shows("> ")) return;
            terminal.forget();
            for (const std::string& piece : pieces) {
                terminal.type(piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            terminal.type("\n");
        }
    });
}

}  // namespace

// The reader is owned through pointers to it and to the log-line display it is.
static_assert(std::has_virtual_destructor_v<LogLineDisplay> && std::is_final_v<TerminalLineReader>);

TEST(TerminalLineReader, LinesPastTheCanonicalLimitArriveWholeAndOverlongOnesAreDroppedAlone) {
    Terminal terminal;
    ReadInterrupt interrupt;
    auto reader = openReader(terminal, interrupt, "xterm", 20000);
    ASSERT_NE(reader, nullptr);

    // Each line typed once its read has begun: between reads the terminal's own line discipline
    // would cut it.
    std::thread typist([&] {
        for (const std::string& typed : {std::string(10000, 'a'), std::string(20001, 'b'), std::string("next")}) {
            if (!terminal.shows("> ")) return;
            terminal.forget();
            terminal.type(typed + "\n");
        }
    });
    std::string line;
    EXPECT_EQ(reader->readLine("> ", true, line), LineStatus::Line);
    EXPECT_EQ(line, std::string(10000, 'a'));
    EXPECT_EQ(reader->readLine("> ", true, line), LineStatus::TooLong);
    EXPECT_EQ(reader->readLine("> ", true, line), LineStatus::Line);
    EXPECT_EQ(line, "next");
    typist.join();
}

// Keys as readline users know them: a tab is text, the spellings terminals send for Ctrl+Left
// and Right, Home, End and Delete are bound, and a sequence the editor does not know is dropped
// whole, never inserted as text.
TEST(TerminalLineReader, KeysAreBoundAsReadlineBindsThemAndUnknownSequencesAreDropped) {
    struct Case {
        std::vector<std::string> typed;  // written one after the other
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"col1\tcol2\tcol3"}, "col1\tcol2\tcol3"},
        {{"alpha beta\x1b[1;5DX"}, "alpha Xbeta"},
        {{"alpha beta\x1b[5DX"}, "alpha Xbeta"},
        {{"alpha beta\x1b"
          "bX"},
         "alpha Xbeta"},
        {{"alpha beta\x01\x1b[1;5CX"}, "alphaX beta"},
        {{"alpha beta\x01\x1b[5CX"}, "alphaX beta"},
        {{"alpha beta\x01\x1b"
          "fX"},
         "alphaX beta"},
        {{"ab\x1b[1~X"}, "Xab"},
        {{"ab\x1b[7~X"}, "Xab"},
        {{"ab\x1b[HX"}, "Xab"},
        {{"ab\x1bOHX"}, "Xab"},
        {{"ab\x01\x1b[4~X"}, "abX"},
        {{"ab\x01\x1b[8~X"}, "abX"},
        {{"ab\x01\x1b[FX"}, "abX"},
        {{"ab\x01\x1bOFX"}, "abX"},
        {{"abc\x01\x1b[3~"}, "bc"},
        {{"ab\x1b[1;5", "DX"}, "Xab"},  // a sequence split between two reads
        {{"ab\x1b[1;3DX\x1b[15~\x1b[2~\x1b[5~\x1b[1;5AY"}, "abXY"},
        {{"ab\x1bOdX\x1bxY\x1b[200~Z\x1b[201~"}, "abXYZ"},
        {{"ab\x1b\x1b[DX"}, "aXb"},         // Escape alone, then Left
        {{"ab\x1b\x1b\tX\x1b\b"}, "ab\t"},  // Escape alone, then Tab; Meta+Backspace deletes "X"
    };
    Terminal terminal;
    ReadInterrupt interrupt;
    auto reader = openReader(terminal, interrupt);
    ASSERT_NE(reader, nullptr);
    std::vector<std::vector<std::string>> typed;
    for (const Case& c : cases) typed.push_back(c.typed);
    std::thread typist = typeAtEachPrompt(terminal, typed);
    for (const Case& c : cases) {
        std::string line;
        EXPECT_EQ(reader->readLine("> ", false, line), LineStatus::Line);
        EXPECT_EQ(line, c.line) << c.typed.front();
    }
    typist.join();
}

// The answer to a question has no history: Up recalls no earlier line (so Up and Enter cannot
// answer "y" again), and the answer is not recalled at the next prompt.
TEST(TerminalLineReader, AReadWithoutHistoryRecallsAndKeepsNothing) {
    struct Case {
        bool withHistory;
        std::string typed;
        std::string line;
    };
    const Case cases[] = {
        {true, "y", "y"},  {false, "\x1b[A", ""}, {false, "\x10\x1bOA", ""},
        {false, "n", "n"}, {true, "\x1b[A", "y"}, {true, "\x1b[A\x1b[A", "y"},
    };
    Terminal terminal;
    ReadInterrupt interrupt;
    auto reader = openReader(terminal, interrupt);
    ASSERT_NE(reader, nullptr);
    std::vector<std::vector<std::string>> typed;
    for (const Case& c : cases) typed.push_back({c.typed});
    std::thread typist = typeAtEachPrompt(terminal, typed);
    for (const Case& c : cases) {
        std::string line;
        EXPECT_EQ(reader->readLine("> ", c.withHistory, line), LineStatus::Line);
        EXPECT_EQ(line, c.line) << c.typed;
    }
    typist.join();
}

TEST(TerminalLineReader, CtrlDEndsOneReadAndTheTerminalGoesOn) {
    Terminal terminal;
    ReadInterrupt interrupt;
    auto reader = openReader(terminal, interrupt);
    ASSERT_NE(reader, nullptr);

    // Typed once the read has begun: before, the terminal's own line discipline would take it.
    std::thread typist([&] {
        if (terminal.shows("first> ")) terminal.type("\x04");
        if (terminal.shows("second> ")) {
            terminal.type("again\n");
        } else {
            interrupt.raise();  // ends the read, and the test fails
        }
    });
    std::string line;
    EXPECT_EQ(reader->readLine("first> ", false, line), LineStatus::End);
    EXPECT_EQ(reader->readLine("second> ", false, line), LineStatus::Line);
    EXPECT_EQ(line, "again");
    typist.join();
}

TEST(TerminalLineReader, TypedAheadTextIsDiscarded) {
    Terminal terminal;
    ReadInterrupt interrupt;
    auto reader = openReader(terminal, interrupt);
    ASSERT_NE(reader, nullptr);

    terminal.type("typed ahead\n");
    pollfd p{terminal.slave(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    reader->discardTypedAhead();
    terminal.type("fresh\n");
    std::string line;
    EXPECT_EQ(reader->readLine("(y/n): ", false, line), LineStatus::Line);
    EXPECT_EQ(line, "fresh");
}

// A stop request from another thread ends a blocked read at once, and every later one; the
// terminal is in editing mode only during a read, and as it was once the reader is gone.
TEST(TerminalLineReader, InterruptEndsTheReadAndTheSettingsComeBack) {
    Terminal terminal;
    const termios before = terminal.settings();
    ASSERT_TRUE(before.c_lflag & ICANON);
    ReadInterrupt interrupt;
    {
        auto reader = openReader(terminal, interrupt);
        ASSERT_NE(reader, nullptr);

        std::thread typist([&] {
            if (terminal.shows("prompt> ")) terminal.type("first\n");
        });
        std::string line;
        ASSERT_EQ(reader->readLine("prompt> ", true, line), LineStatus::Line);
        typist.join();
        EXPECT_TRUE(sameModes(terminal.settings(), before));

        bool editingDuringRead = false;
        std::thread stopper([&] {
            if (terminal.shows("prompt> first\r\n") && terminal.shows("later> ")) {
                editingDuringRead = (terminal.settings().c_lflag & ICANON) == 0;
            }
            interrupt.raise();
        });
        EXPECT_EQ(reader->readLine("later> ", true, line), LineStatus::End);
        stopper.join();
        EXPECT_TRUE(editingDuringRead);
        EXPECT_TRUE(sameModes(terminal.settings(), before));
        terminal.type("never read\n");
        EXPECT_EQ(reader->readLine("again> ", true, line), LineStatus::End);
    }
    EXPECT_TRUE(sameModes(terminal.settings(), before));
}

// The tests run under the C locale, whose set is ASCII; the terminal speaks UTF-8 all the same.
TEST(TerminalLineReader, NonAsciiTextUnderAnAsciiLocaleIsReadAndEchoedAsUtf8) {
    ASSERT_STREQ(nl_langinfo(CODESET), "ANSI_X3.4-1968");
    Terminal terminal;
    ReadInterrupt interrupt;
    auto reader = openReader(terminal, interrupt);
    ASSERT_NE(reader, nullptr);

    for (const std::string typed : {"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 ok", "\xE4\xB8\xAD"}) {
        std::thread typist([&] {
            if (terminal.shows("> ")) {
                terminal.type(typed + "\n");
            } else {
                interrupt.raise();  // ends the read, and the test fails
            }
        });
        std::string line;
        EXPECT_EQ(reader->readLine("> ", true, line), LineStatus::Line);
        typist.join();
        EXPECT_EQ(line, typed);
        EXPECT_TRUE(terminal.shows("> " + typed)) << typed;
        terminal.forget();
    }
}

// Text shown while a line is read goes above it: up to the prompt's row (the typed text may
// wrap), clear to the end of the screen, the text, then the prompt and the typed text anew.
TEST(TerminalLineReader, TextShownAboveTheLineRedrawsThePromptAndTheTypedText) {
    struct Case {
        const char* what;
        std::string typed;
        std::string last;  // the character typed last, seen nowhere before it
        std::string up;
        unsigned short columns = 40;
    };
    const std::string wide = "\xE4\xB8\xAD";  // two columns
    const std::string lastWide = "\xE6\x96\x87";
    std::string wideRow;
    for (int i = 0; i < 18; ++i) wideRow += wide;
    const std::vector<Case> cases = {
        {"one row", "abc", "c", "\r\x1b[J"},
        {"wrapped once", std::string(49, 'x') + "y", "y", "\r\x1b[1A\x1b[J"},
        {"the row filled exactly", wideRow + lastWide, lastWide, "\r\x1b[1A\x1b[J"},
        {"a wide character that does not fit", std::string(37, 'x') + lastWide, lastWide, "\r\x1b[1A\x1b[J"},
        {"wrapped twice", std::string(99, 'x') + "y", "y", "\r\x1b[2A\x1b[J"},
        // The tab's blanks end with the row (at 30 columns, not a multiple of 8): "z" fits on the next.
        {"a tab at the end of a row", std::string(26, 'x') + "\t" + std::string(26, 'y') + "z", "z", "\r\x1b[1A\x1b[J",
         30},
    };
    // One reader for all: the terminal library leaks a little for each terminal set up past four.
    Terminal terminal;
    terminal.setColumns(40);
    ReadInterrupt interrupt;
    auto reader = openReader(terminal, interrupt);
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(reader->showAbove("too early\n"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        terminal.setColumns(c.columns);
        std::thread typist([&] {
            bool drawn = terminal.shows("> ");
            if (drawn) terminal.type(c.typed);
            drawn = drawn && terminal.shows(c.last) && reader->showAbove("[Log] one\n") &&
                    terminal.shows(c.up + "[Log] one\r\n> " + c.typed.substr(0, 3));
            if (drawn) {
                terminal.forget();  // what the next case looks for comes after the end of this line
                terminal.type("\n");
            } else {
                interrupt.raise();  // ends the read, and the test fails
            }
        });
        std::string line;
        EXPECT_EQ(reader->readLine("> ", true, line), LineStatus::Line);
        EXPECT_EQ(line, c.typed);
        typist.join();
        EXPECT_FALSE(reader->showAbove("too late\n"));
    }
}

// A resized window, or a continue after Ctrl+Z and fg (the shell has meanwhile put the terminal
// back into its own modes), has the line drawn anew, in editing mode, and the read goes on.
TEST(TerminalLineReader, WindowChangeAndContinueDrawTheLineAnew) {
    struct Case {
        const char* what;
        int signalNumber;
        std::function<void(Terminal&)> meanwhile;
    };
    const std::vector<Case> cases = {
        {"resize", SIGWINCH, [](Terminal& terminal) { terminal.setColumns(30); }},
        {"stop and continue", SIGCONT,
         [](Terminal& terminal) {
             termios shell = terminal.settings();
             shell.c_lflag |= ICANON | ECHO;
             tcsetattr(terminal.slave(), TCSANOW, &shell);
         }},
    };
    // Blocked before the fixture's thread starts, as the program blocks them before it starts any.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    sigaddset(&set, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal terminal;
        ReadInterrupt interrupt;
        auto reader = openReader(terminal, interrupt);
        ASSERT_NE(reader, nullptr);

        bool editing = false;
        std::thread typist([&] {
            bool drawn = terminal.shows("> ");
            if (drawn) terminal.type("abc");
            drawn = drawn && terminal.shows("> abc");
            if (drawn) {
                c.meanwhile(terminal);
                kill(getpid(), c.signalNumber);
                drawn = terminal.shows("\r\x1b[J> abc");
                editing = (terminal.settings().c_lflag & (ICANON | ECHO)) == 0;
            }
            if (drawn) {
                terminal.type("d\n");
            } else {
                interrupt.raise();  // ends the read, and the test fails
            }
        });
        std::string line;
        EXPECT_EQ(reader->readLine("> ", true, line), LineStatus::Line);
        EXPECT_EQ(line, "abcd");
        typist.join();
        EXPECT_TRUE(editing);
    }
}

// A window widened while the line is wrapped: a terminal that wraps its rows anew has the line on
// fewer rows, one that keeps them (or rows the editor broke itself) on as many as before. The
// cursor's column, which the terminal reports, tells which, and the line is cleared from its
// first row; without a report, the new width counts.
TEST(TerminalLineReader, WideningAWrappedLineRedrawsItFromTheRowItIsOn) {
    struct Case {
        const char* what;
        std::string report;  // the terminal's answer to "where is the cursor", "" for none
        std::string up;
    };
    // "> " and 50 characters at 40 columns: the cursor at row 1, column 12; at 80, row 0, column 52.
    const std::vector<Case> cases = {
        {"rows kept", "\x1b[7;13R", "\r\x1b[1A\x1b[J> "},
        {"rows wrapped anew", "\x1b[6;53R", "\r\x1b[J> "},
        {"no report", "", "\r\x1b[J> "},
    };
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Terminal terminal;
    ReadInterrupt interrupt;
    auto reader = openReader(terminal, interrupt);
    ASSERT_NE(reader, nullptr);
    const std::string typed = std::string(49, 'x') + "y";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        terminal.setColumns(40);
        std::thread typist([&] {
            bool drawn = terminal.shows("> ");
            if (drawn) terminal.type(typed);
            drawn = drawn && terminal.shows("y");
            if (drawn) {
                terminal.forget();
                terminal.setColumns(80);
                kill(getpid(), SIGWINCH);
                if (!c.report.empty() && terminal.shows("\x1b[6n")) terminal.type(c.report + "z");
                drawn = terminal.shows(c.up + typed);
            }
            if (drawn) {
                terminal.forget();
                terminal.type("\n");
            } else {
                interrupt.raise();  // ends the read, and the test fails
            }
        });
        std::string line;
        EXPECT_EQ(reader->readLine("> ", true, line), LineStatus::Line);
        EXPECT_EQ(line, typed + (c.report.empty() ? "" : "z"));  // the report is no key
        typist.join();
    }
}

// A terminal without cursor motion (TERM=dumb) gets no escape sequences: not from the editor's
// edits, nor when a log line goes above the line.
TEST(TerminalLineReader, OnADumbTerminalNoEscapeSequenceIsWritten) {
    Terminal terminal;
    ReadInterrupt interrupt;
    auto reader = openReader(terminal, interrupt, "dumb");
    ASSERT_NE(reader, nullptr);
    std::string shown;
    std::thread typist([&] {
        bool drawn = terminal.shows("> ");
        if (drawn) terminal.type("abcd\x7f\x1b[Dx\x01y\x1b[4~");
        drawn = drawn && terminal.shows("yabxc") && reader->showAbove("[Log] one\n") &&
                terminal.shows("\r       \r[Log] one\r\n") && terminal.shows("> yabxc");
        shown = terminal.shown();
        if (drawn) {
            terminal.type("\n");
        } else {
            interrupt.raise();  // ends the read, and the test fails
        }
    });
    std::string line;
    EXPECT_EQ(reader->readLine("> ", true, line), LineStatus::Line);
    typist.join();
    EXPECT_EQ(line, "yabxc");
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
}
