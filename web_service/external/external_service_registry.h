#pragma once
// The process-wide table of external services by name. Start-up fills it before the web thread
// starts; afterwards requests only read it.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "web_service/external/external_service.h"

namespace quorvel {

class ExternalServiceRegistry {
public:
    static ExternalServiceRegistry& instance();

    ExternalServiceRegistry() = default;  // separate instances for tests
    ExternalServiceRegistry(const ExternalServiceRegistry&) = delete;
    ExternalServiceRegistry& operator=(const ExternalServiceRegistry&) = delete;

    void clear();
    // Keyed by the service's name; replaces an earlier service of that name. Null is ignored.
    void registerService(std::shared_ptr<IExternalService> service);
    // Null when no service has that name (names are case-sensitive).
    std::shared_ptr<IExternalService> get(const std::string& name) const;
    // Every name, sorted byte-wise ascending.
    std::vector<std::string> listNames() const;

    // A denied name is refused; otherwise an empty allowlist admits every name.
    static bool isAllowed(const std::string& name, const std::vector<std::string>& allowlist,
                          const std::vector<std::string>& denylist);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<IExternalService>> services_;
};

}  // namespace quorvel
