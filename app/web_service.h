#pragma once
// The program's HTTP service: built from the configuration and started on a web thread of its
// own during start-up, stopped and joined at shut-down, then released (gateway, thread, server).

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

class Config;

namespace quorvel {
class ApiGateway;
class HttpServer;
class SessionManager;
}  // namespace quorvel

// The running server, for the signal handler; null whenever no web service runs.
extern std::atomic<quorvel::HttpServer*> g_webServer;

class WebService {
public:
    WebService();
    ~WebService();  // releases what start() built; shutdown() must have joined the web thread
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    // Writes "[Web] Service disabled" when webOff is set or web.enabled is false; otherwise builds
    // the gateway and the routes, binds the address, sets g_webServer and serves on the web thread.
    // A failure (a wrongly typed setting included, or an address that cannot be bound) is reported
    // on err before anything announces the service, and leaves the program without it.
    void start(bool webOff, const Config& config, quorvel::SessionManager& sessions, std::ostream& err = std::cerr);

    // True when the service was to run but does not: it could not be built or could not bind.
    bool failed() const { return failed_; }
    // True when start() has the service listening.
    bool running() const { return server_ != nullptr; }

    // The shut-down steps: stop the server, join the web thread, clear g_webServer. Requests still
    // running keep the web thread alive; false when it has not ended within grace, and then
    // nothing is released (the process must end without running destructors).
    bool shutdown(std::chrono::milliseconds grace);

    // Drops the gateway, the web thread object, then the server.
    void release();

private:
    // Drops what a failed start() built.
    void abandon();

    std::unique_ptr<quorvel::HttpServer> server_;
    std::thread thread_;
    std::future<void> thread_ended_;
    bool failed_ = false;                           // set by start() only
    std::shared_ptr<quorvel::ApiGateway> gateway_;  // last member: released first
};
