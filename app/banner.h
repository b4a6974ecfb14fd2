#pragma once
// The start-up banner: the service addresses, the model server and the console commands.

#include <iostream>
#include <ostream>
#include <string>

class Config;

// url and model are the ones in use; the web lines (addresses from the configuration) are shown
// only when the HTTP service runs.
void printBanner(const Config& config, const std::string& url, const std::string& model, bool webRunning,
                 std::ostream& out = std::cout);
