#pragma once
// Runs a shell script as a child process with captured output and a time-out.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "platform/kept_output.h"

struct ScriptRun {
    enum class Outcome {
        Finished,          // the shell ended in time; exitCode holds its status
        TimedOut,          // the process group was killed at the time-out
        Stopped,           // the process group was killed because the thread's AbortScope said stop
        ScriptFileFailed,  // the temporary script file could not be made or written
        PipeFailed,        // an output pipe could not be made
        SpawnFailed,       // the shell could not be started; errorCode holds the errno value
    };
    Outcome outcome = Outcome::SpawnFailed;
    KeptOutput standardOutput;
    KeptOutput standardError;
    int exitCode = -1;  // exit status, or 128 + N when signal N ended the shell
    int errorCode = 0;
};

// Writes script to a temporary file ("qvl" prefix, mode 0600, removed before returning) and runs
// it with /bin/sh. Standard input is /dev/null; standard output and error are drained while the
// child runs; no other descriptor of this process reaches it. The child leads a process group
// of its own; when the time-out passes, the whole group is killed so that nothing it started keeps
// running or holds the pipes open, and what it printed until then is kept. When the shell ends
// while jobs it left in the background still hold the pipes, they have two seconds to let go
// of them (as `job > log 2>&1 &` does once it runs); then the group is killed too.
// Each stream keeps its first and its last keepBytes bytes; what lies between is read and only
// counted, so that endless output cannot exhaust memory and its end still shows. Under an
// AbortScope the run asks the scope's check every few milliseconds and, once it gives true,
// kills the group and returns Stopped; nothing is started when it already does. Safe to call
// from several threads at once.
ScriptRun runShellScript(std::string_view script, std::chrono::milliseconds timeout, size_t keepBytes);
