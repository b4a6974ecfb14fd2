// The streamed chat of the built program, read over a plain socket and checked byte for byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e_workspace.h"
#include "platform/unique_fd.h"
#include "support/fake_model_server.h"
#include "support/free_port.h"

using nlohmann::json;

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Connects (retrying for a while: the program binds just after its line) and sends request;
// gives every byte received until the server closes. `onReceived` sees what came so far.
std::string sendAndReadAll(int port, const std::string& request,
                           const std::function<void(const std::string&)>& onReceived = nullptr) {
    UniqueFd sock;
    // The ten seconds cover only connecting: each failed attempt closes its socket and sleeps 20
    // ms before trying again, so there are roughly 500 tries at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        sock.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = loopback(port);
        if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) break;
        sock.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // When the deadline passes without a connection the socket was just reset, so the caller gets
    // an empty string, the same result a failed send gives.
    if (!sock.valid()) return "";
    // The 15-second receive timeout bounds each recv, so a program that stalls ends the read loop
    // with whatever arrived instead of blocking the test.
    timeval timeout{15, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process; a
    // short send is not retried and counts as failure.
    if (::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return "";
    }
    std::string received;
    char buffer[4096];
    // Reads until recv returns 0 at the server's close or fails on the timeout; the request asks
    // for Connection: close, so the close marks the end of the response.
    for (ssize_t n; (n = ::recv(sock.get(), buffer, sizeof(buffer), 0)) > 0;) {
        received.append(buffer, n);
        // The callback gets the whole text so far, so a marker split across two recv calls is
        // still found.
        if (onReceived) onReceived(received);
    }
    return received;
}

// The body of a chunked message, decoded strictly; fails the test on any framing error.
std::string dechunk(const std::string& chunked) {
    std::string body;
    std::size_t pos = 0;
    while (true) {
        // Each chunk is a hex size line, CRLF, the data and CRLF; for example
        // "3\r\nabc\r\n0\r\n\r\n" reads size 3 at byte 0, takes "abc" from byte 3, checks the CRLF
        // at byte 6, then reads size 0 at byte 8 and finds only "\r\n" left.
        const std::size_t lineEnd = chunked.find("\r\n", pos);
        if (lineEnd == std::string::npos) {
            ADD_FAILURE() << "chunk size line missing at byte " << pos;
            return body;
        }
        // Parsed as base 16, so "1a" means 26 bytes; a size line with no hex digit makes stoul
        // throw, which also fails the test.
        const std::size_t size = std::stoul(chunked.substr(pos, lineEnd - pos), nullptr, 16);
        pos = lineEnd + 2;
        if (size == 0) {
            // After the zero chunk only the closing CRLF may remain: no trailer fields and no
            // bytes past the message.
            EXPECT_EQ(chunked.substr(pos), "\r\n");
            return body;
        }
        // A chunk whose data runs short of its stated size, or is not followed by CRLF, fails the
        // test here.
        if (chunked.compare(pos + size, 2, "\r\n") != 0) {
            ADD_FAILURE() << "chunk of " << size << " bytes not closed at byte " << pos;
            return body;
        }
        body += chunked.substr(pos, size);
        pos += size + 2;
    }
}

