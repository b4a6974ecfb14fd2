#pragma once
// A fresh working directory for one run of the built program, with its own configuration.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program_runner.h"
#include "support/scratch_dir.h"

class E2eWorkspace {
public:
    std::filesystem::path dir() const { return scratch_.root(); }
    std::filesystem::path path(const std::string& name) const { return scratch_ / name; }

    void writeFile(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories(path(name).parent_path());
        writeBytes(scratch_ / name, text);
    }
    std::string readFile(const std::string& name) const { return readBytes(scratch_ / name); }
    void writeConfig(const nlohmann::json& config) const { writeFile("config/config.json", config.dump(2)); }

    // Runs the program here with all of input on its standard input.
    ProgramResult run(const std::vector<std::string>& args, const std::string& input = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return ProgramRunner::run(QUORVEL_BINARY, args, dir(), input, timeout);
    }

private:
    ScratchDir scratch_;
};
