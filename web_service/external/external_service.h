#pragma once
// What every external service behind /api/v1/external is, and what one call of it returns.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {

// The outcome of one service call. Upstream failures are values here, never exceptions.
struct ServiceResponse {
    std::int32_t http_status = 200;              // upstream status, 0 when no response arrived
    nlohmann::json body;                         // parsed upstream body, or the service's own result
    std::string raw_body;                        // upstream body text
    std::map<std::string, std::string> headers;  // upstream headers, names lower-cased
    std::int32_t elapsed_ms = 0;
    bool transport_error = false;  // no usable exchange: failed, not started, or refused
    std::string error;             // goes with transport_error
};

// Thrown by a service's call for params that cannot be sent as given, before anything is sent;
// the call route answers it with 400 "validation_error" and the message.
class InvalidServiceParams : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Services are shared: the registry holds them and every in-flight call keeps its own
// reference. call() may run on several threads at once, so a service keeps no state that a
// call changes.
class IExternalService {
public:
    virtual ~IExternalService() = default;
    virtual std::string name() const = 0;
    virtual std::string baseUrl() const = 0;
    virtual std::vector<std::string> supportedActions() const = 0;
    virtual std::string description() const { return {}; }
    virtual ServiceResponse call(const std::string& action, const nlohmann::json& params,
                                 const std::string& auth_token) = 0;
};

}  // namespace quorvel
