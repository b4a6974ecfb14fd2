#pragma once
// Start-up of the external services: the registry emptied and filled with echo, weather and the
// HTTP forwarder built from web.external_services.

#include <iostream>
#include <ostream>

class Config;

namespace quorvel {

class ExternalServiceRegistry;

// Settings of the wrong type in web.external_services are reported on err and replaced by
// their defaults; the host lists are kept whatever else is wrong.
void fillExternalServiceRegistry(ExternalServiceRegistry& registry, const Config& config,
                                 std::ostream& err = std::cerr);

}  // namespace quorvel
