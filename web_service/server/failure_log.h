#pragma once
// A log line for an exception that a catch block has to swallow: where nothing may leave (a
// hook the HTTP library calls, a worker's job), the failure is at least told.

#include <string_view>

namespace quorvel {

// Writes "[tag] what: " and the text of the exception being handled ("unknown exception" for
// one that is no standard exception). Call it only inside a catch block; it never throws.
void logCaughtException(std::string_view tag, std::string_view what) noexcept;

}  // namespace quorvel
