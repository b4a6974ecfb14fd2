#pragma once
// A fresh working directory for one run of the built program, with its own configuration.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program_runner.h"

class E2eWorkspace {
public:
    E2eWorkspace() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-e2e-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
    }
    ~E2eWorkspace() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    E2eWorkspace(const E2eWorkspace&) = delete;
    E2eWorkspace& operator=(const E2eWorkspace&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    void writeFile(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories(path(name).parent_path());
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string readFile(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void writeConfig(const nlohmann::json& config) const { writeFile("config/config.json", config.dump(2)); }

    // Runs the program here with all of input on its standard input.
    ProgramResult run(const std::vector<std::string>& args, const std::string& input = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return ProgramRunner::run(QUORVEL_BINARY, args, dir_, input, timeout);
    }

private:
    std::filesystem::path dir_;
};
