#pragma once

#include <pthread.h>
#include <signal.h>

// cpp-httplib writes without MSG_NOSIGNAL, so a server thread that answers a client that has
// gone (after a time-out or a drop) must not kill the test process with SIGPIPE. Threads the
// caller starts afterwards inherit the mask.
inline void blockSigpipeOnThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
