/*
 * Holds services in a mutex-guarded hash map keyed by name; lookups return a copy of the shared
 * pointer, so a caller keeps its service alive even if that service is later replaced or cleared.
 */
#include "web_service/external/external_service_registry.h"

#include <algorithm>
#include <utility>

namespace quorvel {

ExternalServiceRegistry& ExternalServiceRegistry::instance() {
    static ExternalServiceRegistry registry;
    return registry;
}

void ExternalServiceRegistry::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    services_.clear();
}

void ExternalServiceRegistry::registerService(std::shared_ptr<IExternalService> service) {
    if (!service) return;
    std::lock_guard<std::mutex> lock(mutex_);
    services_[service->name()] = std::move(service);
}

std::shared_ptr<IExternalService> ExternalServiceRegistry::get(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = services_.find(name);
    return it == services_.end() ? nullptr : it->second;
}

std::vector<std::string> ExternalServiceRegistry::listNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    names.reserve(services_.size());
    for (const auto& entry : services_) names.push_back(entry.first);
    // The hash map's order is unspecified, so the names are sorted to make the listing stable.
    std::sort(names.begin(), names.end());
    return names;
}

bool ExternalServiceRegistry::isAllowed(const std::string& name, const std::vector<std::string>& allowlist,
                                        const std::vector<std::string>& denylist) {
    const auto contains = [&name](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    // The denylist is checked first, so a name on both lists is refused; with an empty allowlist
    // and denylist {"http"}, "echo" passes and "http" does not.
    if (contains(denylist)) return false;
    return allowlist.empty() || contains(allowlist);
}

}  // namespace quorvel
