#pragma once
// Reads one setting during start-up, where a value of the wrong type must not stop the program:
// the error is reported, naming the key, and the key's built-in default is used instead.

#include <iostream>
#include <ostream>

#include "agent_core/config.h"
#include "platform/log_line.h"

template <typename T>
T startupSetting(const Config& config, T (Config::*getter)() const, std::ostream& err = std::cerr) {
    try {
        return (config.*getter)();
    } catch (const ConfigError& e) {
        logLine("Config", defaultUsedWarning(e), err);
        return (Config::defaults().*getter)();
    }
}