std::string streamRequest(const std::string& body) {
    // Connection: close makes the server end the connection after the response, which is what ends
    // sendAndReadAll's read loop; the Accept-Encoding offer lets the stream test check that the
    // stream still comes uncompressed.
    return "POST /api/v1/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Accept-Encoding: gzip, deflate, br\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The program with only its web service, on `port`, once it has written its listening line.
std::unique_ptr<ProgramRunner> startProgram(const E2eWorkspace& workspace, const FakeModelServer& model, int port) {
    // Port 0 is taken to mean no free port was found; the caller's ASSERT_TRUE then fails on the
    // null result.
    if (port == 0) return nullptr;
    workspace.writeConfig(
        {{"web", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", port}, {"session", {{"db_path", "memory.db"}}}}}});
    // The model's base URL and name go in as arguments; --no-cli leaves only the web service
    // running.
    auto program = std::make_unique<ProgramRunner>(
        QUORVEL_BINARY, std::vector<std::string>{model.baseUrl(), "test-model", "--no-cli"}, workspace.dir());
    // The program writes this line to stderr once it is bound; waiting for it avoids racing the
    // first connect.
    const std::string line = "[HttpServer] Listening on 127.0.0.1:" + std::to_string(port) + "\n";
    if (!program->waitUntil(
            [&](const std::string&, const std::string& err) { return err.find(line) != std::string::npos; },
            std::chrono::seconds(20))) {
        ADD_FAILURE() << program->err();
        return nullptr;
    }
    return program;
}

TEST(WebChatStreamProgram, StreamedChatIsReadByteForByte) {
    FakeModelServer model;
    std::vector<std::string> chunks;
    for (const char* piece : {"Hel", "lo w\xC3\xB6rld"})
        chunks.push_back(FakeModelServer::sseEvent(FakeModelServer::textChunk(piece)));
    chunks.push_back(FakeModelServer::sseDone());
    // Two text pieces and the end marker, sent 20 ms apart, so the client sees the reply arrive in
    // parts.
    model.enqueue(FakeModelServer::Reply::stream(chunks, 20));

    E2eWorkspace workspace;
    const HeldLoopbackPort held;
    const int port = held.port();
    std::unique_ptr<ProgramRunner> program = startProgram(workspace, model, port);
    ASSERT_TRUE(program);

    const std::string response = sendAndReadAll(port, streamRequest(R"({"message":"hi"})"));
    const std::size_t headEnd = response.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << response;
    // The head keeps the CRLF of its last header line, so every line searched for below can end in
    // "\r\n".
    const std::string head = response.substr(0, headEnd + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    for (const char* line : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                             "X-Accel-Buffering: no\r\n", "Transfer-Encoding: chunked\r\n"}) {
        EXPECT_NE(head.find(line), std::string::npos) << line << head;
    }
    // The first and last match coincide, so Content-Type appears only once; the loop above already
    // requires that it appears.
    EXPECT_EQ(head.find("Content-Type:"), head.rfind("Content-Type:")) << head;
    EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;

    const std::string events = dechunk(response.substr(headEnd + 4));
    const std::string metaStart = "event: meta\ndata: {\"session_id\":\"";
    ASSERT_EQ(events.rfind(metaStart, 0), 0u) << events;
    // Takes the next 36 characters as the session id; the exact comparison below fails if the id
    // has another length.
    const std::string id = events.substr(metaStart.size(), 36);
    EXPECT_EQ(events, metaStart + id +
                          "\"}\n\n"
                          "event: delta\ndata: {\"text\":\"Hel\"}\n\n"
                          "event: delta\ndata: {\"text\":\"lo w\xC3\xB6rld\"}\n\n"
                          "event: done\ndata: {\"elapsed_ms\":0,\"ok\":true,\"reply\":\"Hello w\xC3\xB6rld\"}\n\n");

    program->signal(SIGTERM);
    const ProgramResult result = program->finish(std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The access line is read after the program ended, so everything it wrote to stderr is there.
    EXPECT_NE(result.err.find("POST /api/v1/chat/stream -> 200"), std::string::npos) << result.err;
}

// The turn's own error text reaches the client as the error event, not as an empty done.
TEST(WebChatStreamProgram, TurnWithoutAReplyEndsWithTheErrorEvent) {
    FakeModelServer model;
    // One empty stream is queued for each attempt; the check on exactly four requests means a
    // fifth attempt would find nothing queued.
    for (int i = 0; i < 4; ++i) model.enqueue(FakeModelServer::Reply::stream({FakeModelServer::sseDone()}));
    E2eWorkspace workspace;
    const HeldLoopbackPort held;
    const int port = held.port();
    std::unique_ptr<ProgramRunner> program = startProgram(workspace, model, port);
    ASSERT_TRUE(program);

    const std::string response = sendAndReadAll(port, streamRequest(R"({"message":"hi"})"));
    const std::size_t headEnd = response.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << response;
    const std::string events = dechunk(response.substr(headEnd + 4));
    // The meta event carries a varying session id, so only what follows it is compared: it must be
    // the error event alone.
    const std::size_t metaEnd = events.find("\n\n");
    ASSERT_NE(metaEnd, std::string::npos) << events;
    EXPECT_EQ(events.substr(metaEnd + 2),
              "event: error\ndata: {\"message\":\"Error: LLM returned empty response after retries.\"}\n\n");
    EXPECT_EQ(model.requests().size(), 4u);

    program->signal(SIGTERM);
    EXPECT_EQ(program->finish(std::chrono::seconds(10)).exit_code, 0);
}

// A stop signal ends a running stream with the error event whether the model keeps sending
// pieces or holds its stream open in silence (its transfer is cut), and the program ends well
// inside the shut-down grace of 3 s.
TEST(WebChatStreamProgram, StopSignalDuringAStreamEndsTheProgramPromptly) {
    const std::string piece = FakeModelServer::sseEvent(FakeModelServer::textChunk("x"));
    struct Case {
        const char* what;
        FakeModelServer::Reply reply;
    };
    const Case cases[] = {
        {"steady pieces", FakeModelServer::Reply::stream(std::vector<std::string>(100, piece), 200)},  // twenty seconds
        {"a silent model", FakeModelServer::Reply::stream({piece, FakeModelServer::sseDone()}, 30000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeModelServer model;
        model.enqueue(c.reply);
        E2eWorkspace workspace;
        const HeldLoopbackPort held;
        const int port = held.port();
        std::unique_ptr<ProgramRunner> program = startProgram(workspace, model, port);
        ASSERT_TRUE(program);

        const std::string delta = "event: delta\ndata: {\"text\":\"x\"}\n\n";
        std::string response;
        // Atomic because the client thread sets it while this thread polls it.
        std::atomic<bool> streaming{false};
        std::thread client([&] {
            response = sendAndReadAll(port, streamRequest(R"({"message":"hi"})"), [&](const std::string& received) {
                if (received.find(delta) != std::string::npos) streaming = true;
            });
        });
        // Until the first piece is through.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // If no piece arrives within ten seconds the signal is sent anyway, and the checks on the
        // response below fail.
        while (!streaming && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto stopped = std::chrono::steady_clock::now();
        program->signal(SIGTERM);
        const ProgramResult result = program->finish(std::chrono::seconds(30));
        const auto took = std::chrono::steady_clock::now() - stopped;
        // Joined only after the program finished: the client returns once the connection closes or
        // its receive timeout passes.
        client.join();
        // Not ended by the stream's own end (twenty or thirty seconds away); a loaded machine takes seconds.
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // The stream ended its turn, so shut-down did not have to leave a running request behind.
        EXPECT_EQ(result.err.find("still running"), std::string::npos) << result.err;
        EXPECT_NE(response.find(delta), std::string::npos) << response;
        EXPECT_NE(response.find("event: error\ndata: {\"message\":\"server is shutting down\"}\n\n"), std::string::npos)
            << response;
        // The stream must end by the error event alone, never as a completed turn.
        EXPECT_EQ(response.find("event: done\n"), std::string::npos) << response;
    }
}

}  // namespace
