#pragma once

namespace quorvel {

// Sessions made through the API are marked "web" and approve every tool call without asking.
inline constexpr const char* kWebSource = "web";
inline constexpr int kAutoApprove = 1;

}  // namespace quorvel
