// The settings reader: the file's text read into the document as Config::load does, then every
// getter. Bad input may only give parse errors and configuration errors; once start-up's check
// has run, not even those: every getter then gives a value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_core/config.h"
#include "platform/json_parse.h"

namespace {

template <typename Getter>
void read(const Config& config, Getter getter, bool checked) {
    try {
        (config.*getter)();
    } catch (const ConfigError&) {
        if (checked) std::abort();  // the check let a value through that its getter refuses
    }
}

void readEverySetting(const Config& config, bool checked) {
    read(config, &Config::getLlmBaseUrl, checked);
    read(config, &Config::getLlmModel, checked);
    read(config, &Config::getDebugConversation, checked);
    read(config, &Config::getEnableSummarization, checked);
    read(config, &Config::getPreserveRecentMessages, checked);
    read(config, &Config::getSlidingWindowTokens, checked);
    read(config, &Config::getMaxIterations, checked);
    read(config, &Config::getEmptyResponseRetries, checked);
    read(config, &Config::getCurlTimeoutSeconds, checked);
    read(config, &Config::getStreamTimeoutSeconds, checked);
    read(config, &Config::getMaxFileReadChars, checked);
    read(config, &Config::getApprovalRequired, checked);
    read(config, &Config::getEnabledToolsets, checked);
    read(config, &Config::getWebEnabled, checked);
    read(config, &Config::getWebHost, checked);
    read(config, &Config::getWebPort, checked);
    read(config, &Config::getApiToken, checked);
    read(config, &Config::getStaticDir, checked);
    read(config, &Config::getTemplatesDir, checked);
    read(config, &Config::getCorsAllowOrigins, checked);
    read(config, &Config::getEnableExternalApi, checked);
    read(config, &Config::getExternalServices, checked);
    read(config, &Config::getRequestsPerMinute, checked);
    read(config, &Config::getAccessLog, checked);
    read(config, &Config::getSessionDbPath, checked);
    read(config, &Config::getSessionMaxConcurrent, checked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nlohmann::json document;
    try {
        readFirstJsonValue(std::string_view(reinterpret_cast<const char*>(data), size), document);
    } catch (const std::exception&) {
        // the members read before the error stay, as in Config::load
    }
    Config config(std::move(document));
    readEverySetting(config, false);
    std::ostringstream warnings;
    config.checkSettings(warnings);
    readEverySetting(config, true);
    return 0;
}
