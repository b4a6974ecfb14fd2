#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

struct PipePair {
    int read = -1;
    int write = -1;
};

PipePair makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    return {fds[0], fds[1]};
}

}  // namespace

ProgramRunner::ProgramRunner(const std::string& binary, const std::vector<std::string>& args,
                             const std::filesystem::path& workDir) {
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

    const PipePair in = makePipe();
    const PipePair out = makePipe();
    const PipePair err = makePipe();

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dup2(in.read, STDIN_FILENO) < 0 || dup2(out.write, STDOUT_FILENO) < 0 ||
            dup2(err.write, STDERR_FILENO) < 0 || chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(in.read);
    ::close(out.write);
    ::close(err.write);
    in_ = in.write;
    out_ = out.read;
    err_ = err.read;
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
    closeAfterPending_ = true;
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
            if (pending_.empty() && closeAfterPending_) {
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
        if (left.count() <= 0 || !pump(std::min(left, std::chrono::milliseconds(50)))) {
            return pred(result_.out, result_.err);
        }
    }
    return true;
}

void ProgramRunner::reap(bool block) {
    int status = 0;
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
    while (!exited_ || out_ >= 0 || err_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result_.timed_out = true;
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
