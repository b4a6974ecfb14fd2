#pragma once
// The names that mean this machine's loopback interface, for the bind address and for the Host
// and Origin headers a request carries.

#include <string_view>

namespace quorvel {

// "localhost", "127.0.0.1" or "::1", exactly: "LOCALHOST" is not one (callers lower-case where
// case does not count). The IPv6 address may stand in brackets, as a URL or Host header writes it.
bool isLoopbackHostName(std::string_view host);

}  // namespace quorvel
