#pragma once
// One call of the web_browser tool: fetch the page named in the arguments and return its text.

#include <cstddef>
#include <cstdint>
#include <string>

// The host holds one lock for every call into the library, so a call without an end would stop
// every later web_browser call: no call may take longer than this.
inline constexpr std::int32_t kMaxTimeoutSeconds = 300;
// Far beyond any real page; a page is read up to here and its text made from what was read.
inline constexpr std::size_t kMaxPageBytes = 32 * 1024 * 1024;

// The time limit of a call asked for with the given seconds: a fraction is rounded up to a whole
// second, since less would be cut to 0; 0 (no limit) and every number above the maximum give the
// maximum.
constexpr std::int32_t callTimeLimitSeconds(double requested) {
    if (!(requested > 0) || requested > kMaxTimeoutSeconds) return kMaxTimeoutSeconds;
    const auto whole = static_cast<std::int32_t>(requested);
    return whole < requested ? whole + 1 : whole;
}

// The result text: "URL: " + url + "\n\n" + the page's text, or an "Error: " text. Reading stops
// at `maxPageBytes` (tests set a small bound). Uses libcurl's process-wide state as the host set
// it up; never initialises it.
std::string browse(const char* argsJson, std::size_t maxPageBytes = kMaxPageBytes);
