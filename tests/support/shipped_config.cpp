#include "support/shipped_config.h"

#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>

namespace {

const std::filesystem::path kSourceRoot = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct CommandResult {
    int status = -1;  // the exit code, -1 when it did not exit
    std::string output;
};

// stderrTo: where git's messages go ("&1" to read them, "/dev/null" to keep them out of a file's text).
CommandResult runGit(const std::string& arguments, const std::string& stderrTo) {
    const std::string command = "git -C " + shellQuoted(kSourceRoot.string()) + " " + arguments + " 2>" + stderrTo;
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

}  // namespace

ShippedConfig readShippedConfig() {
    ShippedConfig shipped;
    const CommandResult checkout = runGit("rev-parse --git-dir", "&1");
    if (checkout.status != 0) {
        shipped.skipReason = "not a git checkout, so the shipped file cannot be told from local settings: " +
                             checkout.output;
        return shipped;
    }
    // "./" names the file relative to the source root, wherever the repository's top lies.
    const CommandResult committed = runGit("show HEAD:./config/config.json", "/dev/null");
    if (committed.status != 0) {
        shipped.failure = "git show HEAD:./config/config.json failed: " + runGit("show HEAD:./config/config.json", "&1").output;
        return shipped;
    }
    try {
        shipped.document = nlohmann::json::parse(committed.output);
    } catch (const nlohmann::json::exception& error) {
        shipped.failure = std::string("the shipped config/config.json is not JSON: ") + error.what();
    }
    return shipped;
}
