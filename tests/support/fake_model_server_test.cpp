/*
 * Exercises the fake model server over real loopback connections. The tests cover scripted order,
 * the 500 for an empty script, the 404 for other paths and the recording of every request, as well
 * as dropped connections, paced streams and stop ending a delay. They also check the tool-pairing
 * and context-window refusals, both on bodies directly and over HTTP.
 */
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

// A new client for each call; the result is empty when no answer could be read.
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
    // Bytes are read only when the connection and the whole send succeeded. MSG_NOSIGNAL turns a
    // closed peer into an error return rather than SIGPIPE. The loop ends when the server closes
    // (0) or on error.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) received.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return received;
}

// The script is used in order, an empty script answers 500 but still records the body, and a GET
// elsewhere is answered 404 and recorded.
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
    // Four requests: the three POSTs and the GET that got 404.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].body, "one");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[2].body, "three");
    EXPECT_EQ(requests[3].method, "GET");
    EXPECT_EQ(requests[3].path, "/v1/models");
}

// A plain socket is used so the test can check that not a single byte, not even a status line,
// came back; the dropped request is still recorded.
TEST(FakeModelServer, DropClosesTheConnectionWithoutAnyByte) {
    FakeModelServer server;
    server.enqueue(Reply::drop());
    const std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{}";
    EXPECT_EQ(rawExchange(server.port(), request), "");
    EXPECT_EQ(server.requests().size(), 1u);
}

