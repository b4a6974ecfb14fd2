#pragma once
// A small loopback HTTP client for tests: one call per request, answering status, headers and
// body. A failed exchange (no connection, time-out) gives status 0 and `error` set.
//
//   HttpTestClient client(port);
//   auto reply = client.get("/api/v1/health", {{"Origin", "http://localhost:3000"}});
//   EXPECT_EQ(reply.status, 200);  reply.json()["status"] ...

#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

struct HttpTestResponse {
    int status = 0;     // 0 when the exchange failed
    std::string error;  // the transport failure, empty on success
    httplib::Headers headers;
    std::string body;

    // The first value of the header (case-insensitive), or "".
    std::string header(const std::string& name) const;
    std::vector<std::string> headerValues(const std::string& name) const;
    // The body parsed as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
    // error.code of a JSON error body, or "".
    std::string errorCode() const;
};

class HttpTestClient {
public:
    explicit HttpTestClient(int port, std::string host = "127.0.0.1", int timeout_seconds = 10);

    HttpTestResponse get(const std::string& path, const httplib::Headers& headers = {});
    HttpTestResponse del(const std::string& path, const httplib::Headers& headers = {});
    HttpTestResponse options(const std::string& path, const httplib::Headers& headers = {});
    HttpTestResponse post(const std::string& path, const std::string& body, const httplib::Headers& headers = {},
                          const std::string& content_type = "application/json");
    HttpTestResponse put(const std::string& path, const std::string& body, const httplib::Headers& headers = {},
                         const std::string& content_type = "application/json");

    // Keeps one connection for the following requests (off by default).
    void setKeepAlive(bool on) { client_.set_keep_alive(on); }

private:
    httplib::Client client_;
};
