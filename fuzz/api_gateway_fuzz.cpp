// Request method, path and the Authorization, Host, Origin and Sec-Fetch-Site headers from the
// input (separated by newlines) through the gateway's hooks on a loopback and a non-loopback
// configuration.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "web_service/guard/api_gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static quorvel::ApiGateway loopback("", {"*", "https://app.example"}, 1000000, false, true);
    static quorvel::ApiGateway guarded("token", {"*"}, 1000000, false, false);

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    httplib::Request req;
    std::getline(in, req.method);
    std::getline(in, req.path);
    std::string value;
    for (const char* name : {"Authorization", "Host", "Origin", "Sec-Fetch-Site"}) {
        if (std::getline(in, value) && !value.empty()) req.headers.emplace(name, value);
    }
    req.remote_addr = "127.0.0.1";
    req.local_port = 8765;  // so that an Origin can name this server's own port
    for (auto* gateway : {&loopback, &guarded}) {
        httplib::Response res;
        gateway->onPreRouting(req, res);
        gateway->onPostRouting(req, res);
    }
    return 0;
}
