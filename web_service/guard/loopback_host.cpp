/*
 * Tells whether a host name means loopback, after stripping one pair of IPv6 brackets from it.
 */
#include "web_service/guard/loopback_host.h"

namespace quorvel {

bool isLoopbackHostName(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace quorvel
