/*
 * Starts a program as a child process with its standard streams on pipes or on a pseudo-terminal,
 * then drives it from the calling thread alone. write only queues input, and pump does one poll
 * round that sends queued input and appends output to the result. waitUntil and finish call pump
 * in short slices until a predicate holds, or until the child has exited and both output streams
 * are closed. The destructor kills and reaps a child that was never finished.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

struct PipePair {
    int read = -1;
    int write = -1;
};

// O_CLOEXEC makes exec drop every end the child did not dup2 onto a standard stream, so once the
// parent closes its write ends, reads reach end-of-file when the child exits.
PipePair makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    return {fds[0], fds[1]};
}

// The master end of a new pseudo-terminal and the name of its other end.
int openTerminal(std::string& slaveName) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    const winsize size{50, 160, 0, 0};
    ioctl(master, TIOCSWINSZ, &size);
    slaveName = name;
    return master;
}

// The environment with the terminal's type and a UTF-8 locale set, then the changes asked for.
std::vector<std::string> terminalEnvironment(const std::vector<std::string>& changes) {
    // Worked case: changes {"A=1", "TERM"} drop any inherited TERM and add TERM=xterm, then
    // replace A, then remove TERM again, since a change with no '=' only deletes the name.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
    std::vector<std::string> all{"TERM=xterm", "LC_ALL=C.UTF-8"};
    all.insert(all.end(), changes.begin(), changes.end());
    for (const std::string& change : all) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string& text) { return text.starts_with(name + "="); });
        if (change.size() > name.size()) env.push_back(change);
    }
    return env;
}

}  // namespace

ProgramRunner::ProgramRunner(const std::string& binary, const std::vector<std::string>& args,
                             const std::filesystem::path& workDir, Stdio stdio,
                             const std::vector<std::string>& environment)
    : terminal_(stdio != Stdio::Pipes) {
    const bool stderrOnTerminal = stdio == Stdio::TerminalWithStderr;
    // A child that ends before reading its input must not kill the test with SIGPIPE.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    std::vector<std::string> argvText{binary};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argvText) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    const std::string dir = workDir.string();
    // Only the terminal modes build an environment; the pipe mode passes none, and execv keeps the
    // test's own.
    std::vector<std::string> envText = terminal_ ? terminalEnvironment(environment) : std::vector<std::string>{};
    std::vector<char*> envp;
    for (auto& text : envText) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    std::string slaveName;
    const int master = terminal_ ? openTerminal(slaveName) : -1;
    const PipePair in = terminal_ ? PipePair{} : makePipe();
    const PipePair out = terminal_ ? PipePair{} : makePipe();
    const PipePair err = stderrOnTerminal ? PipePair{} : makePipe();

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::signal(SIGPIPE, SIG_DFL);
        // An ignored SIGPIPE and a blocked signal mask both survive exec, so the child gets
        // default handling and an empty mask.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (terminal_) {
            // A new session whose first terminal opened becomes its controlling terminal.
            const int slave = setsid() < 0 ? -1 : open(slaveName.c_str(), O_RDWR);
            if (slave < 0 || dup2(slave, STDIN_FILENO) < 0 || dup2(slave, STDOUT_FILENO) < 0 ||
                dup2(stderrOnTerminal ? slave : err.write, STDERR_FILENO) < 0) {
                _exit(127);
            }
            close(slave);
        } else if (dup2(in.read, STDIN_FILENO) < 0 || dup2(out.write, STDOUT_FILENO) < 0 ||
                   dup2(err.write, STDERR_FILENO) < 0) {
            _exit(127);
        }
        if (chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        if (terminal_) {
            execve(argv[0], argv.data(), envp.data());
        } else {
            execv(argv[0], argv.data());
        }
        _exit(127);
    }
    // The parent closes its copy of the write end so that reading err reaches end-of-file when the
    // child exits.
    if (err.write >= 0) ::close(err.write);
    err_ = err.read;
    if (terminal_) {
        out_ = master;
        // On a terminal, input and output go through the same master, and the duplicate gives in_
        // and out_ a descriptor each to close.
        in_ = fcntl(master, F_DUPFD_CLOEXEC, 0);
    } else {
        ::close(in.read);
        ::close(out.write);
        in_ = in.write;
        out_ = out.read;
    }
    // Non-blocking writes let pump send what fits and keep the rest queued instead of stalling
    // while the child is not reading.
    fcntl(in_, F_SETFL, O_NONBLOCK);
}

ProgramRunner::~ProgramRunner() {
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
}

void ProgramRunner::write(const std::string& text) { pending_ += text; }

void ProgramRunner::closeInput() {
    // Closing in_ while out_ still holds the same master gives the child no end of input, so the
    // request is ignored on a terminal.
    if (terminal_) {
        return;
    }
    close_after_pending_ = true;
    if (pending_.empty()) {
        closeFd(in_);
    }
}

void ProgramRunner::signal(int signalNumber) {
    if (!exited_) {
        kill(pid_, signalNumber);
    }
}

void ProgramRunner::closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool ProgramRunner::pump(std::chrono::milliseconds wait) {
    pollfd fds[3];
    int count = 0;
    auto add = [&](int fd, short events) {
        if (fd >= 0) {
            fds[count++] = pollfd{fd, events, 0};
        }
    };
    // in_ is polled only while input is queued; polling it for POLLOUT with nothing to send would
    // wake poll at once every round.
    add(out_, POLLIN);
    add(err_, POLLIN);
    if (!pending_.empty()) {
        add(in_, POLLOUT);
    }
    if (out_ < 0 && err_ < 0) {
        return false;
    }
    if (poll(fds, count, static_cast<int>(wait.count())) <= 0) {
        return true;
    }
    for (int i = 0; i < count; ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        if (fds[i].fd == in_) {
            const ssize_t n = ::write(in_, pending_.data(), pending_.size());
            if (n > 0) {
                pending_.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                pending_.clear();  // the child closed its input
            }
            if (pending_.empty() && close_after_pending_) {
                closeFd(in_);
            }
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (fds[i].fd == out_ ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            closeFd(fds[i].fd == out_ ? out_ : err_);
        }
    }
    return true;
}

bool ProgramRunner::waitUntil(const std::function<bool(const std::string&, const std::string&)>& pred,
                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!pred(result_.out, result_.err)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Each pump waits at most 50 ms, so pred is checked again at least that often; a time-out
        // or both streams closed ends with one last check.
        if (left.count() <= 0 || !pump(std::min(left, std::chrono::milliseconds(50)))) {
            return pred(result_.out, result_.err);
        }
    }
    return true;
}

void ProgramRunner::reap(bool block) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so nothing is recorded until it has
    // ended.
    if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) {
        return;
    }
    exited_ = true;
    if (WIFEXITED(status)) {
        result_.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.term_signal = WTERMSIG(status);
    }
}

ProgramResult ProgramRunner::finish(std::chrono::milliseconds timeout) {
    closeInput();
    const auto deadline = Clock::now() + timeout;
    // The loop ends only once the child is reaped and both output streams have reached
    // end-of-file, so late output is not lost; a 5 ms sleep stands in for poll once both streams
    // are closed.
    while (!exited_ || out_ >= 0 || err_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result_.timed_out = true;
            // On time-out the child is killed and reaped with a blocking wait; output not yet read
            // is dropped.
            kill(pid_, SIGKILL);
            reap(true);
            break;
        }
        if (!pump(std::min(left, std::chrono::milliseconds(20)))) {
            // Both streams closed: only the exit is left to wait for.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!exited_) {
            reap(false);
        }
    }
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    return result_;
}

ProgramResult ProgramRunner::run(const std::string& binary, const std::vector<std::string>& args,
                                 const std::filesystem::path& workDir, const std::string& input,
                                 std::chrono::milliseconds timeout) {
    ProgramRunner runner(binary, args, workDir);
    runner.write(input);
    return runner.finish(timeout);
}
