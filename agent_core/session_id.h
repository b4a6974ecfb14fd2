#pragma once
// Session ids and session time stamps.

#include <string>

namespace quorvel {

// A random version-4 UUID in lowercase text form (8-4-4-4-12). Each thread has its own
// generator and a process-wide counter is mixed in, so ids made at once on two threads differ.
std::string newSessionId();

// The current UTC time to the second, e.g. "2024-05-01T12:00:00Z".
std::string nowIso8601();

}  // namespace quorvel