// With a 200 ms pause between the chunks, the content receiver is called once for each chunk.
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
    std::thread clientThread;
    {
        FakeModelServer server;
        // A 60 s delay: the test passes only if stop cuts it short, well within the 30 s bound.
        server.enqueue(Reply::delayed(60000, Reply::json(200, "{}")));
        clientThread = std::thread([port = server.port()] {
            httplib::Client client("127.0.0.1", port);
            client.Post("/v1/chat/completions", "{}", "application/json");
        });
        while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clientThread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// One body for toolPairingFault and what it should say: a prefix of the message and the exact
// param.
struct PairingCase {
    const char* label;
    nlohmann::json messages;
    std::string fault;  // the start of the refusal's message; empty: accepted
    std::string param;
};

TEST(FakeModelServer, RefusesToolMessagesAndCallsThatAreNotPairedAsOpenAiDoes) {
    using nlohmann::json;
    const json user = {{"role", "user"}, {"content", "go"}};
    const auto asks = [](std::vector<json> calls) {
        return json{{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(calls)}};
    };
    const auto answer = [](const std::string& id) {
        return json{{"role", "tool"}, {"content", "ok"}, {"tool_call_id", id}, {"name", "t"}};
    };
    const json c1 = FakeModelServer::toolCall("c1", "t", "{}");
    const json c2 = FakeModelServer::toolCall("c2", "t", "{}");
    const std::string orphan = "Invalid parameter: messages with role 'tool' must be a response to a preceding";
    const std::string unanswered = "An assistant message with 'tool_calls' must be followed by tool messages";
    // The same call with its arguments as a JSON object in place of a string, which must be
    // refused.
    json object_arguments = c1;
    object_arguments["function"]["arguments"] = json::object();
    // clang-format off
    const std::vector<PairingCase> cases = {
        {"no tools", json::array({user, {{"role", "assistant"}, {"content", "hi"}}}), "", ""},
        {"a whole round, then more", json::array({user, asks({c1, c2}), answer("c2"), answer("c1"), user}), "", ""},
        {"null tool_calls", json::array({{{"role", "assistant"}, {"content", ""}, {"tool_calls", nullptr}}}), "", ""},
        {"assistant without calls", json::array({user, {{"role", "assistant"}, {"content", ""}}, answer("c1")}),
         orphan, "messages.[2].role"},
        {"tool message first", json::array({answer("c1"), user}), orphan, "messages.[0].role"},
        {"id of another call", json::array({user, asks({c1}), answer("c9")}), orphan, "messages.[2].role"},
        {"call of an earlier round", json::array({asks({c1}), answer("c1"), user, answer("c1")}), orphan,
         "messages.[3].role"},
        {"a call left unanswered", json::array({user, asks({c1, c2}), answer("c1"), user}),
         unanswered + " responding to each 'tool_call_id'. The following tool_call_ids did not have response "
                      "messages: c2", "messages.[1].role"},
        {"calls at the end", json::array({user, asks({c1})}), unanswered, "messages.[1].role"},
        {"arguments as an object", json::array({asks({object_arguments}), answer("c1")}), "Invalid value",
         "messages.[0].tool_calls.[0]"},
    };
    // clang-format on
    for (const PairingCase& c : cases) {
        const auto fault = FakeModelServer::toolPairingFault(json{{"messages", c.messages}}.dump());
        // Only a prefix is compared; with an empty expected fault this always holds, so the next
        // check makes sure the message is empty too.
        EXPECT_EQ(fault.message.substr(0, c.fault.size()), c.fault) << c.label << ": " << fault.message;
        EXPECT_EQ(fault.message.empty(), c.fault.empty()) << c.label;
        EXPECT_EQ(fault.param, c.param) << c.label;
    }

    // Over HTTP: OpenAI's status and error body, and the scripted reply stays for the next request.
    FakeModelServer server;
    server.refuseUnpairedToolMessages();
    server.enqueue(Reply::json(200, FakeModelServer::completionBody("fine")));
    // The refused request must not take the scripted "fine" reply, which the accepted request
    // below then receives; both requests are recorded.
    const auto refused = postChat(server, json{{"messages", json::array({answer("c1")})}}.dump());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    const json error = json::parse(refused->body);
    EXPECT_EQ(error["error"]["type"], "invalid_request_error");
    EXPECT_EQ(error["error"]["param"], "messages.[0].role");
    EXPECT_TRUE(error["error"]["code"].is_null());
    const auto accepted = postChat(server, json{{"messages", json::array({user})}}.dump());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(FakeModelServer, RefusesWhatExceedsItsWindowAsOpenAiDoes) {
    using nlohmann::json;
    const json call = FakeModelServer::toolCall("c1", "t", "{}");
    const std::string body =
        json{{"messages", json::array({{{"role", "user"}, {"content", "12345"}},
                                       {{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}}})}}
            .dump();
    // The user message takes 4 + (5+3)/4 = 6. The assistant message has empty content, so only its
    // serialized calls add to its 4.
    EXPECT_EQ(FakeModelServer::requestTokens(body), 4 + 2 + 4 + (call.dump().size() + 3) / 4);
    EXPECT_EQ(FakeModelServer::requestTokens("no json"), 0u);

    FakeModelServer server;
    // One token under the request's size, so the request is refused and counted, and the script is
    // left untouched.
    server.enforceContextWindow(FakeModelServer::requestTokens(body) - 1);
    server.enqueue(Reply::json(200, FakeModelServer::completionBody("fine")));
    const auto refused = postChat(server, body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(refused->body.find("maximum context length is"), std::string::npos);
    EXPECT_EQ(json::parse(refused->body)["error"]["code"], "context_length_exceeded");
    EXPECT_EQ(server.contextRefusals(), 1u);

    // At the limit the request is taken: the scripted reply first, then the responder.
    server.enforceContextWindow(FakeModelServer::requestTokens(body));
    server.answerUnscripted([](const json& request) {
        return Reply::json(200, FakeModelServer::completionBody(request["messages"][0]["content"]));
    });
    // The first accepted request takes the scripted reply; the second finds the script empty and
    // gets the responder's echo of the first message.
    EXPECT_EQ(postChat(server, body)->body, FakeModelServer::completionBody("fine"));
    EXPECT_EQ(postChat(server, body)->body, FakeModelServer::completionBody("12345"));
    EXPECT_EQ(server.contextRefusals(), 1u);
}

}  // namespace
