// QuorvelAI: start-up, the console or the wait for a stop signal, and the orderly shut-down.

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_core/config.h"
#include "agent_core/console_front_end.h"
#include "agent_core/session_manager.h"
#include "agent_core/startup_setting.h"
#include "app/banner.h"
#include "app/web_service.h"
#include "platform/control_escape.h"
#include "platform/interruptible_input.h"
#include "platform/log_line.h"
#include "platform/signal_thread.h"
#include "platform/text_encoding.h"
#include "tools_and_memory/memory_db.h"
#include "tools_and_memory/plugin_loader.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"
#include "web_service/server/http_server.h"

namespace {

std::atomic<bool> g_stopRequested{false};

// Blocked from static initialisation on, so that a stop signal that comes early in start-up
// (before the signal thread runs) waits for it instead of killing the process.
bool blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}
[[maybe_unused]] const bool g_stopSignalsBlocked = blockStopSignals();

// How long shut-down waits for requests still running (a slow model turn) before the process
// ends without them.
constexpr std::chrono::seconds kWebShutdownGrace{3};

// Runs on the signal thread, which main joins before it releases the web server.
void onSignal(int signalNumber) {
    std::cerr << "\n[QuorvelAI] Caught signal " << signalNumber << ", shutting down...\n" << std::flush;
    g_stopRequested.exchange(true);
    if (quorvel::HttpServer* server = g_webServer.load()) {
        server->stop();
    }
}

// Puts a stream buffer under std::cin for the run and puts the old one back afterwards.
class StdinBuffer {
public:
    explicit StdinBuffer(std::streambuf* buffer) : previous_(std::cin.rdbuf(buffer)) {}
    ~StdinBuffer() { std::cin.rdbuf(previous_); }
    StdinBuffer(const StdinBuffer&) = delete;
    StdinBuffer& operator=(const StdinBuffer&) = delete;

private:
    std::streambuf* previous_;
};

// libcurl's global state: set up once, cleaned up exactly once however main ends.
class CurlGlobal {
public:
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;

    void cleanup() {
        if (active_) {
            curl_global_cleanup();
            active_ = false;
        }
    }

private:
    bool active_ = true;
};

struct CommandLine {
    std::vector<std::string> positional;
    bool noWeb = false;
    bool noCli = false;
    bool help = false;
    std::string error;  // what is wrong with the arguments, the first fault found; "" when nothing
};

// A request for help is honoured wherever it stands, also after a wrong argument.
CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine cli;
    auto refuse = [&cli](std::string error) {
        if (cli.error.empty()) cli.error = std::move(error);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-web") {
            cli.noWeb = true;
        } else if (arg == "--no-cli" || arg == "--web-only") {
            cli.noCli = true;
        } else if (arg == "--help" || arg == "-h") {
            cli.help = true;
            break;
        } else if (arg.starts_with("-")) {
            refuse("unknown option '" + arg + "'");
        } else if (cli.positional.size() == 2) {
            refuse("unexpected argument '" + arg + "' (only a URL and a model name are taken)");
        } else {
            if (cli.positional.empty() && !isHttpUrl(arg)) {
                refuse("the model server's URL must begin with http:// or https:// and name a host: '" + arg + "'");
            }
            cli.positional.push_back(arg);
        }
    }
    return cli;
}

void printUsage(std::ostream& out) {
    out << "Usage: QuorvelAI [url] [model] [--no-web] [--no-cli]\n"
        << "  --no-web  Disable the Web/HTTP service (CLI only)\n"
        << "  --no-cli  Disable the CLI REPL (Web only, run as daemon)\n"
        << "  --web-only  Same as --no-cli\n"
        << "  -h, --help  Show this help and exit\n"
        << std::flush;
}

// The model client adds "/v1/chat/completions" to the URL: one that already ends in /v1 asks
// for /v1/v1/chat/completions, which no server answers.
void warnWhenUrlEndsInV1(const std::string& url) {
    std::string_view path = url;
    if (path.ends_with('/')) path.remove_suffix(1);
    if (!path.ends_with("/v1")) return;
    logLine("Config", "Warning: the model server URL " + url +
                          " ends in /v1, and /v1/chat/completions is added to it - give the URL without /v1");
}

