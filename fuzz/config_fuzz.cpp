// The settings reader: the file's text read into the document as Config::load does, then every
// getter. Bad input may only give parse errors and configuration errors.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_core/config.h"
#include "platform/json_parse.h"

namespace {

template <typename Getter>
void read(const Config& config, Getter getter) {
    try {
        (config.*getter)();
    } catch (const ConfigError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nlohmann::json document;
    try {
        readFirstJsonValue(std::string_view(reinterpret_cast<const char*>(data), size), document);
    } catch (const std::exception&) {
        // the members read before the error stay, as in Config::load
    }
    const Config config(std::move(document));
    read(config, &Config::getLlmBaseUrl);
    read(config, &Config::getLlmModel);
    read(config, &Config::getDebugConversation);
    read(config, &Config::getEnableSummarization);
    read(config, &Config::getPreserveRecentMessages);
    read(config, &Config::getSlidingWindowTokens);
    read(config, &Config::getMaxIterations);
    read(config, &Config::getEmptyResponseRetries);
    read(config, &Config::getCurlTimeoutSeconds);
    read(config, &Config::getStreamTimeoutSeconds);
    read(config, &Config::getMaxFileReadChars);
    read(config, &Config::getApprovalRequired);
    read(config, &Config::getEnabledToolsets);
    read(config, &Config::getWebEnabled);
    read(config, &Config::getWebHost);
    read(config, &Config::getWebPort);
    read(config, &Config::getApiToken);
    read(config, &Config::getStaticDir);
    read(config, &Config::getTemplatesDir);
    read(config, &Config::getCorsAllowOrigins);
    read(config, &Config::getEnableExternalApi);
    read(config, &Config::getExternalServices);
    read(config, &Config::getRequestsPerMinute);
    read(config, &Config::getAccessLog);
    read(config, &Config::getSessionDbPath);
    read(config, &Config::getSessionMaxConcurrent);
    return 0;
}
