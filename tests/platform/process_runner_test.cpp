#include "platform/process_runner.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/abort_scope.h"
#include "platform/unique_fd.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kKeep = 1 << 20;

// A fresh directory, used as $TMPDIR so that the script files of one test can be counted.
class ProcessRunner : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TMPDIR", dir_.c_str(), 1);  // each test runs in its own process under ctest
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    bool tmpDirIsEmpty() const { return fs::is_empty(dir_); }

    ScratchDir scratch_;
    const fs::path dir_ = scratch_.root();
};

// True while a process of the group is alive; zombies count as gone, since nothing here reaps
// the orphans that the killed shell leaves behind.
bool groupHasLiveProcess(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream statFile(entry.path() / "stat");
        std::string stat;
        if (!std::getline(statFile, stat)) continue;
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t processGroup = 0;
        fields >> state >> parent >> processGroup;
        if (processGroup == group && state != 'Z' && state != 'X') return true;
    }
    return false;
}

bool groupEndsWithin(pid_t group, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (groupHasLiveProcess(group)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

pid_t readPid(const fs::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

}  // namespace

TEST_F(ProcessRunner, DrainsBothStreamsBeyondPipeCapacity) {
    // 400 KiB on each stream at once: a runner that read one pipe to its end first would hang.
    const ScriptRun run = runShellScript(
        "(head -c 409600 /dev/zero | tr '\\0' o) & head -c 409600 /dev/zero | tr '\\0' e >&2; wait", 60s, kKeep);
    ASSERT_EQ(run.outcome, ScriptRun::Outcome::Finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardOutput.text, std::string(409600, 'o'));
    EXPECT_EQ(run.standardError.text, std::string(409600, 'e'));
    EXPECT_TRUE(tmpDirIsEmpty());
}

// Only the beginning and the end are kept; what lies between is counted.
TEST_F(ProcessRunner, OutputBeyondTheLimitIsDrainedAndDropped) {
    const ScriptRun run =
        runShellScript("echo start; head -c 1000000 /dev/zero | tr '\\0' o; echo last-line; echo end >&2", 60s, 10);
    ASSERT_EQ(run.outcome, ScriptRun::Outcome::Finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardOutput.text, "start\noooo");
    EXPECT_EQ(run.standardOutput.end, "last-line\n");
    EXPECT_EQ(run.standardOutput.totalBytes(), 6u + 1000000u + 10u);
    EXPECT_EQ(run.standardError.text, "end\n");
    EXPECT_EQ(run.standardError.droppedBytes, 0u);
}

TEST_F(ProcessRunner, ScriptFileIsPrivateAndGoneAfterwards) {
    const ScriptRun run = runShellScript("stat -c %a \"$0\"; basename \"$0\"", 60s, kKeep);
    ASSERT_EQ(run.outcome, ScriptRun::Outcome::Finished);
    EXPECT_EQ(run.standardOutput.text.substr(0, 4), "600\n");
    EXPECT_EQ(run.standardOutput.text.substr(4, 3), "qvl");
    EXPECT_TRUE(tmpDirIsEmpty());
}

TEST_F(ProcessRunner, SignalEndsWithShellConventionEvenWhenTheCallerBlocksIt) {
    // The agent blocks SIGTERM in its threads; the script must not inherit that mask.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
    const ScriptRun run = runShellScript("kill -TERM $$; sleep 5", 60s, kKeep);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_EQ(run.outcome, ScriptRun::Outcome::Finished);
    EXPECT_EQ(run.exitCode, 128 + SIGTERM);
}

TEST_F(ProcessRunner, TimeOutKillsTheWholeGroupPromptly) {
    const fs::path pidFile = dir_ / "group";
    const auto started = std::chrono::steady_clock::now();
    const ScriptRun run =
        runShellScript("echo $$ > '" + pidFile.string() + "'; echo partial; sleep 30 & sleep 30", 300ms, kKeep);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(run.outcome, ScriptRun::Outcome::TimedOut);
    EXPECT_EQ(run.standardOutput.text, "partial\n");  // printed before the kill, so kept
    const pid_t group = readPid(pidFile);
    ASSERT_GT(group, 0);
    EXPECT_TRUE(groupEndsWithin(group, 5s));
    fs::remove(pidFile);
    EXPECT_TRUE(tmpDirIsEmpty());
}

// The program is stopping: the running command and what it started end at once, and no command
// starts any more.
TEST_F(ProcessRunner, AbortScopeEndsTheRunningGroupAndStartsNothingMore) {
    const fs::path pidFile = dir_ / "group";
    const AbortScope scope([&] { return fs::exists(pidFile); });
    const auto started = std::chrono::steady_clock::now();
    // Renamed into place, so that the stop never sees a half-written file.
    const ScriptRun run = runShellScript("echo $$ > '" + pidFile.string() + ".new'; mv '" + pidFile.string() +
                                             ".new' '" + pidFile.string() + "'; sleep 30 & sleep 30",
                                         60s, kKeep);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not by the sleeps' end
    EXPECT_EQ(run.outcome, ScriptRun::Outcome::Stopped);
    const pid_t group = readPid(pidFile);
    ASSERT_GT(group, 0);
    EXPECT_TRUE(groupEndsWithin(group, 5s));

    const fs::path marker = dir_ / "ran";
    EXPECT_EQ(runShellScript("touch '" + marker.string() + "'", 60s, kKeep).outcome, ScriptRun::Outcome::Stopped);
    EXPECT_FALSE(fs::exists(marker));
    fs::remove(pidFile);
    EXPECT_TRUE(tmpDirIsEmpty());
}

// A background job inherits the pipes: the call must not wait for it once the shell is gone.
TEST_F(ProcessRunner, ShellThatEndedReturnsPromptlyWhenALeftoverHoldsThePipe) {
    const fs::path pidFile = dir_ / "group";
    const auto started = std::chrono::steady_clock::now();
    const ScriptRun run =
        runShellScript("echo $$ > '" + pidFile.string() + "'; sleep 100 & echo done; exit 3", 30s, kKeep);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // a short grace, far from the time-out
    EXPECT_EQ(run.outcome, ScriptRun::Outcome::Finished);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.standardOutput.text, "done\n");
    EXPECT_TRUE(groupEndsWithin(readPid(pidFile), 5s));
}

TEST_F(ProcessRunner, BackgroundJobWithOwnOutputIsLeftAlone) {
    const fs::path pidFile = dir_ / "job";
    const auto started = std::chrono::steady_clock::now();
    const ScriptRun run = runShellScript("sleep 30 >/dev/null 2>&1 & echo $! > '" + pidFile.string() + "'", 60s, kKeep);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(run.outcome, ScriptRun::Outcome::Finished);
    const pid_t job = readPid(pidFile);
    ASSERT_GT(job, 0);
    EXPECT_EQ(::kill(job, 0), 0);
    ::kill(job, SIGKILL);
}

// A job put in the background as the script's last command moves its output off the pipes
// only once it runs, which may be after the shell has ended: it is given that time, and goes on.
TEST_F(ProcessRunner, JobThatRedirectsItsOutputAsTheLastCommandGoesOn) {
    constexpr int kRuns = 20;
    for (int i = 0; i < kRuns; ++i) {
        const fs::path log = dir_ / ("job" + std::to_string(i) + ".log");
        const ScriptRun run = runShellScript("(sleep 1; echo done) > '" + log.string() + "' 2>&1 &", 60s, kKeep);
        ASSERT_EQ(run.outcome, ScriptRun::Outcome::Finished);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // the jobs sleep 1 s
    int done = 0;
    for (int i = 0; i < kRuns; ++i) {
        const fs::path log = dir_ / ("job" + std::to_string(i) + ".log");
        std::string text;
        while (text != "done\n" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            std::ifstream in(log);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (text == "done\n") ++done;
    }
    EXPECT_EQ(done, kRuns);
}

// Descriptors that this process holds without close-on-exec (as libraries open them): a file, a
// socket, and one far above the rest. A command sees only its standard streams.
TEST_F(ProcessRunner, NoDescriptorBeyondTheStandardStreamsReachesTheCommand) {
    const UniqueFd file(::open((dir_ / "open-file").c_str(), O_WRONLY | O_CREAT, 0600));
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const UniqueFd socketA(sockets[0]);
    const UniqueFd socketB(sockets[1]);
    const UniqueFd high(::dup2(file.get(), 900));
    ASSERT_TRUE(file.valid() && high.valid());

    // The inner shell lists its own descriptors: what the command was given. The "true" keeps
    // it from handing its process over to ls.
    const ScriptRun run = runShellScript("sh -c 'ls /proc/$$/fd; true'", 60s, kKeep);
    ASSERT_EQ(run.outcome, ScriptRun::Outcome::Finished);
    EXPECT_EQ(run.standardOutput.text, "0\n1\n2\n");
    EXPECT_EQ(run.standardError.text, "");
    fs::remove(dir_ / "open-file");
}

TEST_F(ProcessRunner, MissingTmpDirFailsBeforeStarting) {
    ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
    EXPECT_EQ(runShellScript("echo hi", 60s, kKeep).outcome, ScriptRun::Outcome::ScriptFileFailed);
}

TEST(ProcessRunnerConcurrency, ParallelRunsKeepTheirOutputApart) {
    std::vector<std::thread> threads;
    std::vector<ScriptRun> runs(8);
    for (size_t i = 0; i < runs.size(); ++i) {
        threads.emplace_back([&runs, i] {
            runs[i] =
                runShellScript("echo out" + std::to_string(i) + "; echo err" + std::to_string(i) + " >&2", 60s, kKeep);
        });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].outcome, ScriptRun::Outcome::Finished);
        EXPECT_EQ(runs[i].standardOutput.text, "out" + std::to_string(i) + "\n");
        EXPECT_EQ(runs[i].standardError.text, "err" + std::to_string(i) + "\n");
    }
}
