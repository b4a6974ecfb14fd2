#pragma once
// The service "echo": answers in-process with what it was given, for trying the gateway out.

#include "web_service/external/external_service.h"

namespace quorvel {

class EchoService : public IExternalService {
public:
    std::string name() const override { return "echo"; }
    std::string baseUrl() const override { return "(in-process)"; }
    std::vector<std::string> supportedActions() const override { return {"echo", "info"}; }
    std::string description() const override {
        return "Echoes the request back without external calls. Useful for debugging.";
    }
    ServiceResponse call(const std::string& action, const nlohmann::json& params,
                         const std::string& auth_token) override;
};

}  // namespace quorvel
