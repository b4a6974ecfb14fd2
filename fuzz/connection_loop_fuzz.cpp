// Raw bytes through the connection loop and the gateway over a socket pair, twice: in one write,
// and in pieces that the server reads one by one (sizes chosen by the input's first byte). The
// replies must be the same byte for byte: how a request is read may not depend on how its bytes
// arrive.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web_service/guard/api_gateway.h"
#include "web_service/server/http_server.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Harness {
    Harness() {
        // Bounds an input of a few KiB can reach: the head's with a trailer section, a chunk's size line.
        quorvel::ConnectionLimits limits;
        limits.max_head_bytes = 1024;
        limits.max_header_lines = 16;
        limits.max_chunk_line_bytes = 64;
        server.setConnectionLimits(limits);
        gateway.install(server);
        server.Get("/api/v1/version", [](const quorvel::RequestCtx&) { return json{{"version", "1.0.0"}}; });
        server.Post("/api/v1/tools/:name/invoke", [](const quorvel::RequestCtx& ctx) {
            return json{{"tool", ctx.pathParam("name").size()}, {"body", ctx.body().size()}};
        });
        server.GetRaw("/",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>", "text/html"); });
    }
    quorvel::HttpServer server{"127.0.0.1", 0};
    // A socket pair has no port, so no Origin is this server's own; the seeds' one is listed, so
    // that their bodies are read.
    quorvel::ApiGateway gateway{"", {"*", "http://127.0.0.1:8765"}, 0, false, true};
};

// Waits until the server has taken every byte written so far, or a moment has passed.
void awaitTaken(int fd) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(20);
    int queued = 0;
    while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < deadline) std::this_thread::yield();
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string exchange(Harness& harness, std::string_view input, const std::vector<std::size_t>& pieces) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    std::thread serving([&] { harness.server.serveConnection(fds[0]); });
    std::thread writing([&] {
        std::size_t at = 0;
        for (std::size_t piece : pieces) {
            const std::size_t n = std::min(piece, input.size() - at);
            if (n == 0) break;
            if (!sendAll(fds[1], input.substr(at, n))) break;
            at += n;
            awaitTaken(fds[1]);
        }
        ::shutdown(fds[1], SHUT_WR);
    });
    std::string replies;
    char buf[4096];
    for (;;) {
        // The fuzzer's own timer interrupts calls now and then.
        const ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        replies.append(buf, static_cast<std::size_t>(n));
    }
    writing.join();
    serving.join();
    ::close(fds[1]);
    return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    if (size < 1 || size > 8192) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::size_t> pieces;
    unsigned state = data[0] | 1u;
    for (std::size_t total = 0; total < input.size();) {
        state = state * 1103515245u + 12345u;
        pieces.push_back(1 + (state >> 16) % 24);
        total += pieces.back();
    }
    const std::string whole = exchange(harness, input, {input.size()});
    const std::string split = exchange(harness, input, pieces);
    if (whole != split) {
        std::fprintf(stderr, "replies differ\n--- in one write ---\n%s\n--- in pieces ---\n%s\n", whole.c_str(),
                     split.c_str());
        std::abort();
    }
    return 0;
}
