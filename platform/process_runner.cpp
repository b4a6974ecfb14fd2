#include "platform/process_runner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/abort_scope.h"
#include "platform/kept_output.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How often a run under an AbortScope asks its check.
constexpr int kAbortPollMs = 20;

// How long the jobs that a script left in the background may hold the pipes after the shell
// has ended before they count as jobs that still write to them. A job started as
// `job > log 2>&1 &` moves its output off the pipes only once it runs, which can be after the
// shell's exit on a busy machine.
constexpr auto kJobStartGrace = std::chrono::seconds(2);

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;

    // Both ends close on exec; the child's copies made by dup2 do not.
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        return true;
    }
};

// Owns one of posix_spawn's setting objects from init to destroy.
template <typename Setting, int (*Init)(Setting*), int (*Destroy)(Setting*)>
class SpawnSetting {
public:
    SpawnSetting() { Init(&setting_); }
    ~SpawnSetting() { Destroy(&setting_); }
    SpawnSetting(const SpawnSetting&) = delete;
    SpawnSetting& operator=(const SpawnSetting&) = delete;
    Setting* get() { return &setting_; }

private:
    Setting setting_;
};

using SpawnFileActions =
    SpawnSetting<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnSetting<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

int decodeStatus(int status) {
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// The started shell and its process group. Until the shell is reaped its pid cannot be reused,
// so signalling the group by that number is safe; the destructor kills and reaps on every path.
class ChildGroup {
public:
    explicit ChildGroup(pid_t pid) : pid_(pid) {}
    ~ChildGroup() {
        if (!reaped_) {
            killGroup();
            reap();
        }
    }
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

    void killGroup() { ::kill(-pid_, SIGKILL); }

    // True when the shell has ended; it stays a zombie, so the group may still be signalled.
    bool hasEnded() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    // Waits for the shell to end; returns its wait status.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

    // Waits until the shell ends, the deadline passes or the thread's AbortScope says stop;
    // false unless the shell ended.
    bool reapBefore(Clock::time_point deadline, int& status) {
        auto pause = std::chrono::microseconds(100);
        while (true) {
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_ || (got < 0 && errno != EINTR)) {
                reaped_ = true;
                return true;
            }
            if (Clock::now() >= deadline || AbortScope::stopRequested()) return false;
            // Only reached when the shell closed its output but keeps running: poll gently.
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
        }
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// Why a drain of the output pipes ended.
enum class DrainEnd {
    PipesClosed,  // every writer closed its end
    ShellEnded,   // the shell exited, and something it started still held a pipe after the grace
    Deadline,
    Stopped,  // the thread's AbortScope said stop
};

// Reads the shell's two output pipes while it runs. A job that the script left in the
// background inherits the pipes, so their end of file can come long after the shell exited;
// the shell's own exit (seen through a process descriptor, or by asking at short intervals
// where the kernel has none) therefore also ends the drain, once the jobs have had
// kJobStartGrace to close the pipes.
class PipeDrain {
public:
    PipeDrain(int outFd, int errFd, OutputKeeper& out, OutputKeeper& err)
        : fds_{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}, pollfd{-1, POLLIN, 0}}, sinks_{&out, &err} {}

    DrainEnd run(pid_t shell, const ChildGroup& child, Clock::time_point deadline) {
        UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, shell, 0)));
        fds_[2].fd = exitFd.get();
        const bool abortable = AbortScope::active();
        const int pollMaxMs = abortable ? kAbortPollMs : exitFd.valid() ? 1000000 : 20;
        std::optional<Clock::time_point> graceEnd;  // set once the shell has ended
        while (open_ > 0) {
            if (abortable && AbortScope::stopRequested()) return DrainEnd::Stopped;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(graceEnd.value_or(deadline) - Clock::now());
            if (left.count() <= 0) return graceEnd ? DrainEnd::ShellEnded : DrainEnd::Deadline;
            const int wait = left.count() > pollMaxMs ? pollMaxMs : static_cast<int>(left.count());
            const int ready = ::poll(fds_.data(), fds_.size(), wait);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return graceEnd ? DrainEnd::ShellEnded : DrainEnd::Deadline;
            }
            readReady();
            if (!graceEnd && (exitFd.valid() ? fds_[2].revents != 0 : child.hasEnded())) {
                graceEnd = std::min(deadline, Clock::now() + kJobStartGrace);
                fds_[2].fd = -1;  // the ended shell's descriptor stays readable
            }
        }
        return DrainEnd::PipesClosed;
    }

    // What the pipes already hold, without waiting; bounded, since a leftover job may still be
    // writing.
    void readWhatIsLeft() {
        for (int round = 0; round < 256 && open_ > 0; ++round) {
            if (::poll(fds_.data(), sinks_.size(), 0) <= 0) return;
            readReady();
        }
    }

