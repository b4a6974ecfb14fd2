#pragma once
// The built program with its HTTP service on a free loopback port and a scripted model server.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_workspace.h"
#include "support/fake_model_server.h"
#include "support/free_port.h"
#include "support/http_test_client.h"

inline std::string listeningLine(int port) {
    return "[Web] Server listening on http://127.0.0.1:" + std::to_string(port) + "/\n";
}

// One program in its own workspace, web service on a held free port, talking to a scripted model.
class WebProgram {
public:
    explicit WebProgram(const std::vector<std::string>& args = {"--no-cli"},
                        nlohmann::json web = nlohmann::json::object())
        : port_(web.contains("port") ? web["port"].get<int>() : held_.emplace(web.value("host", "")).port()) {
        web["port"] = port_;
        web["log"] = {{"access_log", true}};
        workspace_.writeConfig({{"llm", {{"base_url", model.baseUrl()}, {"model", "m"}}}, {"web", web}});
        runner_ = std::make_unique<ProgramRunner>(QUORVEL_BINARY, args, workspace_.dir());
    }

    // Until the service answers (bounded).
    bool waitUntilServing() {
        if (!runner_->waitUntil(
                [this](const std::string&, const std::string& err) {
                    return err.find(listeningLine(port_)) != std::string::npos;
                },
                std::chrono::seconds(30))) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (client().get("/api/v1/health").status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    HttpTestClient client(int timeoutSeconds = 10) const { return HttpTestClient(port_, "127.0.0.1", timeoutSeconds); }
    int port() const { return port_; }
    ProgramRunner& runner() { return *runner_; }
    const E2eWorkspace& workspace() const { return workspace_; }

    // Sends the signal and waits for the end; `took` is the time from the signal to the end.
    ProgramResult signalAndFinish(int signalNumber, std::chrono::steady_clock::duration& took) {
        const auto sent = std::chrono::steady_clock::now();
        runner_->signal(signalNumber);
        ProgramResult result = runner_->finish(std::chrono::seconds(30));
        took = std::chrono::steady_clock::now() - sent;
        return result;
    }

    FakeModelServer model;

private:
    E2eWorkspace workspace_;
    std::optional<HeldLoopbackPort> held_;  // unless the test gave the port
    int port_;
    std::unique_ptr<ProgramRunner> runner_;
};
