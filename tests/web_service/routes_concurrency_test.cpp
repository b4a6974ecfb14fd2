// Many clients at once on the session and chat routes, and the service's capacity while slow
// turns run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "web_service/api_test_server.h"

using nlohmann::json;

namespace {

using Reply = FakeModelServer::Reply;

TEST(WebRoutesConcurrency, ClientsAtOnceLoseAndDoubleNoHistory) {
    constexpr int kClients = 8;
    constexpr int kRounds = 6;
    ApiTestOptions options;
    options.max_sessions = 64;
    ApiTestServer api(options);
    // Shared sessions that every client chats on; each also churns a session of its own.
    std::vector<std::string> shared;
    for (int i = 0; i < 3; ++i) shared.push_back(api.createSession());
    for (int i = 0; i < kClients * kRounds * 2; ++i) {
        api.model.enqueue(Reply::delayed(5, Reply::json(200, FakeModelServer::completionBody("ok"))));
    }

    std::mutex mutex;
    std::map<std::string, std::multiset<std::string>> accepted;  // session -> messages answered 200
    std::atomic<int> busy{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            HttpTestClient client = api.client();
            for (int r = 0; r < kRounds; ++r) {
                const std::string& id = shared[(c + r) % shared.size()];
                const std::string message = "m" + std::to_string(c) + "-" + std::to_string(r);
                const HttpTestResponse chat =
                    client.post("/api/v1/chat", json{{"message", message}, {"session_id", id}}.dump());
                if (chat.status == 200) {
                    std::lock_guard<std::mutex> lock(mutex);
                    accepted[id].insert(message);
                } else if (chat.status == 409) {
                    ++busy;
                } else {
                    ++unexpected;
                }
                const int shown = client.get("/api/v1/sessions/" + id).status;
                if (shown != 200 && shown != 409) ++unexpected;
                if (client.get("/api/v1/sessions").status != 200) ++unexpected;

                // A session of this client's own: chat, clear, delete, gone.
                const HttpTestResponse own = client.post("/api/v1/chat", json{{"message", "own"}}.dump());
                if (own.status != 200) {
                    ++unexpected;
                    continue;
                }
                const std::string ownId = own.json()["session_id"];
                const std::string path = "/api/v1/sessions/" + ownId;
                if (client.post(path + "/clear", "").status != 200) ++unexpected;
                if (client.get(path).json()["message_count"] != 0) ++unexpected;
                if (client.del(path).status != 200) ++unexpected;
                if (client.del(path).status != 404) ++unexpected;
            }
        });
    }
    for (std::thread& t : clients) t.join();

    EXPECT_EQ(unexpected, 0);
    std::size_t sharedTurns = 0;
    HttpTestClient client = api.client();
    for (const std::string& id : shared) {
        const json shown = client.get("/api/v1/sessions/" + id).json();
        std::multiset<std::string> users;
        for (const json& message : shown["history"]) {
            if (message["role"] == "user") users.insert(message["content"].get<std::string>());
        }
        EXPECT_EQ(users, accepted[id]) << id;  // every answered message once, nothing else
        EXPECT_EQ(shown["message_count"], 2 * accepted[id].size());
        sharedTurns += accepted[id].size();
    }
    EXPECT_EQ(sharedTurns + static_cast<std::size_t>(busy), static_cast<std::size_t>(kClients * kRounds));
    // One model call per turn that ran, none for a refused one.
    EXPECT_EQ(api.model.requests().size(), sharedTurns + kClients * kRounds);
    EXPECT_EQ(client.get("/api/v1/health").json()["sessions"], shared.size());
}

// An open connection that never sends a request, as a browser's idle kept-alive one.
UniqueFd idleConnection(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect failed";
    }
    return fd;
}

TEST(WebCapacity, HealthAnswersQuicklyWhileEverySessionRunsASlowTurn) {
    // Below the scripted model server's own worker count, so every turn is really waiting on it.
    constexpr int kTurns = 7;
    constexpr int kIdle = 10;
    constexpr std::chrono::milliseconds kTurnTime{6000};
    ApiTestOptions options;
    options.max_sessions = kTurns;
    ApiTestServer api(options);
    for (int i = 0; i < kTurns; ++i) {
        api.model.enqueue(Reply::delayed(static_cast<int>(kTurnTime.count()),
                                         Reply::json(200, FakeModelServer::completionBody("slow"))));
    }
    std::vector<UniqueFd> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(idleConnection(api.port()));

    std::vector<std::thread> turns;
    std::atomic<int> answered{0};
    for (int i = 0; i < kTurns; ++i) {
        turns.emplace_back([&] {
            if (api.client().post("/api/v1/chat", R"({"message":"hi"})").status == 200) ++answered;
        });
    }
    // Generous: on a loaded machine a connection can wait out a dropped SYN (the library's listen
    // backlog is 5) once or twice before the turn reaches the model.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (api.model.requests().size() < static_cast<std::size_t>(kTurns) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool everyTurnWaits = api.model.requests().size() == static_cast<std::size_t>(kTurns);
    EXPECT_TRUE(everyTurnWaits) << api.model.requests().size() << " of " << kTurns << " turns reached the model";

    for (int i = 0; everyTurnWaits && i < 3; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        const HttpTestResponse health = api.client().get("/api/v1/health");
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.json()["sessions"], kTurns);
        // Well before a turn could end: health that had to wait for a worker would wait for one.
        EXPECT_LT(took, kTurnTime / 2);
    }
    for (std::thread& t : turns) t.join();  // also after a failure: a running thread would abort the test
    EXPECT_EQ(answered, kTurns);
}

}  // namespace
