#pragma once
// What the recording test servers share: an httplib server listening on a free loopback port on
// a thread of its own, and the form in which they record each request that arrives.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query as sent
    std::string body;
    httplib::Headers headers;
    int remote_port = 0;  // the client's end: equal ports mean one reused connection

    static RecordedRequest of(const httplib::Request& request);

    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
    // The value of the first header of that name (case-insensitive), or "".
    std::string header(const std::string& name) const;
};

class LoopbackListener {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Every request of any method goes to handler. Listens before it returns (SO_REUSEADDR
    // only, a 1 s keep-alive); throws std::runtime_error naming who when it cannot.
    LoopbackListener(const std::string& who, Handler handler);
    ~LoopbackListener() { stop(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Stops listening and joins; safe to call twice.
    void stop();

    int port() const { return port_; }

private:
    httplib::Server server_;
    std::thread thread_;
    std::atomic<bool> listen_ended_{false};
    int port_ = -1;
};
