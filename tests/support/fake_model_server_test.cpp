#include "support/fake_model_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Reply = FakeModelServer::Reply;

httplib::Result postChat(const FakeModelServer& server, const std::string& body) {
    httplib::Client client("127.0.0.1", server.port());
    return client.Post("/v1/chat/completions", body, "application/json");
}

// Sends a request over a plain socket and returns every byte the server sent until it closed.
std::string rawExchange(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) received.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return received;
}

TEST(FakeModelServer, AnswersScriptInOrderThenDefaultAndRecordsRequests) {
    FakeModelServer server;
    EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(server.port()));
    server.enqueue(Reply::json(200, "{\"a\":1}"));
    server.enqueue(Reply::text(418, "teapot", "text/plain"));

    auto first = postChat(server, "one");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "{\"a\":1}");
    EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");
    auto second = postChat(server, "two");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 418);
    EXPECT_EQ(second->body, "teapot");
    auto third = postChat(server, "three");  // script empty: a clear failure, not a hang
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 500);
    EXPECT_NE(third->body.find("no reply scripted"), std::string::npos);

    httplib::Client client("127.0.0.1", server.port());
    auto elsewhere = client.Get("/v1/models");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 404);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].body, "one");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[2].body, "three");
    EXPECT_EQ(requests[3].method, "GET");
    EXPECT_EQ(requests[3].path, "/v1/models");
}

TEST(FakeModelServer, DropClosesTheConnectionWithoutAnyByte) {
    FakeModelServer server;
    server.enqueue(Reply::drop());
    const std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{}";
    EXPECT_EQ(rawExchange(server.port(), request), "");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FakeModelServer, StreamSendsEachChunkAsItIsWritten) {
    FakeModelServer server;
    server.enqueue(Reply::stream({"data: one\n\n", "data: two\n\n"}, 200));

    httplib::Client client("127.0.0.1", server.port());
    std::vector<std::string> pieces;
    httplib::Request request;
    request.method = "POST";
    request.path = "/v1/chat/completions";
    request.body = "{}";
    request.set_header("Content-Type", "application/json");
    request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        pieces.emplace_back(data, size);
        return true;
    };
    auto result = client.send(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/event-stream");
    // The pause keeps the two chunks apart, so the first arrives on its own.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "data: one\n\n");
    EXPECT_EQ(pieces[1], "data: two\n\n");
}

TEST(FakeModelServer, StoppingEndsAPendingDelay) {
    const auto started = std::chrono::steady_clock::now();
    std::thread client_thread;
    {
        FakeModelServer server;
        server.enqueue(Reply::delayed(60000, Reply::json(200, "{}")));
        client_thread = std::thread([port = server.port()] {
            httplib::Client client("127.0.0.1", port);
            client.Post("/v1/chat/completions", "{}", "application/json");
        });
        while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client_thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
