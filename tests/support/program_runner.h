#pragma once
// Runs a program as a child process with piped standard streams, or with standard input and
// output on a pseudo-terminal, for tests of the built binary.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct ProgramResult {
    int exit_code = -1;      // -1 when a signal ended the child
    int term_signal = 0;     // the signal that ended it, 0 otherwise
    bool timed_out = false;  // the child was killed after the time-out
    std::string out;
    std::string err;
};

class ProgramRunner {
public:
    using Clock = std::chrono::steady_clock;

    enum class Stdio {
        Pipes,
        // Standard input and output on a pseudo-terminal (160 by 50, TERM=xterm, a UTF-8 locale)
        // that is the child's controlling terminal; standard error stays a pipe. out() then
        // holds the terminal's output, echo included.
        Terminal,
        // As Terminal, with standard error on the terminal too (err() stays empty).
        TerminalWithStderr,
    };

    // Starts binary with args in workDir. Standard input is fed by write(). On a terminal,
    // environment changes the child's environment after the terminal's own settings: "NAME=value"
    // sets a variable, "NAME" alone removes it.
    ProgramRunner(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& workDir,
                  Stdio stdio = Stdio::Pipes, const std::vector<std::string>& environment = {});
    // Kills the child if it still runs.
    ~ProgramRunner();

    ProgramRunner(const ProgramRunner&) = delete;
    ProgramRunner& operator=(const ProgramRunner&) = delete;

    // Queues text for the child's standard input (written while output is being read).
    void write(const std::string& text);
    // Closes the child's standard input once the queued text is written; a terminal stays open
    // (type Ctrl+D instead).
    void closeInput();
    void signal(int signalNumber);

    // Reads output until pred(out, err) holds; false when it does not within timeout or the
    // child closed both streams first.
    bool waitUntil(const std::function<bool(const std::string& out, const std::string& err)>& pred,
                   std::chrono::milliseconds timeout);

    // Closes standard input and waits for the child to end, killing it after timeout.
    ProgramResult finish(std::chrono::milliseconds timeout);

    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }

    // Start, feed all of input, close it and finish.
    static ProgramResult run(const std::string& binary, const std::vector<std::string>& args,
                             const std::filesystem::path& workDir, const std::string& input,
                             std::chrono::milliseconds timeout);

private:
    // One round of poll: writes queued input, reads output. False once nothing is left to read.
    bool pump(std::chrono::milliseconds wait);
    void closeFd(int& fd);
    void reap(bool block);

    pid_t pid_ = -1;
    bool terminal_ = false;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;
    bool close_after_pending_ = false;
    bool exited_ = false;
    ProgramResult result_;
};