private:
    // One read from each pipe that poll reported.
    void readReady() {
        for (size_t i = 0; i < sinks_.size(); ++i) {
            if (fds_[i].fd < 0 || fds_[i].revents == 0) continue;
            const ssize_t got = ::read(fds_[i].fd, buffer_.data(), buffer_.size());
            if (got > 0) {
                sinks_[i]->append(std::string_view(buffer_.data(), static_cast<size_t>(got)));
            } else if (got == 0 || errno != EINTR) {
                fds_[i].fd = -1;  // poll skips negative descriptors
                --open_;
            }
        }
    }

    std::array<pollfd, 3> fds_;  // standard output, standard error, the shell's exit
    std::array<OutputKeeper*, 2> sinks_;
    int open_ = 2;
    std::array<char, 65536> buffer_;
};

}  // namespace

ScriptRun runShellScript(std::string_view script, std::chrono::milliseconds timeout, size_t keepBytes) {
    const Clock::time_point deadline = Clock::now() + timeout;
    ScriptRun run;
    if (AbortScope::stopRequested()) {  // nothing is started once the caller is stopping
        run.outcome = ScriptRun::Outcome::Stopped;
        return run;
    }

    TempFile file("qvl");
    if (!file.created() || !file.writeAndClose(script)) {
        run.outcome = ScriptRun::Outcome::ScriptFileFailed;
        return run;
    }

    Pipe out;
    Pipe err;
    if (!out.open() || !err.open()) {
        run.outcome = ScriptRun::Outcome::PipeFailed;
        return run;
    }

    SpawnFileActions actions;
    int spawnError = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (spawnError == 0)
        spawnError = ::posix_spawn_file_actions_adddup2(actions.get(), out.writeEnd.get(), STDOUT_FILENO);
    if (spawnError == 0)
        spawnError = ::posix_spawn_file_actions_adddup2(actions.get(), err.writeEnd.get(), STDERR_FILENO);
    // Close-on-exec is not enough: libraries open descriptors without it, and a command must not
    // get the clients' sockets or the database. The child closes every descriptor above standard
    // error before exec (close_range, else a walk of its open descriptors).
    if (spawnError == 0) spawnError = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    // The agent blocks or catches some signals in its threads; the script starts from defaults.
    SpawnAttributes attr;
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(attr.get(), 0);
    ::posix_spawnattr_setsigmask(attr.get(), &noSignals);
    ::posix_spawnattr_setsigdefault(attr.get(), &allSignals);

    std::string shell = "sh";
    std::string endOfOptions = "--";
    std::string path = file.path();
    char* argv[] = {shell.data(), endOfOptions.data(), path.data(), nullptr};

    pid_t pid = -1;
    if (spawnError == 0) spawnError = ::posix_spawn(&pid, "/bin/sh", actions.get(), attr.get(), argv, environ);
    if (spawnError != 0) {
        run.outcome = ScriptRun::Outcome::SpawnFailed;
        run.errorCode = spawnError;
        return run;
    }
    ChildGroup child(pid);
    out.writeEnd.reset();
    err.writeEnd.reset();

    int status = 0;
    OutputKeeper outKept(keepBytes);
    OutputKeeper errKept(keepBytes);
    PipeDrain drain(out.readEnd.get(), err.readEnd.get(), outKept, errKept);
    bool reaped = false;
    switch (drain.run(pid, child, deadline)) {
        case DrainEnd::PipesClosed:
            reaped = child.reapBefore(deadline, status);
            if (reaped) {
                run.outcome = ScriptRun::Outcome::Finished;
                break;
            }
            run.outcome = AbortScope::stopRequested() ? ScriptRun::Outcome::Stopped : ScriptRun::Outcome::TimedOut;
            break;
        case DrainEnd::Stopped: run.outcome = ScriptRun::Outcome::Stopped; break;
        case DrainEnd::ShellEnded:
            // The shell's result stands; the jobs it left still holding the pipes could report
            // nothing more and end with it, as at the time-out.
            run.outcome = ScriptRun::Outcome::Finished;
            break;
        case DrainEnd::Deadline:
            // The shell may have ended just now while something it started still holds a pipe.
            run.outcome = child.hasEnded() ? ScriptRun::Outcome::Finished : ScriptRun::Outcome::TimedOut;
            break;
    }
    if (!reaped) {
        child.killGroup();
        status = child.reap();
        // What the command wrote just before it was killed is kept with the rest.
        drain.readWhatIsLeft();
    }
    if (run.outcome == ScriptRun::Outcome::Finished) run.exitCode = decodeStatus(status);
    run.standardOutput = outKept.take();
    run.standardError = errKept.take();
    return run;
}
