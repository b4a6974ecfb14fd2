#pragma once
// The answer of a request that the server's shut-down cut short (a turn, a tool's command).

#include <nlohmann/json.hpp>

#include "web_service/server/http_server.h"

namespace quorvel {

inline constexpr int kShuttingDownStatus = 503;
inline constexpr const char* kShuttingDownCode = "shutting_down";
inline constexpr const char* kShuttingDownMessage = "server is shutting down";

inline nlohmann::json shuttingDownReply() {
    return errorReply(kShuttingDownStatus, kShuttingDownCode, kShuttingDownMessage);
}

}  // namespace quorvel
