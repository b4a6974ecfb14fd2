// Failures that a hook or a worker has to swallow, since nothing may leave them, are still told
// on standard error.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/http_test_client.h"
#include "support/listening_server.h"
#include "support/text_contains.h"
#include "web_service/server/http_server.h"
#include "web_service/server/worker_pool.h"

using nlohmann::json;

namespace {

// A post-routing hook that throws still lets the client get its 200, and the exception's message
// is written to standard error.
TEST(SwallowedFailures, AThrowingPostRoutingHookIsLoggedAndTheReplyStillSent) {
    quorvel::HttpServer server("127.0.0.1", 0);
    server.Get("/ping", [](const quorvel::RequestCtx&) { return json{{"ok", true}}; });
    server.setPostRoutingHandler(
        [](const httplib::Request&, httplib::Response&) { throw std::runtime_error("hook broke"); });
    ListeningServer running(server);
    testing::internal::CaptureStderr();
    const int status = HttpTestClient(running.port()).get("/ping").status;
    // Stopping before the capture ends lets the serving thread finish its output.
    running.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(contains(err, "[HttpServer] Post-routing hook failed: hook broke\n")) << err;
}

// With one worker the jobs run in order. A std::exception logs its message, any other thrown value
// logs "unknown exception", and the third job still runs.
TEST(SwallowedFailures, AJobThatThrowsIsLoggedAndTheWorkerGoesOn) {
    testing::internal::CaptureStderr();
    bool ranAfter = false;
    {
        quorvel::WorkerPool pool(1);
        pool.enqueue([] { throw std::runtime_error("connection broke"); });
        pool.enqueue([] { throw 42; });
        pool.enqueue([&ranAfter] { ranAfter = true; });
        // The block is left only after the queued jobs have run, as ranAfter being true shows.
        pool.shutdown();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ranAfter);
    EXPECT_TRUE(contains(err, "[HttpServer] A connection ended on a failure: connection broke\n")) << err;
    EXPECT_TRUE(contains(err, "[HttpServer] A connection ended on a failure: unknown exception\n")) << err;
}

}  // namespace
