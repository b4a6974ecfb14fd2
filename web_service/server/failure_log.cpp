#include "web_service/server/failure_log.h"

#include <exception>
#include <string>

#include "platform/log_line.h"

namespace quorvel {

void logCaughtException(std::string_view tag, std::string_view what) noexcept {
    try {
        std::string cause = "unknown exception";
        try {
            throw;
        } catch (const std::exception& e) {
            cause = e.what();
        } catch (...) {
        }
        logLine(tag, std::string(what) + ": " + cause);
    } catch (...) {
        // Not even the line could be written; there is nothing left to tell it with.
    }
}

}  // namespace quorvel
