#pragma once
// Opening a path that the user names without hanging on what stands there: a FIFO without a
// peer or a device would otherwise hold the open forever.

#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

// Opens path with flags (close-on-exec, never as the controlling terminal) without waiting for
// a peer, then lets I/O on the descriptor block as usual. Invalid when the open fails; errno
// then says why.
UniqueFd openWithoutWaiting(const std::string& path, int flags, mode_t mode = 0666);
