#include "support/shipped_config.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "support/program_runner.h"

namespace {

const std::filesystem::path kSourceRoot = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

// git in the source root, found on PATH; its messages come apart from the file's text.
ProgramResult runGit(const std::vector<std::string>& arguments) {
    std::vector<std::string> args{"git"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return ProgramRunner::run("/usr/bin/env", args, kSourceRoot, "", std::chrono::seconds(60));
}

}  // namespace

ShippedConfig readShippedConfig() {
    ShippedConfig shipped;
    const ProgramResult checkout = runGit({"rev-parse", "--git-dir"});
    if (checkout.exit_code != 0) {
        shipped.skipReason =
            "not a git checkout, so the shipped file cannot be told from local settings: " + checkout.err;
        return shipped;
    }
    // "./" names the file relative to the source root, wherever the repository's top lies.
    const ProgramResult committed = runGit({"show", "HEAD:./config/config.json"});
    if (committed.exit_code != 0) {
        shipped.failure = "git show HEAD:./config/config.json failed: " + committed.err;
        return shipped;
    }
    try {
        shipped.document = nlohmann::json::parse(committed.out);
    } catch (const nlohmann::json::exception& error) {
        shipped.failure = std::string("the shipped config/config.json is not JSON: ") + error.what();
    }
    return shipped;
}