// Also ends when the HTTP service, the one thing left to serve, has failed.
void waitForStopSignal(const WebService& web) {
    logLine("CLI", "REPL disabled (--no-cli). Press Ctrl+C to stop.");
    while (!g_stopRequested.load() && !web.failed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

int run(int argc, char** argv) {
    CurlGlobal curl;
    initLocale();  // before any other thread starts
    // A stop signal ends the console's read (and an approval prompt's) as end of input, so the
    // console loop leaves and the program shuts down. A terminal is read with the line editor.
    InterruptibleInput consoleInput(STDIN_FILENO, true);
    const StdinBuffer stdinBuffer(&consoleInput);
    SignalThread signals([&consoleInput](int signalNumber) {
        onSignal(signalNumber);
        consoleInput.interrupt();
    });

    const CommandLine cli = parseCommandLine(argc, argv);
    if (cli.help) {
        printUsage(std::cout);
        return 0;
    }
    if (!cli.error.empty()) {
        logLine("QuorvelAI", "Error: " + cli.error);
        printUsage(std::cerr);
        return 2;
    }

    Config& config = Config::instance();
    config.load("config/config.json");
    config.checkSettings();

    const std::string url =
        cli.positional.size() > 0 ? cli.positional[0] : startupSetting(config, &Config::getLlmBaseUrl);
    const std::string model =
        cli.positional.size() > 1 ? cli.positional[1] : startupSetting(config, &Config::getLlmModel);
    std::cout << "Connecting to: " << consoleText(url) << "\n"
              << "Model: " << consoleText(model) << "\n"
              << std::flush;
    warnWhenUrlEndsInV1(url);

    ToolRegistry::instance().registerAllTools(startupSetting(config, &Config::getMaxFileReadChars));
    PluginLoader::instance().loadPlugins(".", "plugin", true);

    const std::vector<std::string> approvalList = startupSetting(config, &Config::getApprovalRequired);

    // The choice follows the flag alone, not web.enabled.
    const std::string dbPath =
        cli.noWeb ? std::string("quorvel_memory.db") : startupSetting(config, &Config::getSessionDbPath);
    MemoryDB memory(dbPath);
    // Also when it cannot be opened or written: the memory tools then name the cause on every
    // call, where they would otherwise only say that there is no database.
    ToolRegistry::instance().setMemoryDB(&memory);
    if (!memory.isOpen()) {
        logLine("MemoryDB", "Warning: could not open " + dbPath + " (" + memory.lastError() +
                                ") - memory and tool history are unavailable");
    } else if (!memory.isWritable()) {
        logLine("MemoryDB", "Warning: cannot write " + dbPath + " (" + memory.writeError() +
                                ") - memory and tool history are unavailable");
    } else {
        logLine("MemoryDB", "Opened: " + dbPath, std::cout);
    }

    ToolExecutor executor;
    quorvel::SessionManager& sessions = quorvel::SessionManager::instance();
    sessions.configure(url, model, startupSetting(config, &Config::getCurlTimeoutSeconds),
                       startupSetting(config, &Config::getStreamTimeoutSeconds), &executor, &config, approvalList,
                       &memory, startupSetting(config, &Config::getSessionMaxConcurrent));

    const std::string consoleId = sessions.create(quorvel::kDefaultSystemPrompt, "cli", 0);
    if (consoleId.empty()) {
        logLine("FATAL", "Failed to create CLI session");
        return 1;
    }
    // The console holds its session for the whole run, so nobody else clears or removes it.
    // Without a console it is a session like any other, free for the API.
    quorvel::SessionLease console;
    if (!cli.noCli) console = sessions.acquire(consoleId);
    const bool consoleSessionFound = cli.noCli ? sessions.get(consoleId) != nullptr : static_cast<bool>(console);
    if (!consoleSessionFound) {
        logLine("FATAL", "Failed to fetch CLI session");
        return 1;
    }

    WebService web;
    web.start(cli.noWeb, config, sessions);
    const WebState webState = web.running()  ? WebState::Listening
                              : web.failed() ? WebState::Failed
                                             : WebState::Disabled;
    printBanner(config, url, model, webState);

    if (cli.noCli) {
        waitForStopSignal(web);
    } else {
        ConsoleFrontEnd(console, std::cin, std::cout, std::cerr, &g_stopRequested).run();
    }

    std::cerr << "\n[QuorvelAI] Cleaning up...\n" << std::flush;
    signals.stop();
    if (!web.shutdown(kWebShutdownGrace)) {
        // Worker threads still run turns on sessions and the memory database: nothing may be
        // destroyed under them, so the process ends here.
        logLine("Web", "Requests still running after shut-down began; leaving them");
        logLine("QuorvelAI", "Bye.", std::cout);
        std::_Exit(0);
    }
    curl.cleanup();
    logLine("QuorvelAI", "Bye.", std::cout);
    web.release();
    return cli.noCli && web.failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // Only reached when start-up cannot go on; turns and commands catch their own errors.
        logLine("FATAL", e.what());
    } catch (...) {
        logLine("FATAL", "unknown error");
    }
    return 1;
}
