#pragma once
// The start-up banner: the service addresses, the model server and the console commands.

#include <iostream>
#include <ostream>

class Config;

// Drawn from the configuration alone (not from the command line).
void printBanner(const Config& config, std::ostream& out = std::cout);
