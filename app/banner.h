#pragma once
// The start-up banner: the service addresses, the model server and the console commands.

#include <iostream>
#include <ostream>
#include <string>

class Config;

enum class WebState {
    Disabled,   // turned off by "--no-web" or web.enabled
    Listening,  // bound and serving
    Failed,     // to run, but it could not be started (the error is already on standard error)
};

// url and model are the ones in use; the web lines (addresses from the configuration) are shown
// only when the HTTP service listens.
void printBanner(const Config& config, const std::string& url, const std::string& model, WebState web,
                 std::ostream& out = std::cout);
