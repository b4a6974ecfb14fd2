#pragma once
// The answer of a request that the server's shut-down cut short (a turn, a tool's command).

#include <nlohmann/json.hpp>

namespace quorvel {

inline constexpr int kShuttingDownStatus = 503;
inline constexpr const char* kShuttingDownCode = "shutting_down";
inline constexpr const char* kShuttingDownMessage = "server is shutting down";

// The error shape every route answers with, "http_status" included; "_status" asks the JSON
// route wrapper for the status.
inline nlohmann::json routeErrorReply(int status, const char* code, const std::string& message) {
    return {{"_status", status}, {"error", {{"code", code}, {"http_status", status}, {"message", message}}}};
}

inline nlohmann::json shuttingDownReply() {
    return routeErrorReply(kShuttingDownStatus, kShuttingDownCode, kShuttingDownMessage);
}

}  // namespace quorvel
