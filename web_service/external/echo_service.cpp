/*
 * Answers any action in-process, without checking it against supportedActions, with a JSON body
 * that echoes the action and params plus a ts of whole seconds since the system clock's epoch.
 */
#include "web_service/external/echo_service.h"

#include <chrono>
#include <cstdint>

namespace quorvel {

ServiceResponse EchoService::call(const std::string& action, const nlohmann::json& params,
                                  const std::string& /*auth_token*/) {
    ServiceResponse result;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    result.body = {{"service", "echo"},
                   {"action", action},
                   {"params", params},
                   {"ts", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count())}};
    result.raw_body = result.body.dump();
    return result;
}

}  // namespace quorvel
